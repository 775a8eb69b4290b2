#include "ostrel/ui/gtk3/preferences.hpp"

#include <glibmm/binding.h>
#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/colorbutton.h>
#include <gtkmm/combobox.h>
#include <gtkmm/entry.h>
#include <gtkmm/expander.h>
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
#include "ostrel/platform/net_checks.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/core_config.hpp"
#include "ostrel/ui/gtk3/appindicator.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtkui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/plugin_manager.hpp"
#include "ostrel/ui/gtk3/preferences_accounts.hpp"
#include "ostrel/ui/gtk3/preferences_plugins.hpp"
#include "ostrel/ui/gtk3/preferences_settings.hpp"
#include "ostrel/ui/gtk3/tray_password.hpp"
#include "ostrel/ui/ui_tables.hpp"

namespace ostrel::gtkui {

namespace {

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.gtkui.preferences");
    return l;
}

constexpr std::string_view PREFS_FILE = "preferences_dialog.ui";
constexpr std::string_view SEPARATOR_KEY = "_separator_";

// The four pieces-bar colours: the part of the widget ids and of the
// gtk3ui.conf key. Loaded in this order; saved in the reverse.
constexpr std::array<std::string_view, 4> COLORS = {"completed", "downloading", "waiting", "missing"};

std::string color_key(std::string_view which)
{
    return "pieces_color_" + std::string(which);
}
std::string color_button_id(std::string_view which)
{
    return std::string(which) + "_color";
}
std::string revert_button_id(std::string_view which)
{
    return "revert_color_" + std::string(which);
}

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

bool truthy(const Value& v)
{
    if (v.is_bool()) return v.as_bool();
    if (v.is_number()) return v.as_float() != 0;
    return false;
}

double number_of(const Value& v)
{
    return v.is_number() ? v.as_float() : 0.0;
}

std::string text_of(const Value& v)
{
    if (v.is_none()) return {};
    return v.str();
}

std::string trimmed(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

Value rgb_value(const Gdk::RGBA& color)
{
    return Value(List{Value(static_cast<int>(color.get_red_u())), Value(static_cast<int>(color.get_green_u())),
                      Value(static_cast<int>(color.get_blue_u()))});
}

Gdk::RGBA rgba_of(const Value& stored)
{
    Gdk::RGBA color;
    color.set_rgba_u(0, 0, 0, 65535);
    if (!stored.is_list() || stored.as_list().size() < 3) return color;
    const auto& list = stored.as_list();
    auto part = [](const Value& v) { return static_cast<gushort>(std::clamp<double>(number_of(v), 0, 65535)); };
    color.set_rgba_u(part(list[0]), part(list[1]), part(list[2]), 65535);
    return color;
}

std::string replace_s(std::string text, const std::string& with)
{
    const auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, with);
    return text;
}

}  // namespace

const BuilderUsage& preferences_builder_usage()
{
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {PREFS_FILE};
        for (auto id : OWN_IDS) u.ids.push_back(id);
        for (const auto& row : prefs::core_rows()) u.ids.push_back(row.widget);
        for (const auto& toggle : prefs::gtkui_toggles()) u.ids.push_back(toggle.widget);
        for (const auto& rule : prefs::dependent_rules())
            for (const auto& dependent : rule.dependents) u.ids.push_back(dependent.widget);
        for (auto id : prefs::PROXY_FIELDS) u.ids.push_back(id);
        for (const auto& label : prefs::cache_labels()) u.ids.push_back(label.label);
        static const std::vector<std::string> color_ids = [] {
            std::vector<std::string> ids;
            for (auto which : COLORS) {
                ids.push_back(color_button_id(which));
                ids.push_back(revert_button_id(which));
            }
            return ids;
        }();
        for (const auto& id : color_ids) u.ids.push_back(id);
        std::sort(u.ids.begin(), u.ids.end());
        u.ids.erase(std::unique(u.ids.begin(), u.ids.end()), u.ids.end());
        u.handlers.assign(HANDLERS.begin(), HANDLERS.end());
        return u;
    }();
    return usage;
}

struct Preferences::Impl {
    struct PageColumns : Gtk::TreeModelColumnRecord {
        PageColumns()
        {
            add(number);
            add(key);
            add(label);
        }
        Gtk::TreeModelColumn<int> number;
        Gtk::TreeModelColumn<Glib::ustring> key;
        Gtk::TreeModelColumn<Glib::ustring> label;
    } page_columns;

    struct LanguageColumns : Gtk::TreeModelColumnRecord {
        LanguageColumns()
        {
            add(code);
            add(name);
        }
        Gtk::TreeModelColumn<Glib::ustring> code;
        Gtk::TreeModelColumn<Glib::ustring> name;
    } language_columns;

