// The notification-area icon, or the panel indicator where its library is
// present: a tooltip with the rates and a menu to show or hide the window,
// add torrents, pause or resume the session, set the global rate limits and
// quit.
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/builder.h>
#include <gtkmm/menu.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/ui/gtk3/app_indicator.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::gtkui {

class OtherDialog;

// "tray_menu.ui", its ids and its handler names.
const BuilderUsage& systemtray_builder_usage();

// What the tray can be shown with; tests replace them.
struct TrayBackends {
    // The indicator library's functions, nullptr without one.
    std::function<const AppIndicatorAPI*()> indicator = load_appindicator;
    // Whether the desktop shows notification-area icons (X11, Windows,
    // macOS).
    std::function<bool()> status_icon_possible;
};

class SystemTray : public Component {
public:
    static constexpr const char* INDICATOR_ID = "ostrel";
    static constexpr const char* ICON_NAME = "ostrel-panel";

    // Registers the component "SystemTray" (update every 4 s). Needs the
    // main window of `parts`; its add item opens the add dialog of `parts`.
    // Shows the tray at once when "enable_system_tray" is on. Reads and
    // writes the daemon's speed limits through `core_config`, which outlives
    // the tray.
    SystemTray(const Parts& parts, ui::CoreConfig& core_config, TrayBackends backends = {});
    ~SystemTray() override;

    // Connected: shows the connected-only menu items and builds the limit
    // submenus from the daemon's limits.
    Pending<void> start() override;
    // Connection lost: hides the connected-only items.
    Pending<void> stop() override;
    // Refreshes the show item (indicator) or the tooltip and rates (icon).
    Pending<void> update() override;
    // Hides the tray.
    Pending<void> shutdown() override;

    // Shows the tray: the indicator when its library is present and
    // "enable_appindicator" is on, else the status icon. With neither the
    // tray stays off (logged).
    void enable();
    // Removes the indicator or status icon in use and the menu.
    void disable();
    // The status icon's attention state; the main window turns it off on
    // every redraw. Without a status icon it does nothing.
    void blink(bool on);
    bool blinking() const { return blinking_; }

    // What is shown (test seams as well).
    bool uses_indicator() const { return indicator_ != nullptr; }
    bool uses_status_icon() const;
    bool status_icon_visible() const;
    void* indicator() const { return indicator_; }
    const std::string& tooltip() const { return tooltip_; }
    Glib::RefPtr<Gtk::Builder> builder() const { return builder_; }
    Gtk::Menu* menu() const { return menu_; }
    // The number dialog while one is open.
    std::shared_ptr<OtherDialog> number_dialog() const { return number_dialog_.lock(); }

    // The status icon's click and menu request.
    void on_status_icon_activate();
    void on_status_icon_popup(unsigned button, std::uint32_t activate_time);

private:
    struct Impl;

    void on_enable_system_tray(bool on);
    void on_enable_appindicator();
    void on_config_value_changed(const std::string& key, const Value& value);
    void set_connected_widgets_visible(bool visible);
    void build_tray_bwsetsubmenu();
    void on_limit_item(bool download, Gtk::MenuItem& item);
    void set_limit(bool download, const Value& value);
    void update_tooltip();
    void set_tooltip(const std::string& text);
    void drop_menu();

    const Parts& parts_;
    MainWindow& main_window_;
    TrayBackends backends_;
    std::shared_ptr<Config> config_;
    Glib::RefPtr<Gtk::Builder> builder_;
    Gtk::Menu* menu_ = nullptr;
    void* indicator_ = nullptr;
    const AppIndicatorAPI* indicator_api_ = nullptr;
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> connected_widgets_;
    double max_download_speed_ = -1.0;
    double max_upload_speed_ = -1.0;
    std::string download_rate_;
    std::string upload_rate_;
    std::string tooltip_;
    bool blinking_ = false;
    bool appindicator_registered_ = false;
    std::weak_ptr<OtherDialog> number_dialog_;
    ui::CoreConfig& core_config_;
    // The change callback, added once the tray is first shown; 0 before.
    int config_callback_ = 0;
    // Lambdas left on the loop and the daemon's answers hold this weakly.
    Liveness<SystemTray> self_;
};

}  // namespace ostrel::gtkui
