/*
 * Builds the interface's top-level window from the main builder files and keeps its geometry, pane
 * dividers and visibility in step with the gtk3 config. The constructor loads the widgets,
 * connects the window's toolkit signals and registers a daemon event handler and a config watcher.
 * Lambdas left on the loop hold only a liveness watch, so they do nothing once the destructor has
 * revoked it. Other components hand their builder handlers to connect_signals, and first_show
 * connects them all once. Hiding, minimizing and restoring pause and resume the list, status bar
 * and details; present and quit ask for the tray password when the tray is locked and the window
 * hidden, and quit waits a bounded time for the daemon before firing the close event.
 */
#include "ostrel/ui/gtk3/main_window.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_loss.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtk_ui.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/ipc_interface.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/new_release_dialog.hpp"
#include "ostrel/ui/gtk3/status_bar.hpp"
#include "ostrel/ui/gtk3/torrent_details.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/gtk3/tray_password.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.main_window");

// Builder ids the constructor looks up; main_window_builder_usage lists the same ids, so its usage
// set covers every widget read in this file.
constexpr std::string_view MAIN_WINDOW_ID = "main_window";
constexpr std::string_view TABSBAR_PANE_ID = "tabsbar_pane";
constexpr std::string_view SIDEBAR_PANE_ID = "sidebar_pane";

// Window managers park minimized windows of some platforms at this
// position; restoring a window there would put it out of reach.
constexpr std::int64_t OFFSCREEN_POSITION = -32000;

// Info value attached to the single uri-list drop target; the data-received handler leaves its
// info argument unnamed, so the value is only passed to the target entry.
constexpr guint URI_LIST_INFO = 80;

// Daemon event whose first argument is the new version; the constructor registers a handler under
// this name and the destructor deregisters that same handler.
constexpr std::string_view NEW_VERSION_EVENT = "NewVersionAvailableEvent";

// Stream extraction skips any run of whitespace, so leading, trailing and repeated spaces or
// newlines produce no empty words: " a.torrent\n  b " yields {"a.torrent", "b"}, and blank text
// yields an empty vector.
std::vector<std::string> split_whitespace(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(std::move(word));
    return words;
}

// `menubar`: null when the interface has none, so no magnet is its own.
bool offered_on_clipboard(const std::string& text, MenuBar* menubar)
{
    // Empty text, also what on_active_changed passes for a clipboard without text, is never
    // offered.
    if (text.empty()) return false;
    // A URL ending in .torrent is offered whatever the menu bar's magnet flag says, and without
    // consuming that flag.
    if (is_url(text) && text.ends_with(".torrent")) return true;
    if (!is_magnet(text)) return false;
    // A magnet the interface copied itself (the copy-magnet dialog) is not
    // offered back to the user.
    return menubar == nullptr || !menubar->magnet_copied();
}

std::int64_t config_int(const Config& config, std::string_view key)
{
    return config.get(key).as_int();
}

bool config_bool(const Config& config, std::string_view key)
{
    return config.get(key).as_bool();
}

}  // namespace

// Kept in a function-local static, so every caller shares one object; the constructor loads its
// files in the listed order and reads its ids, and it names no handlers of its own.
const BuilderUsage& main_window_builder_usage()
{
    static const BuilderUsage usage{
        .files = {"main_window.ui", "main_window.new_release.ui", "main_window.tabs.ui",
                  "main_window.tabs.menu_file.ui", "main_window.tabs.menu_peer.ui"},
        .ids = {MAIN_WINDOW_ID, TABSBAR_PANE_ID, SIDEBAR_PANE_ID},
        .handlers = {},
    };
    return usage;
}

// The two pane pointers point at widgets owned by the builder; the event handler, signal
// connections and delayed calls are all undone in the destructor.
struct MainWindow::Impl {
    Gtk::Paned* tabsbar_pane = nullptr;
    Gtk::Paned* sidebar_pane = nullptr;
    ui::EventHandler new_version_handler;
    std::vector<sigc::connection> connections;
    // The new-release dialogs waiting for their delay.
    std::vector<DelayedCall> new_release_calls;
};

