/*
 * The GTK interface's top level. A process-wide registry of named "before" triggers lets
 * fire_event run, one at a time, every trigger registered for an event. GtkUI builds the
 * interface's components in dependency order, then start defers startup into the loop and blocks
 * in Loop::run. Startup picks standalone or thin-client mode, and a failed standalone start offers
 * thin-client mode through a dialog. The close event (from a signal or a registered firing) saves
 * state, shuts components down under a timeout, then stops the loop, after which start may rerun
 * the program. Every deferred callback holds a token from self_ and does nothing once the GtkUI is
 * gone.
 */
#include "ostrel/ui/gtk3/gtk_ui.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <libintl.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <iterator>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/process_check.hpp"
#include "ostrel/platform/utf8_locale.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/torrent/engine_check.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_loss.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/filter_tree_view.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/ipc_interface.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/plugin_manager.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/queued_torrents.hpp"
#include "ostrel/ui/gtk3/sidebar.hpp"
#include "ostrel/ui/gtk3/status_bar.hpp"
#include "ostrel/ui/gtk3/system_tray.hpp"
#include "ostrel/ui/gtk3/tool_bar.hpp"
#include "ostrel/ui/gtk3/torrent_details.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/ui/services/tracker_icons.hpp"
#include "ostrel/ui/services/ui_entry.hpp"
#include "ostrel/ui/services/ui_interfaces.hpp"
#include "ostrel/ui/standalone/local_daemon.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.gtk_ui");

constexpr std::string_view PROGRAM = "ostrel-gtk";
constexpr std::string_view TEXT_DOMAIN = "ostrel";

// --- Custom loop events ----------------------------------------------------

struct EventTriggerEntry {
    // Handle returned by add_before_event_trigger; next_id only grows, so an id is never handed
    // out twice.
    int id;
    std::string event;
    EventTrigger trigger;
};

// Entries stay in registration order, and the triggers of one event run in that order.
struct EventTriggers {
    std::vector<EventTriggerEntry> entries;
    int next_id = 1;
};

// Function-local static: one registry for the process, built on first use; it holds no lock.
EventTriggers& event_triggers()
{
    static EventTriggers triggers;
    return triggers;
}

// Runs the triggers one after the other: a trigger's pending result is
// waited for before the next one starts, as a close must finish saving
// before anything later in the chain tears down.
void run_triggers(std::shared_ptr<std::vector<EventTrigger>> triggers, std::size_t index, Pending<void> done)
{
    // Triggers that throw or return a ready result are handled in this same call. Only an
    // unfinished result leaves the loop, and its callbacks resume at index + 1. For example, with
    // triggers [a ready, b pending, c], a and b run now, and c runs when b completes, then done
    // resolves. A failing trigger never ends the chain.
    for (; index < triggers->size(); ++index) {
        Pending<void> step;
        try {
            step = (*triggers)[index]();
        } catch (...) {
            logger().exception("An event trigger failed");
            continue;
        }
        if (step.is_ready()) {
            if (step.has_failed()) logger().error("An event trigger failed: {}", step.failure().message());
            continue;
        }
        // Each callback holds the shared snapshot, which keeps it alive until the last trigger has
        // run.
        step.add_callbacks([triggers, index, done]() { run_triggers(triggers, index + 1, done); },
                           [triggers, index, done](const Failure& failure) {
                               logger().error("An event trigger failed: {}", failure.message());
                               run_triggers(triggers, index + 1, done);
                           });
        return;
    }
    // With no triggers for the event, done resolves at once. This still happens inside the
    // deferred callback, so it is never before fire_event returns.
    done.resolve();
}

// --- Standalone failure messages -------------------------------------------

std::string daemon_running_message()
{
    return _(
        "A Ostrel daemon (ostreld) is already running.\n"
        "To use Standalone mode, stop local daemon and restart Ostrel.");
}

std::string engine_missing_message()
{
    return _(
        "Only Thin Client mode is available because libtorrent is not installed.\n"
        "To use Standalone mode, please install libtorrent package.");
}

std::string engine_error_message(const std::string& error)
{
    std::string text =
        _("Only Thin Client mode is available due to libtorrent import error: %s\n"
          "To use Standalone mode, please see logs for error details.");
    // The placeholder is searched for in the translated text, and only its first occurrence is
    // replaced. A translation without "%s" leaves the error text out.
    const auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, error);
    return text;
}

