// The desktop half of the plugin system (component "PluginManager"): the
// client plugin manager over the desktop parts of plugin packages
// (entry-point group "ostrel.plugin.gtk3ui"), which follow the plugins the
// connected daemon has enabled.
//
// Plugins reach the interface through it: two hooks of the preferences
// window and forwarding operations that add and remove list columns,
// toolbar buttons, torrent-menu items and preference pages.
//
// A hook registered while a plugin is being enabled belongs to that plugin
// and is dropped when the plugin is disabled, so no code of a disabled
// plugin runs afterwards.
#pragma once

#include <gtkmm/menuitem.h>
#include <gtkmm/separatormenuitem.h>
#include <gtkmm/separatortoolitem.h>
#include <gtkmm/toolbutton.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/list_view.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/ui/gtk3/tool_bar.hpp"
#include "ostrel/ui/services/client_plugin_manager.hpp"

namespace ostrel::gtkui {

inline constexpr std::string_view GTK3_PLUGIN_ENTRY_GROUP = "ostrel.plugin.gtk3ui";
inline constexpr std::string_view HOOK_ON_APPLY_PREFS = "on_apply_prefs";
inline constexpr std::string_view HOOK_ON_SHOW_PREFS = "on_show_prefs";

// A hook function; known by identity, so that the one registered is the
// one deregistered.
using PluginHook = std::shared_ptr<const std::function<void()>>;
PluginHook make_plugin_hook(std::function<void()> function);

class PluginManager : public ui::ClientPluginManager {
public:
    // Opens "gtk3ui.conf", scans the plugin folders and follows the
    // daemon's plugin events. The calls for plugins below reach the torrent
    // list, toolbar, menu bar and preferences of `parts`: each throws
    // std::logic_error when its part is not made.
    explicit PluginManager(const Parts& parts);
    ~PluginManager() override;

    // Asks the daemon for its enabled plugins without waiting for the
    // answer; starts the components of plugins still enabled.
    Pending<void> start() override;

    // Records the plugin's hooks as its own while it is being enabled.
    Pending<bool> enable_plugin(std::string name) override;
    // Drops every hook the plugin still has registered.
    Pending<bool> disable_plugin(std::string name) override;

    // "on_apply_prefs" or "on_show_prefs"; another name only logs a warning.
    void register_hook(std::string_view hook, PluginHook function);
    void deregister_hook(std::string_view hook, const PluginHook& function);
    // Calls the hook's functions in registration order; a failing one fails
    // the caller.
    void run_on_show_prefs();
    void run_on_apply_prefs();
    // The functions registered under a hook name (empty for other names).
    std::vector<PluginHook> hooks(std::string_view hook) const;

    // Forwarding operations for plugins.
    bool add_torrentview_text_column(const std::string& header, ColumnOptions options = {});
    void remove_torrentview_column(const std::string& header);
    Gtk::SeparatorToolItem& add_toolbar_separator(std::optional<int> position = std::nullopt);
    Gtk::ToolButton& add_toolbar_button(std::function<void()> callback, const ToolButtonOptions& options = {});
    void remove_toolbar_button(Gtk::ToolItem& widget);
    void add_torrentmenu_menu(Gtk::MenuItem& item);
    Gtk::SeparatorMenuItem& add_torrentmenu_separator();
    void remove_torrentmenu_item(Gtk::MenuItem& item);
    std::string add_preferences_page(const std::string& name, Gtk::Widget& widget);
    void remove_preferences_page(const std::string& name);
    Pending<void> update_torrent_view();
    std::vector<std::string> get_selected_torrents() const;

protected:
    bool host_started() const override { return get_state() == Component::STARTED; }
    // A newly enabled plugin fills its preference page; the hooks run even
    // when the plugin was enabled already or could not be.
    void after_plugin_enabled_event(const std::string& name) override;

private:
    const Parts& parts_;
    struct Registered {
        PluginHook function;
        // The plugin that registered it; empty when none was being enabled.
        std::string owner;
    };

    std::map<std::string, std::vector<Registered>, std::less<>> hooks_;
    // The plugins whose enable is running now, innermost last.
    std::vector<std::string> enabling_;
    Liveness<PluginManager> self_;
};

}  // namespace ostrel::gtkui
