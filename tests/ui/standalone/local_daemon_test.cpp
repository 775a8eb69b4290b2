// Standalone mode with the real daemon objects built in this process.
#include "ostrel/ui/standalone/local_daemon.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "ostrel/core/core.hpp"
#include "ostrel/core/daemon.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;

// Pending calls are driven by the virtual loop, and SetUp writes a quiet core configuration into
// the temporary config folder before each test.
class LocalDaemonTest : public ::testing::Test {
protected:
    test::VirtualLoop vl;
    test::TempConfigDir dir;
    std::unique_ptr<Client> client = std::make_unique<Client>();

    void SetUp() override { test::write_core_conf(dir.path(), test::quiet_core_conf()); }
    void TearDown() override
    {
        // The client, and with it any daemon it runs, goes first; only then is set_config_dir
        // called on the temporary folder, which still exists at that point.
        client.reset();
        set_config_dir(dir.path().string());
    }

    // Runs the loop until the call is ready, then runs what is ready so callbacks queued by the
    // completion also happen. A call that never finishes raises logic_error, and a failure is
    // rethrown so EXPECT_THROW can see its type.
    Value await_value(const Pending<Value>& pending)
    {
        vl.loop.run_until([&] { return pending.is_ready(); });
        vl.loop.run_ready();
        if (!pending.is_ready()) throw std::logic_error("the call did not finish");
        if (pending.has_failed()) pending.failure().rethrow();
        return pending.value();
    }
};

TEST_F(LocalDaemonTest, ClientCallsTheDaemonsObjectsDirectly)
{
    List changes;
    const auto handler = make_event_handler([&](const List& args) { changes.push_back(Value(args)); });
    // Registered before the daemon exists: the proxy hands it over.
    client->register_event_handler("ConfigValueChangedEvent", handler);
    // standalone_proxy_factory wraps local_daemon_factory, so the client gets a
    // DaemonStandaloneProxy around real daemon objects built in this process.
    client->start_standalone(standalone_proxy_factory(local_daemon_factory({{}, {}, {"max_connections_global"}})));
    ASSERT_TRUE(client->is_standalone());
    EXPECT_EQ(client->get_auth_level(), AUTH_LEVEL_ADMIN);
    EXPECT_EQ(Value(client->auth_levels_mapping()).as_map().at("ADMIN"), Value(AUTH_LEVEL_ADMIN));

    const Value methods = await_value(client->call("daemon.get_method_list"));
    bool has_set_config = false;
    for (const auto& name : methods.as_list()) has_set_config |= name == Value("core.set_config");
    EXPECT_TRUE(has_set_config);
    EXPECT_EQ(await_value(client->call("daemon.get_version")), Value(get_version()));

    // Two keys are set, but only max_active_limit keeps its new value and raises an event, so
    // exactly one change is heard, and max_connections_global does not become 1.
    await_value(client->call("core.set_config", {Map{{"max_active_limit", 11}, {"max_connections_global", 1}}}));
    EXPECT_EQ(await_value(client->call("core.get_config_value", {"max_active_limit"})), Value(11));
    EXPECT_NE(await_value(client->call("core.get_config_value", {"max_connections_global"})), Value(1));
    EXPECT_EQ(changes, (List{List{"max_active_limit", 11}}));

    // Arguments are bound as over a connection, keywords included.
    EXPECT_EQ(await_value(client->call("core.get_config_values", {}, {{"keys", List{"max_active_limit"}}})),
              Value(Map{{"max_active_limit", 11}}));
    // A call missing a required argument fails with ArgumentBindingError, just as it would over a
    // connection; an unknown method fails with some std::exception.
    EXPECT_THROW(await_value(client->call("core.get_config_value")), ArgumentBindingError);
    EXPECT_THROW(await_value(client->call("core.no_such_method")), std::exception);

    // A handler taken out hears nothing more.
    client->deregister_event_handler("ConfigValueChangedEvent", handler);
    // After deregistering, setting the value to 12 adds no entry to changes.
    await_value(client->call("core.set_config", {Map{{"max_active_limit", 12}}}));
    EXPECT_EQ(changes.size(), 1u);

    EXPECT_EQ(await_value(client->disconnect()), Value(true));
    EXPECT_FALSE(client->connected());
    // Disconnecting answers true and leaves the client disconnected.
    EXPECT_FALSE(fs::exists(dir.path() / "ostreld.pid")) << "standalone mode writes no pid file";
}

TEST_F(LocalDaemonTest, RunningDaemonOnTheFolderRefusesStandaloneMode)
{
    // A live process listening on the port its pid file names.
    const test::HeldPort listening(test::HeldPort::State::LISTENING);
    // The pid file names this process and a port that is really listening, so the folder looks as
    // if a live daemon owns it.
    std::ofstream(dir.path() / "ostreld.pid") << ::getpid() << ";" << listening.port() << "\n";

    // start_standalone throws DaemonRunningError and leaves the client neither standalone nor
    // connected.
    EXPECT_THROW(client->start_standalone(standalone_proxy_factory(local_daemon_factory())), DaemonRunningError);
    EXPECT_FALSE(client->is_standalone());
    EXPECT_FALSE(client->connected());
}

}  // namespace
}  // namespace ostrel::ui