std::string unknown_error_message()
{
    return _(
        "Only Thin Client mode is available due to unknown Import Error.\n"
        "To use Standalone mode, please see logs for error details.");
}

}  // namespace

// Registering the same trigger twice adds two entries, so it runs twice per firing.
int add_before_event_trigger(std::string_view event, EventTrigger trigger)
{
    auto& triggers = event_triggers();
    const int id = triggers.next_id++;
    triggers.entries.push_back({id, std::string(event), std::move(trigger)});
    return id;
}

void remove_before_event_trigger(int id)
{
    auto& entries = event_triggers().entries;
    // An unknown or already removed id removes nothing.
    std::erase_if(entries, [id](const EventTriggerEntry& e) { return e.id == id; });
}

Pending<void> fire_event(std::string_view event)
{
    Pending<void> done;
    // Triggers are collected when this callback runs, not when fire_event is called. A trigger
    // added in between is therefore included. done is returned before any trigger has run.
    Loop::current().call_soon([event = std::string(event), done] {
        // A trigger may remove itself (or others) while the event runs: the
        // list of this firing is fixed here.
        auto triggers = std::make_shared<std::vector<EventTrigger>>();
        // Exact name match; all other events' triggers are skipped.
        for (const auto& entry : event_triggers().entries)
            if (entry.event == event) triggers->push_back(entry.trigger);
        run_triggers(std::move(triggers), 0, done);
    });
    return done;
}

// error must hold an exception: std::rethrow_exception on a null pointer is undefined.
std::string standalone_failure_message(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DaemonRunningError&) {
        return daemon_running_message();
    } catch (const LibtorrentImportError& e) {
        // An error text starting with NO_ENGINE_TEXT is treated as a plain missing engine and is
        // not logged. Any other import error is logged and its text embedded in the message.
        if (std::string_view(e.what()).starts_with(NO_ENGINE_TEXT)) return engine_missing_message();
        logger().exception("Error starting core daemon");
        return engine_error_message(e.what());
    } catch (...) {
        logger().exception("Error starting core daemon");
        return unknown_error_message();
    }
}

bool init_toolkit_without_gl()
{
    // The interface draws nothing with OpenGL, yet opening the display
    // would load the GL driver to choose visuals: on a software driver
    // about 50 MiB resident and a tenth of a second before the first frame.
    constexpr const char* VARIABLE = "GDK_GL";
    // A value the user set is neither overwritten nor removed. Ours is unset once the toolkit is
    // open, so nothing started later inherits it.
    const bool set_here = g_getenv(VARIABLE) == nullptr;
    if (set_here) g_setenv(VARIABLE, "disable", false);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (set_here) g_unsetenv(VARIABLE);
    return opened;
}

// --- GtkUI -------------------------------------------------------------------

namespace {

// The handler that keeps every folder field in step, for as long as the
// interface's settings cache it reads and writes through: made after the
// cache, gone before it and after every field.
struct PathChoosersScope {
    // The handler lives exactly as long as the unique_ptr holding this scope in Components.
    explicit PathChoosersScope(ui::CoreConfig& core_config) { PathChoosersHandler::create(core_config); }
    ~PathChoosersScope() { PathChoosersHandler::destroy_instance(); }
    PathChoosersScope(const PathChoosersScope&) = delete;
    PathChoosersScope& operator=(const PathChoosersScope&) = delete;
};

}  // namespace

