#include "ostrel/ui/web/http/http_server.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/log/throttled_log.hpp"
#include "ostrel/platform/tls.hpp"
#include "ostrel/server/login_throttle.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/web/http/http_request_reader.hpp"

namespace ostrel::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

OSTREL_LOGGER("ostrel.ui.web.http.http_server");

// Lines that any client can cause, one per request: a flood of bad
// requests must not fill the log.
log::ThrottledLogger& client_log()
{
    static log::ThrottledLogger& l = log::get_throttled_logger(logger());
    return l;
}

// How much one read takes in while a request is waited for or watched.
constexpr std::size_t READ_CHUNK = 4096;
// After an answer that ends the connection the server stops sending and
// drains what the browser still sends (the rest of a refused body) for at
// most this long: closing with unread data would reset the connection, and
// the browser could lose the answer before reading it.
constexpr std::chrono::seconds MAX_LINGER{2};
constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";
// A flood of connections closed for room writes one log line this often.
constexpr Duration EVICTION_LOG_INTERVAL{60};

// Whether an Accept-Encoding value admits gzip: named with a non-zero
// quality, or through "*" when gzip itself is not named.
bool accepts_gzip(std::string_view accept_encoding)
{
    std::optional<bool> wildcard;
    while (!accept_encoding.empty()) {
        const auto end = std::min(accept_encoding.find(','), accept_encoding.size());
        const std::string_view item = accept_encoding.substr(0, end);
        accept_encoding.remove_prefix(std::min(end + 1, accept_encoding.size()));
        const auto semicolon = std::min(item.find(';'), item.size());
        const std::string coding = ascii_lower(strip_chars(item.substr(0, semicolon), " \t"));
        bool wanted = true;
        const std::string parameters = ascii_lower(item.substr(semicolon));
        if (const auto q = parameters.find("q="); q != std::string::npos) {
            const std::string_view quality = strip_chars(std::string_view(parameters).substr(q + 2), " \t");
            wanted = quality.find_first_of("123456789") < quality.find_first_of(",; ");
        }
        if (coding == "gzip" || coding == "x-gzip") return wanted;
        if (coding == "*") wildcard = wanted;
    }
    return wildcard.value_or(false);
}

std::string gzip(std::string_view data)
{
    z_stream stream{};
    // 16 + the largest window: a gzip wrapper rather than zlib's own.
    // The fastest level: 10,000 torrents' names, states and one number
    // (1.2 MB of JSON) take about a third of the default level's time, for
    // a tenth more bytes.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start gzip compression");
    // Room for the worst case, left unwritten: the answer takes a copy of
    // the bytes written, a third of an answer of thousands of torrents,
    // rather than a string of the whole bound filled with zeros first.
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    const std::unique_ptr<Bytef[]> room(new Bytef[bound]);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = room.get();
    stream.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    return std::string(reinterpret_cast<const char*>(room.get()), stream.total_out);
}

bool unsafe_header(const std::string& name, const std::string& value)
{
    static constexpr std::string_view BREAKS("\r\n\0", 3);
    return name.empty() || name.find_first_of(BREAKS) != std::string::npos || name.find(':') != std::string::npos ||
           value.find_first_of(BREAKS) != std::string::npos;
}

std::string peer_address(const tcp::socket& socket)
{
    ErrorCode ec;
    auto address = socket.remote_endpoint(ec).address();
    if (ec) return {};
    // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

Duration seconds(std::chrono::seconds s)
{
    return Duration(static_cast<double>(s.count()));
}

}  // namespace

// What connections share with the server and keep while they live, so that
// a connection outliving the server object never reaches into it.
struct ServerSettings {
    HTTPServerOptions options;
    WebHandler handler;
    std::unique_ptr<ssl::context> tls;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    // Closes at once; a pending answer is then dropped.
    virtual void close_now() = 0;
    // Closes when idle, else once the answer being computed is sent.
    virtual void close_when_answered() = 0;
    // Whether an answer is being computed or sent.
    virtual bool answering() const = 0;
};

