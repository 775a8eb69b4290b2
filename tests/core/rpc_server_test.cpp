#include "ostrel/core/rpc_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/core/remote_file_progress.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"
#include "ostrel/platform/tls.hpp"
#include "ostrel/platform/version.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A client speaking the daemon's protocol over real TLS on loopback,
// driven by the same loop as the server.
class TestClient : public OstrelTransferProtocol {
public:
    TestClient(Loop& loop, int port) : loop_(loop), tls_(ssl::context::tls_client), stream_(loop.io(), tls_)
    {
        tls_.set_verify_mode(ssl::verify_none);
        stream_.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ++busy_;
        stream_.async_handshake(ssl::stream_base::client, [this](const boost::system::error_code& ec) {
            --busy_;
            if (ec) {
                closed_ = true;
                return;
            }
            ready_ = true;
            read();
        });
        loop_.run_until([this] { return ready_ || closed_; });
    }
    ~TestClient() override
    {
        disconnect();
        loop_.run_until([this] { return busy_ == 0; }, Duration(5));
    }

    void disconnect()
    {
        boost::system::error_code ignored;
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
    }

    void call(const Value& id, const std::string& method, List args = {}, Map kwargs = {})
    {
        send(List{List{id, method, std::move(args), std::move(kwargs)}});
    }
    void send(const Value& message) { transfer_message(message); }
    void send_bytes(std::string bytes) { write_frame(std::move(bytes)); }

    // The response or error message answering `id`, once it has arrived.
    List answer(const Value& id)
    {
        loop_.run_until([&] { return find(id) != nullptr || closed_; });
        const List* found = find(id);
        EXPECT_NE(found, nullptr) << "no answer to request " << id.repr();
        return found ? *found : List{};
    }
    int login(const std::string& username, const std::string& password, const Value& id = "login")
    {
        call(id, "daemon.login", {username, password}, {{"client_version", get_version()}});
        const List reply = answer(id);
        EXPECT_EQ(reply.at(0), Value(RPC_RESPONSE)) << Value(reply).repr();
        return reply.at(0) == Value(RPC_RESPONSE) ? static_cast<int>(reply.at(2).as_int()) : -1;
    }
    // Everything the server sent before this round trip has arrived after it.
    void round_trip()
    {
        const Value id = "sync-" + std::to_string(++syncs_);
        call(id, "daemon.info");
        answer(id);
    }
    bool wait_closed()
    {
        return loop_.run_until([this] { return closed_; });
    }
    bool closed() const { return closed_; }
    // Why reading ended; empty when this side refused the data.
    boost::system::error_code close_reason() const { return close_reason_; }

    std::vector<List> events() const
    {
        std::vector<List> out;
        for (const auto& m : messages_)
            if (m.at(0) == Value(RPC_EVENT)) out.push_back(m);
        return out;
    }
    // The ids of the answers, in order of arrival.
    std::vector<Value> answer_ids() const
    {
        std::vector<Value> out;
        for (const auto& m : messages_)
            if (m.at(0) != Value(RPC_EVENT)) out.push_back(m.at(1));
        return out;
    }

protected:
    void message_received(Value message) override { messages_.push_back(message.as_list()); }
    void write_frame(std::string frame) override
    {
        queue_.push_back(std::move(frame));
        if (!writing_) write_next();
    }

private:
    const List* find(const Value& id) const
    {
        for (const auto& m : messages_)
            if (m.at(0) != Value(RPC_EVENT) && m.at(1) == id) return &m;
        return nullptr;
    }
    void read()
    {
        ++busy_;
        stream_.async_read_some(asio::buffer(buffer_), [this](const boost::system::error_code& ec, std::size_t n) {
            --busy_;
            if (ec || !data_received(std::string_view(buffer_.data(), n))) {
                close_reason_ = ec;
                closed_ = true;
                return;
            }
            read();
        });
    }
    void write_next()
    {
        writing_ = true;
        ++busy_;
        asio::async_write(stream_, asio::buffer(queue_.front()),
                          [this](const boost::system::error_code& ec, std::size_t) {
                              --busy_;
                              writing_ = false;
                              if (ec) return;
                              queue_.pop_front();
                              if (!queue_.empty()) write_next();
                          });
    }

