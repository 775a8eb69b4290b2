// The daemon's end of the RPC protocol.
//
// RPCServer listens for TLS connections, keeps one session record per
// connection, checks logins through the AuthManager, calls the methods of
// the objects registered with it and pushes events to the sessions that
// asked for them. Every call carries its caller as a CallContext, so a call
// that finishes late still answers for the session that made it.
//
// In standalone mode (listen false) it only holds the method table; the
// in-process client calls methods through get_object_method with
// CallContext::local().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/core/torrent_audience.hpp"
#include "ostrel/wire/event.hpp"
#include "ostrel/wire/rpc_export.hpp"

namespace ostrel {
struct FrameLimits;
}

namespace ostrel::core {

class AuthManager;
class EventManager;

// The first item of every message the daemon sends.
inline constexpr int RPC_RESPONSE = 1;
inline constexpr int RPC_ERROR = 2;
inline constexpr int RPC_EVENT = 3;

inline constexpr int DEFAULT_RPC_PORT = 58846;

// Limits on what one client may cost the daemon. None is a setting: they
// are far above what a user interface needs and only stop a peer that
// stalls, floods or guesses. RPCLimits carries them, so that tests can use
// small ones.

// How long a connection may stay open without a successful login.
inline constexpr Duration DEFAULT_LOGIN_TIMEOUT{60};
// Until a session has logged in it may only send small frames, which
// decompress to at most PRE_LOGIN_MAX_MESSAGE bytes. A client sends only
// daemon.info and daemon.login before it logs in.
inline constexpr std::size_t PRE_LOGIN_MAX_FRAME = 64 * 1024;
inline constexpr std::size_t PRE_LOGIN_MAX_MESSAGE = 64 * 1024;
// Memory one message may take once decoded, before and after login. A
// message of one-byte integers takes 40 times its decompressed size, so
// the decompressed limits alone would let a 16 KiB frame hold hundreds of
// megabytes. After login the bound equals the decompressed one: a message
// of long strings (torrent files in base64) still fits whole, while one of
// tiny values is refused at about 6.7 million of them.
inline constexpr std::size_t PRE_LOGIN_MAX_DECODED = 1024 * 1024;
inline constexpr std::size_t MAX_DECODED = 256 * 1024 * 1024;
// The framing limits of a connection before and after its login.
FrameLimits rpc_frame_limits(bool logged_in);
// Event names one session may ask for, duplicates included.
inline constexpr std::size_t MAX_INTERESTED_EVENTS = 1024;

// Connections not logged in (yet): in all, and from one address (an IPv6
// address counts by its /64 network). A new connection is always taken:
// at either cap the oldest connection not logged in goes instead, from
// the new connection's address at the address cap, from the address that
// holds the most at the overall cap. A logged-in session is never closed
// for room.
inline constexpr std::size_t MAX_UNAUTHENTICATED_CONNECTIONS = 256;
inline constexpr std::size_t MAX_UNAUTHENTICATED_PER_ADDRESS = 32;

// Requests in one message; a message with more closes the connection. The
// client library sends one request per message.
inline constexpr std::size_t MAX_REQUESTS_PER_MESSAGE_BEFORE_LOGIN = 8;
inline constexpr std::size_t MAX_REQUESTS_PER_MESSAGE = 1024;
// Requests read but not yet answered: at this many the connection stops
// reading until half of them are answered.
inline constexpr std::size_t MAX_PENDING_REQUESTS_BEFORE_LOGIN = 8;
inline constexpr std::size_t MAX_PENDING_REQUESTS = 1024;

// Answer and event bytes waiting to be written to one connection. Above
// the pause mark the connection stops reading requests, until its queue is
// back under the resume mark. Whatever would take the queue over the
// ceiling closes the connection at once: its peer has stopped reading.
inline constexpr std::size_t QUEUED_BYTES_PAUSE_READING = 4 * 1024 * 1024;
inline constexpr std::size_t QUEUED_BYTES_RESUME_READING = 1024 * 1024;
inline constexpr std::size_t MAX_QUEUED_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_QUEUED_BYTES_BEFORE_LOGIN = 256 * 1024;
// How long a closing connection may take to write what it still owes.
inline constexpr Duration CLOSING_GRACE{10};

// Lines one connection may add to the log about malformed messages; the
// rest are counted, and the count is logged when the connection closes.
inline constexpr std::size_t LOGGED_MALFORMED_MESSAGES = 5;

// Failed logins, per user name and per connection: the answer to a
// failure waits FIRST_LOGIN_FAILURE_DELAY, doubled for each further failure
// in a row, up to MAX_LOGIN_FAILURE_DELAY; the failure answers of one user
// name go out one after another, each its delay after the one before. A
// connection has one login in flight: its next login is checked once the
// answer to the one before has gone out. Logins are checked as they come,
// so a right password is answered at once. Names are remembered for
// LOGIN_FAILURE_MEMORY after their last failure, at most
// LOGIN_FAILURE_NAMES of them; names without an account count as one.
inline constexpr Duration FIRST_LOGIN_FAILURE_DELAY{0.5};
inline constexpr Duration MAX_LOGIN_FAILURE_DELAY{10};
inline constexpr std::size_t LOGIN_FAILURE_NAMES = 1024;
inline constexpr Duration LOGIN_FAILURE_MEMORY{600};

// TCP keep-alive on every connection, so that a peer that vanished is
// noticed: probing starts after KEEPALIVE_IDLE without traffic, every
// KEEPALIVE_INTERVAL, and after KEEPALIVE_PROBES unanswered probes the
// connection is dropped. Data left unacknowledged as long is given up too.
inline constexpr Duration KEEPALIVE_IDLE{60};
inline constexpr Duration KEEPALIVE_INTERVAL{10};
inline constexpr int KEEPALIVE_PROBES = 6;

struct RPCLimits {
    Duration login_timeout = DEFAULT_LOGIN_TIMEOUT;
    std::size_t max_unauthenticated_connections = MAX_UNAUTHENTICATED_CONNECTIONS;
    std::size_t max_unauthenticated_per_address = MAX_UNAUTHENTICATED_PER_ADDRESS;
    std::size_t max_requests_per_message_before_login = MAX_REQUESTS_PER_MESSAGE_BEFORE_LOGIN;
    std::size_t max_requests_per_message = MAX_REQUESTS_PER_MESSAGE;
    std::size_t max_pending_requests_before_login = MAX_PENDING_REQUESTS_BEFORE_LOGIN;
    std::size_t max_pending_requests = MAX_PENDING_REQUESTS;
    std::size_t queued_bytes_pause_reading = QUEUED_BYTES_PAUSE_READING;
    std::size_t queued_bytes_resume_reading = QUEUED_BYTES_RESUME_READING;
    std::size_t max_queued_bytes = MAX_QUEUED_BYTES;
    std::size_t max_queued_bytes_before_login = MAX_QUEUED_BYTES_BEFORE_LOGIN;
    Duration closing_grace = CLOSING_GRACE;
    std::size_t logged_malformed_messages = LOGGED_MALFORMED_MESSAGES;
    Duration first_login_failure_delay = FIRST_LOGIN_FAILURE_DELAY;
    Duration max_login_failure_delay = MAX_LOGIN_FAILURE_DELAY;
    std::size_t login_failure_names = LOGIN_FAILURE_NAMES;
    Duration login_failure_memory = LOGIN_FAILURE_MEMORY;
};

// What one connection holds at the moment.
struct RPCConnectionLoad {
    // Answers and events waiting to be written, in bytes and in frames.
    std::size_t queued_bytes = 0;
    std::size_t queued_frames = 0;
    // Requests read and not yet answered.
    std::size_t pending_requests = 0;
    // Bytes read but not yet delivered as messages.
    std::size_t buffered_bytes = 0;
    bool reading_paused = false;
};

// What the server holds for all its connections.
struct RPCServerLoad {
    // Connection objects still alive, open or closing.
    std::size_t connections = 0;
    // Connections that have not logged in.
    std::size_t unauthenticated = 0;
    // User names remembered for their failed logins.
    std::size_t login_failure_names = 0;
};

struct SessionAuthlevel {
    int auth_level = AUTH_LEVEL_NONE;
    std::string username;
};

// What the server asks of the daemon's managers; each must outlive the
// server. Without accounts every login fails; without an event manager
// closed sessions are told to nobody.
struct RPCServerManagers {
    // Checks logins and knows the account names.
    AuthManager* accounts = nullptr;
    // Hears of each session that closes (ClientDisconnectedEvent), and
    // sends the daemon's events to this server's sessions while it lives.
    EventManager* events = nullptr;
};

class RPCServer : public Component {
public:
    // Registers the component "RPCServer". With `listen` it also listens
    // at once with TLS: on localhost, on all addresses when `allow_remote`,
    // or on `interface` when given; port 0 lets the system choose. Throws
    // when it cannot listen.
    explicit RPCServer(int port = DEFAULT_RPC_PORT, std::string interface = {}, bool allow_remote = false,
                       bool listen = true, const RPCLimits& limits = {}, RPCServerManagers managers = {});
    ~RPCServer() override;

