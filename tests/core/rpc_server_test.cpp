/*
 * Tests of the RPC server, run through a fixture that starts the server on a virtual loop
 * (`loop_`) and opens real client connections to it. Each test connects clients, may log them in,
 * and calls methods or sends raw frames. It then checks the answers, the wire errors, counted log
 * lines, the events each session receives, and whether a connection was closed. Calls to test.wait
 * are held until `release` names their key, and `waiting_` holds the keys not yet released. That
 * lets a test control when an answer comes and check its order.
 */
#include "ostrel/core/rpc_server.hpp"

#include <gtest/gtest.h>

#include "tests/core/rpc_server_fixture.hpp"

namespace ostrel::core {
namespace {

TEST_F(RPCServerTest, InfoAndLevelZeroMethodsWorkBeforeLogin)
{
    auto client = connect();
    client->call(0, "daemon.info");
    EXPECT_EQ(client->answer(0), (List{RPC_RESPONSE, 0, get_version()}));
    client->call(1, "test.public");
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, "ok"}));

    // An anonymous session has level 0 and test.echo needs 5, so the error carries the session's
    // level and then the method's. recreate_error rebuilds the typed exception from the class name
    // and args, and its message joins the two numbers.
    client->call(2, "test.echo", {5});
    const WireError error = error_of(client->answer(2));
    EXPECT_EQ(error.class_name, "NotAuthorizedError");
    EXPECT_EQ(error.args, (List{0, 5}));
    // If the rebuilt exception were of another type, nothing here would catch it and the test
    // would fail on the escaping exception.
    try {
        std::rethrow_exception(recreate_error(error.class_name, error.args, {}));
    } catch (const NotAuthorizedError& e) {
        EXPECT_STREQ(e.what(), "Auth level too low: 0 < 5");
    }
}

TEST_F(RPCServerTest, LoginAnswersTheLevelAndSetsWhatTheSessionMayCall)
{
    auto client = connect();
    EXPECT_EQ(client->login("user", "userpw"), AUTH_LEVEL_NORMAL);
    client->call(1, "test.echo", {"hi"});
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, "hi"}));
    client->call(2, "test.admin_only");
    const WireError error = error_of(client->answer(2));
    EXPECT_EQ(error.class_name, "NotAuthorizedError");
    // A normal login gives level 5 and test.admin_only needs 10. The refusal is also written to
    // the debug log, naming session 0, the first connection.
    EXPECT_EQ(error.args, (List{5, 10}));
    EXPECT_EQ(logs_.count(log::DEBUG, "Session 0 is attempting an unauthorized method call!"), 1u);

    // Logging in again replaces the session's record.
    EXPECT_EQ(client->login("admin", "adminpw", "again"), AUTH_LEVEL_ADMIN);
    client->call(3, "test.admin_only");
    EXPECT_EQ(client->answer(3), (List{RPC_RESPONSE, 3, "ok"}));
}

TEST_F(RPCServerTest, FailedLoginsAreAnsweredAndLoggedWithoutPasswords)
{
    auto client = connect();
    struct Case {
        List args;
        Map kwargs;
        std::string class_name;
        List error_args;  // the first ones only
    };
    const Map version{{"client_version", get_version()}};
    // The first case sends no client_version and is refused as incompatible. The others send it
    // and fail on an empty name, an unknown name, a wrong password and a missing password
    // argument.
    const Case cases[] = {
        {{"user", "userpw"}, {}, "IncompatibleClient", {get_version()}},
        {{"", "userpw"}, version, "AuthenticationRequired", {"Username and Password are required.", ""}},
        {{"ghost", "userpw"}, version, "BadLoginError", {"Username does not exist", "ghost"}},
        {{"user", "wrongpass"}, version, "BadLoginError", {"Password does not match", "user"}},
        {{"user"}, version, "WrappedException", {"authorize() missing required argument: 'password'", "ArgumentError"}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.class_name);
        client->call(++id, "daemon.login", c.args, c.kwargs);
        // Failed logins are answered late, and hold back the next login.
        const WireError error = error_of(answer_after(*client, id, MAX_LOGIN_FAILURE_DELAY));
        EXPECT_EQ(error.class_name, c.class_name);
        ASSERT_GE(error.args.size(), c.error_args.size());
        EXPECT_EQ(List(error.args.begin(), error.args.begin() + c.error_args.size()), c.error_args);
    }
    // Only two of the five failures write this error line, so a failed login is not always logged
    // at error level.
    EXPECT_EQ(logs_.count(log::ERROR, "Ostrel client authentication error made from: 127.0.0.1:"), 2u);
    // No line at any level may contain either password sent above.
    for (const auto& line : logs_.lines()) {
        EXPECT_EQ(line.message.find("wrongpass"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("userpw"), std::string::npos) << line.message;
    }
    // Still not logged in.
    client->call(++id, "test.echo", {1});
    EXPECT_EQ(error_of(client->answer(id)).args, (List{0, 5}));
}

TEST_F(RPCServerTest, FailingCallsThatMayCarryPasskeysAreLoggedWithoutTheirArguments)
{
    // Both methods throw at once, so each call fails through the server's generic exception path,
    // which wraps and logs it.
    auto boom = [](const CallContext&, const BoundArgs&) -> Pending<Value> { throw std::runtime_error("boom"); };
    // Both methods take a single parameter at normal level. The add_torrent_url call's argument
    // holds a secret in its URL, and its failure is logged with the arguments hidden.
    // get_config_value's key is still shown in the log.
    server_->register_object("core", {{"add_torrent_url", AUTH_LEVEL_NORMAL, {{"url"}}, boom},
                                      {"get_config_value", AUTH_LEVEL_NORMAL, {{"key"}}, boom}});
    auto client = connect();
    client->login("user", "userpw");
    client->call(1, "core.add_torrent_url", {"https://tracker.test/get?passkey=s3cret"});
    client->call(2, "core.get_config_value", {"plain_key"});
    EXPECT_EQ(error_of(client->answer(1)).class_name, "WrappedException");
    EXPECT_EQ(error_of(client->answer(2)).class_name, "WrappedException");

    EXPECT_EQ(logs_.count(log::ERROR, "core.add_torrent_url(<arguments hidden>)"), 1u);
    EXPECT_EQ(logs_.count(log::ERROR, "plain_key"), 1u);
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
}

TEST_F(RPCServerTest, LevelZeroLoginIsAnsweredThenClosed)
{
    auto client = connect();
    // The account used here logs in at level 0. The answer gives that level and the server then
    // closes the connection.
    client->call(1, "daemon.login", {"nobody", "npw"}, {{"client_version", get_version()}});
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, 0}));
    EXPECT_TRUE(client->wait_closed());
}

