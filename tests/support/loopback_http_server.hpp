// A scripted HTTP/1.1 server on 127.0.0.1 for tests that drive a real HTTP
// client against it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

using HTTPHeaderLines = std::vector<std::pair<std::string, std::string>>;

// An HTTP/1.1 response as raw bytes. The server closes the connection after
// it, which also ends a body sent without a length.
inline std::string http_response(int status, std::string_view reason, const HTTPHeaderLines& headers,
                                 std::string_view body, bool with_length = true)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// The address of `path` on 127.0.0.1:`port`.
inline std::string http_url(int port, std::string_view path = {})
{
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// What the server sends for a request: bytes exactly as given, so a reply
// may be malformed or cut short on purpose.
struct ScriptedReply {
    // Not explicit: a plain string is the common reply.
    ScriptedReply(std::string raw_bytes, std::optional<std::size_t> hold = std::nullopt)
        : raw(std::move(raw_bytes)), hold_after(hold)
    {
    }

    std::string raw;
    // When set, only this many bytes go out at first and the connection
    // stays open; the rest follows once the test calls release().
    std::optional<std::size_t> hold_after;
};

// A request as the server read it.
struct HTTPRequest {
    std::string method;
    std::string target;  // as on the request line, query included
    std::string head;    // the request line and headers, blank line included
};

// Listens on 127.0.0.1 only, on a port the system picks, and answers each
// connection from a thread of its own: a reply by request target (exact
// first, then by path without the query), else the fallback, which is a
// 599 until the test sets one. Every request head it reads is kept.
//
// Connections are served side by side because some clients keep theirs
// open after the reply (aria2c announces with keep-alive and closes only
// when it exits): served one after the other, such a client would hold
// back every later request, a tracker announce of another peer included.
//
// The server threads never block on anything but poll() together with a
// stop pipe, which the destructor makes readable for good (no thread ever
// drains it), so they all stop at once whatever a client does.
class LoopbackHTTPServer {
public:
    LoopbackHTTPServer() : LoopbackHTTPServer(http_response(599, "Unscripted", {}, "")) {}
    explicit LoopbackHTTPServer(ScriptedReply fallback) : fallback_(std::move(fallback))
    {
        int stop[2];
        int release[2];
        if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the stop pipe");
        stop_read_ = stop[0];
        stop_write_ = stop[1];
        if (::pipe2(release, O_CLOEXEC | O_NONBLOCK) != 0) {
            close_all();
            throw std::runtime_error("cannot make the release pipe");
        }
        release_read_ = release[0];
        release_write_ = release[1];
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            close_all();
            throw std::runtime_error("cannot listen on the loopback address");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHTTPServer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        signal(stop_write_);
        thread_.join();
        // Only the accepting thread adds workers, and it has ended.
        for (std::thread& worker : workers_) worker.join();
        close_all();
    }
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    // The reply for requests to `target`: a path, or a path with its query.
    void route(const std::string& target, ScriptedReply reply)
    {
        std::lock_guard lock(mutex_);
        routes_.insert_or_assign(target, std::move(reply));
    }
    // The reply for every request no route matches.
    void set_fallback(ScriptedReply reply)
    {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(reply);
    }
    // Lets one held reply send its rest: the one holding now, else the next
    // to reach its hold.
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            ++releases_;
        }
        signal(release_write_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = {}) const { return http_url(port_, path); }
    std::vector<HTTPRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> targets() const
    {
        std::vector<std::string> out;
        for (const auto& request : requests()) out.push_back(request.target);
        return out;
    }

private:
    void serve()
    {
        while (wait_for(listener_, POLLIN)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) continue;  // gone before it was taken
            workers_.emplace_back([this, connection] {
                answer(connection);
                ::close(connection);
            });
        }
    }

    void answer(int connection)
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_for(connection, POLLIN)) return;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && !retry())) return;
            if (n > 0) head.append(buffer, static_cast<std::size_t>(n));
        }
        head.resize(head.find("\r\n\r\n") + 4);
        HTTPRequest request{{}, {}, head};
        const auto method_end = head.find(' ');
        if (method_end != std::string::npos) {
            request.method = head.substr(0, method_end);
            const auto target_end = head.find_first_of(" \r", method_end + 1);
            request.target = head.substr(method_end + 1, target_end - method_end - 1);
        }
        std::optional<ScriptedReply> reply;
        {
            std::lock_guard lock(mutex_);
            reply = reply_for(request.target);
            requests_.push_back(std::move(request));
        }
        const std::string_view raw = reply->raw;
        const std::size_t first = std::min(reply->hold_after.value_or(raw.size()), raw.size());
        if (!send_all(connection, raw.substr(0, first))) return;
        if (reply->hold_after && !hold(connection)) return;
        if (!send_all(connection, raw.substr(first))) return;
        // Closing while the client still sends would reset the connection
        // and could cut off the reply; wait for the client to finish.
        ::shutdown(connection, SHUT_WR);
        while (wait_for(connection, POLLIN)) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && !retry())) return;
        }
    }

    // Under mutex_.
    const ScriptedReply& reply_for(const std::string& target) const
    {
        if (const auto it = routes_.find(target); it != routes_.end()) return it->second;
        if (const auto it = routes_.find(target.substr(0, target.find('?'))); it != routes_.end()) return it->second;
        return fallback_;
    }

    bool send_all(int connection, std::string_view data)
    {
        while (!data.empty()) {
            if (!wait_for(connection, POLLOUT)) return false;
            const ssize_t n = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && !retry()) return false;
            if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Keeps the connection open until release(); false when the client
    // hangs up or the server stops first.
    bool hold(int connection)
    {
        char buffer[4096];
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
                if (releases_ > 0) {
                    --releases_;
                    return true;
                }
            }
            pollfd fds[3] = {{connection, POLLIN, 0}, {stop_read_, POLLIN, 0}, {release_read_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return false;
            // One byte per release: with several replies holding, each
            // further byte wakes another of them.
            if (fds[2].revents != 0) {
                char byte;
                [[maybe_unused]] const auto ignored = ::read(release_read_, &byte, 1);
            }
            if (fds[0].revents != 0) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && !retry())) return false;
            }
        }
    }

    // Waits until `fd` is ready for `events`; false once the server stops.
    bool wait_for(int fd, short events)
    {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
            }
            pollfd fds[2] = {{fd, events, 0}, {stop_read_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
            if (fds[0].revents != 0) return true;
        }
    }

    static bool retry() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

    static void signal(int pipe_write)
    {
        const char byte = 0;
        // A full pipe is readable already.
        [[maybe_unused]] const auto ignored = ::write(pipe_write, &byte, 1);
    }

    void close_all()
    {
        for (const int fd : {listener_, stop_read_, stop_write_, release_read_, release_write_})
            if (fd >= 0) ::close(fd);
    }

    int listener_ = -1;
    int stop_read_ = -1;
    int stop_write_ = -1;
    int release_read_ = -1;
    int release_write_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::size_t releases_ = 0;
    std::map<std::string, ScriptedReply> routes_;
    ScriptedReply fallback_;
    std::vector<HTTPRequest> requests_;
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace ostrel::test
