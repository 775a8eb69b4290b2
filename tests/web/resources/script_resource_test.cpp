/*
 * Tests script lookup and serving. folder_scripts turns a folder, its .order files and its
 * one-level subfolders into a list of URLs. ScriptResource keeps named sets ("normal", "dev",
 * "debug") of single scripts and script folders, lists their URLs, reports when a set has a
 * missing file, and serves files through render under "/js". The fixture registers one entry in
 * each set. The get helper wraps render and expects the response to be ready at once. The path
 * tests check that every way out of a registered folder ends in a 404 with one warning.
 */
#include "ostrel/ui/web/resources/script_resource.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/ui/web/resources/web_template.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/get_request.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;

using Urls = std::vector<std::string>;

using ostrel::test::write;

// Sends a GET for "/js" to render, passing the given remaining path segments, and hands back the
// response, which test::ready_response requires to be available without running a loop.
WebResponse get(ScriptResource& scripts, const std::vector<std::string>& rest)
{
    return test::ready_response(scripts.render(test::get_request("/js"), rest));
}

// The .order lines are applied top to bottom, and each "+" line moves its file to the front, so "+
// c.js" then "+ b.js" gives b, c. The line for the absent gone.js is ignored. a.js stays in the
// list after them even though it is named on a "-" line. readme.txt is left out because it is not
// a .js file.
TEST(FolderScripts, OrderFileMovesFilesToTheFrontLastLineFirst)
{
    ostrel::test::TempDir dir;
    for (const char* name : {"a.js", "b.js", "c.js"}) write(dir / name);
    write(dir / "readme.txt");
    write(dir / ".order", "# load order\n+ c.js\n+ b.js\n+ gone.js\n- a.js\n");
    EXPECT_EQ(folder_scripts(dir.path(), "app", true), (Urls{"js/app/b.js", "js/app/c.js", "js/app/a.js"}));
}

// With recursion, the scripts of each subfolder come before the folder's own scripts. Subfolders
// are taken in name order (m before z), and each is ordered by its own .order file. "deep" holds a
// folder of its own, so neither of its files is listed. Without recursion only main.js is listed.
TEST(FolderScripts, LeafSubfoldersComeFirstUnlessNotRecursing)
{
    ostrel::test::TempDir dir;
    write(dir / "main.js");
    write(dir / "z" / "z1.js");
    write(dir / "m" / "m2.js");
    write(dir / "m" / "m1.js");
    write(dir / "m" / ".order", "+ m2.js\n");
    // Deeper than one level is not a script folder's layout.
    write(dir / "deep" / "inner" / "d.js");
    write(dir / "deep" / "d0.js");
    EXPECT_EQ(folder_scripts(dir.path(), "app", true),
              (Urls{"js/app/m/m2.js", "js/app/m/m1.js", "js/app/z/z1.js", "js/app/main.js"}));
    EXPECT_EQ(folder_scripts(dir.path(), "app", false), (Urls{"js/app/main.js"}));
}

// app.js is backed by app.min.js, so a URL name can differ from its file name. The lib folder
// holds a nested ui folder. secret.js is written but never registered, so it serves as the target
// of the traversal attempts.
class ScriptResourceTest : public ::testing::Test {
protected:
    ScriptResourceTest()
    {
        write(dir / "lib" / "base.js", "var base;");
        write(dir / "lib" / "ui" / "grid.js", "var grid;");
        write(dir / "lib-debug.js", "var debug;");
        write(dir / "app.min.js", "var app;");
        write(dir / "secret.js", "var secret;");
        scripts.add_script("app.js", dir / "app.min.js", "normal");
        scripts.add_script_folder("lib", dir / "lib", "dev");
        scripts.add_script("lib-debug.js", dir / "lib-debug.js", "debug");
    }
    ostrel::test::TempDir dir;
    ScriptResource scripts;
};

// An unknown set name puts the entry into "normal", after the entries already there. Adding an
// existing name again keeps its place in the list, and removing it drops only that entry.
TEST_F(ScriptResourceTest, ListsEachSetInOrderAndNamesOutsideTheSetsMeanNormal)
{
    scripts.add_script("plugin/extra.js", dir / "secret.js", "unheard-of");
    EXPECT_EQ(scripts.get_scripts("normal"), (Urls{"js/app.js", "js/plugin/extra.js"}));
    EXPECT_EQ(scripts.get_scripts("dev"), (Urls{"js/lib/ui/grid.js", "js/lib/base.js"}));
    EXPECT_EQ(scripts.get_scripts("debug"), (Urls{"js/lib-debug.js"}));
    // Replaced where it stands.
    scripts.add_script("app.js", dir / "lib-debug.js", "normal");
    EXPECT_EQ(scripts.get_scripts("normal"), (Urls{"js/app.js", "js/plugin/extra.js"}));
    scripts.remove_script("app.js", "normal");
    EXPECT_EQ(scripts.get_scripts("normal"), (Urls{"js/plugin/extra.js"}));
}

// All three fixture sets start complete. A missing single file turns only "debug" incomplete, and
// a missing folder turns only "dev" incomplete, while "normal" keeps reporting its files as
// present.
TEST_F(ScriptResourceTest, AMissingFileOrFolderMarksOnlyItsSet)
{
    for (const char* set : {"normal", "debug", "dev"}) EXPECT_TRUE(scripts.has_script_type_files(set)) << set;
    scripts.add_script("gone.js", dir / "gone.js", "debug");
    scripts.add_script_folder("gone", dir / "gone", "dev");
    EXPECT_TRUE(scripts.has_script_type_files("normal"));
    EXPECT_FALSE(scripts.has_script_type_files("debug"));
    EXPECT_FALSE(scripts.has_script_type_files("dev"));
}

