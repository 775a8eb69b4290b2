/*
 * Checks find_installed_interfaces, which looks for ostrel-<name> programs first in its own folder
 * and then in each absolute folder of a colon-separated search string. It takes only regular
 * executable files, and a name found in an earlier folder wins. found reduces each result to its
 * name and path so the whole list can be compared at once.
 */
#include "ostrel/ui/ui_launcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;

// Writes a shell-script header and sets the permissions. The default, owner_all, makes the file
// runnable; owner read and write alone do not.
void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
}

std::vector<std::pair<std::string, fs::path>> found(const std::vector<InstalledUI>& installed)
{
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& ui : installed) out.emplace_back(ui.interface->name, ui.program);
    return out;
}

TEST(InstalledInterfaces, OwnFolderFirstThenAbsolutePathFoldersExecutablesOnly)
{
    const test::TempDir root;
    make_program(root / "own" / "ostrel-console");
    make_program(root / "path1" / "ostrel-console");
    make_program(root / "path1" / "ostrel-web");
    // Not programs: a file that cannot be run, a folder of that name.
    make_program(root / "path1" / "ostrel-gtk", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root / "path2" / "ostrel-gtk");
    // A relative entry would depend on the working folder.
    make_program(fs::current_path() / "ostrel-launcher-test-rel" / "ostrel-gtk");
    // The search string starts with two empty entries and a relative one, and all three must be
    // skipped.
    const std::string search =
        fmt::format("::ostrel-launcher-test-rel:{}:{}", (root / "path1").string(), (root / "path2").string());

    const auto installed = found(find_installed_interfaces(root / "own", search));
    // The relative folder is removed right after the search, before the checks run.
    fs::remove_all(fs::current_path() / "ostrel-launcher-test-rel");

    // The console program in the own folder wins over the one in path1. gtk is absent because none
    // of its candidates is a runnable file in an absolute folder.
    const std::vector<std::pair<std::string, fs::path>> expected{{"console", root / "own" / "ostrel-console"},
                                                                 {"web", root / "path1" / "ostrel-web"}};
    EXPECT_EQ(installed, expected);
    // An empty own folder with an empty search string finds nothing.
    EXPECT_TRUE(find_installed_interfaces({}, "").empty());
}

}  // namespace
}  // namespace ostrel::ui
