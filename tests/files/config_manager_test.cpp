/*
 * Checks how the config manager picks and prepares the config directory and hands out one shared
 * Config per file name. Each test gets a virtual loop, a temporary directory and its own
 * ConfigManager in manager; the first test uses the free functions set_config_dir and
 * config_manager instead. A directory is refused if it is empty, is a file or cannot be made, and
 * the current one is then kept. A usable directory is made absolute, created with mode 0700, and
 * has its logging.conf applied. Changing it saves and forgets the open configs. When nothing was
 * set, the default follows XDG_CONFIG_HOME, falls back to HOME/.config, and exits with code 1 if
 * it cannot be made.
 */
#include "ostrel/files/config_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ostrel/files/config_dir.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

struct ConfigManagerTest : ::testing::Test {
    test::VirtualLoop vl;
    Loop& loop = vl.loop;
    test::TempDir dir;
    ConfigManager manager;
};

TEST_F(ConfigManagerTest, OpenersOfOneFileNameShareOneObject)
{
    ASSERT_TRUE(set_config_dir(dir.path().string()));
    auto first = config_manager("shared.conf", Map{{"a", 1}});
    // The second opener passes other defaults and file version 5, but it gets the same object
    // back, so a stays 1 and b never appears.
    auto second = config_manager("shared.conf", Map{{"a", 2}, {"b", 3}}, 5);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->get_item("a"), Value(1));
    EXPECT_FALSE(second->contains("b")) << "the second opener's defaults are ignored";
    EXPECT_EQ(second->config_file(), dir / "shared.conf");
    // A different file name gives a separate object.
    EXPECT_NE(config_manager("other.conf"), first);
}

TEST_F(ConfigManagerTest, UnusableDirectoriesAreRefused)
{
    const fs::path file = dir / "a-file";
    // A regular file stands in the way, so that directory creation fails.
    std::ofstream(file) << "x";
    // A known good directory is set first, so the last check can show that refusals leave it in
    // place.
    ASSERT_TRUE(manager.set_config_dir((dir / "current").string()));
    // Logs are captured only after the setup, so the counts below come from the refusals alone.
    test::LogCapture logs;

    EXPECT_FALSE(manager.set_config_dir(""));
    EXPECT_FALSE(manager.set_config_dir(file.string()));
    EXPECT_EQ(logs.count(log::ERROR, "Config directory needs to be a directory!"), 1u);
    // A path below a regular file cannot be created, which takes the creation branch and logs a
    // different error from the one above.
    EXPECT_FALSE(manager.set_config_dir((file / "below").string()));
    EXPECT_EQ(logs.count(log::ERROR, "Unable to make config directory: "), 1u);
    EXPECT_EQ(manager.get_config_dir(), dir / "current") << "a refused directory leaves the current one";
}

TEST_F(ConfigManagerTest, AMissingDirectoryIsCreatedPrivateAndMadeAbsolute)
{
    const fs::path old_cwd = fs::current_path();
    // The relative path resolves against the working directory, so it is moved into dir for the
    // call and restored before any ASSERT could return early.
    fs::current_path(dir.path());
    test::LogCapture logs;
    const bool ok = manager.set_config_dir("made/deeper/../deep/");
    fs::current_path(old_cwd);

    ASSERT_TRUE(ok);
    // "made/deeper/../deep/" normalises to made/deep: the .. cancels deeper and the trailing slash
    // is dropped.
    const fs::path expected = dir / "made" / "deep";
    EXPECT_EQ(manager.get_config_dir(), expected);
    EXPECT_EQ(manager.get_config_dir("core.conf"), expected / "core.conf");
    // The intermediate directory is private as well, not just the last one.
    EXPECT_EQ(mode_of(dir / "made"), 0700u);
    EXPECT_EQ(mode_of(expected), 0700u);
    EXPECT_EQ(logs.count(log::INFO, "Setting config directory to: " + expected.string()), 1u);
}

