#include "ostrel/ui/client/daemon_ssl_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ostrel/files/private_file.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/known_daemons.hpp"
#include "ostrel/ui/client/ostrel_rpc_request.hpp"
#include "tests/support/fake_daemon_fixture.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

using test::LogCapture;
using test::ReceivedRequest;
namespace fs = std::filesystem;

// Eighty dashes: the separator line that framed RPC error logs use above and below the request
// text and after the traceback.
const std::string RULE(80, '-');

// Fixture whose tests share the fake daemon of FakeDaemonFixture. Every proxy a test creates lives
// in proxies, so references returned by make_proxy stay valid for the whole test.
class DaemonSSLProxyTest : public test::FakeDaemonFixture {
protected:
    // Destroys every proxy before the base fixture tears down, so proxy connections close while
    // the fake daemon is still in place.
    void TearDown() override
    {
        proxies.clear();
        FakeDaemonFixture::TearDown();
    }

    // Each proxy is held by unique_ptr, so the returned reference survives later push_backs that
    // reallocate the vector.
    DaemonSSLProxy& make_proxy(EventHandlerTable handlers = {}, Duration timeout = DEFAULT_CONNECT_TIMEOUT)
    {
        proxies.push_back(std::make_unique<DaemonSSLProxy>(std::move(handlers), timeout));
        return *proxies.back();
    }

    // A proxy logged in as alice, on the fake daemon's first connection.
    DaemonSSLProxy& logged_in_proxy(EventHandlerTable handlers = {})
    {
        auto& proxy = make_proxy(std::move(handlers));
        // Connect must finish before authenticate; on a fresh daemon these become requests 0 and
        // 1.
        await_value(proxy.connect("127.0.0.1", daemon->port()));
        await_value(proxy.authenticate("alice", "secret"));
        return proxy;
    }

    // Waits until the daemon has seen `n` requests of that method.
    std::vector<ReceivedRequest> wait_for_requests(const std::string& method, std::size_t n)
    {
        // The failure message carries the method name; on timeout the test goes on with whatever
        // smaller list the daemon holds.
        EXPECT_TRUE(wait_for([&] { return daemon->requests_for(method).size() >= n; })) << method;
        return daemon->requests_for(method);
    }

    // A full round trip: everything the proxy sent before, and every loop
    // turn it scheduled, has happened once this returns.
    void round_trip(DaemonSSLProxy& proxy)
    {
        // Counting earlier probes makes the wait target this new probe, not one left over from a
        // previous round trip.
        const auto before = daemon->requests_for("test.probe").size();
        auto answered = proxy.call("test.probe");
        const auto probes = wait_for_requests("test.probe", before + 1);
        // The probe is answered by hand, using the id of the newest probe the daemon recorded.
        daemon->send(0, test::response(probes.back().id, "pong"));
        await_value(answered);
    }

    // Owned proxies, cleared in TearDown or by a test to drop a proxy on purpose.
    std::vector<std::unique_ptr<DaemonSSLProxy>> proxies;
};

// Builds an EventHandlerTable from event names and handler lists, adding each handler through
// add_handler_once to the entry get_or_create returns for its event.
EventHandlerTable table_with(std::initializer_list<std::pair<std::string, std::vector<EventHandler>>> entries)
{
    EventHandlerTable table;
    for (const auto& [event, handlers] : entries)
        for (const auto& h : handlers) add_handler_once(*table.get_or_create(event).first, h);
    return table;
}

// ----- requests ---------------------------------------------------------------

TEST(OstrelRPCRequestTest, FormatMessageNeedsEveryField)
{
    // Without kwargs set, format_message must throw invalid_argument with the exact text checked
    // below.
    OstrelRPCRequest request;
    request.request_id = 4;
    request.method = "core.get_config";
    request.args = List{};
    try {
        request.format_message();
        ADD_FAILURE() << "an unset field must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "You must set the properties of this object before calling format_message!");
    }
    request.kwargs = Map{};
    // Once all four fields are set, the message is [request_id, method, args, kwargs], here [4,
    // "core.get_config", [], {}].
    EXPECT_EQ(Value(request.format_message()), Value(List{4, "core.get_config", List{}, Map{}}));
}