// Declared in the order of creation, so they are destroyed the other way
// round: the components created later depend on the earlier ones.
struct GtkUI::Components {
    // What each part knows of the others; first, so it outlives them all.
    Parts parts;
    // Each OwnedPart is constructed with its slot in parts, but its component is only made later,
    // by build_components.
    OwnedPart<QueuedTorrents> queued_torrents{parts.queued_torrents};
    OwnedPart<IPCInterface> ipc_interface{parts.ipc_interface};
    OwnedPart<ui::TrackerIcons> tracker_icons{parts.tracker_icons};
    OwnedPart<ui::SessionProxy> session_proxy{parts.session_proxy};
    // The daemon's settings as every part of the interface reads and
    // writes them.
    std::unique_ptr<ui::CoreConfig> core_config;
    std::unique_ptr<PathChoosersScope> path_choosers;
    OwnedPart<MainWindow> main_window{parts.main_window};
    OwnedPart<MenuBar> menubar{parts.menubar};
    OwnedPart<ToolBar> toolbar{parts.toolbar};
    OwnedPart<TorrentView> torrentview{parts.torrentview};
    OwnedPart<TorrentDetails> torrentdetails{parts.torrentdetails};
    OwnedPart<SideBar> sidebar{parts.sidebar};
    OwnedPart<FilterTreeView> filtertreeview{parts.filtertreeview};
    OwnedPart<Preferences> preferences{parts.preferences};
    OwnedPart<SystemTray> systemtray{parts.systemtray};
    OwnedPart<StatusBar> statusbar{parts.statusbar};
    OwnedPart<AddTorrentDialog> add_torrent_dialog{parts.add_torrent_dialog};
    OwnedPart<PluginManager> plugin_manager{parts.plugin_manager};
    OwnedPart<ConnectionManager> connection_manager{parts.connection_manager};
};

struct GtkUI::Signals {
    // While this set exists, asio delivers SIGINT and SIGTERM to wait_for_signal instead of their
    // default action.
    explicit Signals(Loop& loop) : set(loop.io(), SIGINT, SIGTERM) {}
    boost::asio::signal_set set;
};

GtkUI::GtkUI(std::vector<std::string> torrents, GtkUIHooks hooks)
    : hooks_(std::move(hooks)), components_(std::make_unique<Components>()), self_(this)
{
    // Defaults: stopping ends the current loop's run, and restarting only sets a flag that start
    // reads after the loop returns.
    if (!hooks_.stop_loop) hooks_.stop_loop = [] { Loop::current().stop(); };
    if (!hooks_.restart) hooks_.restart = [this] { exec_after_loop_ = true; };
    if (!hooks_.daemon_factory) hooks_.daemon_factory = ui::local_daemon_factory();

    // The builder files name this domain for their texts.
    ::textdomain(std::string(TEXT_DOMAIN).c_str());
    // No die handler: it exists for Windows consoles and the macOS
    // application menu only.
    ui::set_process_title(std::string(PROGRAM));
    associate_magnet_links(false);

    // Settings are read before the components are built, so a configured language already applies
    // to their texts.
    config_ = gtkui_config();
    make_gtkui_state_dir();
    const Value& language = config_->get_item("language");
    // A missing, non-string or empty language keeps the environment's.
    if (language.is_string() && !language.as_string().empty()) set_language(language.as_string());

    // If this throws (a second instance), nothing after it is registered. The GtkUI never finishes
    // construction, so its destructor does not run; only the members already built are destroyed.
    build_components(std::move(torrents));

    rpc_sample_ = {};
    // Created idle; only start_thin_client starts it, and only with debug logging enabled.
    rpc_stats_ = std::make_unique<LoopingCall>(Loop::current(), [weak = self_.watch()] {
        if (auto* self = weak.get()) self->print_rpc_stats();
        return make_ready();
    });
    closing_ = false;
    // Once the GtkUI is gone the trigger returns a ready result, so a close event fired later
    // completes without it.
    close_trigger_ = add_before_event_trigger(GTKUI_CLOSE_EVENT, [weak = self_.watch()] {
        if (auto* self = weak.get()) return self->close();
        return make_ready();
    });
    if (hooks_.handle_signals) {
        signals_ = std::make_unique<Signals>(Loop::current());
        wait_for_signal();
    }
}

GtkUI::~GtkUI()
{
    // Teardown starts by removing the trigger and cancelling the signal wait, whose handler then
    // sees an error and returns. The components, which depend on everything else, are destroyed
    // last.
    remove_before_event_trigger(close_trigger_);
    if (signals_) {
        boost::system::error_code ignored;
        // The error_code overload reports failure instead of throwing, which a destructor must not
        // do.
        signals_->set.cancel(ignored);
    }
    rpc_stats_.reset();
    ui::client().set_disconnect_callback({});
    components_.reset();
}

