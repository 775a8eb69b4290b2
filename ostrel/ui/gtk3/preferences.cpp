/*
 * Builds the preferences window on first use and loads it from the daemon. The constructor only
 * stores references. Every accessor calls ensure_built, which builds once: the builder file, the
 * category list, the account and plugin sections, the signal handlers, the dark-theme binding, the
 * colour defaults, the three path choosers and the language list. show selects a page, runs the
 * plugins' show hook and then either loads at once from local state (when not connected) or chains
 * daemon calls. Their answers are kept only while the load generation still matches, and hide and
 * stop raise that generation. Plugin pages are added and removed with the notebook page numbers
 * and the list rows kept equal.
 */
#include "ostrel/ui/gtk3/preferences.hpp"

#include <glibmm/binding.h>
#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/combobox.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/notebook.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/settings.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/spinner.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/viewport.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/app_indicator.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/plugin_manager.hpp"
#include "ostrel/ui/gtk3/preferences_accounts.hpp"
#include "ostrel/ui/gtk3/preferences_impl.hpp"
#include "ostrel/ui/gtk3/preferences_plugins.hpp"
#include "ostrel/ui/gtk3/preferences_settings.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/ui_tables.hpp"

namespace ostrel::gtkui {

using namespace prefs;

namespace {

OSTREL_LOGGER(prefs::LOGGER_NAME);

constexpr std::string_view PREFS_FILE = "preferences_dialog.ui";
constexpr std::string_view SEPARATOR_KEY = "_separator_";

// The widgets this window looks up besides those of the settings tables.
constexpr std::array<std::string_view, 19> OWN_IDS = {"pref_dialog",
                                                      "treeview",
                                                      "notebook",
                                                      "image_magnet",
                                                      "button_associate_magnet",
                                                      "alignment_tray_type",
                                                      "txt_tray_password",
                                                      "chk_prefer_dark_theme",
                                                      "checkbutton_language",
                                                      "combobox_language",
                                                      "piecesbar_toggle",
                                                      "piecebar_colors_expander",
                                                      "port_spinner",
                                                      "port_img",
                                                      "radio_appind",
                                                      "radio_systray",
                                                      "radio_standalone",
                                                      "radio_thinclient",
                                                      "radio_open_folder_custom"};

// The signal handlers the builder file may connect. make_handlers builds the colour entries by
// name from COLORS.
constexpr std::array<std::string_view, 23> HANDLERS = {"on_button_ok_clicked",
                                                       "on_button_apply_clicked",
                                                       "on_button_cancel_clicked",
                                                       "on_pref_dialog_delete_event",
                                                       "on_pref_dialog_configure_event",
                                                       "on_toggle",
                                                       "on_test_port_clicked",
                                                       "on_button_cache_refresh_clicked",
                                                       "on_combo_encryption_changed",
                                                       "on_combo_proxy_type_changed",
                                                       "on_entry_proxy_host_paste_clipboard",
                                                       "on_button_associate_magnet_clicked",
                                                       "on_urldetect_toggle_toggled",
                                                       "on_checkbutton_language_toggled",
                                                       "on_piecesbar_toggle_toggled",
                                                       "on_completed_color_set",
                                                       "on_downloading_color_set",
                                                       "on_waiting_color_set",
                                                       "on_missing_color_set",
                                                       "on_revert_color_completed_clicked",
                                                       "on_revert_color_downloading_clicked",
                                                       "on_revert_color_waiting_clicked",
                                                       "on_revert_color_missing_clicked"};

}  // namespace

// The usage is computed once. The ids are gathered from this window's own list and from every
// settings table, then sorted with duplicates removed, because one widget can appear in several
// tables.
const BuilderUsage& preferences_builder_usage()
{
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {PREFS_FILE};
        for (auto id : OWN_IDS) u.ids.push_back(id);
        for (const auto& row : prefs::core_rows()) u.ids.push_back(row.widget);
        for (const auto& row : prefs::gtkui_rows()) u.ids.push_back(row.widget);
        for (const auto& rule : prefs::dependent_rules())
            for (const auto& dependent : rule.dependents) u.ids.push_back(dependent.widget);
        for (auto id : prefs::PROXY_FIELDS) u.ids.push_back(id);
        for (const auto& label : prefs::cache_labels()) u.ids.push_back(label.label);
        // The generated colour and revert ids are held in a static vector, so they outlive the
        // usage that lists them.
        static const std::vector<std::string> color_ids = [] {
            std::vector<std::string> ids;
            for (auto which : COLORS) {
                ids.push_back(color_button_id(which));
                ids.push_back(revert_button_id(which));
            }
            return ids;
        }();
        for (const auto& id : color_ids) u.ids.push_back(id);
        // Sorting must come before unique, since unique only drops adjacent duplicates.
        std::sort(u.ids.begin(), u.ids.end());
        u.ids.erase(std::unique(u.ids.begin(), u.ids.end()), u.ids.end());
        u.handlers.assign(HANDLERS.begin(), HANDLERS.end());
        return u;
    }();
    return usage;
}

