#include "ostrel/ui/gtk3/plugin_manager.hpp"

#include <algorithm>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.plugin_manager");

// The shared gtk3ui.conf object is opened with the interface's defaults
// before the plugin manager base opens it by name: whoever opens a file
// first decides its defaults.
std::string_view gtkui_config_file()
{
    gtkui_config();
    return GTKUI_CONFIG_FILE;
}

}  // namespace

PluginHook make_plugin_hook(std::function<void()> function)
{
    return std::make_shared<const std::function<void()>>(std::move(function));
}

PluginManager::PluginManager(const Parts& parts)
    : ClientPluginManager(gtkui_config_file(), std::string(GTK3_PLUGIN_ENTRY_GROUP), "PluginManager"),
      parts_(parts),
      self_(this)
{
    hooks_[std::string(HOOK_ON_APPLY_PREFS)];
    hooks_[std::string(HOOK_ON_SHOW_PREFS)];
}

PluginManager::~PluginManager()
{
    detach();
    self_.revoke();
    // Plugin objects may use this manager (hooks, forwarding) while they
    // go, so they go before its members.
    forget_plugins();
    hooks_.clear();
}

Pending<void> PluginManager::start()
{
    // Not waited for: this manager counts as started only once start has
    // answered, and the plugins enabled after that start their component
    // at once.
    log_failure(ClientPluginManager::start(), logger(), "Starting the plugins");
    // Plugins enabled while this manager was not started yet (the answer
    // may already have arrived) start with it.
    for (const std::string& name : get_enabled_plugins())
        if (PluginInitBase* plugin = get_plugin(name))
            log_failure(component_registry().start(plugin->plugin().component_name()), logger(),
                        "Starting the plugin " + name);
    return make_ready();
}

Pending<bool> PluginManager::enable_plugin(std::string name)
{
    // The base runs the plugin's constructor and enable before its first
    // wait: hooks registered meanwhile are this plugin's.
    enabling_.push_back(name);
    Pending<bool> answer;
    try {
        answer = PluginManagerBase::enable_plugin(name);
    } catch (...) {
        enabling_.pop_back();
        throw;
    }
    enabling_.pop_back();
    const auto weak = self_.watch();
    return answer.then([weak, name](bool enabled) {
        auto* self = weak.get();
        // A plugin that did not come up keeps no hook: its object is gone.
        if (self && !self->get_plugin(name))
            for (auto& [hook, list] : self->hooks_)
                std::erase_if(list, [&](const Registered& r) { return r.owner == name; });
        return enabled;
    });
}

Pending<bool> PluginManager::disable_plugin(std::string name)
{
    // Nothing of a plugin being disabled is called again, whether or not
    // its disable takes its hooks away itself.
    for (auto& [hook, list] : hooks_) std::erase_if(list, [&](const Registered& r) { return r.owner == name; });
    return PluginManagerBase::disable_plugin(std::move(name));
}

void PluginManager::register_hook(std::string_view hook, PluginHook function)
{
    const auto found = hooks_.find(hook);
    if (found == hooks_.end() || !function) {
        logger().warning("Plugin attempting to register invalid hook.");
        return;
    }
    found->second.push_back({std::move(function), enabling_.empty() ? std::string() : enabling_.back()});
}

void PluginManager::deregister_hook(std::string_view hook, const PluginHook& function)
{
    const auto found = hooks_.find(hook);
    if (found == hooks_.end()) {
        logger().warning("Unable to deregister hook {}", hook);
        return;
    }
    auto& list = found->second;
    const auto it = std::find_if(list.begin(), list.end(), [&](const Registered& r) { return r.function == function; });
    if (it != list.end()) list.erase(it);
}

std::vector<PluginHook> PluginManager::hooks(std::string_view hook) const
{
    std::vector<PluginHook> out;
    if (const auto found = hooks_.find(hook); found != hooks_.end())
        for (const Registered& r : found->second) out.push_back(r.function);
    return out;
}

void PluginManager::run_on_show_prefs()
{
    // A copy: a hook may register or deregister hooks.
    for (const PluginHook& function : hooks(HOOK_ON_SHOW_PREFS)) (*function)();
}

void PluginManager::run_on_apply_prefs()
{
    for (const PluginHook& function : hooks(HOOK_ON_APPLY_PREFS)) (*function)();
}

bool PluginManager::add_torrentview_text_column(const std::string& header, ColumnOptions options)
{
    return required_part(parts_.torrentview, "TorrentView").add_text_column(header, std::move(options));
}

void PluginManager::remove_torrentview_column(const std::string& header)
{
    required_part(parts_.torrentview, "TorrentView").remove_column(header);
}

Gtk::SeparatorToolItem& PluginManager::add_toolbar_separator(std::optional<int> position)
{
    return required_part(parts_.toolbar, "ToolBar").add_separator(position);
}

Gtk::ToolButton& PluginManager::add_toolbar_button(std::function<void()> callback, const ToolButtonOptions& options)
{
    return required_part(parts_.toolbar, "ToolBar").add_toolbutton(std::move(callback), options);
}

void PluginManager::remove_toolbar_button(Gtk::ToolItem& widget)
{
    required_part(parts_.toolbar, "ToolBar").remove(widget);
}

void PluginManager::add_torrentmenu_menu(Gtk::MenuItem& item)
{
    required_part(parts_.menubar, "MenuBar").torrentmenu().append(item);
}

Gtk::SeparatorMenuItem& PluginManager::add_torrentmenu_separator()
{
    return required_part(parts_.menubar, "MenuBar").add_torrentmenu_separator();
}

void PluginManager::remove_torrentmenu_item(Gtk::MenuItem& item)
{
    required_part(parts_.menubar, "MenuBar").torrentmenu().remove(item);
}

std::string PluginManager::add_preferences_page(const std::string& name, Gtk::Widget& widget)
{
    return required_part(parts_.preferences, "Preferences").add_page(name, widget);
}

void PluginManager::remove_preferences_page(const std::string& name)
{
    required_part(parts_.preferences, "Preferences").remove_page(name);
}

Pending<void> PluginManager::update_torrent_view()
{
    return required_part(parts_.torrentview, "TorrentView").update();
}

std::vector<std::string> PluginManager::get_selected_torrents() const
{
    return required_part(parts_.torrentview, "TorrentView").get_selected_torrents();
}

void PluginManager::after_plugin_enabled_event(const std::string& /*name*/)
{
    run_on_show_prefs();
}

}  // namespace ostrel::gtkui