void GtkUI::build_components(std::vector<std::string> torrents)
{
    auto& c = *components_;
    const Parts& p = c.parts;
    c.queued_torrents.make(p);
    // In a second instance this hands the arguments over and throws.
    c.ipc_interface.make(p, torrents);
    // Cleared again in the destructor; the weak token covers any call in between.
    ui::client().set_disconnect_callback([weak = self_.watch()] {
        if (auto* self = weak.get()) self->on_disconnect();
    });
    c.tracker_icons.make();
    // The torrent list asks for the status of added torrents with its own
    // keys: every key of each added torrent (its files, peers and trackers
    // among them) would be read, sent and cached for nothing, for each of
    // thousands of saved torrents at a standalone start. Other keys are
    // fetched when first asked for.
    c.session_proxy.make(ui::client(),
                         ui::SessionProxy::Keys{"name", "state", std::string(TorrentView::PERMANENT_KEY)});
    // Made before the path-chooser handler and every component given it, matching the declaration
    // order in Components.
    c.core_config = std::make_unique<ui::CoreConfig>();
    c.path_choosers = std::make_unique<PathChoosersScope>(*c.core_config);
    c.main_window.make(p);
    c.menubar.make(p, *c.core_config);
    c.toolbar.make(p);
    c.torrentview.make(p);
    c.torrentdetails.make(p);
    c.sidebar.make(p);
    c.filtertreeview.make(p);
    c.preferences.make(p, *c.core_config);
    c.systemtray.make(p, *c.core_config);
    c.statusbar.make(p, *c.core_config);
    c.add_torrent_dialog.make(p, *c.core_config);
    c.plugin_manager.make(p);
    c.connection_manager.make(p);
}

void GtkUI::wait_for_signal()
{
    // The wait is re-armed after each signal, so a second SIGINT fires the close event again.
    // close then returns the first close's pending.
    signals_->set.async_wait([weak = self_.watch()](const boost::system::error_code& error, int signal) {
        if (error) return;
        auto* self = weak.get();
        if (!self) return;
        logger().info("Received signal {}, closing", signal);
        fire_event(GTKUI_CLOSE_EVENT);
        self->wait_for_signal();
    });
}

void GtkUI::on_disconnect()
{
    // Reset so a new connection's counters are not measured against the previous connection's
    // sample.
    rpc_sample_ = {};
    component::stop();
    const auto lost = take_lost_connection();
    // No dialog when no connection was recorded as lost or when the interface is closing.
    if (!lost || closing_) return;
    // Said once here: the calls that were waiting fail quietly with it.
    const std::string where = fmt::format("{}:{}", lost->host, lost->port);
    logger().warning("Lost the connection to the daemon at {}", where);
    log_failure(
        std::make_shared<ErrorDialog>(
            _("Connection Lost"), fmt::format(fmt::runtime(_("The connection to the daemon at {} was lost.")), where),
            &components_->main_window->window())
            ->run(),
        logger(), "The error dialog");
}

void GtkUI::start()
{
    schedule_startup();
    // Blocks until finish_close calls the stop hook. The rerun check only happens after run
    // returns.
    Loop::current().run();
    if (exec_after_loop_) ui::rerun_program(ui::process_command_line());
}

void GtkUI::schedule_startup()
{
    // Deferred so that first_show and the mode choice happen inside the running loop, with GLib
    // already driven from it.
    Loop::current().call_soon([weak = self_.watch()] {
        if (auto* self = weak.get()) self->startup();
    });
}

void GtkUI::startup()
{
    components_->main_window->first_show();
    if (!config_->get_item("standalone").as_bool()) {
        start_thin_client();
        return;
    }
    start_standalone();
}

void GtkUI::start_standalone()
{
    try {
        // Any exception from the standalone start becomes a message offering thin-client mode, and
        // component::start is then skipped.
        ui::client().start_standalone(ui::standalone_proxy_factory(hooks_.daemon_factory));
    } catch (...) {
        on_standalone_failed(standalone_failure_message(std::current_exception()));
        return;
    }
    component::start();
}

void GtkUI::on_standalone_failed(const std::string& message)
{
    const std::string text = message + "\n\n" + _("Continue in Thin Client mode?");
    // Kept as a member so the dialog lives until its response arrives; the callback releases it.
    mode_dialog_ =
        std::make_shared<YesNoDialog>(_("Change User Interface Mode"), text, &components_->main_window->window());
    mode_dialog_->run().add_callbacks(
        [weak = self_.watch()](int response) {
            auto* self = weak.get();
            if (!self) return;
            GtkUI& ui = *self;
            ui.mode_dialog_.reset();
            // Yes stores standalone = false, so later starts go straight to thin-client mode. Any
            // other response quits.
            if (response == RESPONSE_YES) {
                ui.config_->set_item("standalone", Value(false));
                ui.start_thin_client();
            } else {
                ui.components_->main_window->quit();
            }
        },
        [](const Failure& failure) { logger().error("The mode dialog failed: {}", failure.message()); });
}

