/*
 * Tests DaemonStandaloneProxy, which builds a daemon through a factory, starts it and forwards
 * calls, event handlers and auth mappings to it in the same process. TestDaemon writes what it
 * sees into a shared DaemonRecord that outlives it, because the proxy owns the daemon and destroys
 * it. The fixture's make_proxy copies the fixture's method table into each daemon it builds and
 * keeps a raw pointer to it, so tests can emit events. Every call comes back as a Pending<Value>,
 * whether the method returns a value, throws, or resolves later.
 */
#include "ostrel/ui/standalone/daemon_standalone_proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/wire/constants.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

using ostrel::test::LogCapture;

// What the test daemon saw; it outlives the daemon, which the proxy owns.
struct DaemonRecord {
    // Set by start(), so a test can see that building the proxy also started the daemon.
    bool started = false;
    // Set by the destructor, which shows when the proxy has dropped its daemon.
    bool destroyed = false;
    // Event and handler pairs in the order they were registered; deregistering removes the
    // matching pairs.
    std::vector<std::pair<std::string, EventHandler>> registered;
    // One CallContext per method call, so the count also shows how many calls arrived.
    std::vector<CallContext> callers;
    // Where the arguments a method got live, and what they held.
    const List* args_address = nullptr;
    const Map* kwargs_address = nullptr;
    List args;
    Map kwargs;
};

// A daemon with a small method table and an event manager that runs its
// handlers during emit, as the real one does.
class TestDaemon : public StandaloneDaemon {
public:
    explicit TestDaemon(std::shared_ptr<DaemonRecord> record) : record_(std::move(record)) {}
    // The record is shared, so this flag stays readable after the proxy has freed the daemon.
    ~TestDaemon() override { record_->destroyed = true; }

    // Filled by make_proxy from the fixture's table when the factory runs; names not in it make
    // get_object_method throw KeyError.
    std::map<std::string, StandaloneMethod> methods;

    void start() override { record_->started = true; }
    StandaloneMethod get_object_method(const std::string& name) override
    {
        const auto it = methods.find(name);
        if (it == methods.end()) throw KeyError(name);
        return it->second;
    }
    void register_event_handler(const std::string& event, const EventHandler& handler) override
    {
        record_->registered.emplace_back(event, handler);
    }
    void deregister_event_handler(const std::string& event, const EventHandler& handler) override
    {
        // std::erase removes every equal pair, so a handler registered twice for one event leaves
        // in a single call.
        std::erase(record_->registered, std::pair<std::string, EventHandler>(event, handler));
    }
    // Fixed mappings that the proxy should hand on unchanged.
    Map auth_levels_mapping() const override { return Map{{"NONE", 0}, {"ADMIN", 10}}; }
    Map auth_levels_mapping_reverse() const override { return Map{{0, "NONE"}, {10, "ADMIN"}}; }

    // Runs each handler registered for the event at once, during the call, in registration order,
    // as the daemon's event manager would.
    void emit(const std::string& event, const List& args) const
    {
        for (const auto& [name, handler] : record_->registered)
            if (name == event) (*handler)(args);
    }

private:
    std::shared_ptr<DaemonRecord> record_;
};

class DaemonStandaloneProxyTest : public ::testing::Test {
protected:
    // The proxy's constructor runs the factory, so the methods must be filled in before this call.
    // The lambda captures this, so the fixture must outlive the proxy. daemon points at the
    // proxy's daemon only until the proxy drops it, for example on disconnect.
    std::unique_ptr<DaemonStandaloneProxy> make_proxy(const EventHandlerTable& handlers = {})
    {
        return std::make_unique<DaemonStandaloneProxy>(handlers, [this] {
            auto made = std::make_unique<TestDaemon>(record);
            daemon = made.get();
            daemon->methods = methods;
            return made;
        });
    }

    // Shared with every daemon built, so its contents survive the daemon's destruction.
    std::shared_ptr<DaemonRecord> record = std::make_shared<DaemonRecord>();
    std::map<std::string, StandaloneMethod> methods;
    TestDaemon* daemon = nullptr;
};

// Handlers already in the table reach the daemon in table order: A's two, then B's. The proxy
// reports a fixed local identity: localhost, port 58846, user localclient and the admin level.
TEST_F(DaemonStandaloneProxyTest, StartsTheDaemonAndHandsItEveryHandler)
{
    const auto a1 = make_event_handler([](const List&) {});
    const auto a2 = make_event_handler([](const List&) {});
    const auto b = make_event_handler([](const List&) {});
    EventHandlerTable table;
    table.get_or_create("A").first->assign({a1, a2});
    table.get_or_create("B").first->assign({b});

    // Building the proxy is enough to start the daemon and register the handlers; nothing else is
    // called first.
    const auto proxy = make_proxy(table);
    EXPECT_TRUE(record->started);
    ASSERT_EQ(record->registered.size(), 3u);
    EXPECT_EQ(record->registered[0], std::make_pair(std::string("A"), a1));
    EXPECT_EQ(record->registered[1], std::make_pair(std::string("A"), a2));
    EXPECT_EQ(record->registered[2], std::make_pair(std::string("B"), b));

    EXPECT_TRUE(proxy->connected());
    EXPECT_TRUE(proxy->is_standalone());
    EXPECT_EQ(proxy->host(), "localhost");
    EXPECT_EQ(proxy->port(), 58846);
    EXPECT_EQ(proxy->username(), "localclient");
    EXPECT_EQ(proxy->authentication_level(), AUTH_LEVEL_ADMIN);
    EXPECT_EQ(Value(proxy->auth_levels_mapping()), Value(Map{{"NONE", 0}, {"ADMIN", 10}}));
    EXPECT_EQ(Value(proxy->auth_levels_mapping_reverse()), Value(Map{{0, "NONE"}, {10, "ADMIN"}}));
}