// Covers a renamed single entry, a file at the top of a folder, a file in a nested subfolder and a
// plain entry. Each must answer 200 with the file's text as a JavaScript content type.
TEST_F(ScriptResourceTest, ServesFilesOfEntriesAndFolders)
{
    struct Case {
        std::vector<std::string> rest;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"app.js"}, "var app;"},
        {{"lib", "base.js"}, "var base;"},
        {{"lib", "ui", "grid.js"}, "var grid;"},
        {{"lib-debug.js"}, "var debug;"},
    };
    for (const auto& c : cases) {
        const WebResponse response = get(scripts, c.rest);
        EXPECT_EQ(response.status, 200) << c.body;
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.content_type, "text/javascript");
    }
}

// The symlink lib/up points back at dir, so lib/up/secret.js leaves the folder without any "..".
// The attempts also climb out through ".." and by descending below a single-file entry.
TEST_F(ScriptResourceTest, PathsOutOfTheFolderAreRefusedWithAWarning)
{
    fs::create_directory_symlink(dir.path(), dir / "lib" / "up");
    // This page's text becomes the body of every 404 below.
    scripts.set_not_found_page([] { return std::string("<p>gone</p>"); });
    const std::vector<std::vector<std::string>> attempts = {
        {"lib", "..", "secret.js"},
        {"lib", "ui", "..", "..", "secret.js"},
        {"lib", "up", "secret.js"},
        {"app.js", "..", "secret.js"},
    };
    for (const auto& rest : attempts) {
        ostrel::test::LogCapture logs;
        const WebResponse response = get(scripts, rest);
        EXPECT_EQ(response.status, 404) << rest.size();
        EXPECT_EQ(response.body, "<p>gone</p>");
        // Each attempt must log exactly one warning, so a refused path is neither silent nor
        // reported twice.
        EXPECT_EQ(logs.count(log::WARNING, "traverses out of common dir"), 1u) << rest.size();
    }
}

// Only names under a registered folder warn: a file that is not there, or the folder itself, which
// is not a file. A name no entry matches, a near miss like app.jsx and an empty path all get a 404
// without a warning.
TEST_F(ScriptResourceTest, MissingScriptsAreNotFound)
{
    struct Case {
        std::vector<std::string> rest;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {{"lib", "nothing.js"}, 1}, {{"lib"}, 1}, {{"app.jsx"}, 0}, {{"unknown.js"}, 0}, {{}, 0},
    };
    for (const auto& c : cases) {
        ostrel::test::LogCapture logs;
        EXPECT_EQ(get(scripts, c.rest).status, 404);
        EXPECT_EQ(logs.count(log::WARNING, "Unable to serve script which does not exist"), c.warnings);
    }
}

// "lib" is registered in both "dev" and "normal", and the dev folder's base.js wins over the other
// folder's file of the same name.
TEST_F(ScriptResourceTest, TheDevelopmentSetIsMatchedFirst)
{
    write(dir / "other" / "base.js", "var other;");
    scripts.add_script_folder("lib", dir / "other", "normal");
    EXPECT_EQ(get(scripts, {"lib", "base.js"}).body, "var base;");
    // Skipped where it is missing, so the next set still serves it.
    write(dir / "other" / "only.js", "var only;");
    EXPECT_EQ(get(scripts, {"lib", "only.js"}).body, "var only;");
}

// Built from a data folder and a generated folder. ostrel-all.js and its debug variant come from
// generated/js. ext-base-debug.js is served under a flat URL from data/js/extjs, and the
// ostrel-all folder is read from data/js.
TEST(ScriptResourceSets, GeneratedScriptsComeFromTheGeneratedFolderTheRestFromTheData)
{
    ostrel::test::TempDir data;
    ostrel::test::TempDir generated;
    write(data / "js" / "extjs" / "ext-base-debug.js", "var base_debug;");
    write(data / "js" / "ostrel-all" / "main.js", "var main;");
    // What an older build left in the data folder is never served.
    for (const char* name : {"extjs/ext-base.js", "extjs/ext-all.js", "extjs/ext-extensions.js", "ostrel-all.js"})
        write(data / "js" / name, "var stale;");
    write(data / "js" / "ostrel-all-debug.js", "var stale_debug;");
    write(generated / "js" / "ostrel-all.js", "var built;");
    write(generated / "js" / "ostrel-all-debug.js", "var built_debug;");
    ScriptResource scripts(data.path(), generated.path());
    const struct {
        std::vector<std::string> rest;
        const char* body;
    } cases[] = {
        {{"ostrel-all.js"}, "var built;"},
        {{"ostrel-all-debug.js"}, "var built_debug;"},
        {{"ext-base-debug.js"}, "var base_debug;"},
        {{"ostrel-all", "main.js"}, "var main;"},
    };
    // The last path segment labels a failing case.
    for (const auto& c : cases) EXPECT_EQ(get(scripts, c.rest).body, c.body) << c.rest.back();
    // Nor does it complete the normal set the generated folder lacks.
    EXPECT_FALSE(scripts.has_script_type_files("normal"));
}

// Reads the installed data and generated folders, so this checks the real "normal" set and the
// order of its four URLs.
TEST(ScriptResourceSets, TheInstalledNormalSetIsComplete)
{
    const ScriptResource scripts(web_data_path(), generated_web_data_path());
    EXPECT_TRUE(scripts.has_script_type_files("normal"));
    EXPECT_EQ(scripts.get_scripts("normal"),
              (Urls{"js/ext-base.js", "js/ext-all.js", "js/ext-extensions.js", "js/ostrel-all.js"}));
}

}  // namespace
}  // namespace ostrel::web
