/*
 * Sends HTTP requests to a local web server for tests and reads the replies, over plain TCP or
 * TLS. HttpTestClient keeps one kept-alive connection in its Impl, a jar of cookies learnt from
 * Set-Cookie headers, and decodes gzip bodies; a request on a reused connection that failed before
 * any answer is sent once more on a new connection. RawHTTPConnection writes raw bytes and reads
 * what comes back, for requests a well-formed client would not send. Every blocking step starts
 * one asynchronous operation on a private io_context and runs it for at most a timeout; on expiry
 * the socket is closed and the context drained before anything is thrown.
 */
#include "tests/support/http_test_client.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <stdexcept>
#include <system_error>

namespace ostrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Upper bound on a parsed reply body (256 MiB); a larger body makes the read fail, so request
// throws.
constexpr std::uint64_t MAX_REPLY_BODY = 256 * 1024 * 1024;

// Bytes are passed to std::tolower as unsigned char, since a negative char value is outside what
// it accepts.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Window bits 15 + 16 make zlib expect a gzip header and trailer. Output comes in 16 KiB rounds
// until inflate stops returning Z_OK. Only Z_STREAM_END counts as success; truncated or corrupt
// input throws. Input after the first gzip member is ignored.
std::string gunzip(const std::string& data)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::array<char, 16384> chunk{};
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        // Keeps only the bytes produced this round: the chunk size less what stayed free.
        out.append(chunk.data(), chunk.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("the gzip body does not decode");
    return out;
}

// The address must be a numeric IPv4 or IPv6 literal; make_address resolves no names and throws
// otherwise.
tcp::endpoint endpoint_of(const std::string& address, std::uint16_t port)
{
    return {asio::ip::make_address(address), port};
}

// Runs one asynchronous operation on `io` for at most `timeout`; answers
// its error code, or nothing when it did not finish (the caller then closes
// the socket, which ends the operation).
template <typename Start>
std::optional<ErrorCode> run_for(asio::io_context& io, std::chrono::milliseconds timeout, Start start)
{
    // Shared so the handler can still write here if it runs only later, in finish_aborted, after
    // this function has returned.
    auto result = std::make_shared<std::optional<ErrorCode>>();
    start([result](const ErrorCode& ec, auto&&...) { *result = ec; });
    // A previous run that ran out of work leaves the context stopped; without restart this run
    // would return at once.
    io.restart();
    io.run_for(timeout);
    return *result;
}

// Ends the operations left over after a time-out, so that their handlers
// do not outlive what they refer to.
void finish_aborted(asio::io_context& io)
{
    // With the socket closed, each pending operation completes as aborted, so this run ends
    // without a timeout.
    io.restart();
    io.run();
}

}  // namespace

