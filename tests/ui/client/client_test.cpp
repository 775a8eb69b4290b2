/*
 * Exercises Client against a fake daemon on loopback from FakeDaemonFixture. It covers connecting
 * and login, the event handler table that every Client shares, dotted calls that become method
 * names, version checks, an in-process daemon run through start_standalone, and launching the
 * daemon program with start_daemon. Tests make calls that return pending results, then read what
 * the fake daemon received through requests and requests_for, and push replies or events back with
 * send. HandlerRegistration, unique_event_name and SearchPath keep tests from leaking handlers,
 * event names or PATH into one another. TearDown drops the client before the fixture's own
 * teardown runs.
 */
#include "ostrel/ui/client/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/files/local_auth.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/ui/standalone/daemon_standalone_proxy.hpp"
#include "tests/support/fake_daemon_fixture.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

using test::LogCapture;
using test::ReceivedRequest;
namespace fs = std::filesystem;

// Handlers put into the process-wide table are taken out again, so one
// test's handlers never reach another's connections.
class HandlerRegistration {
public:
    HandlerRegistration(Client& client, std::string event, EventHandler handler)
        : client_(client), event_(std::move(event)), handler_(std::move(handler))
    {
        client_.register_event_handler(event_, handler_);
    }
    // Passes the stored handler_ back, so deregistration names the same handler that was
    // registered.
    ~HandlerRegistration() { client_.deregister_event_handler(event_, handler_); }

private:
    Client& client_;
    std::string event_;
    EventHandler handler_;
};

// An in-process daemon with one method, "core.echo", answering its
// arguments.
class EchoDaemon : public StandaloneDaemon {
public:
    void start() override {}
    StandaloneMethod get_object_method(const std::string& name) override
    {
        // Any other name throws KeyError. Echo answers an already-ready result holding the
        // positional arguments as a list and ignores kwargs.
        if (name != "core.echo") throw KeyError(name);
        return [](const CallContext&, const List& args, const Map&) { return make_ready(Value(args)); };
    }
    void register_event_handler(const std::string&, const EventHandler&) override {}
    void deregister_event_handler(const std::string&, const EventHandler&) override {}
    // Uses the same test mapping the fake daemon serves, so standalone and remote tests compare
    // against one value.
    Map auth_levels_mapping() const override { return test::levels_mapping(); }
    Map auth_levels_mapping_reverse() const override { return test::levels_mapping_reverse(); }
};

// Events stay in the process-wide table once registered, so each test
// names its own.
std::string unique_event_name()
{
    // A static counter, so each call in this process gives a new name: ProbeEvent1, ProbeEvent2,
    // and so on.
    static int counter = 0;
    return fmt::format("ProbeEvent{}", ++counter);
}

bool asks_for(const ReceivedRequest& interest, const std::string& event)
{
    // Matches only a request with exactly one argument, a list of event names, that contains the
    // event.
    if (interest.args.size() != 1 || !interest.args[0].is_list()) return false;
    for (const auto& name : interest.args[0].as_list())
        if (name == Value(event)) return true;
    return false;
}

class ClientTest : public test::FakeDaemonFixture {
protected:
    void TearDown() override
    {
        // The client is destroyed first, so its connection ends while the fixture's daemon still
        // exists.
        client.reset();
        FakeDaemonFixture::TearDown();
    }

    void connect_as_alice() { await_value(client->connect("127.0.0.1", daemon->port(), "alice", "secret")); }

    // Returns the first matching request in daemon->requests, so callers clear requests before
    // repeating a method. On timeout the EXPECT records a failure and a static empty request is
    // returned, so callers still get a valid reference.
    const ReceivedRequest& wait_for_request(const std::string& method)
    {
        EXPECT_TRUE(wait_for([&] { return !daemon->requests_for(method).empty(); })) << method;
        static ReceivedRequest none{};
        for (const auto& r : daemon->requests)
            if (r.method == method) return r;
        return none;
    }

    std::unique_ptr<Client> client = std::make_unique<Client>();
};

// ----- connecting -------------------------------------------------------------

