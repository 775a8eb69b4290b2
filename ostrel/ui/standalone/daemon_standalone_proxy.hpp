// A daemon built inside this process (the desktop's standalone mode),
// called directly instead of over a socket.
//
// It takes the same calls as the remote proxy: arguments are copied before
// the call, every answer is a pending result, the caller is `localclient`
// at the administrator's level and no auth level is checked. Event
// handlers go straight to the daemon's event manager, so they run during
// the daemon's emit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/wire/rpc_export.hpp"

namespace ostrel::ui {

// A method of the in-process daemon's RPC table. The daemon's side binds
// the arguments to the method's parameters.
using StandaloneMethod = std::function<Pending<Value>(const CallContext& caller, const List& args, const Map& kwargs)>;

// What the proxy needs of the in-process daemon: its RPC method table, its
// event manager and its auth-level tables.
class StandaloneDaemon {
public:
    virtual ~StandaloneDaemon() = default;

    // Registers the `core` and `daemon` objects for RPC and starts the
    // preferences; the caller starts the remaining components.
    virtual void start() = 0;
    // The method registered under "object.method"; throws when there is
    // none.
    virtual StandaloneMethod get_object_method(const std::string& name) = 0;
    virtual void register_event_handler(const std::string& event, const EventHandler& handler) = 0;
    virtual void deregister_event_handler(const std::string& event, const EventHandler& handler) = 0;
    // Level name -> number, and number -> level name.
    virtual Map auth_levels_mapping() const = 0;
    virtual Map auth_levels_mapping_reverse() const = 0;
};

// Builds the daemon in standalone mode (no listening socket, no pid file).
// Its errors (a daemon already running, no BitTorrent engine) reach the
// caller of Client::start_standalone.
using StandaloneDaemonFactory = std::function<std::unique_ptr<StandaloneDaemon>()>;

inline constexpr int STANDALONE_PORT = 58846;

class DaemonStandaloneProxy final : public DaemonProxy {
public:
    // Creates and starts the daemon and registers every handler of the
    // table with it.
    DaemonStandaloneProxy(const EventHandlerTable& event_handlers, const StandaloneDaemonFactory& make_daemon);
    ~DaemonStandaloneProxy() override;

    Pending<Value> call(const std::string& method, List args = {}, Map kwargs = {}) override;
    // Drops the daemon; fires with true at once. No disconnect callback:
    // nothing was lost that the interface did not end itself.
    Pending<Value> disconnect() override;
    void register_event_handler(const std::string& event, const EventHandler& handler) override;
    void deregister_event_handler(const std::string& event, const EventHandler& handler) override;

    bool connected() const override { return connected_; }
    bool is_standalone() const override { return true; }
    std::string host() const override { return "localhost"; }
    int port() const override { return STANDALONE_PORT; }
    std::string username() const override;
    // The daemon is this very program.
    std::string daemon_version() const override;
    int authentication_level() const override;
    Map auth_levels_mapping() const override { return auth_levels_mapping_; }
    Map auth_levels_mapping_reverse() const override { return auth_levels_mapping_reverse_; }
    // Nothing crosses a connection.
    std::uint64_t get_bytes_recv() const override { return 0; }
    std::uint64_t get_bytes_sent() const override { return 0; }

private:
    std::unique_ptr<StandaloneDaemon> daemon_;
    bool connected_ = true;
    Map auth_levels_mapping_;
    Map auth_levels_mapping_reverse_;
};

// What Client::start_standalone takes: a DaemonStandaloneProxy over the
// daemon that `make_daemon` builds.
StandaloneProxyFactory standalone_proxy_factory(StandaloneDaemonFactory make_daemon);

}  // namespace ostrel::ui
