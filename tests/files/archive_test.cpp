/*
 * Tests archive_files, which packs the given paths into an xz-compressed tar in the config
 * directory's archive folder, named by a prefix and a timestamp, and returns its path or nothing
 * on failure. Each test gets a fresh temporary root whose config directory SetUp points at, with a
 * small state file, a folder and a 100000-byte fastresume file to pack. The results are read back
 * with the system tar, warnings and errors are counted through a log capture, and the archive
 * folder is listed to check rotation.
 */
#include "ostrel/files/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class ArchiveFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every archive_files call needs this to succeed first, since the archive folder lives
        // under the config directory; SetUp leaves that folder uncreated, so
        // CreatesTheFolderWhenMissing starts without it.
        ASSERT_TRUE(set_config_dir((root_ / "config").string()));
        fs::create_directories(root_ / "data" / "a_folder");
        write(root_ / "data" / "torrents.state", "state bytes");
        // Large enough that the round trip through xz checks real content, not just a few bytes.
        write(root_ / "data" / "torrents.fastresume", std::string(100000, 'r'));
    }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    fs::path archive_dir() const { return root_ / "config" / "archive"; }
    std::vector<std::string> archive_names() const
    {
        std::vector<std::string> names;
        // A directory listing comes in no set order, so the names are sorted before being compared
        // with an expected list sorted the same way.
        for (const auto& e : fs::directory_iterator(archive_dir())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Ten archives of "state" from the year 2000, oldest first.
    std::vector<std::string> make_old_archives(int count)
    {
        fs::create_directories(archive_dir());
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            // The seconds field holds one digit, so name order matches creation order only while
            // count is ten or less; for example, i = 9 gives "state-2000-01-01T00-00-09.tar.xz".
            names.push_back("state-2000-01-01T00-00-0" + std::to_string(i) + ".tar.xz");
            write(archive_dir() / names.back(), "old");
        }
        return names;
    }

    test::TempDir root_;
};

TEST_F(ArchiveFiles, WritesRegularFilesAndTheMessageUnderBaseNames)
{
    const auto path = archive_files("state",
                                    {root_ / "data" / "torrents.state", root_ / "data" / "a_folder",
                                     root_ / "data" / "missing", root_ / "data" / "torrents.fastresume"},
                                    "Before upgrade\nwith ünïcode");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), archive_dir());
    EXPECT_TRUE(
        std::regex_match(path->filename().string(), std::regex(R"(state-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.tar\.xz)")))
        << *path;

    const auto listing = test::run_command({"tar", "-tJf", path->string()});
    ASSERT_EQ(listing.status, 0) << listing.output;
    // The folder and the missing path are skipped without failing the call, the files keep the
    // order in which they were given, and the message member comes last.
    EXPECT_EQ(listing.output, "torrents.state\ntorrents.fastresume\narchive_message.txt\n");

    const auto message = test::run_command({"tar", "-xOJf", path->string(), "archive_message.txt"});
    EXPECT_EQ(message.output, "Before upgrade\nwith ünïcode");
    const auto big = test::run_command({"tar", "-xOJf", path->string(), "torrents.fastresume"});
    EXPECT_EQ(big.output, std::string(100000, 'r'));
}

TEST_F(ArchiveFiles, WithoutMessageNoMessageMember)
{
    const auto path = archive_files("state", {root_ / "data" / "torrents.state"});
    ASSERT_TRUE(path);
    EXPECT_EQ(test::run_command({"tar", "-tJf", path->string()}).output, "torrents.state\n");
}

TEST_F(ArchiveFiles, RotationDeletesTheOldestOnlyAtTheLimit)
{
    struct Case {
        int existing;
        bool oldest_deleted;
    };
    // Nine old archives plus the new one still fit; with ten, the oldest by name must go before
    // the new one is added.
    for (const auto& c : {Case{9, false}, Case{10, true}}) {
        fs::remove_all(archive_dir());
        test::LogCapture logs(log::WARNING);
        const auto old = make_old_archives(c.existing);
        // Archives of another name never count against this one.
        write(archive_dir() / "other-2000-01-01T00-00-00.tar.xz", "other");

        const auto path = archive_files("state", {root_ / "data" / "torrents.state", root_ / "data" / "a_folder"});
        ASSERT_TRUE(path);

        // With ten, the first name, "…00-00-00", is erased; the new archive and the other-named
        // file then join, and the list is sorted to match archive_names.
        auto expected = old;
        if (c.oldest_deleted) expected.erase(expected.begin());
        expected.push_back(path->filename().string());
        expected.push_back("other-2000-01-01T00-00-00.tar.xz");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(archive_names(), expected) << c.existing;
        EXPECT_EQ(logs.count(log::WARNING, "Too many existing archives for state. Deleting oldest archive."),
                  c.oldest_deleted ? 1u : 0u);
        // The folder passed in is skipped here as well, leaving the state file alone in the
        // archive.
        EXPECT_EQ(test::run_command({"tar", "-tJf", path->string()}).output, "torrents.state\n");
    }
}

TEST_F(ArchiveFiles, CreatesTheFolderWhenMissing)
{
    ASSERT_FALSE(fs::exists(archive_dir()));
    const auto path = archive_files("state", {root_ / "data" / "torrents.state"}, std::nullopt, 1);
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(ArchiveFiles, FileSystemFailureAnswersNoneAndLogs)
{
    // A file where the folder should be: nothing can be listed or written.
    write(archive_dir(), "in the way");
    test::LogCapture logs(log::ERROR);
    const auto path = archive_files("state", {root_ / "data" / "torrents.state"});
    EXPECT_FALSE(path);
    // The logged paths form a bracketed list of quoted strings, here just one entry for
    // torrents.state.
    EXPECT_EQ(logs.count(log::ERROR, "Problem occurred archiving filepaths: [\"" +
                                         (root_ / "data" / "torrents.state").string() + "\"]"),
              1u);
}

}  // namespace
}  // namespace ostrel
