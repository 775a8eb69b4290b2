// The console's screens on a real terminal against a real daemon: ostrel-
// console runs in a tmux pane of its own, a real ostreld holds torrents
// that seed, wait or download on loopback, and each test walks through one
// screen as a person would, typing keys and reading the pane. Every step
// waits for what it expects to see and keeps that capture in
// <build>/artefacts/console/screens/<step>.txt; what the keys should have
// done to torrents is checked on the daemon through the client library.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"
#ifdef OSTREL_CONSOLE_PROGRAM
#include "tests/support/tmux_session.hpp"
#endif

namespace ostrel {
namespace {

#ifndef OSTREL_CONSOLE_PROGRAM
TEST(ConsoleScreens, NeedsTheConsoleProgram)
{
    GTEST_SKIP() << "ostrel-console is not part of this build";
}
#else

namespace fs = std::filesystem;
using test::display_width;
using test::TorrentFile;

constexpr int SCREENS_COLS = 120;
constexpr int SCREENS_ROWS = 40;
constexpr std::int64_t KIB = 1024;
// Terminal colour numbers of the console's colour names.
constexpr int BLACK = 0;
constexpr int GREEN = 2;
constexpr int BLUE = 4;
constexpr int CYAN = 6;
constexpr int WHITE = test::TERM_WHITE;

// An account of the daemon's other than the one the console could take
// from a local auth file: the host entry has to carry it.
const std::string SCREENS_USER = "tester";
const std::string SCREENS_PASSWORD = "tester-secret";
const std::string WRONG_PASSWORD = "not-the-password";

enum class Start { SEEDING, WAITING, PAUSED };
// The state each start settles in, in the order of Start.
constexpr std::array<const char*, 3> SETTLED{"Seeding", "Downloading", "Paused"};

struct ScreensPlanned {
    const char* name;
    std::int64_t size;
    Start start;
};

// Names that no sidebar label, column title or other text of the screens
// holds, none a part of another; their orders by name (letter case
// ignored), by size and by queue all differ.
const std::vector<ScreensPlanned> SCREENS_PLANNED{
    {"alpha-notes", 96 * KIB, Start::SEEDING},     {"Bravo-tracks", 320 * KIB, Start::SEEDING},
    {"delta-maps", 256 * KIB, Start::WAITING},     {"Echo-logs", 64 * KIB, Start::PAUSED},
    {"charlie-photos", 192 * KIB, Start::WAITING},
};
// Added later, while the console runs.
const ScreensPlanned LATE{"foxtrot-extra", 48 * KIB, Start::SEEDING};
// The peer serves this one slowly, so that its progress is seen moving.
const std::string FED = "delta-maps";

std::vector<std::string> names_of(const std::vector<ScreensPlanned>& planned)
{
    std::vector<std::string> names;
    for (const auto& p : planned) names.emplace_back(p.name);
    return names;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

using Screen = test::PaneScreen;

class ConsoleScreens : public test::DaemonTorrentTest, protected test::PaneSteps {
protected:
    const fs::path console_config = dir / "console";
    std::map<std::string, std::string> ids;
    std::map<std::string, TorrentFile> files;
    std::unique_ptr<test::LibtorrentSeeder> peer;

    void TearDown() override
    {
        pane.reset();
        peer.reset();
        DaemonTorrentTest::TearDown();
    }

    // ----- the daemon and its torrents -----

    TorrentFile make(const ScreensPlanned& planned, unsigned seed)
    {
        return make_planned_torrent(planned.name, planned.size, seed, planned.start == Start::SEEDING);
    }

    std::string add(const ScreensPlanned& planned)
    {
        const TorrentFile& file = files.at(planned.name);
        const std::string id =
            add_torrent_file(file, planned.start == Start::PAUSED ? Map{{"add_paused", true}} : Map{});
        ids[planned.name] = id;
        return id;
    }

    // The daemon with the planned torrents settled: seeding, waiting for a
    // peer (or, with `with_peer`, the fed one downloading slowly) or paused.
    void prepare(bool with_peer = false)
    {
        unsigned seed = 1;
        for (const ScreensPlanned& planned : SCREENS_PLANNED) files.emplace(planned.name, make(planned, seed++));
        files.emplace(LATE.name, make(LATE, seed++));
        if (with_peer) {
            // 256 KiB at 8 KiB/s: half a minute of visible progress.
            peer = std::make_unique<test::LibtorrentSeeder>(std::vector{std::pair{files.at(FED).path, source}},
                                                            dir / "peer.txt", 8 * 1024);
            tracker.set_peers({peer->port()});
        }
        start_daemon();
        call("core.create_account", {SCREENS_USER, SCREENS_PASSWORD, "ADMIN"});
        for (const ScreensPlanned& planned : SCREENS_PLANNED) add(planned);
        for (const ScreensPlanned& planned : SCREENS_PLANNED)
            ASSERT_TRUE(await_state(ids.at(planned.name), SETTLED[static_cast<std::size_t>(planned.start)]));
    }

    std::vector<std::string> session_ids()
    {
        std::vector<std::string> out;
        const Value answer = call("core.get_session_state");
        for (const auto& id : answer.as_list()) out.push_back(id.as_string());
        return out;
    }

    // Asks the daemon again and again until `done` holds; false when the
    // time ran out. Used where the keys sent leave no event to wait for.
    bool eventually(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + test::E2E_TIMEOUT;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::int64_t queue_of(const std::string& name) { return status(ids.at(name), {"queue"}).at("queue").as_int(); }

    // The planned names in the order the torrent list shows them with its
    // default settings: unfinished torrents first, each group by queue
    // position, then by name.
    std::vector<std::string> queue_order()
    {
        std::vector<std::pair<std::string, Map> > rows;
        for (const ScreensPlanned& planned : SCREENS_PLANNED)
            rows.emplace_back(planned.name, status(ids.at(planned.name), {"queue", "progress", "name"}));
        const auto lower = [](std::string text) {
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            return text;
        };
        std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
            const bool a_done = a.second.at("progress").as_float() == 100.0;
            const bool b_done = b.second.at("progress").as_float() == 100.0;
            if (a_done != b_done) return b_done;
            const auto qa = a.second.at("queue").as_int(), qb = b.second.at("queue").as_int();
            if (qa != qb) return qa < qb;
            return lower(a.first) < lower(b.first);
        });
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.first);
        return out;
    }

