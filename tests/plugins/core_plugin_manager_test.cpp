// The daemon's plugin manager inside a real Core: what clients are told
// about enabling and disabling, the status fields plugins add, and the
// configured list across a stop and start of the manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/filter_manager.hpp"
#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/plugin_eggs.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

const std::string SAMPLE = "Sample Plugin";
const std::string FAILING = "Failing Plugin";
// Status field key that the sample plugin adds; it is also a filter tree field while the plugin is
// enabled.
const std::string LABEL_FIELD = "sample_label";

// A Core whose user plugin folder holds the sample plugin and one whose
// enable() throws, with its plugin events recorded.
class CorePluginManagerTest : public test_engine::EngineFixture {
protected:
    test::TempDir data_dir;
    // OSTREL_DATA_DIR points at an empty temporary folder, so the data tree holds no plugin
    // packages for these tests.
    test::ScopedEnv env{"OSTREL_DATA_DIR", data_dir.path().string()};
    // The RPCServer the tests query for the methods a plugin registers, and through which
    // call_plugin reaches them.
    RPCServer server{0, {}, false, false};
    // [event name, plugin name] in the order they were emitted.
    List events;
    // Holds the two recording handlers so they live as long as the fixture.
    std::vector<EventHandlerPtr> recorders;

    // Both eggs are written under dir's plugins folder before any test makes its core, so the
    // manager finds them when it scans.
    void SetUp() override
    {
        test::write_egg(dir.path() / "plugins" / "sample.egg", "Sample-Plugin", SAMPLE_PLUGIN_PATH);
        test::write_egg(dir.path() / "plugins" / "failing.egg", "Failing-Plugin", SAMPLE_PLUGIN_ENABLE_FAILS_PATH);
    }

    PluginManager& plugins() { return core->pluginmanager(); }

    // Each handler puts its event name before the emitted arguments, so events gets entries like
    // ["PluginEnabledEvent", "Sample Plugin"]. event is captured by value, so each handler keeps
    // its own name.
    void make_recording_core(const Map& overrides = {})
    {
        make_core(overrides);
        for (const std::string event : {"PluginEnabledEvent", "PluginDisabledEvent"}) {
            recorders.push_back(make_event_handler(event, [this, event](const List& args) {
                List heard{event};
                heard.insert(heard.end(), args.begin(), args.end());
                events.push_back(Value(std::move(heard)));
            }));
            core->eventmanager().register_event_handler(event, recorders.back());
        }
    }

    template <typename T>
    T answer(Pending<T> pending)
    {
        // Runs the loop until the pending result is ready, then runs callbacks already queued, and
        // returns the value. If readiness never comes, a test failure is recorded before value()
        // is read.
        EXPECT_TRUE(loop.run_until([&] { return pending.is_ready(); }));
        loop.run_ready();
        return pending.value();
    }
    bool enable(const std::string& name) { return answer(plugins().enable_plugin(name)); }
    bool disable(const std::string& name) { return answer(plugins().disable_plugin(name)); }
    void check_all_ok(Pending<ComponentResults> pending)
    {
        for (const auto& result : answer(std::move(pending))) EXPECT_TRUE(result.ok);
    }

    List configured() { return plugins().config().get_item("enabled_plugins").as_list(); }
    Map status_of(const std::string& torrent_id) { return plugins().get_status(torrent_id, {}); }
    bool label_is_tree_field()
    {
        const auto& fields = core->filtermanager().tree_fields();
        // Searches the filter manager's tree fields by name, the first element of each pair.
        return std::ranges::find(fields, LABEL_FIELD, &std::pair<std::string, TreeInitFunction>::first) != fields.end();
    }
    Value call_plugin(const std::string& method, const List& args)
    {
        // Calls a plugin method through the RPC server as a local caller, the way a client would,
        // and waits for the answer.
        return answer(server.get_object_method("sample_plugin." + method)->call(CallContext::local(), args));
    }
};

// Expected event entries, in the [event name, plugin name] form the recorders build.
const List ENABLED{"PluginEnabledEvent", SAMPLE};
const List DISABLED{"PluginDisabledEvent", SAMPLE};

