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
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/core/rpc_export.hpp"
#include "ostrel/wire/event.hpp"
#include "ostrel/async/loop.hpp"

namespace ostrel::core {

// The first item of every message the daemon sends.
inline constexpr int RPC_RESPONSE = 1;
inline constexpr int RPC_ERROR = 2;
inline constexpr int RPC_EVENT = 3;

inline constexpr int DEFAULT_RPC_PORT = 58846;
// How long a connection may stay open without a successful login.
inline constexpr Duration DEFAULT_LOGIN_TIMEOUT{60};
// Until a session has logged in it may only send small frames, which
// decompress to at most PRE_LOGIN_MAX_MESSAGE bytes.
inline constexpr std::size_t PRE_LOGIN_MAX_FRAME = 64 * 1024;
inline constexpr std::size_t PRE_LOGIN_MAX_MESSAGE = 1024 * 1024;
// Event names one session may ask for, duplicates included.
inline constexpr std::size_t MAX_INTERESTED_EVENTS = 1024;

struct SessionAuthlevel {
    int auth_level = AUTH_LEVEL_NONE;
    std::string username;
};

class RPCServer : public Component {
public:
    // Registers the component "RPCServer". With `listen` it also listens
    // at once with TLS: on localhost, on all addresses when `allow_remote`,
    // or on `interface` when given; port 0 lets the system choose. Throws
    // when it cannot listen.
    explicit RPCServer(int port = DEFAULT_RPC_PORT, std::string interface = {}, bool allow_remote = false,
                       bool listen = true, Duration login_timeout = DEFAULT_LOGIN_TIMEOUT);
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

    // Sends the event to every logged-in session that asked for its name.
    // Loop thread only.
    void emit_event(const OstrelEvent& event);
    // Sends the event to that session only when it is open, logged in and
    // asked for the event's name; else logs why not.
    void emit_event_for_session_id(std::int64_t session_id, const OstrelEvent& event);

    // From now on closed connections raise no ClientDisconnectedEvent.
    Pending<void> stop() override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The registered RPCServer, or nullptr when this process has none (tests of
// single managers).
RPCServer* find_rpc_server();

// The caller's user name and auth level as the RPC server sees its session;
// the caller's own when no server is registered.
std::string session_user(const CallContext& caller);
int session_auth_level(const CallContext& caller);

}  // namespace ostrel::core