    // ----- the console in its pane -----

    std::string log() const override { return test::read_file(console_config / "console.log"); }

    // A host list holding the daemon with the test account, so that a test
    // can connect without going through the add dialog.
    void write_host_list()
    {
        fs::create_directories(console_config);
        std::ofstream(console_config / "hostlist.conf")
            << R"({"file": 3, "format": 1})"
            << "\n"
            << fmt::format(R"({{"hosts": [["0123456789abcdef0123456789abcdef", "127.0.0.1", {}, "{}", "{}"]]}})",
                           daemon->port(), SCREENS_USER, SCREENS_PASSWORD);
    }

    void open_console(bool with_host = true)
    {
        if (with_host) write_host_list();
        fs::create_directories(console_config);
        const std::string command = "LANG=C.UTF-8 " + test::shell_quoted(test::CONSOLE_PROGRAM.string()) + " -c " +
                                    test::shell_quoted(console_config.string()) + " --loglevel=debug -l " +
                                    test::shell_quoted((console_config / "console.log").string()) +
                                    "; echo \"EXIT=$?\"";
        pane = std::make_unique<test::TmuxSession>(command, SCREENS_COLS, SCREENS_ROWS);
    }

    bool lists_all(const Screen& s, const std::vector<std::string>& names) const
    {
        auto shown = s.listed(names);
        std::sort(shown.begin(), shown.end());
        auto wanted = names;
        std::sort(wanted.begin(), wanted.end());
        return shown == wanted;
    }

    std::string host_line() const { return fmt::format("127.0.0.1:{}", daemon->port()); }

    // Connects from the connection manager to the host of the host list,
    // closes the welcome popup and waits for the list of torrents.
    void connect(const std::string& prefix)
    {
        ASSERT_TRUE(step(prefix + "_host_list", [&](const Screen& s) {
            return s.shows("Select Host") && s.shows(host_line() + " [Online]");
        }));
        keys({"Enter"});
        ASSERT_TRUE(step(prefix + "_welcome", [](const Screen& s) { return s.shows("Welcome to Ostrel"); }));
        keys({"Escape"});
        ASSERT_TRUE(step(prefix + "_torrent_list", [&](const Screen& s) {
            return !s.shows("Welcome to Ostrel") && lists_all(s, names_of(SCREENS_PLANNED));
        }));
    }

