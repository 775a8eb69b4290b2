// One accepted RPC connection on the daemon's side: TLS, framing, the
// limits that hold until the session has logged in, and the first checks
// of each message. Valid requests go to the server on a later loop turn.
//
// Internal to the RPC server; it brings in Asio, so it is not included by
// anything else.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"

namespace ostrel::core {

class RPCServerProtocol;

// What a connection reports to the server that accepted it.
class RPCConnectionOwner {
public:
    virtual ~RPCConnectionOwner() = default;
    // One well-formed request (four items), on a later loop turn than the
    // message that carried it; requests keep their message order.
    virtual void dispatch(const std::shared_ptr<RPCServerProtocol>& connection, const List& request) = 0;
    // Called once, when the connection has closed for whatever reason.
    virtual void connection_lost(RPCServerProtocol& connection, const std::string& reason) = 0;
};

class RPCServerProtocol : public OstrelTransferProtocol, public std::enable_shared_from_this<RPCServerProtocol> {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    RPCServerProtocol(Loop& loop, Stream stream, std::int64_t session_id, std::string peer_host, int peer_port,
                      std::weak_ptr<RPCConnectionOwner> owner);

    // Starts the TLS handshake and reading, with the pre-login frame
    // limits; closes the connection when no login succeeded within
    // `login_timeout`.
    void start(Duration login_timeout);

    std::int64_t session_id() const { return session_id_; }
    const std::string& peer_host() const { return peer_host_; }
    int peer_port() const { return peer_port_; }
    // Neither closed nor closing.
    bool is_open() const { return !closing_ && !lost_; }

    // A login succeeded: the full frame limits apply and the login timer
    // stops.
    void logged_in();
    // Closes once everything already sent has been written; nothing more
    // is sent.
    void close(std::string reason);
    // Closes at once, without reporting to the owner (the server is going
    // away).
    void abandon();

    // Sends one message. Does nothing when the connection is closing; a
    // message that cannot be encoded is logged and its error thrown.
    void send(const Value& message);

protected:
    void message_received(Value message) override;
    void write_frame(std::string frame) override;

private:
    void read();
    void write_next();
    void shutdown_socket();
    void lost(const std::string& reason);

    Loop& loop_;
    Stream stream_;
    std::int64_t session_id_;
    std::string peer_host_;
    int peer_port_;
    std::weak_ptr<RPCConnectionOwner> owner_;
    DelayedCall login_timer_;
    std::array<char, 64 * 1024> read_buffer_{};
    std::deque<std::string> write_queue_;
    bool handshake_done_ = false;
    bool writing_ = false;
    bool logged_in_ = false;
    bool closing_ = false;
    bool lost_ = false;
    std::string close_reason_;
};

}  // namespace ostrel::core
