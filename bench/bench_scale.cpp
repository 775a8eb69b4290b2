// ostreld at scale against the daemons users pick today, all measured the
// same way in the same run: transmission-daemon (RPC), qbittorrent-nox (Web
// API v2), a bare libtorrent session, and ostreld (client library).
//
// For each size: a fresh client adds every torrent file (no data, so
// nothing to check) until all are listed; it is stopped the way its user
// would stop it (timed until it is gone), then started again on that state
// and timed from exec until its API lists every torrent; its resident
// memory is read when idle, after the first full status list, right after
// the 50th (whose p50 at the client, decoding included, is the status
// figure) and once more after a quiet time: the daemon keeps what a status
// list cached until STALE_STATUS_SWEEP_DELAY after the last answer, then
// gives back what the lists left but the buffers it keeps for the next
// list, so only the last figure tells what answering leaves behind. Both
// figures are printed.
// The process's CPU time is read over a quiet span after the restart (its
// idle share of a core), over the 49 lists after the first (CPU per list),
// and for one more list after the quiet time (the first list after idle,
// which finds the cached statuses swept). Then one 1 GiB torrent is
// downloaded from one loopback libtorrent seeder in interleaved rounds,
// each round one download per client, each client fresh, each download
// compared byte for byte with the seeder's data. ostreld downloads a second
// time in each round with `enc_level` 0 (plaintext stream), so that the
// cost of its default encryption settings shows in the same run.
//
// Runs on loopback only, meant inside a private network namespace
// (scripts/bench-scale makes one). Every client it starts dies with it.
//
//     bench_scale [--sizes 1000,10000] [--download-runs 3] [--no-download]
//                 [--download-only]
//                 [--peers ostreld,transmission-daemon,qbittorrent-nox,bare]
//                 [--no-plaintext-variant]
//
// A peer "ostreld:PROGRAM" is another build of ostreld, named after its
// file, measured beside this one (a change's effect in one run).
//                 [--cache DIR] [--work DIR] [--add-timeout SECONDS]
//                 [--reuse-state] [--torrent-sets-only]
//
// With --reuse-state and a --work folder kept from an earlier run, a client
// whose added torrents were saved there starts on them instead of adding
// again: restart, memory and status rows only, for quick repeats.
//
// With --torrent-sets-only it makes the torrent set of each size in the
// cache, prints each set's folder and ends: other benchmarks (the browser
// page's) feed the same torrents to a daemon of their own.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scale_peer.hpp"
#include "bench/scale_process.hpp"
#include "bench/scale_torrent_set.hpp"
#include "ostrel/core/torrent_status_batch.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/memory_release.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::bench;
using std::chrono::milliseconds;