TEST_F(RPCServerTest, RequestsOfOneMessageAreAnsweredIndependently)
{
    auto client = connect();
    client->login("user", "userpw");
    // Three requests in one message are each dispatched on their own. The two test.wait calls stay
    // pending, so 11 answers first and the others follow in release order.
    client->send(List{
        List{10, "test.wait", List{"a"}, Map{}},
        List{11, "test.echo", List{"x"}, Map{}},
        List{12, "test.wait", List{"b"}, Map{}},
    });
    EXPECT_EQ(client->answer(11), (List{RPC_RESPONSE, 11, "x"}));
    release("b");
    EXPECT_EQ(client->answer(12), (List{RPC_RESPONSE, 12, "b"}));
    release("a");
    EXPECT_EQ(client->answer(10), (List{RPC_RESPONSE, 10, "a"}));
    // answer_ids lists answers in the order they arrived, led by the login's own answer.
    EXPECT_EQ(client->answer_ids(), (std::vector<Value>{"login", 11, 12, 10}));
}

TEST_F(RPCServerTest, FailuresBecomeErrorMessages)
{
    auto client = connect();
    client->login("user", "userpw");
    struct Case {
        std::string method;
        List args;
        std::string class_name;
        List error_args;  // the first ones only
    };
    const Case cases[] = {
        {"test.nope", {}, "WrappedException", {"RPC call on invalid function: test.nope", "AttributeError"}},
        {"nodot", {}, "WrappedException", {"RPC call on invalid function: nodot", "AttributeError"}},
        {"test.fail_family", {}, "InvalidTorrentError", {"bad torrent"}},
        {"test.fail_other", {}, "WrappedException", {"boom", "runtime_error"}},
        {"test.fail_later", {}, "WrappedException", {"abc", "KeyError"}},
        {"test.unsendable", {}, "WrappedException", {"overflow", "VexpackError"}},
        {"test.echo",
         {1, 2},
         "WrappedException",
         {"test.echo() takes 1 positional arguments but 2 were given", "ArgumentError"}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        client->call(++id, c.method, c.args);
        const WireError error = error_of(client->answer(id));
        EXPECT_EQ(error.class_name, c.class_name);
        // A wrapped exception always carries exactly three arguments. Only the leading ones named
        // in the case are compared.
        if (c.class_name == "WrappedException") {
            EXPECT_EQ(error.args.size(), 3u);
        }
        ASSERT_GE(error.args.size(), c.error_args.size());
        EXPECT_EQ(List(error.args.begin(), error.args.begin() + c.error_args.size()), c.error_args);
    }
    // Only the plain runtime_error is logged as an exception. A family error such as
    // InvalidTorrentError reaches the client under its own class without that line.
    EXPECT_EQ(logs_.count(log::ERROR, "Exception calling RPC request: runtime_error: boom"), 1u);
    EXPECT_EQ(logs_.count(log::ERROR, "Exception calling RPC request: InvalidTorrentError"), 0u);
    // Over these seven cases, the warning about wrapping while sending RPC_ERROR must appear at
    // least five times.
    EXPECT_GE(logs_.count(log::WARNING, "An exception occurred while sending RPC_ERROR to client. Wrapping it"), 5u);
}

TEST_F(RPCServerTest, AnAnswerEncodedWhereItIsMadeReachesTheCallerAsItsValue)
{
    auto client = connect();
    client->login("user", "userpw");
    Map large;
    // A hundred entries with 40-hex-digit keys, each holding a small map, make an answer far
    // larger than the other cases.
    for (int i = 0; i < 100; ++i) large.set(fmt::format("{:040x}", i), Map{{"progress", 12.5}, {"state", "Seeding"}});
    struct Case {
        Value argument;
        Value answer;
    };
    // Each pair is the argument given to test.encoded and the value the caller must decode. A
    // plain string comes back as a two-item list of itself.
    const Case cases[] = {
        {Map{{"a", List{1, -70000, 2.5, "\xc3\xa9", Value()}}}, Map{{"a", List{1, -70000, 2.5, "\xc3\xa9", Value()}}}},
        {large, large},
        {Map{}, Map{}},
        {"plain", List{"plain", "plain"}},
    };
    int id = 0;
    // The answer goes alike whether the start of the message fits the room
    // before it or not.
    for (const int room : {0, 2, 32})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.argument.repr().substr(0, 80) << ", room " << room);
            client->call(++id, "test.encoded", {c.argument, room});
            EXPECT_EQ(client->answer(id), (List{RPC_RESPONSE, id, c.answer}));
        }
    // These two special arguments make the encoding fail in two ways. The first reaches the caller
    // wrapped with KeyError as its type name, and the second keeps its own class.
    client->call(++id, "test.encoded", {"refused"});
    EXPECT_EQ(error_of(client->answer(id)).args.at(1), Value("KeyError"));
    client->call(++id, "test.encoded", {"broken"});
    EXPECT_EQ(error_of(client->answer(id)).class_name, "InvalidTorrentError");
    // The connection carries on.
    client->call(++id, "test.echo", {7});
    EXPECT_EQ(client->answer(id), (List{RPC_RESPONSE, id, 7}));
}