TEST_F(ClientTest, LocalConnectionsWithoutUserLogInAsTheLocalAccount)
{
    create_localclient_account();
    const auto local = get_localhost_auth();
    ASSERT_TRUE(local);
    // Without a username, both host spellings log in as localclient with the stored password. A
    // given username and password are sent unchanged.
    const struct {
        std::string host;
        std::string username;
        std::string password;
        std::string sent_username;
        std::string sent_password;
    } cases[] = {
        {"localhost", "", "", "localclient", local->password},
        {"127.0.0.1", "", "", "localclient", local->password},
        {"127.0.0.1", "alice", "secret", "alice", "secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.username);
        daemon->requests.clear();
        LogCapture logs;
        // The connect result is the login's auth level, 10 from the fake daemon.
        EXPECT_EQ(await_value(client->connect(c.host, daemon->port(), c.username, c.password)), Value(10));
        const auto& login = wait_for_request("daemon.login");
        EXPECT_EQ(Value(login.args), Value(List{c.sent_username, c.sent_password}));
        // The peer's numeric address, not the name given.
        EXPECT_EQ(client->connection_info(), (ConnectionInfo{"127.0.0.1", daemon->port(), c.sent_username}));
        EXPECT_TRUE(client->is_localhost());
        EXPECT_EQ(client->get_auth_user(), c.sent_username);
        EXPECT_EQ(client->get_auth_level(), 10);
        EXPECT_EQ(client->daemon_version(), test::FAKE_DAEMON_VERSION);
        EXPECT_EQ(logs.count(log::DEBUG, std::string("on_connected. Daemon version: ") + test::FAKE_DAEMON_VERSION),
                  1u);
        EXPECT_EQ(logs.count(log::INFO, "Authentication successful: 10"), 1u);
        // The local account's password must appear in no log line.
        for (const auto& l : logs.lines()) EXPECT_EQ(l.message.find(local->password), std::string::npos) << l.message;
    }
}

TEST_F(ClientTest, LocalConnectionFailsWithoutALocalAccount)
{
    // The auth file is left with only alice, so there is no localclient entry and the connect
    // fails before any login is sent.
    replace_private_file(config.path() / "auth", "alice:secret:10\n");
    const Failure failure = await_failure(client->connect("localhost", daemon->port()));
    EXPECT_TRUE(failure.is<AuthenticationRequired>()) << failure.describe();
    EXPECT_TRUE(daemon->requests_for("daemon.login").empty());
}

TEST_F(ClientTest, SkippedAuthenticationAnswersTheDaemonVersion)
{
    // The trailing true skips login. The result is then the daemon version instead of an auth
    // level.
    EXPECT_EQ(await_value(client->connect("127.0.0.1", daemon->port(), "", "", true)),
              Value(test::FAKE_DAEMON_VERSION));
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(daemon->requests_for("daemon.login").empty());
}

TEST_F(ClientTest, RefusedLoginFailsTheConnectResult)
{
    // Only login is refused with a BadLoginError message; every other request gets the fake
    // daemon's standard answer.
    daemon->responder = [](const ReceivedRequest& r) -> std::optional<Value> {
        if (r.method == "daemon.login")
            return test::error_message(r.id, "BadLoginError", {"Password does not match", "alice"}, {}, "tb");
        return test::standard_answer(r);
    };
    LogCapture logs;
    const Failure failure = await_failure(client->connect("127.0.0.1", daemon->port(), "alice", "wrong"));
    EXPECT_TRUE(failure.is<BadLoginError>());
    EXPECT_EQ(logs.count(log::ERROR, "Failed to authenticate: Password does not match"), 1u);
    // A refused login fails the result but leaves the connection open.
    EXPECT_TRUE(client->connected());
}

TEST_F(ClientTest, FailedConnectionIsReportedAndLeavesNoConnection)
{
    const test::HeldPort closed;
    LogCapture logs;
    // closed.port() names a port the test expects nothing to answer on, so the failure is a
    // system_error.
    const Failure failure = await_failure(client->connect("127.0.0.1", closed.port()));
    EXPECT_TRUE(failure.is<boost::system::system_error>()) << failure.describe();
    EXPECT_EQ(logs.count(log::DEBUG, "on_connect_fail: "), 1u);
    EXPECT_FALSE(client->connected());
    // After a failed connect, connection_info is empty as well.
    EXPECT_EQ(client->connection_info(), std::nullopt);
}

TEST_F(ClientTest, DisconnectCallbackRunsWhenTheConnectionIsLost)
{
    int lost = 0;
    client->set_disconnect_callback([&] { ++lost; });
    connect_as_alice();
    // Drops the fake daemon's connection 0. The callback must run exactly once, and the stored
    // version is cleared.
    daemon->close(0);
    EXPECT_TRUE(wait_for([&] { return lost > 0; }));
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(client->daemon_version(), "");
}

// ----- the shared handler table -------------------------------------------------

TEST_F(ClientTest, HandlersOfAnyClientReachEveryConnection)
{
    const std::string event = unique_event_name();
    std::vector<List> heard;
    Client other;
    const HandlerRegistration registration(other, event,
                                           make_event_handler([&](const List& args) { heard.push_back(args); }));
    connect_as_alice();
    // The levels mapping is the answer to the fourth request, so waiting for it means all four
    // have been sent. The third request, the event interest, names the event registered through
    // the other Client, which shows that the table is shared.
    ASSERT_TRUE(wait_for([&] { return !client->auth_levels_mapping().empty(); }));
    ASSERT_EQ(daemon->requests.size(), 4u);
    EXPECT_EQ(daemon->requests[2].method, "daemon.set_event_interest");
    EXPECT_TRUE(asks_for(daemon->requests[2], event));
    EXPECT_EQ(daemon->requests[3].method, "core.get_auth_levels_mappings");
    EXPECT_EQ(Value(client->auth_levels_mapping()), Value(test::levels_mapping()));

    // The event arrives on this client's connection and reaches the handler held by the other
    // Client.
    daemon->send(0, test::event_message(event, {"abc", false}));
    ASSERT_TRUE(wait_for([&] { return !heard.empty(); }));
    EXPECT_EQ(Value(heard[0]), Value(List{"abc", false}));
}

TEST_F(ClientTest, HandlerRegisteredWhileConnectedRunsOnce)
{
    const std::string event = unique_event_name();
    connect_as_alice();
    int runs = 0;
    const auto handler = make_event_handler([&](const List&) { ++runs; });
    const HandlerRegistration first(*client, event, handler);
    // The same handler is registered twice, once through HandlerRegistration and once directly. It
    // must still run once per event, and the daemon must be asked for interest in the event only
    // once.
    client->register_event_handler(event, handler);
    const auto asked = [&] {
        std::size_t n = 0;
        for (const auto& r : daemon->requests_for("daemon.set_event_interest"))
            if (Value(r.args) == Value(List{List{event}})) ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return asked() > 0; }));

    daemon->send(0, test::event_message(event, {"abc"}));
    daemon->send(0, test::event_message(event, {"def"}));
    ASSERT_TRUE(wait_for([&] { return runs >= 2; }));
    // Anything more would have been scheduled by now: one round trip.
    auto probe = client->call("test.probe");
    // The probe's reply follows the two events on the same connection, so once it resolves, any
    // further runs for those events would already show.
    daemon->send(0, test::response(wait_for_request("test.probe").id, true));
    await_value(probe);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(asked(), 1u);
}