class ConnectionOwner {
public:
    virtual ~ConnectionOwner() = default;
    virtual void connection_closed(std::uint64_t id) = 0;
};

namespace {

template <typename Stream>
class HTTPConnection final : public Connection, public std::enable_shared_from_this<HTTPConnection<Stream>> {
public:
    static constexpr bool IS_TLS = !std::is_same_v<Stream, tcp::socket>;

    HTTPConnection(Loop& loop, std::shared_ptr<const ServerSettings> settings, std::weak_ptr<ConnectionOwner> owner,
                   std::uint64_t id, Stream stream, std::string peer)
        : loop_(loop),
          settings_(std::move(settings)),
          owner_(std::move(owner)),
          id_(id),
          stream_(std::move(stream)),
          peer_(std::move(peer))
    {
    }

    void start() override
    {
        arm(options().request_timeout, "sending a request");
        if constexpr (IS_TLS) {
            state_ = State::handshake;
            stream_.async_handshake(ssl::stream_base::server, [self = shared()](const ErrorCode& ec) {
                if (self->state_ == State::closed) return;
                if (ec) {
                    client_log().debug("TLS handshake with {} failed: {}", self->peer_, ec.message());
                    self->close_now();
                    return;
                }
                self->wait_for_request();
            });
        } else {
            wait_for_request();
        }
    }

    void close_now() override
    {
        if (state_ == State::closed) return;
        state_ = State::closed;
        timer_.cancel();
        if (gone_) *gone_ = true;
        ErrorCode ignored;
        socket().close(ignored);
        if (auto owner = owner_.lock()) owner->connection_closed(id_);
    }

    void close_when_answered() override
    {
        stop_requested_ = true;
        if (state_ != State::answering && state_ != State::writing && state_ != State::lingering) close_now();
    }

    bool answering() const override { return state_ == State::answering || state_ == State::writing; }

private:
    enum class State { handshake, idle, reading, answering, writing, lingering, closed };

    std::shared_ptr<HTTPConnection> shared() { return this->shared_from_this(); }
    const HTTPServerOptions& options() const { return settings_->options; }
    tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

    void arm(std::chrono::seconds timeout, const char* what)
    {
        timer_.cancel();
        timer_ = loop_.call_later(seconds(timeout), [weak = this->weak_from_this(), what] {
            auto self = weak.lock();
            if (!self || self->state_ == State::closed) return;
            client_log().debug("Closing the connection from {}: time-out while {}", self->peer_, what);
            self->close_now();
        });
    }

    // A request's bytes may already be buffered (read while the previous
    // answer was computed); a kept-alive connection otherwise waits idle
    // under the longer keep-alive time-out until its next request begins.
    void wait_for_request()
    {
        if (stop_requested_) {
            close_now();
            return;
        }
        start_request_parser(parser_, options());
        if (buffer_.size() > 0) {
            arm(options().request_timeout, "sending a request");
            read_header();
            return;
        }
        // The first request's time runs from the accept, TLS handshake
        // included.
        if (served_ == 0) {
            read_header();
            return;
        }
        state_ = State::idle;
        arm(options().keep_alive_timeout, "idle");
        stream_.async_read_some(buffer_.prepare(READ_CHUNK), [self = shared()](const ErrorCode& ec, std::size_t n) {
            if (self->state_ == State::closed) return;
            if (ec) {
                self->close_now();
                return;
            }
            self->buffer_.commit(n);
            self->arm(self->options().request_timeout, "sending a request");
            self->read_header();
        });
    }

