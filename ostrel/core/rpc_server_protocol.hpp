// One accepted RPC connection on the daemon's side: TLS, framing, the
// limits that hold until the session has logged in, the first checks of
// each message, and the flow control that keeps what one client costs
// bounded. Valid requests go to the server on a later loop turn.
//
// Internal to the RPC server; it brings in Asio, so it is not included by
// anything else.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"

namespace ostrel::core {

class RPCServerProtocol;

// One request from the moment it is read until it is answered. While the
// slot lives its connection counts the request as pending, and stops
// reading when too many are. The answer releases it; a request dropped
// unanswered releases it when the last holder lets go.
class RequestSlot {
public:
    explicit RequestSlot(std::weak_ptr<RPCServerProtocol> connection) : connection_(std::move(connection)) {}
    ~RequestSlot() { release(); }
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;

    void release();

private:
    std::weak_ptr<RPCServerProtocol> connection_;
    bool released_ = false;
};
using RequestSlotPtr = std::shared_ptr<RequestSlot>;

// What a connection reports to the server that accepted it.
class RPCConnectionOwner {
public:
    virtual ~RPCConnectionOwner() = default;
    // One well-formed request (four items), on a later loop turn than the
    // message that carried it; requests keep their message order.
    virtual void dispatch(const std::shared_ptr<RPCServerProtocol>& connection, const List& request,
                          RequestSlotPtr slot) = 0;
    // Called once, on a loop turn of its own, when the connection has
    // closed for whatever reason.
    virtual void connection_lost(RPCServerProtocol& connection, const std::string& reason) = 0;
};

class RPCServerProtocol : public OstrelTransferProtocol, public std::enable_shared_from_this<RPCServerProtocol> {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // Failed logins in a row on this connection, and when the answer to
    // its latest failure goes out: its next login is considered only then.
    struct LoginPace {
        std::size_t failures = 0;
        TimePoint ready_at{};
    };

    RPCServerProtocol(Loop& loop, Stream stream, std::int64_t session_id, std::string peer_host, int peer_port,
                      std::weak_ptr<RPCConnectionOwner> owner, const RPCLimits& limits);

    // Starts the TLS handshake and reading, with the pre-login limits;
    // closes the connection when no login succeeded within the login
    // time-out.
    void start();

    std::int64_t session_id() const { return session_id_; }
    const std::string& peer_host() const { return peer_host_; }
    int peer_port() const { return peer_port_; }
    // Neither closed nor closing.
    bool is_open() const { return !closing_ && !lost_; }
    bool has_logged_in() const { return logged_in_; }
    LoginPace& login_pace() { return login_pace_; }
    RPCConnectionLoad load() const;

    // A login succeeded: the full limits apply and the login timer stops.
    void logged_in();
    // Closes once everything already sent has been written, or after the
    // closing grace at the latest; nothing more is read or sent.
    void close(std::string reason);
    // Closes at once, dropping what waits to be written; the loss is
    // reported to the owner as for any close.
    void drop(std::string reason);
    // Closes at once, without reporting to the owner (the server is going
    // away).
    void abandon();

    // Sends one message. Does nothing when the connection is closing; a
    // message that cannot be encoded is logged and its error thrown. A
    // message that would take the write queue over its ceiling closes the
    // connection instead.
    void send(const Value& message);
    // send of a list of `items`, without copying them into one: an answer
    // may be a status map of thousands of torrents.
    void send_list(std::span<const Value* const> items);
    // send_list of `items` and one more item given in its encoding, the
    // bytes of `buffer` after its first `room`, which the items may be
    // written into (OstrelTransferProtocol::transfer_list).
    void send_list(std::span<const Value* const> items, const std::shared_ptr<std::string>& buffer, std::size_t room);

protected:
    void message_received(Value message) override;
    void write_frame(std::string frame) override;

private:
    friend class RequestSlot;

    void read();
    void write_next();
    // Drops what is queued and shuts the socket now.
    void abort(std::string reason);
    void shut();
    // Reports the loss once the socket is shut and no operation is left.
    void finish_if_idle();
    void lost();
    void request_finished();

    std::size_t pending_cap() const;
    bool drained() const;
    // Pauses reading while too much waits, resumes when enough has drained.
    void update_flow();
    void resume();
    // A log line about a malformed message, while the budget lasts.
    bool may_log_malformed();

    Loop& loop_;
    Stream stream_;
    std::int64_t session_id_;
    std::string peer_host_;
    int peer_port_;
    std::weak_ptr<RPCConnectionOwner> owner_;
    RPCLimits limits_;
    DelayedCall login_timer_;
    DelayedCall closing_timer_;
    std::array<char, 64 * 1024> read_buffer_{};
    std::deque<std::string> write_queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t pending_requests_ = 0;
    std::size_t logged_malformed_ = 0;
    std::size_t unlogged_malformed_ = 0;
    LoginPace login_pace_;
    bool handshaking_ = false;
    bool handshake_done_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool paused_ = false;
    bool resume_posted_ = false;
    bool logged_in_ = false;
    bool closing_ = false;
    bool shut_ = false;
    bool lost_posted_ = false;
    bool lost_ = false;
    std::string close_reason_;
};

}  // namespace ostrel::core
