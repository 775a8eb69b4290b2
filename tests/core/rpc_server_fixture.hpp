// The RPC server tests' client and fixture: a TLS client that speaks the
// daemon's framing, and a server on a free local port with accounts, an
// event manager and a table of test methods, on virtual time.
#pragma once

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
#include "ostrel/core/rpc_server.hpp"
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
inline std::string incompressible(std::size_t size)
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

inline WireError error_of(const List& message)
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
        server_ =
            std::make_unique<RPCServer>(0, "127.0.0.1", false, true, limits(), RPCServerManagers{&auth_, &events_});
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
            // Answers its value encoded where it is made, after `room`
            // bytes of room, except "plain", which the plain call answers;
            // "refused" fails the encoded answer and "broken" throws before
            // making one.
            {"encoded",
             AUTH_LEVEL_NORMAL,
             {{"value"}, {"room", 0}},
             [](const CallContext&, const BoundArgs& a) {
                 return make_ready(Value(List{"plain", a[0]}));
             },
             [](const CallContext&, const BoundArgs& a) -> std::optional<Pending<EncodedValue>> {
                 const std::string how = a[0].string_or();
                 if (how == "plain") return std::nullopt;
                 if (how == "broken") throw InvalidTorrentError("not encoded");
                 if (how == "refused") return make_failed<EncodedValue>(Failure(KeyError("refused")));
                 const auto room = static_cast<std::size_t>(a[1].as_int());
                 return make_ready(
                     EncodedValue{std::make_shared<std::string>(std::string(room, 'r') + vexpack::dumps(a[0])), room});
             }},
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

}  // namespace
}  // namespace ostrel::core