    void open_and_connect(const std::string& prefix)
    {
        open_console();
        connect(prefix);
    }

    // The header line of the torrent table.
    std::optional<std::size_t> header_row(const Screen& s) const
    {
        for (std::size_t i = 0; i < s.lines.size(); ++i)
            if (s.lines[i].find("Name") != std::string::npos && s.lines[i].find("Size") != std::string::npos) return i;
        return std::nullopt;
    }
    // The column title the header shows in the sort colours (black on green).
    bool sorted_by(const Screen& s, const std::string& title) const
    {
        const auto row = header_row(s);
        if (!row || *row >= s.escaped_lines.size()) return false;
        const auto style = test::style_at(s.escaped_lines[*row], title);
        return style && style->bg == GREEN && style->fg == BLACK;
    }
};

// ----- connection manager -----

TEST_F(ConsoleScreens, TheConnectionManagerAddsAHostRefusesAWrongPasswordAndConnects)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_console(false);
    // A fresh configuration folder lists the default local daemon, where
    // nothing listens.
    ASSERT_TRUE(step("manager_host_list", [](const Screen& s) {
        return s.shows("Select Host") && s.shows("'Q'=Quit, 'a'=Add Host, 'D'=Delete Host") &&
               s.shows("127.0.0.1:58846 [Offline]");
    }));

    const auto add_host = [&](const std::string& name, const std::string& password) {
        keys({"a"});
        ASSERT_TRUE(step(name + "_form", [](const Screen& s) {
            return s.shows("Add Host") && s.shows("Hostname:") && s.shows("Port:") && s.shows("Username:") &&
                   s.shows("Password:");
        }));
        type("127.0.0.1");
        keys({"Down"});
        type(std::to_string(daemon->port()));
        keys({"Down"});
        type(SCREENS_USER);
        keys({"Down"});
        type(password);
        // Something stands for each character of the password, on the
        // label's row or the row below it.
        ASSERT_TRUE(step(name + "_form_filled", [&](const Screen& s) {
            const auto row = s.line_of("Password:");
            if (!row || *row + 1 >= s.lines.size() || !s.shows(std::to_string(daemon->port())) ||
                !s.shows(SCREENS_USER))
                return false;
            const std::string drawn = s.lines[*row].substr(s.lines[*row].find("Password:") + 9) + s.lines[*row + 1];
            return static_cast<std::size_t>(std::count_if(drawn.begin(), drawn.end(), [](char c) {
                       return c > ' ' && c < 127 && c != '[' && c != ']';
                   })) >= password.size();
        }));
        EXPECT_FALSE(screen.shows(password)) << "the password is drawn in clear:\n" << screen.text;
        keys({"Enter"});
        ASSERT_TRUE(step(name + "_listed", [&](const Screen& s) {
            return s.shows("Select Host") && !s.shows("Hostname:") && s.shows(host_line() + " [Online]");
        }));
    };
    const std::vector<std::string> hosts{"127.0.0.1:58846 [", host_line() + " ["};

    ASSERT_NO_FATAL_FAILURE(add_host("manager_wrong_password", WRONG_PASSWORD));
    ASSERT_TRUE(select("manager_wrong_host_selected", hosts, hosts[1]));
    keys({"Enter"});
    ASSERT_TRUE(step("manager_refused", [](const Screen& s) { return s.shows("Failed to connect!"); }));
    keys({"Escape"});
    ASSERT_TRUE(step("manager_refusal_closed",
                     [](const Screen& s) { return s.shows("Select Host") && !s.shows("Failed to connect!"); }));

    // The refused entry goes, and comes back with the right password.
    ASSERT_TRUE(select("manager_refused_host_selected", hosts, hosts[1]));
    keys({"D"});
    ASSERT_TRUE(step("manager_deleted", [&](const Screen& s) {
        return s.shows("Select Host") && s.shows(hosts[0]) && !s.shows(hosts[1]);
    }));
    ASSERT_NO_FATAL_FAILURE(add_host("manager_right_password", SCREENS_PASSWORD));
    ASSERT_TRUE(select("manager_host_selected", hosts, hosts[1]));
    keys({"Enter"});
    ASSERT_TRUE(step("manager_welcome", [](const Screen& s) { return s.shows("Welcome to Ostrel"); }));
    keys({"Escape"});
    ASSERT_TRUE(step("manager_connected", [&](const Screen& s) {
        return !s.shows("Welcome to Ostrel") && lists_all(s, names_of(SCREENS_PLANNED));
    }));

