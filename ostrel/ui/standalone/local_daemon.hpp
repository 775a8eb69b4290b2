// The daemon of standalone mode: the daemon's own objects built inside this
// process, offered to the client's standalone proxy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ostrel/ui/standalone/daemon_standalone_proxy.hpp"

namespace ostrel::core {
class Daemon;
}

namespace ostrel::ui {

// What the interface passes on to the in-process daemon: its command-line
// interfaces and read-only core.conf keys. The configuration folder is the
// process's own.
struct LocalDaemonOptions {
    std::string listen_interface;
    std::string outgoing_interface;
    std::vector<std::string> read_only_config_keys;
};

class LocalDaemon final : public StandaloneDaemon {
public:
    // Builds the daemon without a listening socket or pid file. Throws
    // DaemonRunningError when a daemon serves this configuration folder.
    explicit LocalDaemon(const LocalDaemonOptions& options = {});
    ~LocalDaemon() override;

    void start() override;
    StandaloneMethod get_object_method(const std::string& name) override;
    void register_event_handler(const std::string& event, const EventHandler& handler) override;
    void deregister_event_handler(const std::string& event, const EventHandler& handler) override;
    Map auth_levels_mapping() const override;
    Map auth_levels_mapping_reverse() const override;

    core::Daemon& daemon() { return *daemon_; }

private:
    struct Registration;
    std::unique_ptr<core::Daemon> daemon_;
    // Each interface handler with the daemon-side handler made for it, so
    // deregistering finds exactly the one registered.
    std::vector<Registration> registrations_;
};

// The daemon for standalone_proxy_factory.
StandaloneDaemonFactory local_daemon_factory(LocalDaemonOptions options = {});

}  // namespace ostrel::ui
