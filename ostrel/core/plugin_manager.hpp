// The daemon's plugin manager (component "CorePluginManager"): enables the
// daemon plugins listed in core.conf, announces every change to clients as
// an event, and holds the status fields plugins add to the torrent status.
//
// Loop thread only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/plugins/plugin_manager_base.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

class Core;

// A plugin status field's value for a torrent id. Throwing KeyError (the
// plugin holds nothing for that torrent) leaves the field out of the
// torrent's status.
using StatusFieldFunction = std::function<Value(const std::string& torrent_id)>;

inline constexpr std::string_view CORE_PLUGIN_GROUP = "ostrel.plugin.core";

class PluginManager : public Component, public PluginManagerBase {
public:
    // The Core's event manager must exist and outlive the plugin manager.
    explicit PluginManager(Core& core);
    ~PluginManager() override;

    // Enables the plugins core.conf lists; fires once each has answered.
    Pending<void> start() override;
    // Disables every plugin. The configured list stays as it was: stopping
    // the daemon is not the user turning plugins off.
    Pending<void> stop() override;
    Pending<void> shutdown() override;

    // Emits PluginEnabledEvent when the plugin became enabled by this call.
    Pending<bool> enable_plugin(std::string name) override;
    // Emits PluginDisabledEvent when the plugin was enabled and no longer is.
    Pending<bool> disable_plugin(std::string name) override;

    // Field -> value for the torrent, for each of `fields` (every
    // registered field when empty) that is registered and holds a value.
    Map get_status(const std::string& torrent_id, std::span<const std::string> fields) const;
    bool has_status_fields() const { return !status_fields_.empty(); }

    // Adds or replaces a field; it becomes a status key of the torrent
    // status methods, of filter maps and of filter-tree fields.
    void register_status_field(const std::string& field, StatusFieldFunction function);
    // Logs a warning when the field is not registered.
    void deregister_status_field(const std::string& field);

protected:
    // While the daemon starts, plugins enabled from core.conf start their
    // component at once too: the registry's start of all components has
    // already chosen what it starts.
    bool host_started() const override;

private:
    Core& core_;
    std::vector<std::pair<std::string, StatusFieldFunction>> status_fields_;
};

}  // namespace ostrel::core