    // Back on the connection manager, the host is the connected one.
    keys({"C"});
    ASSERT_TRUE(step("manager_shows_connected",
                     [&](const Screen& s) { return s.shows("Select Host") && s.shows(host_line() + " [Connected]"); }));
    const std::string written = log();
    EXPECT_EQ(written.find(SCREENS_PASSWORD), std::string::npos) << "the password reached the log";
    EXPECT_EQ(written.find(WRONG_PASSWORD), std::string::npos) << "the password reached the log";
}

// ----- torrent list -----

TEST_F(ConsoleScreens, TheTorrentListFillsAndFollowsTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(prepare(true));
    ASSERT_NO_FATAL_FAILURE(open_and_connect("list"));
    const auto all = names_of(SCREENS_PLANNED);

    // State colours: seeding cyan, downloading green, paused without one.
    ASSERT_TRUE(step("list_state_colours", [&](const Screen& s) {
        const auto seeding = s.style("alpha-notes");
        const auto waiting = s.style("charlie-photos");
        const auto paused = s.style("Echo-logs");
        return seeding && seeding->fg == CYAN && waiting && waiting->fg == GREEN && paused && paused->fg != GREEN &&
               paused->fg != CYAN;
    }));
    EXPECT_TRUE(sorted_by(screen, "#")) << screen.text;
    EXPECT_EQ(screen.listed(all), queue_order());

    // The fed torrent's progress moves on screen, one answer after another.
    const std::regex partial(FED + ".*\\s([1-9][0-9]?(\\.[0-9]+)?)%");
    ASSERT_TRUE(step("list_progress_moves", [&](const Screen& s) { return std::regex_search(s.text, partial); }));
    peer.reset();

    // Changes made elsewhere reach the list: a pause and a new torrent.
    call("core.pause_torrents", {List{ids.at("charlie-photos")}});
    ASSERT_TRUE(step("list_follows_pause", [](const Screen& s) {
        const auto style = s.style("charlie-photos");
        return style && style->fg != GREEN;
    }));
    add(LATE);
    ASSERT_TRUE(step("list_follows_add", [&](const Screen& s) { return s.listed({LATE.name}).size() == 1; }));
}

TEST_F(ConsoleScreens, EachColumnSortsTheList)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("sort"));
    const auto all = names_of(SCREENS_PLANNED);
    const std::vector<std::string> by_queue = queue_order();
    // Unfinished first, then finished; by name without regard to case,
    // by size largest first.
    const std::vector<std::string> by_name{"charlie-photos", "delta-maps", "Echo-logs", "alpha-notes", "Bravo-tracks"};
    const std::vector<std::string> by_size{"delta-maps", "charlie-photos", "Echo-logs", "Bravo-tracks", "alpha-notes"};

    // Each sort below must be told apart from the one before it.
    ASSERT_NE(by_queue, by_name);
    ASSERT_TRUE(step("sort_queue", [&](const Screen& s) { return sorted_by(s, "#") && s.listed(all) == by_queue; }));
    // Progress and both speeds tie within each group, and ties keep the
    // secondary order, by name.
    // Titles wider than their column are cut to the width - 1.
    struct Column {
        const char* step;
        const char* title;
        std::optional<std::vector<std::string> > order;
    };
    const std::vector<Column> columns{
        {"sort_name", "Name", by_name},       {"sort_size", "Size", by_size},
        {"sort_progress", "Progre", by_name}, {"sort_down_speed", "Down S", by_name},
        {"sort_up_speed", "Up Spe", by_name}, {"sort_eta", "ETA", std::nullopt},
    };
    for (const Column& column : columns) {
        keys({">"});
        ASSERT_TRUE(step(column.step, [&](const Screen& s) {
            return sorted_by(s, column.title) && (!column.order || s.listed(all) == *column.order);
        }));
    }
    // Past the last column the sort stays there, and is kept in console.conf.
    keys({">"});
    ASSERT_TRUE(step("sort_past_last", [&](const Screen& s) { return sorted_by(s, "ETA"); }));
    EXPECT_TRUE(eventually([&] {
        return test::read_file(console_config / "console.conf").find(R"("sort_primary": "eta")") != std::string::npos;
    })) << test::read_file(console_config / "console.conf");
    keys({"<", "<", "<", "<", "<", "<", "<"});
    ASSERT_TRUE(
        step("sort_back_to_queue", [&](const Screen& s) { return sorted_by(s, "#") && s.listed(all) == by_queue; }));
}