    Loop& loop_;
    ssl::context tls_;
    ssl::stream<tcp::socket> stream_;
    std::array<char, 64 * 1024> buffer_{};
    std::deque<std::string> queue_;
    std::vector<List> messages_;
    bool ready_ = false;
    bool closed_ = false;
    boost::system::error_code close_reason_;
    bool writing_ = false;
    int busy_ = 0;
    int syncs_ = 0;
};

const char* const AUTH_FILE =
    "localclient:lcpw:10\n"
    "user:userpw:5\n"
    "admin:adminpw:10\n"
    "nobody:npw:0\n";

// The error class name and arguments of an error message.
struct WireError {
    std::string class_name;
    List args;
};

WireError error_of(const List& message)
{
    EXPECT_EQ(message.size(), 6u) << Value(message).repr();
    if (message.size() != 6 || message[0] != Value(RPC_ERROR)) return {};
    EXPECT_TRUE(message[4].is_map());
    EXPECT_TRUE(message[5].is_string());
    return {message[2].as_string(), message[3].as_list()};
}

class RPCServerTest : public ::testing::Test {
protected:
    // One key and certificate for the whole suite: generating them is slow.
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::temp_directory_path() / "ostrel-rpckeys-XXXXXX").string();
        keys_ = ::mkdtemp(pattern.data());
        ASSERT_TRUE(set_config_dir(keys_.string()));
        check_ssl_keys();
    }
    static void TearDownTestSuite() { fs::remove_all(keys_); }

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "ostrel-rpc-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::copy(keys_ / "ssl", root_ / "ssl", fs::copy_options::recursive);
        ASSERT_TRUE(set_config_dir(root_.string()));
        std::ofstream(root_ / "auth") << AUTH_FILE;
        auth_.start();
        server_ = std::make_unique<RPCServer>(0, "127.0.0.1", false, true, login_timeout());
        server_->register_object("test", test_methods());
    }
    void TearDown() override
    {
        server_.reset();
        fs::remove_all(root_);
    }
    virtual Duration login_timeout() const { return DEFAULT_LOGIN_TIMEOUT; }

    std::unique_ptr<TestClient> connect() { return std::make_unique<TestClient>(loop_, server_->port()); }

    // Methods whose answers the tests control.
    MethodTable test_methods()
    {
        auto ok = [](const CallContext&, const BoundArgs&) { return make_ready(Value("ok")); };
        return {
            {"echo",
             AUTH_LEVEL_NORMAL,
             {{"value"}},
             [](const CallContext&, const BoundArgs& a) { return make_ready(a[0]); }},
            {"public", AUTH_LEVEL_NONE, {}, ok},
            {"admin_only", AUTH_LEVEL_ADMIN, {}, ok},
            {"wait",
             AUTH_LEVEL_NORMAL,
             {{"key"}},
             [this](const CallContext&, const BoundArgs& a) { return waiting(a[0].as_string()); }},
            // Tells who called, as seen when the answer is made.
            {"whoami",
             AUTH_LEVEL_NORMAL,
             {{"key"}},
             [this](const CallContext& caller, const BoundArgs& a) {
                 return waiting(a[0].as_string()).then([this, caller](const Value&) {
                     last_whoami_ = List{server_->get_session_id(caller), server_->get_session_user(caller),
                                         server_->get_session_auth_level(caller)};
                     return Value(last_whoami_);
                 });
             }},
            {"fail_family",
             AUTH_LEVEL_NORMAL,
             {},
             [](const CallContext&, const BoundArgs&) -> Pending<Value> { throw InvalidTorrentError("bad torrent"); }},
            {"fail_other",
             AUTH_LEVEL_NORMAL,
             {},
             [](const CallContext&, const BoundArgs&) -> Pending<Value> { throw std::runtime_error("boom"); }},
            {"fail_later",
             AUTH_LEVEL_NORMAL,
             {},
             [](const CallContext&, const BoundArgs&) { return make_failed<Value>(Failure(KeyError("abc"))); }},
            // Beyond what the wire can carry.
            {"unsendable",
             AUTH_LEVEL_NORMAL,
             {},
             [](const CallContext&, const BoundArgs&) { return make_ready(Value(BigInt{std::string(70, '9')})); }},
        };
    }
    Pending<Value> waiting(const std::string& key)
    {
        Pending<Value> p;
        waiting_.emplace(key, p);
        return p;
    }
    void release(const std::string& key)
    {
        ASSERT_TRUE(loop_.run_until([&] { return waiting_.contains(key); }));
        waiting_.at(key).resolve(Value(key));
    }

    EventHandlerPtr record_event(const std::string& name)
    {
        auto handler = make_event_handler("recorder", [this, name](const List& args) {
            local_events_.push_back({name, args});
        });
        events_.register_event_handler(name, handler);
        return handler;
    }

    inline static fs::path keys_;
    fs::path root_;
    test::LogCapture logs_;
    Loop loop_;
    EventManager events_;
    AuthManager auth_;
    std::unique_ptr<RPCServer> server_;
    std::map<std::string, Pending<Value>> waiting_;
    List last_whoami_;
    std::vector<std::pair<std::string, List>> local_events_;
};