    void read_header()
    {
        state_ = State::reading;
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared()](const ErrorCode& ec, std::size_t header_size) {
                                    if (self->state_ == State::closed) return;
                                    if (ec) {
                                        self->read_failed(ec);
                                        return;
                                    }
                                    self->header_read(header_size);
                                });
    }

    void read_failed(const ErrorCode& ec)
    {
        const int status = refusal_status(ec);
        if (status == 0) {
            close_now();
            return;
        }
        if (status == 400) client_log().debug("Malformed request from {}: {}", peer_, ec.message());
        refuse(status);
    }

    void header_read(std::size_t header_size)
    {
        auto& header = parser_->get();
        request_ = std::make_shared<WebRequest>();
        if (const int status = accept_request_header(*parser_, options(), header_size, *request_); status != 0) {
            refuse(status);
            return;
        }
        if (parser_->is_done()) {
            dispatch();
            return;
        }
        const auto expect = header[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            asio::async_write(stream_, asio::buffer(CONTINUE_RESPONSE.data(), CONTINUE_RESPONSE.size()),
                              [self = shared()](const ErrorCode& ec, std::size_t) {
                                  if (self->state_ == State::closed) return;
                                  if (ec) {
                                      self->close_now();
                                      return;
                                  }
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body()
    {
        http::async_read(stream_, buffer_, *parser_, [self = shared()](const ErrorCode& ec, std::size_t) {
            if (self->state_ == State::closed) return;
            if (ec) {
                self->read_failed(ec);
                return;
            }
            self->dispatch();
        });
    }

    void fill_request()
    {
        WebRequest& request = *request_;
        take_request_message(*parser_, request);
        request.client_address = peer_;
        request.secure = IS_TLS;
        gone_ = std::make_shared<bool>(false);
        request.set_gone_flag(gone_);
    }

    void dispatch()
    {
        timer_.cancel();
        fill_request();
        const auto& message = parser_->get();
        keep_alive_ = message.keep_alive();
        version_ = message.version();
        state_ = State::answering;

        Pending<WebResponse> answer;
        try {
            answer = settings_->handler(request_);
        } catch (...) {
            answer = Pending<WebResponse>::failed(Failure::current());
        }
        auto request = request_;
        answer.add_callbacks(
            [self = shared(), request](const WebResponse& response) { self->answered(*request, response); },
            [self = shared(), request](const Failure& failure) {
                logger().error("Error answering {} {}: {}", request->method, request->path, failure.describe());
                self->answered(*request, WebResponse::empty(500));
            });
        if (state_ == State::answering) watch();
    }

    // Reads on while the answer is computed, only to notice a browser that
    // went away (its answer is then dropped); what it sends early stays in
    // the buffer for the next request, up to the header limit.
    void watch()
    {
        if (watching_ || buffer_.size() >= options().header_limit) return;
        watching_ = true;
        stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                                [self = shared()](const ErrorCode& ec, std::size_t n) { self->watched(ec, n); });
    }

    void watched(const ErrorCode& ec, std::size_t n)
    {
        watching_ = false;
        if (state_ == State::closed) return;
        if (ec) {
            if (gone_) *gone_ = true;
            // An answer being written still goes out; its completion closes.
            if (state_ == State::writing)
                peer_closed_ = true;
            else
                close_now();
            return;
        }
        buffer_.commit(n);
        switch (state_) {
            case State::answering:
                watch();
                break;
            case State::idle:
                wait_for_request();
                break;
            case State::lingering:
                drain();
                break;
            default:
                break;
        }
    }

    void answered(const WebRequest& request, const WebResponse& response)
    {
        if (state_ != State::answering || *gone_) return;
        auto message = std::make_shared<http::response<http::string_body>>();
        try {
            build(*message, request, response, request.response_headers);
        } catch (...) {
            logger().error("Cannot send the answer to {} {}: {}", request.method, request.path,
                           Failure::current().message());
            // The request's own headers may be what failed.
            *message = {};
            build(*message, request, WebResponse::empty(500), {});
        }
        send(std::move(message), !keep_alive_ || stop_requested_);
    }

    void build(http::response<http::string_body>& message, const WebRequest& request, const WebResponse& response,
               const HeaderList& request_headers)
    {
        if (response.status < 100 || response.status > 599)
            throw std::invalid_argument("status " + std::to_string(response.status) + " is not an HTTP status");
        message.version(version_);
        message.result(static_cast<unsigned>(response.status));
        if (!response.content_type.empty()) set_header(message, "Content-Type", response.content_type);
        for (const auto& [name, value] : response.headers) set_header(message, name, value);
        for (const auto& [name, value] : request_headers) set_header(message, name, value);
        set_header(message, "Server", options().server_token);
        const auto accept_encoding = request.header("accept-encoding");
        // The body is copied only when it goes as it is.
        if (response.compressible && !response.body.empty() && accept_encoding && accepts_gzip(*accept_encoding)) {
            message.body() = gzip(response.body);
            message.set(http::field::content_encoding, "gzip");
            message.set(http::field::vary, "Accept-Encoding");
        } else {
            message.body() = response.body;
        }
        const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
        if (bodiless) message.body().clear();
        message.prepare_payload();
        // An answer to HEAD tells the length of what GET would send.
        if (request.method == "HEAD") message.body().clear();
    }

    static void set_header(http::response<http::string_body>& message, const std::string& name,
                           const std::string& value)
    {
        if (unsafe_header(name, value)) throw std::invalid_argument("header " + name + " would break the answer");
        message.insert(name, value);
    }

    void refuse(int status)
    {
        state_ = State::writing;
        timer_.cancel();
        auto message = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
        message->set(http::field::server, options().server_token);
        message->prepare_payload();
        keep_alive_ = false;
        send(std::move(message), true);
    }

    void send(std::shared_ptr<http::response<http::string_body>> message, bool close)
    {
        state_ = State::writing;
        message->keep_alive(!close);
        // A browser that stops reading the answer holds the connection no
        // longer than an idle one.
        arm(options().keep_alive_timeout, "reading the answer");
        http::async_write(stream_, *message, [self = shared(), message, close](const ErrorCode& ec, std::size_t) {
            if (self->state_ == State::closed) return;
            if (ec || self->peer_closed_) {
                self->close_now();
                return;
            }
            ++self->served_;
            self->request_.reset();
            if (close) {
                self->linger();
                return;
            }
            self->state_ = State::idle;
            // The watching read, still out, takes over waiting for the next
            // request.
            if (self->watching_)
                self->arm(self->options().keep_alive_timeout, "idle");
            else
                self->wait_for_request();
        });
    }

    void linger()
    {
        state_ = State::lingering;
        ErrorCode ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        arm(std::min(options().request_timeout, MAX_LINGER), "closing");
        if (!watching_) drain();
    }

    // The TLS session is over once the server stopped sending, so what
    // still comes is read below TLS and dropped.
    void drain()
    {
        socket().async_read_some(asio::buffer(drain_buffer_), [self = shared()](const ErrorCode& ec, std::size_t) {
            if (self->state_ == State::closed) return;
            if (ec) {
                self->close_now();
                return;
            }
            self->drain();
        });
    }

    Loop& loop_;
    std::shared_ptr<const ServerSettings> settings_;
    std::weak_ptr<ConnectionOwner> owner_;
    const std::uint64_t id_;
    Stream stream_;
    const std::string peer_;

    State state_ = State::reading;
    DelayedCall timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    WebRequestPtr request_;
    std::shared_ptr<bool> gone_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool stop_requested_ = false;
    bool watching_ = false;
    bool peer_closed_ = false;
    unsigned served_ = 0;
    std::array<char, READ_CHUNK> drain_buffer_{};
};

}  // namespace

struct HTTPServer::Impl final : ConnectionOwner, std::enable_shared_from_this<HTTPServer::Impl> {
    Impl(Loop& loop, WebHandler handler) : loop(loop), handler(std::move(handler)) {}

    Loop& loop;
    WebHandler handler;
    std::shared_ptr<const ServerSettings> settings;
    std::optional<tcp::acceptor> acceptor;
    bool listening = false;
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    // The open connections by address_group, oldest first (ids grow in
    // order of acceptance), and the group of each.
    std::map<std::string, std::set<std::uint64_t>> by_address;
    std::map<std::uint64_t, std::string> address_of;
    // Connections given up for room while their answer was on its way:
    // they no longer count for their address and close once the answer is
    // sent, oldest first.
    std::set<std::uint64_t> draining;
    SparseLog eviction_log{EVICTION_LOG_INTERVAL};
    std::optional<Pending<bool>> stopped;
    DelayedCall accept_retry;

    void listen(const HTTPServerOptions& options);
    void accept();
    void admit(tcp::socket socket);
    void make_room(const std::string& group, const std::string& peer);
    void evict_from(const std::string& group, const std::string& peer, const std::string& why);
    void forget(std::uint64_t id);
    Pending<bool> stop();
    void close_all();
    void connection_closed(std::uint64_t id) override;
    void settle_stop();
};

void HTTPServer::Impl::listen(const HTTPServerOptions& options)
{
    if (listening) throw std::logic_error("the web server is already listening");
    auto shared = std::make_shared<ServerSettings>();
    shared->options = options;
    shared->handler = handler;
    if (options.https)
        shared->tls =
            std::make_unique<ssl::context>(get_context_factory(options.cert_file, options.pkey_file).release());

    ErrorCode ec;
    const auto interface = asio::ip::make_address(options.interface, ec);
    if (ec)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "invalid interface address " + options.interface);
    const tcp::endpoint endpoint(interface, options.port);
    tcp::acceptor bound(loop.io());
    const auto check = [&](const char* step) {
        if (ec)
            throw std::system_error(std::error_code(ec.value(), std::system_category()),
                                    fmt::format("cannot {} {}:{}", step, options.interface, options.port));
    };
    bound.open(endpoint.protocol(), ec);
    check("open a socket for");
    bound.set_option(tcp::acceptor::reuse_address(true), ec);
    bound.bind(endpoint, ec);
    check("listen on");
    bound.listen(asio::socket_base::max_listen_connections, ec);
    check("listen on");

    const auto local = bound.local_endpoint();
    address = local.address().to_string();
    port = local.port();
    acceptor.emplace(std::move(bound));
    settings = std::move(shared);
    listening = true;
    stopped.reset();
    logger().info("Serving {} on {}:{}", options.https ? "https" : "http", address, port);
    accept();
}

