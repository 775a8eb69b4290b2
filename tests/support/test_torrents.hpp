// Torrents for end-to-end tests: generated content, metainfo made by the
// tools peers use (mktorrent for v1, libtorrent's creator for v2 and
// hybrid), what a test needs to know of a metainfo file, and the check
// that downloaded data is the source's byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::test {

enum class TorrentFormat { V1, V2, HYBRID };

// The python3 with libtorrent's bindings: the one on PATH may be another.
inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// Writes `size` bytes that follow from `seed` to `path`, folders created.
void write_content(const std::filesystem::path& path, std::int64_t size, unsigned seed);

// Bytes as base64 text, the way metainfo travels over RPC.
std::string base64_of(std::string_view bytes);

// What a test needs to know of a metainfo file.
struct TorrentFile {
    std::filesystem::path path;
    std::string bytes;
    std::string name;
    // The v1 info-hash in hexadecimal; empty for a v2-only torrent.
    std::string v1_hash;
    // The bencoded info dictionary.
    std::string info_section;
    // Bytes the pieces cover, padding included.
    std::int64_t total_size = 0;
    // Bytes of the files themselves: what a complete download holds.
    std::int64_t content_size = 0;
    std::int64_t piece_length = 0;
    int num_pieces = 0;
    // Path below the save folder -> size, padding files left out.
    std::vector<std::pair<std::string, std::int64_t>> files;

    // The file's bytes as the add methods take them.
    std::string base64() const;
    // A magnet of the v1 info-hash announcing to `tracker`.
    std::string magnet(const std::string& tracker) const;
    // The size of piece `index` (the last one may be short).
    std::int64_t piece_size(int index) const;
};

// Throws when the file is not a metainfo file.
TorrentFile read_torrent_file(const std::filesystem::path& path);
// A v1 torrent of `content` made by mktorrent (32 KiB pieces).
TorrentFile make_torrent_with_mktorrent(const std::filesystem::path& content, const std::string& tracker,
                                        const std::filesystem::path& output);
// A torrent of `content` made by libtorrent's creator, through lt_seeder.py.
TorrentFile make_torrent_with_libtorrent(const std::filesystem::path& content, TorrentFormat format,
                                         const std::string& tracker, const std::filesystem::path& output,
                                         int piece_length = 16 * 1024);

// Whether every file of `torrent` has the same bytes below `downloaded`
// as below `source` (the folders that hold the torrent's top entry).
::testing::AssertionResult same_content(const TorrentFile& torrent, const std::filesystem::path& source,
                                        const std::filesystem::path& downloaded);
// Whether no file of `torrent` is left below `folder`.
bool no_content_left(const TorrentFile& torrent, const std::filesystem::path& folder);
// Waits until no file of `torrent` is left below `folder` (an engine
// deletes files after it answered); false when the time ran out.
bool await_no_content(const TorrentFile& torrent, const std::filesystem::path& folder,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000));

}  // namespace ostrel::test
