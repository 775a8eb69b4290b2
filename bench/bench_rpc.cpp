// Round-trip latency of `daemon.info` through the real RPC server over TLS,
// against a bare TLS echo of a message of the same size, on the same
// loopback, in the same run.
//
// The RPC server runs on its own loop thread; the echo server on another
// thread with a plain io_context. The clients (1, then 50 at once, each its
// own TLS connection) run on the main thread and keep one request in flight
// each, so every sample is one whole round trip.
//
//     bench_rpc [round trips per client, 1 client] [round trips per client, 50 clients]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/tls.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench_rpc: %s\n", what.c_str());
    std::exit(1);
}

// With BENCH_RPC_LOG set, every log record goes to standard error.
struct StderrLog : ostrel::log::Handler {
    void emit(const ostrel::log::Record&, const std::string& line) override
    {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::string_view kind() const override { return "stderr"; }
};

// The RPC server on its own loop thread, as the daemon runs it.
class RPCServerThread {
public:
    RPCServerThread()
    {
        std::promise<int> port;
        auto started = port.get_future();
        thread_ = std::thread([this, &port] {
            try {
                ostrel::Loop loop;
                ostrel::core::EventManager events;
                ostrel::core::AuthManager auth;
                auth.start();
                // No login: the clients only ask what any peer may, and
                // must not be timed out while the run lasts. All 50 of them
                // come from one address.
                ostrel::core::RPCLimits limits;
                limits.login_timeout = ostrel::Duration(24 * 3600);
                limits.max_unauthenticated_per_address = 64;
                ostrel::core::RPCServer server(0, "127.0.0.1", false, true, limits, {&auth, &events});
                loop.add_shutdown_trigger([&server] { return server.stop(); });
                loop_ = &loop;
                port.set_value(server.port());
                // As the daemon runs it.
                loop.run();
            } catch (...) {
                port.set_exception(std::current_exception());
            }
        });
        try {
            port_ = started.get();
        } catch (const std::exception& e) {
            thread_.join();
            fail(std::string("RPC server did not start: ") + e.what());
        }
    }
    ~RPCServerThread()
    {
        loop_->call_soon_threadsafe([loop = loop_] { loop->stop(); });
        thread_.join();
    }
    int port() const { return port_; }

private:
    ostrel::Loop* loop_ = nullptr;
    std::thread thread_;
    int port_ = 0;
};

// A TLS server with the daemon's TLS settings that sends back every byte
// it reads.
class EchoServerThread {
public:
    explicit EchoServerThread(const fs::path& ssl_dir)
        : tls_(ostrel::get_context_factory(ssl_dir / "daemon.cert", ssl_dir / "daemon.pkey").release()),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServerThread()
    {
        io_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket socket, ssl::context& tls) : stream(std::move(socket), tls) {}
        void start()
        {
            stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](const auto& ec) {
                if (!ec) self->read();
            });
        }
        void read()
        {
            stream.async_read_some(asio::buffer(buffer), [self = shared_from_this()](const auto& ec, std::size_t n) {
                if (ec) return;
                asio::async_write(self->stream, asio::buffer(self->buffer.data(), n),
                                  [self](const auto& write_ec, std::size_t) {
                                      if (!write_ec) self->read();
                                  });
            });
        }
        ssl::stream<tcp::socket> stream;
        std::array<char, 64 * 1024> buffer{};
    };

    void accept()
    {
        acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (!ec) {
                socket.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(socket), tls_)->start();
            }
            accept();
        });
    }

    asio::io_context io_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// One client connection that measures round trips one at a time.
class Connection {
public:
    Connection(asio::io_context& io, ssl::context& tls, int port) : stream_(io, tls)
    {
        stream_.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        stream_.lowest_layer().set_option(tcp::no_delay(true));
        stream_.handshake(ssl::stream_base::client);
    }
    virtual ~Connection() = default;

    // Makes `count` round trips, appending each one's time to `samples`
    // once `warmup` unrecorded ones have gone; calls `done` after the last.
    void run(int warmup, int count, std::vector<double>* samples, std::function<void()> done)
    {
        warmup_ = warmup;
        left_ = warmup + count;
        samples_ = samples;
        done_ = std::move(done);
        next();
    }

protected:
    virtual void send_request() = 0;

    // One round trip has ended.
    void answered()
    {
        const double took = micros_since(sent_at_);
        if (warmup_ > 0) {
            --warmup_;
        } else {
            samples_->push_back(took);
        }
        next();
    }
    void next()
    {
        if (left_ == 0) {
            done_();
            return;
        }
        --left_;
        sent_at_ = Clock::now();
        send_request();
    }

    ssl::stream<tcp::socket> stream_;

private:
    int warmup_ = 0;
    int left_ = 0;
    std::vector<double>* samples_ = nullptr;
    std::function<void()> done_;
    Clock::time_point sent_at_;
};

// Asks daemon.info over the daemon's own framing.
class RPCConnection : public Connection, private ostrel::OstrelTransferProtocol {
public:
    using Connection::Connection;

