#include "ostrel/core/rpc_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/remote_file_progress.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/tls.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"
#include "tests/support/raw_frames.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct ClientOptions {
    // Any loopback address: the server tells clients apart by address.
    std::string address = "127.0.0.1";
    // A small receive buffer keeps the kernel from taking in much of what
    // the server sends while the client does not read.
    int receive_buffer = 0;
};

// A client speaking the daemon's protocol over real TLS on loopback,
// driven by the same loop as the server.
class TestClient : public OstrelTransferProtocol {
public:
    TestClient(Loop& loop, int port, const ClientOptions& options = {})
        : loop_(loop), tls_(ssl::context::tls_client), stream_(loop.io(), tls_)
    {
        tls_.set_verify_mode(ssl::verify_none);
        auto& socket = stream_.lowest_layer();
        socket.open(tcp::v4());
        if (options.receive_buffer > 0)
            socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
        socket.bind(tcp::endpoint(asio::ip::make_address(options.address), 0));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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

    // A client that stops taking what the server sends.
    void pause_reading() { paused_ = true; }
    void resume_reading()
    {
        paused_ = false;
        if (read_wanted_) read();
    }
    int local_port() const { return stream_.lowest_layer().local_endpoint().port(); }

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
    bool has_answer(const Value& id) const { return find(id) != nullptr; }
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
        read_wanted_ = paused_;
        if (paused_) return;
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
    bool paused_ = false;
    bool read_wanted_ = false;
    boost::system::error_code close_reason_;
    bool writing_ = false;
    int busy_ = 0;
    int syncs_ = 0;
};

// Printable text that zlib can hardly shrink, so that its frames are about
// as large as it is.
std::string incompressible(std::size_t size)
{
    std::mt19937 random(size);
    std::uniform_int_distribution<int> printable('!', '~');
    std::string out(size, ' ');
    for (auto& c : out) c = static_cast<char>(printable(random));
    return out;
}

const char* const AUTH_FILE =
    "localclient:lcpw:10\n"
    "user:userpw:5\n"
    "other:otherpw:5\n"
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
        server_ = std::make_unique<RPCServer>(0, "127.0.0.1", false, true, limits(),
                                              RPCServerManagers{&auth_, &events_});
        server_->register_object("test", test_methods());
    }
    void TearDown() override
    {
        server_.reset();
        fs::remove_all(root_);
    }
    virtual RPCLimits limits() const { return {}; }

    std::unique_ptr<TestClient> connect(const ClientOptions& options = {})
    {
        return std::make_unique<TestClient>(loop_, server_->port(), options);
    }

    // Whether `id` has been answered by now: what the server sent before a
    // round trip has arrived after it.
    bool answered(TestClient& client, const Value& id)
    {
        client.round_trip();
        return client.has_answer(id);
    }
    // The answer to `id` once virtual time has moved on by `wait`.
    List answer_after(TestClient& client, const Value& id, Duration wait)
    {
        loop_.advance(wait);
        return client.answer(id);
    }
    // Expects the answer to `id` `wait` from now: not just before, but
    // just after. Time is then a little past it.
    void expect_answer_in(TestClient& client, const Value& id, Duration wait)
    {
        const Duration slack(0.01);
        loop_.advance(wait - slack);
        EXPECT_FALSE(answered(client, id)) << id.repr() << " answered before " << wait.count() << " s";
        loop_.advance(2 * slack);
        EXPECT_TRUE(answered(client, id)) << id.repr() << " not answered after " << wait.count() << " s";
    }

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

    // Every torrent the events name is shared, so that every session may
    // hear of it.
    void share_every_torrent()
    {
        events_.set_torrent_audience_lookup([](const std::string&) { return TorrentAudience{"", true}; });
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
    // Virtual time: timers run only when a test moves time on. Sockets
    // are real.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    Loop loop_{clock_};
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
        // Failed logins are answered late, and hold back the next login.
        const WireError error = error_of(answer_after(*client, id, MAX_LOGIN_FAILURE_DELAY));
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

TEST_F(RPCServerTest, FailingCallsThatMayCarryPasskeysAreLoggedWithoutTheirArguments)
{
    auto boom = [](const CallContext&, const BoundArgs&) -> Pending<Value> { throw std::runtime_error("boom"); };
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
    share_every_torrent();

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
    const std::map<std::string, TorrentAudience> torrents{
        {"private", {"user", false}},
        {"shared", {"other", true}},
        {"ownerless", {"", false}},
    };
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
    const RemoteFileProgress progress(loop_, last_whoami_.at(0).as_int());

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

// Request `id` (below 44) to test.echo a list of `count` one-byte integers.
std::string echo_of_integers(std::size_t count, int id = 1)
{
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

    // After login a message may decode to far more than before.
    constexpr std::size_t MANY = 300'000;
    user->send_bytes(test::frame_of_encoding(echo_of_integers(MANY, 2)));
    const List answer = user->answer(2);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[2].as_list(), List(MANY, Value(1)));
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

TEST_F(RPCServerTest, FramesThatCannotBeReadCloseTheConnection)
{
    auto bystander = connect();
    std::string bad_version = OstrelTransferProtocol::encode_frame(List{List{1, "daemon.info", List{}, Map{}}});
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
        const std::size_t warned = logs_.count(log::WARNING, c.logged);
        const std::size_t all_warnings = logs_.count(log::WARNING, "");
        // A good frame behind the bad one in the same write is not answered.
        sender->send_bytes(c.bytes +
                           OstrelTransferProtocol::encode_frame(List{List{"after", "daemon.info", List{}, Map{}}}));
        EXPECT_TRUE(sender->wait_closed());
        const auto reason = sender->close_reason();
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
    const std::size_t sent = LOGGED_MALFORMED_MESSAGES + 7;
    for (std::size_t i = 0; i < sent; ++i) client->send(Value(static_cast<std::int64_t>(i)));
    // Such messages are only dropped: the connection carries on.
    client->call(1, "daemon.info");
    EXPECT_EQ(client->answer(1), (List{RPC_RESPONSE, 1, get_version()}));
    EXPECT_EQ(logs_.count(log::DEBUG, "Received invalid message: type is not tuple"), LOGGED_MALFORMED_MESSAGES);

    client->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return !server_->is_session_valid(0); }));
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
            fields >> slot >> from >> to >> state >> queues >> timer;
            if (from == local && to == remote) return timer.starts_with("02:");
        }
        return false;
    });
    ASSERT_TRUE(keepalive) << timer;
    const long ticks = std::stol(timer.substr(3), nullptr, 16);
    EXPECT_LE(ticks, static_cast<long>(KEEPALIVE_IDLE.count() * sysconf(_SC_CLK_TCK)));
}