TEST_F(RPCServerTest, MalformedMessagesAreDroppedUnanswered)
{
    auto client = connect();
    // A bare integer is not a list, an empty list has no items, and the third message mixes
    // requests. In it, the two-item request and the string are dropped, each with its own debug
    // line, while the four-item request is answered.
    client->send(Value(5));
    client->send(List{});
    client->send(List{List{1, "daemon.info"}, Value("junk"), List{2, "daemon.info", List{}, Map{}}});
    client->call(3, "daemon.info");
    client->answer(3);
    // Only the valid request from the mixed message and the later call are answered.
    EXPECT_EQ(client->answer_ids(), (std::vector<Value>{2, 3}));
    EXPECT_EQ(logs_.count(log::DEBUG, "Received invalid message: type is not tuple"), 1u);
    EXPECT_EQ(logs_.count(log::DEBUG, "Received invalid message: there are no items"), 1u);
    EXPECT_EQ(logs_.count(log::DEBUG, "Received invalid rpc request: number of items in request is 2"), 1u);
    EXPECT_EQ(logs_.count(log::DEBUG, "Received invalid rpc request: number of items in request is 'junk'"), 1u);
}

TEST_F(RPCServerTest, EventsReachOnlyLoggedInSessionsThatAskedForThem)
{
    auto interested = connect();
    auto anonymous = connect();
    auto uninterested = connect();
    interested->login("user", "userpw");
    uninterested->login("user", "userpw");
    // The anonymous session's interest is accepted too, but it only takes effect once that session
    // logs in.
    for (auto* c : {interested.get(), anonymous.get()}) {
        c->call("interest", "daemon.set_event_interest", {List{"TorrentAddedEvent"}});
        EXPECT_EQ(c->answer("interest"), (List{RPC_RESPONSE, "interest", true}));
    }
    record_event("TorrentAddedEvent");
    share_every_torrent();

    events_.emit(TorrentAddedEvent("abc", false));

    // The local handler set up by record_event sees the event once. Each session is checked after
    // a round trip, so anything queued for it has arrived.
    ASSERT_EQ(local_events_.size(), 1u);
    anonymous->round_trip();
    uninterested->round_trip();
    interested->round_trip();
    EXPECT_EQ(interested->events(), (std::vector<List>{{RPC_EVENT, "TorrentAddedEvent", List{"abc", false}}}));
    EXPECT_TRUE(anonymous->events().empty());
    EXPECT_TRUE(uninterested->events().empty());

    // Interest recorded before login counts from login on.
    anonymous->login("user", "userpw");
    events_.emit(TorrentAddedEvent("def", true));
    anonymous->round_trip();
    EXPECT_EQ(anonymous->events(), (std::vector<List>{{RPC_EVENT, "TorrentAddedEvent", List{"def", true}}}));
}

