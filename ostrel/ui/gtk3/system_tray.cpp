/*
 * Puts the client in the notification area with a menu from the tray's own builder file. The menu
 * is shown through an application indicator when that is enabled and an API is available,
 * otherwise through a GTK status icon, otherwise not at all. Configuration set functions switch
 * the tray on and off through enable and disable; enable builds the menu, binds its handlers,
 * picks the backend and starts the component when the client is connected. As a component, start
 * shows the connected-only items and builds the speed-limit submenus, stop hides them, and update
 * refreshes the Show item or the tooltip. Limits come in from the core configuration through
 * on_config_value_changed and go out through set_limit, while callbacks kept by the configuration,
 * timers and daemon replies reach the object only through self_'s weak watch.
 */
#include "ostrel/ui/gtk3/system_tray.hpp"

#include <fmt/format.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/image.h>
#include <gtkmm/radiomenuitem.h>
#include <gtkmm/statusicon.h>

#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/services/core_config.hpp"

// The status icon is deprecated in GTK 3 but remains the only notification
// area icon of desktops without an indicator host.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.system_tray");

// Ids the tray reads from its builder file: the menu, its items, the separators and the two limit
// images.
constexpr std::string_view TRAY_UI_FILE = "tray_menu.ui";
constexpr std::string_view TRAY_MENU = "tray_menu";
constexpr std::string_view MENUITEM_SHOW = "menuitem_show_ostrel";
constexpr std::string_view MENUITEM_ADD_TORRENT = "menuitem_add_torrent";
constexpr std::string_view MENUITEM_PAUSE_SESSION = "menuitem_pause_session";
constexpr std::string_view MENUITEM_RESUME_SESSION = "menuitem_resume_session";
constexpr std::string_view MENUITEM_DOWNLOAD_LIMIT = "menuitem_download_limit";
constexpr std::string_view MENUITEM_UPLOAD_LIMIT = "menuitem_upload_limit";
constexpr std::string_view TRAY_MENUITEM_QUITDAEMON = "menuitem_quitdaemon";
constexpr std::string_view SEPARATOR1 = "separatormenuitem1";
constexpr std::string_view SEPARATOR2 = "separatormenuitem2";
constexpr std::string_view SEPARATOR3 = "separatormenuitem3";
constexpr std::string_view TRAY_SEPARATOR4 = "separatormenuitem4";
constexpr std::string_view TRAY_DOWNLOAD_LIMIT_IMAGE = "download-limit-image";
constexpr std::string_view TRAY_UPLOAD_LIMIT_IMAGE = "upload-limit-image";

// Handler names bound in enable.
constexpr std::string_view ON_SHOW = "on_menuitem_show_ostrel_activate";
constexpr std::string_view ON_ADD_TORRENT = "on_menuitem_add_torrent_activate";
constexpr std::string_view ON_PAUSE_SESSION = "on_menuitem_pause_session_activate";
constexpr std::string_view ON_RESUME_SESSION = "on_menuitem_resume_session_activate";
constexpr std::string_view ON_QUIT = "on_menuitem_quit_activate";
constexpr std::string_view ON_QUITDAEMON = "on_menuitem_quitdaemon_activate";

// Shown only while connected.
constexpr std::array<std::string_view, 10> TRAY_CONNECTED_WIDGETS = {
    MENUITEM_ADD_TORRENT,
    MENUITEM_PAUSE_SESSION,
    MENUITEM_RESUME_SESSION,
    MENUITEM_DOWNLOAD_LIMIT,
    MENUITEM_UPLOAD_LIMIT,
    TRAY_MENUITEM_QUITDAEMON,
    SEPARATOR1,
    SEPARATOR2,
    SEPARATOR3,
    TRAY_SEPARATOR4,
};

// The unit of the limits, shown in the tooltip, the submenus and the Other dialog.
constexpr const char* TRAY_RATE_UNIT = "K/s";
// Half a period of the status icon's blinking.
constexpr Duration BLINK_STEP = Duration(0.5);