TEST_F(RPCServerTest, InfoAndLevelZeroMethodsWorkBeforeLogin)
{
    auto client = connect();
    client->call(0, "daemon.info");
    EXPECT_EQ(client->answer(0), (List{RPC_RESPONSE, 0, get_version()}));
    client->call(1, "test.public");
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, "ok"}));

    client->call(2, "test.echo", {5});
    const WireError error = error_of(client->answer(2));
    EXPECT_EQ(error.class_name, "NotAuthorizedError");
    EXPECT_EQ(error.args, (List{0, 5}));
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
        const WireError error = error_of(client->answer(id));
        EXPECT_EQ(error.class_name, c.class_name);
        ASSERT_GE(error.args.size(), c.error_args.size());
        EXPECT_EQ(List(error.args.begin(), error.args.begin() + c.error_args.size()), c.error_args);
    }
    EXPECT_EQ(logs_.count(log::ERROR, "Ostrel client authentication error made from: 127.0.0.1:"), 2u);
    for (const auto& line : logs_.lines()) {
        EXPECT_EQ(line.message.find("wrongpass"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("userpw"), std::string::npos) << line.message;
    }
    // Still not logged in.
    client->call(++id, "test.echo", {1});
    EXPECT_EQ(error_of(client->answer(id)).args, (List{0, 5}));
}

TEST_F(RPCServerTest, LevelZeroLoginIsAnsweredThenClosed)
{
    auto client = connect();
    client->call(1, "daemon.login", {"nobody", "npw"}, {{"client_version", get_version()}});
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, 0}));
    EXPECT_TRUE(client->wait_closed());
}

TEST_F(RPCServerTest, RequestsOfOneMessageAreAnsweredIndependently)
{
    auto client = connect();
    client->login("user", "userpw");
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
        if (c.class_name == "WrappedException") {
            EXPECT_EQ(error.args.size(), 3u);
        }
        ASSERT_GE(error.args.size(), c.error_args.size());
        EXPECT_EQ(List(error.args.begin(), error.args.begin() + c.error_args.size()), c.error_args);
    }
    EXPECT_EQ(logs_.count(log::ERROR, "Exception calling RPC request: runtime_error: boom"), 1u);
    EXPECT_EQ(logs_.count(log::ERROR, "Exception calling RPC request: InvalidTorrentError"), 0u);
    EXPECT_GE(logs_.count(log::WARNING, "An exception occurred while sending RPC_ERROR to client. Wrapping it"), 5u);
}

TEST_F(RPCServerTest, MalformedMessagesAreDroppedUnanswered)
{
    auto client = connect();
    client->send(Value(5));
    client->send(List{});
    client->send(List{List{1, "daemon.info"}, Value("junk"), List{2, "daemon.info", List{}, Map{}}});
    client->call(3, "daemon.info");
    client->answer(3);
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
    for (auto* c : {interested.get(), anonymous.get()}) {
        c->call("interest", "daemon.set_event_interest", {List{"TorrentAddedEvent"}});
        EXPECT_EQ(c->answer("interest"), (List{RPC_RESPONSE, "interest", true}));
    }
    record_event("TorrentAddedEvent");

    events_.emit(TorrentAddedEvent("abc", false));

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
    const RemoteFileProgress progress(loop_, *server_, last_whoami_.at(0).as_int());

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
}

