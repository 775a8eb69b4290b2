/*
 * Tests archive_files, which packs the regular files among the given paths, plus an optional
 * message stored as archive_message.txt, into an xz tar named after the prefix and a timestamp,
 * under the config folder's `archive` subfolder. When the limit on archives with the same prefix
 * is reached, it deletes the oldest. Each test points the config folder at a fresh mkdtemp root
 * holding sample data. Archives are checked by running the system `tar` through run_command.
 * Failures return an empty optional and log an error.
 */
#include "ostrel/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ostrel/config_dir.hpp"
#include "test_support.hpp"

// The child gets this process's environment, so `tar` is found through PATH.
extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a program with its standard output and error captured.
CommandResult run_command(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // If no pipe can be made, the result keeps status -1 and empty output.
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null so the child never waits on the test's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output and errors share one pipe; the child closes the read end it inherited.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    CommandResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // A failed spawn keeps status -1 but returns any output gathered.
    if (rc != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal also reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class ArchiveFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "ostrel-archive-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place inside pattern.
        root_ = ::mkdtemp(pattern.data());
        ASSERT_TRUE(set_config_dir((root_ / "config").string()));
        fs::create_directories(root_ / "data" / "a_folder");
        write(root_ / "data" / "torrents.state", "state bytes");
        // A 100000-byte file checks that large content survives compression intact.
        write(root_ / "data" / "torrents.fastresume", std::string(100000, 'r'));
    }
    void TearDown() override { fs::remove_all(root_); }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    fs::path archive_dir() const { return root_ / "config" / "archive"; }
    std::vector<std::string> archive_names() const
    {
        std::vector<std::string> names;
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
            // Only the last digit differs, so for counts up to ten the sorted order is creation
            // order.
            names.push_back("state-2000-01-01T00-00-0" + std::to_string(i) + ".tar.xz");
            write(archive_dir() / names.back(), "old");
        }
        return names;
    }

    fs::path root_;
};

TEST_F(ArchiveFiles, WritesRegularFilesAndTheMessageUnderBaseNames)
{
    // The folder and the missing path are skipped. Members are stored under their base names, and
    // the message comes last.
    const auto path = archive_files("state",
                                    {root_ / "data" / "torrents.state", root_ / "data" / "a_folder",
                                     root_ / "data" / "missing", root_ / "data" / "torrents.fastresume"},
                                    "Before upgrade\nwith ünïcode");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), archive_dir());
    EXPECT_TRUE(
        std::regex_match(path->filename().string(), std::regex(R"(state-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.tar\.xz)")))
        << *path;

    const auto listing = run_command({"tar", "-tJf", path->string()});
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_EQ(listing.output, "torrents.state\ntorrents.fastresume\narchive_message.txt\n");

    const auto message = run_command({"tar", "-xOJf", path->string(), "archive_message.txt"});
    EXPECT_EQ(message.output, "Before upgrade\nwith ünïcode");
    const auto big = run_command({"tar", "-xOJf", path->string(), "torrents.fastresume"});
    EXPECT_EQ(big.output, std::string(100000, 'r'));
}

TEST_F(ArchiveFiles, WithoutMessageNoMessageMember)
{
    const auto path = archive_files("state", {root_ / "data" / "torrents.state"});
    ASSERT_TRUE(path);
    EXPECT_EQ(run_command({"tar", "-tJf", path->string()}).output, "torrents.state\n");
}

TEST_F(ArchiveFiles, RotationDeletesTheOldestOnlyAtTheLimit)
{
    struct Case {
        int existing;
        bool oldest_deleted;
    };
    // Nine existing archives plus the new one make ten, and nothing is deleted; with ten, the one
    // ending in 00 is deleted and a warning is logged once.
    for (const auto& c : {Case{9, false}, Case{10, true}}) {
        fs::remove_all(archive_dir());
        test::LogCapture logs(log::WARNING);
        const auto old = make_old_archives(c.existing);
        // Archives of another name never count against this one.
        write(archive_dir() / "other-2000-01-01T00-00-00.tar.xz", "other");

        const auto path = archive_files("state", {root_ / "data" / "torrents.state", root_ / "data" / "a_folder"});
        ASSERT_TRUE(path);

        auto expected = old;
        if (c.oldest_deleted) expected.erase(expected.begin());
        expected.push_back(path->filename().string());
        expected.push_back("other-2000-01-01T00-00-00.tar.xz");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(archive_names(), expected) << c.existing;
        EXPECT_EQ(logs.count(log::WARNING, "Too many existing archives for state. Deleting oldest archive."),
                  c.oldest_deleted ? 1u : 0u);
        EXPECT_EQ(run_command({"tar", "-tJf", path->string()}).output, "torrents.state\n");
    }
}

TEST_F(ArchiveFiles, CreatesTheFolderWhenMissing)
{
    ASSERT_FALSE(fs::exists(archive_dir()));
    // The folder does not exist beforehand and must be created by the call.
    const auto path = archive_files("state", {root_ / "data" / "torrents.state"}, std::nullopt, 1);
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(ArchiveFiles, FileSystemFailureAnswersNoneAndLogs)
{
    // A file where the folder should be: nothing can be listed or written.
    write(archive_dir(), "in the way");
    // Captures error logs so that the single failure message can be counted.
    test::LogCapture logs(log::ERROR);
    const auto path = archive_files("state", {root_ / "data" / "torrents.state"});
    EXPECT_FALSE(path);
    // The logged text lists the input paths, each quoted, inside brackets.
    EXPECT_EQ(logs.count(log::ERROR, "Problem occurred archiving filepaths: [\"" +
                                         (root_ / "data" / "torrents.state").string() + "\"]"),
              1u);
}

}  // namespace
}  // namespace ostrel