// Nothing is built here; the window and its parts come from the first call that needs them.
Preferences::Preferences(const Parts& parts, ui::CoreConfig& core_config)
    : Component("Preferences"),
      impl_(std::make_unique<Impl>()),
      parts_(parts),
      core_config_(core_config),
      config_(gtkui_config()),
      self_(this)
{
    // The window (its builder file, three path choosers, the language list)
    // is a good part of the interface's start-up: it is built when first
    // needed instead.
}

// The selection signal and the theme binding are cut first, so nothing reaches this object while
// its widgets go. The sections and choosers, which were given the window, are reset before the
// window they refer to is deleted last.
Preferences::~Preferences()
{
    impl_->selection_connection.disconnect();
    if (impl_->dark_theme_binding) impl_->dark_theme_binding->unbind();
    if (window_) window_->hide();
    plugins_.reset();
    accounts_.reset();
    download_chooser_.reset();
    move_completed_chooser_.reset();
    copy_torrent_chooser_.reset();
    delete window_;
}

void Preferences::ensure_built()
{
    if (!window_) build();
}

void Preferences::build()
{
    // build runs once, guarded by window_ in ensure_built; every builder_widget lookup below
    // relies on this builder.
    builder_ = Gtk::Builder::create_from_file(glade_file(PREFS_FILE));
    window_ = builder_widget<Gtk::Window>(builder_, "pref_dialog");
    // A window of its own (as in tests) stands alone.
    if (auto* main_window = parts_.main_window) window_->set_transient_for(main_window->window());
    window_->set_icon(get_ostrel_icon());
    // The saved size is used only when both values are numbers; otherwise the builder file's
    // default size stays.
    const Value& width = config_->get("pref_dialog_width");
    const Value& height = config_->get("pref_dialog_height");
    if (width.is_number() && height.is_number())
        window_->set_default_size(static_cast<int>(width.as_int()), static_cast<int>(height.as_int()));

    builder_widget<Gtk::Image>(builder_, "image_magnet")->set(get_pixbuf("magnet16.png"));
    // On the quartz backend the magnet-association button is hidden.
    if (windowing("quartz")) builder_widget<Gtk::Button>(builder_, "button_associate_magnet")->hide();

    build_page_list();

    // The tray password entry's initial text is kept as its placeholder before any load writes
    // into the entry.
    tray_placeholder_ = builder_widget<Gtk::Entry>(builder_, "txt_tray_password")->get_text();
    radio_standalone_ = builder_widget<Gtk::RadioButton>(builder_, "radio_standalone");
    radio_thinclient_ = builder_widget<Gtk::RadioButton>(builder_, "radio_thinclient");

    accounts_ = std::make_unique<PreferencesAccounts>(builder_, *window_);
    // The plugins section is given a connection check and a way to reopen this window; the third
    // hook is left empty.
    plugins_ = std::make_unique<PreferencesPlugins>(
        parts_, builder_, *window_,
        PreferencesPlugins::Hooks{[this] { return is_connected_; }, [this] { show(); }, {}});

    // The handlers of this window and of both sections are merged into one map, so a single
    // connect call wires the whole builder file.
    HandlerMap handlers = make_handlers();
    accounts_->add_handlers(handlers);
    plugins_->add_handlers(handlers);
    connect_builder_signals(builder_, handlers);

    // The tray-type choice is shown only when an app indicator loads.
    builder_widget<Gtk::Widget>(builder_, "alignment_tray_type")->set_visible(load_appindicator() != nullptr);

    // The binding is bidirectional and syncs on creation: the checkbox starts at the current theme
    // setting, and toggling it changes the theme at once, which is why cancel restores the saved
    // value.
    impl_->dark_theme_binding = Glib::Binding::bind_property(
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme(),
        builder_widget<Gtk::ToggleButton>(builder_, "chk_prefer_dark_theme")->property_active(),
        Glib::BINDING_BIDIRECTIONAL | Glib::BINDING_SYNC_CREATE);

    // The default of each pieces colour is kept for the revert buttons; a colour with no default
    // gets an empty Value.
    for (auto which : COLORS) {
        const std::string key = color_key(which);
        const Value* fallback = gtkui_default_prefs().find_string(key);
        color_defaults_.set(key, fallback ? *fallback : Value());
    }

    build_choosers();
    build_languages();
}