    Glib::RefPtr<Gtk::ListStore> language_store;
    Glib::RefPtr<Glib::Binding> dark_theme_binding;
    sigc::connection selection_connection;
    // While widgets are loaded, their signals are no user's changes.
    bool loading = false;
};

Preferences::Preferences(ui::CoreConfig& core_config)
    : Component("Preferences"),
      impl_(std::make_unique<Impl>()),
      core_config_(core_config),
      config_(gtkui_config()),
      self_(std::make_shared<Preferences*>(this))
{
    build();
}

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

template <typename T>
static T* widget(const Glib::RefPtr<Gtk::Builder>& builder, std::string_view id)
{
    return builder_widget<T>(builder, id);
}

void Preferences::build()
{
    builder_ = Gtk::Builder::create_from_file(glade_file(PREFS_FILE));
    window_ = widget<Gtk::Window>(builder_, "pref_dialog");
    if (auto* main_window = component_registry().find_as<MainWindow>("MainWindow"))
        window_->set_transient_for(main_window->window());
    window_->set_icon(get_ostrel_icon());
    const Value& width = config_->get("pref_dialog_width");
    const Value& height = config_->get("pref_dialog_height");
    if (width.is_number() && height.is_number())
        window_->set_default_size(static_cast<int>(width.as_int()), static_cast<int>(height.as_int()));

    widget<Gtk::Image>(builder_, "image_magnet")->set(get_pixbuf("magnet16.png"));
    if (windowing("quartz")) widget<Gtk::Button>(builder_, "button_associate_magnet")->hide();

    build_page_list();

    tray_placeholder_ = widget<Gtk::Entry>(builder_, "txt_tray_password")->get_text();
    radio_standalone_ = widget<Gtk::RadioButton>(builder_, "radio_standalone");
    radio_thinclient_ = widget<Gtk::RadioButton>(builder_, "radio_thinclient");

    accounts_ = std::make_unique<PreferencesAccounts>(builder_, *window_);
    plugins_ = std::make_unique<PreferencesPlugins>(
        builder_, *window_, PreferencesPlugins::Hooks{[this] { return is_connected_; }, [this] { show(); }, {}});

    HandlerMap handlers = make_handlers();
    accounts_->add_handlers(handlers);
    plugins_->add_handlers(handlers);
    connect_builder_signals(builder_, handlers);

    widget<Gtk::Widget>(builder_, "alignment_tray_type")->set_visible(load_appindicator() != nullptr);

    impl_->dark_theme_binding =
        Glib::Binding::bind_property(Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme(),
                                     widget<Gtk::ToggleButton>(builder_, "chk_prefer_dark_theme")->property_active(),
                                     Glib::BINDING_BIDIRECTIONAL | Glib::BINDING_SYNC_CREATE);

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
    treeview_ = widget<Gtk::TreeView>(builder_, "treeview");
    notebook_ = widget<Gtk::Notebook>(builder_, "notebook");
    page_store_ = Gtk::ListStore::create(impl_->page_columns);
    int number = 0;
    for (const auto& [key, label] : ui::PREFS_CATOG_TRANS) {
        auto row = *page_store_->append();
        row[impl_->page_columns.number] = number++;
        row[impl_->page_columns.key] = std::string(key);
        row[impl_->page_columns.label] = _(std::string(label).c_str());
    }
    auto separator_row = *page_store_->append();
    separator_row[impl_->page_columns.number] = number;
    separator_row[impl_->page_columns.key] = std::string(SEPARATOR_KEY);
    separator_row[impl_->page_columns.label] = "";
    auto* separator = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    separator->show();
    notebook_->append_page(*separator);

    treeview_->set_model(page_store_);
    treeview_->append_column(_("Categories"), impl_->page_columns.label);
    treeview_->set_row_separator_func([this](const Glib::RefPtr<Gtk::TreeModel>&, const Gtk::TreeModel::iterator& it) {
        return Glib::ustring((*it)[impl_->page_columns.key]).raw() == SEPARATOR_KEY;
    });
    impl_->selection_connection =
        treeview_->get_selection()->signal_changed().connect([this] { on_selection_changed(); });
}

