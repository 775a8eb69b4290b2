/*
 * Tests the disk helpers: recursive sizes, free space, the default download folder read from
 * user-dirs.dirs, setting environment variables, hidden names, folder completion and globbing.
 * Each test builds its own tree in a test::TempDir, and test::ScopedEnv changes environment
 * variables for that test only. The later tests cover symbolic-link circles and the WalkLimits
 * bounds on entries, depth and time, which get_path_size, glob_paths and get_completion_paths
 * share. Hitting a bound returns what was found so far and logs exactly one warning, while
 * avoiding a circle logs nothing.
 */
#include "ostrel/platform/disk_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Writes size bytes of 'x' after creating any missing parents, so expected totals are plain sums
// of the sizes.
void write_file(const fs::path& path, std::size_t size)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(GetPathSize, MissingFileAndFolders)
{
    test::TempDir tmp;
    const auto root = tmp.path();
    // A missing path answers -1; folders add nothing themselves, so the tree is 10 + 200 + 3000 =
    // 3210 and the empty folder is 0.
    EXPECT_EQ(get_path_size(root / "missing"), -1);

    fs::create_directory(root / "empty");
    EXPECT_EQ(get_path_size(root / "empty"), 0);

    write_file(root / "tree" / "a.bin", 10);
    write_file(root / "tree" / "sub" / "b.bin", 200);
    write_file(root / "tree" / "sub" / "deeper" / "c.bin", 3000);
    fs::create_directories(root / "tree" / "sub" / "empty");
    EXPECT_EQ(get_path_size(root / "tree" / "sub" / "b.bin"), 200);
    EXPECT_EQ(get_path_size(root / "tree"), 3210);
}

TEST(GetPathSize, LinksToFoldersAreNotFollowedAndBrokenLinksCountNothing)
{
    test::TempDir tmp;
    const auto root = tmp.path();
    write_file(root / "outside" / "big.bin", 5000);
    write_file(root / "tree" / "a.bin", 7);
    fs::create_directory_symlink(root / "outside", root / "tree" / "link");
    fs::create_symlink(root / "nowhere", root / "tree" / "broken");
    // Neither the folder link, whose target holds 5000 bytes, nor the broken link adds anything,
    // leaving only a.bin's 7.
    EXPECT_EQ(get_path_size(root / "tree"), 7);
}

