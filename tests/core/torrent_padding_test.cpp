// Torrent: the padding files of v2 and hybrid torrents are no files to the
// user: the status keys that list or count files leave them out, file
// priorities may be given per listed file, and folder renames pass them by.
#include <gtest/gtest.h>

#include <filesystem>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/torrent/metafile.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core {
namespace {

using test_engine::TorrentEngineFixture;

constexpr int PIECE = 16 * 1024;

struct FormatCase {
    const char* name;
    TorrentFormat format;

    friend void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }
};

class TorrentPaddingTest : public TorrentEngineFixture, public ::testing::WithParamInterface<FormatCase> {
protected:
    // Files that end inside a piece, so padding follows each: the engine's
    // files are a (0), padding (1), b (2), padding (3), c (4), padding (5),
    // and the six pieces are a's 0-1, b's 2 and c's 3-5.
    std::shared_ptr<lt::torrent_info> padded(const std::string& folder)
    {
        for (const auto& [name, size] : FILES) downloads.file(std::filesystem::path(folder) / name, size);
        const std::string bytes = make_meta_file_content(downloads / folder, "", PIECE, {}, GetParam().format);
        auto info = std::make_shared<lt::torrent_info>(
            lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())), lt::from_span);
        const lt::file_storage& files = info->files();
        std::vector<bool> padding;
        for (const lt::file_index_t file : files.file_range()) padding.push_back(files.pad_file_at(file));
        EXPECT_EQ(padding, (std::vector<bool>{false, true, false, true, false, true}))
            << "not the layout the cases expect";
        return info;
    }
    std::unique_ptr<Torrent> torrent(const std::shared_ptr<lt::torrent_info>& info,
                                     lt::torrent_flags_t flags = lt::torrent_flags::paused)
    {
        return std::make_unique<Torrent>(*core, add(info, flags),
                                         Map{{"download_location", downloads.path().string()}});
    }
    static Value one(Torrent& t, const std::string& key)
    {
        return t.get_status(std::vector<std::string>{key}).at(Value(key));
    }
    static std::vector<int> engine_file_priorities(const Torrent& t)
    {
        std::vector<int> out;
        for (const auto p : t.handle().get_file_priorities()) out.push_back(static_cast<std::uint8_t>(p));
        return out;
    }
    // The engine applies new file priorities after a disk round trip and
    // tells with a file_prio alert.
    bool await_engine_file_priorities(const Torrent& t, const List& expected)
    {
        std::vector<int> wanted;
        for (const Value& p : expected) wanted.push_back(static_cast<int>(p.as_int()));
        return engine_file_priorities(t) == wanted || await_alert<lt::file_prio_alert>([&](const lt::file_prio_alert&) {
                   return engine_file_priorities(t) == wanted;
               });
    }
    static std::vector<int> piece_priorities(const Torrent& t)
    {
        std::vector<int> out;
        for (const auto p : t.handle().get_piece_priorities()) out.push_back(static_cast<std::uint8_t>(p));
        return out;
    }

    static inline const std::vector<std::pair<std::string, std::int64_t>> FILES{
        {"a.bin", 20000}, {"b.bin", 5000}, {"c.bin", 40000}};
};