    // The port listened on (the chosen one when 0 was asked).
    int port() const;

    // Stores every method of the table under "name.method", in the
    // alphabetical order of method names; a name registered before keeps
    // its place and gets the new method.
    void register_object(const std::string& name, const MethodTable& methods);
    // Removes every method registered under the object name.
    void deregister_object(const std::string& name);
    // The method registered under "object.method". Throws KeyError.
    std::shared_ptr<const ExportedMethod> get_object_method(const std::string& name) const;
    // Every registered name, in registration order.
    std::vector<std::string> get_method_list() const;
    // The level a registered name requires. Throws KeyError.
    int get_rpc_auth_level(const std::string& name) const;

    // The caller's session number (-1 outside any RPC call).
    std::int64_t get_session_id(const CallContext& caller) const;
    // "localclient" when not listening; the caller's user name while its
    // session is open; else "".
    std::string get_session_user(const CallContext& caller) const;
    // The administrator's level when not listening or outside any RPC
    // call; else the level the caller called with, also once its session
    // has closed.
    int get_session_auth_level(const CallContext& caller) const;
    // Whether the session's connection is open.
    bool is_session_valid(std::int64_t session_id) const;

    // Sends the event to every logged-in session that asked for its name
    // and, with an audience, that may see the torrent. Loop thread only.
    void emit_event(const OstrelEvent& event, const TorrentAudience* audience = nullptr);
    // Whether any session asked for events of that name.
    bool wants_event(std::string_view name) const;
    // Sends the event to that session only when it is open, logged in and
    // asked for the event's name; else logs why not.
    void emit_event_for_session_id(std::int64_t session_id, const OstrelEvent& event);

    // From now on closed connections raise no ClientDisconnectedEvent.
    Pending<void> stop() override;

    RPCServerLoad load() const;
    // Nothing when the session's connection has closed.
    std::optional<RPCConnectionLoad> connection_load(std::int64_t session_id) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The caller's user name and auth level as `server` sees its session; the
// caller's own without a server (managers tested on their own).
std::string session_user(const RPCServer* server, const CallContext& caller);
int session_auth_level(const RPCServer* server, const CallContext& caller);
// The caller with the user name and auth level above.
CallContext session_caller(const RPCServer* server, const CallContext& caller);

}  // namespace ostrel::core