TEST_F(ConfigManagerTest, ChangingDirectorySavesAndForgetsOpenConfigs)
{
    const fs::path first_dir = dir / "first";
    const fs::path second_dir = dir / "second";
    ASSERT_TRUE(manager.set_config_dir(first_dir.string()));
    auto old = manager.open("a.conf", Map{{"k", 0}});
    // This change only schedules a delayed save, so finding the file right after the directory
    // change shows that the change flushed it.
    old->set_item("k", 1);

    ASSERT_TRUE(manager.set_config_dir(second_dir.string()));
    EXPECT_TRUE(fs::exists(first_dir / "a.conf")) << "saved at once, not 5 seconds later";
    EXPECT_EQ(Config("a.conf", {}, first_dir).get_item("k"), Value(1));

    // The manager has forgotten the old object, so opening again reads second_dir, which has no
    // file, and the default 0 comes back.
    auto fresh = manager.open("a.conf", Map{{"k", 0}});
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->get_item("k"), Value(0)) << "read from the new directory";
    EXPECT_EQ(fresh->config_file(), second_dir / "a.conf");

    // The old object still points at first_dir and can still save there.
    old->set_item("k", 2);
    EXPECT_TRUE(old->save()) << "the old holder keeps a working object";
    EXPECT_EQ(Config("a.conf", {}, first_dir).get_item("k"), Value(2));
}

TEST_F(ConfigManagerTest, ChangingDirectoryAppliesItsLoggingConf)
{
    const char* name = "ostrel.test.config_manager_levels";
    // logging.conf holds name:level lines, and lines starting with # are skipped.
    std::ofstream(dir / "logging.conf") << "# a comment\n" << name << ":debug\n";
    ASSERT_TRUE(manager.set_config_dir(dir.path().string()));
    EXPECT_EQ(log::get_logger(name).level(), log::DEBUG);
    // Logger levels live in a registry shared by the whole process, so the level is reset here to
    // keep other tests unaffected.
    log::get_logger(name).set_level(log::NOTSET);
}

TEST_F(ConfigManagerTest, TheDefaultDirectoryIsChosenOnFirstNeed)
{
    const fs::path xdg = dir / "xdg" / "config";
    test::ScopedEnv guard("XDG_CONFIG_HOME", xdg.string());
    // Nothing was set, so get_config_dir chooses the default on this first call and creates it.
    EXPECT_EQ(manager.get_config_dir("core.conf"), xdg / "ostrel" / "core.conf");
    EXPECT_EQ(mode_of(xdg / "ostrel"), 0700u);
    EXPECT_EQ(mode_of(dir / "xdg"), 0700u) << "parents are private too";
}

TEST(DefaultConfigDirTest, FollowsTheXdgConfigHome)
{
    test::TempDir dir;
    // HOME points into the temporary directory, so the fallback lands in dir/.config.
    test::ScopedEnv home("HOME", dir.path().string());
    {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
        EXPECT_EQ(get_default_config_dir(), dir / "xdg" / "ostrel");
        EXPECT_EQ(get_default_config_dir("ui.conf"), dir / "xdg" / "ostrel" / "ui.conf");
    }
    // An unset, an empty and a relative XDG_CONFIG_HOME are all ignored in favour of HOME/.config.
    for (const std::optional<std::string>& ignored :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/path")}) {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(get_default_config_dir(), dir / ".config" / "ostrel") << ignored.value_or("(unset)");
    }
}

TEST(DefaultConfigDirDeathTest, ExitsWhenTheFolderCannotBeMade)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const fs::path file = dir / "not-a-folder";
    std::ofstream(file) << "x";
    // XDG_CONFIG_HOME names a regular file, so its subfolder cannot be made.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", file.string());
    EXPECT_EXIT(
        {
            log::remove_all_handlers();  // warnings and errors then reach stderr
            get_default_config_dir();
        },
        ::testing::ExitedWithCode(1), "Unable to use default config directory, exiting\\.\\.\\. \\(");
}

}  // namespace
}  // namespace ostrel