void Preferences::build_page_list()
{
    treeview_ = builder_widget<Gtk::TreeView>(builder_, "treeview");
    notebook_ = builder_widget<Gtk::Notebook>(builder_, "notebook");
    page_store_ = Gtk::ListStore::create(impl_->page_columns);
    int number = 0;
    // Rows are numbered in table order, so a row's number is its page index in the notebook.
    for (const auto& [key, label] : ui::PREFS_CATOG_TRANS) {
        auto row = *page_store_->append();
        row[impl_->page_columns.number] = number++;
        row[impl_->page_columns.key] = std::string(key);
        row[impl_->page_columns.label] = _(std::string(label).c_str());
    }
    // The separator row is given the next number, and a separator page is appended to match, so
    // plugin pages added later keep row number equal to notebook index.
    auto separator_row = *page_store_->append();
    separator_row[impl_->page_columns.number] = number;
    separator_row[impl_->page_columns.key] = std::string(SEPARATOR_KEY);
    separator_row[impl_->page_columns.label] = "";
    auto* separator = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    separator->show();
    notebook_->append_page(*separator);

    treeview_->set_model(page_store_);
    treeview_->append_column(_("Categories"), impl_->page_columns.label);
    // The row whose key is the separator key is drawn as a separator line.
    treeview_->set_row_separator_func([this](const Glib::RefPtr<Gtk::TreeModel>&, const Gtk::TreeModel::iterator& it) {
        return Glib::ustring((*it)[impl_->page_columns.key]).raw() == SEPARATOR_KEY;
    });
    // The connection is kept so the destructor can cut it before the widgets go.
    impl_->selection_connection =
        treeview_->get_selection()->signal_changed().connect([this] { on_selection_changed(); });
}

void Preferences::build_choosers()
{
    // Each chooser is packed into its placeholder box to fill the width, while ownership stays
    // with the returned unique_ptr.
    auto place = [this](std::string_view box_id, const char* list_key) {
        auto chooser = std::make_unique<PathChooser>(list_key, window_);
        auto* box = builder_widget<Gtk::Box>(builder_, box_id);
        box->pack_start(*chooser, Gtk::PACK_EXPAND_WIDGET);
        chooser->show();
        return chooser;
    };
    download_chooser_ = place(prefs::DOWNLOAD_CHOOSER, "download_location_paths_list");
    move_completed_chooser_ = place(prefs::MOVE_COMPLETED_CHOOSER, "move_completed_paths_list");
    copy_torrent_chooser_ = place(prefs::COPY_TORRENT_CHOOSER, "copy_torrent_files_to_paths_list");
}

void Preferences::build_languages()
{
    auto* combo = builder_widget<Gtk::ComboBox>(builder_, "combobox_language");
    impl_->language_store = Gtk::ListStore::create(impl_->language_columns);
    for (const auto& [code, name] : get_languages(resource_filename("ostrel", "i18n"))) {
        auto row = *impl_->language_store->append();
        row[impl_->language_columns.code] = code;
        row[impl_->language_columns.name] = name;
    }
    combo->set_model(impl_->language_store);
    auto* cell = Gtk::make_managed<Gtk::CellRendererText>();
    combo->pack_start(*cell, true);
    // The combo shows model column 1 as its text.
    combo->add_attribute(*cell, "text", 1);
    // loading is raised while the widgets are set, so handlers that check it, such as the
    // URL-detection toggle, ignore these programmatic changes.
    impl_->loading = true;
    const Value& language = config_->get("language");
    // A language that is not a string means the system language: the checkbox is on and the combo
    // hidden. A code with no matching row leaves the combo with no active entry.
    builder_widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->set_active(!language.is_string());
    combo->set_visible(language.is_string());
    if (language.is_string())
        for (const auto& row : impl_->language_store->children())
            if (row[impl_->language_columns.code] == Glib::ustring(language.as_string())) combo->set_active(row);
    impl_->loading = false;
}

