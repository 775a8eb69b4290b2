// Loopback ports that a test names to a program under test. A port is only
// safe to name while this process holds it: one that was bound, closed and
// handed on may be taken meanwhile by any other test that ctest runs at the
// same time. Servers under test listen on port 0 and report the port they
// got; a port that must be closed or busy is held here instead.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ostrel::test {

// 127.0.0.1:`port` as the socket calls take it.
inline sockaddr_in loopback_address(int port = 0)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP port on 127.0.0.1 that this process keeps bound while the object
// lives.
class HeldPort {
public:
    enum class State {
        // Bound without listening: every connection is refused, as on a
        // port nobody serves.
        REFUSING,
        // Listening: connections complete into the backlog and are never
        // answered, and the port is in use to anyone who tries to bind it.
        LISTENING,
    };

    explicit HeldPort(State state = State::REFUSING) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // No SO_REUSEADDR: with it, another socket that also set it could
        // bind the refusing port.
        sockaddr_in address = loopback_address();
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (state == State::LISTENING && ::listen(fd_, 16) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            const int error = errno;
            if (fd_ >= 0) ::close(fd_);
            throw std::system_error(error, std::generic_category(), "cannot hold a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// Whether a TCP connection to 127.0.0.1:`port` completes.
inline bool accepts_connection(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopback_address(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace ostrel::test