class RPCServerLoginTimeoutTest : public RPCServerTest {
protected:
    RPCLimits limits() const override { return RPCLimits{.login_timeout = Duration(0.3)}; }
};

TEST_F(RPCServerLoginTimeoutTest, ConnectionsWithoutLoginAreClosed)
{
    auto user = connect();
    user->login("user", "userpw");
    auto idle = connect();
    idle->call(1, "daemon.info");
    idle->answer(1);
    loop_.advance(Duration(0.25));
    idle->round_trip();
    EXPECT_FALSE(idle->closed());
    loop_.advance(Duration(0.1));
    EXPECT_TRUE(idle->wait_closed());
    // The logged-in session, whose time-out fell due first, stays.
    EXPECT_FALSE(user->closed());
    user->call(1, "test.echo", {1});
    EXPECT_EQ(user->answer(1), (List{RPC_RESPONSE, 1, 1}));
}

List login_request(const Value& id, const std::string& password, const std::string& username = "user")
{
    return List{id, "daemon.login", List{username, password}, Map{{"client_version", get_version()}}};
}

TEST_F(RPCServerTest, FailedLoginsWaitLongerEachTime)
{
    auto guesser = connect();
    auto bystander = connect();
    const double waits[] = {0.5, 1, 2, 4, 8, 10, 10};
    int id = 0;
    for (const double wait : waits) {
        SCOPED_TRACE(wait);
        guesser->send(List{login_request(++id, "guess")});
        // The wait runs on the loop's timers: other clients are served.
        bystander->call(id, "daemon.info");
        EXPECT_EQ(bystander->answer(id), (List{RPC_RESPONSE, id, get_version()}));
        expect_answer_in(*guesser, id, Duration(wait));
        const WireError error = error_of(guesser->answer(id));
        EXPECT_EQ(error.class_name, "BadLoginError");
        EXPECT_EQ(error.args, (List{"Password does not match", "user"}));
    }
    EXPECT_EQ(logs_.count(log::ERROR, "Ostrel client authentication error made from: 127.0.0.1:"), std::size(waits));
}