void Preferences::build_choosers()
{
    auto place = [this](std::string_view box_id, const char* list_key) {
        auto chooser = std::make_unique<PathChooser>(list_key, window_);
        auto* box = widget<Gtk::Box>(builder_, box_id);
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
    auto* combo = widget<Gtk::ComboBox>(builder_, "combobox_language");
    impl_->language_store = Gtk::ListStore::create(impl_->language_columns);
    for (const auto& [code, name] : get_languages(resource_filename("ostrel", "i18n"))) {
        auto row = *impl_->language_store->append();
        row[impl_->language_columns.code] = code;
        row[impl_->language_columns.name] = name;
    }
    combo->set_model(impl_->language_store);
    auto* cell = Gtk::make_managed<Gtk::CellRendererText>();
    combo->pack_start(*cell, true);
    combo->add_attribute(*cell, "text", 1);
    impl_->loading = true;
    const Value& language = config_->get("language");
    widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->set_active(!language.is_string());
    combo->set_visible(language.is_string());
    if (language.is_string())
        for (const auto& row : impl_->language_store->children())
            if (row[impl_->language_columns.code] == Glib::ustring(language.as_string())) combo->set_active(row);
    impl_->loading = false;
}

HandlerMap Preferences::make_handlers()
{
    HandlerMap h;
    h["on_button_ok_clicked"] = [this](SignalArgs& args) {
        save(true);
        args.set_return(true);
    };
    h["on_button_apply_clicked"] = [this](SignalArgs&) { save(false); };
    h["on_button_cancel_clicked"] = [this](SignalArgs& args) {
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() =
            truthy(config_->get("prefer_dark_theme"));
        hide();
        args.set_return(true);
    };
    h["on_pref_dialog_delete_event"] = [this](SignalArgs& args) {
        hide();
        args.set_return(true);
    };
    h["on_pref_dialog_configure_event"] = [this](SignalArgs& args) {
        store_window_size();
        args.set_return(false);
    };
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
        on_entry_proxy_host_paste_clipboard();
    };
    h["on_button_associate_magnet_clicked"] = [](SignalArgs&) { associate_magnet_links(true); };
    h["on_urldetect_toggle_toggled"] = [this](SignalArgs& args) {
        if (impl_->loading) return;
        if (auto* toggle = args.sender_as<Gtk::ToggleButton>()) config_->set_item("detect_urls", toggle->get_active());
    };
    h["on_checkbutton_language_toggled"] = [this](SignalArgs&) { on_checkbutton_language_toggled(); };
    h["on_piecesbar_toggle_toggled"] = [this](SignalArgs&) { on_piecesbar_toggle_toggled(); };
    for (auto which : COLORS) {
        const std::string name(which);
        h["on_" + name + "_color_set"] = [this, name](SignalArgs&) { on_color_set(name); };
        h["on_revert_color_" + name + "_clicked"] = [this, name](SignalArgs&) { on_revert_color(name); };
    }
    return h;
}

std::optional<std::string> Preferences::selected_page() const
{
    auto it = treeview_->get_selection()->get_selected();
    if (!it) return std::nullopt;
    return Glib::ustring((*it)[impl_->page_columns.key]).raw();
}

std::vector<std::pair<int, std::string>> Preferences::page_rows() const
{
    std::vector<std::pair<int, std::string>> rows;
    for (const auto& row : page_store_->children())
        rows.emplace_back(row[impl_->page_columns.number], Glib::ustring(row[impl_->page_columns.key]).raw());
    return rows;
}

void Preferences::show(std::optional<std::string> page)
{
    window_open_ = true;
    loaded_ = false;
    if (page) {
        for (const auto& row : page_store_->children()) {
            if (row[impl_->page_columns.key] == Glib::ustring(*page)) {
                treeview_->get_selection()->select(row);
                break;
            }
        }
    }
    if (auto* manager = component_registry().find_as<PluginManager>("PluginManager")) manager->run_on_show_prefs();
    loaded_config_ = Map{};
    const unsigned generation = ++load_generation_;
    auto& client = ui::client();
    if (!client.connected()) {
        all_plugins_.clear();
        enabled_plugins_.clear();
        load();
        return;
    }
    accounts_->reload().ignore_failure();

    // Each answer is kept only while this opening is the current one.
    auto current = [weak = std::weak_ptr<Preferences*>(self_), generation]() -> Preferences* {
        auto self = weak.lock();
        return self && (*self)->load_generation_ == generation ? *self : nullptr;
    };
    auto names = [](const Value& v) {
        std::vector<std::string> out;
        if (v.is_list())
            for (const auto& name : v.as_list())
                if (name.is_string()) out.push_back(name.as_string());
        return out;
    };
    List cache_keys;
    for (auto key : ui::DISK_CACHE_KEYS) cache_keys.emplace_back(std::string(key));
    core_config_.start_config()
        .then([current](const Map& config) {
            if (auto* self = current()) self->loaded_config_ = config;
            return ui::client()["core"]["get_available_plugins"]();
        })
        .then([current, names](const Value& plugins) {
            if (auto* self = current()) self->all_plugins_ = names(plugins);
            return ui::client()["core"]["get_enabled_plugins"]();
        })
        .then([current, names](const Value& plugins) {
            if (auto* self = current()) self->enabled_plugins_ = names(plugins);
            return ui::client()["core"]["get_listen_port"]();
        })
        .then([current, cache_keys](const Value& port) {
            if (auto* self = current()) self->active_port_ = port;
            return ui::client()["core"]["get_session_status"](cache_keys);
        })
        .add_callbacks(
            [current](const Value& status) {
                auto* self = current();
                if (!self || !self->window_open_) return;
                self->cache_status_ = status.is_map() ? status.as_map() : Map{};
                self->load();
            },
            [](const Failure& failure) {
                logger().warning("Could not load the preferences from the daemon: {}", failure.describe());
            });
}