void GtkUI::start_thin_client()
{
    thin_client_started_ = true;
    if (logger().enabled_for(log::DEBUG)) rpc_stats_->start(RPC_STATS_INTERVAL);
    if (config_->get_item("autostart_localhost").as_bool()) autostart_localhost();
    if (config_->get_item("autoconnect").as_bool()) autoconnect();
    if (config_->get_item("show_connection_manager_on_start").as_bool()) components_->connection_manager->show();
}

void GtkUI::autostart_localhost()
{
    auto& manager = *components_->connection_manager;
    // Only the first localhost entry in the host list is considered. Its daemon is started only if
    // the asynchronous status says offline. A failed status query is ignored.
    for (const auto& host : manager.hostlist().get_hosts_info()) {
        if (!ui::is_localhost(host.host)) continue;
        manager.hostlist()
            .get_host_status(host.host_id)
            .add_callbacks(
                [weak = self_.watch(), port = host.port](const ui::HostStatus& status) {
                    auto* self = weak.get();
                    if (!self || status.status != ui::HOST_OFFLINE) return;
                    self->components_->connection_manager->start_daemon(port, get_config_dir());
                },
                [](const Failure&) {});
        // Only the first local entry is ever started.
        return;
    }
}

void GtkUI::autoconnect()
{
    // A non-string id means no autoconnect. An id matching no host connects to nothing.
    const Value& wanted = config_->get_item("autoconnect_host_id");
    if (!wanted.is_string()) return;
    auto& manager = *components_->connection_manager;
    for (const auto& host : manager.hostlist().get_hosts_info()) {
        if (host.host_id != wanted.as_string()) continue;
        log_failure(manager.connect(host.host_id, AUTOCONNECT_RETRIES), logger(), "Connecting to the daemon");
        return;
    }
}

bool GtkUI::rpc_stats_running() const
{
    return rpc_stats_->running();
}

void GtkUI::print_rpc_stats()
{
    auto& client = ui::client();
    if (!client.connected()) return;
    // Example: 10 s between samples and bytes sent going from 5000 to 15000 gives 1000 bytes/s.
    // std::min turns a counter that went backwards into a rate of 0 rather than a wrapped value. A
    // zero or negative interval also gives 0.
    const RPCTrafficSample now{Loop::current().now(), client.get_bytes_sent(), client.get_bytes_recv()};
    const double seconds = std::chrono::duration<double>(now.time - rpc_sample_.time).count();
    const auto rate = [seconds](std::uint64_t bytes, std::uint64_t before) {
        return seconds > 0 ? static_cast<double>(bytes - std::min(bytes, before)) / seconds : 0.0;
    };
    const double sent_rate = rate(now.bytes_sent, rpc_sample_.bytes_sent);
    const double recv_rate = rate(now.bytes_received, rpc_sample_.bytes_received);
    rpc_sample_ = now;
    logger().debug("RPC: Sent {} ({}) Recv {} ({})", fsize(static_cast<double>(now.bytes_sent)), fspeed(sent_rate),
                   fsize(static_cast<double>(now.bytes_received)), fspeed(recv_rate));
}

Pending<ComponentResults> GtkUI::shutdown()
{
    return component::shutdown();
}

