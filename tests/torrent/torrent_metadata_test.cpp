/*
 * Checks how TorrentMetadata writes a .torrent file from a data path: which inputs it refuses, the
 * piece length it picks, the optional top-level keys, where pad files go, the progress it reports,
 * and that padded output still seeds. Each test builds files in a ContentDir, configures a
 * TorrentMetadata through its setters, and calls save. It then reads the written file back through
 * Metainfo or the fixture helpers. Setters come before save, which uses the data path and settings
 * set so far.
 */
#include "ostrel/torrent/torrent_metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "tests/support/torrent_file_fixtures.hpp"

namespace ostrel {
namespace {

using namespace ostrel::test;

TEST(TorrentMetadata, RefusesMissingPathsAndOddPieceSizes)
{
    ContentDir dir;
    TorrentMetadata metadata;
    try {
        // The refused path must leave no data path behind, because the save below expects the
        // "Need to set a data_path!" error.
        metadata.set_data_path(dir / "missing");
        ADD_FAILURE();
    } catch (const InvalidPath& e) {
        EXPECT_EQ(e.what(), "No such file or directory: " + (dir / "missing").string());
    }
    try {
        metadata.save(dir / "out.torrent");
        ADD_FAILURE();
    } catch (const InvalidPath& e) {
        EXPECT_STREQ(e.what(), "Need to set a data_path!");
    }
    // Sizes are in KiB. Zero is accepted alongside multiples of 16. The value -16 is refused even
    // though 16 divides it, so negative sizes fail as well.
    for (std::int64_t kib : {0, 16, 32, 1024}) EXPECT_NO_THROW(metadata.set_piece_size(kib)) << kib;
    for (std::int64_t kib : {8, 24, -16, 1000}) {
        try {
            metadata.set_piece_size(kib);
            ADD_FAILURE() << kib;
        } catch (const InvalidPieceSize& e) {
            EXPECT_STREQ(e.what(), "Piece size must be a multiple of 16 KiB");
        }
    }
}

TEST(TorrentMetadata, ChoosesAPieceSizeForAbout1024Pieces)
{
    ContentDir dir;
    // With no piece size set, the expected lengths fit doubling from 16 KiB until the file needs
    // at most 1024 pieces. 16 MiB is exactly 1024 pieces of 16 KiB, and one byte more needs 32
    // KiB. 64 MiB plus one byte would be 1025 pieces of 64 KiB, so the expected length is 128 KiB.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1, 16 * KIB},
        {1024 * 16 * KIB, 16 * KIB},
        {1024 * 16 * KIB + 1, 32 * KIB},
        {1024 * 64 * KIB + 1, 128 * KIB},
    };
    for (const auto& [size, expected] : cases) {
        const auto file = dir / "sparse";
        fs::remove(file);
        // Recreated empty and then resized, so large sizes need no data to be written.
        std::ofstream(file).close();
        fs::resize_file(file, static_cast<std::uintmax_t>(size));
        TorrentMetadata metadata;
        metadata.set_data_path(file);
        metadata.save(dir / "out.torrent");
        EXPECT_EQ(Metainfo(read_file(dir / "out.torrent")).info().dict_find_int_value("piece length"), expected)
            << size;
    }
}

TEST(TorrentMetadata, TrackersAndWebSeeds)
{
    ContentDir dir;
    TorrentMetadata metadata;
    metadata.set_data_path(dir.file("data", 10));
    metadata.save(dir / "none.torrent");
    const Metainfo none(read_file(dir / "none.torrent"));
    // Without trackers the announce key is still written, as an empty string. The "missing"
    // default would show instead if the key were absent.
    EXPECT_EQ(keys_of(none.root), (std::set<std::string>{"announce", "info"}));
    EXPECT_EQ(none.root.dict_find_string_value("announce", "missing"), "");

    metadata.set_trackers({{"http://a/"}});
    // Here the .php URL lands in httpseeds and the other in url-list. The single tracker tier
    // becomes a list of lists, and private is written inside info rather than the root.
    metadata.set_webseeds({"http://w/s.php", "http://w/"});
    metadata.set_comment("c");
    metadata.set_private(true);
    metadata.save(dir / "one.torrent");
    const Metainfo one(read_file(dir / "one.torrent"));
    EXPECT_EQ(keys_of(one.root),
              (std::set<std::string>{"announce", "announce-list", "comment", "httpseeds", "info", "url-list"}));
    EXPECT_EQ(Metainfo::section(one.root.dict_find("announce-list")), "ll9:http://a/ee");
    EXPECT_EQ(Metainfo::section(one.root.dict_find("httpseeds")), "l14:http://w/s.phpe");
    EXPECT_EQ(Metainfo::section(one.root.dict_find("url-list")), "l9:http://w/e");
    EXPECT_EQ(one.info().dict_find_int_value("private"), 1);
}

TEST(TorrentMetadata, PadsEveryFileButTheLastOfItsFolder)
{
    ContentDir dir;
    for (const auto& [path, size] : std::vector<std::pair<const char*, std::int64_t>>{
             {"c/a", 10}, {"c/b", 16 * KIB}, {"c/c", 40000}, {"c/sub/d", 5}, {"c/sub/e", 7}})
        dir.file(path, size);
    TorrentMetadata metadata;
    metadata.set_data_path(dir / "c");
    // With 16 KiB pieces, "a" (10 bytes) ends mid-piece and gets a pad. "b" then ends exactly at
    // 32768, so it gets none even though it is not last in its folder.
    metadata.set_piece_size(16);
    metadata.set_pad_files(true);
    metadata.save(dir / "c.torrent");
    const auto entries = files_of(Metainfo(read_file(dir / "c.torrent")));

    // Listing order decides which file of a folder is last, so the check
    // follows the list: files of one folder together, folder before
    // subfolder, and a numbered pad after each file that is not the last of
    // its folder and ends inside a piece.
    const auto parent = [](const std::string& p) { return p.substr(0, p.rfind('/') + 1); };
    std::int64_t offset = 0;
    int next_pad = 0;
    std::vector<std::string> real;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Pads are skipped here; each one is checked together with the file before it.
        if (e.attr == "p") continue;
        real.push_back(e.path);
        offset += e.length;
        std::size_t next = i + 1;
        const bool pad_follows = next < entries.size() && entries[next].attr == "p";
        if (pad_follows) ++next;
        // The neighbour that decides the folder is the entry after the pad, if there is a pad.
        const bool last_of_folder = next == entries.size() || parent(entries[next].path) != parent(e.path);
        // For "a", offset 10 is mid-piece and "b" shares its folder, so a pad of 16384 - 10 =
        // 16374 bytes is expected.
        const bool expect_pad = !last_of_folder && offset % (16 * KIB) != 0;
        ASSERT_EQ(pad_follows, expect_pad) << e.path;
        if (pad_follows) {
            const auto& pad = entries[i + 1];
            // Pad numbers run across the whole torrent rather than per folder, and each pad sits
            // in the padded file's folder.
            EXPECT_EQ(pad.path, parent(e.path) + fmt::format("_____padding_file_{}", next_pad++));
            EXPECT_EQ(pad.length, 16 * KIB - offset % (16 * KIB));
            offset += pad.length;
        }
    }
    EXPECT_GE(next_pad, 1);
    // Five real files are listed, and the last two belong to the subfolder, so files of the top
    // folder come first.
    ASSERT_EQ(real.size(), 5U);
    EXPECT_EQ(parent(real[3]), "sub/");
    EXPECT_EQ(parent(real[4]), "sub/");
}

