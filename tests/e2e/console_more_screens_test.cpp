// The console's torrent detail, add-torrents and preferences screens on a
// real terminal against a real daemon: ostrel-console runs in a tmux pane of
// its own and each test walks through one screen as a person would, typing
// keys and reading the pane. Every step waits for what it expects to see and
// keeps that capture in <build>/artefacts/console/screens/<step>.txt; what
// the keys should have done is checked on the daemon through the client
// library, and in console.conf for the console's own settings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_torrent_fixture.hpp"
#ifdef OSTREL_CONSOLE_PROGRAM
#include "tests/support/tmux_session.hpp"
#endif

namespace ostrel {
namespace {

#ifndef OSTREL_CONSOLE_PROGRAM
TEST(ConsoleMoreScreens, NeedsTheConsoleProgram)
{
    GTEST_SKIP() << "ostrel-console is not part of this build";
}
#else

namespace fs = std::filesystem;
using test::TorrentFile;

constexpr int MORE_SCREENS_COLS = 120;
constexpr int MORE_SCREENS_ROWS = 40;

const std::string MORE_SCREENS_USER = "tester";
const std::string MORE_SCREENS_PASSWORD = "tester-secret";

// A torrent with a folder of two files beside a file, below its top folder.
// No name is a part of another or of any text the detail screen shows.
const std::string ALBUM = "quartz-album";
const std::string DISC = "jade-disc";
const std::string ONYX = "onyx-track.bin";
const std::string OPAL = "opal-track.bin";
const std::string NOTES = "amber-notes.txt";

using Screen = test::PaneScreen;

class ConsoleMoreScreens : public test::DaemonTorrentTest, protected test::PaneSteps {
protected:
    const fs::path console_config = dir / "console";
    // The console's home folder, where the add-torrents browser starts.
    const fs::path home = dir / "home";

    void TearDown() override
    {
        pane.reset();
        DaemonTorrentTest::TearDown();
    }

    void start()
    {
        start_daemon();
        call("core.create_account", {MORE_SCREENS_USER, MORE_SCREENS_PASSWORD, "ADMIN"});
    }

    std::vector<std::string> session_ids()
    {
        std::vector<std::string> out;
        // Held: a range over a member of the temporary would outlive it.
        const Value answer = call("core.get_session_state");
        for (const auto& id : answer.as_list()) out.push_back(id.as_string());
        return out;
    }

    Map daemon_config() { return call("core.get_config").as_map(); }