TEST_F(RPCServerTest, TorrentEventsReachOnlySessionsThatMaySeeTheTorrent)
{
    auto admin = connect();
    auto owner = connect();
    auto other = connect();
    admin->login("admin", "adminpw");
    owner->login("user", "userpw");
    other->login("other", "otherpw");
    for (auto* c : {admin.get(), owner.get(), other.get()}) {
        c->call("interest", "daemon.set_event_interest",
                {List{"TorrentStateChangedEvent", "TorrentRemovedEvent", "SessionPausedEvent"}});
        c->answer("interest");
    }
    // The outcome below shows that a shared torrent is seen by other users, while a torrent with
    // no owner is seen only by the administrator.
    const std::map<std::string, TorrentAudience> torrents{
        {"private", {"user", false}},
        {"shared", {"other", true}},
        {"ownerless", {"", false}},
    };
    // Unknown ids give no audience, as for "unknown", and only the administrator hears of them.
    events_.set_torrent_audience_lookup([&](const std::string& id) -> std::optional<TorrentAudience> {
        const auto found = torrents.find(id);
        if (found == torrents.end()) return std::nullopt;
        return found->second;
    });

    for (const auto& id : {"private", "shared", "ownerless", "unknown"})
        events_.emit(TorrentStateChangedEvent(id, "Paused"));
    // A torrent that is gone is told by the audience it had.
    events_.emit(TorrentRemovedEvent("removed"), TorrentAudience{"user", false});
    events_.emit(SessionPausedEvent());

    // Reduces each event to its name and, if present, its first argument, e.g.
    // "TorrentStateChangedEvent private".
    const auto heard = [](TestClient& client) {
        client.round_trip();
        std::vector<std::string> what;
        for (const auto& event : client.events()) {
            const List& args = event[2].as_list();
            what.push_back(event[1].as_string() + (args.empty() ? "" : " " + args[0].as_string()));
        }
        return what;
    };
    using Heard = std::vector<std::string>;
    // The administrator hears every event. The owner hears its own torrent, the shared one and the
    // removed one, but not ownerless or unknown. The other user hears only the torrent it owns.
    // Everyone hears the session-wide SessionPausedEvent.
    EXPECT_EQ(heard(*admin), (Heard{"TorrentStateChangedEvent private", "TorrentStateChangedEvent shared",
                                    "TorrentStateChangedEvent ownerless", "TorrentStateChangedEvent unknown",
                                    "TorrentRemovedEvent removed", "SessionPausedEvent"}));
    EXPECT_EQ(heard(*owner), (Heard{"TorrentStateChangedEvent private", "TorrentStateChangedEvent shared",
                                    "TorrentRemovedEvent removed", "SessionPausedEvent"}));
    EXPECT_EQ(heard(*other), (Heard{"TorrentStateChangedEvent shared", "SessionPausedEvent"}));
}

TEST_F(RPCServerTest, CreationProgressFromAWorkerReachesOnlyTheAskingSession)
{
    auto asking = connect();
    auto other = connect();
    for (auto* c : {asking.get(), other.get()}) {
        c->login("user", "userpw");
        c->call("interest", "daemon.set_event_interest", {List{"CreateTorrentProgressEvent"}});
        c->answer("interest");
    }
    // The asking session's number, as the dispatch of its request sees it.
    asking->call("who", "test.whoami", {"who"});
    release("who");
    asking->answer("who");
    // Built from the session number that test.whoami answered, so the reports target only the
    // asking session.
    const RemoteFileProgress progress(loop_, events_, last_whoami_.at(0).as_int());

    // The reports come from another thread and reach the sessions through the loop.
    std::thread worker([&] {
        progress(16384, 65536);
        progress(65536, 65536);
    });
    worker.join();
    asking->round_trip();
    other->round_trip();
    EXPECT_EQ(asking->events(), (std::vector<List>{{RPC_EVENT, "CreateTorrentProgressEvent", List{16384, 65536}},
                                                   {RPC_EVENT, "CreateTorrentProgressEvent", List{65536, 65536}}}));
    EXPECT_TRUE(other->events().empty());

    // A report that reaches the loop after the server has gone is dropped.
    std::thread late([&] { progress(1, 1); });
    late.join();
    // The late report is still queued on the loop when the server is destroyed. Running the loop
    // afterwards must not deliver it or touch the destroyed server.
    server_.reset();
    loop_.run_ready();
}

TEST_F(RPCServerTest, SessionsHearOfAnEventBeforeLocalHandlersRun)
{
    auto client = connect();
    client->login("user", "userpw");
    client->call("interest", "daemon.set_event_interest", {List{"TorrentAddedEvent", "TorrentRemovedEvent"}});
    client->answer("interest");
    share_every_torrent();
    // A local handler whose own event would overtake the first one if
    // local handlers ran first.
    events_.register_event_handler("TorrentAddedEvent", make_event_handler("follow-up", [this](const List& args) {
                                       server_->emit_event(TorrentRemovedEvent(args[0].as_string()));
                                   }));
    events_.emit(TorrentAddedEvent("abc", false));
    client->round_trip();
    const auto events = client->events();
    // Two events in this order show that the server queued the first one for sessions before the
    // local handler emitted the second.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0][1], Value("TorrentAddedEvent"));
    EXPECT_EQ(events[1][1], Value("TorrentRemovedEvent"));
}

