/*
 * Builds the benchmark's torrent files once in a cache folder and answers their paths on later
 * runs. Each folder gets its COMPLETE_MARK file only after everything in it is written, so a
 * folder without it is deleted and built again. File contents come from fill() with distinct
 * seeds, and encode() fixes the creator and date so the same inputs give the same torrent bytes.
 * read_binary() loads a whole file, such as a torrent, as bytes.
 */
#include "bench/scale_torrent_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>
#include <sstream>
#include <stdexcept>

namespace ostrel::bench {

namespace fs = std::filesystem;
namespace lt = libtorrent;

namespace {

constexpr int SMALL_FILE_SIZE = 16 * 1024;
// 1 GiB in 1 MiB pieces gives 1,024 pieces.
constexpr std::int64_t BIG_FILE_SIZE = std::int64_t{1} << 30;
constexpr int BIG_PIECE_SIZE = 1 << 20;
// Marks a cache folder as whole: a run cut short leaves none.
constexpr const char* COMPLETE_MARK = "complete";

// Cheap, distinct content per seed (xorshift64).
void fill(std::string& buffer, std::uint64_t seed)
{
    // The starting value is nonzero for seed 0 (it is 1); a zero xorshift state would stay zero.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    // Only whole 8-byte words are written; both buffer sizes used here are multiples of 8.
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buffer.data() + i, &x, 8);
    }
}

void write_binary(const fs::path& file, const std::vector<char>& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<char> encode(lt::create_torrent& creator)
{
    creator.set_creator("ostrel bench");
    // A fixed date and creator keep each torrent's bytes the same from run to run.
    creator.set_creation_date(1700000000);
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), creator.generate());
    return bytes;
}

}  // namespace

std::string read_binary(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> small_torrent_set(const fs::path& cache, std::size_t count)
{
    const fs::path dir = cache / fmt::format("torrents-{}", count);
    std::vector<fs::path> files;
    // The paths are listed before the cache check, so a cached run and a fresh one answer the same
    // list.
    for (std::size_t i = 0; i < count; ++i) files.push_back(dir / fmt::format("bench-{:05}.torrent", i));
    if (fs::exists(dir / COMPLETE_MARK)) return files;
    // Clears whatever an interrupted build left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string content(SMALL_FILE_SIZE, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        fill(content, i);
        lt::file_storage storage;
        storage.add_file(fmt::format("bench-{:05}.bin", i), SMALL_FILE_SIZE);
        // The piece size equals the file size, so the file is one piece and one hash of `content`
        // covers it.
        lt::create_torrent creator(storage, SMALL_FILE_SIZE, lt::create_torrent::v1_only);
        creator.set_hash(lt::piece_index_t(0), lt::hasher(content).final());
        write_binary(files[i], encode(creator));
    }
    // Written last, so the folder only counts as complete once every torrent is in it.
    std::ofstream(dir / COMPLETE_MARK) << count << "\n";
    return files;
}

BigTorrent big_torrent(const fs::path& cache)
{
    const fs::path dir = cache / "big";
    BigTorrent big{dir / "bench-1GiB.torrent", dir / "data", {}};
    if (!fs::exists(dir / COMPLETE_MARK)) {
        fs::remove_all(dir);
        fs::create_directories(big.data_dir);
        {
            std::ofstream out(big.data_dir / "bench-1GiB.bin", std::ios::binary);
            std::string chunk(BIG_PIECE_SIZE, '\0');
            for (std::int64_t piece = 0; piece < BIG_FILE_SIZE / BIG_PIECE_SIZE; ++piece) {
                // Piece seeds run from 1,000,000 to 1,001,023, apart from the seeds of small sets
                // under that count.
                fill(chunk, static_cast<std::uint64_t>(piece) + 1'000'000);
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            }
            if (!out) throw std::runtime_error("cannot write the 1 GiB data file");
        }
        lt::file_storage storage;
        lt::add_files(storage, (big.data_dir / "bench-1GiB.bin").string());
        lt::create_torrent creator(storage, BIG_PIECE_SIZE, lt::create_torrent::v1_only);
        // Reads the data file from `data_dir` to hash every piece.
        lt::set_piece_hashes(creator, big.data_dir.string());
        write_binary(big.torrent, encode(creator));
        std::ofstream(dir / COMPLETE_MARK) << "1\n";
    }
    // The info hash is read from the torrent file itself, whether it was just made or cached.
    const lt::torrent_info info(big.torrent.string());
    std::ostringstream hash;
    hash << info.info_hashes().v1;
    big.info_hash = hash.str();
    return big;
}

}  // namespace ostrel::bench
