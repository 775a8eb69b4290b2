// The plugins page of the preferences window: the daemon's plugins with a
// check box each, the details of the selected one, and installing or
// rescanning plugin packages.
//
// Checking a plugin asks the daemon to enable it; the daemon's plugin
// events then bring the plugin's desktop half along (PluginManager).
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"

namespace ostrel::gtkui {

// The ids of "preferences_dialog.ui" this page looks up and the handlers
// it registers.
const BuilderUsage& preferences_plugins_builder_usage();

// The project's page listing plugin packages to download.
inline constexpr std::string_view PLUGINS_WEB_PAGE = "https://ostrel.org/plugins";

class PreferencesPlugins {
public:
    struct Hooks {
        // Whether the window holds a daemon's settings.
        std::function<bool()> is_connected;
        // Opens the window again, which reloads the plugin list.
        std::function<void()> reopen;
        // Whether the daemon runs on this host; the client's answer when
        // unset.
        std::function<bool()> is_local;
    };

    // Builds the list's store and columns on `plugin_listview` and connects
    // the check box and the selection. The plugin information and rescans
    // go to the plugin manager of `parts`, when there is one.
    PreferencesPlugins(const Parts& parts, const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Window& window, Hooks hooks);
    ~PreferencesPlugins();
    PreferencesPlugins(const PreferencesPlugins&) = delete;
    PreferencesPlugins& operator=(const PreferencesPlugins&) = delete;

    // on_button_plugin_install_clicked, on_button_rescan_plugins_clicked,
    // on_button_find_plugins_clicked.
    void add_handlers(HandlerMap& handlers);

    // One row per name of `all_plugins`, checked when it is in
    // `enabled_plugins`.
    void rebuild(const std::vector<std::string>& all_plugins, const std::vector<std::string>& enabled_plugins);

    // The check box of the row at `path` (a tree path text) was clicked.
    void on_plugin_toggled(const std::string& path);
    void on_plugin_selection_changed();
    void on_button_plugin_install_clicked();
    void on_button_rescan_plugins_clicked();
    void on_button_find_plugins_clicked();

    // Installs the package at `file` as a chosen file would be (the
    // chooser's Open); false when the copy failed and nothing was sent.
    bool install_plugin_file(const std::filesystem::path& file);

    // Test seams.
    Gtk::TreeView& treeview() { return *treeview_; }
    Glib::RefPtr<Gtk::ListStore> store() const { return store_; }
    // The open package chooser, else null.
    Gtk::FileChooserDialog* chooser() { return chooser_.get(); }
    // Replaces opening the web page in the browser.
    void set_url_opener(std::function<void(const std::string&)> opener) { open_url_ = std::move(opener); }

    struct Columns : Gtk::TreeModelColumnRecord {
        Columns()
        {
            add(name);
            add(enabled);
            add(label);
        }
        Gtk::TreeModelColumn<Glib::ustring> name;
        Gtk::TreeModelColumn<bool> enabled;
        Gtk::TreeModelColumn<Glib::ustring> label;
    };
    const Columns& columns() const { return columns_; }

private:
    void on_chooser_response(int response);
    void show_plugin_info(const std::string& name);

    const Parts& parts_;
    Columns columns_;
    Gtk::Window& window_;
    Hooks hooks_;
    Gtk::TreeView* treeview_ = nullptr;
    Glib::RefPtr<Gtk::ListStore> store_;
    Gtk::Label* label_author_ = nullptr;
    Gtk::Label* label_version_ = nullptr;
    Gtk::Label* label_email_ = nullptr;
    Gtk::Label* label_homepage_ = nullptr;
    Gtk::Label* label_details_ = nullptr;
    std::unique_ptr<Gtk::FileChooserDialog> chooser_;
    std::function<void(const std::string&)> open_url_;
    sigc::connection toggled_connection_;
    sigc::connection selection_connection_;
    // Answers arriving after this page is gone touch nothing.
    Liveness<PreferencesPlugins> self_;
};

}  // namespace ostrel::gtkui