TEST_F(RPCServerTest, EventForOneSessionGoesOnlyThere)
{
    auto first = connect();   // session 0
    auto second = connect();  // session 1
    auto third = connect();   // session 2
    for (auto* c : {first.get(), second.get(), third.get()}) c->login("user", "userpw");
    for (auto* c : {first.get(), second.get()}) {
        c->call("interest", "daemon.set_event_interest", {List{"CreateTorrentProgressEvent"}});
        c->answer("interest");
    }

    // One call for each case: a session that is valid and interested, an unknown id, a session
    // with no interest list, and one not interested in this event.
    server_->emit_event_for_session_id(0, CreateTorrentProgressEvent(1, 4));
    server_->emit_event_for_session_id(99, CreateTorrentProgressEvent(2, 4));
    server_->emit_event_for_session_id(2, CreateTorrentProgressEvent(3, 4));
    server_->emit_event_for_session_id(1, TorrentFinishedEvent("abc"));

    for (auto* c : {first.get(), second.get(), third.get()}) c->round_trip();
    EXPECT_EQ(first->events(), (std::vector<List>{{RPC_EVENT, "CreateTorrentProgressEvent", List{1, 4}}}));
    EXPECT_TRUE(second->events().empty());
    EXPECT_TRUE(third->events().empty());
    // Each refused case leaves its own debug line, and none of them disturbs the other sessions.
    EXPECT_EQ(logs_.count(log::DEBUG, "Session ID 99 is not valid."), 1u);
    EXPECT_EQ(logs_.count(log::DEBUG, "Session ID 2 does not have an active interest list."), 1u);
    EXPECT_EQ(logs_.count(log::DEBUG, "Session ID 1 is not interested in event \"TorrentFinishedEvent\""), 1u);
}

TEST_F(RPCServerTest, ClosingAConnectionNamesItsOwnSession)
{
    record_event("ClientDisconnectedEvent");
    auto first = connect();   // session 0
    auto second = connect();  // session 1
    first->login("user", "userpw");
    second->login("user", "userpw");
    first->call(1, "test.echo", {1});
    first->answer(1);

    second->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return !local_events_.empty(); }));
    // The event names the closed connection's session 1, not session 0, which made the last call.
    EXPECT_EQ(local_events_, (std::vector<std::pair<std::string, List>>{{"ClientDisconnectedEvent", {1}}}));
    EXPECT_FALSE(server_->is_session_valid(1));
    EXPECT_TRUE(server_->is_session_valid(0));

    // Once the server is stopped, closed connections raise no event.
    server_->stop();
    first->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return !server_->is_session_valid(0); }));
    EXPECT_EQ(local_events_.size(), 1u);
}

TEST_F(RPCServerTest, DeregisteringAnObjectRemovesAllItsMethods)
{
    server_->register_object("other", {{"ping", AUTH_LEVEL_NONE, {}, [](const CallContext&, const BoundArgs&) {
                                            return make_ready(Value("pong"));
                                        }}});
    // Removing "test" leaves only other.ping. A call to a removed method then fails like an
    // unknown function, wrapped with AttributeError.
    server_->deregister_object("test");
    EXPECT_EQ(server_->get_method_list(), (std::vector<std::string>{"other.ping"}));

    auto client = connect();
    client->login("user", "userpw");
    client->call(1, "test.echo", {1});
    EXPECT_EQ(error_of(client->answer(1)).args.at(1), Value("AttributeError"));
    client->call(2, "other.ping");
    EXPECT_EQ(client->answer(2), (List{RPC_RESPONSE, 2, "pong"}));
}

TEST_F(RPCServerTest, MethodTableKeepsRegistrationOrder)
{
    server_->deregister_object("test");
    auto method = [](const std::string& name, int level) {
        return ExportedMethod{
            name, level, {}, [name](const CallContext&, const BoundArgs&) { return make_ready(Value(name)); }};
    };
    // Registered as b, a, c, they are listed as a, b, c: names are sorted within an object, while
    // objects keep their order, zz before aa.
    server_->register_object("zz", {method("b", 5), method("a", 1), method("c", 5)});
    server_->register_object("aa", {method("x", 5)});
    EXPECT_EQ(server_->get_method_list(), (std::vector<std::string>{"zz.a", "zz.b", "zz.c", "aa.x"}));

    // A name registered again keeps its place and takes the new method.
    server_->register_object("zz", {method("b", 10)});
    EXPECT_EQ(server_->get_method_list(), (std::vector<std::string>{"zz.a", "zz.b", "zz.c", "aa.x"}));
    EXPECT_EQ(server_->get_rpc_auth_level("zz.b"), 10);
    EXPECT_EQ(server_->get_rpc_auth_level("zz.a"), 1);
    // Looking up an unregistered name throws KeyError instead of giving a default level or method.
    EXPECT_THROW(server_->get_rpc_auth_level("zz.nope"), KeyError);
    EXPECT_THROW(server_->get_object_method("nope"), KeyError);
}

