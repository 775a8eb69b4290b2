/*
 * Keeps a host's plugins. The constructor opens the configuration, makes the user's plugin folder
 * and scans; scan_for_plugins fills packages_ (newest package per "-" key) and available_plugins_.
 * enable_plugin looks a name up in packages_, loads the first loadable entry point of the host's
 * group through instantiate, stores the object in plugins_, awaits its enable and, once the host
 * has started, its component's start, then records the name in "enabled_plugins"; a failure there
 * goes through disable_plugin. disable_plugin takes the object out of plugins_, awaits its
 * disable, deregisters its component and drops the name from the list.
 */
#include "ostrel/plugins/plugin_manager_base.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "ostrel/async/component.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/plugins/plugin_loader.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.plugins.plugin_manager_base");

// Type and message on one line, followed by the traceback on further lines only when the failure
// carries one.
std::string brief_traceback(const Failure& failure)
{
    std::string text = failure.type_name() + ": " + failure.message();
    if (!failure.traceback().empty()) text += "\n" + failure.traceback();
    return text;
}

}  // namespace

std::vector<fs::path> plugin_package_folders()
{
    const fs::path installed = resource_filename("ostrel", "plugins");
    std::vector<fs::path> folders{installed, ConfigManager::instance().get_config_dir("plugins")};
    std::error_code ec;
    std::vector<fs::path> subfolders;
    // A missing or unreadable installed folder sets ec and ends this loop quietly; the two base
    // folders are still answered, and find_plugin_packages passes over those that do not exist.
    for (fs::directory_iterator it(installed, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) subfolders.push_back(it->path());
    // Directory order is the file system's; sorting keeps equal versions
    // resolving the same way on every scan.
    std::sort(subfolders.begin(), subfolders.end());
    folders.insert(folders.end(), subfolders.begin(), subfolders.end());
    return folders;
}

PluginManagerBase::PluginManagerBase(std::string_view config_file, std::string entry_name)
    : entry_name_(std::move(entry_name))
{
    logger().debug("Plugin manager init..");
    // The map passed here gives "enabled_plugins" an empty list as its initial value.
    config_ = config_manager(config_file, Map{{"enabled_plugins", Value(List{})}});
    const fs::path user_plugins = ConfigManager::instance().get_config_dir("plugins");
    std::error_code ec;
    // A failure to create the folder is only logged: the installed folders are still scanned.
    fs::create_directories(user_plugins, ec);
    if (ec) logger().warning("Cannot create the plugin folder {}: {}", user_plugins.string(), ec.message());
    scan_for_plugins();
}

PluginManagerBase::~PluginManagerBase() = default;

void PluginManagerBase::scan_for_plugins()
{
    // find_plugin_packages logs each package it keeps.
    packages_ = find_plugin_packages(plugin_folders());
    // Rebuilt on each scan from packages_, so names come out in the sorted order of their "-"
    // keys, not in the order the folders were searched.
    available_plugins_.clear();
    for (const auto& [key, package] : packages_) available_plugins_.push_back(package.name());
}

List& PluginManagerBase::enabled_list()
{
    Value& list = config_->config()["enabled_plugins"];
    // A value of another type is replaced by an empty list, so callers can always take a list
    // reference; edits through it change the configuration itself.
    if (!list.is_list()) list = Value(List{});
    return list.as_list();
}

Pending<void> PluginManagerBase::enable_plugins()
{
    // A copy: enabling a plugin that fails removes it from the list.
    const List names = enabled_list();
    std::vector<Pending<bool>> answers;
    for (const Value& name : names)
        if (name.is_string()) answers.push_back(enable_plugin(name.as_string()));
    return all_settled(std::move(answers)).then([](const auto&) {});
}

Pending<void> PluginManagerBase::disable_plugins()
{
    std::vector<Pending<bool>> answers;
    // get_enabled_plugins answers a copy of the names, so disable_plugin erasing from plugins_
    // does not disturb this loop.
    for (const std::string& name : get_enabled_plugins()) answers.push_back(disable_plugin(name));
    return all_settled(std::move(answers)).then([](const auto&) {});
}

std::unique_ptr<PluginInitBase> PluginManagerBase::instantiate(const PluginPackage& package,
                                                               const std::string& name) const
{
    const auto group = package.entry_points.find(entry_name_);
    // A package without the host's group gives null without logging; one whose every entry point
    // fails gives null after logging each failure.
    if (group == package.entry_points.end()) return nullptr;
    for (const PluginEntryPoint& entry : group->second) {
        try {
            // plugin_module_name turns the given form into the "_" form, e.g. "My Plugin" ->
            // "My_Plugin".
            auto init = load_plugin_entry_point(package.location, entry, plugin_module_name(name));
            // Only the file name is checked: "lib/ostrel_x.so" passes, while "lib/x.so" still
            // loads but warns.
            if (!fs::path(entry.shared_object).filename().string().starts_with("ostrel_"))
                logger().warning(
                    "The plugin {} is not in a module named \"ostrel_...\": plugin packages are to use that prefix "
                    "to avoid clashes with other packages (deprecated)",
                    name);
            return init;
        } catch (const ComponentAlreadyRegistered& e) {
            logger().error("{}", e.what());
            throw;
        } catch (const std::exception& e) {
            logger().error("Unable to instantiate plugin '{}' from '{}'!\n{}", entry.name, package.location.string(),
                           e.what());
        }
    }
    return nullptr;
}

Pending<bool> PluginManagerBase::enable_plugin(std::string name)
{
    // Packages are keyed by the "-" form; plugins_ and the configuration list use the name as
    // given.
    const auto found = packages_.find(plugin_package_key(name));
    if (found == packages_.end()) {
        logger().warning("Cannot enable non-existent plugin {}", name);
        co_return false;
    }
    if (plugins_.contains(name)) {
        logger().warning("Cannot enable already enabled plugin {}", name);
        co_return true;
    }
    std::unique_ptr<PluginInitBase> init;
    try {
        init = instantiate(found->second, name);
    } catch (const ComponentAlreadyRegistered&) {
        co_return false;
    }
    if (!init) co_return false;

    PluginInitBase& entry = *init;
    // The object does not move with its owner, so `entry` stays valid; it must be in plugins_
    // before enable() runs, since a failing start is undone through disable_plugin, which looks it
    // up there.
    plugins_[name] = std::move(init);
    Failure failure;
    try {
        co_await entry.enable();
        // A plugin enabled after the host started gets its component started now; a failed outcome
        // is rethrown so it is handled with enable()'s own failures.
        if (host_started()) {
            const ComponentResults started = co_await component_registry().start(entry.plugin().component_name());
            for (const auto& outcome : started)
                if (!outcome.ok) outcome.failure.rethrow();
        }
    } catch (...) {
        // Kept and handled after the handler, since co_await may not appear inside a catch block.
        failure = Failure::current();
    }
    if (failure) {
        logger().error("Failed to start plugin: {}\n{}", name, brief_traceback(failure));
        // disable_plugin also erases the name from "enabled_plugins".
        co_await disable_plugin(name);
        co_return false;
    }
    List& enabled = enabled_list();
    // Added once only, even when the list already names it from an earlier run.
    if (std::find(enabled.begin(), enabled.end(), Value(name)) == enabled.end()) {
        logger().debug("Adding {} to enabled_plugins list in config", name);
        enabled.push_back(Value(name));
    }
    logger().info("Plugin {} enabled...", name);
    co_return true;
}

Pending<bool> PluginManagerBase::disable_plugin(std::string name)
{
    const auto found = plugins_.find(name);
    if (found == plugins_.end()) {
        logger().warning("Plugin \"{}\" is not enabled...", name);
        co_return true;
    }
    // Shared with the deregistration, which outlives this call: the plugin
    // object must stay until its component has stopped.
    std::shared_ptr<PluginInitBase> init = std::move(found->second);
    // Erased before any await, so a second disable of the same name meanwhile finds nothing and
    // answers true.
    plugins_.erase(found);

    bool ok = true;
    Failure failure;
    try {
        co_await init->disable();
    } catch (...) {
        failure = Failure::current();
    }
    // A failing disable() is logged at debug level only and makes the answer false, but
    // deregistration and the list update still run.
    if (failure) {
        logger().debug("Error when disabling plugin {}: {}", name, brief_traceback(failure));
        ok = false;
    }
    try {
        // Both callbacks hold a copy of `init`, keeping the object until deregistration settles;
        // the list is only edited when deregister does not throw.
        component::deregister(init->plugin())
            .add_callbacks([init] {},
                           [init, name](const Failure& failure) {
                               logger().warning("Unable to deregister plugin {}: {}", name, failure.describe());
                           });
        List& enabled = enabled_list();
        enabled.erase(std::remove(enabled.begin(), enabled.end(), Value(name)), enabled.end());
    } catch (const std::exception&) {
        logger().warning("Problems occurred disabling plugin: {}", name);
        // The name then stays in "enabled_plugins", though the plugin is already out of plugins_.
        co_return false;
    }
    logger().info("Plugin {} disabled...", name);
    co_return ok;
}

std::vector<std::string> PluginManagerBase::get_enabled_plugins() const
{
    std::vector<std::string> names;
    // In the map's sorted order, not the configuration list's.
    for (const auto& [name, init] : plugins_) names.push_back(name);
    return names;
}

PluginInitBase* PluginManagerBase::get_plugin(std::string_view name) const
{
    const auto found = plugins_.find(name);
    // Valid until that plugin is disabled or forget_plugins runs.
    return found == plugins_.end() ? nullptr : found->second.get();
}

const PluginPackage* PluginManagerBase::get_plugin_package(std::string_view name) const
{
    const auto found = packages_.find(plugin_package_key(name));
    return found == packages_.end() ? nullptr : &found->second;
}

PluginMetadata PluginManagerBase::get_plugin_info(std::string_view name) const
{
    const auto found = packages_.find(plugin_package_key(name));
    if (found != packages_.end()) return found->second.metadata;
    logger().warning("Failed to retrieve info for plugin: {}", name);
    // A placeholder with every METADATA_KEYS entry: "Name" and "Version" read "not available", the
    // rest empty.
    PluginMetadata info;
    for (const std::string_view key : METADATA_KEYS)
        info.emplace_back(key, key == "Name" || key == "Version" ? "not available" : "");
    return info;
}

}  // namespace ostrel