TEST(TorrentMetadata, ProgressCountsPieces)
{
    ContentDir dir;
    // 40000 bytes at 16 KiB make 3 pieces: 16384 + 16384 + 7232.
    const auto file = dir.file("folder/data", 40000);
    const auto run = [&](const fs::path& path) {
        std::vector<Report> reports;
        TorrentMetadata metadata;
        metadata.set_data_path(path);
        metadata.set_piece_size(16);
        metadata.save(dir / "out.torrent",
                      [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });
        return reports;
    };
    // A single file reports once per hashed piece. A folder also reports 0 of 3 before any
    // hashing.
    EXPECT_EQ(run(file), (std::vector<Report>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(run(dir / "folder"), (std::vector<Report>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

TEST(TorrentMetadata, PadFilesSeedTheirData)
{
    SeedingCheck check;
    ContentDir dir;
    // Pads here follow files in both folders, including the 33000-byte sub/e, which ends 232 bytes
    // into a piece and is not last of sub.
    for (const auto& [path, size] : std::vector<std::pair<const char*, std::int64_t>>{
             {"c/a", 10}, {"c/b", 40000}, {"c/c", 16 * KIB}, {"c/sub/d", 5}, {"c/sub/e", 33000}, {"c/sub/f", 1}})
        dir.file(path, size);
    TorrentMetadata metadata;
    metadata.set_data_path(dir / "c");
    metadata.set_piece_size(16);
    metadata.set_pad_files(true);
    metadata.save(dir / "c.torrent");
    // check.seeds is given the saved bytes and the folder that holds "c", so the pad entries must
    // match what sits on disk.
    EXPECT_TRUE(check.seeds(read_file(dir / "c.torrent"), dir.path()));
}

}  // namespace
}  // namespace ostrel