// ----- dotted calls -------------------------------------------------------------

TEST_F(ClientTest, DottedCallsNameObjectAndMethod)
{
    connect_as_alice();
    try {
        (*client)["core"]();
        ADD_FAILURE() << "calling an object must throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "You must make calls in the form of \"component.method\"");
    }
    EXPECT_THROW(client->call("core"), std::logic_error);

    const struct {
        std::function<Pending<Value>()> call;
        std::string method;
        List args;
        Map kwargs;
    } cases[] = {
        {[&] { return (*client)["core"]["get_config"](); }, "core.get_config", {}, {}},
        {[&] {
             // Positional arguments and Kwargs travel separately: the arguments become ["abc",
             // ["name"]] and the kwargs {diff: true}.
             return (*client)["core"]["get_torrent_status"]("abc", List{"name"}, Kwargs{{"diff", true}});
         },
         "core.get_torrent_status",
         {"abc", List{"name"}},
         {{"diff", true}}},
        {[&] { return (*client)["label"]["sub"]["op"](1); }, "label.sub.op", {1}, {}},
        {[&] { return client->call("core.get_config_value", {"max_connections_global"}); },
         "core.get_config_value",
         {"max_connections_global"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Cleared so that wait_for_request finds this case's request rather than an earlier one.
        daemon->requests.clear();
        auto answer = c.call();
        const auto& sent = wait_for_request(c.method);
        EXPECT_EQ(Value(sent.args), Value(c.args));
        EXPECT_EQ(Value(sent.kwargs), Value(c.kwargs));
        daemon->send(0, test::response(sent.id, "ok"));
        EXPECT_EQ(await_value(answer), Value("ok"));
    }
}

TEST_F(ClientTest, WithoutAProxyNothingCanBeCalled)
{
    // Before any connection, calls throw. Disconnect still answers an already-ready None.
    EXPECT_THROW((*client)["core"]["get_config"](), std::logic_error);
    EXPECT_THROW(client->call("core.get_config"), std::logic_error);
    EXPECT_FALSE(client->connected());
    EXPECT_FALSE(client->is_localhost());
    EXPECT_EQ(client->connection_info(), std::nullopt);
    const auto done = client->disconnect();
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done.value().is_none());
}