// Registers under "MainWindow" with a 2 s update interval, which drives update() and so the rate
// title.
MainWindow::MainWindow(const Parts& parts, MainWindowHooks hooks)
    : Component("MainWindow", Duration(2)),
      parts_(parts),
      hooks_(std::move(hooks)),
      config_(gtkui_config()),
      impl_(std::make_unique<Impl>()),
      self_(this)
{
    // All five files go into one builder, so their ids share one namespace; add_from_file throws
    // on a file it cannot load, which ends construction.
    builder_ = Gtk::Builder::create();
    for (auto file : main_window_builder_usage().files) builder_->add_from_file(glade_file(file));
    Gtk::Window* window = nullptr;
    builder_->get_widget(std::string(MAIN_WINDOW_ID), window);
    // A toplevel's wrapper belongs to whoever took it from the builder.
    window_.reset(window);
    builder_->get_widget(std::string(TABSBAR_PANE_ID), impl_->tabsbar_pane);
    builder_->get_widget(std::string(SIDEBAR_PANE_ID), impl_->sidebar_pane);
    // A missing widget aborts construction here; later methods dereference window_ and both panes
    // without checking.
    if (window_ == nullptr || impl_->tabsbar_pane == nullptr || impl_->sidebar_pane == nullptr)
        throw std::runtime_error("the main window's builder files lack their widgets");

    if (auto icon = get_ostrel_icon()) window_->set_icon(icon);
    // Without default settings (no display) the dark-theme preference is skipped.
    if (auto settings = Gtk::Settings::get_default())
        settings->property_gtk_application_prefer_dark_theme() = config_bool(*config_, "prefer_dark_theme");
    // Moves, resizes and maybe maximizes from the stored config before the window is first shown.
    load_window_state();

    // Accepts only uri-list drops and only as copies; DEST_DEFAULT_ALL lets the toolkit handle
    // highlighting, motion and the drop itself.
    window_->drag_dest_set({Gtk::TargetEntry("text/uri-list", Gtk::TargetFlags(0), URI_LIST_INFO)},
                           Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_COPY);
    auto& c = impl_->connections;
    // The handlers connect with after = false, so they run before the default handler; returning
    // false lets the default handling still run.
    c.push_back(window_->signal_window_state_event().connect(
        [this](GdkEventWindowState* event) {
            on_window_state(event->changed_mask, event->new_window_state);
            return false;
        },
        false));
    // Every move or resize saves the geometry; store_position skips the coordinates while
    // maximized or hidden.
    c.push_back(window_->signal_configure_event().connect(
        [this](GdkEventConfigure*) {
            save_position();
            return false;
        },
        false));
    // on_delete always returns true, which stops the toolkit from destroying the window on a close
    // request.
    c.push_back(window_->signal_delete_event().connect([this](GdkEventAny*) { return on_delete(); }, false));
    // The default drop behaviour finishes the drop once the data arrived,
    // with the delete flag only for a move; the window offers copies alone,
    // so a source never deletes what it dropped here.
    c.push_back(window_->signal_drag_data_received().connect(
        [this](const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData& data, guint, guint) {
            // When the drop carries a uri list it is used; otherwise on_drop falls back to the
            // text, split on whitespace.
            const auto uris = data.get_uris();
            on_drop(std::vector<std::string>(uris.begin(), uris.end()), data.get_text());
        }));
    // Only the change to active matters; it triggers the clipboard check in on_active_changed.
    c.push_back(
        window_->property_is_active().signal_changed().connect([this] { on_active_changed(window_->is_active()); }));
    // Each divider move is written straight to config, so first_show restores the last position
    // the user left.
    c.push_back(impl_->tabsbar_pane->property_position().signal_changed().connect(
        [this] { config_->set_item("tabsbar_position", impl_->tabsbar_pane->get_position()); }));
    c.push_back(impl_->sidebar_pane->property_position().signal_changed().connect(
        [this] { config_->set_item("sidebar_position", impl_->sidebar_pane->get_position()); }));

    // The event handler and the config watcher may fire after destruction; they capture only a
    // watch and check it before touching the window.
    auto weak = self_.watch();
    impl_->new_version_handler = std::make_shared<const ui::EventHandlerFunction>([weak](const List& args) {
        // Events without arguments are ignored; the first argument's string form is the version.
        if (auto* self = weak.get(); self && !args.empty()) self->on_new_version(args.front().str());
    });
    ui::client().register_event_handler(std::string(NEW_VERSION_EVENT), impl_->new_version_handler);
    // When show_rate_in_title changes, the title switches between the rates and the plain title.
    config_->register_set_function(
        "show_rate_in_title",
        [weak](const std::string&, const Value& value) {
            if (auto* self = weak.get()) self->on_show_rate_in_title(value.as_bool());
        },
        false);
}