// Windows and macOS always allow a status icon; elsewhere it needs a default display on X11.
bool default_status_icon_possible()
{
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    // Notification-area icons are an X11 protocol.
    return Gdk::Display::get_default() && windowing("X11");
#endif
}

// A limit as the tooltip shows it.
std::string limit_text(double limit)
{
    // A negative limit means unlimited. Whole limits get one decimal and fractions their shortest
    // form: untranslated, 50 gives "50.0 K/s", 12.5 gives "12.5 K/s" and -1 gives "Unlimited".
    if (limit < 0) return _("Unlimited");
    // A real number keeps its decimal point, as the limit menus show it.
    const std::string value = limit == std::floor(limit) ? fmt::format("{:.1f}", limit) : fmt::format("{}", limit);
    return value + " " + _(TRAY_RATE_UNIT);
}

}  // namespace

// The tray's ui file, every id read from it, and the six handler names bound in enable.
const BuilderUsage& systemtray_builder_usage()
{
    static const BuilderUsage usage{
        {TRAY_UI_FILE},
        {TRAY_MENU, MENUITEM_SHOW, MENUITEM_ADD_TORRENT, MENUITEM_PAUSE_SESSION, MENUITEM_RESUME_SESSION,
         MENUITEM_DOWNLOAD_LIMIT, MENUITEM_UPLOAD_LIMIT, TRAY_MENUITEM_QUITDAEMON, SEPARATOR1, SEPARATOR2, SEPARATOR3,
         TRAY_SEPARATOR4, TRAY_DOWNLOAD_LIMIT_IMAGE, TRAY_UPLOAD_LIMIT_IMAGE},
        {ON_SHOW, ON_ADD_TORRENT, ON_PAUSE_SESSION, ON_RESUME_SESSION, ON_QUIT, ON_QUITDAEMON},
    };
    return usage;
}

// State kept out of the header: the status icon and its connections, the main window hookups of
// the indicator, the limit submenus owned here while attached, and the blinking state.
struct SystemTray::Impl {
    Glib::RefPtr<Gtk::StatusIcon> status_icon;
    std::vector<sigc::connection> icon_connections;
    // The main window's show and hide, followed by the indicator's menu.
    std::vector<sigc::connection> window_connections;
    sigc::connection draw_connection;
    std::unique_ptr<Gtk::Menu> download_menu;
    std::unique_ptr<Gtk::Menu> upload_menu;
    DelayedCall blink_timer;
    // Owns the repeating blink step. The step holds only a weak pointer to itself, so replacing
    // this member ends the cycle.
    std::shared_ptr<std::function<void()>> blink_step;
    // True while the blank image is shown.
    bool blink_phase = false;

    // Hiding swaps in a blank 16-pixel pixbuf instead of hiding the icon.
    void show_icon(bool shown)
    {
        if (!status_icon) return;
        if (shown)
            status_icon->set(Glib::ustring(ICON_NAME));
        else
            status_icon->set(create_blank_pixbuf(16));
    }
};

SystemTray::SystemTray(const Parts& parts, ui::CoreConfig& core_config, TrayBackends backends)
    : Component("SystemTray", Duration(4)),
      parts_(parts),
      main_window_(required_part(parts.main_window, "MainWindow")),
      backends_(std::move(backends)),
      config_(gtkui_config()),
      impl_(std::make_unique<Impl>()),
      core_config_(core_config),
      self_(this)
{
    // Missing backends get defaults: an indicator factory that returns null, so only the status
    // icon is tried, and the platform check above.
    if (!backends_.indicator) backends_.indicator = [] { return static_cast<const AppIndicatorAPI*>(nullptr); };
    if (!backends_.status_icon_possible) backends_.status_icon_possible = default_status_icon_possible;

    auto weak = self_.watch();
    // The set functions outlive this object (the configuration keeps them):
    // they reach it through the weak pointer only.
    config_->register_set_function("enable_system_tray", [weak](const std::string&, const Value& value) {
        if (auto* self = weak.get()) self->on_enable_system_tray(value.is_bool() && value.as_bool());
    });
    config_->register_set_function("enable_appindicator", [weak](const std::string&, const Value&) {
        if (auto* self = weak.get()) self->on_enable_appindicator();
    });
    // Set after registering, so a call to on_enable_appindicator made during registration returns
    // early instead of rebuilding the tray.
    appindicator_registered_ = true;

    // Whatever asked for attention is seen once the window is drawn.
    impl_->draw_connection = main_window_.window().signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
            // Connected before the default handler; returning false lets drawing go on.
            blink(false);
            return false;
        },
        false);
}