// Each case pins down the one-line text form. Top-level strings print bare, strings inside lists
// and maps print quoted, and true prints as True. Masking with eight asterisks depends on the
// method: every argument of add_torrent_url and set_torrent_trackers is hidden, but only the
// second positional argument of login and create_account.
TEST(OstrelRPCRequestTest, TextFormListsArgumentsAndMasksSecrets)
{
    const struct {
        std::string method;
        List args;
        Map kwargs;
        std::string expected;
    } cases[] = {
        {"core.get_config", {}, {}, "core.get_config()"},
        {"core.get_torrent_status", {"abc", List{"name"}}, {}, "core.get_torrent_status(abc, ['name'])"},
        {"core.get_torrents_status", {}, {{"diff", true}}, "core.get_torrents_status(diff=True)"},
        {"core.add_torrent_url",
         {"http://x/t?passkey=p4ss"},
         {{"options", Map{}}},
         "core.add_torrent_url(********, options=********)"},
        {"core.set_torrent_trackers",
         {"abc", List{Map{{"url", "http://t/p4ss/announce"}, {"tier", 0}}}},
         {},
         "core.set_torrent_trackers(********, ********)"},
        {"daemon.login",
         {"alice", "s3cr3t"},
         {{"client_version", "2.1"}},
         "daemon.login(alice, ********, client_version=2.1)"},
        {"core.create_account", {"bob", "s3cr3t", "ADMIN"}, {}, "core.create_account(bob, ********, ADMIN)"},
    };
    for (const auto& c : cases) {
        OstrelRPCRequest request;
        request.method = c.method;
        request.args = c.args;
        request.kwargs = c.kwargs;
        EXPECT_EQ(request.to_string(), c.expected);
    }

    // Secrets nested inside a map argument and in a kwarg must vanish too, while neighbouring
    // non-secret keys such as hostname still print in quoted form.
    OstrelRPCRequest nested;
    nested.method = "core.set_config";
    nested.args = List{Map{{"proxy", Map{{"hostname", "h"}, {"password", "s3cr3t"}}}}};
    nested.kwargs = Map{{"web_password", "s3cr3t"}};
    const std::string text = nested.to_string();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("'hostname': 'h'"), std::string::npos) << text;
}

// ----- the connection sequence ----------------------------------------------

TEST_F(DaemonSSLProxyTest, ConnectionSequenceNumbersRequestsFromZero)
{
    // One handler at construction makes login follow up with an event-interest request and a fetch
    // of the level mappings.
    auto& proxy = make_proxy(table_with({{"TorrentAddedEvent", {make_event_handler([](const List&) {})}}}));
    // connect resolves with the daemon's version string, which daemon_version then also reports.
    EXPECT_EQ(await_value(proxy.connect("127.0.0.1", daemon->port())), Value(test::FAKE_DAEMON_VERSION));
    EXPECT_TRUE(proxy.connected());
    EXPECT_EQ(proxy.daemon_version(), test::FAKE_DAEMON_VERSION);
    EXPECT_EQ(proxy.host(), "127.0.0.1");
    EXPECT_EQ(proxy.port(), daemon->port());

    // authenticate resolves with the authentication level, 10 for the fake daemon's standard
    // answer.
    EXPECT_EQ(await_value(proxy.authenticate("alice", "secret")), Value(10));
    // The mappings come from a later request, answered after authenticate resolves, so they must
    // be waited for.
    ASSERT_TRUE(wait_for([&] { return !proxy.auth_levels_mapping().empty(); }));

    // Exactly four requests, numbered 0 to 3 in the order info, login, event interest, mappings.
    ASSERT_EQ(daemon->requests.size(), 4u);
    const struct {
        std::int64_t id;
        std::string method;
        List args;
        Map kwargs;
    } expected[] = {
        {0, "daemon.info", {}, {}},
        {1, "daemon.login", {"alice", "secret"}, {{"client_version", get_version()}}},
        {2, "daemon.set_event_interest", {List{"TorrentAddedEvent"}}, {}},
        {3, "core.get_auth_levels_mappings", {}, {}},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].method);
        EXPECT_EQ(daemon->requests[i].id, expected[i].id);
        EXPECT_EQ(daemon->requests[i].method, expected[i].method);
        EXPECT_EQ(Value(daemon->requests[i].args), Value(expected[i].args));
        EXPECT_EQ(Value(daemon->requests[i].kwargs), Value(expected[i].kwargs));
    }
    EXPECT_EQ(proxy.username(), "alice");
    EXPECT_EQ(proxy.authentication_level(), 10);
    EXPECT_EQ(Value(proxy.auth_levels_mapping()), Value(test::levels_mapping()));
    EXPECT_EQ(Value(proxy.auth_levels_mapping_reverse()), Value(test::levels_mapping_reverse()));
    // Both byte counters must have moved after these exchanges.
    EXPECT_GT(proxy.get_bytes_sent(), 0u);
    EXPECT_GT(proxy.get_bytes_recv(), 0u);
}

