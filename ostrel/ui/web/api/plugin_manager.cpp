#include "ostrel/ui/web/api/plugin_manager.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/ui/web/api/web_plugin_base.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.plugin_manager");

constexpr std::string_view WEB_PLUGIN_GROUP = "ostrel.plugin.web";

// The URL path a plugin's script is served under, below "js/": the file
// name keeps its case, so it matches what the plugin's own code requests.
std::string script_url_path(const std::string& plugin_name, const std::string& script)
{
    return ascii_lower(plugin_name) + "/" + fs::path(script).filename().string();
}

const std::vector<std::string>& debug_list(const WebPluginBase& plugin)
{
    return plugin.debug_scripts().empty() ? plugin.scripts() : plugin.debug_scripts();
}

List script_urls(const std::string& plugin_name, const std::vector<std::string>& scripts)
{
    List urls;
    for (const std::string& script : scripts) urls.push_back(Value("js/" + script_url_path(plugin_name, script)));
    return urls;
}

struct ScriptEntry {
    std::string url_path;
    std::string file;
    std::string set;
};

std::vector<ScriptEntry> script_entries(const std::string& plugin_name, const WebPluginBase& plugin)
{
    std::vector<ScriptEntry> entries;
    for (const std::string& script : plugin.scripts())
        entries.push_back({script_url_path(plugin_name, script), script, "normal"});
    for (const std::string& script : debug_list(plugin))
        for (const char* set : {"debug", "dev"}) entries.push_back({script_url_path(plugin_name, script), script, set});
    return entries;
}

}  // namespace

struct PluginManager::Impl {
    PluginScriptTarget* target = nullptr;
    // Plugin name -> what its enable added, so that its disable removes
    // exactly that even when the plugin's lists are read no more.
    std::map<std::string, std::vector<ScriptEntry>, std::less<>> added;
};

PluginManager::PluginManager()
    : ClientPluginManager("web.conf", std::string(WEB_PLUGIN_GROUP), "Web.PluginManager"),
      impl_(std::make_unique<Impl>())
{
}

PluginManager::~PluginManager()
{
    detach();
    // The plugin objects deregister from "JSON" as they go; the scripts
    // they added would name files of code no longer enabled.
    for (const auto& [name, entries] : impl_->added)
        if (impl_->target)
            for (const ScriptEntry& entry : entries) impl_->target->remove_script(entry.url_path, entry.set);
}

namespace {

const WebPluginBase* web_part(const PluginManagerBase& manager, std::string_view name)
{
    const PluginInitBase* init = manager.get_plugin(name);
    return init ? dynamic_cast<const WebPluginBase*>(&init->plugin()) : nullptr;
}

}  // namespace

Pending<bool> PluginManager::enable_plugin(std::string name)
{
    const bool enabled = co_await PluginManagerBase::enable_plugin(name);
    // Enabled before: its scripts were added then.
    if (!enabled || impl_->added.contains(name)) co_return enabled;
    const WebPluginBase* plugin = web_part(*this, name);
    if (!plugin) {
        logger().info("{} plugin contains no WebUI code, ignoring WebUI enable call.", name);
        co_return enabled;
    }
    std::vector<ScriptEntry> entries = script_entries(name, *plugin);
    for (const ScriptEntry& entry : entries) {
        logger().debug("Adding script {} of plugin {} as {} to the {} scripts", entry.file, name, entry.url_path,
                       entry.set);
        if (impl_->target) impl_->target->add_script(entry.url_path, entry.file, entry.set);
    }
    impl_->added[name] = std::move(entries);
    co_return true;
}

Pending<bool> PluginManager::disable_plugin(std::string name)
{
    if (!web_part(*this, name)) {
        logger().debug("{} plugin contains no WebUI code, ignoring WebUI disable call.", name);
        // An enabled plugin whose entry object is no web plugin must still
        // be unloadable.
        if (!get_plugin(name)) co_return true;
    }
    if (const auto found = impl_->added.find(name); found != impl_->added.end()) {
        for (const ScriptEntry& entry : found->second) {
            logger().debug("Removing script {} of plugin {} from the {} scripts", entry.url_path, name, entry.set);
            if (impl_->target) impl_->target->remove_script(entry.url_path, entry.set);
        }
        impl_->added.erase(found);
    }
    co_return co_await PluginManagerBase::disable_plugin(std::move(name));
}

Value PluginManager::get_plugin_resources(const std::string& name) const
{
    const WebPluginBase* plugin = web_part(*this, name);
    if (!plugin) {
        logger().info("Plugin has no web ui");
        return Value();
    }
    return Value(Map{{"name", Value(name)},
                     {"scripts", Value(script_urls(name, plugin->scripts()))},
                     {"debug_scripts", Value(script_urls(name, debug_list(*plugin)))}});
}

void PluginManager::set_script_target(PluginScriptTarget* target)
{
    impl_->target = target;
    if (!target) return;
    for (const auto& [name, entries] : impl_->added)
        for (const ScriptEntry& entry : entries) target->add_script(entry.url_path, entry.file, entry.set);
}

}  // namespace ostrel::web