void HTTPServer::Impl::accept()
{
    acceptor->async_accept([self = shared_from_this()](const ErrorCode& ec, tcp::socket socket) {
        if (!self->listening) return;
        if (!ec) {
            self->admit(std::move(socket));
            self->accept();
            return;
        }
        // Out of descriptors or a like shortage: try again shortly rather
        // than spinning or giving up serving.
        logger().warning("Accepting a connection failed: {}", ec.message());
        self->accept_retry = self->loop.call_later(Duration(0.5), [weak = self->weak_from_this()] {
            if (auto again = weak.lock(); again && again->listening) again->accept();
        });
    });
}

// A newcomer is always let in: refusing it would let one client that
// holds the places keep every browser out. An older connection goes
// instead, preferably one that waits for its next request; one whose
// answer is on its way first sends it.
void HTTPServer::Impl::make_room(const std::string& group, const std::string& peer)
{
    const HTTPServerOptions& options = settings->options;
    const auto own = by_address.find(group);
    if (own != by_address.end() && own->second.size() >= options.max_connections_per_address)
        evict_from(group, peer,
                   fmt::format("{} connections from there are open (the limit is {})", own->second.size(),
                               options.max_connections_per_address));
    if (connections.size() < options.max_connections) return;
    // At the overall cap the connections already given up go first, so
    // the ones finishing their answer stay bounded too.
    if (!draining.empty()) {
        const std::shared_ptr<Connection> oldest = connections.at(*draining.begin());
        oldest->close_now();
        return;
    }
    if (by_address.empty()) return;
    const auto most = most_crowded(by_address);
    evict_from(most->first, peer,
               fmt::format("{} connections are open (the limit is {}), {} of them from {}", connections.size(),
                           options.max_connections, most->second.size(), most->first));
}