TEST_F(RPCServerTest, CallsKeepTheirCallersIdentity)
{
    auto user = connect();   // session 0
    auto admin = connect();  // session 1
    user->login("user", "userpw");
    admin->login("admin", "adminpw");
    user->call(1, "test.whoami", {"u"});
    admin->call(1, "test.whoami", {"a"});
    // Admin's echo is answered only after its earlier whoami call has been read, so that call is
    // pending before the releases.
    admin->call(2, "test.echo", {1});
    admin->answer(2);

    release("a");
    release("u");
    // whoami answers the session number, the user name and the level, e.g. 0, "user", 5 for the
    // first connection.
    EXPECT_EQ(user->answer(1).at(2), Value(List{0, "user", 5}));
    EXPECT_EQ(admin->answer(1).at(2), Value(List{1, "admin", 10}));

    // A call that outlives its connection has no user any more, and never
    // the administrator's level.
    user->call(2, "test.whoami", {"late"});
    // Waits until the call is held, so it was dispatched while session 0 was still valid and only
    // ends after the disconnect.
    ASSERT_TRUE(loop_.run_until([&] { return waiting_.contains("late"); }));
    user->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return !server_->is_session_valid(0); }));
    release("late");
    EXPECT_EQ(last_whoami_, (List{0, "", 5}));
}

// Request `id` (below 44) to test.echo a list of `count` one-byte integers.
std::string echo_of_integers(std::size_t count, int id = 1)
{
    // Builds the message by hand. It is a one-item list holding a four-item request: the id as one
    // byte, the nine-character method name, a one-item argument list, and an empty keyword map.
    // The only argument is a list of `count` bytes of 1 closed by CHR_TERM. So the size on the
    // wire grows by one byte per integer.
    std::string out;
    out += static_cast<char>(vexpack::LIST_FIXED_START + 1);
    out += static_cast<char>(vexpack::LIST_FIXED_START + 4);
    out += static_cast<char>(id);
    out += static_cast<char>(vexpack::STR_FIXED_START + 9);
    out += "test.echo";
    out += static_cast<char>(vexpack::LIST_FIXED_START + 1);
    out += static_cast<char>(vexpack::CHR_LIST);
    out.append(count, '\x01');
    out += static_cast<char>(vexpack::CHR_TERM);
    out += static_cast<char>(vexpack::DICT_FIXED_START);
    return out;
}

TEST_F(RPCServerTest, FramesBeforeLoginAreSmall)
{
    auto anonymous = connect();
    std::string header = "\x01";
    const std::uint32_t announced = PRE_LOGIN_MAX_FRAME + 1;
    // Sends only a header: a version byte followed by the body length as four big-endian bytes,
    // one past the pre-login limit. The server closes on the header alone, without waiting for a
    // body.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(announced >> shift & 0xFF);
    anonymous->send_bytes(header);
    EXPECT_TRUE(anonymous->wait_closed());

    // Hexadecimal text of 256 KiB compresses to about half: a frame well
    // beyond the pre-login limit.
    std::string big;
    // Eight hex characters per step until the text reaches 256 KiB.
    for (std::size_t i = 0; big.size() < 256 * 1024; ++i) big += fmt::format("{:08x}", i * 2654435761u);
    // Checks that the premise holds: the compressed frame really is beyond the pre-login limit.
    ASSERT_GT(OstrelTransferProtocol::encode_frame(big).size(), PRE_LOGIN_MAX_FRAME);
    auto user = connect();
    user->login("user", "userpw");
    user->call(1, "test.echo", {big});
    EXPECT_EQ(user->answer(1), (List{RPC_RESPONSE, 1, big}));

    // After login a message may decode to far more than before.
    constexpr std::size_t MANY = 300'000;
    // 300,000 one-byte integers fit a small frame but decode to a large tree. After login it is
    // answered in full, while 60,000 of them before login are refused in
    // FramesThatCannotBeReadCloseTheConnection.
    user->send_bytes(test::frame_of_encoding(echo_of_integers(MANY, 2)));
    const List answer = user->answer(2);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[2].as_list(), List(MANY, Value(1)));
}

TEST_F(RPCServerTest, InterestListsAreBounded)
{
    auto client = connect();
    List names;
    // Exactly MAX_INTERESTED_EVENTS names are accepted. A later call adding one more fails with
    // ValueError, so names from separate calls count toward one bound.
    for (std::size_t i = 0; i < MAX_INTERESTED_EVENTS; ++i) names.emplace_back("Event" + std::to_string(i));
    client->call(1, "daemon.set_event_interest", {names});
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, true}));
    client->call(2, "daemon.set_event_interest", {List{"OneMore"}});
    EXPECT_EQ(error_of(client->answer(2)).args.at(1), Value("ValueError"));

    // No argument, a bare string, and a list holding a non-string each fail with TypeError.
    const List bad_arguments[] = {List{}, List{"TorrentAddedEvent"}, List{List{1}}};
    int id = 10;
    for (const auto& args : bad_arguments) {
        client->call(++id, "daemon.set_event_interest", args);
        EXPECT_EQ(error_of(client->answer(id)).args.at(1), Value("TypeError"));
    }
}

