// ostrel-gtk's torrent list against transmission-gtk's, on the same torrent
// set, each program alone on an X server (Xvfb) started afresh for it:
//
// - start: from exec until the list shows every torrent: ostrel-gtk
//   standalone on its own saved state, ostrel-gtk as a thin client that
//   connects at start to an ostreld holding the torrents, transmission-gtk
//   on its own saved state;
// - adds: the window up with an empty list, every torrent added through the
//   program's RPC (ostreld's core.add_torrent_files, transmission's
//   torrent-add), timed until the list shows them all;
// - answering: meanwhile, the longest wait for an answer from the window:
//   rows are counted through the accessibility bus, whose calls the program
//   answers on its main loop, so a loop busy for a second is a call that
//   waits a second;
// - idle: once the list is full and quiet, the share of one core over the
//   idle window and the resident memory, with its anonymous part in
//   brackets (for the thin client also the daemon's share, printed apart).
//
// A fresh X server per program keeps one program's traces from changing the
// next one's memory: GDK stores the visuals it found with OpenGL on the root
// window, and a GTK program that finds them there does not load the GL
// driver (software GL on Xvfb, some 50 MiB). ostrel-gtk opens its display
// with GDK's OpenGL support off; transmission-gtk runs with GDK_GL=disable,
// the same setting, so neither loads the driver.
//
// Run by hand, never by the tests (scripts/bench-gtk runs it inside a
// private network namespace and a session bus):
//
//     bench_gtk_list [--sizes 1000,10000] [--idle SECONDS] [--settle SECONDS] [--cache DIR]
//                    [--work DIR] [--programs ostrel-gtk,transmission-gtk]
//                    [--scenarios start,adds,standalone] [--gtk PROGRAM[,PROGRAM]]
//                    [--repeat N] [--gtk-log LEVEL] [--trace]
//
// --gtk measures another ostrel-gtk (an older build, say) than the one
// built beside ostreld; given two or more, the standalone start runs each
// in turn on the same saved state (the thin client and the adds run the
// first). --repeat starts the standalone window N times in a row (each
// program of --gtk once per round), each from exec on the state the last
// run left. --gtk-log sets ostrel-gtk's log level (warning); its logs are
// in the work folder, one file per run. --settle is the wait between a
// full list and the idle window (10 s): the engine's disk threads, started
// for the load, each wake once a second until the engine ends them a minute
// or two later, so a longer wait measures the settled program. --trace prints each answer of the
// list that differs from the last one or took longer than a quarter
// second, with its time since the start, to place the waits among the
// program's phases.
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/scale_http.hpp"
#include "bench/scale_peer.hpp"
#include "bench/scale_process.hpp"
#include "bench/scale_torrent_set.hpp"
#include "ostrel/text/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::bench;
using std::chrono::milliseconds;
using json = nlohmann::json;