void HTTPServer::Impl::evict_from(const std::string& group, const std::string& peer, const std::string& why)
{
    const auto open = by_address.find(group);
    if (open == by_address.end() || open->second.empty()) return;
    std::optional<std::uint64_t> idle;
    for (const std::uint64_t id : open->second) {
        if (!connections.at(id)->answering()) {
            idle = id;
            break;
        }
    }
    if (const std::size_t closed = eviction_log.count(loop.now()))
        logger().warning("Closing an older connection from {} to admit one from {}: {}{}", group, peer, why,
                         closed > 1 ? fmt::format(" ({} closed for room since the last such line)", closed) : "");
    if (idle) {
        // Closing takes it out of the tables.
        const std::shared_ptr<Connection> connection = connections.at(*idle);
        connection->close_now();
        return;
    }
    // Every one is being answered: the oldest sends its answer, then closes.
    const std::uint64_t oldest = *open->second.begin();
    open->second.erase(oldest);
    if (open->second.empty()) by_address.erase(open);
    address_of.erase(oldest);
    draining.insert(oldest);
    const std::shared_ptr<Connection> connection = connections.at(oldest);
    connection->close_when_answered();
}

void HTTPServer::Impl::admit(tcp::socket socket)
{
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = peer_address(socket);
    const std::string group = address_group(peer);
    make_room(group, peer);
    const auto id = next_id++;
    std::shared_ptr<Connection> connection;
    if (settings->tls)
        connection = std::make_shared<HTTPConnection<ssl::stream<tcp::socket>>>(
            loop, settings, weak_from_this(), id, ssl::stream<tcp::socket>(std::move(socket), *settings->tls),
            std::move(peer));
    else
        connection = std::make_shared<HTTPConnection<tcp::socket>>(loop, settings, weak_from_this(), id,
                                                                   std::move(socket), std::move(peer));
    connections.emplace(id, connection);
    by_address[group].insert(id);
    address_of.emplace(id, group);
    connection->start();
}