// The first match only; names are stored lower-cased by request, so the argument must be lower
// case too.
std::optional<std::string> HttpReply::header(std::string_view lower_name) const
{
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

std::vector<std::string> HttpReply::header_values(std::string_view lower_name) const
{
    std::vector<std::string> out;
    for (const auto& [name, value] : headers)
        if (name == lower_name) out.push_back(value);
    return out;
}

struct HttpTestClient::Impl {
    Impl(std::uint16_t port, bool https, std::string address) : port(port), https(https), address(std::move(address))
    {
        // The server's certificate is not checked, so a self-signed test certificate is accepted.
        tls.set_verify_mode(ssl::verify_none);
    }

    std::uint16_t port;
    bool https;
    std::string address;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> secure;
    beast::flat_buffer buffer;

    bool open() const { return plain || secure; }

    // The handlers are drained before the streams are destroyed, and the buffer is cleared so that
    // bytes left from the old connection are not parsed as the next reply.
    void drop()
    {
        ErrorCode ignored;
        if (plain) plain->close(ignored);
        if (secure) secure->lowest_layer().close(ignored);
        finish_aborted(io);
        plain.reset();
        secure.reset();
        buffer.clear();
    }

    // A time-out drops the connection and throws; an error from the operation itself is returned
    // for the caller to judge.
    template <typename Start>
    ErrorCode run(std::chrono::milliseconds timeout, Start start, const char* what)
    {
        auto result = run_for(io, timeout, std::move(start));
        if (!result) {
            drop();
            throw std::runtime_error(std::string("the web server did not finish ") + what + " in time");
        }
        return *result;
    }

    void connect(std::chrono::milliseconds timeout)
    {
        // The socket moves into plain or secure only after the connection succeeds; on failure it
        // is simply destroyed.
        tcp::socket socket(io);
        const auto target = endpoint_of(address, port);
        auto ec = run(
            timeout, [&](auto handler) { socket.async_connect(target, std::move(handler)); }, "connecting");
        if (ec) throw std::system_error(std::error_code(ec.value(), std::system_category()), "connecting");
        // A failure to set no_delay is not checked; ec is overwritten by the handshake below.
        socket.set_option(tcp::no_delay(true), ec);
        if (!https) {
            plain.emplace(std::move(socket));
            return;
        }
        secure.emplace(std::move(socket), tls);
        ec = run(
            timeout, [&](auto handler) { secure->async_handshake(ssl::stream_base::client, std::move(handler)); },
            "the TLS handshake");
        if (ec) {
            drop();
            throw std::runtime_error("TLS handshake failed: " + ec.message());
        }
    }

    // Applies f to whichever stream is open; one of them must be.
    template <typename F>
    ErrorCode on_stream(std::chrono::milliseconds timeout, F f, const char* what)
    {
        if (secure)
            return run(
                timeout, [&](auto handler) { f(*secure, std::move(handler)); }, what);
        return run(
            timeout, [&](auto handler) { f(*plain, std::move(handler)); }, what);
    }
};

HttpTestClient::HttpTestClient(std::uint16_t port, bool https, std::string address)
    : impl_(std::make_unique<Impl>(port, https, std::move(address)))
{
}

HttpTestClient::~HttpTestClient()
{
    close();
}

void HttpTestClient::close()
{
    if (impl_->open()) impl_->drop();
}

std::optional<std::string> HttpTestClient::cookie(const std::string& name) const
{
    const auto found = cookies_.find(name);
    if (found == cookies_.end()) return std::nullopt;
    return found->second;
}

HttpReply HttpTestClient::post_json(const std::string& target, const std::string& json)
{
    return request("POST", target, json, {{"Content-Type", "application/json"}});
}

HttpReply HttpTestClient::request(const std::string& method, const std::string& target, const std::string& body,
                                  const HttpHeaders& headers)
{
    http::request<http::string_body> message;
    message.method_string(method);
    message.target(target);
    message.version(11);
    message.set(http::field::host, impl_->address + ":" + std::to_string(impl_->port));
    bool has_cookie = false;
    bool sized = false;
    // Caller headers are inserted as given. A Cookie header from the caller replaces the jar;
    // Content-Length or Transfer-Encoding stops the length being computed.
    for (const auto& [name, value] : headers) {
        const std::string key = lower(name);
        has_cookie = has_cookie || key == "cookie";
        sized = sized || key == "content-length" || key == "transfer-encoding";
        message.insert(name, value);
    }
    if (!has_cookie && !cookies_.empty()) {
        std::string jar;
        // E.g. a jar holding a=1 and b=2 gives "a=1; b=2", in the jar's iteration order.
        for (const auto& [name, value] : cookies_) jar += (jar.empty() ? "" : "; ") + name + "=" + value;
        message.set(http::field::cookie, jar);
    }
    message.body() = body;
    if (!sized) message.prepare_payload();

    // A kept-alive connection the server closed meanwhile fails before any
    // answer comes; such a request is sent once more on a new connection.
    const bool reused = impl_->open();
    if (!reused) {
        impl_->connect(timeout_);
        // Counted so a test can tell whether consecutive requests shared one connection.
        ++connections_made_;
    }
    auto& i = *impl_;
    auto ec = i.on_stream(
        timeout_, [&](auto& stream, auto handler) { http::async_write(stream, message, std::move(handler)); },
        "reading the request");
    http::response_parser<http::string_body> parser;
    parser.body_limit(MAX_REPLY_BODY);
    // A HEAD reply carries headers but no body; skip keeps the parser from waiting for one.
    if (method == "HEAD") parser.skip(true);
    // Nothing is read when writing failed; ec then still holds the write error.
    if (!ec)
        ec = i.on_stream(
            timeout_,
            [&](auto& stream, auto handler) { http::async_read(stream, i.buffer, parser, std::move(handler)); },
            "answering");
    if (ec) {
        // got_some tells whether any byte of an answer arrived; only a silent failure is retried.
        // The retry runs on a new connection, so reused is false there and at most one retry
        // happens.
        const bool nothing_came = !parser.got_some();
        i.drop();
        if (reused && nothing_came) return request(method, target, body, headers);
        throw std::runtime_error("HTTP request failed: " + ec.message());
    }

    auto response = parser.release();
    HttpReply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.keep_alive = response.keep_alive();
    for (const auto& field : response)
        reply.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
    reply.body = std::move(response.body());
    // The content-encoding header stays in reply.headers after the body is decoded.
    if (const auto encoding = reply.header("content-encoding"); encoding && lower(*encoding) == "gzip") {
        reply.body = gunzip(reply.body);
        reply.gzipped = true;
    }
    // Only the name=value part before the first ';' counts; attributes such as Path are ignored.
    // "sid=abc; Path=/" stores sid=abc, "sid=; Max-Age=0" erases sid, and a pair without '=' is
    // skipped.
    for (const auto& set_cookie : reply.header_values("set-cookie")) {
        const std::string pair = set_cookie.substr(0, set_cookie.find(';'));
        const auto equals = pair.find('=');
        if (equals == std::string::npos) continue;
        const std::string value = pair.substr(equals + 1);
        if (value.empty())
            cookies_.erase(pair.substr(0, equals));
        else
            cookies_[pair.substr(0, equals)] = value;
    }
    // The server will not keep the connection, so the next request connects anew.
    if (!reply.keep_alive) i.drop();
    return reply;
}

struct RawHTTPConnection::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    std::chrono::milliseconds timeout;
};