    static std::string request_frame(std::int64_t id)
    {
        return encode_frame(ostrel::List{ostrel::List{id, "daemon.info", ostrel::List{}, ostrel::Map{}}});
    }

protected:
    void send_request() override
    {
        expected_ = ++id_;
        transfer_message(ostrel::List{ostrel::List{expected_, "daemon.info", ostrel::List{}, ostrel::Map{}}});
        if (!reading_) read();
    }

private:
    void message_received(ostrel::Value message) override
    {
        const auto& reply = message.as_list();
        if (reply.at(0) != ostrel::Value(ostrel::core::RPC_RESPONSE) || reply.at(1) != ostrel::Value(expected_))
            fail("unexpected answer " + message.repr());
        answered();
    }
    void write_frame(std::string frame) override
    {
        frame_ = std::move(frame);
        asio::async_write(stream_, asio::buffer(frame_), [](const boost::system::error_code& ec, std::size_t) {
            if (ec) fail("RPC write: " + ec.message());
        });
    }
    void read()
    {
        reading_ = true;
        stream_.async_read_some(asio::buffer(buffer_), [this](const boost::system::error_code& ec, std::size_t n) {
            if (ec) fail("RPC read: " + ec.message());
            if (!data_received(std::string_view(buffer_.data(), n))) fail("RPC answer refused");
            read();
        });
    }

    std::int64_t id_ = 0;
    std::int64_t expected_ = 0;
    bool reading_ = false;
    std::string frame_;
    std::array<char, 64 * 1024> buffer_{};
};

// Sends a fixed message and waits for all of it to come back.
class EchoConnection : public Connection {
public:
    EchoConnection(asio::io_context& io, ssl::context& tls, int port, std::string message)
        : Connection(io, tls, port), message_(std::move(message)), reply_(message_.size(), '\0')
    {
    }

protected:
    void send_request() override
    {
        asio::async_write(stream_, asio::buffer(message_), [this](const boost::system::error_code& ec, std::size_t) {
            if (ec) fail("echo write: " + ec.message());
            asio::async_read(stream_, asio::buffer(reply_),
                             [this](const boost::system::error_code& read_ec, std::size_t) {
                                 if (read_ec) fail("echo read: " + read_ec.message());
                                 if (reply_ != message_) fail("echo answered other bytes");
                                 answered();
                             });
        });
    }

private:
    std::string message_;
    std::string reply_;
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
    };
    return {at(0.50), at(0.99)};
}

// Connects `clients` connections, runs them all at once and answers the
// latencies of every measured round trip.
template <typename Make>
Percentiles measure(int clients, int rounds, Make make, std::size_t* sample_count)
{
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < clients; ++i) connections.push_back(make(io, tls));
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(clients) * static_cast<std::size_t>(rounds));
    const int warmup = std::max(10, rounds / 10);
    // The RPC connections keep a read pending, so the run ends when the
    // last connection has made its round trips.
    int running = clients;
    for (auto& c : connections)
        c->run(warmup, rounds, &samples, [&] {
            if (--running == 0) io.stop();
        });
    io.run();
    if (samples.size() != static_cast<std::size_t>(clients) * static_cast<std::size_t>(rounds))
        fail("some round trips did not finish");
    *sample_count = samples.size();
    return percentiles(std::move(samples));
}

}  // namespace

int main(int argc, char** argv)
{
    const int single_rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int concurrent_rounds = argc > 2 ? std::atoi(argv[2]) : 400;
    if (single_rounds <= 0 || concurrent_rounds <= 0) fail("round counts must be positive");

    if (std::getenv("BENCH_RPC_LOG")) {
        ostrel::log::root().set_level(ostrel::log::GARBAGE);
        ostrel::log::add_handler(std::make_shared<StderrLog>());
    }
    std::string pattern = (fs::temp_directory_path() / "ostrel-bench-rpc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    const fs::path config = pattern;
    {
        if (!ostrel::set_config_dir(config.string())) fail("cannot use the temporary folder as configuration");
        ostrel::check_ssl_keys();
        std::ofstream(config / "auth") << "localclient:benchpw:10\n";

        RPCServerThread rpc;
        EchoServerThread echo(config / "ssl");
        // The echo carries as many bytes as one daemon.info request.
        const std::string message = RPCConnection::request_frame(1);

        std::printf("daemon.info over TLS against a bare TLS echo of %zu bytes, 127.0.0.1\n", message.size());
        std::printf("%-10s %-22s %10s %10s %9s\n", "clients", "what", "p50 (us)", "p99 (us)", "samples");
        for (const int clients : {1, 50}) {
            const int rounds = clients == 1 ? single_rounds : concurrent_rounds;
            std::size_t n_echo = 0, n_rpc = 0;
            const auto bare = measure(
                clients, rounds,
                [&](asio::io_context& io, ssl::context& tls) -> std::unique_ptr<Connection> {
                    return std::make_unique<EchoConnection>(io, tls, echo.port(), message);
                },
                &n_echo);
            const auto rpc_latency = measure(
                clients, rounds,
                [&](asio::io_context& io, ssl::context& tls) -> std::unique_ptr<Connection> {
                    return std::make_unique<RPCConnection>(io, tls, rpc.port());
                },
                &n_rpc);
            std::printf("%-10d %-22s %10.1f %10.1f %9zu\n", clients, "bare TLS echo", bare.p50, bare.p99, n_echo);
            std::printf("%-10d %-22s %10.1f %10.1f %9zu\n", clients, "daemon.info RPC", rpc_latency.p50,
                        rpc_latency.p99, n_rpc);
            std::printf("%-10d %-22s %9.2fx %9.2fx\n", clients, "ratio (RPC / echo)", rpc_latency.p50 / bare.p50,
                        rpc_latency.p99 / bare.p99);
        }
    }
    std::error_code ignored;
    fs::remove_all(config, ignored);
    return 0;
}
