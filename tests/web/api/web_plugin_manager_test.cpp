#include <gtest/gtest.h>

#include <algorithm>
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

using test::ScriptedDaemon;
// (URL path, file, set)
using Script = std::tuple<std::string, std::string, std::string>;

class RecordingScripts : public PluginScriptTarget {
public:
    void add_script(const std::string& url_path, const std::filesystem::path& file, const std::string& set) override
    {
        scripts.insert({url_path, file.string(), set});
    }
    void remove_script(const std::string& url_path, const std::string& set) override
    {
        std::erase_if(scripts, [&](const Script& s) { return std::get<0>(s) == url_path && std::get<2>(s) == set; });
    }
    std::set<Script> scripts;
};

const std::set<Script> SAMPLE_SCRIPTS{
    {"sample plugin/SamplePlugin.js", "data/SamplePlugin.js", "normal"},
    {"sample plugin/SamplePlugin-debug.js", "data/SamplePlugin-debug.js", "debug"},
    {"sample plugin/SamplePlugin-debug.js", "data/SamplePlugin-debug.js", "dev"},
};

// "Sample-Plugin" has a daemon part and a web part; "Core-Only" only the
// daemon part. The daemon is in-process and answers which plugins it has
// enabled.
class WebPluginManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::write_web_egg(config_dir.path() / "plugins" / "sample.egg", "Sample-Plugin", SAMPLE_PLUGIN_PATH,
                            SAMPLE_WEB_PLUGIN_PATH);
        test::write_egg(config_dir.path() / "plugins" / "core.egg", "Core-Only", SAMPLE_PLUGIN_PATH);
        daemon.responder = [this](const ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_enabled_plugins") return Value(daemon_enabled);
            return std::nullopt;
        };
        ui::client().start_standalone(daemon.factory());
        manager = std::make_unique<PluginManager>();
        manager->set_script_target(&scripts);
    }
    void TearDown() override
    {
        manager.reset();
        ui::client().stop_standalone();
    }

    void settle()
    {
        while (vl.loop.run_ready() > 0) {
        }
    }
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
    test::ScopedEnv data_env{"OSTREL_DATA_DIR", data_dir.path().string()};
    test::VirtualLoop vl;
    ScriptedDaemon daemon;
    List daemon_enabled;
    JSON json;
    RecordingScripts scripts;
    std::unique_ptr<PluginManager> manager;
};

TEST_F(WebPluginManagerTest, EnablingServesTheScriptsUnderTheLowerCasedNameAndDisablingRemovesExactlyThose)
{
    scripts.scripts.insert({"other/Other.js", "/srv/Other.js", "normal"});
    ASSERT_TRUE(enable("Sample Plugin"));
    std::set<Script> expected = SAMPLE_SCRIPTS;
    expected.insert({"other/Other.js", "/srv/Other.js", "normal"});
    EXPECT_EQ(scripts.scripts, expected);
    EXPECT_EQ(manager->get_plugin_resources("Sample Plugin"),
              Value(Map{{"name", "Sample Plugin"},
                        {"scripts", List{"js/sample plugin/SamplePlugin.js"}},
                        {"debug_scripts", List{"js/sample plugin/SamplePlugin-debug.js"}}}));
    const auto methods = json_methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), "sample_plugin.echo"), methods.end());
    EXPECT_TRUE(component_registry().contains("WebPlugin.Sample_Plugin"));

    // A second enable adds nothing twice.
    ASSERT_TRUE(enable("Sample Plugin"));
    EXPECT_EQ(scripts.scripts, expected);

    ASSERT_TRUE(disable("Sample Plugin"));
    EXPECT_EQ(scripts.scripts, (std::set<Script>{{"other/Other.js", "/srv/Other.js", "normal"}}));
    EXPECT_TRUE(manager->get_plugin_resources("Sample Plugin").is_none());
    EXPECT_EQ(std::find(json_methods().begin(), json_methods().end(), "sample_plugin.echo"), json_methods().end());
    settle();
    EXPECT_FALSE(component_registry().contains("WebPlugin.Sample_Plugin"));
}

TEST_F(WebPluginManagerTest, APluginWithoutAWebPartIsIgnored)
{
    test::LogCapture log;
    EXPECT_FALSE(enable("Core Only"));
    EXPECT_TRUE(scripts.scripts.empty());
    EXPECT_TRUE(manager->get_plugin_resources("Core Only").is_none());
    EXPECT_EQ(log.count(log::INFO, "Plugin has no web ui"), 1u);
    EXPECT_TRUE(disable("Core Only"));
    EXPECT_EQ(log.count(log::DEBUG, "Core Only plugin contains no WebUI code, ignoring WebUI disable call."), 1u);
}

TEST_F(WebPluginManagerTest, AScriptTargetSetLaterGetsThePluginsEnabledBefore)
{
    manager->set_script_target(nullptr);
    ASSERT_TRUE(enable("Sample Plugin"));
    RecordingScripts later;
    manager->set_script_target(&later);
    EXPECT_EQ(later.scripts, SAMPLE_SCRIPTS);
    ASSERT_TRUE(disable("Sample Plugin"));
    EXPECT_TRUE(later.scripts.empty());
    EXPECT_TRUE(scripts.scripts.empty());
}

TEST_F(WebPluginManagerTest, FollowsTheDaemonsPluginsWhileStarted)
{
    daemon_enabled = List{"Sample Plugin", "Core Only"};
    await(manager->start());
    EXPECT_EQ(manager->get_enabled_plugins(), std::vector<std::string>{"Sample Plugin"});
    EXPECT_EQ(scripts.scripts, SAMPLE_SCRIPTS);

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

    daemon_enabled = List{"Sample Plugin"};
    await(manager->start());
    EXPECT_EQ(manager->get_enabled_plugins(), std::vector<std::string>{"Sample Plugin"});
}

}  // namespace
}  // namespace ostrel::web