TEST_F(ClientTest, DaemonVersionCheckMin)
{
    // With no daemon version known, every minimum, default or explicit, answers false.
    EXPECT_FALSE(client->daemon_version_check_min());
    EXPECT_FALSE(client->daemon_version_check_min("1.0"));
    connect_as_alice();
    const struct {
        const char* min_version;
        bool expected;
    } cases[] = {
        {"2.1.3", true}, {"2.1.2", true}, {"2.1.3.dev4", true}, {"2.1.4", false}, {"2.2", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(client->daemon_version_check_min(c.min_version), c.expected) << c.min_version;
}

// ----- standalone -------------------------------------------------------------

TEST_F(ClientTest, StandaloneModeCallsTheDaemonInProcess)
{
    int lost = 0;
    client->set_disconnect_callback([&] { ++lost; });
    // The factory builds EchoDaemon in this process. The client reports a localhost connection as
    // localclient with level 10 on port 58846, and the echo call returns its arguments.
    client->start_standalone(standalone_proxy_factory([] { return std::make_unique<EchoDaemon>(); }));
    EXPECT_TRUE(client->is_standalone());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->is_localhost());
    EXPECT_EQ(client->get_auth_user(), "localclient");
    EXPECT_EQ(client->get_auth_level(), 10);
    EXPECT_EQ(client->connection_info(), (ConnectionInfo{"localhost", 58846, "localclient"}));
    EXPECT_EQ(Value(client->auth_levels_mapping()), Value(test::levels_mapping()));
    EXPECT_EQ(await_value((*client)["core"]["echo"]("a", 1)), Value(List{"a", 1}));

    // Disconnecting a standalone client answers true, and the disconnect callback is not run.
    const auto done = client->disconnect();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done.value(), Value(true));
    EXPECT_FALSE(client->is_standalone());
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(lost, 0);
}

TEST_F(ClientTest, FailedStandaloneStartLeavesTheClientAsItWas)
{
    // The factory throws as it would when another daemon uses the config folder. The error passes
    // out of start_standalone, and the client stays neither standalone nor connected.
    EXPECT_THROW(client->start_standalone(standalone_proxy_factory([]() -> std::unique_ptr<StandaloneDaemon> {
        throw DaemonRunningError("Ostrel daemon already running with this config directory!");
    })),
                 DaemonRunningError);
    EXPECT_FALSE(client->is_standalone());
    EXPECT_FALSE(client->connected());
}

// ----- starting a daemon ----------------------------------------------------------