SystemTray::~SystemTray()
{
    // Revoking first makes every weak callback a no-op. The draw hook captures this directly and
    // is disconnected by hand, and disable runs only when something is still built or shown.
    self_.revoke();
    impl_->draw_connection.disconnect();
    core_config_.remove_change_callback(config_callback_);
    impl_->blink_timer.cancel();
    if (menu_ != nullptr || indicator_ != nullptr || impl_->status_icon) disable();
}

void SystemTray::on_enable_system_tray(bool on)
{
    if (on)
        enable();
    else
        disable();
}

void SystemTray::on_enable_appindicator()
{
    // Registration calls this once with the stored value: nothing changed.
    if (!appindicator_registered_) return;
    // Only a tray that is switched on is rebuilt; disable then enable picks the backend again
    // under the new setting.
    if (!config_->get("enable_system_tray", true).as_bool()) return;
    disable();
    enable();
}

bool SystemTray::uses_status_icon() const
{
    return static_cast<bool>(impl_->status_icon);
}

bool SystemTray::status_icon_visible() const
{
    return impl_->status_icon && impl_->status_icon->get_visible();
}

void SystemTray::enable()
{
    // Nothing to do while a menu exists, so repeated enables build once.
    if (menu_ != nullptr) return;
    builder_ = Gtk::Builder::create_from_file(glade_file(TRAY_UI_FILE));
    menu_ = builder_widget<Gtk::Menu>(builder_, TRAY_MENU);
    auto* show_item = builder_widget<Gtk::CheckMenuItem>(builder_, MENUITEM_SHOW);

    // Wraps an action as a builder handler that ignores the signal's arguments.
    const auto bind = [this](std::string_view name, std::function<void()> action) {
        return std::pair<const std::string, SignalHandler>(std::string(name),
                                                           [action = std::move(action)](SignalArgs&) { action(); });
    };
    const HandlerMap handlers{
        bind(ON_SHOW,
             [this] {
                 auto* item = builder_widget<Gtk::CheckMenuItem>(builder_, MENUITEM_SHOW);
                 MainWindow& window = main_window_;
                 // The item's new state drives the window: checked shows a hidden window and
                 // unchecked hides a visible one. A state that already matches the window does
                 // nothing.
                 if (item->get_active() && !window.visible())
                     show_failure_of(window.present(), logger(), _("Unable to show the window"));
                 else if (!item->get_active() && window.visible())
                     window.hide();
             }),
        // A partial interface (as in tests) has no add dialog to open.
        bind(ON_ADD_TORRENT,
             [this] {
                 if (auto* dialog = parts_.add_torrent_dialog) dialog->show();
             }),
        bind(ON_PAUSE_SESSION, [] { send_and_forget(logger(), "core.pause_session"); }),
        bind(ON_RESUME_SESSION, [] { send_and_forget(logger(), "core.resume_session"); }),
        bind(ON_QUIT, [this] { show_failure_of(main_window_.quit(), logger(), _("Unable to quit")); }),
        bind(ON_QUITDAEMON, [this] { show_failure_of(main_window_.quit(true), logger(), _("Unable to quit")); }),
    };
    connect_builder_signals(builder_, handlers);

    // The indicator is tried only when enabled, which is the default; a null API falls through to
    // the status icon.
    const AppIndicatorAPI* api = config_->get("enable_appindicator", true).as_bool() ? backends_.indicator() : nullptr;
    if (api != nullptr) {
        indicator_api_ = api;
        const auto images = use_image_folder_in_icon_theme();
        indicator_ = api->create(INDICATOR_ID, ICON_NAME, AppIndicatorAPI::CATEGORY_APPLICATION_STATUS);
        // The panel draws the icon itself, from the name: it looks in this
        // folder too.
        if (api->set_icon_theme_path) api->set_icon_theme_path(indicator_, images.c_str());
        api->set_title(indicator_, _("Ostrel").c_str());
        // The indicator shows the builder menu. The Show item then follows the window's show and
        // hide signals, starting from the window's current state.
        api->set_menu(indicator_, menu_->gobj());
        Gtk::Window& window = main_window_.window();
        impl_->window_connections.push_back(
            window.signal_hide().connect([show_item] { show_item->set_active(false); }));
        impl_->window_connections.push_back(window.signal_show().connect([show_item] { show_item->set_active(true); }));
        show_item->set_active(main_window_.visible());
        api->set_status(indicator_, AppIndicatorAPI::STATUS_ACTIVE);
    } else if (backends_.status_icon_possible()) {
#if defined(_WIN32) || defined(__APPLE__)
        // The logo pixbuf is used directly here.
        impl_->status_icon = Gtk::StatusIcon::create(get_logo(32));
#else
        // The icon is found by name, so the image folder joins the icon theme first.
        use_image_folder_in_icon_theme();
        impl_->status_icon = Gtk::StatusIcon::create(Glib::ustring(ICON_NAME));
#endif
        // Clicks toggle the window and the popup signal shows the menu; both connections are
        // dropped in disable.
        impl_->icon_connections.push_back(
            impl_->status_icon->signal_activate().connect([this] { on_status_icon_activate(); }));
        impl_->icon_connections.push_back(impl_->status_icon->signal_popup_menu().connect(
            [this](guint button, guint32 time) { on_status_icon_popup(button, time); }));
    } else {
        logger().warning("No system tray: the desktop shows neither an indicator nor a status icon");
        // Dropping the menu lets a later enable start over.
        drop_menu();
        return;
    }

    builder_widget<Gtk::Image>(builder_, TRAY_DOWNLOAD_LIMIT_IMAGE)->set(get_pixbuf("downloading16.png"));
    builder_widget<Gtk::Image>(builder_, TRAY_UPLOAD_LIMIT_IMAGE)->set(get_pixbuf("seeding16.png"));
    // Added once per object: the id survives disable and enable and is removed only in the
    // destructor.
    if (config_callback_ == 0)
        config_callback_ =
            core_config_.add_change_callback([weak = self_.watch()](const std::string& key, const Value& value) {
                if (auto* self = weak.get()) self->on_config_value_changed(key, value);
            });
    // While offline the component is not started, and the connected-only items are hidden.
    if (ui::client().connected())
        log_failure(start(), logger(), "Starting the tray icon");
    else
        set_connected_widgets_visible(false);
}