    // Asks again and again until `done` holds; for keys whose effect on the
    // daemon leaves no event to wait for.
    bool eventually(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + test::E2E_TIMEOUT;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string log() const override { return test::read_file(console_config / "console.log"); }
    std::string console_conf() const { return test::read_file(console_config / "console.conf"); }

    void open_console(const std::string& user = MORE_SCREENS_USER, const std::string& password = MORE_SCREENS_PASSWORD)
    {
        fs::create_directories(console_config);
        fs::create_directories(home);
        std::ofstream(console_config / "hostlist.conf")
            << R"({"file": 3, "format": 1})"
            << "\n"
            << fmt::format(R"({{"hosts": [["0123456789abcdef0123456789abcdef", "127.0.0.1", {}, "{}", "{}"]]}})",
                           daemon->port(), user, password);
        const std::string command = "HOME=" + test::shell_quoted(home.string()) + " LANG=C.UTF-8 " +
                                    test::shell_quoted(test::CONSOLE_PROGRAM.string()) + " -c " +
                                    test::shell_quoted(console_config.string()) + " --loglevel=debug -l " +
                                    test::shell_quoted((console_config / "console.log").string()) +
                                    "; echo \"EXIT=$?\"";
        pane = std::make_unique<test::TmuxSession>(command, MORE_SCREENS_COLS, MORE_SCREENS_ROWS);
    }

    // Connects from the connection manager and waits for the torrent list
    // showing `names`.
    void connect(const std::string& prefix, const std::vector<std::string>& names)
    {
        ASSERT_TRUE(step(prefix + "_host_list", [&](const Screen& s) {
            return s.shows("Select Host") && s.shows(fmt::format("127.0.0.1:{} [Online]", daemon->port()));
        }));
        keys({"Enter"});
        ASSERT_TRUE(step(prefix + "_welcome", [](const Screen& s) { return s.shows("Welcome to Ostrel"); }));
        keys({"Escape"});
        ASSERT_TRUE(step(prefix + "_torrent_list", [&](const Screen& s) {
            return !s.shows("Welcome to Ostrel") && s.shows("Filter") && s.listed(names).size() == names.size();
        }));
    }

    // The paths of a torrent's files by index, and their priorities.
    std::map<std::string, std::int64_t> priorities_by_path(const std::string& id)
    {
        const Map st = status(id, {"files", "file_priorities"});
        std::map<std::string, std::int64_t> out;
        const List& files = st.at("files").as_list();
        const List& prios = st.at("file_priorities").as_list();
        for (std::size_t i = 0; i < files.size() && i < prios.size(); ++i)
            out[files[i].as_map().at("path").as_string()] = prios[i].as_int();
        return out;
    }
    std::vector<std::string> paths(const std::string& id)
    {
        std::vector<std::string> out;
        const Map st = status(id, {"files"});
        for (const auto& file : st.at("files").as_list()) out.push_back(file.as_map().at("path").as_string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// ----- torrent detail -----

TEST_F(ConsoleMoreScreens, TheDetailScreenFoldsSetsPrioritiesAndRenames)
{
    const fs::path content = source / ALBUM;
    test::write_content(content / DISC / ONYX, 40 * 1024 + 5, 1);
    test::write_content(content / DISC / OPAL, 70 * 1024 + 11, 2);
    test::write_content(content / NOTES, 900, 3);
    fs::copy(content, downloads / ALBUM, fs::copy_options::recursive);
    const TorrentFile album =
        test::make_torrent_with_mktorrent(content, tracker.announce_url(), dir / (ALBUM + ".torrent"));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string id = add_torrent_file(album);
    ASSERT_TRUE(await_state(id, "Seeding"));
    ASSERT_NO_FATAL_FAILURE(open_console());
    ASSERT_NO_FATAL_FAILURE(connect("detail", {ALBUM}));

    keys({"Right"});
    ASSERT_TRUE(step("detail_opened", [](const Screen& s) {
        return s.shows("Files (torrent has 3 files)") && s.shows("Filename") && s.shows("Priority") &&
               s.shows("> " + ALBUM) && !s.shows(NOTES);
    }));
    // Collapsed at first: only the top folder; Space opens it one level.
    keys({"Space"});
    ASSERT_TRUE(step("detail_album_expanded", [](const Screen& s) {
        return s.shows("v " + ALBUM) && s.shows(" > " + DISC) && s.shows(" - " + NOTES) && !s.shows(ONYX);
    }));
    // Rows by their fold marks: the header names the torrent too.
    const std::vector<std::string> rows{"v " + ALBUM, "> " + DISC, "- " + NOTES};
    ASSERT_TRUE(select("detail_at_disc", rows, "> " + DISC));
    keys({"Space"});
    ASSERT_TRUE(step("detail_disc_expanded", [](const Screen& s) {
        return s.shows(" v " + DISC) && s.shows("  - " + ONYX) && s.shows("  - " + OPAL);
    }));
    keys({"Space"});
    ASSERT_TRUE(step("detail_disc_collapsed",
                     [](const Screen& s) { return s.shows(" > " + DISC) && !s.shows(ONYX) && !s.shows(OPAL); }));

    // A folder's priority goes to every file below it; Esc in the menu sends
    // nothing.
    keys({"Enter"});
    ASSERT_TRUE(step("detail_priority_menu", [](const Screen& s) {
        return s.shows("Set File Priority") && s.shows("Skip") && s.shows("Low") && s.shows("Normal") &&
               s.shows("High");
    }));
    keys({"Escape"});
    ASSERT_TRUE(step("detail_priority_menu_closed", [](const Screen& s) { return !s.shows("Set File Priority"); }));
    const std::map<std::string, std::int64_t> normal{
        {ALBUM + "/" + DISC + "/" + ONYX, 4}, {ALBUM + "/" + DISC + "/" + OPAL, 4}, {ALBUM + "/" + NOTES, 4}};
    EXPECT_EQ(priorities_by_path(id), normal);
    keys({"c", "Enter"});
    ASSERT_TRUE(step("detail_priority_menu_again", [](const Screen& s) { return s.shows("Set File Priority"); }));
    keys({"Enter"});
    auto wanted = normal;
    wanted[ALBUM + "/" + DISC + "/" + ONYX] = 0;
    wanted[ALBUM + "/" + DISC + "/" + OPAL] = 0;
    EXPECT_TRUE(eventually([&] { return priorities_by_path(id) == wanted; }));
    ASSERT_TRUE(step("detail_folder_skipped", [](const Screen& s) {
        const auto row = s.line_of(" > " + DISC);
        return !s.shows("Set File Priority") && row && s.lines[*row].find("Skip") != std::string::npos;
    }));

    // A file's priority: High, from the menu's last line.
    ASSERT_TRUE(select("detail_at_notes", rows, "- " + NOTES));
    keys({"Enter"});
    ASSERT_TRUE(step("detail_priority_menu_file", [](const Screen& s) { return s.shows("Set File Priority"); }));
    keys({"Down", "Down", "Down", "Enter"});
    wanted[ALBUM + "/" + NOTES] = 7;
    EXPECT_TRUE(eventually([&] { return priorities_by_path(id) == wanted; }));
    ASSERT_TRUE(step("detail_file_high", [](const Screen& s) {
        const auto row = s.line_of(" - " + NOTES);
        return !s.shows("Set File Priority") && row && s.lines[*row].find("High") != std::string::npos;
    }));

    // Rename the file; "Q" and "h" are text in the editor, not the screen's
    // quit and help keys.
    const std::string new_notes = "amber-Qh.txt";
    keys({"r"});
    ASSERT_TRUE(step("detail_rename_file",
                     [](const Screen& s) { return s.shows("Rename file") && s.shows("Enter new filename:"); }));
    keys({"End"});
    repeat("BSpace", NOTES.size());
    type(new_notes);
    keys({"Enter"});
    EXPECT_TRUE(eventually([&] {
        const auto now = paths(id);
        return std::find(now.begin(), now.end(), ALBUM + "/" + new_notes) != now.end();
    })) << fmt::format("{}", fmt::join(paths(id), ", "));
    // Enter closed the form: no second Enter can send the rename again.
    ASSERT_TRUE(step("detail_file_renamed", [&](const Screen& s) {
        return !s.shows("Rename file") && s.shows(" - " + new_notes) && !s.shows(NOTES) && !s.shows("Help");
    }));

    // Rename the folder.
    const std::string new_disc = "jade-renamed";
    ASSERT_TRUE(select("detail_at_disc_again", {"v " + ALBUM, "> " + DISC, "- " + new_notes}, "> " + DISC));
    keys({"r"});
    ASSERT_TRUE(step("detail_rename_folder", [](const Screen& s) {
        return s.shows("Rename folder (Esc to cancel)") && s.shows("Enter new folder name:");
    }));
    keys({"End"});
    repeat("BSpace", DISC.size());
    type(new_disc);
    keys({"Enter"});
    const std::vector<std::string> renamed{ALBUM + "/" + new_notes, ALBUM + "/" + new_disc + "/" + ONYX,
                                           ALBUM + "/" + new_disc + "/" + OPAL};
    EXPECT_TRUE(eventually([&] { return paths(id) == renamed; })) << fmt::format("{}", fmt::join(paths(id), ", "));
    ASSERT_TRUE(step("detail_folder_renamed", [&](const Screen& s) {
        return !s.shows("Rename folder") && s.shows(" > " + new_disc) && !s.shows(DISC + " ");
    }));
    // The skipped files kept their priority through the rename.
    const auto after = priorities_by_path(id);
    EXPECT_EQ(after.at(ALBUM + "/" + new_disc + "/" + ONYX), 0);
    EXPECT_EQ(after.at(ALBUM + "/" + new_notes), 7);

    keys({"q"});
    ASSERT_TRUE(step("detail_back_to_list", [](const Screen& s) { return s.shows("Filter") && s.shows(ALBUM); }));
}

// ----- help -----

TEST_F(ConsoleMoreScreens, TheHelpPopupGoesToItsEndsWithEndAndHome)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_console());
    ASSERT_NO_FATAL_FAILURE(connect("help", {}));
    // The first and the last words of the torrent list's help.
    const std::string first = "This screen shows an overview";
    const std::string last = "ability to set file priorities.";
    keys({"h"});
    ASSERT_TRUE(step("help_top", [&](const Screen& s) { return s.shows(first) && !s.shows(last); }));
    keys({"End"});
    ASSERT_TRUE(step("help_end", [&](const Screen& s) { return s.shows(last) && !s.shows(first); }));
    keys({"Home"});
    ASSERT_TRUE(step("help_home", [&](const Screen& s) { return s.shows(first) && !s.shows(last); }));
    // A page down hides the whole first page: its first line is gone.
    keys({"NPage"});
    ASSERT_TRUE(step("help_page_down", [&](const Screen& s) { return !s.shows(first) && s.shows("Help"); }));
    keys({"Escape"});
    ASSERT_TRUE(step("help_closed", [](const Screen& s) { return s.shows("Filter") && !s.shows("Help"); }));
}

// ----- add torrents -----

TEST_F(ConsoleMoreScreens, TheAddTorrentsBrowserAddsTwoFilesPausedIntoAFolder)
{
    // Two torrents of content nobody serves: added paused they stay paused.
    const std::vector<std::string> names{"kilo-one", "lima-two"};
    const fs::path incoming = home / "incoming";
    fs::create_directories(incoming);
    for (std::size_t i = 0; i < names.size(); ++i) {
        test::write_content(source / names[i], 20 * 1024 + static_cast<std::int64_t>(i), 10 + i);
        test::make_torrent_with_mktorrent(source / names[i], tracker.announce_url(),
                                          incoming / (names[i] + ".torrent"));
    }
    // Not a torrent file: the browser leaves it out.
    std::ofstream(incoming / "readme.txt") << "not a torrent";
    const fs::path target = dir / "added";
    fs::create_directories(target);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string location = daemon_config().at("download_location").as_string();
    ASSERT_NO_FATAL_FAILURE(open_console());
    // Enter connects only once the host is seen online.
    ASSERT_TRUE(step("add_host_list", [&](const Screen& s) {
        return s.shows("Select Host") && s.shows(fmt::format("127.0.0.1:{} [Online]", daemon->port()));
    }));
    keys({"Enter"});
    ASSERT_TRUE(step("add_welcome", [](const Screen& s) { return s.shows("Welcome to Ostrel"); }));
    keys({"Escape"});
    ASSERT_TRUE(step("add_torrent_list", [](const Screen& s) { return !s.shows("Welcome") && s.shows("Filter"); }));

    keys({"a"});
    ASSERT_TRUE(step("add_menu", [](const Screen& s) { return s.shows("From File(s)"); }));
    keys({"Enter"});
    // It starts in the home folder ("~").
    ASSERT_TRUE(step("add_browser_home", [&](const Screen& s) {
        return s.shows("Location:") && s.shows(home.filename().string()) && s.shows("incoming") &&
               s.shows("Modification time");
    }));
    keys({"Enter"});
    ASSERT_TRUE(step("add_browser_incoming", [&](const Screen& s) {
        return s.matches("Location:.*/incoming") && s.shows("kilo-one.torrent") && s.shows("lima-two.torrent") &&
               !s.shows("readme.txt");
    }));
    // "m" marks the first row; Enter on the second marks it too and asks.
    keys({"m", "Down", "Enter"});
    ASSERT_TRUE(step("add_popup", [&](const Screen& s) {
        return s.shows("Add Torrents (Esc to cancel)") && s.shows("Adding torrent files:") &&
               s.shows(" * kilo-one.torrent") && s.shows(" * lima-two.torrent") && s.shows("Download Folder:") &&
               s.shows("Add Paused:") && s.shows(fs::path(location).filename().string());
    }));
    keys({"End"});
    repeat("BSpace", location.size());
    type(target.string());
    keys({"Down", "Left", "Space"});
    ASSERT_TRUE(step("add_popup_filled", [&](const Screen& s) {
        const auto yes = s.style("Yes]");
        return s.shows("/" + target.filename().string()) && yes && yes->underline;
    }));
    const auto before = session_ids();
    keys({"Enter"});
    ASSERT_TRUE(step("add_report",
                     [](const Screen& s) { return s.shows("Successfully added 2 torrent(s)") && s.shows("Filter"); }));
    ASSERT_TRUE(eventually([&] { return session_ids().size() == before.size() + 2; }));
    std::vector<std::string> added_names;
    for (const auto& added : session_ids()) {
        const Map st = status(added, {"name", "download_location", "state"});
        const std::string name = st.at("name").repr();
        added_names.push_back(name);
        EXPECT_EQ(st.at("download_location"), Value(target.string())) << name;
        EXPECT_TRUE(await_state(added, "Paused")) << name;
    }
    std::sort(added_names.begin(), added_names.end());
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back(Value(name).repr());
    EXPECT_EQ(added_names, quoted);
    // The folder added from is remembered for the next visit.
    EXPECT_TRUE(std::regex_search(console_conf(), std::regex("\"last_path\": *\"" + incoming.string() + "/?\"")))
        << console_conf();

    // A second add of the same file is reported as a failure naming it.
    keys({"Escape"});
    ASSERT_TRUE(step("add_report_closed", [](const Screen& s) { return !s.shows("Successfully added"); }));
    keys({"a"});
    ASSERT_TRUE(step("add_menu_again", [](const Screen& s) { return s.shows("From File(s)"); }));
    keys({"Enter"});
    ASSERT_TRUE(step("add_browser_remembers",
                     [](const Screen& s) { return s.matches("Location:.*/incoming") && s.shows("kilo-one.torrent"); }));
    keys({"c"});
    ASSERT_TRUE(select("add_at_kilo", {"kilo-one.torrent", "lima-two.torrent"}, "kilo-one.torrent"));
    keys({"Enter"});
    ASSERT_TRUE(step("add_popup_again", [](const Screen& s) {
        return s.shows("Add Torrents (Esc to cancel)") && s.shows(" * kilo-one.torrent") &&
               !s.shows(" * lima-two.torrent");
    }));
    keys({"Enter"});
    ASSERT_TRUE(step("add_duplicate_report", [](const Screen& s) {
        return s.shows("Failed to add the following 1 torrent(s)") && s.shows("kilo-one");
    }));
    EXPECT_EQ(session_ids().size(), before.size() + 2);
}

// ----- preferences -----

class ConsolePreferences : public ConsoleMoreScreens {
protected:
    void open_preferences(const std::string& name)
    {
        keys({"p"});
        ASSERT_TRUE(step(name, [](const Screen& s) {
            return s.shows("Interface") && s.shows("Bandwidth") && s.shows("Cache") && s.shows("[Cancel]") &&
                   s.shows("[Apply]") && s.shows("[OK]");
        }));
    }

    // From the categories zone: the page `downs` categories further down,
    // then the keys to the page (after Tab gave it the keyboard), then Apply.
    void change_page(const std::string& name, std::size_t downs, const std::string& shows,
                     const std::vector<std::string>& page_keys)
    {
        if (downs > 0) repeat("Down", downs);
        ASSERT_TRUE(step("prefs_" + name, [&](const Screen& s) { return s.shows(shows); }));
        keys({"Tab"});
        keys(page_keys);
        apply();
        // From the actions zone Tab goes round to the categories.
        keys({"Tab"});
    }
    // Apply, from the page zone: the action row's highlight is moved to
    // Cancel first, wherever an earlier Apply left it.
    void apply() { keys({"Tab", "Left", "Left", "Right", "Enter"}); }
};

TEST_F(ConsolePreferences, EveryPageChangesASettingThatTheDaemonOrConsoleKeeps)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const Map initial = daemon_config();
    ASSERT_NO_FATAL_FAILURE(open_console());
    ASSERT_NO_FATAL_FAILURE(connect("prefs", {}));
    ASSERT_NO_FATAL_FAILURE(open_preferences("prefs_opened"));

    const auto flag = [&](const std::string& key) { return initial.at(key).as_bool(); };
    const auto number = [&](const std::string& key) { return initial.at(key).as_int(); };

    // Interface: the bell (a console setting); the first field of its page.
    ASSERT_NO_FATAL_FAILURE(change_page("interface", 0, "Ring system bell", {"Space"}));
    EXPECT_TRUE(eventually([&] { return std::regex_search(console_conf(), std::regex("\"ring_bell\": *true")); }))
        << console_conf();
    // Downloads: past the download folder to "Move completed to".
    ASSERT_NO_FATAL_FAILURE(change_page("downloads", 1, "Move completed to", {"Down", "Space"}));
    // Network: random ports.
    ASSERT_NO_FATAL_FAILURE(change_page("network", 1, "Use Random Ports", {"Space"}));
    // Bandwidth: global connections, one up.
    ASSERT_NO_FATAL_FAILURE(change_page("bandwidth", 1, "Maximum Connections", {"+"}));
    // Other: the statistics flag.
    ASSERT_NO_FATAL_FAILURE(change_page("other", 1, "send anonymous statistics", {"Space"}));
    // Daemon: past the port and remote connections to the release check.
    ASSERT_NO_FATAL_FAILURE(change_page("daemon", 1, "Periodically check", {"Down", "Down", "Space"}));
    // Queue: new torrents to the top.
    ASSERT_NO_FATAL_FAILURE(change_page("queue", 1, "Queue to top", {"Space"}));
    // Proxy: the type up to 6, I2P, beyond the five classic types.
    ASSERT_NO_FATAL_FAILURE(change_page("proxy", 1, "Proxy Type Help", {"+", "+", "+", "+", "+", "+"}));
    // Cache: its fields come with the first statistics.
    repeat("Down", 1);
    ASSERT_TRUE(step("prefs_cache", [](const Screen& s) { return s.shows("Cache Size (16 KiB blocks)"); }));
    keys({"Tab", "+"});
    apply();

    const std::map<std::string, Value> expected{
        {"move_completed", Value(!flag("move_completed"))},
        {"random_port", Value(!flag("random_port"))},
        {"max_connections_global", Value(number("max_connections_global") + 1)},
        {"send_info", Value(!flag("send_info"))},
        {"new_release_check", Value(!flag("new_release_check"))},
        {"queue_new_to_top", Value(!flag("queue_new_to_top"))},
        {"cache_size", Value(number("cache_size") + 1)},
    };
    const auto differences = [&] {
        const Map now = daemon_config();
        std::string out;
        for (const auto& [key, value] : expected)
            if (now.at(key) != value) out += fmt::format("{}: {} (wanted {})\n", key, now.at(key).repr(), value.repr());
        const Value type = now.at("proxy").as_map().at("type");
        if (type != Value(6)) out += fmt::format("proxy.type: {} (wanted 6)\n", type.repr());
        return out;
    };
    EXPECT_TRUE(eventually([&] { return differences().empty(); })) << differences();
    ASSERT_TRUE(step("prefs_all_applied", [](const Screen& s) { return s.shows("Cache Size (16 KiB blocks)"); }));

    // OK, from Apply where the highlight stayed, leaves for the torrent list.
    keys({"Right", "Right", "Enter"});
    ASSERT_TRUE(step("prefs_ok", [](const Screen& s) { return s.shows("Filter") && !s.shows("Ring system bell"); }));
}

TEST_F(ConsolePreferences, CancelRestoresTheFieldsAndEachVisitReadsTheDaemonAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::int64_t stored = daemon_config().at("max_connections_global").as_int();
    const std::int64_t per_tab = 15;
    ASSERT_NO_FATAL_FAILURE(open_console());
    ASSERT_NO_FATAL_FAILURE(connect("cancel", {}));
    ASSERT_NO_FATAL_FAILURE(open_preferences("cancel_opened"));
    const auto shows_number = [](const std::string& label, std::int64_t value) {
        return [label, value](const Screen& s) {
            return s.matches(label + ":?[^\n]*\\[ *" + std::to_string(value) + " *\\]");
        };
    };

    // Interface: the torrents per tab press, its last field; Bandwidth: the
    // global connections. Both changed, then Cancel.
    keys({"Tab"});
    repeat("Down", 7);
    keys({"+"});
    ASSERT_TRUE(step("cancel_per_tab_changed", shows_number("Torrents per tab press", per_tab + 1)));
    keys({"Tab", "Tab", "Down", "Down", "Down"});
    ASSERT_TRUE(step("cancel_bandwidth", [](const Screen& s) { return s.shows("Maximum Connections"); }));
    keys({"Tab", "+", "+"});
    ASSERT_TRUE(step("cancel_connections_changed", shows_number("Maximum Connections", stored + 2)));
    keys({"Tab", "Left", "Left", "Enter"});
    ASSERT_TRUE(step("cancel_left", [](const Screen& s) { return s.shows("Filter") && !s.shows("Apply"); }));
    EXPECT_EQ(daemon_config().at("max_connections_global").as_int(), stored);
    EXPECT_FALSE(std::regex_search(console_conf(), std::regex("\"torrents_per_tab_press\": *16\\b"))) << console_conf();

    // Changed behind the console's back: the next visit shows it. The
    // screen comes back as it was left: on Bandwidth, the actions zone.
    call("core.set_config", {Map{{"max_connections_global", stored + 7}}});
    ASSERT_NO_FATAL_FAILURE(open_preferences("cancel_reopened"));
    ASSERT_TRUE(step("cancel_connections_reread", shows_number("Maximum Connections", stored + 7)));
    keys({"Tab", "Up", "Up", "Up"});
    ASSERT_TRUE(step("cancel_per_tab_restored", shows_number("Torrents per tab press", per_tab)));

    // Esc on a page stays; Esc in the categories leaves.
    keys({"Tab", "Escape"});
    ASSERT_TRUE(step("cancel_escape_on_page", [](const Screen& s) { return s.shows("Torrents per tab press"); }));
    keys({"Tab", "Tab", "Escape"});
    ASSERT_TRUE(step("cancel_escape_left", [](const Screen& s) { return s.shows("Filter") && !s.shows("Apply"); }));
}

// A normal user may not move the download folder: Apply shows the daemon's
// reason, and the folder field then shows what the daemon holds. A change
// the daemon takes is shown as saved, without a message.
TEST_F(ConsolePreferences, ARefusedSaveShowsTheDaemonsReasonAndTheFieldsWhatItHolds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    call("core.create_account", {"viewer", "viewer-secret", "NORMAL"});
    const Map initial = daemon_config();
    const std::string location = initial.at("download_location").as_string();
    ASSERT_NO_FATAL_FAILURE(open_console("viewer", "viewer-secret"));
    ASSERT_NO_FATAL_FAILURE(connect("refused", {}));
    ASSERT_NO_FATAL_FAILURE(open_preferences("refused_opened"));

    // Downloads: Enter opens the folder's editor at the end of its text.
    keys({"Down"});
    ASSERT_TRUE(
        step("refused_downloads", [&](const Screen& s) { return s.shows("Download To") && s.shows(location); }));
    keys({"Tab", "Enter"});
    type("/moved");
    ASSERT_TRUE(step("refused_typed", [&](const Screen& s) { return s.shows(location + "/moved"); }));
    apply();
    ASSERT_TRUE(step("refused_reason", [](const Screen& s) {
        // The popup wraps the reason after the colon.
        return s.shows("Settings Not Saved") && s.shows("Only an administrator may change download_location:") &&
               s.shows("nothing was changed");
    }));
    keys({"Escape"});
    ASSERT_TRUE(step("refused_daemon_values", [&](const Screen& s) {
        return !s.shows("Settings Not Saved") && s.shows(location) && !s.shows(location + "/moved");
    }));
    EXPECT_EQ(daemon_config().at("download_location").as_string(), location);

    // Back to the page, past the folder to "Move completed to".
    keys({"Tab", "Tab", "Down", "Space"});
    apply();
    const Value moved(!initial.at("move_completed").as_bool());
    EXPECT_TRUE(eventually([&] { return daemon_config().at("move_completed") == moved; }));
    const std::string box = moved.as_bool() ? "[X] Move completed to" : "[ ] Move completed to";
    ASSERT_TRUE(step("refused_then_saved", [&](const Screen& s) {
        return s.shows(box) && s.shows(location) && !s.shows("Settings Not Saved");
    }));
}

#endif  // OSTREL_CONSOLE_PROGRAM

}  // namespace
}  // namespace ostrel