void Preferences::hide()
{
    window_open_ = false;
    ++load_generation_;
    auto* spinner = widget<Gtk::Spinner>(builder_, "port_spinner");
    spinner->stop();
    spinner->hide();
    widget<Gtk::Image>(builder_, "port_img")->hide();
    window_->hide();
}

Pending<void> Preferences::start()
{
    if (window_open_) show();
    return make_ready();
}

Pending<void> Preferences::stop()
{
    loaded_config_.reset();
    all_plugins_.clear();
    enabled_plugins_.clear();
    if (window_open_) {
        ++load_generation_;
        load();
    }
    return make_ready();
}

void Preferences::load()
{
    is_connected_ = loaded_config_ && !loaded_config_->empty();
    impl_->loading = true;
    load_core_settings();
    load_gtkui_settings();
    load_colors();
    impl_->loading = false;

    // Dependents follow what was loaded.
    for (const auto& rule : prefs::dependent_rules()) {
        const bool daemon_setting = std::any_of(prefs::core_rows().begin(), prefs::core_rows().end(),
                                                [&](const auto& row) { return row.widget == rule.button; });
        if (!daemon_setting || is_connected_) on_toggle(rule.button);
    }
    on_combo_encryption_changed();
    on_combo_proxy_type_changed();
    if (is_connected_) refresh_cache_labels();
    plugins_->rebuild(all_plugins_, enabled_plugins_);
    loaded_ = true;
    window_->show();
    window_->present();
    // A message about this window (a refused save) stays over it.
    if (dialog_ && dialog_->dialog()) dialog_->dialog()->present();
}

void Preferences::load_core_settings()
{
    const Map empty;
    const Map& config = loaded_config_ ? *loaded_config_ : empty;
    auto lookup = [&](const prefs::CoreRow& row) -> Value {
        if (row.key.empty()) return active_port_;
        const Value* v = config.find_string(row.key);
        if (v && !row.subkey.empty()) v = v->is_map() ? v->as_map().find_string(row.subkey) : nullptr;
        if (v && row.element >= 0)
            v = v->is_list() && v->as_list().size() > static_cast<std::size_t>(row.element)
                    ? &v->as_list()[static_cast<std::size_t>(row.element)]
                    : nullptr;
        return v ? *v : Value();
    };
    auto chooser_of = [this](std::string_view id) -> PathChooser* {
        if (id == prefs::DOWNLOAD_CHOOSER) return download_chooser_.get();
        if (id == prefs::MOVE_COMPLETED_CHOOSER) return move_completed_chooser_.get();
        if (id == prefs::COPY_TORRENT_CHOOSER) return copy_torrent_chooser_.get();
        return nullptr;
    };

    for (const auto& row : prefs::core_rows()) {
        if (row.kind == prefs::LoadKind::chooser) {
            auto* chooser = chooser_of(row.widget);
            chooser->set_sensitive(is_connected_);
            chooser->set_text(is_connected_ ? text_of(lookup(row)) : std::string(), false, true);
            continue;
        }
        auto* w = widget<Gtk::Widget>(builder_, row.widget);
        w->set_sensitive(is_connected_);
        const Value value = is_connected_ ? lookup(row) : Value();
        switch (row.kind) {
            case prefs::LoadKind::active:
                if (row.widget == prefs::RATIO_RADIOS.off) {
                    // The pair is set from the other radio's key below, both
                    // explicitly, so they show the current value on every load.
                } else if (row.widget == prefs::RATIO_RADIOS.on) {
                    const bool remove = truthy(value);
                    widget<Gtk::RadioButton>(builder_, remove ? prefs::RATIO_RADIOS.on : prefs::RATIO_RADIOS.off)
                        ->set_active(true);
                } else if (auto* combo = dynamic_cast<Gtk::ComboBox*>(w)) {
                    combo->set_active(value.is_number() ? static_cast<int>(value.as_int()) : 0);
                } else if (auto* toggle = dynamic_cast<Gtk::ToggleButton*>(w)) {
                    toggle->set_active(truthy(value));
                }
                break;
            case prefs::LoadKind::value:
                dynamic_cast<Gtk::SpinButton&>(*w).set_value(number_of(value));
                break;
            case prefs::LoadKind::text:
                if (auto* entry = dynamic_cast<Gtk::Entry*>(w))
                    entry->set_text(text_of(value));
                else if (auto* label = dynamic_cast<Gtk::Label*>(w))
                    label->set_text(text_of(value));
                break;
            case prefs::LoadKind::chooser:
            case prefs::LoadKind::sensitivity:
                break;
        }
    }
}