TEST_F(ConsoleScreens, TheSidebarFiltersByState)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("filter"));
    const auto all = names_of(SCREENS_PLANNED);
    ASSERT_TRUE(step("filter_counts", [](const Screen& s) {
        return s.shows("Filter") && s.matches("All +5\\b") && s.matches("Seeding +2\\b") &&
               s.matches("Downloading +2\\b") && s.matches("Paused +1\\b");
    }));

    // The sidebar takes the keys from Left on; its cursor starts on All.
    keys({"Left", "Down", "Down", "Down", "Space"});
    ASSERT_TRUE(step("filter_seeding", [&](const Screen& s) {
        return s.listed(all) == std::vector<std::string>{"alpha-notes", "Bravo-tracks"} &&
               s.shows("Current filter: Seeding");
    }));
    keys({"Down", "Space"});
    ASSERT_TRUE(step("filter_paused", [&](const Screen& s) {
        return s.listed(all) == std::vector<std::string>{"Echo-logs"} && s.shows("Current filter: Paused");
    }));
    keys({"Down", "Space"});
    ASSERT_TRUE(step("filter_error_matches_nothing", [&](const Screen& s) {
        return s.listed(all).empty() && s.shows("No torrents match filter") && s.shows("Current filter: Error");
    }));
    keys({"Up", "Up", "Up", "Up", "Up", "Space"});
    ASSERT_TRUE(step("filter_all", [&](const Screen& s) { return lists_all(s, all) && !s.shows("Current filter"); }));
    // Right gives the keys back to the table: Down moves the selection.
    const std::vector<std::string> order = screen.listed(all);
    ASSERT_EQ(screen.selected(all), order.front()) << screen.text;
    keys({"Right", "Down"});
    ASSERT_TRUE(step("filter_table_has_keys", [&](const Screen& s) { return s.selected(all) == order.at(1); }));
}

// ----- actions on marked torrents -----