// PATH limited to one folder for the life of the object.
class SearchPath {
public:
    explicit SearchPath(const fs::path& folder)
    {
        // PATH is saved only when it is set. If it was unset, the destructor restores it as an
        // empty string.
        if (const char* p = std::getenv("PATH")) saved_ = p;
        ::setenv("PATH", folder.c_str(), 1);
    }
    ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST_F(ClientTest, StartDaemonWithoutTheProgramAnswersFalse)
{
    const SearchPath path(config.path());
    LogCapture logs;
    // PATH holds only the config folder, which has no ostreld, so the call answers false and logs
    // the error once.
    EXPECT_FALSE(client->start_daemon(58900, config.path()));
    EXPECT_EQ(logs.count(log::ERROR,
                         "Ostrel cannot find the `ostreld` executable, check that the ostreld package is "
                         "installed, or added to your PATH."),
              1u);
}

TEST_F(ClientTest, StartDaemonRunsTheProgramWithPortAndConfig)
{
    const fs::path bin = config.path() / "bin";
    fs::create_directory(bin);
    const fs::path output = config.path() / "arguments";
    {
        std::ofstream script(bin / "ostreld");
        // Written whole under another name first, so the test never reads
        // half of it.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << output.string() << ".part'\n/bin/mv '" << output.string()
               << ".part' '" << output.string() << "'\n";
    }
    fs::permissions(bin / "ostreld", fs::perms::owner_all);
    // The name holds spaces, a semicolon, $(...) and quotes. The expected output shows it reaches
    // the program as one unchanged argument, not read by a shell.
    const fs::path config_folder = config.path() / "a folder; with $(odd) 'chars'";
    const SearchPath path(bin);
    EXPECT_TRUE(start_daemon(58900, config_folder));
    ASSERT_TRUE(wait_for([&] { return fs::exists(output); }));
    // The script's printf writes each argument on its own line: --port=58900, then --config
    // followed by the folder.
    EXPECT_EQ(read_whole_file(output), "--port=58900\n--config=" + config_folder.string() + "\n");
}

// Programs run from a build folder find the daemon beside them, where the
// build puts every program, before any installed one on PATH.
TEST_F(ClientTest, StartDaemonTakesTheProgramBesideTheRunningOneFirst)
{
    const fs::path beside = config.path() / "build";
    const fs::path installed = config.path() / "installed";
    const fs::path output = config.path() / "started";
    // Each writes which one it is, whole under another name first.
    const auto write_program = [&](const fs::path& folder, const std::string& name) {
        fs::create_directories(folder);
        std::ofstream script(folder / "ostreld");
        script << "#!/bin/sh\necho " << name << " > '" << output.string() << ".part'\n/bin/mv '" << output.string()
               << ".part' '" << output.string() << "'\n";
        script.close();
        fs::permissions(folder / "ostreld", fs::perms::owner_all);
    };
    struct Case {
        bool in_own_folder;
        bool on_path;
        const char* started;  // nullptr: none
    };
    // The program beside the runner wins whether or not PATH also has one. PATH is used only when
    // beside has none, and with neither the call answers false.
    const Case cases[] = {
        {true, false, "beside"},
        {true, true, "beside"},
        {false, true, "installed"},
        {false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "beside " << c.in_own_folder << ", on PATH " << c.on_path);
        fs::remove_all(beside);
        fs::remove_all(installed);
        fs::remove(output);
        fs::create_directories(beside);
        fs::create_directories(installed);
        if (c.in_own_folder) write_program(beside, "beside");
        if (c.on_path) write_program(installed, "installed");
        const SearchPath path(installed);
        // The third argument names the folder treated as the running program's own.
        EXPECT_EQ(start_daemon(58900, config.path(), beside), c.started != nullptr);
        if (!c.started) continue;
        ASSERT_TRUE(wait_for([&] { return fs::exists(output); }));
        EXPECT_EQ(read_whole_file(output), std::string(c.started) + "\n");
    }
}

// The daemon outlives its starter: a listening socket it inherited (the web
// server's, whose sockets are not close-on-exec) would keep that port taken
// after the starter ends.
TEST_F(ClientTest, StartedDaemonInheritsNoDescriptorOfTheStarter)
{
    const fs::path bin = config.path() / "bin";
    fs::create_directory(bin);
    const fs::path output = config.path() / "descriptors";
    {
        std::ofstream script(bin / "ostreld");
        script << "#!/bin/sh\n/bin/ls /proc/$$/fd > '" << output.string() << ".part'\n/bin/mv '" << output.string()
               << ".part' '" << output.string() << "'\n";
    }
    fs::permissions(bin / "ostreld", fs::perms::owner_all);
    // Inheritable, as the sockets of an asio acceptor are.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const SearchPath path(bin);
    EXPECT_TRUE(start_daemon(58900, config.path()));
    ASSERT_TRUE(wait_for([&] { return fs::exists(output); }));
    ::close(inherited);
    std::istringstream listed(read_whole_file(output));
    std::set<int> descriptors;
    // ls prints the child's descriptor numbers, one per entry, and reading stops at the first
    // non-number.
    for (int fd = 0; listed >> fd;) descriptors.insert(fd);
    EXPECT_FALSE(descriptors.contains(inherited)) << read_whole_file(output);
}

}  // namespace
}  // namespace ostrel::ui
