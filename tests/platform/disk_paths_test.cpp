#include "ostrel/platform/disk_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::size_t size)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(GetPathSize, MissingFileAndFolders)
{
    test::TempDir tmp;
    const auto root = tmp.path();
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
    EXPECT_GT(free_space(tmp.path()), 0u);
}

class DefaultDownloadDir : public ::testing::Test {
protected:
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
    EXPECT_THROW(set_env_variable("BAD=NAME", "x"), std::system_error);
    EXPECT_THROW(set_env_variable("", "x"), std::system_error);
}

TEST(IsHidden, LooksAtTheLastName)
{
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
    if (!fs::is_directory("/home")) GTEST_SKIP() << "no /home here";
    const auto paths = complete("/ho", false);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/home/"), paths.end());
}

TEST(CompletionPathsArguments, MissingKeysAreRefused)
{
    EXPECT_ANY_THROW(get_completion_paths(Map{{"completion_text", "/"}}));
    EXPECT_ANY_THROW(get_completion_paths(Map{{"show_hidden_files", true}}));
}

}  // namespace
}  // namespace ostrel