TEST_F(DaemonSSLProxyTest, WithoutHandlersLoginAsksNothingMore)
{
    // With no handlers, login sends neither the event-interest request nor the mappings request.
    // The probe therefore gets id 2, after info (0) and login (1).
    auto& proxy = logged_in_proxy();
    round_trip(proxy);
    ASSERT_EQ(daemon->requests.size(), 3u);
    EXPECT_EQ(daemon->requests[2].method, "test.probe");
    EXPECT_EQ(daemon->requests[2].id, 2);
    EXPECT_TRUE(proxy.auth_levels_mapping().empty());
}

TEST_F(DaemonSSLProxyTest, RefusedLoginFailsAndKeepsTheConnection)
{
    // Only login is refused: the error carries the message and username as args, empty kwargs and
    // "tb" as traceback. Every other request gets the standard answer.
    daemon->responder = [](const ReceivedRequest& r) -> std::optional<Value> {
        if (r.method == "daemon.login")
            return test::error_message(r.id, "BadLoginError", {"Password does not match", "alice"}, {}, "tb");
        return test::standard_answer(r);
    };
    auto& proxy = make_proxy();
    await_value(proxy.connect("127.0.0.1", daemon->port()));
    LogCapture logs;
    const Failure failure = await_failure(proxy.authenticate("alice", "n0t-the-pa55word"));
    // The request is logged once at debug level with the password masked, and no captured line may
    // contain the real password.
    EXPECT_EQ(logs.count(log::DEBUG, "RPCRequest: daemon.login(alice, ********, client_version="), 1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("n0t-the-pa55word"), std::string::npos);
    ASSERT_TRUE(failure.is<BadLoginError>());
    EXPECT_EQ(failure.get<BadLoginError>()->username(), Value("alice"));
    // A refused login leaves the socket open but no identity: level 0 and an empty username.
    EXPECT_TRUE(proxy.connected());
    EXPECT_EQ(proxy.authentication_level(), 0);
    EXPECT_EQ(proxy.username(), "");
}

