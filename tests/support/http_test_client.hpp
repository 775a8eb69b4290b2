// A small blocking HTTP(S) client for tests of the web server, on loopback
// only. It keeps one connection alive between requests, keeps the cookies
// the server sets and sends them back, and undoes gzip, noting that it did.
// Every wait is bounded: a server that never answers fails the call with
// std::runtime_error instead of hanging the test.
//
// Use it from a thread other than the one running the server's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    // Names in lower case, every header as it came (several Set-Cookie).
    HttpHeaders headers;
    // Gunzipped when the server sent it with Content-Encoding gzip.
    std::string body;
    bool gzipped = false;
    // Whether the server left the connection open for another request.
    bool keep_alive = false;

    std::optional<std::string> header(std::string_view lower_name) const;
    std::vector<std::string> header_values(std::string_view lower_name) const;
};

class HttpTestClient {
public:
    HttpTestClient(std::uint16_t port, bool https = false, std::string address = "127.0.0.1");
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    // Sends one request on the kept-alive connection (or a new one) and
    // reads its answer. A Cookie header is added from the jar unless
    // `headers` holds one.
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const HttpHeaders& headers = {});
    HttpReply get(const std::string& target, const HttpHeaders& headers = {})
    {
        return request("GET", target, {}, headers);
    }
    // A POST of a JSON text.
    HttpReply post_json(const std::string& target, const std::string& json);

    // The cookies kept from Set-Cookie (a cookie set empty is dropped).
    std::optional<std::string> cookie(const std::string& name) const;
    void set_cookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
    void clear_cookies() { cookies_.clear(); }
    std::optional<std::string> session_cookie() const { return cookie("_session_id"); }

    // How many connections the client opened so far.
    int connections_made() const { return connections_made_; }
    void close();
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::map<std::string, std::string> cookies_;
    int connections_made_ = 0;
    std::chrono::milliseconds timeout_{30000};
};

// A plain TCP connection for requests no browser would send: arbitrary
// bytes out, whatever comes back in.
class RawHTTPConnection {
public:
    // `source`, when given, is the local address to connect from (another
    // loopback address, say, to be told apart by the server).
    explicit RawHTTPConnection(std::uint16_t port, std::string address = "127.0.0.1",
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
                               const std::string& source = {});
    ~RawHTTPConnection();
    RawHTTPConnection(const RawHTTPConnection&) = delete;
    RawHTTPConnection& operator=(const RawHTTPConnection&) = delete;

    // Answers false when the server already closed or reset the connection.
    bool send(std::string_view bytes);
    // Everything received until the server closes the connection. Throws
    // std::runtime_error when it is still open after the time-out.
    std::string read_until_closed();
    // Whatever arrives next (empty once the server closed).
    std::string read_some();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::test