RawHTTPConnection::RawHTTPConnection(std::uint16_t port, std::string address, std::chrono::milliseconds timeout,
                                     const std::string& source)
    : impl_(std::make_unique<Impl>())
{
    impl_->timeout = timeout;
    const auto target = endpoint_of(address, port);
    // Binding to port 0 of the source address lets the connection come from a chosen local address
    // on any free port.
    if (!source.empty()) {
        impl_->socket.open(target.protocol());
        impl_->socket.bind(endpoint_of(source, 0));
    }
    auto ec =
        run_for(impl_->io, timeout, [&](auto handler) { impl_->socket.async_connect(target, std::move(handler)); });
    // Both a time-out (no result) and a connection error throw, after the socket is closed and its
    // handlers drained.
    if (!ec || *ec) {
        ErrorCode ignored;
        impl_->socket.close(ignored);
        finish_aborted(impl_->io);
        throw std::runtime_error("cannot connect to the web server");
    }
}

RawHTTPConnection::~RawHTTPConnection()
{
    ErrorCode ignored;
    impl_->socket.close(ignored);
    finish_aborted(impl_->io);
}

// A time-out throws; otherwise the answer tells whether the write succeeded, false for example
// when the peer has reset the connection.
bool RawHTTPConnection::send(std::string_view bytes)
{
    auto ec = run_for(impl_->io, impl_->timeout, [&](auto handler) {
        asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
    if (!ec) {
        ErrorCode ignored;
        impl_->socket.close(ignored);
        finish_aborted(impl_->io);
        throw std::runtime_error("the web server took no data in time");
    }
    return !*ec;
}

std::string RawHTTPConnection::read_some()
{
    std::array<char, 16384> chunk{};
    std::size_t received = 0;
    // The inner handler writes received by reference; it stays valid because a time-out closes and
    // drains the context before this function throws.
    auto ec = run_for(impl_->io, impl_->timeout, [&](auto handler) {
        impl_->socket.async_read_some(asio::buffer(chunk),
                                      [&received, handler = std::move(handler)](const ErrorCode& e, std::size_t n) {
                                          received = n;
                                          handler(e);
                                      });
    });
    if (!ec) {
        ErrorCode ignored;
        impl_->socket.close(ignored);
        finish_aborted(impl_->io);
        throw std::runtime_error("the web server sent nothing in time");
    }
    // At end of stream or on any read error, n is 0 here, so "" stands for both.
    return std::string(chunk.data(), received);
}

// Each round may throw on a time-out; the loop ends at the first empty read, be it a clean close
// or an error.
std::string RawHTTPConnection::read_until_closed()
{
    std::string all;
    for (;;) {
        std::string more = read_some();
        if (more.empty()) return all;
        all += more;
    }
}

}  // namespace ostrel::test
