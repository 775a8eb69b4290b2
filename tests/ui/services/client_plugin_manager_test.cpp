#include "ostrel/ui/services/client_plugin_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

using test::ScriptedDaemon;

// What the manager asked of its host, kept outside it so that a test can
// look after the manager is gone.
struct Record {
    std::vector<std::string> enabled;
    std::vector<std::string> disabled;
    std::vector<std::string> after_enabled_event;
};

// A host without plugins of its own: enabling and disabling only record
// the name, and the name "Broken" throws.
class RecordingManager : public ClientPluginManager {
public:
    explicit RecordingManager(Record& record)
        : ClientPluginManager("client-plugins.conf", "ostrel.plugin.test", "Test.PluginManager"), record_(record)
    {
    }
    ~RecordingManager() override { detach(); }

    Pending<bool> enable_plugin(std::string name) override
    {
        record_.enabled.push_back(name);
        if (name == "Broken") throw std::runtime_error("cannot load Broken");
        return make_ready(true);
    }
    Pending<bool> disable_plugin(std::string name) override
    {
        record_.disabled.push_back(name);
        if (name == "Broken") return make_failed<bool>(Failure(std::runtime_error("cannot unload Broken")));
        return make_ready(true);
    }

protected:
    void after_plugin_enabled_event(const std::string& name) override { record_.after_enabled_event.push_back(name); }

private:
    Record& record_;
};

// The daemon runs in-process and leaves core.get_enabled_plugins
// unanswered until the test answers it.
class ClientPluginManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ui::client().start_standalone(daemon.factory());
        manager = std::make_unique<RecordingManager>(record);
    }
    void TearDown() override
    {
        manager.reset();
        ui::client().stop_standalone();
    }

    Pending<Value> enabled_plugins_call()
    {
        const auto calls = daemon.calls_to("core.get_enabled_plugins");
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? Pending<Value>() : calls.back().result;
    }

    void emit(const std::string& event, const std::string& name) { daemon.emit(event, List{Value(name)}); }

    test::TempConfigDir config_dir;
    test::TempDir data_dir;
    test::ScopedEnv data_env{"OSTREL_DATA_DIR", data_dir.path().string()};
    test::VirtualLoop vl;
    ScriptedDaemon daemon;
    Record record;
    std::unique_ptr<RecordingManager> manager;
};

TEST_F(ClientPluginManagerTest, StartAnswersOnceEveryPluginTheDaemonNamesHasAnswered)
{
    const Pending<void> started = manager->start();
    EXPECT_FALSE(started.is_ready());
    enabled_plugins_call().resolve(List{"One", 7, "Broken", "Two"});
    ASSERT_TRUE(started.has_value());
    // In the daemon's order; a name that throws does not stop the others.
    EXPECT_EQ(record.enabled, (std::vector<std::string>{"One", "Broken", "Two"}));
}

TEST_F(ClientPluginManagerTest, ADaemonThatCannotSayWhichPluginsItHasEnabledIsLogged)
{
    const auto start_logs_one_error = [&](bool connected) {
        test::LogCapture log;
        const Pending<void> started = manager->start();
        if (connected) enabled_plugins_call().reject(Failure(std::runtime_error("refused")));
        ASSERT_TRUE(started.has_value());
        EXPECT_EQ(log.count(log::ERROR, "Cannot get the daemon's enabled plugins"), 1u);
        EXPECT_TRUE(record.enabled.empty());
    };
    start_logs_one_error(true);
    // Its events are still followed.
    emit("PluginEnabledEvent", "One");
    EXPECT_EQ(record.enabled, std::vector<std::string>{"One"});

    // No daemon at all: the call cannot even be sent.
    record.enabled.clear();
    ui::client().stop_standalone();
    start_logs_one_error(false);
}

TEST_F(ClientPluginManagerTest, EventsAreFollowedUntilStopAndAgainFromStart)
{
    emit("PluginEnabledEvent", "Before");
    manager->stop();
    // Late events of a daemon that has gone.
    emit("PluginEnabledEvent", "Stopped");
    emit("PluginDisabledEvent", "Stopped");
    manager->start();
    emit("PluginEnabledEvent", "Started");
    emit("PluginDisabledEvent", "Started");
    EXPECT_EQ(record.enabled, (std::vector<std::string>{"Before", "Started"}));
    EXPECT_EQ(record.disabled, std::vector<std::string>{"Started"});
}

TEST_F(ClientPluginManagerTest, AFailedEnableOrDisableOfAnEventIsLogged)
{
    test::LogCapture log;
    emit("PluginEnabledEvent", "Broken");
    EXPECT_EQ(log.count(log::WARNING, "Failed to enable plugin \"Broken\": ex:"), 1u);
    // The host's step after the enable runs whether or not it came up.
    emit("PluginEnabledEvent", "One");
    EXPECT_EQ(record.after_enabled_event, (std::vector<std::string>{"Broken", "One"}));

    emit("PluginDisabledEvent", "Broken");
    EXPECT_EQ(log.count(log::WARNING, "Disabling plugin Broken failed"), 1u);
    // Events without a plugin name are not the daemon's: ignored.
    daemon.emit("PluginEnabledEvent", List{});
    daemon.emit("PluginDisabledEvent", List{3});
    EXPECT_EQ(record.enabled, (std::vector<std::string>{"Broken", "One"}));
    EXPECT_EQ(record.disabled, std::vector<std::string>{"Broken"});
}

TEST_F(ClientPluginManagerTest, AnAnswerArrivingAfterTheManagerIsGoneEnablesNothing)
{
    manager->start();
    Pending<Value> answer = enabled_plugins_call();
    manager.reset();
    answer.resolve(List{"One"});
    emit("PluginEnabledEvent", "Two");
    EXPECT_TRUE(record.enabled.empty());
}

}  // namespace
}  // namespace ostrel::ui
