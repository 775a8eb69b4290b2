// What every plugin is: a component that can be enabled and disabled, and
// the entry object a plugin package offers to create it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "ostrel/async/component.hpp"
#include "ostrel/async/pending.hpp"

namespace ostrel {

// An operation a plugin class must provide but does not.
class PluginNotImplemented : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class PluginBase : public Component {
public:
    static constexpr Duration UPDATE_INTERVAL = Duration(1);

    // Registers the component `component_name`.
    explicit PluginBase(std::string component_name);

    // Each throws PluginNotImplemented unless the plugin overrides it.
    virtual Pending<void> enable();
    virtual Pending<void> disable();
};

// The entry object of a plugin: owns the plugin object for as long as the
// plugin is enabled.
class PluginInitBase {
public:
    virtual ~PluginInitBase();
    PluginInitBase(const PluginInitBase&) = delete;
    PluginInitBase& operator=(const PluginInitBase&) = delete;

    PluginBase& plugin() const { return *plugin_; }
    Pending<void> enable() { return plugin_->enable(); }
    Pending<void> disable() { return plugin_->disable(); }

protected:
    explicit PluginInitBase(std::unique_ptr<PluginBase> plugin);

private:
    std::unique_ptr<PluginBase> plugin_;
};

// The entry object of the plugin class `Plugin`, constructed from the
// plugin's name in its "_" form.
template <class Plugin>
class PluginInit : public PluginInitBase {
public:
    explicit PluginInit(const std::string& plugin_name) : PluginInitBase(std::make_unique<Plugin>(plugin_name)) {}
};

}  // namespace ostrel