TEST_F(ConsoleScreens, MarkedTorrentsArePausedResumedQueuedAndRemoved)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("actions"));
    const auto all = names_of(SCREENS_PLANNED);
    const std::string charlie = ids.at("charlie-photos");
    const std::string delta = ids.at("delta-maps");

    const auto mark_both = [&](const std::string& name) {
        ASSERT_TRUE(select(name + "_at_charlie", all, "charlie-photos"));
        keys({"m"});
        ASSERT_TRUE(select(name + "_at_delta", all, "delta-maps"));
        keys({"m"});
        // The selection hides the mark of its own row; the other shows it.
        ASSERT_TRUE(step(name, [](const Screen& s) {
            return s.has_background("charlie-photos", BLUE) && s.has_background("delta-maps", WHITE);
        }));
    };
    const auto open_actions = [&](const std::string& name) {
        keys({"Enter"});
        ASSERT_TRUE(step(name, [](const Screen& s) {
            return s.shows("Torrent Actions") && s.shows("Pause") && s.shows("Resume") && s.shows("Queue") &&
                   s.shows("Remove Torrent") && s.shows("Torrent Options");
        }));
    };
    const auto actions_closed = [](const Screen& s) { return !s.shows("Torrent Actions"); };

    ASSERT_NO_FATAL_FAILURE(mark_both("actions_marked"));
    ASSERT_NO_FATAL_FAILURE(open_actions("actions_popup_pause"));
    keys({"Enter"});
    ASSERT_TRUE(step("actions_paused", actions_closed));
    EXPECT_TRUE(await_state(charlie, "Paused"));
    EXPECT_TRUE(await_state(delta, "Paused"));
    EXPECT_EQ(status(ids.at("alpha-notes"), {"state"}).at("state"), Value("Seeding"));

    ASSERT_NO_FATAL_FAILURE(open_actions("actions_popup_resume"));
    keys({"Down", "Enter"});
    ASSERT_TRUE(step("actions_resumed", actions_closed));
    EXPECT_TRUE(await_state(charlie, "Downloading"));
    EXPECT_TRUE(await_state(delta, "Downloading"));
    EXPECT_EQ(status(ids.at("Echo-logs"), {"state"}).at("state"), Value("Paused"));

    // Queue: both marked torrents to the bottom, below the paused one.
    ASSERT_NO_FATAL_FAILURE(open_actions("actions_popup_queue"));
    keys({"Down", "Down", "Enter"});
    ASSERT_TRUE(step("actions_queue_popup", [](const Screen& s) {
        return s.shows("Queue Action") && s.shows("Top") && s.shows("Up") && s.shows("Down") && s.shows("Bottom");
    }));
    keys({"Down", "Down", "Down", "Enter"});
    EXPECT_TRUE(eventually([&] {
        const auto echo = queue_of("Echo-logs");
        return echo < queue_of("charlie-photos") && echo < queue_of("delta-maps");
    })) << "queue: Echo "
        << queue_of("Echo-logs") << ", charlie " << queue_of("charlie-photos") << ", delta " << queue_of("delta-maps");
    keys({"Escape"});
    ASSERT_TRUE(step("actions_queue_popup_closed",
                     [](const Screen& s) { return !s.shows("Queue Action") && s.shows("Torrent Actions"); }));
    keys({"Escape"});
    ASSERT_TRUE(step("actions_queued",
                     [&](const Screen& s) { return actions_closed(s) && s.listed(all).front() == "Echo-logs"; }));
    // The marks follow the torrents they were on.
    EXPECT_TRUE(screen.has_background("charlie-photos", BLUE) || screen.has_background("delta-maps", BLUE))
        << screen.text;

    // Remove: the dialog names both; Enter removes them, files kept.
    keys({"c"});
    ASSERT_NO_FATAL_FAILURE(mark_both("actions_marked_again"));
    ASSERT_NO_FATAL_FAILURE(open_actions("actions_popup_remove"));
    keys({"Down", "Down", "Down", "Down", "Enter"});
    ASSERT_TRUE(step("actions_remove_dialog", [](const Screen& s) {
        return s.shows("Remove the following 2 torrents?") && s.shows("charlie-photos") && s.shows("delta-maps") &&
               s.shows("Torrent files:") && s.shows("Keep") && s.shows("Remove");
    }));
    keys({"Enter"});
    EXPECT_TRUE(eventually([&] {
        const auto left = session_ids();
        return std::find(left.begin(), left.end(), charlie) == left.end() &&
               std::find(left.begin(), left.end(), delta) == left.end();
    }));
    EXPECT_EQ(session_ids().size(), SCREENS_PLANNED.size() - 2);
    ASSERT_TRUE(step("actions_removed", [&](const Screen& s) {
        return !s.shows("Remove the following") &&
               s.listed(all) == std::vector<std::string>{"Echo-logs", "alpha-notes", "Bravo-tracks"};
    }));
}

// ----- minor modes -----