void Preferences::load_gtkui_settings()
{
    for (const auto& toggle : prefs::gtkui_toggles())
        widget<Gtk::ToggleButton>(builder_, toggle.widget)->set_active(truthy(config_->get(toggle.key)));
    const bool appindicator = truthy(config_->get("enable_appindicator"));
    widget<Gtk::RadioButton>(builder_, appindicator ? prefs::TRAY_TYPE_RADIOS.on : prefs::TRAY_TYPE_RADIOS.off)
        ->set_active(true);
    widget<Gtk::Entry>(builder_, "txt_tray_password")->set_text(tray_placeholder_);

    (truthy(config_->get("standalone")) ? radio_standalone_ : radio_thinclient_)->set_active(true);

    const Value language = config_->get("language");
    auto* combo = widget<Gtk::ComboBox>(builder_, "combobox_language");
    widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->set_active(!language.is_string());
    combo->set_visible(language.is_string());
    if (language.is_string())
        for (const auto& row : impl_->language_store->children())
            if (row[impl_->language_columns.code] == Glib::ustring(language.as_string())) combo->set_active(row);

    widget<Gtk::Widget>(builder_, "piecebar_colors_expander")
        ->set_visible(widget<Gtk::ToggleButton>(builder_, "piecesbar_toggle")->get_active());
}

void Preferences::load_colors()
{
    for (auto which : COLORS) {
        const std::string key = color_key(which);
        const Value stored = config_->get(key);
        widget<Gtk::ColorButton>(builder_, color_button_id(which))->set_rgba(rgba_of(stored));
        widget<Gtk::Widget>(builder_, revert_button_id(which))
            ->set_sensitive(rgb_value(rgba_of(stored)) != rgb_value(rgba_of(color_defaults_.at(key))));
    }
}

void Preferences::refresh_cache_labels()
{
    for (const auto& label : prefs::cache_labels())
        widget<Gtk::Label>(builder_, label.label)->set_text(prefs::cache_text(cache_status_.find_string(label.key)));
}

Gtk::Widget* Preferences::dependent_widget(std::string_view id)
{
    if (id == prefs::DOWNLOAD_CHOOSER) return download_chooser_.get();
    if (id == prefs::MOVE_COMPLETED_CHOOSER) return move_completed_chooser_.get();
    if (id == prefs::COPY_TORRENT_CHOOSER) return copy_torrent_chooser_.get();
    return widget<Gtk::Widget>(builder_, id);
}

void Preferences::apply_rule(std::string_view button, bool active)
{
    const auto* rule = prefs::find_dependent_rule(button);
    if (!rule) return;
    for (const auto& dependent : rule->dependents) {
        const bool sensitive = dependent.when_active ? active : !active;
        Gtk::Widget* w = dependent_widget(dependent.widget);
        if (auto* chooser = dynamic_cast<PathChooser*>(w))
            chooser->set_sensitive(sensitive);
        else
            w->set_sensitive(sensitive);
        // A dependent that controls others passes on "active" only while
        // it is both on and usable.
        if (auto* toggle = dynamic_cast<Gtk::ToggleButton*>(w); toggle && prefs::find_dependent_rule(dependent.widget))
            apply_rule(dependent.widget, toggle->get_active() && toggle->get_sensitive());
    }
}

void Preferences::on_toggle(std::string_view button)
{
    if (impl_->loading) return;
    auto* toggle = dynamic_cast<Gtk::ToggleButton*>(dependent_widget(button));
    if (!toggle) return;
    // A button that is itself a dependent (the tray lock) counts as on only
    // while it is usable.
    const bool dependent = std::any_of(prefs::dependent_rules().begin(), prefs::dependent_rules().end(),
                                       [&](const prefs::DependentRule& rule) {
                                           return std::any_of(rule.dependents.begin(), rule.dependents.end(),
                                                              [&](const auto& d) { return d.widget == button; });
                                       });
    apply_rule(button, toggle->get_active() && (!dependent || toggle->get_sensitive()));
}

