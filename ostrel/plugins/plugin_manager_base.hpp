// What the daemon's, the desktop interface's and the web server's plugin
// managers share: finding plugin packages, enabling and disabling plugins
// and keeping the host's list of enabled plugins.
//
// A plugin name has three forms: with blanks (the configuration list and
// messages), with "-" for each blank (package lookup) and with "_" for each
// "-" (the name its plugin object is created with).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/plugins/plugin_base.hpp"
#include "ostrel/plugins/plugin_package.hpp"

namespace ostrel {

// Where plugin packages are looked for, in this order: the installed plugin
// folder, the user's ("plugins" in the configuration folder), then every
// direct subfolder of the installed one.
std::vector<std::filesystem::path> plugin_package_folders();

class PluginManagerBase {
public:
    // Opens the host's configuration `config_file` (its key
    // "enabled_plugins" lists the enabled plugins), creates the user's
    // "plugins" folder when missing and scans. `entry_name` is the
    // entry-point group the host loads ("ostrel.plugin.core", ...).
    PluginManagerBase(std::string_view config_file, std::string entry_name);
    virtual ~PluginManagerBase();
    PluginManagerBase(const PluginManagerBase&) = delete;
    PluginManagerBase& operator=(const PluginManagerBase&) = delete;

    // plugin_package_folders().
    std::vector<std::filesystem::path> plugin_folders() const { return plugin_package_folders(); }
    void scan_for_plugins();

    // Enables each name of "enabled_plugins" in list order, without
    // waiting for one before the next; fires once every one has answered.
    Pending<void> enable_plugins();
    // Disables every enabled plugin; fires once every one has answered.
    Pending<void> disable_plugins();

    // True once the plugin is enabled; false when it is unknown or cannot
    // be loaded or enabled (logged). Hosts add their own steps.
    virtual Pending<bool> enable_plugin(std::string name);
    // False when disabling it went wrong (logged); it is disabled anyway.
    virtual Pending<bool> disable_plugin(std::string name);

    const std::vector<std::string>& get_available_plugins() const { return available_plugins_; }
    std::vector<std::string> get_enabled_plugins() const;
    // The entry object of an enabled plugin, else null.
    PluginInitBase* get_plugin(std::string_view name) const;
    // The METADATA_KEYS of the newest package of that name.
    PluginMetadata get_plugin_info(std::string_view name) const;
    // The newest package of that name found by the last scan, else null;
    // valid until the next scan.
    const PluginPackage* get_plugin_package(std::string_view name) const;

    Config& config() const { return *config_; }
    const std::string& entry_name() const { return entry_name_; }

protected:
    // Whether the host's manager is running, so that plugins enabled now
    // start their component at once rather than with the host's.
    virtual bool host_started() const { return false; }
    // Destroys the plugin objects without disabling them; a host whose
    // plugins use its own members calls this before those go.
    void forget_plugins() { plugins_.clear(); }

private:
    // The first entry point of the host's group that can be instantiated,
    // else null.
    std::unique_ptr<PluginInitBase> instantiate(const PluginPackage& package, const std::string& name) const;
    List& enabled_list();

    std::shared_ptr<Config> config_;
    std::string entry_name_;
    std::map<std::string, std::unique_ptr<PluginInitBase>, std::less<>> plugins_;
    std::vector<std::string> available_plugins_;
    // By package key ("-" form).
    std::map<std::string, PluginPackage> packages_;
};

}  // namespace ostrel