HandlerMap Preferences::make_handlers()
{
    HandlerMap h;
    // OK and Apply differ only in the argument given to save. OK returns true, so the click counts
    // as handled.
    h["on_button_ok_clicked"] = [this](SignalArgs& args) {
        save(true);
        args.set_return(true);
    };
    h["on_button_apply_clicked"] = [this](SignalArgs&) { save(false); };
    // The live theme is put back to the saved preference, undoing what the bidirectional binding
    // changed while the window was open.
    h["on_button_cancel_clicked"] = [this](SignalArgs& args) {
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() =
            truthy(config_->get("prefer_dark_theme"));
        hide();
        args.set_return(true);
    };
    // Returning true stops the window from being destroyed; it is only hidden and can be shown
    // again.
    h["on_pref_dialog_delete_event"] = [this](SignalArgs& args) {
        hide();
        args.set_return(true);
    };
    // Returning false lets default configure handling go on. The size is stored on every configure
    // event, but store_window_size writes only values that changed.
    h["on_pref_dialog_configure_event"] = [this](SignalArgs& args) {
        store_window_size();
        args.set_return(false);
    };
    // The toggled widget is identified by its builder id; a sender without a name is ignored.
    h["on_toggle"] = [this](SignalArgs& args) {
        if (const char* id = gtk_buildable_get_name(GTK_BUILDABLE(args.sender))) on_toggle(id);
    };
    h["on_test_port_clicked"] = [this](SignalArgs&) { on_test_port_clicked(); };
    h["on_button_cache_refresh_clicked"] = [this](SignalArgs&) { on_button_cache_refresh_clicked(); };
    h["on_combo_encryption_changed"] = [this](SignalArgs&) { on_combo_encryption_changed(); };
    h["on_combo_proxy_type_changed"] = [this](SignalArgs&) { on_combo_proxy_type_changed(); };
    h["on_entry_proxy_host_paste_clipboard"] = [this](SignalArgs& args) {
        // The clipboard answers later: the default paste stops here and is
        // done by hand when the text names no host.
        g_signal_stop_emission_by_name(args.sender, "paste-clipboard");
        // This runs after the default paste was stopped, so the paste happens only through the
        // clipboard callback.
        on_entry_proxy_host_paste_clipboard();
    };
    h["on_button_associate_magnet_clicked"] = [](SignalArgs&) { associate_magnet_links(true); };
    // Changes made while the window is loading are not written back to the config.
    h["on_urldetect_toggle_toggled"] = [this](SignalArgs& args) {
        if (impl_->loading) return;
        if (auto* toggle = args.sender_as<Gtk::ToggleButton>()) config_->set_item("detect_urls", toggle->get_active());
    };
    h["on_checkbutton_language_toggled"] = [this](SignalArgs&) { on_checkbutton_language_toggled(); };
    h["on_piecesbar_toggle_toggled"] = [this](SignalArgs&) { on_piecesbar_toggle_toggled(); };
    // Each colour gets a set handler and a revert handler, both named after it.
    for (auto which : COLORS) {
        const std::string name(which);
        h["on_" + name + "_color_set"] = [this, name](SignalArgs&) { on_color_set(name); };
        h["on_revert_color_" + name + "_clicked"] = [this, name](SignalArgs&) { on_revert_color(name); };
    }
    return h;
}

// Every accessor first builds the window, so any of them can trigger the full build.
Glib::RefPtr<Gtk::Builder> Preferences::builder()
{
    ensure_built();
    return builder_;
}

Gtk::Window& Preferences::window()
{
    ensure_built();
    return *window_;
}

Gtk::TreeView& Preferences::page_list()
{
    ensure_built();
    return *treeview_;
}

Gtk::Notebook& Preferences::notebook()
{
    ensure_built();
    return *notebook_;
}