MainWindow::~MainWindow()
{
    // Revoked first, so a queued lambda that runs during the teardown below finds no window.
    self_.revoke();
    // Deregistration needs the very handler object that was registered, which is why Impl keeps
    // it.
    ui::client().deregister_event_handler(std::string(NEW_VERSION_EVENT), impl_->new_version_handler);
    for (auto& connection : impl_->connections) connection.disconnect();
    // New-release dialogs still waiting for their delay are cancelled, so none appears after the
    // window is gone.
    for (auto& call : impl_->new_release_calls) call.cancel();
    // Released before the window it was given as parent is destroyed.
    password_dialog_.reset();
    // Toplevels outlive their builder unless destroyed (the details pages'
    // holder, a new-release dialog never shown). Through the C objects: the
    // main window's wrapper goes first and must not be wrapped again.
    GtkWidget* main = GTK_WIDGET(window_->gobj());
    // gtk_builder_get_objects returns a new list that holds no references to its objects, so only
    // the list is freed.
    GSList* objects = gtk_builder_get_objects(builder_->gobj());
    for (GSList* o = objects; o != nullptr; o = o->next)
        if (GTK_IS_WINDOW(o->data) && o->data != main) gtk_widget_destroy(GTK_WIDGET(o->data));
    g_slist_free(objects);
    // The main window's wrapper goes last; deleting it destroys the toplevel it owns.
    window_.reset();
}

// Every name is checked before any is inserted, so a clash leaves handlers_ unchanged: registering
// {a, b} while b exists throws and a is not added either.
void MainWindow::connect_signals(const HandlerMap& handlers)
{
    for (const auto& [name, handler] : handlers) {
        if (handlers_.contains(name))
            throw std::runtime_error("A handler for signal '" + name + "' has already been registered: " + name);
    }
    for (const auto& [name, handler] : handlers) handlers_.emplace(name, handler);
}

bool MainWindow::has_handler(std::string_view name) const
{
    // The find takes a string_view directly, so handlers_ must use a transparent comparator.
    return handlers_.find(name) != handlers_.end();
}