TEST_F(ConsoleScreens, SearchModeFindsNamesAndQueueModeMovesATorrent)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("minor"));
    const auto all = names_of(SCREENS_PLANNED);

    keys({"/"});
    ASSERT_TRUE(step("search_started", [](const Screen& s) { return s.last_line().starts_with("Search torrents:"); }));
    // "t" finds the first row, "tr" a row further down.
    type("tra");
    ASSERT_TRUE(step("search_found", [&](const Screen& s) {
        return s.last_line().starts_with("Search torrents: tra") && s.selected(all) == "Bravo-tracks";
    }));
    // Letter case does not matter; Delete clears the string. (Q, C and q
    // never reach the string: they act as on the list.)
    keys({"DC"});
    type("LOGS");
    ASSERT_TRUE(step("search_ignores_case", [&](const Screen& s) {
        return s.last_line().starts_with("Search torrents: LOGS") && s.selected(all) == "Echo-logs";
    }));
    keys({"Down"});
    ASSERT_TRUE(step("search_end_reached",
                     [](const Screen& s) { return s.last_line().find("(end reached)") != std::string::npos; }));
    keys({"Escape"});
    ASSERT_TRUE(step("search_left", [](const Screen& s) {
        return !s.shows("Search torrents") && s.last_line().find("Press [h] for help") != std::string::npos;
    }));

    // Queue mode on an unmarked row moves that torrent, and the selection
    // goes with it. The first row of the queue goes to its end and back.
    ASSERT_TRUE(select("queue_at_delta", all, "delta-maps"));
    keys({"q"});
    ASSERT_TRUE(step("queue_mode", [](const Screen& s) {
        return s.shows("Queue mode: change queue position of selected torrents.");
    }));
    keys({"End"});
    EXPECT_TRUE(eventually([&] {
        return queue_of("delta-maps") > queue_of("charlie-photos") && queue_of("delta-maps") > queue_of("Echo-logs");
    }));
    ASSERT_TRUE(step("queue_to_bottom", [&](const Screen& s) {
        const auto order = s.listed(all);
        return order.size() == all.size() && order.at(2) == "delta-maps" && s.selected(all) == "delta-maps";
    }));
    keys({"Home"});
    EXPECT_TRUE(eventually([&] { return queue_of("delta-maps") == 0; }));
    ASSERT_TRUE(step("queue_to_top", [&](const Screen& s) {
        const auto order = s.listed(all);
        return !order.empty() && order.front() == "delta-maps" && s.selected(all) == "delta-maps";
    }));
    keys({"Escape"});
    ASSERT_TRUE(step("queue_left", [](const Screen& s) {
        return !s.shows("Queue mode") && s.last_line().find("Press [h] for help") != std::string::npos;
    }));
}

// ----- torrent options -----

TEST_F(ConsoleScreens, TheOptionsPopupSetsAnOptionOnTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("options"));
    const auto all = names_of(SCREENS_PLANNED);
    const std::string delta = ids.at("delta-maps");
    ASSERT_EQ(status(delta, {"prioritize_first_last"}).at("prioritize_first_last"), Value(false));

    ASSERT_TRUE(select("options_at_delta", all, "delta-maps"));
    keys({"o"});
    ASSERT_TRUE(step("options_popup", [](const Screen& s) {
        return s.shows("Set Torrent Options") && s.shows("Down Limit") && s.shows("Max Connections") &&
               s.shows("Prioritize First/Last");
    }));
    // Down limit, up limit, connections, upload slots, then the flag.
    // Left highlights Yes, Space chooses it.
    keys({"Down", "Down", "Down", "Down", "Left", "Space"});
    // The flag's row is the first with choices: the highlight is black on
    // white, the chosen one underlined.
    ASSERT_TRUE(step("options_flag_chosen", [](const Screen& s) {
        const auto yes = s.style("Yes]");
        return yes && yes->bg == WHITE && yes->underline;
    }));
    keys({"Enter"});
    EXPECT_TRUE(eventually(
        [&] { return status(delta, {"prioritize_first_last"}).at("prioritize_first_last") == Value(true); }));
    // Enter applied and closed the popup: a second Enter cannot send again.
    ASSERT_TRUE(step("options_closed", [](const Screen& s) { return !s.shows("Set Torrent Options"); }));
    EXPECT_EQ(status(delta, {"prioritize_first_last", "max_connections"}),
              (Map{{"prioritize_first_last", true}, {"max_connections", -1}}));
    EXPECT_EQ(status(ids.at("charlie-photos"), {"prioritize_first_last"}).at("prioritize_first_last"), Value(false));
}

// ----- command line -----