PreferencesPlugins& Preferences::plugins()
{
    ensure_built();
    return *plugins_;
}

PreferencesAccounts& Preferences::accounts()
{
    ensure_built();
    return *accounts_;
}

PathChooser& Preferences::download_chooser()
{
    ensure_built();
    return *download_chooser_;
}

PathChooser& Preferences::move_completed_chooser()
{
    ensure_built();
    return *move_completed_chooser_;
}

PathChooser& Preferences::copy_torrent_chooser()
{
    ensure_built();
    return *copy_torrent_chooser_;
}

const std::string& Preferences::tray_password_placeholder()
{
    ensure_built();
    return tray_placeholder_;
}

Gtk::RadioButton* Preferences::radio_standalone()
{
    ensure_built();
    return radio_standalone_;
}

Gtk::RadioButton* Preferences::radio_thinclient()
{
    ensure_built();
    return radio_thinclient_;
}

// Gives none when no category is selected, otherwise the key of the selected row.
std::optional<std::string> Preferences::selected_page()
{
    ensure_built();
    auto it = treeview_->get_selection()->get_selected();
    if (!it) return std::nullopt;
    return Glib::ustring((*it)[impl_->page_columns.key]).raw();
}

std::vector<std::pair<int, std::string>> Preferences::page_rows()
{
    ensure_built();
    std::vector<std::pair<int, std::string>> rows;
    for (const auto& row : page_store_->children())
        rows.emplace_back(row[impl_->page_columns.number], Glib::ustring(row[impl_->page_columns.key]).raw());
    return rows;
}

void Preferences::show(std::optional<std::string> page)
{
    ensure_built();
    // The window counts as open from here, so a reconnect (start) or disconnect (stop) reloads it.
    window_open_ = true;
    loaded_ = false;
    // A page key that matches no row leaves the current selection unchanged.
    if (page) {
        for (const auto& row : page_store_->children()) {
            if (row[impl_->page_columns.key] == Glib::ustring(*page)) {
                treeview_->get_selection()->select(row);
                break;
            }
        }
    }
    // Without desktop plugins (a partial interface) nobody hears of the show.
    if (auto* manager = parts_.plugin_manager) manager->run_on_show_prefs();
    // The config map is emptied, so a load without the daemon sees no daemon settings.
    loaded_config_ = Map{};
    // Raising the generation invalidates every answer still pending from an earlier opening.
    const unsigned generation = ++load_generation_;
    auto& client = ui::client();
    // Without a connection the plugin lists are emptied and the window loads at once from local
    // state.
    if (!client.connected()) {
        all_plugins_.clear();
        enabled_plugins_.clear();
        load();
        return;
    }
    log_failure(accounts_->reload(), logger(), "Reading the accounts");

    // Each answer is kept only while this opening is the current one.
    auto current = [weak = self_.watch(), generation]() -> Preferences* {
        auto* self = weak.get();
        return self && self->load_generation_ == generation ? self : nullptr;
    };
    // Only string entries of a list become names; any other value gives an empty list.
    auto names = [](const Value& v) {
        std::vector<std::string> out;
        if (v.is_list())
            for (const auto& name : v.as_list())
                if (name.is_string()) out.push_back(name.as_string());
        return out;
    };
    List cache_keys;
    for (auto key : ui::DISK_CACHE_KEYS) cache_keys.emplace_back(std::string(key));
    // The steps run in order: config, available plugins, enabled plugins, listen port, then
    // disk-cache status. Each step stores its answer only if this opening is still current, but
    // still issues the next call.
    core_config_.start_config()
        .then([current](const Map& config) {
            if (auto* self = current()) self->loaded_config_ = config;
            return daemon_call("core.get_available_plugins");
        })
        .then([current, names](const Value& plugins) {
            if (auto* self = current()) self->all_plugins_ = names(plugins);
            return daemon_call("core.get_enabled_plugins");
        })
        .then([current, names](const Value& plugins) {
            if (auto* self = current()) self->enabled_plugins_ = names(plugins);
            return daemon_call("core.get_listen_port");
        })
        .then([current, cache_keys](const Value& port) {
            if (auto* self = current()) self->active_port_ = port;
            return daemon_call("core.get_session_status", List{Value(cache_keys)});
        })
        .add_callbacks(
            [current](const Value& status) {
                auto* self = current();
                // load runs only for the current opening and while the window is open. A map-less
                // status becomes an empty map.
                if (!self || !self->window_open_) return;
                self->cache_status_ = status.is_map() ? status.as_map() : Map{};
                self->load();
            },
            [](const Failure& failure) {
                // A failure reaching the end of the chain is only logged, and load does not run
                // for this opening.
                logger().warning("Could not load the preferences from the daemon: {}", failure.describe());
            });
}

