/*
 * Wraps the shared plugin base so that the daemon's enable and disable calls reach clients as
 * events, and keeps the status fields plugins add to a torrent's status. Start enables through the
 * base, while stop disables every plugin through it and then puts back the configured
 * enabled_plugins list; shutdown is the same as stop. Status fields are an ordered vector of name
 * and function pairs, searched by name, so get_status with no fields lists them in registration
 * order.
 */
#include "ostrel/core/plugin_manager.hpp"

#include <algorithm>
#include <exception>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace ostrel::core {

namespace {

OSTREL_LOGGER("ostrel.core.plugin_manager");

}  // namespace

PluginManager::PluginManager(Core& core)
    : Component("CorePluginManager"), PluginManagerBase("core.conf", std::string(CORE_PLUGIN_GROUP)), core_(core)
{
}

PluginManager::~PluginManager()
{
    // Plugin objects may deregister their status fields as they go.
    forget_plugins();
}

bool PluginManager::host_started() const
{
    return get_state() == STARTED || get_state() == STARTING;
}

Pending<void> PluginManager::start()
{
    return enable_plugins();
}

Pending<void> PluginManager::stop()
{
    // Disabling takes each plugin off the configured list; the list is put
    // back afterwards so that the next start enables the same plugins.
    Value configured = config().get_item("enabled_plugins");
    // The saved list is written back only after every disable has finished; if disable_plugins
    // throws, the rest of the coroutine is skipped and the list stays as the disables left it.
    co_await disable_plugins();
    config().config()["enabled_plugins"] = std::move(configured);
}

Pending<void> PluginManager::shutdown()
{
    return stop();
}

Pending<bool> PluginManager::enable_plugin(std::string name)
{
    // A plugin that is already enabled answers true without calling the base, so no second
    // PluginEnabledEvent is emitted.
    if (get_plugin(name)) co_return true;
    const bool enabled = co_await PluginManagerBase::enable_plugin(name);
    // The event needs both the base's true and the plugin being found afterward. A plugin the base
    // reports as enabled but that is not loaded emits nothing.
    if (enabled && get_plugin(name)) core_.eventmanager().emit(PluginEnabledEvent(name));
    co_return enabled;
}

Pending<bool> PluginManager::disable_plugin(std::string name)
{
    // A plugin that is not enabled counts as success and emits no event.
    if (!get_plugin(name)) co_return true;
    const bool disabled = co_await PluginManagerBase::disable_plugin(name);
    // The event rests only on the plugin being gone, not on the base's answer, so a disable
    // reported as failed that still removed the plugin is announced.
    if (!get_plugin(name)) core_.eventmanager().emit(PluginDisabledEvent(name));
    co_return disabled;
}

Map PluginManager::get_status(const std::string& torrent_id, std::span<const std::string> fields) const
{
    Map status;
    // Only KeyError is caught; any other exception from a plugin's field function leaves
    // get_status.
    const auto add = [&](const std::string& field, const StatusFieldFunction& function) {
        try {
            status.set(Value(field), function(torrent_id));
        } catch (const KeyError&) {
            // The plugin holds nothing for this torrent.
        }
    };
    // No fields asked for: every registered field is tried, in registration order.
    if (fields.empty()) {
        for (const auto& [field, function] : status_fields_) add(field, function);
        return status;
    }
    for (const std::string& field : fields) {
        // Linear search by name. Requested fields that are not registered are skipped without a
        // message.
        const auto found = std::ranges::find(status_fields_, field, &decltype(status_fields_)::value_type::first);
        if (found != status_fields_.end()) add(field, found->second);
    }
    return status;
}

void PluginManager::register_status_field(const std::string& field, StatusFieldFunction function)
{
    logger().debug("Registering status field {} with PluginManager", field);
    const auto found = std::ranges::find(status_fields_, field, &decltype(status_fields_)::value_type::first);
    // Re-registering a name replaces its function in place, so the field keeps its position in the
    // vector.
    if (found != status_fields_.end())
        found->second = std::move(function);
    else
        status_fields_.emplace_back(field, std::move(function));
}

void PluginManager::deregister_status_field(const std::string& field)
{
    logger().debug("Deregistering status field {} with PluginManager", field);
    const auto found = std::ranges::find(status_fields_, field, &decltype(status_fields_)::value_type::first);
    if (found == status_fields_.end()) {
        logger().warning("Unable to deregister status field {}", field);
        return;
    }
    status_fields_.erase(found);
}

}  // namespace ostrel::core