TEST_F(RPCServerTest, OnlyTlsOnePointTwoOrLaterIsAccepted)
{
    struct Case {
        std::string name;
        std::vector<std::string> options;
        bool accepted;
    };
    // The client is allowed TLS 1.1 explicitly, so a refusal is the
    // server's doing and not the local OpenSSL defaults'.
    const Case cases[] = {
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
        {"TLS 1.2", {"-tls1_2"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The openssl command-line client connects to the server's port, with each case's protocol
        // options added.
        std::vector<std::string> args{"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", server_->port())};
        args.insert(args.end(), c.options.begin(), c.options.end());
        test::CommandResult result;
        std::atomic<bool> done{false};
        // The server answers on this thread's loop, so the handshake runs
        // while the loop does.
        std::thread runner([&] {
            result = test::run_command(args);
            done = true;
        });
        // If run_until gives up first, the thread is still joined before the assertion, so it
        // never outlives the test's data.
        const bool finished = loop_.run_until([&] { return done.load(); });
        runner.join();
        ASSERT_TRUE(finished);
        if (c.accepted) {
            EXPECT_EQ(result.status, 0) << result.output;
            // Accepted only over TLS 1.2 with an ECDHE key exchange.
            EXPECT_NE(result.output.find("New, TLSv1.2, Cipher is ECDHE-"), std::string::npos) << result.output;
        } else {
            EXPECT_NE(result.status, 0) << result.output;
            EXPECT_NE(result.output.find("Cipher is (NONE)"), std::string::npos) << result.output;
            // The server's alert, not a local refusal to try.
            EXPECT_NE(result.output.find("alert protocol version"), std::string::npos) << result.output;
        }
    }
}

TEST_F(RPCServerTest, FramesThatCannotBeReadCloseTheConnection)
{
    auto bystander = connect();
    std::string bad_version = OstrelTransferProtocol::encode_frame(List{List{1, "daemon.info", List{}, Map{}}});
    // Turns a valid frame into one whose version byte is one past the protocol's version.
    bad_version[0] = static_cast<char>(OstrelTransferProtocol::PROTOCOL_VERSION + 1);
    const std::string not_zlib = "this body is no zlib stream";
    struct Case {
        std::string name;
        bool logged_in;
        std::string bytes;
        std::string logged;  // the warning the server gives on reading it
    };
    const Case cases[] = {
        {"bad version", false, bad_version, "Received invalid protocol version: 2"},
        {"body not zlib", false, test::frame_header(1, not_zlib.size()) + not_zlib, "Failed to decompress"},
        {"oversize header", false, test::frame_header(1, PRE_LOGIN_MAX_FRAME + 1), "Refusing a frame body"},
        {"small values beyond the budget", false, test::frame_of_encoding(echo_of_integers(60'000)),
         "Refusing a message with a decoded tree"},
        // About 16 KiB on the wire, 640 MiB as values.
        {"16 Mi integers after login", true, test::frame_of_encoding(echo_of_integers(16 * 1024 * 1024)),
         "Refusing a message with a decoded tree"},
        {"bad version after login", true, bad_version, "Received invalid protocol version: 2"},
        {"body not zlib after login", true, test::frame_header(1, not_zlib.size()) + not_zlib, "Failed to decompress"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = connect();
        if (c.logged_in) sender->login("user", "userpw");
        // Baseline counts, since logs accumulate across cases and the bystander's traffic.
        const std::size_t warned = logs_.count(log::WARNING, c.logged);
        const std::size_t all_warnings = logs_.count(log::WARNING, "");
        // A good frame behind the bad one in the same write is not answered.
        sender->send_bytes(c.bytes +
                           OstrelTransferProtocol::encode_frame(List{List{"after", "daemon.info", List{}, Map{}}}));
        EXPECT_TRUE(sender->wait_closed());
        const auto reason = sender->close_reason();
        // The client sees either a plain end of stream or a TLS stream cut short; either way the
        // server closed without a clean reply.
        EXPECT_TRUE(reason == asio::error::eof || reason == ssl::error::stream_truncated) << reason.message();
        EXPECT_FALSE(sender->has_answer("after"));
        EXPECT_EQ(logs_.count(log::WARNING, c.logged), warned + 1);
        // Two lines for a bad version, one otherwise: then the connection is gone.
        EXPECT_LE(logs_.count(log::WARNING, ""), all_warnings + 2);

        bystander->call(++id, "daemon.info");
        EXPECT_EQ(bystander->answer(id), (List{RPC_RESPONSE, id, get_version()}));
    }
    EXPECT_FALSE(bystander->closed());
}

TEST_F(RPCServerTest, MalformedMessagesAreLoggedOnlyAFewTimesPerConnection)
{
    auto client = connect();  // session 0
    // Seven more than are logged, so the count of lines left out can be checked below.
    const std::size_t sent = LOGGED_MALFORMED_MESSAGES + 7;
    for (std::size_t i = 0; i < sent; ++i) client->send(Value(static_cast<std::int64_t>(i)));
    // Such messages are only dropped: the connection carries on.
    client->call(1, "daemon.info");
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, get_version()}));
    // Every malformed message is dropped, but only the first LOGGED_MALFORMED_MESSAGES of them are
    // logged.
    EXPECT_EQ(logs_.count(log::DEBUG, "Received invalid message: type is not tuple"), LOGGED_MALFORMED_MESSAGES);

    client->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return !server_->is_session_valid(0); }));
    // One summary line at close reports the seven that were not logged.
    EXPECT_EQ(logs_.count(log::DEBUG, "Left out 7 more lines about malformed messages from 127.0.0.1:"), 1u);
}

