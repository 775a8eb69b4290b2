// A daemon in another process, reached over TLS.
//
// The daemon's certificate is self-signed, so it is checked by trust on
// first use (known_daemons.hpp). Requests get ids 0, 1, 2, ... per
// connection, `daemon.info` taking 0. When the connection goes, every
// request still waiting fails with ConnectionLostError, and calls made
// afterwards fail the same way, so no caller waits forever.
//
// Everything runs on the loop thread. A proxy must not outlive the loop it
// was made on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"

namespace ostrel::ui {

inline constexpr Duration DEFAULT_CONNECT_TIMEOUT{30};

class DaemonSSLProxy final : public DaemonProxy {
public:
    // `event_handlers` is the proxy's own copy of the client's table.
    // `connect_timeout` bounds name resolution, TCP connect and the TLS
    // handshake together.
    explicit DaemonSSLProxy(EventHandlerTable event_handlers, Duration connect_timeout = DEFAULT_CONNECT_TIMEOUT);
    // Closes the connection; requests still waiting fail on a later loop
    // turn.
    ~DaemonSSLProxy() override;

    // Connects and asks `daemon.info`; fires with the daemon's version.
    Pending<Value> connect(const std::string& host, int port);
    // `daemon.login`; fires with the session's auth level.
    Pending<Value> authenticate(const std::string& username, const std::string& password);

    // Throws std::logic_error when no connection was ever made.
    Pending<Value> call(const std::string& method, List args = {}, Map kwargs = {}) override;
    // Fires with the reason once the connection is gone.
    Pending<Value> disconnect() override;
    void register_event_handler(const std::string& event, const EventHandler& handler) override;
    void deregister_event_handler(const std::string& event, const EventHandler& handler) override;
    // Takes the pending result of a request out of the table; throws
    // KeyError for an unknown id.
    Pending<Value> pop_deferred(std::int64_t request_id);
    // Called, without arguments, whenever the connection is lost.
    void set_disconnect_callback(std::function<void()> callback);

    bool connected() const override;
    bool is_standalone() const override { return false; }
    // While connected: the peer's numeric address and port.
    std::string host() const override;
    int port() const override;
    std::string username() const override;
    std::string daemon_version() const override;
    int authentication_level() const override;
    Map auth_levels_mapping() const override;
    Map auth_levels_mapping_reverse() const override;
    std::uint64_t get_bytes_recv() const override;
    std::uint64_t get_bytes_sent() const override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::ui