// The first display from here whose lock file is free: another run of a
// desktop benchmark on the machine may hold one (the X socket folder is
// shared across network namespaces).
constexpr int FIRST_DISPLAY_NUMBER = 91;
constexpr milliseconds X_STOP_GRACE{5'000};
constexpr milliseconds POLL{50};
constexpr milliseconds REWALK{2'000};
// A list that stops growing for this long is taken as full, or stuck.
constexpr milliseconds LIST_TIMEOUT{300'000};
constexpr milliseconds GUI_STOP_GRACE{30'000};
constexpr int TRANSMISSION_RPC_PORT = 9091;

struct Options {
    std::vector<std::size_t> sizes{1000};
    int idle_s = 30;
    // Between a full list and the idle window.
    int settle_s = 10;
    fs::path cache = "bench-cache";
    fs::path work;
    std::vector<std::string> programs{"ostrel-gtk", "transmission-gtk"};
    // "start" (standalone, thin client and transmission-gtk on saved state),
    // "adds" (adds while the window is up), "standalone" (only ostrel-gtk's
    // standalone start).
    std::vector<std::string> scenarios{"start", "adds"};
    std::vector<std::string> gtk;
    int repeat = 1;
    std::string gtk_log = "warning";
    bool trace = false;

    bool runs(std::string_view scenario) const { return std::ranges::find(scenarios, scenario) != scenarios.end(); }
};

void progress(const std::string& text)
{
    std::fprintf(stderr, "bench_gtk_list: %s\n", text.c_str());
}

// An Xvfb of its own for one program, on the first free display, set as
// DISPLAY for the programs started while it runs.
class XServer {
public:
    explicit XServer(const fs::path& work) : display_(free_display())
    {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
            work / "xvfb.log");
        for (int i = 0;; ++i) {
            if (Display* x = XOpenDisplay(display_.c_str())) {
                XCloseDisplay(x);
                break;
            }
            if (i > 100) throw std::runtime_error("Xvfb did not start: " + tail_of(work / "xvfb.log"));
            std::this_thread::sleep_for(milliseconds(100));
        }
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    ~XServer() { process_->stop(X_STOP_GRACE); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

private:
    static std::string free_display()
    {
        int number = FIRST_DISPLAY_NUMBER;
        while (fs::exists(fmt::format("/tmp/.X{}-lock", number))) ++number;
        return fmt::format(":{}", number);
    }

    std::string display_;
    std::unique_ptr<ChildProcess> process_;
};

// ---- the program's list, through the accessibility bus ----

// The tables of one program's windows; the torrent list is the one with
// the most rows (the others are sidebars and detail tabs).
class ListProbe {
public:
    explicit ListProbe(pid_t pid) : pid_(pid) {}
    ~ListProbe() { forget(); }

    // Rows of the longest table, none while the program shows no table.
    // `wait` gets the longest the program took to answer one call: the
    // walk of its windows for their tables is hundreds of calls, each
    // answered in a turn of the program's loop, and timed whole it
    // measured the walk rather than the program. The tables known are
    // counted before the windows are walked again for new ones, so a walk
    // does not delay the count either.
    std::optional<int> rows(double& wait)
    {
        longest_ = 0;
        if (tables_.empty()) find_tables();
        bool failed = false;
        std::optional<int> most = count(failed);
        // A table that no longer answers was replaced: the windows are
        // walked for it at once. Else they are walked again now and then
        // for windows opened later; each walk delays the next count.
        if (failed || Clock::now() - found_ > REWALK) {
            find_tables();
            if (failed || !most) most = count(failed);
        }
        wait = longest_;
        return most;
    }

private:
    // Runs one call to the program and keeps the longest time taken.
    template <typename Call>
    auto timed(Call call)
    {
        const auto start = Clock::now();
        auto result = call();
        longest_ = std::max(longest_, seconds_since(start));
        return result;
    }

    std::optional<int> count(bool& failed)
    {
        failed = false;
        std::optional<int> most;
        for (AtspiAccessible* table : tables_) {
            GError* error = nullptr;
            AtspiTable* iface = atspi_accessible_get_table_iface(table);
            const int n = iface ? timed([&] { return atspi_table_get_n_rows(iface, &error); }) : -1;
            if (iface) g_object_unref(iface);
            if (error || n < 0) {
                if (error) g_error_free(error);
                failed = true;
                continue;
            }
            most = std::max(most.value_or(0), n);
        }
        return most;
    }

    void forget()
    {
        for (AtspiAccessible* table : tables_) g_object_unref(table);
        tables_.clear();
    }

    void find_tables()
    {
        forget();
        found_ = Clock::now();
        AtspiAccessible* desktop = atspi_get_desktop(0);
        GError* error = nullptr;
        const int apps = atspi_accessible_get_child_count(desktop, &error);
        if (error) g_clear_error(&error);
        for (int i = 0; i < apps; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            if (error) g_clear_error(&error);
            if (!app) continue;
            const guint pid = atspi_accessible_get_process_id(app, &error);
            if (error) g_clear_error(&error);
            if (static_cast<pid_t>(pid) == pid_) {
                atspi_accessible_clear_cache(app);
                collect(app, 0);
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
    }

    void collect(AtspiAccessible* node, int depth)
    {
        GError* error = nullptr;
        const AtspiRole role = timed([&] { return atspi_accessible_get_role(node, &error); });
        if (error) {
            g_error_free(error);
            return;
        }
        if (role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE) {
            tables_.push_back(static_cast<AtspiAccessible*>(g_object_ref(node)));
            return;  // its children are the cells
        }
        // Menus hold no tables and are most of a window's nodes.
        if (depth > 40 || role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_MENU) return;
        const int children = timed([&] { return atspi_accessible_get_child_count(node, &error); });
        if (error) {
            g_error_free(error);
            return;
        }
        for (int i = 0; i < children && i < 500; ++i) {
            AtspiAccessible* child = timed([&] { return atspi_accessible_get_child_at_index(node, i, &error); });
            if (error) g_clear_error(&error);
            if (!child) continue;
            collect(child, depth + 1);
            g_object_unref(child);
        }
    }

    pid_t pid_;
    std::vector<AtspiAccessible*> tables_;
    Clock::time_point found_{};
    double longest_ = 0;
};

struct Fill {
    std::optional<double> seconds;  // none: not full within LIST_TIMEOUT
    // From the first sight of the list (the window up, or the adds sent).
    std::optional<double> from_window;
    double longest_wait = 0;
    int rows = 0;
};

bool trace_answers = false;

// Polls the list from `since` until it shows `count` rows.
Fill await_rows(ListProbe& probe, std::size_t count, Clock::time_point since)
{
    Fill fill;
    if (trace_answers)
        progress(fmt::format("from {:.3f} s of the monotonic clock",
                             std::chrono::duration<double>(since.time_since_epoch()).count()));
    auto last_change = Clock::now();
    std::optional<Clock::time_point> seen;
    int last = -1;
    while (Clock::now() - last_change < LIST_TIMEOUT) {
        double wait = 0;
        const auto rows = probe.rows(wait);
        fill.longest_wait = std::max(fill.longest_wait, wait);
        if (trace_answers && (rows.value_or(-1) != last || wait > 0.25))
            progress(fmt::format("{:.2f} s: {} rows, answered in {:.2f} s", seconds_since(since),
                                 rows ? std::to_string(*rows) : "no list", wait));
        if (rows && !seen)
            seen = std::max(
                since, Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)));
        if (rows && *rows != last) {
            last = *rows;
            last_change = Clock::now();
        }
        fill.rows = std::max(last, 0);
        if (rows && static_cast<std::size_t>(*rows) >= count) {
            fill.seconds = seconds_since(since);
            fill.from_window = seconds_since(*seen);
            return fill;
        }
        std::this_thread::sleep_for(POLL);
    }
    return fill;
}

// ---- CPU and memory ----

struct Idle {
    bool measured = false;
    double gui_percent = 0;
    double gui_rss = 0;
    double gui_anonymous = 0;
    std::optional<double> daemon_percent;
};

Idle measure_idle(pid_t gui, std::optional<pid_t> daemon, int settle_s, int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    const double gui_before = cpu_seconds(gui);
    const double daemon_before = daemon ? cpu_seconds(*daemon) : 0;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = seconds_since(start);
    Idle idle;
    idle.measured = true;
    idle.gui_percent = 100 * (cpu_seconds(gui) - gui_before) / elapsed;
    idle.gui_rss = resident_mib(gui);
    idle.gui_anonymous = anonymous_mib(gui);
    if (daemon) idle.daemon_percent = 100 * (cpu_seconds(*daemon) - daemon_before) / elapsed;
    return idle;
}

// ---- the programs ----

void write_json_config(const fs::path& file, int version, const json& data)
{
    std::ofstream(file) << fmt::format(R"({{"file": {}, "format": 1}})", version) << data.dump(2);
}

// ostrel-gtk's settings: no dialog, tray or release check in the way.
json ostrel_gtk_settings(bool standalone)
{
    return {{"standalone", standalone},          {"show_connection_manager_on_start", false},
            {"check_new_releases", false},       {"autostart_localhost", false},
            {"enable_system_tray", false},       {"interactive_add", false},
            {"show_new_releases", false},        {"autoconnect", !standalone},
            {"autoconnect_host_id", "benchhost"}};
}

// The thin client's folder: one host entry, the daemon's, connected to at
// start.
fs::path thin_client_config(const fs::path& dir, const fs::path& daemon_config)
{
    fs::create_directories(dir);
    std::ifstream pid_file(daemon_config / "ostreld.pid");
    std::string text;
    std::getline(pid_file, text);
    const int port = std::stoi(text.substr(text.find(';') + 1));
    write_json_config(
        dir / "hostlist.conf", 3,
        {{"hosts", json::array({json::array({"benchhost", "127.0.0.1", port, "bench", "bench-secret"})})}});
    write_json_config(dir / "gtk3ui.conf", 1, ostrel_gtk_settings(false));
    return dir;
}

std::string program_path(const std::string& name)
{
    const fs::path beside = fs::path(OSTRELD_PROGRAM).parent_path() / name;
    return fs::exists(beside) ? beside.string() : name;
}

// transmission-gtk: no consent dialog, no tray, RPC on for the adds.
void prepare_transmission_gtk(const fs::path& config)
{
    json settings = json::object();
    if (std::ifstream in(config / "settings.json"); in) settings = json::parse(in);
    settings["user-has-given-informed-consent"] = true;
    settings["show-notification-area-icon"] = false;
    settings["prompt-before-exit"] = false;
    settings["show-options-window"] = false;
    settings["rpc-enabled"] = true;
    settings["rpc-port"] = TRANSMISSION_RPC_PORT;
    settings["rpc-bind-address"] = "127.0.0.1";
    settings["rpc-authentication-required"] = false;
    settings["rpc-whitelist-enabled"] = false;
    settings["rpc-host-whitelist-enabled"] = false;
    std::ofstream(config / "settings.json") << settings.dump(2);
}

// Adds every torrent through transmission's RPC, one request each.
void transmission_add_all(const std::vector<fs::path>& torrents, const fs::path& downloads)
{
    HTTPClient http;
    const std::string url = fmt::format("http://127.0.0.1:{}/transmission/rpc", TRANSMISSION_RPC_PORT);
    std::string session;
    for (const auto& file : torrents) {
        const std::string body =
            json{{"method", "torrent-add"},
                 {"arguments",
                  {{"metainfo", ostrel::base64_encode(read_binary(file))}, {"download-dir", downloads.string()}}}}
                .dump();
        for (int attempt = 0;; ++attempt) {
            const auto response = http.post(url, body, {{"X-Transmission-Session-Id", session}});
            if (response && response->status == 409 && attempt < 3) {
                const auto id = response->headers.find("x-transmission-session-id");
                if (id != response->headers.end()) session = id->second;
                continue;
            }
            if (!response || response->status != 200) throw std::runtime_error("torrent-add got no answer");
            break;
        }
    }
}

void await_rpc(ScalePeer& peer, std::size_t count)
{
    const auto start = Clock::now();
    while (true) {
        const auto listed = peer.lists(count);
        if (listed && *listed) return;
        if (Clock::now() - start > milliseconds(600'000)) throw std::runtime_error(peer.name() + " lists too few");
        std::this_thread::sleep_for(milliseconds(200));
    }
}

// A fresh daemon in `home` adds every torrent and stops, leaving them in its
// saved state for the desktop program to start on.
void save_torrents(ScalePeer& daemon, const fs::path& home, const std::vector<fs::path>& torrents)
{
    progress(fmt::format("{}: adding {} torrents for the saved state", daemon.name(), torrents.size()));
    daemon.reset(home);
    daemon.start();
    await_rpc(daemon, 0);
    daemon.add_all(torrents);
    await_rpc(daemon, torrents.size());
    // Until the adds are written out: a daemon stopped at once may lose some.
    std::this_thread::sleep_for(milliseconds(5'000));
    daemon.stop();
}

// ---- the scenarios ----

struct Row {
    std::string program;
    std::string mode;
    std::optional<Fill> start{};
    std::optional<Fill> adds{};
    Idle idle{};
    std::string failure{};
};

void print_rows(std::size_t size, const std::vector<Row>& rows)
{
    const Row* reference = nullptr;
    for (const Row& row : rows)
        if (row.program == "transmission-gtk" && row.failure.empty()) reference = &row;
    const auto ratio = [](std::optional<double> a, std::optional<double> b) -> std::string {
        if (!a || !b || *b <= 0) return "";
        return fmt::format(" ({:.2f}x)", *a / *b);
    };
    std::printf("\n%zu torrents (ratios against transmission-gtk in this run; [from the list's first sight])\n", size);
    std::printf("%-18s %-16s %-26s %-12s %-26s %-12s %-18s %-24s %s\n", "program", "mode", "start: listed s",
                "longest wait", "adds: listed s", "longest wait", "idle % of a core", "idle RSS [anon] MiB",
                "daemon idle %");
    for (const Row& row : rows) {
        if (!row.failure.empty()) {
            std::printf("%-18s %-16s %s\n", row.program.c_str(), row.mode.c_str(), row.failure.c_str());
            continue;
        }
        const auto seconds = [](const std::optional<Fill>& f) {
            if (!f) return std::string("-");
            if (!f->seconds) return fmt::format("stuck at {}", f->rows);
            return fmt::format("{:.2f} [{:.2f}]", *f->seconds, f->from_window.value_or(0));
        };
        const auto wait = [](const std::optional<Fill>& f) { return f ? fmt::format("{:.2f}", f->longest_wait) : "-"; };
        const auto fill_ratio = [&](const std::optional<Fill>& f, const std::optional<Fill>& r) {
            return ratio(f ? f->seconds : std::nullopt, r ? r->seconds : std::nullopt);
        };
        std::printf(
            "%-18s %-16s %-26s %-12s %-26s %-12s %-18s %-24s %s\n", row.program.c_str(), row.mode.c_str(),
            (seconds(row.start) + (reference ? fill_ratio(row.start, reference->start) : "")).c_str(),
            wait(row.start).c_str(),
            (seconds(row.adds) + (reference ? fill_ratio(row.adds, reference->adds) : "")).c_str(),
            wait(row.adds).c_str(),
            (!row.idle.measured ? std::string("-")
                                : fmt::format("{:.2f}", row.idle.gui_percent) +
                                      (reference ? ratio(row.idle.gui_percent, reference->idle.gui_percent) : ""))
                .c_str(),
            (!row.idle.measured ? std::string("-")
                                : fmt::format("{:.0f} [{:.0f}]", row.idle.gui_rss, row.idle.gui_anonymous) +
                                      (reference ? ratio(row.idle.gui_rss, reference->idle.gui_rss) : ""))
                .c_str(),
            row.idle.daemon_percent ? fmt::format("{:.2f}", *row.idle.daemon_percent).c_str() : "-");
    }
    std::fflush(stdout);
}

void run_ostrel(const Options& options, const std::vector<fs::path>& torrents, const fs::path& work,
                std::vector<Row>& rows)
{
    const std::size_t size = torrents.size();
    auto daemon = make_ostreld_peer(OSTRELD_PROGRAM);
    const fs::path home = work / "ostreld";
    const std::string gui = options.gtk.empty() ? program_path("ostrel-gtk") : options.gtk.front();

    const bool standalone = options.runs("start") || options.runs("standalone");
    if (standalone) save_torrents(*daemon, home, torrents);

    if (standalone) {
        const std::vector<std::string> guis = options.gtk.empty() ? std::vector<std::string>{gui} : options.gtk;
        write_json_config(home / "config" / "gtk3ui.conf", 1, ostrel_gtk_settings(true));
        for (int round = 0; round < options.repeat; ++round) {
            for (std::size_t which = 0; which < guis.size(); ++which) {
                const bool labelled = guis.size() > 1 || options.repeat > 1;
                Row row{"ostrel-gtk", labelled ? fmt::format("standalone {}:{}", round + 1, which + 1) : "standalone"};
                progress(fmt::format("ostrel-gtk standalone ({}): start on the saved state", guis[which]));
                const std::string log_name = labelled ? fmt::format("gtk-standalone-{}-{}.log", round + 1, which + 1)
                                                      : std::string("gtk-standalone.log");
                const XServer x(work);
                auto process = std::make_unique<ChildProcess>(
                    std::vector<std::string>{guis[which], "-c", (home / "config").string(), "-L", options.gtk_log},
                    work / log_name);
                ListProbe probe(process->pid());
                row.start = await_rows(probe, size, process->started());
                // The idle share once, at the last start.
                const bool last = round + 1 == options.repeat && which + 1 == guis.size();
                if (row.start->seconds && last)
                    row.idle = measure_idle(process->pid(), std::nullopt, options.settle_s, options.idle_s);
                process->stop(GUI_STOP_GRACE);
                rows.push_back(row);
            }
        }
    }

    {
        Row row{"ostrel-gtk", "thin client"};
        if (options.runs("start")) {
            progress("ostrel-gtk thin client: connect at start to ostreld holding the torrents");
            daemon->reuse(home);
            daemon->start();
            await_rpc(*daemon, size);
            const fs::path config = thin_client_config(work / "gtk-thin", home / "config");
            const XServer x(work);
            auto process = std::make_unique<ChildProcess>(
                std::vector<std::string>{gui, "-c", config.string(), "-L", options.gtk_log}, work / "gtk-thin.log");
            ListProbe probe(process->pid());
            row.start = await_rows(probe, size, process->started());
            if (row.start->seconds)
                row.idle = measure_idle(process->pid(), daemon->pid(), options.settle_s, options.idle_s);
            process->stop(GUI_STOP_GRACE);
            daemon->stop();
        }
        if (!options.runs("adds")) {
            if (options.runs("start")) rows.push_back(row);
            return;
        }

        progress("ostrel-gtk thin client: adds while connected");
        daemon->reset(work / "ostreld-adds");
        daemon->start();
        await_rpc(*daemon, 0);
        const fs::path adds_config = thin_client_config(work / "gtk-thin-adds", work / "ostreld-adds" / "config");
        const XServer x(work);
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{gui, "-c", adds_config.string(), "-L", options.gtk_log},
            work / "gtk-thin-adds.log");
        ListProbe adds_probe(process->pid());
        const Fill shown = await_rows(adds_probe, 0, process->started());
        if (shown.seconds) {
            // The connection is made once the window lists; a moment more
            // for the event interest to be registered.
            std::this_thread::sleep_for(milliseconds(2'000));
            const auto since = Clock::now();
            daemon->add_all(torrents);
            row.adds = await_rows(adds_probe, size, since);
        }
        process->stop(GUI_STOP_GRACE);
        daemon->stop();
        rows.push_back(row);
    }
}

void run_transmission(const Options& options, const std::vector<fs::path>& torrents, const fs::path& work,
                      std::vector<Row>& rows)
{
    const std::size_t size = torrents.size();
    Row row{"transmission-gtk", "standalone"};
    if (!on_path("transmission-gtk") || !on_path("transmission-daemon")) {
        row.failure = "not installed (scripts/install-bench-deps)";
        rows.push_back(row);
        return;
    }
    auto daemon = make_transmission_peer();
    if (options.runs("start")) {
        const fs::path home = work / "transmission";
        save_torrents(*daemon, home, torrents);

        progress("transmission-gtk: start on the saved state");
        prepare_transmission_gtk(home / "config");
        const XServer x(work);
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "GDK_GL=disable", "transmission-gtk", "-g", (home / "config").string()},
            work / "transmission-gtk.log");
        ListProbe probe(process->pid());
        row.start = await_rows(probe, size, process->started());
        if (row.start->seconds) row.idle = measure_idle(process->pid(), std::nullopt, options.settle_s, options.idle_s);
        process->stop(GUI_STOP_GRACE);
    }
    if (!options.runs("adds")) {
        rows.push_back(row);
        return;
    }

    progress("transmission-gtk: adds while running");
    daemon->reset(work / "transmission-adds");
    prepare_transmission_gtk(work / "transmission-adds" / "config");
    const XServer x(work);
    auto process =
        std::make_unique<ChildProcess>(std::vector<std::string>{"env", "GDK_GL=disable", "transmission-gtk", "-g",
                                                                (work / "transmission-adds" / "config").string()},
                                       work / "transmission-gtk-adds.log");
    ListProbe adds_probe(process->pid());
    const Fill shown = await_rows(adds_probe, 0, process->started());
    if (shown.seconds) {
        std::this_thread::sleep_for(milliseconds(2'000));
        const auto since = Clock::now();
        transmission_add_all(torrents, work / "transmission-adds" / "downloads");
        row.adds = await_rows(adds_probe, size, since);
    }
    process->stop(GUI_STOP_GRACE);
    rows.push_back(row);
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--sizes") {
            options.sizes.clear();
            for (const auto& s : split_commas(value())) options.sizes.push_back(std::stoul(s));
        } else if (arg == "--idle") {
            options.idle_s = std::stoi(value());
        } else if (arg == "--settle") {
            options.settle_s = std::stoi(value());
        } else if (arg == "--cache") {
            options.cache = value();
        } else if (arg == "--work") {
            options.work = value();
        } else if (arg == "--programs") {
            options.programs = split_commas(value());
        } else if (arg == "--gtk") {
            options.gtk = split_commas(value());
        } else if (arg == "--repeat") {
            options.repeat = std::max(1, std::stoi(value()));
        } else if (arg == "--gtk-log") {
            options.gtk_log = value();
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--scenarios") {
            options.scenarios = split_commas(value());
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parse(argc, argv);
        trace_answers = options.trace;
        const fs::path work = options.work.empty() ? fs::temp_directory_path() / "ostrel-bench-gtk" : options.work;
        fs::create_directories(work);
        ::unsetenv("NO_AT_BRIDGE");
        {
            // The accessibility library looks for its bus once, on the
            // first display; the programs' servers come and go after it.
            const XServer x(work);
            atspi_init();
        }
        atspi_set_timeout(120'000, 120'000);
        for (const std::size_t size : options.sizes) {
            const auto torrents = small_torrent_set(options.cache, size);
            std::vector<Row> rows;
            const fs::path size_work = work / std::to_string(size);
            for (const auto& program : options.programs) {
                try {
                    if (program == "ostrel-gtk")
                        run_ostrel(options, torrents, size_work, rows);
                    else if (program == "transmission-gtk")
                        run_transmission(options, torrents, size_work, rows);
                } catch (const std::exception& e) {
                    rows.push_back(Row{program, "", {}, {}, {}, e.what()});
                }
            }
            print_rows(size, rows);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gtk_list: %s\n", e.what());
        return 1;
    }
}
