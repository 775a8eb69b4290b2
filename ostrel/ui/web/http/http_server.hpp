// The web server's HTTP(S) listener: Boost.Beast on the process's loop.
//
// Keeps connections alive, bounds every request (header size, body size
// chosen per path, time to send it), compresses answers the handler marks
// compressible when the browser accepts gzip, and stops gracefully: no new
// connections, idle ones closed, answers already being computed still sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/web/http/web_request.hpp"

namespace ostrel::web {

struct HTTPServerOptions {
    std::string interface = "0.0.0.0";
    // 0 picks a free port (tests).
    std::uint16_t port = 8112;
    bool https = false;
    std::filesystem::path cert_file;
    std::filesystem::path pkey_file;
    // The Server header of every answer.
    std::string server_token = "ostrel";
    std::size_t header_limit = 16 * 1024;
    // The largest body accepted for a request path; a larger one is answered
    // with 413 and the connection closed.
    std::function<std::size_t(std::string_view path)> body_limit = [](std::string_view) {
        return std::size_t{1024 * 1024};
    };
    // A connection that sends nothing (or not a whole request) for this
    // long is closed; so is an idle kept-alive one.
    std::chrono::seconds request_timeout{30};
    std::chrono::seconds keep_alive_timeout{120};
    // Connections open at once, in all and from one address (an IPv6
    // address counts by its /64 network). A new connection is always taken:
    // at a cap an older one goes instead, one that waits for its next
    // request if there is one, from the new connection's address at the
    // address cap, from the address holding the most at the overall cap.
    std::size_t max_connections = 512;
    std::size_t max_connections_per_address = 32;
};

class HTTPServer {
public:
    HTTPServer(Loop& loop, WebHandler handler);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Binds and starts accepting. Throws std::system_error when the address
    // cannot be bound, std::runtime_error when the TLS files cannot be used.
    void listen(const HTTPServerOptions& options);
    bool listening() const;
    // The bound address (no brackets) and port, once listening.
    std::string bound_address() const;
    std::uint16_t bound_port() const;
    // Connections open now (accepted and not yet closed).
    std::size_t connection_count() const;

    // Stops accepting and closes connections once their answers are sent.
    // Fires true when it was listening, false at once when it was not.
    Pending<bool> stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::web
