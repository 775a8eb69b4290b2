/*
 * Tests the reading of zipped plugin packages: parsing of PKG-INFO metadata text and of
 * entry-points text, loading one package file, and scanning directories for packages. The file
 * tests build small zip archives in the fixture's TempDir with write_zip. They read them back
 * through read_plugin_package or find_plugin_packages, then check either the parsed fields or the
 * text of the PluginPackageError thrown. The two parser test groups work on strings alone and
 * touch no files.
 */
#include "ostrel/plugins/plugin_package.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tests/support/zip_writer.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using Members = test::ZipMembers;
using test::write_zip;

// Minimal metadata text; the fixed Summary lets a test check a key besides the two it passes in.
std::string pkg_info(const std::string& name, const std::string& version)
{
    return "Metadata-Version: 1.1\nName: " + name + "\nVersion: " + version + "\nSummary: A plugin\n";
}

// Its library path matches the member write_egg stores, so the reference stays inside the package.
const std::string CORE_ENTRY = "[ostrel.plugin.core]\nLabel = lib/core.so:create_plugin\n";

// The 5000-byte library member gives the truncation test file data to cut into, not only the
// archive's directory records.
void write_egg(const fs::path& path, const std::string& name, const std::string& version)
{
    write_zip(path, {{"EGG-INFO/PKG-INFO", pkg_info(name, version)},
                     {"EGG-INFO/entry_points.txt", CORE_ENTRY},
                     {"lib/core.so", std::string(5000, '\x7f')}});
}

// Returns "<absent>" rather than the empty string, so a key the parser left out differs from a key
// it reported empty.
std::string info(const PluginMetadata& metadata, const std::string& key)
{
    for (const auto& [k, v] : metadata)
        if (k == key) return v;
    return "<absent>";
}

TEST(PluginPkgInfo, AnswersEveryKeyInOrderWithContinuationsAndMissingKeysEmpty)
{
    // The input mixes CRLF endings, a lower-case and padded "version" key, a repeated Author and
    // continuation lines indented by spaces or a tab.
    const auto metadata = parse_pkg_info(
        "Metadata-Version: 1.1\r\n"
        "Name: Auto Add\r\n"
        "version:   1.2.0  \r\n"
        "Author: A. Person\r\n"
        "Author: Second Author\r\n"
        "Description: First line\r\n"
        "        second line\r\n"
        "\tthird line\r\n"
        "Platform: UNKNOWN\r\n");
    std::vector<std::string> keys;
    for (const auto& [key, value] : metadata) keys.push_back(key);
    // All METADATA_KEYS come back, each once and in that order, including keys the text never set.
    EXPECT_EQ(keys, std::vector<std::string>(METADATA_KEYS.begin(), METADATA_KEYS.end()));
    EXPECT_EQ(info(metadata, "Name"), "Auto Add");
    EXPECT_EQ(info(metadata, "Version"), "1.2.0");
    // Of two Author lines the first one is kept.
    EXPECT_EQ(info(metadata, "Author"), "A. Person");
    // Continuation lines are joined with newlines and lose their leading spaces or tab.
    EXPECT_EQ(info(metadata, "Description"), "First line\nsecond line\nthird line");
    EXPECT_EQ(info(metadata, "Platform"), "UNKNOWN");
    for (const auto* missing : {"License", "Home-page", "Summary", "Author-email"})
        EXPECT_EQ(info(metadata, missing), "") << missing;
}

