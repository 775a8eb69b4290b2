/*
 * Gives every plugin a component ticking at UPDATE_INTERVAL, default enable and disable that throw
 * PluginNotImplemented, and an entry object forwarding both calls to the plugin it owns.
 */
#include "ostrel/plugins/plugin_base.hpp"

#include <utility>

namespace ostrel {

PluginBase::PluginBase(std::string component_name) : Component(std::move(component_name), UPDATE_INTERVAL) {}

Pending<void> PluginBase::enable()
{
    throw PluginNotImplemented("Need to define an enable method!");
}

Pending<void> PluginBase::disable()
{
    throw PluginNotImplemented("Need to define a disable method!");
}

PluginInitBase::PluginInitBase(std::unique_ptr<PluginBase> plugin) : plugin_(std::move(plugin)) {}

PluginInitBase::~PluginInitBase() = default;

}  // namespace ostrel