TEST_F(RPCServerTest, RequestsInOneMessageAreCapped)
{
    auto bystander = connect();
    struct Case {
        std::string name;
        bool logged_in;
        std::size_t requests;
        bool closes;
    };
    const Case cases[] = {
        {"before login, at the cap", false, MAX_REQUESTS_PER_MESSAGE_BEFORE_LOGIN, false},
        {"before login, over the cap", false, MAX_REQUESTS_PER_MESSAGE_BEFORE_LOGIN + 1, true},
        {"after login, at the cap", true, MAX_REQUESTS_PER_MESSAGE, false},
        {"after login, over the cap", true, MAX_REQUESTS_PER_MESSAGE + 1, true},
        {"after login, a flood of daemon.info", true, 65535, true},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = connect();
        if (c.logged_in) sender->login("user", "userpw");
        List requests;
        for (std::size_t i = 0; i < c.requests; ++i)
            requests.push_back(List{static_cast<std::int64_t>(i), "daemon.info", List{}, Map{}});
        sender->send(requests);
        if (c.closes) {
            EXPECT_TRUE(sender->wait_closed());
            // None of the message was answered.
            EXPECT_EQ(sender->answer_ids().size(), c.logged_in ? 1u : 0u);
            EXPECT_EQ(logs_.count(log::WARNING, fmt::format("one message holds {} requests", c.requests)), 1u);
        } else {
            // Waits for the last request's answer, then checks that every request in the message
            // was answered.
            sender->answer(static_cast<std::int64_t>(c.requests - 1));
            EXPECT_EQ(sender->answer_ids().size(), c.requests + (c.logged_in ? 1 : 0));
            EXPECT_FALSE(sender->closed());
        }
        bystander->call(++id, "daemon.info");
        EXPECT_EQ(bystander->answer(id), (List{RPC_RESPONSE, id, get_version()}));
    }
}

TEST_F(RPCServerTest, DeadPeersAreNoticedThroughKeepAlive)
{
    auto client = connect();
    client->round_trip();
    // The server's side of the connection, as the kernel shows it: its
    // timer is keep-alive's (2) once everything sent is acknowledged, and
    // falls due within the idle time.
    const std::string local = fmt::format("0100007F:{:04X}", server_->port());
    const std::string remote = fmt::format("0100007F:{:04X}", client->local_port());
    std::string timer;
    const bool keepalive = loop_.run_until([&] {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, from, to, state, queues;
            // The columns are the slot, local and remote addresses, state, the queue pair, and
            // then the timer field as kind and time left.
            fields >> slot >> from >> to >> state >> queues >> timer;
            if (from == local && to == remote) return timer.starts_with("02:");
        }
        return false;
    });
    ASSERT_TRUE(keepalive) << timer;
    // The time left after "02:" is hex clock ticks; multiplying the idle time by ticks per second
    // gives the bound. For example, 60 s at 100 ticks per second allows at most 6000.
    const long ticks = std::stol(timer.substr(3), nullptr, 16);
    EXPECT_LE(ticks, static_cast<long>(KEEPALIVE_IDLE.count() * sysconf(_SC_CLK_TCK)));
}

TEST(RPCServerStandalone, AnswersForTheLocalClient)
{
    test::VirtualLoop vloop;
    RPCServer server(DEFAULT_RPC_PORT, "", false, false);
    server.register_object(
        "core",
        {{"whoami", AUTH_LEVEL_ADMIN, {{"x", Value(1)}}, [&server](const CallContext& caller, const BoundArgs& a) {
              return make_ready(
                  Value(List{server.get_session_user(caller), server.get_session_auth_level(caller), a[0]}));
          }}});
    const auto method = server.get_object_method("core.whoami");
    // Called directly with no arguments, as the local client: binding fills in x's default.
    const auto result = method->call(CallContext::local(), bind_arguments("core.whoami", method->params, {}, {}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value(), Value(List{"localclient", AUTH_LEVEL_ADMIN, 1}));
    // A default CallContext also resolves to the local client at admin level.
    EXPECT_EQ(server.get_session_user(CallContext{}), "localclient");
    EXPECT_EQ(server.get_session_auth_level(CallContext{}), AUTH_LEVEL_ADMIN);
}

}  // namespace
}  // namespace ostrel::core