TEST_F(RPCServerTest, ARightPasswordIsAnsweredAtOnceWhateverOthersGuess)
{
    struct Case {
        std::string label;
        std::string guessers_address;
        std::string guessed_name;
        int guessers;
        std::string username;
        std::string password;
        int level;
    };
    // Everyone local connects from 127.0.0.1, guessers included.
    const Case cases[] = {
        {"guessing the same name from the same address", "127.0.0.1", "user", 8, "user", "userpw", AUTH_LEVEL_NORMAL},
        {"guessing names without an account", "127.0.0.1", "ghost", 8, "other", "otherpw", AUTH_LEVEL_NORMAL},
        {"many guessers elsewhere", "127.0.0.2", "admin", 30, "admin", "adminpw", AUTH_LEVEL_ADMIN},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::unique_ptr<TestClient>> guessers;
        for (int i = 0; i < c.guessers; ++i) {
            guessers.push_back(connect({.address = c.guessers_address}));
            guessers.back()->send(List{login_request(++id, "guess", c.guessed_name)});
            // Checked, and waiting for its answer.
            EXPECT_FALSE(answered(*guessers.back(), id));
        }
        // No time passes: only an answer given at once arrives.
        auto user = connect();
        user->send(List{login_request("right", c.password, c.username)});
        ASSERT_TRUE(answered(*user, "right"));
        EXPECT_EQ(user->answer("right"), (List{RPC_RESPONSE, "right", c.level}));
        EXPECT_FALSE(answered(*guessers.back(), id));
    }
}

