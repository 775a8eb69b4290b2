// What the desktop interface's and the web server's plugin managers share:
// each loads the client halves of plugin packages (its own entry-point
// group) and keeps the enabled ones equal to the plugins the connected
// daemon has enabled. The daemon decides and the client follows, through
// core.get_enabled_plugins when started and the daemon's
// PluginEnabledEvent and PluginDisabledEvent while it runs. A client half
// is useless without its daemon half, so the host's own "enabled_plugins"
// list is never read.
//
// Started means connected. While stopped the daemon's plugin events are
// not followed: a late event of a daemon that has gone would leave a
// plugin enabled that the next daemon may not have.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/plugins/plugin_manager_base.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"

namespace ostrel::ui {

class ClientPluginManager : public PluginManagerBase, public Component {
public:
    ~ClientPluginManager() override;

    // Follows the daemon's plugin events again when `stop` left them, asks
    // the daemon for its enabled plugins and enables each, in its order.
    // Fires once every one has answered; never fails (a daemon that cannot
    // answer is logged).
    Pending<void> start() override;
    // Stops following the daemon's plugin events, then disables every
    // plugin.
    Pending<void> stop() override;

    // The daemon's plugin events. A failure is logged; the plugin stays
    // disabled on this side.
    void on_plugin_enabled_event(const std::string& name);
    void on_plugin_disabled_event(const std::string& name);

protected:
    // Opens the host's `config_file`, scans for plugins of `entry_name`
    // and follows the daemon's plugin events from now on.
    ClientPluginManager(std::string_view config_file, std::string entry_name, std::string component_name);

    // Runs once the enable of a PluginEnabledEvent has answered, whether
    // the plugin came up or not.
    virtual void after_plugin_enabled_event(const std::string& /*name*/) {}

    // Stops following the daemon's plugin events for good and drops every
    // pending continuation's way back to this manager. A host whose
    // destructor runs plugin code calls it first, so that nothing reaches
    // the half-destroyed host.
    void detach();

private:
    void follow_events(bool follow);

    EventHandler enabled_handler_;
    EventHandler disabled_handler_;
    bool following_ = false;
    // Event handlers and continuations queued on the loop hold it weakly:
    // the manager may be gone when they run.
    Liveness<ClientPluginManager> alive_;
};

}  // namespace ostrel::ui
