// Connecting the client to a host entry of the host list, with retries, a
// login prompt when the daemon asks for other credentials, and an error
// dialog when it fails; and starting or stopping a daemon on this machine.
// The connection manager's dialog and the start-up's automatic connection
// both go through it.
#pragma once

#include <gtkmm/window.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

class DaemonConnector {
public:
    static constexpr Duration RETRY_DELAY = Duration(0.5);

    struct Hooks {
        // The window the error and login dialogs are transient for.
        std::function<Gtk::Window*()> parent;
        // A connection was made; runs before every component starts.
        std::function<void()> connected;
        // Every component has started after a connection: their first
        // answers (the whole torrent list among them) are in.
        std::function<void()> started;
    };

    DaemonConnector(ui::HostList& hostlist, Hooks hooks);
    ~DaemonConnector();
    DaemonConnector(const DaemonConnector&) = delete;
    DaemonConnector& operator=(const DaemonConnector&) = delete;

    // Starts ostreld on this machine through the client; false, after
    // telling the user, when it could not be started.
    bool start_daemon(int port, const std::filesystem::path& config);

    // Connects the client to the host entry (disconnecting first when
    // connected). `username`/`password` replace the stored ones. A failed
    // attempt with retries left is repeated RETRY_DELAY later with one
    // retry less; the result fires with the last attempt's outcome. On
    // success `autoconnect_host_id` is recorded when `autoconnect` is on,
    // the host entry keeps the given user name and password (typed at the
    // login prompt), and every component starts (then `started` runs).
    Pending<Value> connect(const std::string& host_id, int try_counter = 0,
                           std::optional<std::string> username = std::nullopt,
                           std::optional<std::string> password = std::nullopt);

    // Asks the daemon at host:port to stop: through the client when it is
    // the one connected, else through a client of its own when the user
    // name and password are known (otherwise nothing happens). `answered`
    // runs once the daemon answered.
    void stop_daemon(const std::string& host, int port, const std::string& username, const std::string& password,
                     std::function<void()> answered);

private:
    void attempt(const std::string& host_id, int try_counter, const std::optional<std::string>& username,
                 const std::optional<std::string>& password, Pending<Value> result);
    void keep_credentials(const std::string& host_id, const std::optional<std::string>& username,
                          const std::optional<std::string>& password);
    void on_connected(const std::string& host_id, Pending<Value> result, const Value& value);
    void on_connect_failed(const std::string& host_id, int try_counter, const Failure& failure, Pending<Value> result);

    ui::HostList& hostlist_;
    Hooks hooks_;
    std::shared_ptr<Config> config_;
    // Callbacks waiting on the client hold it weakly.
    Liveness<DaemonConnector> self_;
};

}  // namespace ostrel::gtkui