void MainWindow::first_show()
{
    // Connection happens on the first call only; handlers registered after it are not connected by
    // a later first_show.
    if (!signals_connected_) {
        connect_builder_signals(builder_, handlers_);
        signals_connected_ = true;
    }
    // Sidebar first, then tabsbar, from the positions the position-changed handlers keep current.
    impl_->sidebar_pane->set_position(static_cast<int>(config_int(*config_, "sidebar_position")));
    impl_->tabsbar_pane->set_position(static_cast<int>(config_int(*config_, "tabsbar_position")));
    // Starting hidden needs both options, so with the tray disabled the window is shown here
    // unless it is already visible.
    const bool in_tray = config_bool(*config_, "start_in_tray") && config_bool(*config_, "enable_system_tray");
    if (!in_tray && !window_->get_visible()) show();
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

void MainWindow::show()
{
    set_components_paused(false);
    window_->show();
}

void MainWindow::hide()
{
    // Saves columns and pauses parts first, and stores the geometry while still visible, because
    // store_position ignores the size and position of a hidden window.
    save_torrentview_state();
    set_components_paused(true);
    save_position();
    window_->hide();
}

Pending<bool> MainWindow::present()
{
    // The password is asked only for a hidden window; a visible one is raised at once even with
    // the tray locked.
    if (config_bool(*config_, "lock_tray") && !visible()) {
        auto weak = self_.watch();
        // Answers false when the dialog was refused, the password did not match, or the window was
        // destroyed while the dialog was open.
        return ask_tray_password(_("Enter your password to show Ostrel...")).then([weak](bool accepted) {
            auto* self = weak.get();
            if (!self || !accepted) return false;
            self->restore();
            return true;
        });
    }
    restore();
    return make_ready(true);
}

void MainWindow::restore()
{
    set_components_paused(false);
    // The X server time, or 0 elsewhere, stamps the present request.
    const std::uint32_t timestamp = get_timestamp();
#ifdef GDK_WINDOWING_X11
    // On X11 the window is presented without a time, and the server time is set as its user time
    // instead.
    if (auto gdk_window = window_->get_window(); gdk_window && GDK_IS_X11_WINDOW(gdk_window->gobj())) {
        window_->present();
        gdk_x11_window_set_user_time(gdk_window->gobj(), timestamp);
        load_window_state();
        return;
    }
#endif
    // Elsewhere the timestamp is 0, which is GDK_CURRENT_TIME.
    window_->present(timestamp);
    // Reapplying the stored geometry after presenting also pulls a window parked at
    // OFFSCREEN_POSITION back to 0,0.
    load_window_state();
}

Pending<bool> MainWindow::quit(bool shutdown, bool restart)
{
    auto weak = self_.watch();
    // go_on waits for the daemon, records the restart request, then fires the close event; it
    // answers false if the window is gone or no loop is running.
    auto go_on = [weak, shutdown, restart]() -> Pending<bool> {
        auto* self = weak.get();
        if (!self) return make_ready(false);
        return self->wait_for_daemon(shutdown).then([weak, restart] {
            auto* me = weak.get();
            if (!me) return false;
            me->restart_ = restart;
            // Without a running loop nothing would deliver the close event, so it is not fired and
            // quit answers false.
            Loop* loop = Loop::current_or_null();
            if (loop == nullptr || loop->stopping()) {
                logger().debug("The event loop is not running; the close was not started");
                return false;
            }
            // A failure to fire the event is only logged; quit still answers true.
            log_failure(fire_event(GTKUI_CLOSE_EVENT), logger(), "Closing");
            return true;
        });
    };
    if (config_bool(*config_, "lock_tray") && !visible()) {
        return ask_tray_password(_("Enter your password to Quit Ostrel...")).then([go_on](bool accepted) {
            // A refused password answers false without contacting the daemon.
            return accepted ? go_on() : make_ready(false);
        });
    }
    return go_on();
}

Pending<void> MainWindow::wait_for_daemon(bool shutdown)
{
    auto& client = ui::client();
    std::optional<Pending<Value>> call;
    // With shutdown the connected daemon is stopped; otherwise only a connected, non-standalone
    // client ends its connection, and a standalone or disconnected one has nothing to wait for.
    if (shutdown)
        call = stop_connected_daemon();
    else if (!client.is_standalone() && client.connected())
        call = end_connection();
    if (!call) return make_ready();

    // A daemon that never answers must not keep the interface open: the
    // wait ends with the answer or after QUIT_WAIT, whichever is first.
    Pending<void> done;
    // The timer and the call both resolve done; the is_ready checks make whichever comes second a
    // no-op. With QUIT_WAIT 5 s and a daemon answering after 1 s, done resolves at 1 s and the
    // timer is cancelled.
    auto timer = std::make_shared<DelayedCall>(Loop::current().call_later(QUIT_WAIT, [done]() mutable {
        if (!done.is_ready()) {
            logger().warning("The daemon did not answer within {} s; closing anyway", QUIT_WAIT.count());
            done.resolve();
        }
    }));
    call->add_callbacks(
        [done, timer](const Value&) mutable {
            timer->cancel();
            if (!done.is_ready()) done.resolve();
        },
        [done, timer](const Failure& failure) mutable {
            timer->cancel();
            // A failed answer still ends the wait, so quitting proceeds either way.
            logger().debug("The daemon's answer to the quit was a failure: {}", failure.message());
            if (!done.is_ready()) done.resolve();
        });
    return done;
}

Pending<bool> MainWindow::ask_tray_password(const std::string& message)
{
    auto dialog = std::make_shared<PasswordDialog>(message, window_.get());
    // Kept so tests can reach it through password_dialog(); a later request replaces it, and the
    // check below clears it only while it is still this dialog.
    password_dialog_ = dialog;
    auto weak = self_.watch();
    // The dialog is captured to keep it alive until its answer arrives.
    return dialog->run().then([weak, dialog](int response) {
        auto* self = weak.get();
        if (!self) return false;
        MainWindow& me = *self;
        if (me.password_dialog_ == dialog) me.password_dialog_.reset();
        if (response != Gtk::RESPONSE_OK) return false;
        const std::string entered = dialog->get_password();
        // The stored value is checked against the entered password by check_tray_password, not
        // compared as text.
        const std::string stored = me.config_->get("tray_password").string_or();
        if (!check_tray_password(stored, entered)) return false;
        // An unsalted digest from an older release is replaced as soon as
        // the password is known.
        if (is_legacy_tray_password(stored)) me.config_->set_item("tray_password", hash_tray_password(entered));
        return true;
    });
}

bool MainWindow::visible() const
{
    return window_->get_visible();
}

bool MainWindow::active() const
{
    return window_->is_active();
}

std::uint32_t MainWindow::get_timestamp() const
{
#ifdef GDK_WINDOWING_X11
    if (auto gdk_window = window_->get_window(); gdk_window && GDK_IS_X11_WINDOW(gdk_window->gobj()))
        return gdk_x11_get_server_time(gdk_window->gobj());
#endif
    return 0;
}

bool MainWindow::is_on_active_workspace() const
{
#ifdef GDK_WINDOWING_X11
    auto gdk_window = window_->get_window();
    // Answers true whenever workspaces cannot be compared, so callers treat such a window as on
    // the current workspace.
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window->gobj())) return true;
    GdkScreen* screen = gdk_window_get_screen(gdk_window->gobj());
    // Without a window manager that publishes workspaces there is nothing
    // to compare.
    if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_CURRENT_DESKTOP")) ||
        !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_DESKTOP")))
        return true;
    constexpr guint32 ALL_WORKSPACES = 0xFFFFFFFF;
    const guint32 desktop = gdk_x11_window_get_desktop(gdk_window->gobj());
    // A window on every workspace reports ALL_WORKSPACES and always counts as current.
    return desktop == ALL_WORKSPACES || desktop == gdk_x11_screen_get_current_desktop(screen);