TEST_F(DaemonSSLProxyTest, ConnectFailuresFailTheConnectResult)
{
    // closed refuses connections; silent accepts TCP but stalls the handshake, so only the 0.2
    // timeout ends it.
    const test::HeldPort closed;
    // Takes TCP connections but never answers the TLS handshake.
    const test::HeldPort silent(test::HeldPort::State::LISTENING);

    const struct {
        const char* name;
        int port;
        Duration timeout;
    } cases[] = {
        {"refused", closed.port(), DEFAULT_CONNECT_TIMEOUT},
        {"timed out", silent.port(), Duration(0.2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto& proxy = make_proxy({}, c.timeout);
        const Failure failure = await_failure(proxy.connect("127.0.0.1", c.port));
        EXPECT_TRUE(failure.is<boost::system::system_error>()) << failure.describe();
        EXPECT_FALSE(proxy.connected());
        // Exactly one debug line names the quoted host:port that failed.
        EXPECT_EQ(logs.count(log::DEBUG, fmt::format("Connection to daemon at \"127.0.0.1:{}\" failed: ", c.port)), 1u);
        // On a proxy that never connected, call throws logic_error at once rather than returning a
        // failed result.
        EXPECT_THROW(proxy.call("core.get_config"), std::logic_error);
    }
}

// ----- events ---------------------------------------------------------------

TEST_F(DaemonSSLProxyTest, RegisteringWhileConnectedAsksForNewEventsOnly)
{
    // Three registrations on one event: two handlers, one of them twice. Only one event-interest
    // request may follow, naming just the new event.
    auto& proxy = logged_in_proxy();
    const auto first = make_event_handler([](const List&) {});
    const auto second = make_event_handler([](const List&) {});
    proxy.register_event_handler("TorrentRemovedEvent", first);
    proxy.register_event_handler("TorrentRemovedEvent", second);
    proxy.register_event_handler("TorrentRemovedEvent", first);
    round_trip(proxy);
    const auto interest = daemon->requests_for("daemon.set_event_interest");
    ASSERT_EQ(interest.size(), 1u);
    EXPECT_EQ(Value(interest[0].args), Value(List{List{"TorrentRemovedEvent"}}));
}

// The first handler throws, yet the second must still run after it. The handler for OtherEvent
// must not run, since that event never arrives. UnheardEvent has no handler and is ignored.
TEST_F(DaemonSSLProxyTest, EventHandlersRunInOrderEachOnALaterTurn)
{
    std::vector<std::pair<std::string, List>> calls;
    const auto first = make_event_handler([&](const List& args) {
        calls.emplace_back("first", args);
        throw std::runtime_error("handler broke");
    });
    const auto second = make_event_handler([&](const List& args) { calls.emplace_back("second", args); });
    const auto other = make_event_handler([&](const List& args) { calls.emplace_back("other", args); });
    auto& proxy = logged_in_proxy(table_with({{"TorrentAddedEvent", {first, second}}, {"OtherEvent", {other}}}));
    // Twice: it must still run once per event.
    proxy.register_event_handler("TorrentAddedEvent", first);
    LogCapture logs;

    auto answered = proxy.call("test.echo");
    const auto echo = wait_for_requests("test.echo", 1);
    std::optional<std::size_t> calls_when_answered;
    // Records how many handler calls had happened when the answer's success callback ran; failures
    // are ignored.
    answered.add_callbacks([&](const Value&) { calls_when_answered = calls.size(); }, [](const Failure&) {});
    // One write: an event, an event nobody handles, then the answer, all
    // read in one go.
    daemon->send_raw(0, OstrelTransferProtocol::encode_frame(test::event_message("TorrentAddedEvent", {"abc", false})) +
                            OstrelTransferProtocol::encode_frame(test::event_message("UnheardEvent", {1})) +
                            OstrelTransferProtocol::encode_frame(test::response(echo[0].id, "done")));
    await_value(answered);
    // Zero handler calls when the answer fired: handlers run on later loop turns, even though the
    // event was read before the answer.
    EXPECT_EQ(calls_when_answered, 0u);
    // The round trip lets those scheduled turns run before the counts are checked.
    round_trip(proxy);

    // Two calls, so first ran once despite being registered twice.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "first");
    EXPECT_EQ(calls[1].first, "second");
    EXPECT_EQ(Value(calls[1].second), Value(List{"abc", false}));
    // The thrown exception is logged once at error level and does not stop the second handler.
    EXPECT_EQ(logs.count(log::ERROR, "Event handler for TorrentAddedEvent failed"), 1u);
}

TEST_F(DaemonSSLProxyTest, DeregisteredHandlerNoLongerRuns)
{
    int runs = 0;
    const auto handler = make_event_handler([&](const List&) { ++runs; });
    auto& proxy = logged_in_proxy(table_with({{"TorrentAddedEvent", {handler}}}));
    // Deregistering after login means the event sent next reaches no handler.
    proxy.deregister_event_handler("TorrentAddedEvent", handler);
    daemon->send(0, test::event_message("TorrentAddedEvent", {"abc", false}));
    // The event is sent before the probe answer on the same connection, so it has been read by the
    // time round_trip returns.
    round_trip(proxy);
    EXPECT_EQ(runs, 0);
}

// ----- answers ----------------------------------------------------------------

TEST_F(DaemonSSLProxyTest, EachResponseFiresItsOwnRequest)
{
    // No login here, so daemon.info took id 0 and the eight echo calls get ids 1 to 8.
    daemon->responder = test::standard_answer;
    auto& proxy = make_proxy();
    await_value(proxy.connect("127.0.0.1", daemon->port()));
    std::vector<Pending<Value>> calls;
    for (int i = 1; i <= 8; ++i) calls.push_back(proxy.call("test.echo", {i}));
    const auto sent = wait_for_requests("test.echo", 8);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].id, static_cast<std::int64_t>(i + 1));

    // Answering id 7 alone must resolve only calls[6], leaving the other seven pending.
    daemon->send(0, test::response(7, "seven"));
    ASSERT_TRUE(wait_for([&] { return calls[6].is_ready(); }));
    EXPECT_EQ(calls[6].value(), Value("seven"));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i == 6) continue;
        EXPECT_FALSE(calls[i].is_ready()) << "request " << i + 1;
    }

    // Answers sent in reverse order, 8 down to 1 skipping 7, must still reach the matching call by
    // id.
    for (std::int64_t id = 8; id >= 1; --id)
        if (id != 7) daemon->send(0, test::response(id, fmt::format("answer {}", id)));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i == 6) continue;
        EXPECT_EQ(await_value(calls[i]), Value(fmt::format("answer {}", i + 1)));
    }
}

