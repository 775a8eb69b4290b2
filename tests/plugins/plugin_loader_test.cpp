/*
 * Tests load_plugin_entry_point, which opens an egg (a zip holding EGG-INFO/PKG-INFO metadata and
 * a shared object), loads the named library and calls its factory to get a plugin init object. The
 * fixture builds such eggs from sample modules compiled for the tests. It also owns the Loop and
 * the RPCServer the loaded plugin registers with. Every refusal must throw PluginLoadError naming
 * the package and leave no component or RPC method behind. An ABI mismatch declared in the
 * metadata must be refused before the shared object is loaded.
 */
#include "ostrel/plugins/plugin_loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/core/core_plugin_base.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/plugins/plugin_package.hpp"
#include "tests/support/plugin_eggs.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/zip_writer.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::write_zip;
using Member = test::ZipMember;

// Reads the whole file as bytes, in binary mode so the shared object reaches the zip unchanged. A
// file that cannot be opened yields an empty string.
std::string file_content(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string LIBRARY = "lib/sample.so";
const std::string PKG_INFO = test::sample_pkg_info("Sample");

class PluginLoaderTest : public ::testing::Test {
protected:
    // An egg holding `library` (a built sample module) at LIBRARY, with
    // `pkg_info` as its metadata.
    fs::path egg(const char* library, const std::string& name = "sample.egg", const std::string& pkg_info = PKG_INFO)
    {
        const fs::path path = dir_.path() / name;
        write_zip(path, {{"EGG-INFO/PKG-INFO", pkg_info}, {LIBRARY, file_content(library)}});
        return path;
    }

    Loop loop_;
    test::TempDir dir_;
    core::RPCServer server_{0, {}, false, false};
};

TEST_F(PluginLoaderTest, LoadedSampleRegistersItsComponentAndRpcMethods)
{
    // The entry point is {name, path inside the egg, factory symbol}. The last argument is the
    // plugin name, and the component name is built from it with blanks turned into underscores:
    // "Sample Plugin" gives "CorePlugin.Sample_Plugin".
    auto init =
        load_plugin_entry_point(egg(SAMPLE_PLUGIN_PATH), {"Sample", LIBRARY, "create_sample_plugin"}, "Sample Plugin");

    auto* plugin = dynamic_cast<core::CorePluginBase*>(&init->plugin());
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->component_name(), "CorePlugin.Sample_Plugin");
    EXPECT_TRUE(component_registry().contains("CorePlugin.Sample_Plugin"));
    EXPECT_EQ(server_.get_method_list(), (std::vector<std::string>{"sample_plugin.echo", "sample_plugin.set_label"}));
    const auto echoed = server_.get_object_method("sample_plugin.echo")->call(CallContext::local(), {"hi"});
    EXPECT_EQ(echoed.value(), Value("hi"));
    // The sample's enable returns a result that already holds a value.
    EXPECT_TRUE(init->enable().has_value());

    // Destroying the init object must unregister the plugin's RPC methods and its component.
    init.reset();
    EXPECT_TRUE(server_.get_method_list().empty());
    EXPECT_FALSE(component_registry().contains("CorePlugin.Sample_Plugin"));
}

TEST_F(PluginLoaderTest, RefusesUnusableEntryPointsNamingThePackageWithoutCreatingAPlugin)
{
    struct Case {
        const char* what;
        fs::path package;
        PluginEntryPoint entry;
        std::string message_part;
    };
    const fs::path sample = egg(SAMPLE_PLUGIN_PATH);
    const fs::path linked = dir_.path() / "linked.egg";
    // linked stores LIBRARY as a symbolic link (AE_IFLNK) to the sample module's path, so it must
    // be refused even though the link's target is a real library.
    write_zip(linked, {{"EGG-INFO/PKG-INFO", PKG_INFO}, {LIBRARY, SAMPLE_PLUGIN_PATH, AE_IFLNK}});
    const fs::path not_a_library = dir_.path() / "text.egg";
    write_zip(not_a_library, {{"EGG-INFO/PKG-INFO", PKG_INFO}, {LIBRARY, "not an ELF file"}});

    // The prefix case expects "no lib/sample " with a trailing space, so the message must name
    // exactly that path and not match lib/sample.so.
    const std::vector<Case> cases = {
        {"missing factory", sample, {"Sample", LIBRARY, "no_such_factory"}, "no symbol no_such_factory"},
        {"path not in the package", sample, {"Sample", "lib/other.so", "create_sample_plugin"}, "no lib/other.so"},
        {"path only as a prefix", sample, {"Sample", "lib/sample", "create_sample_plugin"}, "no lib/sample "},
        {"symbolic link", linked, {"Sample", LIBRARY, "create_sample_plugin"}, "not a regular file"},
        {"not a shared object", not_a_library, {"Sample", LIBRARY, "create_sample_plugin"}, "cannot load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            load_plugin_entry_point(c.package, c.entry, "Sample");
            ADD_FAILURE() << "loaded";
        } catch (const PluginLoadError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.package.string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        }
        // After every refusal, "Sample" has no component and the server has no methods.
        EXPECT_FALSE(component_registry().contains("CorePlugin.Sample"));
        EXPECT_TRUE(server_.get_method_list().empty());
    }
}

TEST_F(PluginLoaderTest, PackagesForAnotherAbiAreRefusedBeforeAnyOfTheirCodeRuns)
{
    // The wrong-ABI sample module creates the file named by this environment variable when its
    // code runs, so the marker's existence tells whether the shared object was loaded.
    const fs::path marker = dir_.path() / "constructed";
    const test::ScopedEnv marker_env(test::SAMPLE_PLUGIN_MARKER_ENV, marker.string());
    // The metadata key followed by ": ", used to build metadata lines with malformed version
    // values.
    const std::string header = std::string(PLUGIN_ABI_HEADER) + ": ";
    struct Case {
        const char* what;
        std::string pkg_info;
        std::string message_part;
        // Only a package whose metadata lies gets its shared object mapped;
        // the module's own answer refuses it then.
        bool code_ran;
    };
    const std::vector<Case> cases = {
        {"built for another version", test::sample_pkg_info("Sample", test::SAMPLE_WRONG_ABI_VERSION),
         "it was built for plugin ABI version 0, this program has version 1", false},
        {"no version", "Metadata-Version: 1.1\nName: Sample\nVersion: 1.0\n",
         "its metadata names no plugin ABI version (a \"Ostrel-Plugin-ABI\" header in EGG-INFO/PKG-INFO)", false},
        {"not a number", "Name: Sample\n" + header + "one\n", "names no plugin ABI version", false},
        {"a number and more", "Name: Sample\n" + header + "1x\n", "names no plugin ABI version", false},
        {"metadata claims this version", PKG_INFO, "lib/sample.so was built for plugin ABI version 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the marker first keeps each case's check independent of the case before.
        fs::remove(marker);
        const fs::path package = egg(SAMPLE_PLUGIN_WRONG_ABI_PATH, "wrong.egg", c.pkg_info);
        try {
            load_plugin_entry_point(package, {"Sample", LIBRARY, "create_sample_plugin"}, "Sample");
            ADD_FAILURE() << "loaded";
        } catch (const PluginLoadError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(package.string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        }
        EXPECT_EQ(fs::exists(marker), c.code_ran);
        EXPECT_FALSE(component_registry().contains("CorePlugin.Sample"));
    }
}

TEST(PluginModuleName, TurnsBlanksAndDashesIntoUnderscores)
{
    EXPECT_EQ(plugin_module_name("Auto Add-On"), "Auto_Add_On");
}

}  // namespace
}  // namespace ostrel