TEST_P(TorrentPaddingTest, StatusKeysListAndCountOnlyTheContentFiles)
{
    // Not paused: the engine checks the data on disk and seeds.
    const auto t = torrent(padded("content"), {});
    ASSERT_TRUE(await_alert<lt::torrent_checked_alert>());

    const std::vector<std::string> keys{"name", "num_files", "total_size", "total_done", "progress"};
    EXPECT_EQ(
        t->get_status(keys, std::nullopt, true),
        (Map{
            {"name", "content"}, {"num_files", 3}, {"total_size", 65000}, {"total_done", 65000}, {"progress", 100.0}}));
    const List files{Map{{"index", 0}, {"path", "content/a.bin"}, {"size", 20000}, {"offset", 0}},
                     Map{{"index", 2}, {"path", "content/b.bin"}, {"size", 5000}, {"offset", 2 * PIECE}},
                     Map{{"index", 4}, {"path", "content/c.bin"}, {"size", 40000}, {"offset", 3 * PIECE}}};
    EXPECT_EQ(one(*t, "files"), Value(files));
    EXPECT_EQ(one(*t, "orig_files"), Value(files));

    // Clients look these up by each file's index: one entry per engine file.
    const Value progress = one(*t, "file_progress");
    ASSERT_EQ(progress.as_list().size(), 6u);
    for (const int index : {0, 2, 4}) EXPECT_EQ(progress.as_list()[index], Value(1.0)) << index;
    // The engine reports padding at the default priority, yet never
    // downloads it.
    EXPECT_EQ(one(*t, "file_priorities"), Value(List{4, 0, 4, 0, 4, 0}));
}

TEST_P(TorrentPaddingTest, FilePrioritiesPerEngineFileOrPerContentFile)
{
    const auto t = torrent(padded("content"));
    struct Case {
        const char* what;
        List given;
        List stored;
    };
    // Lists of other lengths keep the engine's priorities.
    const std::vector<Case> cases{
        {"one per content file", {1, 0, 7}, {1, 0, 0, 0, 7, 0}},
        {"one per engine file, padding kept at 0", {2, 6, 3, 6, 5, 6}, {2, 0, 3, 0, 5, 0}},
        {"too few", {7, 7}, {2, 0, 3, 0, 5, 0}},
        {"between the two lengths", {7, 7, 7, 7}, {2, 0, 3, 0, 5, 0}},
        {"too many", {7, 7, 7, 7, 7, 7, 7}, {2, 0, 3, 0, 5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t->set_file_priorities(c.given);
        EXPECT_EQ(one(*t, "file_priorities"), Value(c.stored));
        EXPECT_TRUE(await_engine_file_priorities(*t, c.stored));
    }
}

TEST_P(TorrentPaddingTest, OnlyAContentFileWantedAgainUnfinishes)
{
    const auto t = torrent(padded("content"));
    t->set_file_priorities(List{4, 0, 4});
    t->set_is_finished(true);

    // Padding asked for is still never downloaded.
    t->set_file_priorities(List{4, 7, 0, 7, 4, 7});
    EXPECT_TRUE(t->is_finished());

    t->set_file_priorities(List{4, 1, 4});
    EXPECT_FALSE(t->is_finished());
}

TEST_P(TorrentPaddingTest, FirstAndLastPiecesFollowPrioritiesGivenPerContentFile)
{
    const auto t = torrent(padded("content"));
    t->set_options(Map{{"file_priorities", List{4, 0, 4}}, {"prioritize_first_last_pieces", true}});

    // a's pieces hold its first and last bytes; b is skipped; c's middle
    // piece keeps its file's priority.
    const std::vector<int> expected{7, 7, 0, 7, 4, 7};
    ASSERT_TRUE(await_alert<lt::file_prio_alert>([&](const lt::file_prio_alert&) {
        t->on_file_priorities_applied();
        return piece_priorities(*t) == expected;
    }));
    EXPECT_EQ(t->get_options().at("file_priorities"), Value(List{4, 0, 0, 0, 4, 0}));
}

TEST_P(TorrentPaddingTest, AFolderRenameWaitsOnlyForTheContentFiles)
{
    const auto t = torrent(padded("content"));
    Pending<void> done = t->rename_folder("content", "renamed");

    for (const int padding : {1, 3, 5}) EXPECT_FALSE(t->complete_file_rename(padding)) << padding;
    for (const int index : {0, 2, 4}) EXPECT_TRUE(t->complete_file_rename(index)) << index;
    EXPECT_TRUE(done.is_ready());
}

INSTANTIATE_TEST_SUITE_P(Formats, TorrentPaddingTest,
                         ::testing::Values(FormatCase{"V2", TorrentFormat::v2},
                                           FormatCase{"Hybrid", TorrentFormat::hybrid}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::core