Pending<void> GtkUI::close()
{
    // A second close returns the first close's pending, so every caller resolves when the one
    // shutdown ends.
    if (closing_) return close_result_ ? *close_result_ : make_ready();
    closing_ = true;
    close_result_ = Pending<void>();
    rpc_stats_->stop();

    // Saved before the shutdown starts, so the settings and view state survive even if the timeout
    // ends the close.
    config_->save();
    components_->torrentview->save_state();

    // Whichever comes first ends the close: the shutdown, or the timeout
    // for components (a daemon that stopped answering) that never finish.
    auto finished = std::make_shared<bool>(false);
    auto finish = [weak = self_.watch(), finished] {
        if (*finished) return;
        *finished = true;
        if (auto* self = weak.get()) self->finish_close();
    };
    // Held by a shared_ptr so the shutdown callbacks can cancel it.
    auto timeout = std::make_shared<DelayedCall>(Loop::current().call_later(hooks_.shutdown_timeout, [finish] {
        logger().warning("The components did not shut down in time; closing anyway");
        finish();
    }));
    shutdown().add_callbacks(
        [finish, timeout](const ComponentResults&) {
            timeout->cancel();
            finish();
        },
        [finish, timeout](const Failure& failure) {
            logger().error("Shutting the components down failed: {}", failure.message());
            timeout->cancel();
            finish();
        });
    return *close_result_;
}

void GtkUI::finish_close()
{
    closed_ = true;
    auto& main_window = *components_->main_window;
    // Read before the window is hidden.
    const bool restart = main_window.restart_requested();
    main_window.window().hide();
    hooks_.stop_loop();
    // The default restart hook only sets exec_after_loop_; start performs the rerun once run has
    // returned.
    if (restart) hooks_.restart();
    Pending<void> result = *close_result_;
    // Resolving this lets a fire_event chain waiting on close continue with its next trigger.
    result.resolve();
}

// --- The launch object -------------------------------------------------------

namespace launch {

Gtk::Gtk(ui::UIOptions options)
    : UI("gtk", [&] {
          if (!options.parser.prog) options.parser.prog = std::string(PROGRAM);
          if (options.parser.description.empty()) options.parser.description = "Starts the Ostrel GTK+ interface";
          return std::move(options);
      }())
{
    auto& group = parser().add_argument_group("GTK Options");
    // Zero or more positional values, defaulting to an empty list.
    group.add_argument({"torrents"}, {.nargs = "*",
                                      .default_value = Value(List{}),
                                      .help = "Add one or more torrent files, torrent URLs or magnet URIs to a "
                                              "currently running Ostrel GTK instance",
                                      .metavar = "<torrent>"});
}

Gtk::~Gtk() = default;

std::string_view Gtk::cmd_description() const
{
    // The "gtk" interface must be registered: the result is dereferenced without a check.
    return ui::find_ui_interface("gtk")->cmd_description;
}

std::vector<std::string> Gtk::torrents() const
{
    return options().get_strings("torrents");
}

void Gtk::start()
{
    UI::start();
    const Value& profile = options().get("profile");
    std::optional<std::filesystem::path> profile_file;
    // A string profile writes to that file. A true boolean profiles without a file, and anything
    // else runs unprofiled.
    if (profile.is_string()) profile_file = profile.as_string();
    try {
        run_profiled(
            [&] {
                g_set_prgname(std::string(TEXT_DOMAIN).c_str());
                // Without a display this throws, and the failure is logged and rethrown below.
                if (!init_toolkit_without_gl()) throw std::runtime_error("Unable to open a display");
                ::Gtk::Main::init_gtkmm_internals();
                // The toolkit took the environment's locale; the standalone
                // daemon's engine needs a UTF-8 one for file names.
                use_utf8_ctype();
                std::unique_ptr<Loop> own_loop;
                // An existing loop is reused; only when there is none is one made, owned by this
                // scope.
                if (!Loop::current_or_null()) own_loop = std::make_unique<Loop>();
                // Installed before the GtkUI and, by reverse destruction order, removed after it
                // but before own_loop.
                GlibLoopScope glib(Loop::current());
                GtkUI ui(torrents());
                ui.start();
            },
            profile.is_string() || (profile.is_bool() && profile.as_bool()), profile_file);
    } catch (const SecondInstanceExit&) {
        // A second instance is rethrown without logging; start turns it into its exit status.
        throw;
    } catch (const std::exception& e) {
        logger().exception("The interface failed: {}", e.what());
        throw;
    }
}

}  // namespace launch

int start(std::vector<std::string> args)
{
    // Returns 0 after a normal run, or the second instance's status; other exceptions propagate to
    // run_program.
    return ui::run_program(PROGRAM, [&args] {
        try {
            launch::Gtk gtk(ui::UIOptions{.args = std::move(args)});
            gtk.start();
            return 0;
        } catch (const SecondInstanceExit& e) {
            return e.status();
        }
    });
}

}  // namespace ostrel::gtkui
