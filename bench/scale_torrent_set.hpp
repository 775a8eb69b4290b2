// The torrents the scale benchmark feeds every client: many small
// single-file v1 torrents without trackers, and one 1 GiB torrent with its
// data. Made once into a cache folder and reused by later runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::bench {

// `count` torrents of one 16 KiB file each, in a folder of their own that
// holds nothing else; answers their paths in order.
std::vector<std::filesystem::path> small_torrent_set(const std::filesystem::path& cache, std::size_t count);

struct BigTorrent {
    std::filesystem::path torrent;
    // The folder that holds the data file, as a save path.
    std::filesystem::path data_dir;
    // v1 info hash, hexadecimal.
    std::string info_hash;
};

// One file of 1 GiB in 1 MiB pieces.
BigTorrent big_torrent(const std::filesystem::path& cache);

std::string read_binary(const std::filesystem::path& file);

}  // namespace ostrel::bench