// Calls made in one turn of the loop (components refreshed together): the
// first leaves at once, the others queued behind it reach the daemon in one
// write; a call of a later turn in a write of its own.
TEST_F(DaemonSSLProxyTest, CallsQueuedBehindAWriteLeaveInOne)
{
    auto& proxy = logged_in_proxy();
    for (int i = 1; i <= 5; ++i) proxy.call("test.echo", {i});
    const auto sent = wait_for_requests("test.echo", 5);
    // Request 1 leaves alone; requests 2 to 5 queue behind its write and must share one daemon
    // read, so their read marks all equal sent[1]'s.
    for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].read, sent[1].read) << "request " << sent[i].id;

    proxy.call("test.later");
    const auto later = wait_for_requests("test.later", 1);
    // A call from a later turn travels in its own write, so its read mark comes after the first
    // echo's.
    EXPECT_GT(later.front().read, sent.front().read);
}

TEST_F(DaemonSSLProxyTest, ErrorsAreRecreatedAndLoggedByKind)
{
    // Expected log text: a header with the request text between two rules, then a tail per case.
    // Usually the tail is traceback, then "Class: message", then a rule. WrappedException instead
    // prints its second arg, then "first: third". Login and authorisation errors log at debug
    // level, the others at error level.
    const std::string request_text = "test.fail(abc, [1, 2], key=v)";
    const auto head = "RPCError Message Received!\n" + RULE + "\nRPCRequest: " + request_text + "\n" + RULE;
    const struct {
        std::string class_name;
        List args;
        Map kwargs;
        int level;
        std::string tail;
        std::function<void(const Failure&)> check;
    } cases[] = {
        {"BadLoginError",
         {"Password does not match", "alice"},
         {},
         log::DEBUG,
         "\ndaemon trace\nBadLoginError: Password does not match\n" + RULE,
         [](const Failure& f) { EXPECT_EQ(f.get<BadLoginError>()->username(), Value("alice")); }},
        {"NotAuthorizedError",
         {0, 5},
         {},
         log::DEBUG,
         "\ndaemon trace\nNotAuthorizedError: Auth level too low: 0 < 5\n" + RULE,
         [](const Failure& f) { EXPECT_EQ(f.get<NotAuthorizedError>()->required_level(), Value(5)); }},
        {"AuthenticationRequired",
         {},
         {{"message", "Username and Password are required."}, {"username", "bob"}},
         log::DEBUG,
         "\ndaemon trace\nAuthenticationRequired: Username and Password are required.\n" + RULE,
         [](const Failure& f) { EXPECT_EQ(f.get<AuthenticationRequired>()->username(), Value("bob")); }},
        {"InvalidTorrentError",
         {"torrent_id not in session"},
         {},
         log::ERROR,
         "\ndaemon trace\nInvalidTorrentError: torrent_id not in session\n" + RULE,
         [](const Failure& f) { EXPECT_TRUE(f.is<InvalidTorrentError>()); }},
        {"WrappedException",
         {"'abc'", "KeyError", "Traceback: in get_status"},
         {},
         log::ERROR,
         "\nKeyError\n'abc': Traceback: in get_status\n" + RULE,
         [](const Failure& f) { EXPECT_EQ(f.get<WrappedException>()->type(), "KeyError"); }},
    };
    auto& proxy = logged_in_proxy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.class_name);
        LogCapture logs;
        // The same request text as in head, since args and kwargs print as "abc, [1, 2], key=v".
        auto call = proxy.call("test.fail", {"abc", List{1, 2}}, {{"key", "v"}});
        const auto sent = wait_for_requests("test.fail", 1);
        daemon->send(0, test::error_message(sent.back().id, c.class_name, c.args, c.kwargs, "daemon trace"));
        const Failure failure = await_failure(call);
        EXPECT_EQ(failure.type_name(), c.class_name);
        EXPECT_EQ(failure.traceback(), "daemon trace");
        c.check(failure);
        // Each case must produce exactly one log line at its level, made of head plus tail.
        EXPECT_EQ(logs.count(c.level, head + c.tail), 1u);
        // Clearing makes the next case's wait for one test.fail see only the fresh request, not
        // this one.
        daemon->requests.clear();
    }
}