TEST_F(ConsoleScreens, TheCommandLineRunsInfoWithHistoryAndCompletion)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("cmdline"));
    const auto all = names_of(SCREENS_PLANNED);

    keys({"l"});
    ASSERT_TRUE(step("cmdline_shown", [](const Screen& s) { return !s.shows("Filter"); }));
    type("info");
    keys({"Enter"});
    // One line per torrent: state, progress, name and id.
    const auto info_line = [&](const std::string& name) { return " " + name + " " + ids.at(name); };
    ASSERT_TRUE(step("cmdline_info", [&](const Screen& s) {
        if (!s.shows(">>> info")) return false;
        for (const auto& name : all)
            if (!s.shows(info_line(name))) return false;
        return trimmed(s.last_line()).empty();
    }));
    keys({"Up"});
    ASSERT_TRUE(step("cmdline_history_up", [](const Screen& s) { return trimmed(s.last_line()) == "info"; }));
    keys({"BSpace", "BSpace", "BSpace", "BSpace"});
    ASSERT_TRUE(step("cmdline_input_cleared", [](const Screen& s) { return trimmed(s.last_line()).empty(); }));

    // Tab completes the command, then the torrent's name.
    type("inf");
    keys({"Tab"});
    type("cha");
    ASSERT_TRUE(
        step("cmdline_command_completed", [](const Screen& s) { return trimmed(s.last_line()) == "info cha"; }));
    keys({"Tab"});
    ASSERT_TRUE(step("cmdline_torrent_completed",
                     [](const Screen& s) { return trimmed(s.last_line()) == "info charlie-photos"; }));
    keys({"Enter"});
    ASSERT_TRUE(step("cmdline_info_one", [&](const Screen& s) {
        const auto asked = s.line_of(">>> info charlie-photos");
        if (!asked) return false;
        std::vector<std::string> named;
        for (auto i = *asked; i < s.lines.size(); ++i)
            for (const auto& name : all)
                if (s.lines[i].find(info_line(name)) != std::string::npos) named.push_back(name);
        return named == std::vector<std::string>{"charlie-photos"};
    }));

    // `gui` goes back to the torrent list.
    type("gui");
    keys({"Enter"});
    ASSERT_TRUE(step("cmdline_gui", [&](const Screen& s) { return s.shows("Filter") && lists_all(s, all); }));
}

// ----- event log -----

TEST_F(ConsoleScreens, TheEventLogShowsAnAddedTorrent)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("events"));
    const auto all = names_of(SCREENS_PLANNED);

    keys({"e"});
    ASSERT_TRUE(step("events_shown", [&](const Screen& s) { return !s.shows("Filter") && s.listed(all).empty(); }));
    const std::string id = add(LATE);
    // A day line comes before the first event line of the session.
    ASSERT_TRUE(step("events_added", [&](const Screen& s) {
        return s.matches("On \\w{3}, \\d{2} \\w{3} \\d{4}") &&
               s.matches("\\* \\[\\d{2}:\\d{2}:\\d{2}\\] Torrent Added: " + std::string(LATE.name) + " \\(" + id +
                         "\\)");
    }));
    keys({"q"});
    ASSERT_TRUE(step("events_back_to_list", [&](const Screen& s) {
        auto with_late = all;
        with_late.emplace_back(LATE.name);
        return s.shows("Filter") && lists_all(s, with_late);
    }));
}

// ----- resize -----

TEST_F(ConsoleScreens, AResizeRedrawsTheListAtTheNewSize)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(open_and_connect("resize"));
    const auto all = names_of(SCREENS_PLANNED);
    const std::string top = "Ostrel " + get_version() + " Console";

    const auto drawn_at = [&](int cols, int rows) {
        return [&, cols, rows](const Screen& s) {
            if (static_cast<int>(s.lines.size()) != rows || !s.lines.front().starts_with(top)) return false;
            if (s.last_line().find("Press [h] for help") == std::string::npos) return false;
            for (const auto& line : s.lines)
                if (display_width(line) > static_cast<std::size_t>(cols)) return false;
            return s.shows("Filter") && sorted_by(s, "#") && lists_all(s, all);
        };
    };
    ASSERT_TRUE(pane->resize(100, 30));
    ASSERT_TRUE(step("resize_smaller", drawn_at(100, 30)));
    // The help hint ends at the new right edge.
    EXPECT_EQ(display_width(screen.last_line()), 100u) << screen.last_line();
    ASSERT_TRUE(pane->resize(140, 45));
    ASSERT_TRUE(step("resize_larger", drawn_at(140, 45)));
    EXPECT_EQ(display_width(screen.last_line()), 140u) << screen.last_line();
    // The keys still work at the new size.
    keys({"Down"});
    ASSERT_TRUE(step("resize_keys_work", [&](const Screen& s) {
        const auto order = s.listed(all);
        return order.size() > 1 && s.selected(all) == order[1];
    }));
}

#endif  // OSTREL_CONSOLE_PROGRAM

}  // namespace
}  // namespace ostrel