void SystemTray::disable()
{
    // Either backend is undone. The indicator goes passive and its reference is dropped; the
    // status icon stops blinking, loses its connections and is hidden before it is released. The
    // menu is dropped in every case.
    bool removed = false;
    for (auto& connection : impl_->window_connections) connection.disconnect();
    impl_->window_connections.clear();
    if (indicator_ != nullptr) {
        indicator_api_->set_status(indicator_, AppIndicatorAPI::STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
        removed = true;
    }
    if (impl_->status_icon) {
        impl_->blink_timer.cancel();
        blinking_ = false;
        for (auto& connection : impl_->icon_connections) connection.disconnect();
        impl_->icon_connections.clear();
        impl_->status_icon->set_visible(false);
        impl_->status_icon.reset();
        removed = true;
    }
    if (!removed) logger().debug("Unable to disable system tray: {}", "no tray is shown");
    drop_menu();
}

void SystemTray::drop_menu()
{
    if (menu_ == nullptr) return;
    // Submenus are detached before their unique_ptrs free them; menu_ and the builder are cleared
    // last, and enable checks menu_.
    for (auto id : {MENUITEM_DOWNLOAD_LIMIT, MENUITEM_UPLOAD_LIMIT})
        builder_widget<Gtk::MenuItem>(builder_, id)->unset_submenu();
    impl_->download_menu.reset();
    impl_->upload_menu.reset();
    // The menu is managed; destroying it lets its wrapper go too.
    gtk_widget_destroy(GTK_WIDGET(menu_->gobj()));
    menu_ = nullptr;
    builder_.reset();
}

Pending<void> SystemTray::start()
{
    // Only for an enabled tray with a built menu.
    if (!config_->get("enable_system_tray", true).as_bool() || menu_ == nullptr) return make_ready();
    // Reset from the full set at each start, so the standalone removals below apply once per
    // start.
    connected_widgets_.assign(TRAY_CONNECTED_WIDGETS.begin(), TRAY_CONNECTED_WIDGETS.end());
    if (ui::client().is_standalone()) {
        // There is no separate daemon to shut down.
        for (auto id : {TRAY_MENUITEM_QUITDAEMON, TRAY_SEPARATOR4}) {
            builder_widget<Gtk::Widget>(builder_, id)->hide();
            std::erase(connected_widgets_, std::string(id));
        }
    }
    set_connected_widgets_visible(true);
    // The submenus start from the stored limits; the fetch below brings current values in through
    // on_config_value_changed.
    build_tray_bwsetsubmenu();

    auto weak = self_.watch();
    fetch_config_values(core_config_, logger(), {"max_download_speed", "max_upload_speed"},
                        [weak](const std::string& key, const Value& value) {
                            if (auto* self = weak.get()) self->on_config_value_changed(key, value);
                        });
    return make_ready();
}

Pending<void> SystemTray::stop()
{
    if (!config_->get("enable_system_tray", true).as_bool() || menu_ == nullptr) return make_ready();
    // The indicator's menu hides them too: without a daemon they only fail.
    set_connected_widgets_visible(false);
    // Only a status icon has a tooltip.
    if (impl_->status_icon) set_tooltip(_("Ostrel") + "\n" + _("Not Connected..."));
    return make_ready();
}

Pending<void> SystemTray::shutdown()
{
    if (!config_->get("enable_system_tray", true).as_bool()) return make_ready();
    // Unlike disable, this leaves the tray built: the indicator goes passive or the icon is
    // hidden.
    if (indicator_ != nullptr)
        indicator_api_->set_status(indicator_, AppIndicatorAPI::STATUS_PASSIVE);
    else if (impl_->status_icon)
        impl_->status_icon->set_visible(false);
    return make_ready();
}

Pending<void> SystemTray::update()
{
    if (!config_->get("enable_system_tray", true).as_bool() || menu_ == nullptr) return make_ready();
    // With an indicator, only the Show item is brought in line with the window.
    if (indicator_ != nullptr) {
        builder_widget<Gtk::CheckMenuItem>(builder_, MENUITEM_SHOW)->set_active(main_window_.visible());
        return make_ready();
    }
    if (!impl_->status_icon) return make_ready();
    // The tooltip shows the previous round's rates.
    update_tooltip();
    auto weak = self_.watch();
    // The reply only stores formatted rates for the next update's tooltip. A reply that is not a
    // map, or one that arrives after destruction, is ignored, and a missing or non-numeric rate
    // counts as 0.
    return daemon_call("core.get_session_status",
                       List{Value(List{Value("payload_upload_rate"), Value("payload_download_rate")})})
        .then([weak](const Value& status) {
            auto* self = weak.get();
            if (!self || !status.is_map()) return;
            const auto rate = [&](std::string_view key) {
                const Value* v = status.as_map().find_string(key);
                return fspeed(v && v->is_number() ? v->as_float() : 0, 1, true);
            };
            self->download_rate_ = rate("payload_download_rate");
            self->upload_rate_ = rate("payload_upload_rate");
        });
}

void SystemTray::update_tooltip()
{
    // Three lines: the name, then the down and up rates, each with its limit, such as "(100.0
    // K/s)" or "(Unlimited)".
    set_tooltip(fmt::format("{}\n{}: {} ({})\n{}: {} ({})", _("Ostrel"), _("Down"), download_rate_,
                            limit_text(max_download_speed_), _("Up"), upload_rate_, limit_text(max_upload_speed_)));
}

void SystemTray::set_tooltip(const std::string& text)
{
    // Kept even without a status icon.
    tooltip_ = text;
    if (impl_->status_icon) impl_->status_icon->set_tooltip_text(text);
}

void SystemTray::set_connected_widgets_visible(bool visible)
{
    if (!builder_) return;
    // Hiding before start has filled the list falls back to the full set, so every connected-only
    // item is hidden.
    const auto& ids = visible || !connected_widgets_.empty()
                          ? connected_widgets_
                          : std::vector<std::string>(TRAY_CONNECTED_WIDGETS.begin(), TRAY_CONNECTED_WIDGETS.end());
    for (const auto& id : ids) {
        // A failing lookup is logged at debug level, and the other items are still handled.
        try {
            builder_widget<Gtk::Widget>(builder_, id)->set_visible(visible);
        } catch (const std::exception& e) {
            logger().debug("Unable to {} {}: {}", visible ? "show" : "hide", id, e.what());
        }
    }
}

void SystemTray::on_config_value_changed(const std::string& key, const Value& value)
{
    // Only numbers for the two limit keys count. An unchanged value does nothing; a change
    // rebuilds both submenus so their radio choice follows.
    if (!value.is_number()) return;
    double* limit = key == "max_download_speed" ? &max_download_speed_
                    : key == "max_upload_speed" ? &max_upload_speed_
                                                : nullptr;
    if (limit == nullptr || *limit == value.as_float()) return;
    *limit = value.as_float();
    if (menu_ != nullptr) build_tray_bwsetsubmenu();
}

void SystemTray::build_tray_bwsetsubmenu()
{
    // Presets come from the UI configuration, where a non-list counts as empty. The current limit
    // is the choice, and the not-set and other entries are on.
    RadioMenuOptions options;
    options.suffix = _(TRAY_RATE_UNIT);
    options.show_notset = true;
    options.show_other = true;
    const auto presets = [this](std::string_view key) {
        const Value list = config_->get(key, List{});
        return list.is_list() ? list.as_list() : List{};
    };
    auto download = build_menu_radio_list(
        presets("tray_download_speed_list"), [this](Gtk::MenuItem& item) { on_limit_item(true, item); },
        Value(max_download_speed_), options);
    auto upload = build_menu_radio_list(
        presets("tray_upload_speed_list"), [this](Gtk::MenuItem& item) { on_limit_item(false, item); },
        Value(max_upload_speed_), options);
    // The new submenus are attached before the old ones in Impl are freed, so no item keeps a
    // freed submenu.
    builder_widget<Gtk::MenuItem>(builder_, MENUITEM_DOWNLOAD_LIMIT)->set_submenu(*download);
    builder_widget<Gtk::MenuItem>(builder_, MENUITEM_UPLOAD_LIMIT)->set_submenu(*upload);
    impl_->download_menu = std::move(download);
    impl_->upload_menu = std::move(upload);
}

void SystemTray::on_limit_item(bool download, Gtk::MenuItem& item)
{
    // Of the two toggles of a choice, the one switching off says nothing.
    if (auto* radio = dynamic_cast<Gtk::RadioMenuItem*>(&item); radio && !radio->get_active()) return;
    // Items are told apart by widget name: "unlimited" sets -1 and "other" asks in a dialog. Any
    // other label is read up to its first space, so "50 K/s" sets 50.
    const std::string name = item.get_name();
    if (name == "unlimited") {
        set_limit(download, Value(-1.0));
        return;
    }
    if (name == "other") {
        auto dialog = std::make_shared<OtherDialog>(
            download ? _("Download Speed Limit") : _("Upload Speed Limit"),
            download ? _("Set the maximum download speed") : _("Set the maximum upload speed"), _(TRAY_RATE_UNIT),
            download ? "downloading.svg" : "seeding.svg", Value(download ? max_download_speed_ : max_upload_speed_));
        // Held in number_dialog_ and in its own callback; an empty answer changes nothing.
        number_dialog_ = dialog;
        auto weak = self_.watch();
        dialog->run().add_callbacks(
            [weak, download, dialog](const std::optional<Value>& answer) {
                auto* self = weak.get();
                if (self && answer) self->set_limit(download, *answer);
            },
            [](const Failure& f) { logger().warning("The number dialog failed: {}", f.describe()); });
        return;
    }
    const std::string label = item.get_label();
    try {
        set_limit(download, Value(std::stod(label.substr(0, label.find(' ')))));
    } catch (const std::exception&) {
        logger().debug("Tray menu item without a number: {}", label);
    }
}

void SystemTray::set_limit(bool download, const Value& value)
{
    // Non-numbers are ignored. The local limit is not changed here but only through
    // on_config_value_changed, and a failed write is only logged.
    if (!value.is_number()) return;
    double limit = value.as_float();
    // 0 reads as "no limit" to the user; the daemon spells that -1.
    if (limit == 0) limit = -1;
    const std::string key = download ? "max_download_speed" : "max_upload_speed";
    core_config_.set(key, Value(limit))
        .add_callbacks([] {}, [](const Failure& f) { logger().warning("core.set_config failed: {}", f.describe()); });
}

void SystemTray::blink(bool on)
{
    // Does nothing without a status icon or when the state does not change. Each call cancels the
    // pending step and shows the icon, so switching blinking off always leaves the icon visible.
    if (!impl_->status_icon || on == blinking_) return;
    blinking_ = on;
    impl_->blink_timer.cancel();
    impl_->blink_phase = false;
    impl_->show_icon(true);
    if (!on) return;
    // GTK 3 status icons cannot blink by themselves: the icon alternates
    // with an empty image until blinking is turned off.
    auto weak = self_.watch();
    // The step flips the phase and reschedules itself every BLINK_STEP. It stops once the object
    // is gone, blinking is off, or blink_step no longer owns it.
    auto step = std::make_shared<std::function<void()>>();
    *step = [weak, step_ref = std::weak_ptr<std::function<void()>>(step)] {
        auto* self = weak.get();
        auto next = step_ref.lock();
        if (!self || !next || !self->blinking_) return;
        Impl& impl = *self->impl_;
        impl.blink_phase = !impl.blink_phase;
        impl.show_icon(!impl.blink_phase);
        impl.blink_timer = Loop::current().call_later(BLINK_STEP, *next);
    };
    impl_->blink_step = step;
    impl_->blink_timer = Loop::current().call_later(BLINK_STEP, *step);
}

void SystemTray::on_status_icon_activate()
{
    blink(false);
    MainWindow& window = main_window_;
    // An active window is hidden and any other is presented; a failure to present is reported.
    if (window.active())
        window.hide();
    else
        show_failure_of(window.present(), logger(), _("Unable to show the window"));
}

void SystemTray::on_status_icon_popup(unsigned button, std::uint32_t activate_time)
{
    blink(false);
    // Without a menu nothing pops up; before it does, the Show item is brought in line with the
    // window.
    if (menu_ == nullptr) return;
    builder_widget<Gtk::CheckMenuItem>(builder_, MENUITEM_SHOW)->set_active(main_window_.visible());
#if defined(_WIN32) || defined(__APPLE__)
    (void)button;
    // On Windows and macOS the menu pops up directly; elsewhere it is placed at the status icon.
    menu_->popup(0, activate_time);
#else
    if (impl_->status_icon) impl_->status_icon->popup_menu_at_position(*menu_, button, activate_time);
#endif
}

}  // namespace ostrel::gtkui