TEST_F(RPCServerTest, FailuresOfOneNameAreAnsweredInTurnAcrossConnections)
{
    struct Case {
        std::string label;
        std::vector<std::string> names;
        // When each name's failure is answered, in seconds from the guess.
        std::vector<double> answers;
    };
    const Case cases[] = {
        {"one account, from four addresses", {"user", "user", "user", "user"}, {0.5, 1.5, 3.5, 7.5}},
        {"four accounts", {"other", "admin", "localclient", "nobody"}, {0.5, 0.5, 0.5, 0.5}},
        {"names without an account count as one", {"ghost1", "ghost2", "ghost3"}, {0.5, 1.5, 3.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TimePoint start = loop_.now();
        std::vector<std::unique_ptr<TestClient>> guessers;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            guessers.push_back(connect({.address = "127.0.0." + std::to_string(i + 1)}));
            guessers.back()->send(List{login_request(1, "guess", c.names[i])});
        }
        const Duration slack(0.01);
        std::set<double> due(c.answers.begin(), c.answers.end());
        for (const double at : due) {
            loop_.advance(Duration(at) - Duration(loop_.now() - start) - slack);
            for (std::size_t i = 0; i < c.names.size(); ++i)
                if (c.answers[i] >= at) EXPECT_FALSE(answered(*guessers[i], 1)) << i << " before " << at;
            loop_.advance(2 * slack);
            for (std::size_t i = 0; i < c.names.size(); ++i)
                if (c.answers[i] <= at) EXPECT_TRUE(answered(*guessers[i], 1)) << i << " after " << at;
        }
        for (std::size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(error_of(guessers[i]->answer(1)).class_name, "BadLoginError") << i;
    }
}

TEST_F(RPCServerTest, ARightPasswordDoesNotWaitForTheFailuresQueuedForItsName)
{
    auto first = connect();
    auto second = connect();
    auto third = connect();
    for (auto* guesser : {first.get(), second.get(), third.get()}) guesser->send(List{login_request(1, "guess")});
    // Answered at 0.5 s, 1.5 s and 3.5 s.
    loop_.advance(Duration(0.51));
    ASSERT_TRUE(answered(*first, 1));
    EXPECT_FALSE(answered(*second, 1));
    // Not even on a connection that failed before.
    first->send(List{login_request(2, "userpw")});
    ASSERT_TRUE(answered(*first, 2));
    EXPECT_EQ(first->answer(2), (List{RPC_RESPONSE, 2, AUTH_LEVEL_NORMAL}));
    EXPECT_FALSE(answered(*second, 1));
    EXPECT_FALSE(answered(*third, 1));
}

TEST_F(RPCServerTest, LoginsSentTogetherOnOneConnectionAreConsideredInTurn)
{
    // Each once the answer before it is due: at 0.5 s, 1.5 s and 3.5 s. The
    // right password then gets in at once.
    auto pipelined = connect();
    pipelined->send(List{login_request(1, "guess"), login_request(2, "guess"), login_request(3, "guess"),
                         login_request(4, "userpw")});
    expect_answer_in(*pipelined, 1, Duration(0.5));
    expect_answer_in(*pipelined, 2, Duration(0.99));
    EXPECT_FALSE(pipelined->has_answer(4));
    expect_answer_in(*pipelined, 3, Duration(1.99));
    EXPECT_EQ(pipelined->answer(4), (List{RPC_RESPONSE, 4, AUTH_LEVEL_NORMAL}));
}

// Limits small enough for tests to reach.
class RPCServerSmallLimitsTest : public RPCServerTest {
protected:
    static constexpr std::size_t PAUSE = 64 * 1024;
    static constexpr std::size_t RESUME = 16 * 1024;
    static constexpr std::size_t CEILING = 16 * 1024 * 1024;

    RPCLimits limits() const override
    {
        RPCLimits limits;
        // Long enough for the eviction log's minute to pass.
        limits.login_timeout = Duration(600);
        limits.max_unauthenticated_connections = 3;
        limits.max_unauthenticated_per_address = 2;
        limits.max_pending_requests = 4;
        limits.queued_bytes_pause_reading = PAUSE;
        limits.queued_bytes_resume_reading = RESUME;
        limits.max_queued_bytes = CEILING;
        limits.login_failure_names = 1;
        return limits;
    }

    // A logged-in client that asked for TorrentAddedEvent and then stopped
    // reading. Its small receive buffer keeps the kernel from taking in
    // much of what is sent to it.
    std::unique_ptr<TestClient> stalled_listener()
    {
        auto client = connect({.receive_buffer = 16 * 1024});
        client->login("user", "userpw");
        client->call("interest", "daemon.set_event_interest", {List{"TorrentAddedEvent"}});
        client->answer("interest");
        client->pause_reading();
        return client;
    }
};

// The most a socket's send buffer may grow to.
std::size_t kernel_send_buffer_max()
{
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, max = 0;
    wmem >> low >> initial >> max;
    return max;
}

TEST_F(RPCServerSmallLimitsTest, AClientThatStopsReadingIsDroppedAtTheQueueCeiling)
{
    auto stalled = stalled_listener();  // session 0
    auto bystander = connect();         // session 1
    const std::string payload = incompressible(256 * 1024);
    // Beyond the kernel's buffers, the rest piles up in the server.
    for (int sent = 0; server_->is_session_valid(0) && sent < 200; ++sent) {
        server_->emit_event(TorrentAddedEvent(payload, false));
        if (const auto load = server_->connection_load(0)) {
            EXPECT_LE(load->queued_bytes, CEILING);
        }
        loop_.run_ready();
    }
    EXPECT_FALSE(server_->is_session_valid(0));
    EXPECT_EQ(logs_.count(log::WARNING, fmt::format("more would pass the limit of {}", CEILING)), 1u);
    bystander->call(1, "daemon.info");
    EXPECT_EQ(bystander->answer(1), (List{RPC_RESPONSE, 1, get_version()}));
    // What the dropped connection held is freed.
    EXPECT_TRUE(loop_.run_until([&] { return server_->load().connections == 1; }));
}

TEST_F(RPCServerSmallLimitsTest, AFullWriteQueueStopsReadingUntilItDrains)
{
    auto stalled = stalled_listener();  // session 0
    auto bystander = connect();
    // More than the kernel takes in, so that a good part stays queued.
    const std::string payload = incompressible(256 * 1024);
    const std::size_t burst = kernel_send_buffer_max() + 2 * 1024 * 1024;
    ASSERT_LT(burst, CEILING);
    std::size_t events = 0;
    for (std::size_t queued = 0; queued < burst; queued += payload.size(), ++events)
        server_->emit_event(TorrentAddedEvent(payload, false));
    EXPECT_TRUE(server_->connection_load(0)->reading_paused);

    stalled->call("held", "test.wait", {"held"});
    bystander->round_trip();
    bystander->round_trip();
    EXPECT_FALSE(waiting_.contains("held"));
    const RPCConnectionLoad load = *server_->connection_load(0);
    EXPECT_TRUE(load.reading_paused);
    EXPECT_GT(load.queued_bytes, RESUME);
    EXPECT_LE(load.queued_bytes, CEILING);

    // Once the client reads again the queue drains, and its request is
    // read.
    stalled->resume_reading();
    release("held");
    EXPECT_EQ(stalled->answer("held"), (List{RPC_RESPONSE, "held", "held"}));
    EXPECT_EQ(stalled->events().size(), events);
    EXPECT_FALSE(stalled->closed());
}

TEST_F(RPCServerSmallLimitsTest, ManyPendingRequestsStopReadingUntilAnswered)
{
    auto client = connect();  // session 0
    auto bystander = connect();
    client->login("user", "userpw");
    const int sent = 10;
    const auto key = [](int k) { return "k" + std::to_string(k); };
    std::string frames;
    for (int k = 0; k < sent; ++k)
        frames += OstrelTransferProtocol::encode_frame(List{List{k, "test.wait", List{key(k)}, Map{}}});
    // One write, read by the server at once.
    client->send_bytes(frames);
    ASSERT_TRUE(loop_.run_until([&] { return waiting_.size() >= 4; }));
    bystander->round_trip();
    EXPECT_EQ(waiting_.size(), 4u);
    const RPCConnectionLoad load = *server_->connection_load(0);
    EXPECT_EQ(load.pending_requests, 4u);
    EXPECT_TRUE(load.reading_paused);
    EXPECT_GT(load.buffered_bytes, 0u);

    // Reading goes on once half of them are answered.
    release(key(0));
    release(key(1));
    ASSERT_TRUE(loop_.run_until([&] { return waiting_.size() >= 6; }));
    EXPECT_EQ(waiting_.size(), 6u);
    for (int k = 2; k < sent; ++k) release(key(k));
    client->answer(sent - 1);
    std::vector<Value> expected{"login"};
    for (int k = 0; k < sent; ++k) expected.emplace_back(k);
    EXPECT_EQ(client->answer_ids(), expected);
}

TEST_F(RPCServerSmallLimitsTest, AtTheCapsTheOldestConnectionWithoutLoginMakesRoom)
{
    auto first = connect();  // session 0
    const int first_port = first->local_port();
    auto second = connect();  // session 1
    // Two from 127.0.0.1 wait for a login: the newcomer is taken, the
    // oldest of them goes.
    auto third = connect();  // session 2
    EXPECT_FALSE(third->closed());
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(logs_.count(log::WARNING,
                          "Closing the oldest connection not logged in, from 127.0.0.1:" + std::to_string(first_port) +
                              ", to admit one from 127.0.0.1: 2 connections from there wait for a login (the limit "
                              "is 2)"),
              1u);
    auto other = connect({.address = "127.0.0.2"});  // session 3
    // Three wait in all: the address holding the most gives up its oldest.
    auto fourth = connect({.address = "127.0.0.3"});  // session 4
    EXPECT_FALSE(fourth->closed());
    EXPECT_TRUE(second->wait_closed());
    EXPECT_FALSE(other->closed());
    EXPECT_EQ(server_->load().unauthenticated, 3u);
    // At most a line a minute; the next one tells how many went unlogged.
    EXPECT_EQ(logs_.count(log::WARNING, "Closing the oldest connection"), 1u);

    // A logged-in session is never closed for room; among addresses
    // holding as many, the one whose connection came first gives it up.
    third->login("user", "userpw");
    auto fifth = connect();  // session 5
    loop_.advance(Duration(60));
    auto sixth = connect({.address = "127.0.0.4"});  // session 6
    EXPECT_TRUE(other->wait_closed());
    EXPECT_EQ(logs_.count(log::WARNING,
                          "3 connections wait for a login (the limit is 3), 1 of them from 127.0.0.2 (2 closed for "
                          "room since the last such line)"),
              1u);
    for (auto* open : {third.get(), fourth.get(), fifth.get(), sixth.get()}) {
        open->call("info", "daemon.info");
        EXPECT_EQ(open->answer("info"), (List{RPC_RESPONSE, "info", get_version()}));
    }
    third->call(1, "test.echo", {1});
    EXPECT_EQ(third->answer(1), (List{RPC_RESPONSE, 1, 1}));
    EXPECT_EQ(server_->load().unauthenticated, 3u);

    // A close frees a place, and the connection is freed.
    fourth->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return server_->load().connections == 3; }));
    EXPECT_EQ(server_->load().unauthenticated, 2u);
    auto seventh = connect({.address = "127.0.0.5"});
    EXPECT_FALSE(seventh->closed());
    seventh->round_trip();
    EXPECT_FALSE(fifth->closed());
    EXPECT_FALSE(sixth->closed());
}

TEST_F(RPCServerSmallLimitsTest, AConnectionKeepsItsFailuresWhenItsNameIsForgotten)
{
    auto first = connect();
    auto second = connect();
    first->send(List{login_request(1, "guess", "user")});
    expect_answer_in(*first, 1, Duration(0.5));
    // The table holds one name here: this one pushes out the first.
    second->send(List{login_request(1, "guess", "other")});
    expect_answer_in(*second, 1, Duration(0.5));
    EXPECT_EQ(server_->load().login_failure_names, 1u);
    first->send(List{login_request(2, "guess", "user")});
    expect_answer_in(*first, 2, Duration(1));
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