constexpr int STATUS_LISTS = 50;
// ostreld with a plaintext stream after its handshake, in the download rows.
const char* const PLAINTEXT_VARIANT = "ostreld enc_level 0";
constexpr milliseconds START_TIMEOUT{120'000};
// After the adds, before the stop: the figure is of the restart, not of
// adds a daemon still writes out (one stopped at once may lose some).
constexpr milliseconds SETTLE{5'000};
constexpr milliseconds DOWNLOAD_TIMEOUT{300'000};
// Quiet time before the idle memory figure.
constexpr milliseconds IDLE{5'000};
// The span over which the idle CPU share is read, right after that.
constexpr milliseconds IDLE_CPU_SPAN{10'000};
// Quiet time after the status lists before the last memory figure: the
// daemon's sweep of what the lists left, and a margin for its release.
const milliseconds QUIET_AFTER_LISTS =
    std::chrono::duration_cast<milliseconds>(ostrel::core::STALE_STATUS_SWEEP_DELAY) + milliseconds(5'000);

struct Options {
    std::vector<std::size_t> sizes{1000, 10000};
    int download_runs = 3;
    std::vector<std::string> peers{"transmission-daemon", "qbittorrent-nox", "bare", "ostreld"};
    fs::path cache = "bench-cache";
    fs::path work;
    double add_timeout = 0;  // 0: 120 s + 30 ms a torrent
    bool reuse_state = false;
    bool sets_only = false;
    bool plaintext_variant = true;
};

struct ScaleFigures {
    std::string failure;  // "not installed", or what went wrong
    std::optional<double> restart_s;
    std::optional<double> rss_idle;
    std::optional<double> rss_first;
    std::optional<double> rss_after;  // right after the 50th list
    std::optional<double> rss_quiet;  // after QUIET_AFTER_LISTS more
    std::optional<double> status_ms;
    // Share of one core while idle after the restart, in percent.
    std::optional<double> idle_cpu;
    // The process's CPU per status list, lists 2 to 50.
    std::optional<double> status_cpu_ms;
    // The list after the quiet time: from the request to the decoded
    // answer (in-process for bare libtorrent), and the process's CPU.
    std::optional<double> after_idle_ms;
    std::optional<double> after_idle_cpu_ms;
    // Page faults per list, lists 2 to 50, and for the list after the quiet
    // time: memory a list takes afresh, which on a virtual machine costs
    // tens of microseconds a 4 KiB page.
    std::optional<double> status_faults;
    std::optional<double> after_idle_faults;
    std::optional<double> add_s;
    std::optional<double> add_tail_ratio;
    // From the stop its user makes until the process is gone.
    std::optional<double> stop_s;
    std::string add_note;
};

struct DownloadFigures {
    std::string failure;
    std::vector<double> runs;
    std::optional<double> median;
};

void progress(const std::string& text)
{
    std::fprintf(stderr, "bench_scale: %s\n", text.c_str());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Polls until the peer lists `count` torrents; false at the deadline. Every
// 50 ms, as an impatient client would: asking back to back for the whole
// list (10,000 ids per answer) would itself load the daemon while it loads
// its torrents, and the figures would measure the poll.
bool await_listed(ScalePeer& peer, std::size_t count, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (const auto listed = peer.lists(count); listed && *listed) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

void start_and_await_api(ScalePeer& peer)
{
    peer.start();
    if (!await_listed(peer, 0, START_TIMEOUT)) throw std::runtime_error("its API did not answer");
}

// Written into a client's home once its adds were saved: how many it lists.
const char* const SAVED_STATE_MARK = "saved-state";

// Adds every torrent to a fresh client and stops it once all are saved;
// answers how many it listed.
std::size_t add_and_save(ScalePeer& peer, const std::vector<fs::path>& torrents, const fs::path& home,
                         milliseconds add_timeout, ScaleFigures& figures)
{
    const std::size_t n = torrents.size();
    peer.reset(home);
    start_and_await_api(peer);

    const auto add_start = Clock::now();
    peer.add_all(torrents);
    std::size_t expected = n;
    figures.add_tail_ratio = peer.add_tail_ratio();
    if (await_listed(peer, n, add_timeout)) {
        figures.add_s = seconds_since(add_start);
    } else {
        expected = peer.count();
        figures.add_note = fmt::format("> {:.0f} s ({} listed)", seconds_since(add_start), expected);
    }
    progress(fmt::format("{}: added {} in {}", peer.name(), expected,
                         figures.add_s ? fmt::format("{:.2f} s", *figures.add_s) : figures.add_note));
    std::this_thread::sleep_for(SETTLE);
    const auto stop_start = Clock::now();
    peer.stop();
    figures.stop_s = seconds_since(stop_start);
    progress(fmt::format("{}: stopped in {:.3f} s", peer.name(), *figures.stop_s));
    std::ofstream(home / SAVED_STATE_MARK) << expected;
    return expected;
}

ScaleFigures measure_scale(ScalePeer& peer, const std::vector<fs::path>& torrents, const fs::path& home,
                           milliseconds add_timeout, bool reuse_state, std::optional<double>* in_process_status_ms)
{
    ScaleFigures figures;
    std::size_t expected = 0;
    if (reuse_state && std::ifstream(home / SAVED_STATE_MARK) >> expected) {
        peer.reuse(home);
        figures.add_note = "(reused)";
    } else {
        expected = add_and_save(peer, torrents, home, add_timeout, figures);
    }

    peer.start();
    const milliseconds restart_timeout(120'000 + 20 * static_cast<long>(expected));
    if (!await_listed(peer, expected, restart_timeout))
        throw std::runtime_error(
            fmt::format("after its restart it listed {} of its {} torrents", peer.count(), expected));
    figures.restart_s = seconds_since(peer.started());
    progress(fmt::format("{}: restart {:.3f} s", peer.name(), *figures.restart_s));

    std::this_thread::sleep_for(IDLE);
    figures.rss_idle = resident_mib(peer.pid());
    const double idle_cpu_start = cpu_seconds(peer.pid());
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(IDLE_CPU_SPAN);
    figures.idle_cpu = (cpu_seconds(peer.pid()) - idle_cpu_start) / seconds_since(idle_start) * 100.0;

    auto list_all = [&] {
        const std::size_t listed = peer.status_all();
        if (listed != expected) throw std::runtime_error(fmt::format("a status list had {} torrents", listed));
    };
    std::vector<double> took;
    double lists_cpu_start = 0;
    double lists_faults_start = 0;
    for (int i = 0; i < STATUS_LISTS; ++i) {
        const auto start = Clock::now();
        list_all();
        took.push_back(seconds_since(start) * 1000.0);
        // Tells a one-time step (caches filled by the first list) from
        // growth with every list.
        if (i == 0) {
            figures.rss_first = resident_mib(peer.pid());
            lists_cpu_start = cpu_seconds(peer.pid());
            lists_faults_start = minor_faults(peer.pid());
        }
    }
    figures.status_cpu_ms = (cpu_seconds(peer.pid()) - lists_cpu_start) / (STATUS_LISTS - 1) * 1000.0;
    figures.status_faults = (minor_faults(peer.pid()) - lists_faults_start) / (STATUS_LISTS - 1);
    figures.rss_after = resident_mib(peer.pid());
    if (peer.status_at_client())
        figures.status_ms = median(took);
    else
        *in_process_status_ms = median(took);
    std::this_thread::sleep_for(QUIET_AFTER_LISTS);
    figures.rss_quiet = resident_mib(peer.pid());

    const double after_idle_cpu_start = cpu_seconds(peer.pid());
    const double after_idle_faults_start = minor_faults(peer.pid());
    const auto after_idle_start = Clock::now();
    list_all();
    figures.after_idle_ms = seconds_since(after_idle_start) * 1000.0;
    figures.after_idle_cpu_ms = (cpu_seconds(peer.pid()) - after_idle_cpu_start) * 1000.0;
    figures.after_idle_faults = minor_faults(peer.pid()) - after_idle_faults_start;
    // Stopped as its user would: a later run with --reuse-state restarts on
    // this state, and a daemon killed here would start that run as after a
    // crash (ostreld archives its state files first), not a cold restart.
    peer.stop();
    return figures;
}

// One download on a fresh client with an empty download folder, and a
// fresh seeder: one that served a client before remembers its address as a
// seed and will not dial it again. Answers the seconds from the add until
// the client tells it finished; once the client has stopped, its file is
// compared with the seeder's.
double download_once(ScalePeer& peer, const BigTorrent& big, const std::string& seeder_program, const fs::path& home)
{
    peer.reset(home);
    ChildProcess seeder({seeder_program, "seed", big.torrent.string(), big.data_dir.string()}, home / "seeder.log",
                        true);
    if (!seeder.await_line("seeding on port", START_TIMEOUT)) throw std::runtime_error("the seeder did not start");
    start_and_await_api(peer);
    const auto start = Clock::now();
    const std::string id = peer.add_download(big.torrent);
    auto dialled = Clock::time_point{};
    bool done = false;
    while (!done && Clock::now() - start < DOWNLOAD_TIMEOUT) {
        // A dial that lands before the torrent is active is refused;
        // the seeder dials again until the download runs.
        if (Clock::now() - dialled > milliseconds(1000)) {
            seeder.send_line(fmt::format("dial {}", CLIENT_PEER_PORT));
            dialled = Clock::now();
        }
        done = peer.finished(id);
        if (!done) std::this_thread::sleep_for(milliseconds(20));
    }
    const double seconds = seconds_since(start);
    if (!done) throw std::runtime_error(fmt::format("it did not finish in {:.0f} s", seconds));
    // Stopped the way its user would: a finished torrent may still have
    // writes queued (its pieces are hashed before they reach the file),
    // which a kill would lose.
    peer.stop();
    const fs::path file = big.data_dir / "bench-1GiB.bin";
    if (!same_contents(file, peer.downloads() / file.filename()))
        throw std::runtime_error("its file differs from the seeder's");
    fs::remove_all(home);
    return seconds;
}

// ---- printing ----

std::string cell(const std::optional<double>& value, const char* format, const std::string& failure,
                 const std::string& note = {})
{
    if (!failure.empty()) return failure.size() > 22 ? "failed" : failure;
    if (!note.empty()) return note;
    if (!value) return "-";
    return fmt::format(fmt::runtime(format), *value);
}

struct Row {
    std::string title;
    std::function<std::optional<double>(const ScaleFigures&)> value;
    const char* format;
    // Whether ostreld's figure meets the target, and the target's text.
    std::function<std::string(const ScaleFigures& ostrel, const std::map<std::string, ScaleFigures>& all)> target;
};

std::string met(bool ok, const std::string& text)
{
    return fmt::format("{} ({})", text, ok ? "met" : "missed");
}

std::vector<Row> rows_for(std::size_t n)
{
    const bool big = n >= 10000, small = n == 1000;
    auto limit = [](std::optional<double> ScaleFigures::*field, double bound, std::string text, bool applies) {
        return [=](const ScaleFigures& o, const std::map<std::string, ScaleFigures>&) -> std::string {
            if (!applies) return "";
            const auto v = o.*field;
            return v ? met(*v <= bound, text) : text;
        };
    };
    // The bound as a multiple of the bare session's figure in the same run.
    auto against_bare = [](std::optional<double> ScaleFigures::*field, double times, bool applies) {
        return [=](const ScaleFigures& o, const std::map<std::string, ScaleFigures>& all) -> std::string {
            const auto bare = all.find("bare libtorrent");
            if (!(o.*field) || bare == all.end() || !(bare->second.*field) || *(bare->second.*field) <= 0) return "";
            const double ratio = *(o.*field) / *(bare->second.*field);
            const std::string text = fmt::format("{:.2f}x bare", ratio);
            return applies ? met(ratio <= times, fmt::format("{} ≤ {:.1f}x", text, times)) : text;
        };
    };
    return {
        {"cold restart until every torrent is listed", [](const ScaleFigures& f) { return f.restart_s; }, "{:.3f} s",
         limit(&ScaleFigures::restart_s, big ? 1.5 : 0.2, big ? "≤ 1.5 s" : "≤ 0.2 s", big || small)},
        {"resident memory, idle after restart", [](const ScaleFigures& f) { return f.rss_idle; }, "{:.1f} MiB",
         [=](const ScaleFigures& o, const std::map<std::string, ScaleFigures>& all) -> std::string {
             if (small) return o.rss_idle ? met(*o.rss_idle <= 40, "≤ 40 MiB") : "≤ 40 MiB";
             if (!big) return "";
             const auto bare = all.find("bare libtorrent");
             if (!o.rss_idle || bare == all.end() || !bare->second.rss_idle) return "≤ 1.3x bare libtorrent";
             return met(*o.rss_idle <= 1.3 * *bare->second.rss_idle, "≤ 1.3x bare libtorrent");
         }},
        {"resident memory after the first full status list", [](const ScaleFigures& f) { return f.rss_first; },
         "{:.1f} MiB", [](const ScaleFigures&, const std::map<std::string, ScaleFigures>&) { return std::string(); }},
        {"resident memory right after 50 full status lists", [](const ScaleFigures& f) { return f.rss_after; },
         "{:.1f} MiB",
         [=](const ScaleFigures& o, const std::map<std::string, ScaleFigures>&) -> std::string {
             if (!big || !o.rss_after || !o.rss_idle) return "";
             return fmt::format("{:+.1f}% of idle", (*o.rss_after / *o.rss_idle - 1) * 100);
         }},
        {fmt::format("resident memory {} s after the 50th list",
                     std::chrono::duration_cast<std::chrono::seconds>(QUIET_AFTER_LISTS).count()),
         [](const ScaleFigures& f) { return f.rss_quiet; }, "{:.1f} MiB",
         [=](const ScaleFigures& o, const std::map<std::string, ScaleFigures>&) -> std::string {
             if (!big) return "";
             if (!o.rss_quiet || !o.rss_idle) return "flat (±5%)";
             const double change = (*o.rss_quiet / *o.rss_idle - 1) * 100;
             return met(std::abs(change) <= 5, fmt::format("flat ±5%: {:+.1f}%", change));
         }},
        {"status of every torrent, 20 keys, p50 at the client", [](const ScaleFigures& f) { return f.status_ms; },
         "{:.1f} ms", limit(&ScaleFigures::status_ms, big ? 100 : 10, big ? "≤ 100 ms" : "≤ 10 ms", big || small)},
        {"CPU of the process per status list (lists 2-50)", [](const ScaleFigures& f) { return f.status_cpu_ms; },
         "{:.1f} ms", against_bare(&ScaleFigures::status_cpu_ms, big ? 1.5 : 2.0, big || small)},
        {"first status list after idle (bare: in-process)", [](const ScaleFigures& f) { return f.after_idle_ms; },
         "{:.1f} ms", against_bare(&ScaleFigures::after_idle_ms, big ? 1.2 : 2.0, big || small)},
        {"CPU of the process for that list", [](const ScaleFigures& f) { return f.after_idle_cpu_ms; }, "{:.1f} ms",
         against_bare(&ScaleFigures::after_idle_cpu_ms, big ? 1.2 : 2.0, big || small)},
        {"page faults of the process per status list (lists 2-50)",
         [](const ScaleFigures& f) { return f.status_faults; }, "{:.0f}",
         [](const ScaleFigures&, const std::map<std::string, ScaleFigures>&) { return std::string(); }},
        {"page faults of the process for the list after idle",
         [](const ScaleFigures& f) { return f.after_idle_faults; }, "{:.0f}",
         [](const ScaleFigures&, const std::map<std::string, ScaleFigures>&) { return std::string(); }},
        {"idle CPU after restart, share of one core", [](const ScaleFigures& f) { return f.idle_cpu; }, "{:.2f} %",
         against_bare(&ScaleFigures::idle_cpu, 1.0, false)},
        {fmt::format("adding all {} (torrent files, no data) until listed", n),
         [](const ScaleFigures& f) { return f.add_s; }, "{:.2f} s", limit(&ScaleFigures::add_s, 3, "≤ 3 s", big)},
        {"clean stop until the process is gone", [](const ScaleFigures& f) { return f.stop_s; }, "{:.3f} s",
         limit(&ScaleFigures::stop_s, 1, "≤ 1 s", big)},
        // Adds must not slow down with what the daemon already holds.
        {"adding: the last 1,000 against the first 1,000", [](const ScaleFigures& f) { return f.add_tail_ratio; },
         "{:.2f}x", limit(&ScaleFigures::add_tail_ratio, 1.2, "≤ 1.2x", n >= 2000)},
    };
}

constexpr int TITLE_WIDTH = 56;
constexpr int CELL_WIDTH = 22;

void print_scale_table(std::size_t n, const std::vector<std::string>& order,
                       const std::map<std::string, ScaleFigures>& all, std::optional<double> in_process_status_ms)
{
    std::printf("\n%zu torrents (single-file v1, no trackers, private network namespace)\n", n);
    std::printf("%-*s", TITLE_WIDTH, "work");
    for (const auto& name : order) std::printf(" %-*s", CELL_WIDTH, name.c_str());
    std::printf(" %-14s %s\n", "ostreld/best", "ostreld target");
    const auto ostrel = all.find("ostreld");
    for (const auto& row : rows_for(n)) {
        std::printf("%-*s", TITLE_WIDTH, row.title.c_str());
        std::optional<double> best;
        for (const auto& name : order) {
            const ScaleFigures& f = all.at(name);
            const bool is_add = row.title.rfind("adding", 0) == 0;
            std::printf(" %-*s", CELL_WIDTH,
                        cell(row.value(f), row.format, f.failure, is_add ? f.add_note : std::string()).c_str());
            const auto v = row.value(f);
            if (name != "ostreld" && f.failure.empty() && v && (!best || *v < *best)) best = v;
        }
        std::string ratio = "-", target;
        if (ostrel != all.end() && ostrel->second.failure.empty()) {
            const auto v = row.value(ostrel->second);
            if (v && best && *best > 0) ratio = fmt::format("{:.2f}x", *v / *best);
            target = row.target(ostrel->second, all);
        }
        std::printf(" %-14s %s\n", ratio.c_str(), target.c_str());
    }
    if (in_process_status_ms)
        std::printf("(bare libtorrent has no client: its in-process get_torrent_status of all, p50, %.1f ms)\n",
                    *in_process_status_ms);
    for (const auto& name : order)
        if (all.at(name).failure.size() > 22)
            std::printf("%s failed: %s\n", name.c_str(), all.at(name).failure.c_str());
}

void print_download_table(const std::vector<std::string>& order, const std::map<std::string, DownloadFigures>& all,
                          int runs)
{
    std::printf(
        "\nDownload of one 1 GiB torrent (1 MiB pieces) from one loopback libtorrent seeder, median of %d "
        "interleaved rounds, each download compared with the seeder's file\n",
        runs);
    std::printf("%-22s %-30s %-12s %s\n", "client", "runs", "median", "ostreld/it");
    const auto ostrel = all.find("ostreld");
    std::optional<double> ostrel_median;
    if (ostrel != all.end()) ostrel_median = ostrel->second.median;
    for (const auto& name : order) {
        const DownloadFigures& f = all.at(name);
        if (!f.failure.empty()) {
            std::printf("%-22s %s\n", name.c_str(), f.failure.c_str());
            continue;
        }
        std::string runs_text;
        for (double r : f.runs) runs_text += fmt::format("{:.2f} ", r);
        const std::string ratio =
            ostrel_median && f.median && name != "ostreld" ? fmt::format("{:.2f}x", *ostrel_median / *f.median) : "";
        std::printf("%-22s %-30s %-12s %s\n", name.c_str(), runs_text.c_str(),
                    fmt::format("{:.2f} s", f.median.value_or(0)).c_str(), ratio.c_str());
    }
    const auto bare = all.find("bare libtorrent");
    if (ostrel_median && bare != all.end() && bare->second.median) {
        bool ahead = true;
        for (const auto& [name, f] : all)
            if (name != "ostreld" && name != "bare libtorrent" && name != PLAINTEXT_VARIANT && f.median &&
                *f.median <= *ostrel_median)
                ahead = false;
        const bool within = *ostrel_median <= 1.05 * *bare->second.median;
        std::printf("ostreld target: within 5%% of bare libtorrent (%s), ahead of every daemon (%s)\n",
                    within ? "met" : "missed", ahead ? "met" : "missed");
    }
}

// ---- running ----

std::unique_ptr<ScalePeer> make_peer(const std::string& key)
{
    if (key == "ostreld") return make_ostreld_peer(OSTRELD_PROGRAM);
    // Another build of ostreld, measured beside this one.
    if (key.rfind("ostreld:", 0) == 0) {
        const fs::path program = key.substr(8);
        return make_ostreld_peer(program.string(), "ostreld " + program.filename().string());
    }
    if (key == "transmission-daemon") return make_transmission_peer();
    if (key == "qbittorrent-nox") return make_qbittorrent_peer();
    if (key == "bare") return make_bare_libtorrent_peer(LT_SESSION_PROGRAM);
    throw std::invalid_argument("unknown peer " + key);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--sizes") {
            o.sizes.clear();
            for (const auto& s : split_commas(value())) o.sizes.push_back(std::stoul(s));
        } else if (arg == "--download-runs") {
            o.download_runs = std::stoi(value());
        } else if (arg == "--no-download") {
            o.download_runs = 0;
        } else if (arg == "--download-only") {
            o.sizes.clear();
        } else if (arg == "--no-plaintext-variant") {
            o.plaintext_variant = false;
        } else if (arg == "--peers") {
            o.peers = split_commas(value());
        } else if (arg == "--cache") {
            o.cache = value();
        } else if (arg == "--work") {
            o.work = value();
        } else if (arg == "--reuse-state") {
            o.reuse_state = true;
        } else if (arg == "--torrent-sets-only") {
            o.sets_only = true;
        } else if (arg == "--add-timeout") {
            o.add_timeout = std::stod(value());
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    return o;
}

int run(const Options& options)
{
    std::vector<std::unique_ptr<ScalePeer>> peers;
    std::vector<std::string> order;
    for (const auto& key : options.peers) {
        peers.push_back(make_peer(key));
        order.push_back(peers.back()->name());
    }
    fs::create_directories(options.cache);
    fs::create_directories(options.work);
    // The client pins each daemon's certificate by address and port in its
    // configuration folder. In the user's folder a later run's daemon, with
    // a new certificate on a port an earlier one used, would be refused.
    const fs::path client_config = options.work / "client";
    fs::create_directories(client_config);
    if (!ostrel::set_config_dir(client_config.string()))
        throw std::runtime_error("cannot use " + client_config.string() + " as the client's configuration folder");
    for (const std::size_t n : options.sizes) {
        progress(fmt::format("making {} torrents (cached in {})", n, options.cache.string()));
        const auto torrents = small_torrent_set(options.cache, n);
        if (options.sets_only) {
            std::printf("%s\n", fs::absolute(torrents.front().parent_path()).c_str());
            continue;
        }
        const milliseconds add_timeout(static_cast<long>(
            1000 * (options.add_timeout > 0 ? options.add_timeout : 120 + 0.03 * static_cast<double>(n))));
        std::map<std::string, ScaleFigures> figures;
        std::optional<double> in_process_status_ms;
        for (auto& peer : peers) {
            ScaleFigures& f = figures[peer->name()];
            f.failure = peer->missing();
            if (!f.failure.empty()) continue;
            progress(fmt::format("{} torrents: {}", n, peer->name()));
            try {
                f = measure_scale(*peer, torrents, options.work / fmt::format("{}-{}", peer->name(), n), add_timeout,
                                  options.reuse_state, &in_process_status_ms);
            } catch (const std::exception& e) {
                f = ScaleFigures{};
                f.failure = e.what();
                progress(fmt::format("{} failed: {}\n{}", peer->name(), e.what(), peer->log_tail()));
            }
            peer->kill();
        }
        print_scale_table(n, order, figures, in_process_status_ms);
        std::fflush(stdout);
    }

    if (options.download_runs <= 0 || options.sets_only) return 0;
    progress("making the 1 GiB torrent");
    const BigTorrent big = big_torrent(options.cache);
    if (options.plaintext_variant && std::ranges::find(options.peers, std::string("ostreld")) != options.peers.end()) {
        peers.push_back(make_ostreld_peer(OSTRELD_PROGRAM, PLAINTEXT_VARIANT, {{"enc_level", 0}}));
        order.push_back(peers.back()->name());
    }
    std::map<std::string, DownloadFigures> downloads;
    for (auto& peer : peers) downloads[peer->name()].failure = peer->missing();
    // Rounds rather than one client's runs in a row: the machine's load
    // drifts, and each round gives every client the same share of it.
    for (int round = 0; round < options.download_runs; ++round) {
        for (auto& peer : peers) {
            DownloadFigures& f = downloads[peer->name()];
            if (!f.failure.empty()) continue;
            try {
                const double seconds = download_once(*peer, big, LT_SESSION_PROGRAM,
                                                     options.work / fmt::format("{}-download", peer->name()));
                f.runs.push_back(seconds);
                progress(fmt::format("{}: download round {} {:.2f} s", peer->name(), round + 1, seconds));
            } catch (const std::exception& e) {
                f.failure = fmt::format("failed in round {}: {}", round + 1, e.what());
                progress(fmt::format("{} failed: {}\n{}", peer->name(), e.what(), peer->log_tail()));
            }
            peer->kill();
        }
    }
    for (auto& [name, f] : downloads)
        if (f.failure.empty() && !f.runs.empty()) f.median = median(f.runs);
    print_download_table(order, downloads, options.download_runs);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The client side is set up as the project's client programs set
    // themselves up.
    ostrel::tune_allocator();
    try {
        Options options = parse(argc, argv);
        bool own_work = false;
        if (options.work.empty()) {
            std::string pattern = (fs::temp_directory_path() / "ostrel-bench-scale-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
            options.work = pattern;
            own_work = true;
        }
        const int rc = run(options);
        if (own_work) fs::remove_all(options.work);
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_scale: %s\n", e.what());
        return 1;
    }
}
