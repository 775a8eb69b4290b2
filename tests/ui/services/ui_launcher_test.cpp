#include "ostrel/ui/services/ui_launcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/plugins/plugin_api.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/zip_writer.hpp"

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;

void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
}

std::vector<std::pair<std::string, fs::path>> found(const std::vector<InstalledUI>& installed)
{
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& ui : installed) out.emplace_back(ui.name, ui.program);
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
    const std::string search =
        fmt::format("::ostrel-launcher-test-rel:{}:{}", (root / "path1").string(), (root / "path2").string());

    const auto installed = found(find_installed_interfaces(root / "own", search));
    fs::remove_all(fs::current_path() / "ostrel-launcher-test-rel");

    const std::vector<std::pair<std::string, fs::path>> expected{{"console", root / "own" / "ostrel-console"},
                                                                 {"web", root / "path1" / "ostrel-web"}};
    EXPECT_EQ(installed, expected);
    EXPECT_TRUE(find_installed_interfaces({}, "").empty());
}

// A package named `name` whose "ostrel.ui" group holds `entries` ("name =
// path:symbol" lines); its metadata names `abi` as its plugin ABI version
// unless that is empty. Nothing in it is ever loaded.
void write_ui_package(const fs::path& path, const std::string& name, const std::string& entries,
                      const std::string& abi = std::to_string(OSTREL_PLUGIN_ABI_VERSION))
{
    std::string pkg_info = "Metadata-Version: 1.1\nName: " + name + "\nVersion: 1.0\nSummary: " + name + " summary\n";
    if (!abi.empty()) pkg_info += "Ostrel-Plugin-ABI: " + abi + "\n";
    fs::create_directories(path.parent_path());
    test::write_zip(path, {{"EGG-INFO/PKG-INFO", pkg_info},
                           {"EGG-INFO/entry_points.txt", "[ostrel.ui]\n" + entries},
                           {"lib/ui.so", "not loaded"}});
}

TEST(PluginInterfaces, EntriesOfUsablePackagesAreOfferedOthersRefusedOrLeftOut)
{
    const test::TempDir root;
    // Earlier folders win between equal versions; names are sorted.
    write_ui_package(root / "a" / "Zeta.egg", "Zeta", "zeta = lib/ui.so:create\nalpha = lib/ui.so:create_alpha\n");
    // Names a plugin cannot have: a system interface's, an option, two words.
    write_ui_package(root / "a" / "Taken.egg", "Taken",
                     "console = lib/ui.so:create\n-x = lib/ui.so:create\ntwo words = lib/ui.so:create\n");
    // The second package by name offering "zeta" does not get it.
    write_ui_package(root / "b" / "Zulu.egg", "Zulu", "zeta = lib/ui.so:create\n");
    write_ui_package(root / "b" / "Old.egg", "Old", "old = lib/ui.so:create\n", "0");
    write_ui_package(root / "b" / "Unmarked.egg", "Unmarked", "unmarked = lib/ui.so:create\n", "");
    // Without the group: a daemon plugin, not an interface.
    fs::create_directories(root / "b");
    test::write_zip(root / "b" / "Core.egg",
                    {{"EGG-INFO/PKG-INFO", "Name: Core\nVersion: 1\nOstrel-Plugin-ABI: 1\n"},
                     {"EGG-INFO/entry_points.txt", "[ostrel.plugin.core]\nCore = lib/ui.so:create\n"}});

    Interfaces interfaces{{InstalledUI{.name = "web", .program = "/bin/ostrel-web"}}, {}};
    add_plugin_interfaces(interfaces, {root / "a", root / "b", root / "missing"});

    const auto zeta = root / "a" / "Zeta.egg";
    const std::vector<InstalledUI> installed{
        {.name = "alpha",
         .cmd_description = "Zeta summary",
         .package = zeta,
         .entry = {"alpha", "lib/ui.so", "create_alpha"}},
        {.name = "web", .program = "/bin/ostrel-web"},
        {.name = "zeta", .cmd_description = "Zeta summary", .package = zeta, .entry = {"zeta", "lib/ui.so", "create"}},
    };
    EXPECT_EQ(interfaces.installed, installed);
    ASSERT_EQ(interfaces.refused.size(), 2u);
    EXPECT_EQ(interfaces.refused[0].name, "old");
    EXPECT_EQ(interfaces.refused[0].reason,
              fmt::format("Plugin package {}: it was built for plugin ABI version 0, this program has version {}",
                          (root / "b" / "Old.egg").string(), OSTREL_PLUGIN_ABI_VERSION));
    EXPECT_EQ(interfaces.refused[1].name, "unmarked");
    EXPECT_NE(interfaces.refused[1].reason.find("names no plugin ABI version"), std::string::npos)
        << interfaces.refused[1].reason;
}

}  // namespace
}  // namespace ostrel::ui