// Errors the client cannot rebuild still fail the call, wrapped as WrappedException with the
// daemon's class name as type. An unknown class or a malformed argument list logs at error level.
// A known class given the wrong number of arguments (NotAuthorizedError with one instead of two)
// logs a warning.
TEST_F(DaemonSSLProxyTest, ErrorsThatCannotBeRecreatedStillFailTheCall)
{
    const struct {
        const char* name;
        Value message;
        int level;
        std::string log_text;
        std::string wrapped_type;
    } cases[] = {
        {"unknown class", List{2, 0, "NoSuchError", List{"gone wrong"}, Map{}, "tb"}, log::ERROR,
         "Failed to handle RPC_ERROR (Old daemon?): NoSuchError\nLocal error: ", "NoSuchError"},
        {"arguments do not fit", List{2, 0, "NotAuthorizedError", List{1}, Map{}, "tb"}, log::WARNING,
         "Received invalid RPC_ERROR (Old daemon?): NotAuthorizedError", "NotAuthorizedError"},
        {"malformed", List{2, 0, "BadLoginError", "not a list", Map{}, "tb"}, log::ERROR,
         "Failed to handle RPC_ERROR (Old daemon?): BadLoginError\nLocal error: ", "BadLoginError"},
    };
    auto& proxy = logged_in_proxy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto call = proxy.call("test.fail");
        const auto sent = wait_for_requests("test.fail", 1);
        Value message = c.message;
        // Index 1 holds the request id; the placeholder 0 is replaced so the error targets the
        // live call.
        message.as_list()[1] = sent.back().id;
        daemon->send(0, message);
        const Failure failure = await_failure(call);
        ASSERT_TRUE(failure.is<WrappedException>()) << failure.describe();
        EXPECT_EQ(failure.get<WrappedException>()->type(), c.wrapped_type);
        EXPECT_EQ(logs.count(c.level, c.log_text), 1u);
        daemon->requests.clear();
    }
}

// Bad messages are logged and skipped, and the live call still resolves from the proper answer
// sent after them. Only the unknown-id case logs at warning level; the others log at debug level.
TEST_F(DaemonSSLProxyTest, MalformedMessagesAreDroppedWithoutLosingTheRequest)
{
    const struct {
        Value message;
        int level;
        std::string log_text;
    } cases[] = {
        {Value("just text"), log::DEBUG, "Received invalid message: type is not tuple"},
        {List{1, 1}, log::DEBUG, "Received invalid message: number of items in response is 2"},
        {List{9, 1, "x"}, log::DEBUG, "Received invalid message: unknown message type 9"},
        {List{1, "1", "x"}, log::DEBUG, "Received invalid message: request id"},
        {List{1, 999, "x"}, log::WARNING, "no request with id 999"},
    };
    auto& proxy = logged_in_proxy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_text);
        LogCapture logs;
        auto call = proxy.call("test.echo");
        const auto sent = wait_for_requests("test.echo", 1);
        Value message = c.message;
        // A numeric 1 at index 1 is a placeholder for the live id. The string "1" and 999 are left
        // as they are, being the faults under test.
        if (message.is_list() && message.as_list()[1] == Value(1)) message.as_list()[1] = sent.back().id;
        daemon->send(0, message);
        daemon->send(0, test::response(sent.back().id, "proper"));
        EXPECT_EQ(await_value(call), Value("proper"));
        EXPECT_EQ(logs.count(c.level, c.log_text), 1u);
        daemon->requests.clear();
    }
}

