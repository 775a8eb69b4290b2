// The preferences window (component "Preferences"). It edits the daemon's
// core.conf keys (read and written through the interface's daemon settings
// cache: loaded with core.get_config, written with one core.set_config
// holding only the changed keys) and the interface's own gtk3ui.conf keys at
// once. A save the daemon refuses shows the daemon's error over the window,
// which then shows the settings the daemon holds. A page list on the left selects a notebook
// page: ten fixed pages, a separator, then the pages plugins add.
//
// The window is built when first needed (its first opening, a plugin's
// page, a test's look at it), not at start, and from then on hidden, never
// destroyed, between uses. While it is open it follows the connection: a new connection reloads it from
// the daemon, a lost one blanks the daemon's pages and leaves the
// interface's own settings editable.
#pragma once

#include <gdkmm/rgba.h>
#include <gtkmm/builder.h>
#include <gtkmm/liststore.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class CoreConfig;
}

namespace Gtk {
class Notebook;
class Widget;
}  // namespace Gtk

namespace ostrel::gtkui {

class BaseDialog;
namespace prefs {
struct CoreRow;
}
class PathChooser;
class PreferencesAccounts;
class PreferencesPlugins;

// The builder file this window loads, the ids it looks up and the handlers
// it registers (the plugins page and the account section publish their own).
const BuilderUsage& preferences_builder_usage();

class Preferences : public Component {
public:
    // `core_config`: the interface's daemon settings cache, which outlives
    // the window. The window is transient for the main window of `parts`
    // when there is one; the plugin manager of `parts` hears of its shows
    // and saves.
    Preferences(const Parts& parts, ui::CoreConfig& core_config);
    ~Preferences() override;
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // Opens the window on the page whose key is `page` (when a row has it)
    // and loads it: from the daemon when connected, at once otherwise.
    void show(std::optional<std::string> page = std::nullopt);
    // Hides the window and stops a running port test.
    void hide();
    bool visible() const { return window_open_; }

    // A plugin's page: `widget` framed under the title `name`, appended to
    // the notebook and the page list. Returns name.
    std::string add_page(const std::string& name, Gtk::Widget& widget);
    // Removes the first page of that key and renumbers the rows after it.
    void remove_page(const std::string& name);

    // The interface connected: an open window reloads from the new daemon.
    Pending<void> start() override;
    // Disconnected: an open window is loaded again, blank on the daemon's
    // pages.
    Pending<void> stop() override;

    // Reads every widget and stores what changed; with hide_after the
    // window is hidden afterwards, otherwise opened (and loaded) again.
    void save(bool hide_after);

    // Test seams; each builds the window when it is not built yet.
    // built(): whether it is.
    bool built() const { return window_ != nullptr; }
    Glib::RefPtr<Gtk::Builder> builder();
    Gtk::Window& window();
    Gtk::TreeView& page_list();
    Gtk::Notebook& notebook();
    // The key of the selected page row, none without a selection.
    std::optional<std::string> selected_page();
    // (page number, key) of every row, in order.
    std::vector<std::pair<int, std::string>> page_rows();
    // The window holds a daemon's settings.
    bool is_connected() const { return is_connected_; }
    // The core.conf map the daemon's pages were last loaded with; empty
    // while loading, none while disconnected.
    const std::optional<Map>& loaded_config() const { return loaded_config_; }
    // The window has been loaded (and shown) since the last show().
    bool loaded() const { return loaded_; }
    PreferencesPlugins& plugins();
    PreferencesAccounts& accounts();
    PathChooser& download_chooser();
    PathChooser& move_completed_chooser();
    PathChooser& copy_torrent_chooser();
    // The information or question dialog the window shows now, else null.
    std::shared_ptr<BaseDialog> open_dialog() const { return dialog_; }
    // The tray password entry's text at construction.
    const std::string& tray_password_placeholder();
    // The interface-mode switch.
    Gtk::RadioButton* radio_standalone();
    Gtk::RadioButton* radio_thinclient();
    // Same as hide().
    void close() { hide(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    // Builds the window unless it is built.
    void ensure_built();
    void build();
    void build_page_list();
    void build_choosers();
    void build_languages();
    HandlerMap make_handlers();

    void start_loading();
    void load();
    void load_core_settings();
    void load_gtkui_settings();
    void load_colors();
    void refresh_cache_labels();

    Gtk::Widget* dependent_widget(std::string_view id);
    void apply_rule(std::string_view button, bool active);
    void on_toggle(std::string_view button);
    void on_selection_changed();
    void on_test_port_clicked();
    void on_button_cache_refresh_clicked();
    void on_combo_encryption_changed();
    void on_combo_proxy_type_changed();
    void on_entry_proxy_host_paste_clipboard();
    void on_checkbutton_language_toggled();
    void on_piecesbar_toggle_toggled();
    void on_color_set(const std::string& which);
    void on_revert_color(const std::string& which);
    void ask_restart(bool standalone);
    void store_window_size();
    bool color_differs_from_default(const std::string& which, const Gdk::RGBA& color) const;
    Value read_core_value(const prefs::CoreRow& row, bool& valid);
    void on_save_refused(const Failure& failure);

    const Parts& parts_;
    ui::CoreConfig& core_config_;
    std::shared_ptr<Config> config_;
    Glib::RefPtr<Gtk::Builder> builder_;
    Gtk::Window* window_ = nullptr;
    Gtk::TreeView* treeview_ = nullptr;
    Gtk::Notebook* notebook_ = nullptr;
    Glib::RefPtr<Gtk::ListStore> page_store_;
    Gtk::RadioButton* radio_standalone_ = nullptr;
    Gtk::RadioButton* radio_thinclient_ = nullptr;
    std::unique_ptr<PathChooser> download_chooser_;
    std::unique_ptr<PathChooser> move_completed_chooser_;
    std::unique_ptr<PathChooser> copy_torrent_chooser_;
    std::unique_ptr<PreferencesPlugins> plugins_;
    std::unique_ptr<PreferencesAccounts> accounts_;
    std::shared_ptr<BaseDialog> dialog_;

    // What the daemon's pages show: a save sends the keys whose fields
    // differ from it. Taken from the daemon at each load and never from
    // what a save sent, so it holds nothing the daemon refused.
    std::optional<Map> loaded_config_;
    bool is_connected_ = false;
    bool window_open_ = false;
    bool loaded_ = false;
    std::vector<std::string> all_plugins_;
    std::vector<std::string> enabled_plugins_;
    Value active_port_;
    Map cache_status_;
    Map color_defaults_;
    std::string tray_placeholder_;
    // Counts show() calls, so that answers of an older loading chain are
    // dropped.
    unsigned load_generation_ = 0;
    // While the restart question is open, the mode switch is no choice yet.
    bool asking_mode_ = false;
    Liveness<Preferences> self_;
};

}  // namespace ostrel::gtkui