void Preferences::hide()
{
    // Raising the generation drops any answers still on their way for this opening.
    window_open_ = false;
    ++load_generation_;
    // An unbuilt window has no widgets to reset.
    if (!window_) return;
    // The port-test spinner and result icon are reset, so the next opening starts without a stale
    // result.
    auto* spinner = builder_widget<Gtk::Spinner>(builder_, "port_spinner");
    spinner->stop();
    spinner->hide();
    builder_widget<Gtk::Image>(builder_, "port_img")->hide();
    window_->hide();
}

Pending<void> Preferences::start()
{
    // After connecting, an open window is loaded again, this time from the daemon.
    if (window_open_) show();
    return make_ready();
}

Pending<void> Preferences::stop()
{
    // The daemon's data is dropped. An open window is reloaded from local state under a new
    // generation, so late daemon answers are ignored.
    loaded_config_.reset();
    all_plugins_.clear();
    enabled_plugins_.clear();
    if (window_open_) {
        ++load_generation_;
        load();
    }
    return make_ready();
}

void Preferences::on_selection_changed()
{
    auto it = treeview_->get_selection()->get_selected();
    if (!it) return;
    // The row's number is the notebook page index, as build_page_list and remove_page keep it.
    notebook_->set_current_page((*it)[impl_->page_columns.number]);
    // Opening the daemon page refreshes the accounts, but only while connected.
    if ((*it)[impl_->page_columns.key] == Glib::ustring("daemon") && is_connected_)
        log_failure(accounts_->reload(), logger(), "Reading the accounts");
}

void Preferences::on_test_port_clicked()
{
    auto* spinner = builder_widget<Gtk::Spinner>(builder_, "port_spinner");
    auto* image = builder_widget<Gtk::Image>(builder_, "port_img");
    // The spinner runs until the answer arrives; the result icon stays hidden until then.
    spinner->start();
    spinner->show();
    image->hide();
    daemon_call("core.test_listen_port")
        .add_callbacks(
            [weak = self_.watch()](const Value& open) {
                auto* self = weak.get();
                if (!self) return;
                Preferences& prefs = *self;
                auto* spinner = builder_widget<Gtk::Spinner>(prefs.builder_, "port_spinner");
                auto* image = builder_widget<Gtk::Image>(prefs.builder_, "port_img");
                spinner->stop();
                spinner->hide();
                // Any answer that is not true is shown as a warning.
                const bool ok = open.is_bool() && open.as_bool();
                image->set_from_icon_name(ok ? "emblem-ok-symbolic" : "dialog-warning-symbolic", Gtk::ICON_SIZE_MENU);
                image->show();
            },
            [](const Failure& failure) {
                // The spinner keeps turning until the window is hidden.
                logger().warning("The listen port test failed: {}", failure.describe());
            });
}

void Preferences::on_button_cache_refresh_clicked()
{
    List keys;
    for (auto key : ui::DISK_CACHE_KEYS) keys.emplace_back(std::string(key));
    daemon_call("core.get_session_status", List{Value(keys)})
        .add_callbacks(
            [weak = self_.watch()](const Value& status) {
                auto* self = weak.get();
                if (!self) return;
                // A status that is not a map clears the cached values before the labels are
                // refreshed.
                self->cache_status_ = status.is_map() ? status.as_map() : Map{};
                self->refresh_cache_labels();
            },
            [](const Failure& failure) {
                logger().warning("Could not read the cache status: {}", failure.describe());
            });
}