// A list nested 600 levels deep cannot be encoded, so the call fails before returning. This is
// checked right away, with no waiting.
TEST_F(DaemonSSLProxyTest, UnsendableCallFailsAtOnce)
{
    auto& proxy = logged_in_proxy();
    Value deep = List{};
    for (int i = 0; i < 600; ++i) deep = List{deep};
    LogCapture logs;
    auto call = proxy.call("test.echo", {deep});
    call.ignore_failure();
    ASSERT_TRUE(call.has_failed());
    EXPECT_EQ(logs.count(log::WARNING, "Error occurred when sending message: "), 1u);
    // The connection still works afterwards, and no echo request ever reached the daemon.
    round_trip(proxy);
    EXPECT_TRUE(daemon->requests_for("test.echo").empty());
}

// ----- losing the connection ------------------------------------------------

TEST_F(DaemonSSLProxyTest, LosingTheConnectionFailsWaitingCalls)
{
    auto& proxy = logged_in_proxy();
    int callbacks = 0;
    proxy.set_disconnect_callback([&] { ++callbacks; });
    auto a = proxy.call("test.slow");
    auto b = proxy.call("test.slow");
    wait_for_requests("test.slow", 2);

    // Closing the daemon's side of connection 0 must fail both waiting calls, fire the disconnect
    // callback once, and reset host, port, username and version.
    daemon->close(0);
    EXPECT_TRUE(await_failure(a).is<ConnectionLostError>());
    EXPECT_TRUE(await_failure(b).is<ConnectionLostError>());
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(proxy.connected());
    EXPECT_EQ(proxy.host(), "");
    EXPECT_EQ(proxy.port(), 0);
    EXPECT_EQ(proxy.username(), "");
    EXPECT_EQ(proxy.daemon_version(), "");
    // Later calls cannot be answered either.
    EXPECT_TRUE(await_failure(proxy.call("test.slow")).is<ConnectionLostError>());
}

TEST_F(DaemonSSLProxyTest, DisconnectFiresOnceTheConnectionIsGone)
{
    auto& proxy = logged_in_proxy();
    int callbacks = 0;
    proxy.set_disconnect_callback([&] { ++callbacks; });
    auto waiting = proxy.call("test.slow");
    // disconnect returns a pending result that resolves only once the socket has actually closed.
    auto done = proxy.disconnect();
    EXPECT_FALSE(done.is_ready());
    EXPECT_EQ(await_value(done), Value("Connection was closed cleanly."));
    // The call still waiting when the connection closed has failed; the failure is then ignored.
    EXPECT_TRUE(waiting.has_failed());
    waiting.ignore_failure();
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(wait_for([&] { return !daemon->is_open(0); }));
    // Nothing left to close: answered at once.
    EXPECT_TRUE(proxy.disconnect().is_ready());
}

TEST_F(DaemonSSLProxyTest, FrameBeyondTheLimitClosesTheConnection)
{
    auto& proxy = logged_in_proxy();
    int callbacks = 0;
    proxy.set_disconnect_callback([&] { ++callbacks; });
    auto waiting = proxy.call("test.slow");
    wait_for_requests("test.slow", 1);
    LogCapture logs;
    // Announces a body beyond the limit; the body never needs to come.
    const std::uint32_t length = 100u * 1024 * 1024;
    std::string header(1, '\x01');
    // The header is the byte 0x01 followed by the length as four big-endian bytes, shifted out 24,
    // 16, 8 and 0 bits at a time.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift & 0xFF);
    daemon->send_raw(0, header);
    // Refusing the frame closes the connection, so the waiting call fails as a lost connection and
    // the callback fires once.
    EXPECT_TRUE(await_failure(waiting).is<ConnectionLostError>());
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(proxy.connected());
    EXPECT_EQ(logs.count(log::WARNING, "Refusing a frame body"), 1u);
}