TEST(PluginPkgInfo, DescriptionFromBodyOnlyForVersionTwoMetadataWithoutHeader)
{
    struct Case {
        std::string text;
        std::string description;
    };
    // Only version 2.1 text without a Description header takes the body. In the first case the
    // body "\n\n  Long text\n  more\n\n" becomes "Long text\n  more": outer blank lines and
    // indentation go, inner indentation stays.
    const std::vector<Case> cases = {
        {"Metadata-Version: 2.1\nName: X\n\n\n  Long text\n  more\n\n", "Long text\n  more"},
        {"Metadata-Version: 2.1\nName: X\nDescription: header\n\nbody", "header"},
        {"Metadata-Version: 1.2\nName: X\n\nbody", ""},
        {"Name: X\n\nbody", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(info(parse_pkg_info(c.text), "Description"), c.description) << c.text;
}

TEST(PluginEntryPoints, KeepsGroupsAndTheirOrder)
{
    // Lines starting with "#" or ";" are skipped, even when indented, as are blank lines.
    const auto groups = parse_entry_points(
        "# generated\n"
        "[ostrel.plugin.core]\n"
        "Label = lib/core.so:create_core\n"
        "Extra=lib/extra.so : make\n"
        "\n"
        "[ostrel.plugin.web]\n"
        "  ; web half\n"
        "Label = web/label_web.so:create_web\n");
    ASSERT_EQ(groups.size(), 2u);
    // Entries keep their file order within a group, and spaces around "=" and ":" are trimmed, as
    // the Extra line shows.
    EXPECT_EQ(groups.at("ostrel.plugin.core"), (std::vector<PluginEntryPoint>{{"Label", "lib/core.so", "create_core"},
                                                                              {"Extra", "lib/extra.so", "make"}}));
    EXPECT_EQ(groups.at("ostrel.plugin.web"),
              (std::vector<PluginEntryPoint>{{"Label", "web/label_web.so", "create_web"}}));
}

TEST(PluginEntryPoints, RefusesBadLines)
{
    // Each text breaks one rule. They are: an absolute path, a path climbing out (directly or
    // through lib/../..), an empty path, an entry before any group, or no symbol. They also cover
    // no "=", a symbol with a dash, a name repeated in a group, a repeated group, and an unclosed
    // header.
    for (const std::string text : {
             "[g]\nA = /usr/lib/evil.so:f\n",
             "[g]\nA = ../evil.so:f\n",
             "[g]\nA = lib/../../evil.so:f\n",
             "[g]\nA = :f\n",
             "A = lib/a.so:f\n",
             "[g]\nA = lib/a.so\n",
             "[g]\nA lib/a.so:f\n",
             "[g]\nA = lib/a.so:not-a-symbol\n",
             "[g]\nA = lib/a.so:f\nA = lib/b.so:g\n",
             "[g]\n[g]\n",
             "[g\n",
         })
        EXPECT_THROW(parse_entry_points(text), PluginPackageError) << text;
}

class PluginPackageFiles : public ::testing::Test {
protected:
    test::TempDir dir_;
};

TEST_F(PluginPackageFiles, ReadsMetadataAndEntryPointsFromTheZip)
{
    const auto path = dir_ / "Label-1.0-py3.egg";
    write_egg(path, "Label Plus", "1.0");
    const auto package = read_plugin_package(path);
    EXPECT_EQ(package.location, path);
    EXPECT_EQ(package.name(), "Label Plus");
    EXPECT_EQ(package.version(), "1.0");
    EXPECT_EQ(package.info("Summary"), "A plugin");
    EXPECT_EQ(package.entry_points.at("ostrel.plugin.core"),
              (std::vector<PluginEntryPoint>{{"Label", "lib/core.so", "create_plugin"}}));
    // Reading leaves the directory holding only the package, so nothing is unpacked beside it.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_.path()), fs::directory_iterator()),
              std::vector<fs::path>{path});
}

TEST_F(PluginPackageFiles, PackageWithoutEntryPointFileHasNone)
{
    // A missing entry_points.txt is not an error; only PKG-INFO is required.
    write_zip(dir_ / "a.egg", {{"EGG-INFO/PKG-INFO", pkg_info("A", "1")}});
    EXPECT_TRUE(read_plugin_package(dir_ / "a.egg").entry_points.empty());
}

TEST_F(PluginPackageFiles, RefusesBrokenPackagesNamingThem)
{
    struct Case {
        std::string label;
        Members members;
        std::string reason;
    };
    // Each case must be refused with a message holding both the package path and the reason text.
    // The "huge" case exceeds MAX_PLUGIN_METADATA_SIZE by the length of the pkg_info text.
    const std::vector<Case> cases = {
        {"no-pkg-info", {{"EGG-INFO/entry_points.txt", CORE_ENTRY}}, "No EGG-INFO/PKG-INFO"},
        {"no-name", {{"EGG-INFO/PKG-INFO", "Version: 1\n"}}, "names no plugin"},
        {"leaving",
         {{"EGG-INFO/PKG-INFO", pkg_info("A", "1")}, {"EGG-INFO/entry_points.txt", "[g]\nA = ../../x.so:f\n"}},
         "leaves the package"},
        {"huge",
         {{"EGG-INFO/PKG-INFO", pkg_info("A", "1") + std::string(MAX_PLUGIN_METADATA_SIZE, 'x')}},
         "larger than"},
    };
    for (const auto& c : cases) {
        const auto path = dir_ / (c.label + ".egg");
        write_zip(path, c.members);
        try {
            read_plugin_package(path);
            ADD_FAILURE() << c.label << " was accepted";
        } catch (const PluginPackageError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(path.string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

TEST_F(PluginPackageFiles, RefusesTruncatedAndNonZipFiles)
{
    const auto path = dir_ / "cut.egg";
    write_egg(path, "Cut", "1.0");
    // Turns a refusal into its message and an accepted read into "accepted", so each case is one
    // comparison.
    const auto refusal = [](const fs::path& p) -> std::string {
        try {
            read_plugin_package(p);
        } catch (const PluginPackageError& e) {
            return e.what();
        }
        return "accepted";
    };
    // First only the end of the central directory goes, then the data too.
    for (const auto size : {fs::file_size(path) - 30, fs::file_size(path) / 2}) {
        fs::resize_file(path, size);
        EXPECT_TRUE(refusal(path).starts_with("Plugin package " + path.string() + ": Damaged archive")) << size;
    }
    // An end record claiming a central directory larger than the file, a
    // failure libarchive reports without a text.
    const auto damaged = dir_ / "damaged.egg";
    std::ofstream(damaged, std::ios::binary)
        << std::string("PPK\x05\x06\0\0\0\0\0\0\0\0\xff\xff\xff\xff\x02\0\0\0\0\0", 23);
    EXPECT_TRUE(refusal(damaged).starts_with("Plugin package " + damaged.string() + ": Damaged archive"))
        << refusal(damaged);
    // A plain text file is refused with a message naming the path, though its reason is not
    // checked.
    std::ofstream(dir_ / "text.egg") << "Name: not a zip\n";
    EXPECT_TRUE(refusal(dir_ / "text.egg").starts_with("Plugin package " + (dir_ / "text.egg").string()));
    // A missing file must also raise PluginPackageError: any other exception would escape the
    // lambda and fail the test.
    EXPECT_NE(refusal(dir_ / "missing.egg"), "accepted");
}

TEST_F(PluginPackageFiles, FindKeepsNewestVersionPerNameAndSkipsUnreadable)
{
    fs::create_directories(dir_ / "installed");
    fs::create_directories(dir_ / "user");
    // The three Auto Add versions check version order: 1.10 must beat both 1.9 and 1.10rc1.
    write_egg(dir_ / "installed" / "Auto_Add-1.10.egg", "Auto Add", "1.10");
    write_egg(dir_ / "user" / "Auto_Add-1.9.egg", "Auto Add", "1.9");
    write_egg(dir_ / "user" / "Auto_Add-1.10rc1.egg", "Auto Add", "1.10rc1");
    write_egg(dir_ / "user" / "Other-1.0.egg", "Other", "1.0");
    // Same name and version as Other-1.0.egg; the test expects Other-1.0.egg to be the one kept.
    write_egg(dir_ / "user" / "Other-copy.egg", "Other", "1.0");
    // Only .egg files count, so this valid archive is ignored.
    write_egg(dir_ / "user" / "not-a-package.zip", "Ignored", "9");
    std::ofstream(dir_ / "user" / "broken.egg") << "not a zip";

    test::LogCapture capture;
    // The missing middle directory must not stop the scan of the one after it.
    const auto found = find_plugin_packages({dir_ / "installed", dir_ / "missing", dir_ / "user"});
    ASSERT_EQ(found.size(), 2u);
    // Results are keyed by plugin_package_key of the name, turning "Auto Add" into "Auto-Add".
    EXPECT_EQ(found.at("Auto-Add").version(), "1.10");
    EXPECT_EQ(found.at("Auto-Add").location, dir_ / "installed" / "Auto_Add-1.10.egg");
    EXPECT_EQ(found.at("Other").location, dir_ / "user" / "Other-1.0.egg");
    // The unreadable file is skipped with exactly one warning naming its path.
    EXPECT_EQ(capture.count(log::WARNING, (dir_ / "user" / "broken.egg").string()), 1u);
    // Only the kept package gets its debug line, once.
    EXPECT_EQ(capture.count(log::DEBUG, "Found plugin: Auto Add 1.10 at "), 1u);
}

TEST(PluginPackageKey, BlanksBecomeDashes)
{
    // Each blank turns into one dash.
    EXPECT_EQ(plugin_package_key("Auto Add Plus"), "Auto-Add-Plus");
}

}  // namespace
}  // namespace ostrel