void Preferences::on_selection_changed()
{
    auto it = treeview_->get_selection()->get_selected();
    if (!it) return;
    notebook_->set_current_page((*it)[impl_->page_columns.number]);
    if ((*it)[impl_->page_columns.key] == Glib::ustring("daemon") && is_connected_)
        accounts_->reload().ignore_failure();
}

void Preferences::on_test_port_clicked()
{
    auto* spinner = widget<Gtk::Spinner>(builder_, "port_spinner");
    auto* image = widget<Gtk::Image>(builder_, "port_img");
    spinner->start();
    spinner->show();
    image->hide();
    ui::client()["core"]["test_listen_port"]().add_callbacks(
        [weak = std::weak_ptr<Preferences*>(self_)](const Value& open) {
            auto self = weak.lock();
            if (!self) return;
            Preferences& prefs = **self;
            auto* spinner = widget<Gtk::Spinner>(prefs.builder_, "port_spinner");
            auto* image = widget<Gtk::Image>(prefs.builder_, "port_img");
            spinner->stop();
            spinner->hide();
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
    ui::client()["core"]["get_session_status"](keys).add_callbacks(
        [weak = std::weak_ptr<Preferences*>(self_)](const Value& status) {
            auto self = weak.lock();
            if (!self) return;
            (*self)->cache_status_ = status.is_map() ? status.as_map() : Map{};
            (*self)->refresh_cache_labels();
        },
        [](const Failure& failure) { logger().warning("Could not read the cache status: {}", failure.describe()); });
}

void Preferences::on_combo_encryption_changed()
{
    const bool disabled = widget<Gtk::ComboBox>(builder_, "combo_encin")->get_active_row_number() == 2 &&
                          widget<Gtk::ComboBox>(builder_, "combo_encout")->get_active_row_number() == 2;
    widget<Gtk::Widget>(builder_, "combo_enclevel")->set_sensitive(!disabled && is_connected_);
}

void Preferences::on_combo_proxy_type_changed()
{
    const auto shown =
        prefs::proxy_fields_shown(widget<Gtk::ComboBox>(builder_, "combo_proxy_type")->get_active_row_number());
    for (auto id : prefs::PROXY_FIELDS)
        widget<Gtk::Widget>(builder_, id)->set_visible(std::find(shown.begin(), shown.end(), id) != shown.end());
}

void Preferences::on_entry_proxy_host_paste_clipboard()
{
    get_clipboard_text().add_callbacks(
        [weak = std::weak_ptr<Preferences*>(self_)](const std::optional<std::string>& text) {
            auto self = weak.lock();
            if (!self || !text) return;
            Preferences& prefs = **self;
            auto* entry = widget<Gtk::Entry>(prefs.builder_, "entry_proxy_host");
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
            entry->set_text(parsed->host);
            if (parsed->port) widget<Gtk::SpinButton>(prefs.builder_, "spin_proxy_port")->set_value(*parsed->port);
            if (parsed->username) widget<Gtk::Entry>(prefs.builder_, "entry_proxy_user")->set_text(*parsed->username);
            if (parsed->password) widget<Gtk::Entry>(prefs.builder_, "entry_proxy_pass")->set_text(*parsed->password);
        },
        [](const Failure&) {});
}

void Preferences::on_checkbutton_language_toggled()
{
    const bool system = widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->get_active();
    widget<Gtk::Widget>(builder_, "combobox_language")->set_visible(!system);
}

void Preferences::on_piecesbar_toggle_toggled()
{
    const bool on = widget<Gtk::ToggleButton>(builder_, "piecesbar_toggle")->get_active();
    widget<Gtk::Widget>(builder_, "piecebar_colors_expander")->set_visible(on);
    if (impl_->loading) return;
    if (config_->get("show_piecesbar") != Value(on)) config_->set_item("show_piecesbar", on);
}

bool Preferences::color_differs_from_default(const std::string& which, const Gdk::RGBA& color) const
{
    const Value* fallback = color_defaults_.find_string(color_key(which));
    return rgb_value(color) != rgb_value(rgba_of(fallback ? *fallback : Value()));
}

void Preferences::on_color_set(const std::string& which)
{
    const Gdk::RGBA color = widget<Gtk::ColorButton>(builder_, color_button_id(which))->get_rgba();
    config_->set_item(color_key(which), rgb_value(color));
    config_->save();
    widget<Gtk::Widget>(builder_, revert_button_id(which))->set_sensitive(color_differs_from_default(which, color));
}

void Preferences::on_revert_color(const std::string& which)
{
    const Value* fallback = color_defaults_.find_string(color_key(which));
    widget<Gtk::ColorButton>(builder_, color_button_id(which))->set_rgba(rgba_of(fallback ? *fallback : Value()));
    widget<Gtk::Widget>(builder_, revert_button_id(which))->set_sensitive(false);
}

void Preferences::store_window_size()
{
    int width = 0;
    int height = 0;
    window_->get_size(width, height);
    if (config_->get("pref_dialog_width") != Value(width)) config_->set_item("pref_dialog_width", width);
    if (config_->get("pref_dialog_height") != Value(height)) config_->set_item("pref_dialog_height", height);
}

Value Preferences::read_core_value(const prefs::CoreSave& save, bool& valid)
{
    using R = prefs::ReadAs;
    valid = true;
    auto spin = [this](std::string_view id) { return widget<Gtk::SpinButton>(builder_, id); };
    switch (save.how) {
        case R::boolean:
            return widget<Gtk::ToggleButton>(builder_, save.widget)->get_active();
        case R::index:
            return widget<Gtk::ComboBox>(builder_, save.widget)->get_active_row_number();
        case R::integer:
            return spin(save.widget)->get_value_as_int();
        case R::real:
            return spin(save.widget)->get_value();
        case R::text:
            return widget<Gtk::Entry>(builder_, save.widget)->get_text().raw();
        case R::chooser:
            return dynamic_cast<PathChooser&>(*dependent_widget(save.widget)).get_text();
        case R::same_port: {
            // The window edits one port; a range the daemon holds stays as
            // it is until that port is changed.
            const int port = spin(save.widget)->get_value_as_int();
            if (loaded_config_)
                if (const Value* loaded = loaded_config_->find_string(save.key);
                    loaded && loaded->is_list() && !loaded->as_list().empty() && loaded->as_list()[0] == Value(port))
                    return *loaded;
            return List{port, port};
        }
        case R::port_range:
            return List{spin(save.widget)->get_value_as_int(), spin(save.widget2)->get_value_as_int()};
        case R::interface: {
            std::string text = trimmed(widget<Gtk::Entry>(builder_, save.widget)->get_text().raw());
            valid = text.empty() || is_interface(text);
            return text;
        }
        case R::proxy: {
            auto entry = [this](std::string_view id) {
                return Value(widget<Gtk::Entry>(builder_, id)->get_text().raw());
            };
            auto check = [this](std::string_view id) {
                return Value(widget<Gtk::ToggleButton>(builder_, id)->get_active());
            };
            Map proxy;
            proxy.set("type", widget<Gtk::ComboBox>(builder_, "combo_proxy_type")->get_active_row_number());
            proxy.set("username", entry("entry_proxy_user"));
            proxy.set("password", entry("entry_proxy_pass"));
            proxy.set("hostname", entry("entry_proxy_host"));
            proxy.set("port", spin("spin_proxy_port")->get_value_as_int());
            proxy.set("proxy_hostnames", check("chk_proxy_host_resolve"));
            proxy.set("proxy_peer_connections", check("chk_proxy_peer_conn"));
            proxy.set("proxy_tracker_connections", check("chk_proxy_tracker_conn"));
            proxy.set("force_proxy", check("chk_force_proxy"));
            proxy.set("anonymous_mode", check("chk_anonymous_mode"));
            return proxy;
        }
    }
    return Value();
}

void Preferences::save(bool hide_after)
{
    using Values = std::vector<std::pair<std::string, Value>>;
    Values gtkui_values;
    Values core_values;
    auto read_core = [&](const std::vector<prefs::CoreSave>& saves) {
        for (const auto& save : saves) {
            bool valid = true;
            Value value = read_core_value(save, valid);
            if (valid) core_values.emplace_back(std::string(save.key), std::move(value));
        }
    };

    for (const auto& toggle : prefs::gtkui_saves_first())
        gtkui_values.emplace_back(std::string(toggle.key),
                                  widget<Gtk::ToggleButton>(builder_, toggle.widget)->get_active());
    for (auto it = COLORS.rbegin(); it != COLORS.rend(); ++it)
        gtkui_values.emplace_back(color_key(*it),
                                  rgb_value(widget<Gtk::ColorButton>(builder_, color_button_id(*it))->get_rgba()));

    read_core(prefs::core_saves_first());

    for (const auto& toggle : prefs::gtkui_saves_second()) {
        if (toggle.key == "tray_password") {
            // The placeholder stands for the stored password: left as it
            // is, the stored hash stays.
            const std::string text = widget<Gtk::Entry>(builder_, toggle.widget)->get_text().raw();
            if (text != tray_placeholder_) gtkui_values.emplace_back("tray_password", hash_tray_password(text));
        } else if (toggle.key == "standalone") {
            // A switch whose restart question is still open is no choice yet.
            if (!asking_mode_) gtkui_values.emplace_back("standalone", radio_standalone_->get_active());
        } else {
            gtkui_values.emplace_back(std::string(toggle.key),
                                      widget<Gtk::ToggleButton>(builder_, toggle.widget)->get_active());
        }
    }

    read_core(prefs::core_saves_second());

    if (auto* manager = component_registry().find_as<PluginManager>("PluginManager")) manager->run_on_apply_prefs();

    Value language;
    if (!widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->get_active()) {
        auto row = widget<Gtk::ComboBox>(builder_, "combobox_language")->get_active();
        if (!row) {
            dialog_ = std::make_shared<InformationDialog>(_("Attention"), _("You must choose a language"), window_);
            dialog_->run().ignore_failure();
            return;
        }
        language = Glib::ustring((*row)[impl_->language_columns.code]).raw();
    }
    if (language != config_->get("language")) {
        dialog_ = std::make_shared<InformationDialog>(
            _("Attention"), _("You must now restart the ostrel UI for the changes to take effect."), window_);
        dialog_->run().ignore_failure();
    }
    gtkui_values.emplace_back("language", language);

    const bool was_standalone = truthy(config_->get("standalone"));
    for (auto& [key, value] : gtkui_values)
        if (config_->get(key) != value) config_->set_item(key, std::move(value));
    const bool standalone = truthy(config_->get("standalone"));

    if (is_connected_ && loaded_config_) {
        Map changed;
        for (auto& [key, value] : core_values) {
            const Value* loaded = loaded_config_->find_string(key);
            if (!loaded || *loaded != value) changed.set(key, value);
        }
        if (!changed.empty())
            core_config_.set(std::move(changed))
                .add_callbacks([] {},
                               [weak = std::weak_ptr<Preferences*>(self_)](const Failure& failure) {
                                   if (auto self = weak.lock()) (*self)->on_save_refused(failure);
                               });
    }

    if (hide_after)
        hide();
    else
        show();

    if (standalone != was_standalone) ask_restart(standalone);
}

void Preferences::on_save_refused(const Failure& failure)
{
    logger().warning("The daemon refused the preferences: {}", failure.describe());
    // The window (open again after OK) shows what the daemon holds, and the
    // daemon's reason over it.
    show();
    dialog_ = std::make_shared<ErrorDialog>(_("Error Saving Preferences"), failure.message(), window_);
    dialog_->run().ignore_failure();
}

void Preferences::ask_restart(bool standalone)
{
    asking_mode_ = true;
    const std::string text =
        replace_s(_("Do you want to restart to use %s mode?"), standalone ? _("Standalone") : _("Thinclient"));
    dialog_ = std::make_shared<YesNoDialog>(_("Switching Ostrel Client Mode..."), text, window_);
    dialog_->run().add_callbacks(
        [weak = std::weak_ptr<Preferences*>(self_), standalone](int response) {
            auto self = weak.lock();
            if (!self) return;
            Preferences& prefs = **self;
            prefs.asking_mode_ = false;
            if (response != RESPONSE_YES) {
                // The mode stays as it was, and the switch shows it again.
                prefs.config_->set_item("standalone", Value(!standalone));
                (standalone ? prefs.radio_thinclient_ : prefs.radio_standalone_)->set_active(true);
                return;
            }
            auto& client = ui::client();
            // A daemon this interface ran as thin client on this machine
            // would otherwise keep the configuration folder the next,
            // standalone, run needs for itself.
            const bool shutdown = !client.is_standalone() && client.connected() && client.is_localhost();
            if (auto* main_window = component_registry().find_as<MainWindow>("MainWindow"))
                main_window->quit(shutdown, true).ignore_failure();
        },
        [weak = std::weak_ptr<Preferences*>(self_)](const Failure&) {
            if (auto self = weak.lock()) (*self)->asking_mode_ = false;
        });
}

std::string Preferences::add_page(const std::string& name, Gtk::Widget& page_widget)
{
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

    auto* viewport =
        Gtk::make_managed<Gtk::Viewport>(Gtk::Adjustment::create(0, 0, 0), Gtk::Adjustment::create(0, 0, 0));
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
    viewport->add(*box);
    auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scrolled->add(*viewport);
    scrolled->show_all();

    const int number = notebook_->append_page(*scrolled);
    auto row = *page_store_->append();
    row[impl_->page_columns.number] = number;
    row[impl_->page_columns.key] = name;
    row[impl_->page_columns.label] = _(name.c_str());
    return name;
}

void Preferences::remove_page(const std::string& name)
{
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
