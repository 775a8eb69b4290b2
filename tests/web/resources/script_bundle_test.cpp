/*
 * Tests how script bundles are built. concatenate_scripts joins a folder's scripts in order, and
 * concatenated_scripts makes the debug sets. compacted_scripts compacts those sets into the normal
 * ones and records sources it cannot find. write_if_changed rewrites a file only when its content
 * differs. GenerateScriptSets writes a small js/ tree that its two tests share.
 */
#include "ostrel/ui/web/resources/script_bundle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ostrel/files/private_file.hpp"
#include "ostrel/ui/web/resources/script_compactor.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;

using ostrel::test::write;

// Keys by path string so comparisons ignore production order. A repeated path keeps the last
// content.
std::map<std::string, std::string> by_path(const std::vector<GeneratedScript>& scripts)
{
    std::map<std::string, std::string> contents;
    for (const GeneratedScript& script : scripts) contents[script.path.string()] = script.content;
    return contents;
}

TEST(ConcatenateScripts, FollowsTheIndexPageOrderAndEndsEveryStatement)
{
    ostrel::test::TempDir dir;
    write(dir / "core" / "b.js", "b();\n");
    write(dir / "core" / "a.js", "a()");
    // Ends in a line comment with no semicolon. The expected output appends "\n;\n" so the comment
    // cannot swallow the separator.
    write(dir / "add" / "x.js", "(() => {\n  x();\n})()\n// trailing remark");
    write(dir / "app.js", "app();\n");
    write(dir / "main.js", "main();");
    // Expected order: subfolders first, alphabetically (add/x.js, core/a.js, core/b.js), then
    // main.js as listed, then app.js. Each script gets a "// js/ostrel-all/<path>" header line.
    // a.js, lacking a final newline and semicolon, gets "\n;\n", while b.js is kept as written.
    write(dir / ".order", "+ main.js\n");
    EXPECT_EQ(concatenate_scripts(dir.path(), "ostrel-all"),
              "// js/ostrel-all/add/x.js\n(() => {\n  x();\n})()\n// trailing remark\n;\n"
              "// js/ostrel-all/core/a.js\na()\n;\n"
              "// js/ostrel-all/core/b.js\nb();\n"
              "// js/ostrel-all/main.js\nmain();\n"
              "// js/ostrel-all/app.js\napp();\n");
    // A folder that does not exist gives an empty string, not an error.
    EXPECT_EQ(concatenate_scripts(dir / "missing", "ostrel-all"), "");
}

class GenerateScriptSets : public ::testing::Test {
protected:
    GenerateScriptSets()
    {
        write(dir_ / "js/extjs/ext-base-debug.js", "// base\nconst Ui = {};\n");
        write(dir_ / "js/extjs/ext-all-debug.js", "Ui.all = 1; /* widgets */\n");
        write(dir_ / "js/extjs/ext-extensions/tree.js", "    Ui.tree = 1;\n");
        write(dir_ / "js/ostrel-all/core/rpc.js", "Ostrel.rpc = 1;  // client\n");
        write(dir_ / "js/ostrel-all/app.js", "Ostrel.app = 1;\n");
    }

    ostrel::test::TempDir dir_;
};

TEST_F(GenerateScriptSets, DebugSetConcatenatesAndNormalSetCompactsIt)
{
    std::vector<fs::path> missing;
    auto scripts = concatenated_scripts(dir_.path());
    // The compacted sets are appended to the debug sets, so scripts holds both.
    std::ranges::move(compacted_scripts(dir_.path(), scripts, missing), std::back_inserter(scripts));
    EXPECT_TRUE(missing.empty());
    const std::string ostrel_debug = concatenate_scripts(dir_ / "js/ostrel-all", "ostrel-all");
    const std::string extensions_debug = concatenate_scripts(dir_ / "js/extjs/ext-extensions", "ext-extensions");
    // Only the two folder sets get a generated debug file. ext-base and ext-all debug files are
    // sources, so they appear only compacted, with comments and indentation dropped.
    EXPECT_EQ(by_path(scripts), (std::map<std::string, std::string>{
                                    {"js/extjs/ext-extensions-debug.js", extensions_debug},
                                    {"js/ostrel-all-debug.js", ostrel_debug},
                                    {"js/extjs/ext-base.js", "const Ui = {};\n"},
                                    {"js/extjs/ext-all.js", "Ui.all = 1;\n"},
                                    {"js/extjs/ext-extensions.js", "Ui.tree = 1;\n"},
                                    {"js/ostrel-all.js", "Ostrel.rpc = 1;\nOstrel.app = 1;\n"},
                                }));
}

TEST_F(GenerateScriptSets, MissingSourceIsNamedAndBrokenSourceFails)
{
    fs::remove(dir_ / "js/extjs/ext-all-debug.js");
    std::vector<fs::path> missing;
    const auto scripts = by_path(compacted_scripts(dir_.path(), concatenated_scripts(dir_.path()), missing));
    // The absent source is named relative to the data folder, and only its own compacted set is
    // skipped.
    EXPECT_EQ(missing, std::vector<fs::path>{"js/extjs/ext-all-debug.js"});
    EXPECT_FALSE(scripts.contains("js/extjs/ext-all.js"));
    EXPECT_TRUE(scripts.contains("js/extjs/ext-base.js"));

    write(dir_ / "js/ostrel-all/core/broken.js", "x;\nconst s = 'open;\n");
    try {
        compacted_scripts(dir_.path(), concatenated_scripts(dir_.path()), missing);
        FAIL() << "no error";
    } catch (const ScriptSyntaxError& e) {
        EXPECT_EQ(std::string(e.what()), "js/ostrel-all-debug.js: line 3: unterminated string");
    }
}

TEST(WriteIfChanged, LeavesAnEqualFileAloneAndReplacesAnother)
{
    ostrel::test::TempDir dir;
    const fs::path file = dir / "ext-all.js";
    EXPECT_TRUE(write_if_changed(file, "one\n"));
    // Moves the time back an hour so an unneeded rewrite would show as a changed time.
    const auto old_time = fs::last_write_time(file) - std::chrono::hours(1);
    fs::last_write_time(file, old_time);

    EXPECT_FALSE(write_if_changed(file, "one\n"));
    EXPECT_EQ(fs::last_write_time(file), old_time);

    EXPECT_TRUE(write_if_changed(file, "two\n"));
    EXPECT_EQ(read_whole_file(file), "two\n");
    // A single entry remains, so replacing left no other file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ostrel::web
