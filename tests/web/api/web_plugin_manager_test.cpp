/*
 * Drives the web plugin manager against an in-process scripted daemon and records what it hands to
 * its script and style sheet targets. The fixture writes three plugin packages into a temporary
 * config directory, starts the client on the scripted daemon, then builds the manager and points
 * it at the recording targets. Each test calls the manager and runs the virtual loop until nothing
 * is ready. It then compares the recorded scripts, style sheet folders, resource map, JSON methods
 * and registered components with the expected ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/web/api/json.hpp"
#include "ostrel/ui/web/api/plugin_manager.hpp"
#include "tests/support/plugin_eggs.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
using test::ScriptedDaemon;
// (URL path, content of the file served, set)
using Script = std::tuple<std::string, std::string, std::string>;

// Records what would be served, by the content of the files named, and the
// files themselves.
class RecordingScripts : public PluginScriptTarget {
public:
    // Keeps the file's content rather than its path, so sets compare by what is served. The path
    // goes into files so a test can check later that the copies were removed.
    void add_script(const std::string& url_path, const fs::path& file, const std::string& set) override
    {
        scripts.insert({url_path, test::read_file(file), set});
        files.insert(file);
    }
    void remove_script(const std::string& url_path, const std::string& set) override
    {
        // Removal matches the URL path and the set but not the content. The same path in another
        // set, like the sample's debug script under "debug" and "dev", stays until it is removed
        // for that set too.
        std::erase_if(scripts, [&](const Script& s) { return std::get<0>(s) == url_path && std::get<2>(s) == set; });
    }
    std::set<Script> scripts;
    std::set<fs::path> files;
};

// (sub-path, the style sheets in the folder with their content)
using StylesheetFolder = std::pair<std::string, std::map<std::string, std::string>>;

class RecordingStylesheets : public PluginStylesheetTarget {
public:
    // Reads every file in the folder when it is added, keyed by file name; a later change to the
    // folder is not seen.
    void add_directory(fs::path folder, std::string_view sub_path) override
    {
        std::map<std::string, std::string> sheets;
        for (const auto& entry : fs::directory_iterator(folder))
            sheets[entry.path().filename().string()] = test::read_file(entry.path());
        // Keyed by folder and sub-path so removal finds the entry by the same pair; adding the
        // same pair again replaces the entry rather than duplicating it.
        folders[{folder, std::string(sub_path)}] = {std::string(sub_path), sheets};
    }
    void remove_directory(const fs::path& folder, std::string_view sub_path) override
    {
        folders.erase({folder, std::string(sub_path)});
    }
    // Drops the folder paths, which are temporary, and lists the entries in key order, so tests
    // compare only sub-paths and sheet contents.
    std::vector<StylesheetFolder> shown() const
    {
        std::vector<StylesheetFolder> list;
        for (const auto& [where, folder] : folders) list.push_back(folder);
        return list;
    }
    std::map<std::pair<fs::path, std::string>, StylesheetFolder> folders;
};

// Read once at static initialisation from the plugin's source files, to compare against what the
// manager serves.
const std::string SAMPLE_SCRIPT = test::read_file(fs::path(SAMPLE_WEB_PLUGIN_FILES) / "SamplePlugin.js");
const std::string SAMPLE_STYLESHEET = test::read_file(fs::path(SAMPLE_WEB_PLUGIN_FILES) / "SamplePlugin.css");

// The sample's files come out of its package.
const std::set<Script> SAMPLE_SCRIPTS{
    {"sample plugin/SamplePlugin.js", SAMPLE_SCRIPT, "normal"},
    {"sample plugin/SamplePlugin-debug.js", SAMPLE_SCRIPT, "debug"},
    {"sample plugin/SamplePlugin-debug.js", SAMPLE_SCRIPT, "dev"},
};
// The sample's single style sheet, served from a folder under the lower-cased plugin name.
const std::vector<StylesheetFolder> SAMPLE_STYLESHEETS{
    {"sample plugin", {{"SamplePlugin.css", SAMPLE_STYLESHEET}}},
};

// "Sample-Plugin" has a daemon part and a web part; "Core-Only" only the
// daemon part. The daemon is in-process and answers which plugins it has
// enabled.
class WebPluginManagerTest : public ::testing::Test {
protected:
    // The packages are written before the client starts, so the manager finds them: one with
    // browser files, one naming files it does not carry, and one with no web part.
    void SetUp() override
    {
        test::write_web_egg(config_dir.path() / "plugins" / "sample.egg", "Sample-Plugin", SAMPLE_PLUGIN_PATH,
                            SAMPLE_WEB_PLUGIN_PATH, SAMPLE_WEB_PLUGIN_FILES);
        // The web part names browser files this package lacks.
        test::write_web_egg(config_dir.path() / "plugins" / "bare.egg", "Bare-Plugin", SAMPLE_PLUGIN_PATH,
                            SAMPLE_WEB_PLUGIN_PATH);
        test::write_egg(config_dir.path() / "plugins" / "core.egg", "Core-Only", SAMPLE_PLUGIN_PATH);
        // Captures this, so the reply reflects daemon_enabled at call time and a test may change
        // it between starts; any other method gets no answer.
        daemon.responder = [this](const ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_enabled_plugins") return Value(daemon_enabled);
            return std::nullopt;
        };
        // The client runs on the scripted daemon before the manager is built, so the calls the
        // manager makes reach the responder.
        ui::client().start_standalone(daemon.factory());
        manager = std::make_unique<PluginManager>();
        manager->set_script_target(&scripts);
        manager->set_stylesheet_target(&stylesheets);
    }
    void TearDown() override
    {
        // The manager goes before the client stops, the reverse of SetUp.
        manager.reset();
        ui::client().stop_standalone();
    }

    // Runs ready tasks until a pass runs none, so continuations queued by earlier tasks also
    // finish.
    void settle()
    {
        while (vl.loop.run_ready() > 0) {
        }
    }
    // Settles first, then expects the answer to be ready; for a void answer only readiness is
    // checked.
    template <class T>
    T await(const Pending<T>& answer)
    {
        settle();
        EXPECT_TRUE(answer.has_value());
        if constexpr (!std::is_void_v<T>) return answer.value();
    }
    bool enable(const std::string& name) { return await(manager->enable_plugin(name)); }
    bool disable(const std::string& name) { return await(manager->disable_plugin(name)); }
    std::vector<std::string> json_methods() const { return json.local_methods(); }

    test::TempConfigDir config_dir;
    test::TempDir data_dir;
    // Declared after data_dir, so the directory exists when the variable points the data directory
    // at it for the fixture's lifetime.
    test::ScopedEnv data_env{"OSTREL_DATA_DIR", data_dir.path().string()};
    test::VirtualLoop vl;
    ScriptedDaemon daemon;
    List daemon_enabled;
    JSON json;
    RecordingScripts scripts;
    RecordingStylesheets stylesheets;
    std::unique_ptr<PluginManager> manager;
};

TEST_F(WebPluginManagerTest, EnablingServesTheFilesUnderTheLowerCasedNameAndDisablingRemovesExactlyThose)
{
    // A script the plugin does not own, showing that disable removes only the plugin's own
    // entries.
    scripts.scripts.insert({"other/Other.js", "other", "normal"});
    ASSERT_TRUE(enable("Sample Plugin"));
    std::set<Script> expected = SAMPLE_SCRIPTS;
    expected.insert({"other/Other.js", "other", "normal"});
    EXPECT_EQ(scripts.scripts, expected);
    EXPECT_EQ(stylesheets.shown(), SAMPLE_STYLESHEETS);
    // Resource URLs put js/ or css/ before the lower-cased name. The debug style sheet list
    // repeats the normal one, since the sample has a single sheet.
    EXPECT_EQ(manager->get_plugin_resources("Sample Plugin"),
              Value(Map{{"name", "Sample Plugin"},
                        {"scripts", List{"js/sample plugin/SamplePlugin.js"}},
                        {"debug_scripts", List{"js/sample plugin/SamplePlugin-debug.js"}},
                        {"stylesheets", List{"css/sample plugin/SamplePlugin.css"}},
                        {"debug_stylesheets", List{"css/sample plugin/SamplePlugin.css"}}}));
    const auto methods = json_methods();
    // The JSON method and component names replace the space with an underscore: lower case for the
    // method, the name's own case for the component.
    EXPECT_NE(std::find(methods.begin(), methods.end(), "sample_plugin.echo"), methods.end());
    EXPECT_TRUE(component_registry().contains("WebPlugin.Sample_Plugin"));

    // A second enable adds nothing twice.
    ASSERT_TRUE(enable("Sample Plugin"));
    EXPECT_EQ(scripts.scripts, expected);

    ASSERT_TRUE(disable("Sample Plugin"));
    EXPECT_EQ(scripts.scripts, (std::set<Script>{{"other/Other.js", "other", "normal"}}));
    EXPECT_TRUE(stylesheets.folders.empty());
    // The copies taken out of the package go with the plugin.
    for (const fs::path& file : scripts.files) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(manager->get_plugin_resources("Sample Plugin").is_none());
    EXPECT_EQ(std::find(json_methods().begin(), json_methods().end(), "sample_plugin.echo"), json_methods().end());
    // The component is checked only after settling, since its removal is expected once queued work
    // has run.
    settle();
    EXPECT_FALSE(component_registry().contains("WebPlugin.Sample_Plugin"));
}

TEST_F(WebPluginManagerTest, APluginWithoutAWebPartIsIgnored)
{
    test::LogCapture log;
    // Enabling a plugin without a web part answers false and logs once at info level, while
    // disabling it answers true and logs at debug level.
    EXPECT_FALSE(enable("Core Only"));
    EXPECT_TRUE(scripts.scripts.empty());
    EXPECT_TRUE(manager->get_plugin_resources("Core Only").is_none());
    EXPECT_EQ(log.count(log::INFO, "Plugin has no web ui"), 1u);
    EXPECT_TRUE(disable("Core Only"));
    EXPECT_EQ(log.count(log::DEBUG, "Core Only plugin contains no WebUI code, ignoring WebUI disable call."), 1u);
}

// A file the package lacks is not served: it would fail every page that
// loads it and mark its script set as incomplete.
TEST_F(WebPluginManagerTest, BrowserFilesThePackageLacksAreLeftOut)
{
    test::LogCapture log;
    // Enable succeeds though nothing is served: every named file is missing, so both targets stay
    // empty, the resource lists are empty and one warning is logged per file, three here.
    ASSERT_TRUE(enable("Bare Plugin"));
    EXPECT_TRUE(scripts.scripts.empty());
    EXPECT_TRUE(stylesheets.folders.empty());
    EXPECT_EQ(manager->get_plugin_resources("Bare Plugin"), Value(Map{{"name", "Bare Plugin"},
                                                                      {"scripts", List{}},
                                                                      {"debug_scripts", List{}},
                                                                      {"stylesheets", List{}},
                                                                      {"debug_stylesheets", List{}}}));
    EXPECT_EQ(log.count(log::WARNING, "Cannot serve the browser file"), 3u);
}

TEST_F(WebPluginManagerTest, AScriptTargetSetLaterGetsThePluginsEnabledBefore)
{
    // With no target, the enabled plugin's scripts must be held and then replayed in full to a
    // target set afterwards; the same is checked for style sheets.
    manager->set_script_target(nullptr);
    ASSERT_TRUE(enable("Sample Plugin"));
    RecordingScripts later;
    manager->set_script_target(&later);
    EXPECT_EQ(later.scripts, SAMPLE_SCRIPTS);
    manager->set_stylesheet_target(nullptr);
    RecordingStylesheets later_sheets;
    manager->set_stylesheet_target(&later_sheets);
    EXPECT_EQ(later_sheets.shown(), SAMPLE_STYLESHEETS);
    // Disable removes from the current target only; the fixture's own scripts never received
    // anything, because the target was cleared before enable.
    ASSERT_TRUE(disable("Sample Plugin"));
    EXPECT_TRUE(later.scripts.empty());
    EXPECT_TRUE(scripts.scripts.empty());
}

TEST_F(WebPluginManagerTest, FollowsTheDaemonsPluginsWhileStarted)
{
    // start asks the daemon for its enabled plugins; Core Only has no web part, so only Sample
    // Plugin is listed.
    daemon_enabled = List{"Sample Plugin", "Core Only"};
    await(manager->start());
    EXPECT_EQ(manager->get_enabled_plugins(), std::vector<std::string>{"Sample Plugin"});
    EXPECT_EQ(scripts.scripts, SAMPLE_SCRIPTS);

    // While started, the daemon's enable and disable events change what is served.
    daemon.emit("PluginDisabledEvent", List{"Sample Plugin"});
    settle();
    EXPECT_TRUE(manager->get_enabled_plugins().empty());
    EXPECT_TRUE(scripts.scripts.empty());

    daemon.emit("PluginEnabledEvent", List{"Sample Plugin"});
    settle();
    EXPECT_EQ(manager->get_enabled_plugins(), std::vector<std::string>{"Sample Plugin"});

    // Stopped (the daemon connection was lost): every web part goes and
    // the daemon's events are followed no more, until the next start.
    await(manager->stop());
    EXPECT_TRUE(manager->get_enabled_plugins().empty());
    EXPECT_TRUE(scripts.scripts.empty());
    daemon.emit("PluginEnabledEvent", List{"Sample Plugin"});
    settle();
    EXPECT_TRUE(manager->get_enabled_plugins().empty());

    // A new start queries the daemon again and restores its plugins.
    daemon_enabled = List{"Sample Plugin"};
    await(manager->start());
    EXPECT_EQ(manager->get_enabled_plugins(), std::vector<std::string>{"Sample Plugin"});
}

}  // namespace
}  // namespace ostrel::web