#else
    return true;
#endif
}

void MainWindow::load_window_state()
{
    // Either coordinate at the off-screen value resets both and stores 0,0: a stored (-32000, 150)
    // becomes (0, 0).
    if (config_int(*config_, "window_x_pos") == OFFSCREEN_POSITION ||
        config_int(*config_, "window_y_pos") == OFFSCREEN_POSITION) {
        config_->set_item("window_x_pos", 0);
        config_->set_item("window_y_pos", 0);
    }
    window_->move(static_cast<int>(config_int(*config_, "window_x_pos")),
                  static_cast<int>(config_int(*config_, "window_y_pos")));
    window_->resize(static_cast<int>(config_int(*config_, "window_width")),
                    static_cast<int>(config_int(*config_, "window_height")));
    // Maximizing after the resize keeps the stored size as the one the window returns to when
    // unmaximized.
    if (config_bool(*config_, "window_maximized")) window_->maximize();
}

void MainWindow::save_position()
{
    store_position(window_->is_maximized(), visible());
}

void MainWindow::store_position(bool maximized, bool shown)
{
    // The maximized flag is stored even for a hidden window.
    config_->set_item("window_maximized", maximized);
    // A maximized window keeps the geometry it had before, so that
    // unmaximizing after a restart returns to it.
    if (maximized || !shown) return;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    window_->get_position(x, y);
    window_->get_size(width, height);
    config_->set_item("window_x_pos", x);
    config_->set_item("window_y_pos", y);
    config_->set_item("window_width", width);
    config_->set_item("window_height", height);
}