// Only real state changes emit events. Re-enabling, disabling a disabled plugin and enabling an
// unknown one emit nothing. Disabling an unknown name still answers true, while enabling it
// answers false.
TEST_F(CorePluginManagerTest, AnnouncesOnlyTheChangesItMakes)
{
    make_recording_core();

    EXPECT_TRUE(enable(SAMPLE));
    EXPECT_EQ(events, List{ENABLED});
    EXPECT_EQ(plugins().get_enabled_plugins(), std::vector<std::string>{SAMPLE});

    // Already enabled: the same plugin object, no second announcement.
    PluginInitBase* const first = plugins().get_plugin(SAMPLE);
    EXPECT_TRUE(enable(SAMPLE));
    EXPECT_EQ(plugins().get_plugin(SAMPLE), first);
    EXPECT_EQ(events.size(), 1u);

    EXPECT_TRUE(disable(SAMPLE));
    EXPECT_EQ(events, (List{ENABLED, DISABLED}));
    EXPECT_TRUE(plugins().get_enabled_plugins().empty());
    EXPECT_TRUE(configured().empty());

    // Not enabled any more: nothing to announce.
    EXPECT_TRUE(disable(SAMPLE));
    EXPECT_TRUE(disable("Never Installed"));
    EXPECT_EQ(events.size(), 2u);

    EXPECT_FALSE(enable("Never Installed"));
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(CorePluginManagerTest, PluginWhoseEnableThrowsEndsDisabled)
{
    make_recording_core();
    test::LogCapture log;

    // The failing plugin's enable throws. The manager logs the failure once and leaves no plugin
    // object, config entry, RPC method, component or enabled event behind.
    EXPECT_FALSE(enable(FAILING));
    EXPECT_EQ(log.count(log::ERROR, "Failed to start plugin: " + FAILING), 1u);
    EXPECT_TRUE(plugins().get_enabled_plugins().empty());
    EXPECT_EQ(plugins().get_plugin(FAILING), nullptr);
    EXPECT_TRUE(configured().empty());
    EXPECT_TRUE(server.get_method_list().empty());
    EXPECT_FALSE(component_registry().contains("CorePlugin.Failing_Plugin"));
    EXPECT_FALSE(std::ranges::count(events, Value(List{"PluginEnabledEvent", FAILING})));

    // The manager goes on serving other plugins.
    EXPECT_TRUE(enable(SAMPLE));
}

TEST_F(CorePluginManagerTest, StatusFieldLastsWhileThePluginIsEnabled)
{
    make_recording_core();
    // Torrent ids here are 40-character strings, and only labelled is given a label.
    const std::string labelled(40, 'a');
    const std::string unlabelled(40, 'b');
    EXPECT_FALSE(plugins().has_status_fields());

    ASSERT_TRUE(enable(SAMPLE));
    EXPECT_TRUE(plugins().has_status_fields());
    EXPECT_TRUE(label_is_tree_field());
    EXPECT_EQ(call_plugin("set_label", {labelled, "films"}), Value());

    EXPECT_EQ(status_of(labelled), (Map{{LABEL_FIELD, "films"}}));
    const std::vector<std::string> named{LABEL_FIELD, "no_such_field"};
    // Named fields the plugin does not provide are dropped from the answer rather than reported as
    // errors.
    EXPECT_EQ(plugins().get_status(labelled, named), (Map{{LABEL_FIELD, "films"}}));
    const std::vector<std::string> other{"no_such_field"};
    EXPECT_EQ(plugins().get_status(labelled, other), Map{});
    // The plugin holds nothing for it: the field is left out, not failed.
    EXPECT_EQ(status_of(unlabelled), Map{});

    ASSERT_TRUE(disable(SAMPLE));
    EXPECT_FALSE(plugins().has_status_fields());
    EXPECT_FALSE(label_is_tree_field());
    EXPECT_EQ(status_of(labelled), Map{});
    EXPECT_TRUE(server.get_method_list().empty());
}

// Stopping the manager disables its plugins but keeps them in enabled_plugins, so the next start
// enables them again and the events show a second ENABLED.
TEST_F(CorePluginManagerTest, StopKeepsTheConfiguredListForTheNextStart)
{
    // The override seeds enabled_plugins before the core is made; the plugin is enabled only when
    // the manager component starts.
    make_recording_core(Map{{"enabled_plugins", List{SAMPLE}}});

    check_all_ok(component::start({"CorePluginManager"}));
    EXPECT_EQ(plugins().get_enabled_plugins(), std::vector<std::string>{SAMPLE});
    // Enabled while the manager starts, so its component runs with it.
    ASSERT_TRUE(component_registry().contains("CorePlugin.Sample_Plugin"));
    EXPECT_EQ(component_registry().get("CorePlugin.Sample_Plugin").get_state(), Component::STARTED);

    check_all_ok(component::stop({"CorePluginManager"}));
    EXPECT_TRUE(plugins().get_enabled_plugins().empty());
    EXPECT_FALSE(plugins().has_status_fields());
    EXPECT_EQ(configured(), List{SAMPLE});

    check_all_ok(component::start({"CorePluginManager"}));
    EXPECT_EQ(plugins().get_enabled_plugins(), std::vector<std::string>{SAMPLE});
    EXPECT_EQ(configured(), List{SAMPLE});
    EXPECT_EQ(events, (List{ENABLED, DISABLED, ENABLED}));
}

}  // namespace
}  // namespace ostrel::core