TEST(FreeSpace, InvalidPathsAndAnExistingFolder)
{
    test::TempDir tmp;
    for (const auto& path : {fs::path(), tmp.path() / "missing"}) {
        try {
            free_space(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const InvalidPathError& e) {
            EXPECT_EQ(std::string(e.what()), path.string() + " is not a valid path");
        }
    }
    // Only a positive amount is checked, since the real free space on the machine varies.
    EXPECT_GT(free_space(tmp.path()), 0u);
}

class DefaultDownloadDir : public ::testing::Test {
protected:
    // get_default_download_dir reads user-dirs.dirs from XDG_CONFIG_HOME and falls back to HOME;
    // OSTREL_TEST_VAR is set for ${...} expansion, and OSTREL_TEST_UNSET is removed so that it
    // stays literal.
    void SetUp() override
    {
        env_.set("HOME", (tmp_.path() / "home").string());
        env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
        env_.set("OSTREL_TEST_VAR", "/media/data");
        env_.set("OSTREL_TEST_UNSET", std::nullopt);
        fs::create_directories(tmp_.path() / "config");
    }
    void write_user_dirs(const std::string& text)
    {
        std::ofstream(tmp_.path() / "config" / "user-dirs.dirs", std::ios::binary) << text;
    }
    fs::path home() const { return tmp_.path() / "home"; }

    test::TempDir tmp_;
    test::ScopedEnv env_;
};

TEST_F(DefaultDownloadDir, WithoutUserDirsFileItIsDownloadsInHome)
{
    EXPECT_EQ(get_default_download_dir(), home() / "Downloads");
}

TEST_F(DefaultDownloadDir, ReadsTheFirstDownloadLine)
{
    struct Case {
        const char* name;
        std::string text;
        fs::path expected;
    };
    // Traced from the cases: blanks after the closing quote are dropped, lines starting with '#'
    // are skipped, the first download line wins, the value is split at the first '=' only,
    // unquoted values are accepted, and with no download line or no '=' the answer is
    // HOME/Downloads.
    const Case cases[] = {
        {"quoted with $HOME", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home() / "Dl"},
        {"braces and trailing blanks", "XDG_DOWNLOAD_DIR=\"${OSTREL_TEST_VAR}/in\"   \n", "/media/data/in"},
        {"commented line skipped",
         "# XDG_DOWNLOAD_DIR=\"/commented\"\n#XDG_DOWNLOAD_DIR=\"/also\"\nXDG_DOWNLOAD_DIR=\"/real\"\n", "/real"},
        {"first of two wins", "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/first"},
        {"unknown variables stay", "XDG_DOWNLOAD_DIR=\"$OSTREL_TEST_UNSET/x\"", "$OSTREL_TEST_UNSET/x"},
        {"text after the first = only", "XDG_DOWNLOAD_DIR=/a=b\n", "/a=b"},
        {"no download line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home() / "Downloads"},
        {"line without =", "XDG_DOWNLOAD_DIR\n", home() / "Downloads"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the whole file, so no case sees an earlier case's lines.
        write_user_dirs(c.text);
        EXPECT_EQ(get_default_download_dir(), c.expected) << c.name;
    }
}

TEST(SetEnvVariable, SetsAndRefusesBadNames)
{
    test::ScopedEnv env;
    env.set("OSTREL_TEST_SET", std::nullopt);
    set_env_variable("OSTREL_TEST_SET", "value one");
    ASSERT_NE(std::getenv("OSTREL_TEST_SET"), nullptr);
    EXPECT_STREQ(std::getenv("OSTREL_TEST_SET"), "value one");
    // A name containing '=' and an empty name are both refused with std::system_error rather than
    // being ignored.
    EXPECT_THROW(set_env_variable("BAD=NAME", "x"), std::system_error);
    EXPECT_THROW(set_env_variable("", "x"), std::system_error);
}

TEST(IsHidden, LooksAtTheLastName)
{
    // Only the last name counts: a trailing slash is ignored, a hidden parent does not make its
    // child hidden, a dot inside a name does not count, and "/" is not hidden.
    const std::pair<const char*, bool> cases[] = {
        {".config", true},
        {"/home/u/.cache", true},
        {"/home/u/.cache/", true},
        {"/home/.u/file", false},
        {"plain", false},
        {"a.b", false},
        {"/", false},
    };
    for (const auto& [path, hidden] : cases) EXPECT_EQ(is_hidden(path), hidden) << path;
}

class CompletionPaths : public ::testing::Test {
protected:
    // The tree holds folders alpha, alpine, beta, .hidden, .config and alpha/inner, files alfile
    // and .dotfile, and beta_link pointing to beta; answers list folders only, each ending in '/'.
    void SetUp() override
    {
        root_ = tmp_.path().string();
        for (const char* dir : {"alpha", "alpine", "beta", ".hidden", ".config", "alpha/inner"})
            fs::create_directories(tmp_.path() / dir);
        write_file(tmp_.path() / "alfile", 1);
        write_file(tmp_.path() / ".dotfile", 1);
        fs::create_directory_symlink(tmp_.path() / "beta", tmp_.path() / "beta_link");
    }
    std::vector<std::string> complete(const std::string& text, bool show_hidden)
    {
        // The answer repeats both arguments as well as the paths, and complete checks that echo on
        // every call.
        const Map answer = get_completion_paths(Map{{"completion_text", text}, {"show_hidden_files", show_hidden}});
        EXPECT_EQ(answer.at("completion_text"), Value(text));
        EXPECT_EQ(answer.at("show_hidden_files"), Value(show_hidden));
        std::vector<std::string> paths;
        for (const auto& p : answer.at("paths").as_list()) paths.push_back(p.as_string());
        return paths;
    }

    test::TempDir tmp_;
    std::string root_;
};

TEST_F(CompletionPaths, Table)
{
    struct Case {
        const char* name;
        std::string text;
        bool show_hidden;
        std::vector<std::string> expected;
    };
    const auto r = root_;
    // The expectations show sorted output, with dot-names before letters, and a folder link listed
    // like a folder. Hidden folders appear when show_hidden is set or when the typed name starts
    // with '.'. Files never appear, a doubled separator collapses, matching is case-sensitive, and
    // text without a folder part, a missing folder, a file used as a folder or an embedded NUL all
    // give an empty list.
    const Case cases[] = {
        {"prefix", r + "/al", false, {r + "/alpha/", r + "/alpine/"}},
        {"whole name", r + "/beta", false, {r + "/beta/", r + "/beta_link/"}},
        {"separator, hidden off", r + "/", false, {r + "/alpha/", r + "/alpine/", r + "/beta/", r + "/beta_link/"}},
        {"separator, hidden on",
         r + "/",
         true,
         {r + "/.config/", r + "/.hidden/", r + "/alpha/", r + "/alpine/", r + "/beta/", r + "/beta_link/"}},
        {"hidden shown when typed", r + "/.c", false, {r + "/.config/"}},
        {"doubled separator", r + "//al", false, {r + "/alpha/", r + "/alpine/"}},
        {"one level down", r + "/alpha/", false, {r + "/alpha/inner/"}},
        {"case-sensitive", r + "/AL", false, {}},
        {"no match", r + "/zz", false, {}},
        {"missing folder", r + "/missing/x", false, {}},
        {"folder part is a file", r + "/alfile/x", false, {}},
        {"no folder part", "alpha", false, {}},
        {"embedded NUL", r + std::string("/\0/", 3), false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete(c.text, c.show_hidden), c.expected) << c.name;
}

TEST_F(CompletionPaths, RootFolderKeepsSingleSeparator)
{
    // At the root, the answer is "/home/" and not "//home/".
    if (!fs::is_directory("/home")) GTEST_SKIP() << "no /home here";
    const auto paths = complete("/ho", false);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/home/"), paths.end());
}

// ----- walks: circles and bounds --------------------------------------------

std::set<std::string> glob_below(const fs::path& root, const std::string& pattern, const WalkLimits& limits = {})
{
    // Strips the scratch prefix so expectations read as relative paths; the set ignores both order
    // and repeats.
    const std::string base = root.string() + "/";
    std::set<std::string> found;
    for (const auto& path : glob_paths(base + pattern, limits)) found.insert(path.substr(base.size()));
    return found;
}

TEST(Walks, NeverGoDownIntoAFolderOfTheirOwnPath)
{
    // As /proc/<pid>/root leads back to "/": both links lead up to the root.
    test::TempDir tmp;
    const auto root = tmp.path();
    write_file(root / "sub" / "f", 1);
    write_file(root / "g", 2);
    fs::create_directory_symlink(root, root / "loop");
    // Two links lead back to the scratch root: loop at the top and up one level down in sub.
    fs::create_directory_symlink(root, root / "sub" / "up");
    struct Case {
        std::string pattern;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        // A match that is not gone into is a name like any other.
        {"*/", {"loop/", "sub/"}},
        {"*/*/", {"sub/up/"}},
        {"*/*/*/", {}},
        {"*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/", {}},
        // Folders the pattern names itself may come round again.
        {"sub/up/sub/f", {"sub/up/sub/f"}},
        {"loop/*", {"loop/g", "loop/loop", "loop/sub"}},
    };
    test::LogCapture logs;
    for (const auto& c : cases) EXPECT_EQ(glob_below(root, c.pattern), c.expected) << c.pattern;
    // 3 is f's 1 byte plus g's 2; neither link is followed.
    EXPECT_EQ(get_path_size(root), 3);
    EXPECT_EQ(logs.count(log::WARNING, "went no further than"), 0u) << "circles are not bounds";
}

class WalkBounds : public ::testing::Test {
protected:
    // flat gets ten 1-byte files, dirs gets ten empty folders, and deep is a chain of five nested
    // folders, each holding a 1-byte x.
    void SetUp() override
    {
        for (int i = 0; i < 10; ++i) {
            write_file(root() / "flat" / fmt::format("f{}", i), 1);
            fs::create_directories(root() / "dirs" / fmt::format("d{}", i));
        }
        for (const auto& folder : {"deep", "deep/a", "deep/a/b", "deep/a/b/c", "deep/a/b/c/d"})
            write_file(root() / folder / "x", 1);
    }
    fs::path root() const { return tmp_.path(); }
    // Folders from "/" down to the scratch root, which glob enters too.
    std::size_t root_depth() const
    {
        const fs::path& path = tmp_.path();
        // Iterating an absolute path yields "/" and then each name, so for "/tmp/abc" the distance
        // is 3 and the depth is 2.
        return static_cast<std::size_t>(std::distance(path.begin(), path.end())) - 1;
    }

    test::TempDir tmp_;
};

TEST_F(WalkBounds, EachBoundAnswersWhatWasFoundAndWarnsOnce)
{
    using namespace std::chrono_literals;
    // Each builder returns a function of the limits alone, so that sizes, glob matches and
    // completions fit one table and report a count.
    const auto size_of = [this](const char* folder) {
        return [this, folder](const WalkLimits& limits) {
            return static_cast<std::size_t>(get_path_size(root() / folder, limits));
        };
    };
    const auto matches = [this](std::string pattern) {
        return [this, pattern](const WalkLimits& limits) { return glob_below(root(), pattern, limits).size(); };
    };
    const auto completions = [this](const WalkLimits& limits) {
        const Map answer = get_completion_paths(
            Map{{"completion_text", (root() / "dirs").string() + "/"}, {"show_hidden_files", false}}, limits);
        return answer.at("paths").as_list().size();
    };
    struct Case {
        const char* name;
        std::function<std::size_t(const WalkLimits&)> walk;
        WalkLimits limits;
        std::size_t expected;
        // The bound named in the warning; empty when none is hit.
        std::string bound;
    };
    // The results here are counts: bytes for sizes, matches for glob and entries for completion.
    // With max_entries = 4, each walk stops after four, and with 0s nothing is found. glob's depth
    // counts from "/", so root_depth() + 2 still reaches deep/a/b/ with no warning, yet stops one
    // level short of deep/a/b/c/ and warns. The depth case for size shows that deep, a and b are
    // entered.
    const Case cases[] = {
        {"size within the bounds", size_of("deep"), {}, 5, ""},
        {"size, entries", size_of("flat"), {.max_entries = 4}, 4, "4 entries"},
        // deep, a and b are entered; c, two levels below a, is not.
        {"size, depth", size_of("deep"), {.max_depth = 2}, 3, "2 folders deep"},
        {"size, time", size_of("flat"), {.max_time = 0s}, 0, "0s"},
        {"glob within the bounds", matches("flat/*"), {}, 10, ""},
        {"glob, entries", matches("flat/*"), {.max_entries = 4}, 4, "4 entries"},
        {"glob, depth reached", matches("deep/*/*/"), {.max_depth = root_depth() + 2}, 1, ""},
        {"glob, depth",
         matches("deep/*/*/*/"),
         {.max_depth = root_depth() + 2},
         0,
         fmt::format("{} folders deep", root_depth() + 2)},
        {"glob, time", matches("flat/*"), {.max_time = 0s}, 0, "0s"},
        {"completion within the bounds", completions, {}, 10, ""},
        {"completion, entries", completions, {.max_entries = 4}, 4, "4 entries"},
        {"completion, time", completions, {.max_time = 0s}, 0, "0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so that the warning count belongs to this case alone.
        test::LogCapture logs;
        EXPECT_EQ(c.walk(c.limits), c.expected);
        std::vector<std::string> warnings;
        for (const auto& line : logs.lines())
            if (line.level == log::WARNING) warnings.push_back(line.message);
        if (c.bound.empty()) {
            EXPECT_EQ(warnings, std::vector<std::string>{});
        } else {
            // Exactly one warning per bound hit, however many entries were cut off, and it names
            // the bound in the form checked below.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].ends_with(" went no further than " + c.bound +
                                              ": the answer holds what was found until then"))
                << warnings[0];
        }
    }
}

TEST(CompletionPathsArguments, MissingKeysAreRefused)
{
    // Each key is required on its own; leaving out either one raises an exception.
    EXPECT_ANY_THROW(get_completion_paths(Map{{"completion_text", "/"}}));
    EXPECT_ANY_THROW(get_completion_paths(Map{{"show_hidden_files", true}}));
}

}  // namespace
}  // namespace ostrel