void MainWindow::on_window_state(GdkWindowState changed, GdkWindowState state)
{
    // Only a change of the iconified bit matters; other state changes return at once.
    if ((changed & GDK_WINDOW_STATE_ICONIFIED) == 0) return;
    if ((state & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        save_torrentview_state();
        set_components_paused(true);
    } else {
        set_components_paused(false);
    }
}

bool MainWindow::on_delete()
{
    // With close-to-tray and the tray both enabled the close only hides; otherwise it is a full
    // quit, whose failure is shown to the user.
    if (config_bool(*config_, "close_to_tray") && config_bool(*config_, "enable_system_tray"))
        hide();
    else
        show_failure_of(quit(), logger(), _("Unable to quit"));
    // Only the close sequence destroys the window.
    return true;
}

void MainWindow::on_drop(const std::vector<std::string>& uris, const std::string& text)
{
    // URIs take precedence; text is split only when none came, so text "a.torrent b.torrent" gives
    // two arguments.
    const std::vector<std::string> args = uris.empty() ? split_whitespace(text) : uris;
    if (args.empty()) return;
    // A set hook replaces process_args entirely.
    if (hooks_.process_args)
        hooks_.process_args(args);
    else
        process_args(parts_, args);
}

void MainWindow::on_active_changed(bool is_active)
{
    if (!is_active) return;
    // The first activation only clears the flag and reads no clipboard.
    if (first_activation_) {
        first_activation_ = false;
        return;
    }
    if (!config_bool(*config_, "detect_urls")) return;
    auto weak = self_.watch();
    // The clipboard is read asynchronously; an absent text counts as empty and a failure is only
    // logged.
    get_clipboard_text().add_callbacks(
        [weak](const std::optional<std::string>& text) {
            if (auto* self = weak.get()) self->offer_clipboard_text(text.value_or(std::string()));
        },
        [](const Failure& failure) { logger().debug("Unable to read the clipboard: {}", failure.message()); });
}

void MainWindow::offer_clipboard_text(const std::string& text)
{
    // The same text as last time is ignored, and the remembered text changes even when it is not
    // offered, so one clipboard content triggers at most one offer in a row.
    if (text == previous_clipboard_) return;
    previous_clipboard_ = text;
    // The menu bar may be null; see offered_on_clipboard.
    if (!offered_on_clipboard(text, parts_.menubar)) return;
    // Without the add dialog (an interface still being made) there is
    // nothing to offer the link in.
    if (hooks_.add_from_clipboard) {
        hooks_.add_from_clipboard();
    } else if (auto* dialog = parts_.add_torrent_dialog) {
        dialog->show();
        dialog->on_button_url_clicked();
    }
}

void MainWindow::set_components_paused(bool paused)
{
    // Paused while the window is hidden or minimized: nobody sees them then.
    // Those not made (yet) have nothing to pause.
    ComponentRegistry::Names names;
    for (const Component* part :
         std::initializer_list<const Component*>{parts_.torrentview, parts_.statusbar, parts_.torrentdetails})
        if (part != nullptr) names.push_back(part->component_name());
    // With none of the three parts made the registry is not called at all.
    if (names.empty()) return;
    log_failure(paused ? component_registry().pause(names) : component_registry().resume(names), logger(),
                paused ? "Pausing the window's parts" : "Resuming the window's parts");
}

void MainWindow::save_torrentview_state()
{
    // No list made yet has no columns to save.
    if (auto* view = parts_.torrentview) view->save_state();
}

void MainWindow::on_show_rate_in_title(bool on)
{
    // Turning the option on refreshes the title now instead of waiting for the next update.
    if (on)
        log_failure(refresh_rate_title(), logger(), "Showing the rates in the title");
    else
        window_->set_title(TITLE);
}

Pending<void> MainWindow::refresh_rate_title()
{
    auto weak = self_.watch();
    const List keys{Value("payload_download_rate"), Value("payload_upload_rate")};
    return daemon_call("core.get_session_status", List{Value(keys)})
        .then([weak](const Value& status) {
            auto* self = weak.get();
            if (!self || !status.is_map()) return;
            const Map& map = status.as_map();
            // A missing or non-numeric rate shows as 0, so the title always has both fields.
            auto rate = [&map](std::string_view key) {
                const Value* v = map.find_string(key);
                return fspeed(v != nullptr && v->is_number() ? v->as_float() : 0.0, 0, true);
            };
            // The setting may have been switched off while the call was out.
            if (!config_bool(*self->config_, "show_rate_in_title")) return;
            // The rates are formatted by fspeed and prefixed with D: and U:, followed by the plain
            // TITLE.
            self->window_->set_title("D: " + rate("payload_download_rate") + " U: " + rate("payload_upload_rate") +
                                     " - " + TITLE);
        })
        .on_error(
            [](const Failure& failure) { logger().debug("No session status for the title: {}", failure.message()); });
}

void MainWindow::on_new_version(const std::string& version)
{
    if (!config_bool(*config_, "show_new_releases")) return;
    // Without a hook a NewReleaseDialog is made now over the main builder and captured, so it
    // lives until its delayed call runs or is cancelled.
    auto show = hooks_.show_new_release;
    if (!show) {
        auto dialog = std::make_shared<NewReleaseDialog>(builder_);
        show = [dialog](const std::string& v) { dialog->show(v); };
    }
    // Each event adds another delayed call; the destructor cancels all of them.
    impl_->new_release_calls.push_back(
        Loop::current().call_later(NEW_RELEASE_DELAY, [show = std::move(show), version] { show(version); }));
}

Pending<void> MainWindow::stop()
{
    // Resets the title so a stopped component leaves no stale rates.
    window_->set_title(TITLE);
    return make_ready();
}

Pending<void> MainWindow::update()
{
    // Called every 2 s; the daemon is asked for rates only while the title option is on.
    if (!config_bool(*config_, "show_rate_in_title")) return make_ready();
    return refresh_rate_title();
}

}  // namespace ostrel::gtkui
