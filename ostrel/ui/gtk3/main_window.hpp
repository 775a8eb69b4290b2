// The interface's top-level window and the main builder that the menu bar,
// toolbar, torrent list, sidebar, status bar and details notebook take
// their widgets from. Every component registers its builder handlers here;
// they are connected all at once at the first show.
#pragma once

#include <gdk/gdk.h>
#include <glibmm/refptr.h>
#include <gtkmm/builder.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

class PasswordDialog;

// The five files of the main builder, in load order, and the ids read by
// MainWindow itself.
const BuilderUsage& main_window_builder_usage();

// What the window hands to other parts of the interface; tests replace them.
struct MainWindowHooks {
    // Dropped files, URLs and magnet URIs (the single-instance channel's
    // process_args when empty).
    std::function<void(const std::vector<std::string>&)> process_args{};
    // A torrent URL or magnet URI seen on the clipboard: the add-torrent
    // dialog's add-from-URL action (which reads the clipboard itself).
    std::function<void()> add_from_clipboard{};
    // The new-release dialog for a version (NewReleaseDialog when empty).
    std::function<void(const std::string&)> show_new_release{};
};

class MainWindow : public Component {
public:
    static constexpr const char* TITLE = "Ostrel";
    // The longest quit waits for the daemon's shutdown or the disconnect
    // before closing anyway.
    static constexpr Duration QUIT_WAIT = Duration(5);
    // How long after the event the new-release dialog shows up.
    static constexpr Duration NEW_RELEASE_DELAY = Duration(5);

    // Registers the component "MainWindow" (update every 2 s). Loads the
    // builder files, the stored geometry and the dark-theme setting.
    // `parts`: the menu bar (whether a magnet on the clipboard is the
    // interface's own), the torrent list (saved and paused with the window),
    // the status bar and details (paused with it) and the add dialog (for a
    // URL on the clipboard), as far as they exist.
    explicit MainWindow(const Parts& parts, MainWindowHooks hooks = {});
    ~MainWindow() override;

    Gtk::Window& window() { return *window_; }
    Glib::RefPtr<Gtk::Builder> get_builder() const { return builder_; }
    // For parts that may outlive the window and must then leave its widgets
    // alone.
    Liveness<MainWindow>::Watch watch() const { return self_.watch(); }

    // Adds handlers for the main builder's signals. Throws
    // std::runtime_error "A handler for signal '<name>' has already been
    // registered: <name>" for a name already present. Handlers are collected
    // in place of connecting through the builder directly: each component
    // registers before the first show, and a name cannot be taken twice.
    void connect_signals(const HandlerMap& handlers);
    bool has_handler(std::string_view name) const;

    // Connects the collected handlers (once), restores the pane dividers,
    // shows the window unless it starts in the tray.
    void first_show();
    // Resumes the list, status bar and details, shows the window.
    void show();
    // Saves the list's columns, pauses those components, stores the
    // geometry and hides the window.
    void hide();
    // Brings the window to the front; behind the tray password when the
    // tray is locked and the window hidden. Answers true when it restored.
    Pending<bool> present();
    // Ends the interface through the "gtkui_close" event. Answers false when
    // the tray password was refused.
    Pending<bool> quit(bool shutdown = false, bool restart = false);

    bool visible() const;
    bool active() const;
    // The X server time of the window, 0 elsewhere.
    std::uint32_t get_timestamp() const;
    bool is_on_active_workspace() const;
    // Set by quit(restart = true); read by the close sequence.
    bool restart_requested() const { return restart_; }

    void load_window_state();
    void save_position();

    // The tray-password dialog while one is open (a test seam).
    PasswordDialog* password_dialog() { return password_dialog_.get(); }

    // The window's event handlers, reachable for the toolkit-free paths of
    // tests.
    void on_drop(const std::vector<std::string>& uris, const std::string& text);
    // The window's active state changed to `is_active`.
    void on_active_changed(bool is_active);
    bool on_delete();
    // save_position with the window's state given.
    void store_position(bool maximized, bool shown);

    Pending<void> stop() override;
    Pending<void> update() override;

private:
    struct Impl;

    Pending<bool> ask_tray_password(const std::string& message);
    void restore();
    void set_components_paused(bool paused);
    void save_torrentview_state();
    void offer_clipboard_text(const std::string& text);
    void on_window_state(GdkWindowState changed, GdkWindowState state);
    void on_show_rate_in_title(bool on);
    Pending<void> refresh_rate_title();
    void on_new_version(const std::string& version);
    Pending<void> wait_for_daemon(bool shutdown);

    const Parts& parts_;
    MainWindowHooks hooks_;
    std::shared_ptr<Config> config_;
    Glib::RefPtr<Gtk::Builder> builder_;
    std::unique_ptr<Gtk::Window> window_;
    HandlerMap handlers_;
    bool signals_connected_ = false;
    bool restart_ = false;
    bool first_activation_ = true;
    std::string previous_clipboard_;
    std::shared_ptr<PasswordDialog> password_dialog_;
    std::unique_ptr<Impl> impl_;
    // Lambdas left on the loops hold this weakly.
    Liveness<MainWindow> self_;
};

}  // namespace ostrel::gtkui