TEST_F(RPCServerTest, SessionsHearOfAnEventBeforeLocalHandlersRun)
{
    auto client = connect();
    client->login("user", "userpw");
    client->call("interest", "daemon.set_event_interest", {List{"TorrentAddedEvent", "TorrentRemovedEvent"}});
    client->answer("interest");
    // A local handler whose own event would overtake the first one if
    // local handlers ran first.
    events_.register_event_handler("TorrentAddedEvent", make_event_handler("follow-up", [this](const List& args) {
                                       server_->emit_event(TorrentRemovedEvent(args[0].as_string()));
                                   }));
    events_.emit(TorrentAddedEvent("abc", false));
    client->round_trip();
    const auto events = client->events();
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

    server_->emit_event_for_session_id(0, CreateTorrentProgressEvent(1, 4));
    server_->emit_event_for_session_id(99, CreateTorrentProgressEvent(2, 4));
    server_->emit_event_for_session_id(2, CreateTorrentProgressEvent(3, 4));
    server_->emit_event_for_session_id(1, TorrentFinishedEvent("abc"));

    for (auto* c : {first.get(), second.get(), third.get()}) c->round_trip();
    EXPECT_EQ(first->events(), (std::vector<List>{{RPC_EVENT, "CreateTorrentProgressEvent", List{1, 4}}}));
    EXPECT_TRUE(second->events().empty());
    EXPECT_TRUE(third->events().empty());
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
    server_->register_object("zz", {method("b", 5), method("a", 1), method("c", 5)});
    server_->register_object("aa", {method("x", 5)});
    EXPECT_EQ(server_->get_method_list(), (std::vector<std::string>{"zz.a", "zz.b", "zz.c", "aa.x"}));

    // A name registered again keeps its place and takes the new method.
    server_->register_object("zz", {method("b", 10)});
    EXPECT_EQ(server_->get_method_list(), (std::vector<std::string>{"zz.a", "zz.b", "zz.c", "aa.x"}));
    EXPECT_EQ(server_->get_rpc_auth_level("zz.b"), 10);
    EXPECT_EQ(server_->get_rpc_auth_level("zz.a"), 1);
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
    admin->call(2, "test.echo", {1});
    admin->answer(2);

    release("a");
    release("u");
    EXPECT_EQ(user->answer(1).at(2), Value(List{0, "user", 5}));
    EXPECT_EQ(admin->answer(1).at(2), Value(List{1, "admin", 10}));

    // A call that outlives its connection has no user any more, and never
    // the administrator's level.
    user->call(2, "test.whoami", {"late"});
    ASSERT_TRUE(loop_.run_until([&] { return waiting_.contains("late"); }));
    user->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return !server_->is_session_valid(0); }));
    release("late");
    EXPECT_EQ(last_whoami_, (List{0, "", 5}));
}

TEST_F(RPCServerTest, FramesBeforeLoginAreSmall)
{
    auto anonymous = connect();
    std::string header = "\x01";
    const std::uint32_t announced = PRE_LOGIN_MAX_FRAME + 1;
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(announced >> shift & 0xFF);
    anonymous->send_bytes(header);
    EXPECT_TRUE(anonymous->wait_closed());

    // Hexadecimal text of 256 KiB compresses to about half: a frame well
    // beyond the pre-login limit.
    std::string big;
    for (std::size_t i = 0; big.size() < 256 * 1024; ++i) big += fmt::format("{:08x}", i * 2654435761u);
    ASSERT_GT(OstrelTransferProtocol::encode_frame(big).size(), PRE_LOGIN_MAX_FRAME);
    auto user = connect();
    user->login("user", "userpw");
    user->call(1, "test.echo", {big});
    EXPECT_EQ(user->answer(1), (List{RPC_RESPONSE, 1, big}));
}

TEST_F(RPCServerTest, InterestListsAreBounded)
{
    auto client = connect();
    List names;
    for (std::size_t i = 0; i < MAX_INTERESTED_EVENTS; ++i) names.emplace_back("Event" + std::to_string(i));
    client->call(1, "daemon.set_event_interest", {names});
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, true}));
    client->call(2, "daemon.set_event_interest", {List{"OneMore"}});
    EXPECT_EQ(error_of(client->answer(2)).args.at(1), Value("ValueError"));

    const List bad_arguments[] = {List{}, List{"TorrentAddedEvent"}, List{List{1}}};
    int id = 10;
    for (const auto& args : bad_arguments) {
        client->call(++id, "daemon.set_event_interest", args);
        EXPECT_EQ(error_of(client->answer(id)).args.at(1), Value("TypeError"));
    }
}