TEST_F(DaemonSSLProxyTest, DroppingTheProxyFailsWaitingCalls)
{
    auto& proxy = logged_in_proxy();
    auto waiting = proxy.call("test.slow");
    // Destroying the proxy while a call waits must fail that call and close the daemon's side.
    proxies.clear();
    EXPECT_TRUE(await_failure(waiting).is<ConnectionLostError>());
    EXPECT_TRUE(wait_for([&] { return !daemon->is_open(0); }));
}

// ----- certificate pins -------------------------------------------------------

class CertificatePinTest : public DaemonSSLProxyTest {
protected:
    // The pin file sits in the fixture's config directory. Entries are keyed by the host exactly
    // as given to connect, plus the port.
    fs::path pin_file() const { return config.path() / "known_daemons"; }
    nlohmann::json pins() const { return nlohmann::json::parse(read_whole_file(pin_file())); }
    std::string key() const { return fmt::format("localhost:{}", daemon->port()); }
};

TEST_F(CertificatePinTest, FirstConnectionPinsTheCertificateByTheGivenHost)
{
    auto& proxy = make_proxy();
    await_value(proxy.connect("localhost", daemon->port()));
    // After one connection the file holds a single entry mapping the key to the served
    // certificate's fingerprint, with mode 0600.
    EXPECT_EQ(pins(), nlohmann::json({{key(), test::fingerprint_of(test::shared_certificate().certificate)}}));
    EXPECT_EQ(test::file_mode(pin_file()), 0600u);
}

TEST_F(CertificatePinTest, SameCertificateConnectsAgain)
{
    await_value(make_proxy().connect("localhost", daemon->port()));
    const auto first = pins();
    auto& again = make_proxy();
    await_value(again.connect("localhost", daemon->port()));
    EXPECT_TRUE(again.connected());
    // A matching certificate connects and leaves the file unchanged.
    EXPECT_EQ(pins(), first);
}

TEST_F(CertificatePinTest, ChangedCertificateIsRefusedBeforeAnyRequest)
{
    await_value(make_proxy().connect("localhost", daemon->port()));
    const auto first = pins();
    // The daemon now serves a different certificate; clearing requests lets the test show none
    // arrive.
    daemon->use_certificate(test::make_certificate(config.path(), "regenerated"));
    daemon->requests.clear();

    auto& again = make_proxy();
    const Failure failure = await_failure(again.connect("localhost", daemon->port()));
    ASSERT_TRUE(failure.is<CertificateMismatchError>()) << failure.describe();
    // The error names the pin file path and the exact entry to remove.
    EXPECT_NE(failure.message().find(pin_file().string()), std::string::npos) << failure.message();
    EXPECT_NE(failure.message().find("remove the entry \"" + key() + "\""), std::string::npos) << failure.message();
    EXPECT_FALSE(again.connected());
    // The refusal comes before daemon.info is sent, and the stored pin is unchanged.
    EXPECT_TRUE(daemon->requests.empty());
    EXPECT_EQ(pins(), first);
}

TEST_F(CertificatePinTest, UnreadablePinFileRefusesTheConnection)
{
    {
        // The inner scope closes the stream, so the invalid content is written before connect
        // reads the file.
        std::ofstream(pin_file()) << "not json";
    }
    const Failure failure = await_failure(make_proxy().connect("localhost", daemon->port()));
    // A pin file that is not valid JSON is refused with the same error type as a mismatch, again
    // before any request.
    ASSERT_TRUE(failure.is<CertificateMismatchError>()) << failure.describe();
    EXPECT_NE(failure.message().find(pin_file().string()), std::string::npos);
    EXPECT_TRUE(daemon->requests.empty());
}

}  // namespace
}  // namespace ostrel::ui
