// The one way every interface and shared UI service reaches a daemon.
//
// `client()` is a facade over the current daemon proxy: a daemon in another
// process over TLS, or one built inside this process (standalone mode).
// Calls name the registered object and the method,
//
//     client().call("core.get_config")
//     client()["core"]["get_torrent_status"](torrent_id, keys)
//     client()["core"]["add_torrent_url"](url, options, Kwargs{{"headers", headers}})
//
// and always answer a pending result.
//
// Event handlers are kept in one table shared by every Client of the
// process, so a throw-away Client (a host probe) sees them too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/async/pending.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

inline constexpr int DEFAULT_DAEMON_PORT = 58846;

struct ConnectionInfo {
    std::string host;
    int port = 0;
    std::string username;
    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// Keyword arguments of a dotted call.
struct Kwargs {
    Kwargs(std::initializer_list<Map::Entry> entries) : map(entries) {}
    explicit Kwargs(Map m) : map(std::move(m)) {}
    Map map;
};

class RemoteMethod;

// A registered object's name, waiting for a method name. Calling it is a
// mistake: a call names an object and a method.
class DottedObject {
public:
    DottedObject(std::shared_ptr<DaemonProxy> proxy, std::string base);

    const std::string& base() const { return base_; }
    RemoteMethod operator[](const std::string& name) const;

    // Always throws std::logic_error.
    template <typename... Args>
    [[noreturn]] void operator()(Args&&...) const
    {
        refuse();
    }

protected:
    [[noreturn]] static void refuse();

    std::shared_ptr<DaemonProxy> proxy_;
    std::string base_;
};

// "object.method" (or deeper); calling it sends the call.
class RemoteMethod : public DottedObject {
public:
    using DottedObject::DottedObject;

    // Every argument is positional except Kwargs, whose entries become
    // keyword arguments. Throws std::logic_error at once when there is no
    // daemon proxy.
    template <typename... Args>
    Pending<Value> operator()(Args&&... args) const
    {
        List positional;
        Map keywords;
        (add(positional, keywords, std::forward<Args>(args)), ...);
        return call(std::move(positional), std::move(keywords));
    }

    Pending<Value> call(List args, Map kwargs) const;

private:
    static void add(List&, Map& kwargs, const Kwargs& k)
    {
        for (const auto& [key, value] : k.map) kwargs.set(key, value);
    }
    static void add(List& args, Map&, Value v) { args.push_back(std::move(v)); }
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects with TLS and logs in. Fires with the auth level, or with the
    // daemon's version when authentication is skipped. An empty user name
    // on "127.0.0.1" or "localhost" logs in as the `auth` file's local
    // account.
    Pending<Value> connect(const std::string& host = "127.0.0.1", int port = DEFAULT_DAEMON_PORT,
                           const std::string& username = "", const std::string& password = "",
                           bool skip_authentication = false);
    // Standalone: ends standalone mode, fired with true. Remote: fires with
    // the loss reason once the connection is gone. No proxy: fired with
    // nothing.
    Pending<Value> disconnect();

    // Builds the in-process daemon's proxy with the factory; its errors
    // reach the caller and leave the client as it was.
    void start_standalone(const StandaloneProxyFactory& make_proxy);
    void stop_standalone();

    // Starts the `ostreld` program beside this one or on PATH; see the free
    // function below.
    bool start_daemon(int port, const std::filesystem::path& config) const;

    bool is_localhost() const;
    bool is_standalone() const;
    bool connected() const;
    // (host, port, username) while connected.
    std::optional<ConnectionInfo> connection_info() const;
    // The version the daemon answered; "" when not connected.
    std::string daemon_version() const;
    // Whether the daemon is at least that version; false when either
    // version is unknown.
    bool daemon_version_check_min(std::string_view min_version) const;
    // ... at least this program's own version.
    bool daemon_version_check_min() const;

    void register_event_handler(const std::string& event, const EventHandler& handler);
    void deregister_event_handler(const std::string& event, const EventHandler& handler);

    // Calls leave at once; there is never anything to force.
    void force_call(bool block = false) const;
    // The one function called whenever the connection is lost.
    void set_disconnect_callback(std::function<void()> callback);

    // Bytes of the current connection; 0 in standalone mode.
    std::uint64_t get_bytes_recv() const;
    std::uint64_t get_bytes_sent() const;
    std::string get_auth_user() const;
    int get_auth_level() const;
    Map auth_levels_mapping() const;
    Map auth_levels_mapping_reverse() const;

    // "object.method" with its arguments. Throws std::logic_error at once
    // for a name without a point or when there is no daemon proxy.
    Pending<Value> call(const std::string& method, List args = {}, Map kwargs = {}) const;
    DottedObject operator[](const std::string& name) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The client of this process.
Client& client();

// Starts `ostreld` with "--port=<port>" and "--config=<config>" as its
// arguments, without a shell and without waiting for it: the program in
// `own_folder` (the running program's, where a build folder keeps the
// programs side by side), else the first on PATH. False, after logging
// why, when it could not be started.
bool start_daemon(int port, const std::filesystem::path& config,
                  const std::filesystem::path& own_folder = running_program_folder());

}  // namespace ostrel::ui