// A frame header announcing `length` body bytes.
std::string frame_header(std::uint8_t version, std::uint32_t length)
{
    std::string header(1, static_cast<char>(version));
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift & 0xFF);
    return header;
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
        const bool finished = loop_.run_until([&] { return done.load(); });
        runner.join();
        ASSERT_TRUE(finished);
        if (c.accepted) {
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_NE(result.output.find("New, TLSv1.2, Cipher is ECDHE-"), std::string::npos) << result.output;
        } else {
            EXPECT_NE(result.status, 0) << result.output;
            EXPECT_NE(result.output.find("Cipher is (NONE)"), std::string::npos) << result.output;
            // The server's alert, not a local refusal to try.
            EXPECT_NE(result.output.find("alert protocol version"), std::string::npos) << result.output;
        }
    }
}

TEST_F(RPCServerTest, MalformedFramesBeforeLoginCostOnlyWhatTheyMust)
{
    auto bystander = connect();
    std::string bad_version = OstrelTransferProtocol::encode_frame(List{List{1, "daemon.info", List{}, Map{}}});
    bad_version[0] = static_cast<char>(OstrelTransferProtocol::PROTOCOL_VERSION + 1);
    const std::string not_zlib = "this body is no zlib stream";
    struct Case {
        std::string name;
        std::string bytes;
        std::string logged;  // a warning the server gives on reading it
        bool closes;
    };
    const Case cases[] = {
        {"bad version", bad_version, "Received invalid protocol version: 2", false},
        {"undecodable body", frame_header(1, not_zlib.size()) + not_zlib, "Failed to decompress", false},
        {"oversize header", frame_header(1, PRE_LOGIN_MAX_FRAME + 1), "Refusing a frame body", true},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = connect();
        const std::size_t warned = logs_.count(log::WARNING, c.logged);
        sender->send_bytes(c.bytes);
        ASSERT_TRUE(loop_.run_until([&] { return logs_.count(log::WARNING, c.logged) > warned; }));
        if (c.closes) {
            EXPECT_TRUE(sender->wait_closed());
            const auto reason = sender->close_reason();
            EXPECT_TRUE(reason == asio::error::eof || reason == ssl::error::stream_truncated) << reason.message();
        } else {
            sender->call(++id, "daemon.info");
            EXPECT_EQ(sender->answer(id), (List{RPC_RESPONSE, id, get_version()}));
            // The broken frame itself was never answered.
            EXPECT_EQ(sender->answer_ids(), (std::vector<Value>{id}));
            EXPECT_FALSE(sender->closed());
        }
        bystander->call(++id, "daemon.info");
        EXPECT_EQ(bystander->answer(id), (List{RPC_RESPONSE, id, get_version()}));
    }
    EXPECT_FALSE(bystander->closed());
}

class RPCServerLoginTimeoutTest : public RPCServerTest {
protected:
    Duration login_timeout() const override { return Duration(0.3); }
};

TEST_F(RPCServerLoginTimeoutTest, ConnectionsWithoutLoginAreClosed)
{
    auto user = connect();
    user->login("user", "userpw");
    auto idle = connect();
    idle->call(1, "daemon.info");
    idle->answer(1);
    EXPECT_TRUE(idle->wait_closed());
    // The logged-in session, whose time-out fell due first, stays.
    EXPECT_FALSE(user->closed());
    user->call(1, "test.echo", {1});
    EXPECT_EQ(user->answer(1), (List{RPC_RESPONSE, 1, 1}));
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
    const auto result = method->call(CallContext::local(), bind_arguments("core.whoami", method->params, {}, {}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value(), Value(List{"localclient", AUTH_LEVEL_ADMIN, 1}));
    EXPECT_EQ(server.get_session_user(CallContext{}), "localclient");
    EXPECT_EQ(server.get_session_auth_level(CallContext{}), AUTH_LEVEL_ADMIN);
}

}  // namespace
}  // namespace ostrel::core
