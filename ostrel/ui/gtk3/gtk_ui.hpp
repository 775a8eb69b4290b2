// The desktop interface's entry: the launch object of the UI "gtk", the
// application object that builds every desktop component in its fixed
// order, the choice between standalone mode (the daemon inside this
// process) and thin-client mode (a separate ostreld), and the orderly close
// that the custom loop event "gtkui_close" runs.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/cli/arg_parser.hpp"
#include "ostrel/ui/services/ui_base.hpp"
#include "ostrel/ui/standalone/daemon_standalone_proxy.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

class YesNoDialog;

// --- Custom loop events ------------------------------------------------------
//
// Named events fired on the next loop turn; the work registered to run
// "before" an event runs then, in order of registration, each waited for
// when it answers a pending result. Firing an event while its work still
// runs starts it again: the work itself decides whether that is a no-op.
// Loop thread only.

// The orderly close of the desktop interface. MainWindow's quit and the
// interrupt signals fire it; nothing else ends the interface with its
// state saved.
inline constexpr std::string_view GTKUI_CLOSE_EVENT = "gtkui_close";

using EventTrigger = std::function<Pending<void>()>;

// Answers an id for remove_before_event_trigger.
int add_before_event_trigger(std::string_view event, EventTrigger trigger);
void remove_before_event_trigger(int id);
// Runs the event's triggers on the next loop turn; the result fires once
// every trigger has answered (a failure is logged, not passed on).
Pending<void> fire_event(std::string_view event);

// --- The application object ---------------------------------------------------

// The sample the RPC statistics compare against.
struct RPCTrafficSample {
    TimePoint time{};
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    friend bool operator==(const RPCTrafficSample&, const RPCTrafficSample&) = default;
};

// What the application does to the process; tests replace them.
struct GtkUIHooks {
    // Builds the in-process daemon of standalone mode; the real one when
    // empty.
    ui::StandaloneDaemonFactory daemon_factory{};
    // Ends the event loop at the end of the close; Loop::stop when empty.
    std::function<void()> stop_loop{};
    // Replaces the process by a new run with the same arguments; an execv
    // of /proc/self/exe when empty.
    std::function<void()> restart{};
    // The close waits this long for the components' shutdown before it
    // ends the loop anyway: a daemon that no longer answers must not keep
    // the window up forever.
    Duration shutdown_timeout = Duration(10);
    // Whether SIGINT and SIGTERM fire "gtkui_close".
    bool handle_signals = true;
};

class GtkUI {
public:
    static constexpr Duration RPC_STATS_INTERVAL = Duration(10);
    // Thin-client autoconnect: the first attempt and this many retries.
    static constexpr int AUTOCONNECT_RETRIES = 6;

    // Builds every component of the interface in order. `torrents`: the
    // files, URLs and magnet URIs of the command line.
    explicit GtkUI(std::vector<std::string> torrents, GtkUIHooks hooks = {});
    ~GtkUI();
    GtkUI(const GtkUI&) = delete;
    GtkUI& operator=(const GtkUI&) = delete;

    // Schedules the start-up for the first loop turn and runs the loop;
    // returns when the loop stops.
    void start();
    // The start-up alone, scheduled for the next loop turn (tests drive the
    // loop themselves).
    void schedule_startup();

    // The close sequence; runs once, later calls answer the first's result.
    Pending<void> close();
    // Shuts every registered component down.
    Pending<ComponentResults> shutdown();

    bool closing() const { return closing_; }
    bool closed() const { return closed_; }
    // Whether the last start-up began the thin-client start.
    bool thin_client_started() const { return thin_client_started_; }
    Config& config() { return *config_; }
    const RPCTrafficSample& rpc_sample() const { return rpc_sample_; }
    bool rpc_stats_running() const;

    // One run of the RPC statistics (the timer's function).
    void print_rpc_stats();

    // The standalone failure's question while it is open (a test seam).
    YesNoDialog* mode_dialog() { return mode_dialog_.get(); }

private:
    struct Components;
    struct Signals;

    void build_components(std::vector<std::string> torrents);
    void on_disconnect();
    void startup();
    void start_standalone();
    void on_standalone_failed(const std::string& message);
    void start_thin_client();
    void autostart_localhost();
    void autoconnect();
    void finish_close();
    void wait_for_signal();

    GtkUIHooks hooks_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<Components> components_;
    RPCTrafficSample rpc_sample_{};
    std::unique_ptr<LoopingCall> rpc_stats_;
    std::unique_ptr<Signals> signals_;
    int close_trigger_ = 0;
    bool closing_ = false;
    bool closed_ = false;
    bool thin_client_started_ = false;
    // The default restart: exec once the loop has returned.
    bool exec_after_loop_ = false;
    std::shared_ptr<YesNoDialog> mode_dialog_;
    std::optional<Pending<void>> close_result_;
    // Lambdas left on the loop hold this weakly.
    Liveness<GtkUI> self_;
};

// The message the standalone failure dialog shows for the exception being
// handled (call inside a catch block); logs the failures the user cannot
// read about in the dialog.
std::string standalone_failure_message(const std::exception_ptr& error);

// Initialises the toolkit and opens the display (false when none opens)
// with GDK's OpenGL support off, unless GDK_GL in the environment says
// otherwise; the environment is left as it was, so that no program started
// later inherits the setting.
bool init_toolkit_without_gl();

namespace launch {

// The launch object of the UI "gtk". In its own namespace: a class named
// Gtk beside the interface's code would hide the toolkit's namespace.
class Gtk : public ui::UI {
public:
    explicit Gtk(ui::UIOptions options = {});
    ~Gtk() override;

    std::string_view cmd_description() const override;

    // Parses the arguments, sets the toolkit up, builds GtkUI and runs it
    // until the interface closes. A failure is logged and thrown on.
    void start() override;

    // The `torrents` option after start.
    std::vector<std::string> torrents() const;
};

}  // namespace launch

// The entry of the program ostrel-gtk: the exit status. `args` are the
// process arguments without the program name.
int start(std::vector<std::string> args);

}  // namespace ostrel::gtkui