void Preferences::on_entry_proxy_host_paste_clipboard()
{
    get_clipboard_text().add_callbacks(
        [weak = self_.watch()](const std::optional<std::string>& text) {
            auto* self = weak.get();
            if (!self || !text) return;
            Preferences& prefs = *self;
            auto* entry = builder_widget<Gtk::Entry>(prefs.builder_, "entry_proxy_host");
            // A "//" prefix lets a bare "myproxy:3128" parse as a host with a port
            // ("//myproxy:3128"); text that already contains "//" is used as is.
            const std::string address = text->find("//") == std::string::npos ? "//" + *text : *text;
            const auto parsed = parse_pasted_host(address);
            if (!parsed) {
                // No host name: the text goes in as any paste would.
                entry->delete_selection();
                int position = entry->get_position();
                entry->insert_text(*text, -1, position);
                entry->set_position(position);
                return;
            }
            // The host always replaces the entry's text; port, user and password are written only
            // when the pasted text has them.
            entry->set_text(parsed->host);
            if (parsed->port)
                builder_widget<Gtk::SpinButton>(prefs.builder_, "spin_proxy_port")->set_value(*parsed->port);
            if (parsed->username)
                builder_widget<Gtk::Entry>(prefs.builder_, "entry_proxy_user")->set_text(*parsed->username);
            if (parsed->password)
                builder_widget<Gtk::Entry>(prefs.builder_, "entry_proxy_pass")->set_text(*parsed->password);
        },
        [](const Failure&) {});
}

void Preferences::on_checkbutton_language_toggled()
{
    // Checked means the system language, so the language list is hidden.
    const bool system = builder_widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->get_active();
    builder_widget<Gtk::Widget>(builder_, "combobox_language")->set_visible(!system);
}

void Preferences::store_window_size()
{
    int width = 0;
    int height = 0;
    window_->get_size(width, height);
    // Only changed values are written, so repeated configure events at the same size leave the
    // config alone.
    if (config_->get("pref_dialog_width") != Value(width)) config_->set_item("pref_dialog_width", width);
    if (config_->get("pref_dialog_height") != Value(height)) config_->set_item("pref_dialog_height", height);
}

std::string Preferences::add_page(const std::string& name, Gtk::Widget& page_widget)
{
    ensure_built();
    // A widget can have only one parent, so the page is taken from any previous container first.
    if (auto* parent = page_widget.get_parent()) parent->remove(page_widget);

    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    auto* title = Gtk::make_managed<Gtk::Label>();
    title->set_markup("<b><i><big>" + Glib::Markup::escape_text(name) + "</big></i></b>");
    title->set_xalign(0);
    title->set_yalign(0.5);
    title->set_padding(10, 10);
    box->pack_start(*title, Gtk::PACK_SHRINK);
    box->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL), Gtk::PACK_SHRINK);
    page_widget.set_margin_top(7);
    page_widget.set_hexpand(true);
    page_widget.set_vexpand(true);
    box->pack_start(page_widget, Gtk::PACK_EXPAND_WIDGET);

    // The box sits in a viewport inside a scrolled window, so a tall plugin page scrolls instead
    // of growing the window.
    auto* viewport =
        Gtk::make_managed<Gtk::Viewport>(Gtk::Adjustment::create(0, 0, 0), Gtk::Adjustment::create(0, 0, 0));
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
    viewport->add(*box);
    auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scrolled->add(*viewport);
    scrolled->show_all();

    // append_page returns the new page's notebook index, which is stored as the row number. The
    // name is both the key and the translated label, and adding the same name twice gives two
    // rows.
    const int number = notebook_->append_page(*scrolled);
    auto row = *page_store_->append();
    row[impl_->page_columns.number] = number;
    row[impl_->page_columns.key] = name;
    row[impl_->page_columns.label] = _(name.c_str());
    return name;
}

void Preferences::remove_page(const std::string& name)
{
    // An unbuilt window holds no page to remove.
    if (!window_) return;
    // Only the first row with the name is removed. The rows are then renumbered 0..n-1 to follow
    // the notebook's shifted indices: with plugin pages at 9 and 10, removing 9 makes the other
    // one 9.
    for (const auto& row : page_store_->children()) {
        if (row[impl_->page_columns.key] != Glib::ustring(name)) continue;
        notebook_->remove_page(row[impl_->page_columns.number]);
        page_store_->erase(row);
        int number = 0;
        for (const auto& other : page_store_->children()) other[impl_->page_columns.number] = number++;
        return;
    }
}

}  // namespace ostrel::gtkui