// An exception from the factory, such as a daemon already running on the config folder, leaves the
// constructor, so no proxy is left half built.
TEST_F(DaemonStandaloneProxyTest, ConstructionErrorsReachTheCaller)
{
    EXPECT_THROW(
        DaemonStandaloneProxy({},
                              []() -> std::unique_ptr<StandaloneDaemon> {
                                  throw DaemonRunningError("Ostrel daemon already running with this config directory!");
                              }),
        DaemonRunningError);
}

TEST_F(DaemonStandaloneProxyTest, MethodsGetCopiesOfTheArgumentsAndTheLocalCaller)
{
    // The method keeps both the addresses and the contents of its arguments, so the test can show
    // that it received copies taken at call time.
    methods["core.set_config"] = [rec = record](const CallContext& caller, const List& args, const Map& kwargs) {
        rec->callers.push_back(caller);
        rec->args_address = &args;
        rec->kwargs_address = &kwargs;
        rec->args = args;
        rec->kwargs = kwargs;
        return make_ready(Value());
    };
    const auto proxy = make_proxy();
    List args{Map{{"max_connections_global", 200}}};
    Map kwargs{{"save", true}};
    proxy->call("core.set_config", args, kwargs);
    // Changing the caller's arguments after the call must leave the recorded values (200 and true)
    // as they were.
    args[0].as_map().set("max_connections_global", 5);
    kwargs.set("save", false);

    EXPECT_NE(record->args_address, &args);
    EXPECT_NE(record->kwargs_address, &kwargs);
    EXPECT_EQ(Value(record->args), Value(List{Map{{"max_connections_global", 200}}}));
    EXPECT_EQ(Value(record->kwargs), Value(Map{{"save", true}}));
    // Each call carries the local caller, localclient at the admin level.
    ASSERT_EQ(record->callers.size(), 1u);
    EXPECT_EQ(record->callers[0].username, "localclient");
    EXPECT_EQ(record->callers[0].auth_level, AUTH_LEVEL_ADMIN);
}

TEST_F(DaemonStandaloneProxyTest, EveryOutcomeBecomesAPendingResult)
{
    Pending<Value> later;
    methods["core.plain"] = [](const CallContext&, const List&, const Map&) { return make_ready(Value(7)); };
    methods["core.raises"] = [](const CallContext&, const List&, const Map&) -> Pending<Value> {
        throw InvalidTorrentError("torrent_id not in session");
    };
    // The copy of later shares its state with later, so resolving later at the end of this test
    // also settles the result the proxy already returned.
    methods["core.later"] = [later](const CallContext&, const List&, const Map&) { return later; };
    const auto proxy = make_proxy();

    const auto plain = proxy->call("core.plain");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain.value(), Value(7));

    // The thrown InvalidTorrentError does not escape call; it comes back as a failed result that
    // carries that error type.
    const auto raised = proxy->call("core.raises");
    raised.ignore_failure();
    ASSERT_TRUE(raised.has_failed());
    EXPECT_TRUE(raised.failure().is<InvalidTorrentError>());

    // The result stays pending until the method's own pending value resolves, and then it takes
    // that value.
    const auto pending = proxy->call("core.later");
    EXPECT_FALSE(pending.is_ready());
    later.resolve(Value("done"));
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending.value(), Value("done"));
}

// The KeyError from get_object_method becomes a failed result, and exactly one ERROR line naming
// the method is logged.
TEST_F(DaemonStandaloneProxyTest, UnknownMethodGivesAFailedResult)
{
    const auto proxy = make_proxy();
    LogCapture logs;
    const auto result = proxy->call("core.no_such_method");
    result.ignore_failure();
    ASSERT_TRUE(result.has_failed());
    EXPECT_TRUE(result.failure().is<KeyError>());
    EXPECT_EQ(logs.count(log::ERROR, "Failed to call core.no_such_method in standalone mode"), 1u);
}

// A handler registered through the proxy after construction reaches the daemon and runs during
// emit. After it is deregistered, the second emit leaves the count at one.
TEST_F(DaemonStandaloneProxyTest, HandlersRunDuringTheDaemonsEmit)
{
    std::vector<List> heard;
    const auto handler = make_event_handler([&](const List& args) { heard.push_back(args); });
    const auto proxy = make_proxy();
    proxy->register_event_handler("TorrentAddedEvent", handler);
    daemon->emit("TorrentAddedEvent", {"abc", false});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(Value(heard[0]), Value(List{"abc", false}));

    proxy->deregister_event_handler("TorrentAddedEvent", handler);
    daemon->emit("TorrentAddedEvent", {"def", false});
    EXPECT_EQ(heard.size(), 1u);
}

// disconnect answers true at once and destroys the daemon. After that, calls fail with
// ConnectionLostError and never reach the daemon.
TEST_F(DaemonStandaloneProxyTest, DisconnectDropsTheDaemon)
{
    methods["core.plain"] = [](const CallContext&, const List&, const Map&) { return make_ready(Value(7)); };
    const auto proxy = make_proxy();
    const auto done = proxy->disconnect();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done.value(), Value(true));
    EXPECT_FALSE(proxy->connected());
    EXPECT_TRUE(record->destroyed);
    const auto after = proxy->call("core.plain");
    after.ignore_failure();
    ASSERT_TRUE(after.has_failed());
    EXPECT_TRUE(after.failure().is<ConnectionLostError>());
}

}  // namespace
}  // namespace ostrel::ui