Pending<bool> HTTPServer::Impl::stop()
{
    if (stopped && !stopped->is_ready()) return *stopped;
    if (!listening) return Pending<bool>::ready(false);
    listening = false;
    accept_retry.cancel();
    ErrorCode ignored;
    acceptor->close(ignored);
    stopped.emplace();
    // Closing removes a connection from the table.
    const auto open = connections;
    for (const auto& [id, connection] : open) connection->close_when_answered();
    settle_stop();
    return *stopped;
}

void HTTPServer::Impl::close_all()
{
    listening = false;
    accept_retry.cancel();
    ErrorCode ignored;
    if (acceptor) acceptor->close(ignored);
    const auto open = std::move(connections);
    connections.clear();
    by_address.clear();
    address_of.clear();
    draining.clear();
    for (const auto& [id, connection] : open) connection->close_now();
    settle_stop();
}

void HTTPServer::Impl::connection_closed(std::uint64_t id)
{
    forget(id);
    settle_stop();
}

void HTTPServer::Impl::forget(std::uint64_t id)
{
    connections.erase(id);
    draining.erase(id);
    const auto group = address_of.find(id);
    if (group == address_of.end()) return;
    const auto open = by_address.find(group->second);
    if (open != by_address.end() && open->second.erase(id) != 0 && open->second.empty()) by_address.erase(open);
    address_of.erase(group);
}

void HTTPServer::Impl::settle_stop()
{
    if (stopped && !stopped->is_ready() && connections.empty()) stopped->resolve(true);
}

HTTPServer::HTTPServer(Loop& loop, WebHandler handler) : impl_(std::make_shared<Impl>(loop, std::move(handler))) {}

HTTPServer::~HTTPServer()
{
    impl_->close_all();
}

void HTTPServer::listen(const HTTPServerOptions& options)
{
    impl_->listen(options);
}

bool HTTPServer::listening() const
{
    return impl_->listening;
}

std::string HTTPServer::bound_address() const
{
    return impl_->address;
}

std::uint16_t HTTPServer::bound_port() const
{
    return impl_->port;
}

std::size_t HTTPServer::connection_count() const
{
    return impl_->connections.size();
}

Pending<bool> HTTPServer::stop()
{
    return impl_->stop();
}

}  // namespace ostrel::web
