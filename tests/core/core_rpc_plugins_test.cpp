// The "core" plugin methods that take packages from clients: uploading a
// package into the user's plugin folder and rescanning the folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/text/base64.hpp"
#include "tests/support/core_methods_fixture.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/zip_writer.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::error_text;

using test::names_in;

class CoreRPCPluginsTest : public test_engine::CoreMethodsFixture {
protected:
    test::TempDir data_dir;
    test::ScopedEnv env{"OSTREL_DATA_DIR", data_dir.path().string()};

    fs::path user_plugins() const { return dir.path() / "plugins"; }

    // The bytes of a package named `name`; scanning reads only its
    // metadata, so the shared object it names need not be one.
    std::string package(const std::string& name)
    {
        const fs::path path = data_dir.path() / "package.zip";
        test::write_zip(path, {{"EGG-INFO/PKG-INFO", "Metadata-Version: 1.1\nName: " + name + "\nVersion: 2.0\n"},
                               {"EGG-INFO/entry_points.txt", "[ostrel.plugin.core]\nX = lib/x.so:create_x\n"},
                               {"lib/x.so", "not loaded here"}});
        return test::read_file(path);
    }

    List available() { return call("get_available_plugins", {}, alice).as_list(); }
};

TEST_F(CoreRPCPluginsTest, UploadedPackageIsWrittenAndFound)
{
    const std::string bytes = package("Uploaded-Plugin");
    EXPECT_EQ(call("upload_plugin", {"uploaded.egg", base64_encode(bytes)}, admin), Value());
    EXPECT_EQ(test::read_file(user_plugins() / "uploaded.egg"), bytes);
    EXPECT_EQ(available(), List{"Uploaded-Plugin"});
    EXPECT_EQ(call("get_enabled_plugins", {}, alice), Value(List{}));

    // A package put there by other means shows after a rescan.
    test::write_zip(user_plugins() / "copied.egg", {{"EGG-INFO/PKG-INFO", "Name: Copied-Plugin\nVersion: 1\n"}});
    EXPECT_EQ(available(), List{"Uploaded-Plugin"});
    EXPECT_EQ(call("rescan_plugins", {}, admin), Value());
    EXPECT_EQ(available(), (List{"Copied-Plugin", "Uploaded-Plugin"}));
}

TEST_F(CoreRPCPluginsTest, UploadRefusesNamesThatAreNotPlainFileNames)
{
    const std::string dump = base64_encode(package("Sneaky-Plugin"));
    const std::vector<std::string> names = {
        "../sneaky.egg",
        "sub/sneaky.egg",
        "/tmp/sneaky.egg",
        "back\\slash.egg",
        "..",
        ".",
        "",
        "...",
        "sneaky\n.egg",
        "sneaky\x01.egg",
        std::string("sneaky.egg\0.so", 14),
        " sneaky.egg",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(Value(name).repr());
        EXPECT_NE(error_text([&] { call("upload_plugin", {name, dump}, admin); }), "no error");
        EXPECT_TRUE(names_in(user_plugins()).empty());
        EXPECT_FALSE(fs::exists(dir.path() / "sneaky.egg"));
        EXPECT_TRUE(available().empty());
    }
}

TEST_F(CoreRPCPluginsTest, UploadOfDataThatIsNoPackageTextWritesNothing)
{
    // Not whole groups of four once the characters outside the alphabet
    // are skipped.
    EXPECT_NE(error_text([&] { call("upload_plugin", {"bad.egg", "abcde"}, admin); }), "no error");
    EXPECT_FALSE(fs::exists(user_plugins() / "bad.egg"));

    for (const Value& filedump : {Value(42), Value(List{"UEsDBA=="}), Value()}) {
        SCOPED_TRACE(filedump.repr());
        test::LogCapture log;
        EXPECT_EQ(call("upload_plugin", {"ignored.egg", filedump}, admin), Value());
        EXPECT_EQ(log.count(log::ERROR, "There was an error decoding the filedump string!"), 1u);
        EXPECT_TRUE(names_in(user_plugins()).empty());
    }
}

}  // namespace
}  // namespace ostrel::core
