// The console's connection on a real terminal against a real daemon: a
// connect typed on the command line, a daemon that goes away under the
// screens, and the local account reached from the connection manager when
// console and daemon keep their settings in different folders. ostrel-
// console runs in a tmux pane of its own; every step waits for what it
// expects to see and keeps that capture in
// <build>/artefacts/console/screens/<step>.txt.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"
#ifdef OSTREL_CONSOLE_PROGRAM
#include "tests/support/tmux_session.hpp"
#endif

namespace ostrel {
namespace {

#ifndef OSTREL_CONSOLE_PROGRAM
TEST(ConsoleConnection, NeedsTheConsoleProgram)
{
    GTEST_SKIP() << "ostrel-console is not part of this build";
}
#else

namespace fs = std::filesystem;

constexpr int CONNECTION_COLS = 120;
constexpr int CONNECTION_ROWS = 40;

const std::string CONNECTION_USER = "tester";
const std::string CONNECTION_PASSWORD = "tester-secret";
// Seeding torrents: no name is a part of another or of a text the screens
// show.
const std::vector<std::string> CONNECTION_NAMES{"granite-one", "basalt-two"};

class ConsoleConnection : public test::DaemonTorrentTest, protected test::PaneSteps {
protected:
    // Not the daemon's folder: the console makes an auth file of its own
    // there, with a local password the daemon does not know.
    const fs::path console_config = dir / "console";
    std::vector<std::string> ids;

    void TearDown() override
    {
        pane.reset();
        DaemonTorrentTest::TearDown();
    }

    void prepare()
    {
        unsigned seed = 1;
        std::vector<test::TorrentFile> files;
        for (const auto& name : CONNECTION_NAMES) files.push_back(make_planned_torrent(name, 48 * 1024, seed++, true));
        start_daemon();
        call("core.create_account", {CONNECTION_USER, CONNECTION_PASSWORD, "ADMIN"});
        for (const auto& file : files) ids.push_back(add_torrent_file(file));
        for (const auto& id : ids) ASSERT_TRUE(await_state(id, "Seeding"));
    }

    std::string log() const override { return test::read_file(console_config / "console.log"); }

    std::string host_line() const { return fmt::format("127.0.0.1:{}", daemon->port()); }

    // With `with_host`, a host list holding the daemon with the test
    // account; else the console's own first host list.
    void open_console(bool with_host = true)
    {
        fs::create_directories(console_config);
        if (with_host)
            std::ofstream(console_config / "hostlist.conf")
                << R"({"file": 3, "format": 1})"
                << "\n"
                << fmt::format(R"({{"hosts": [["0123456789abcdef0123456789abcdef", "127.0.0.1", {}, "{}", "{}"]]}})",
                               daemon->port(), CONNECTION_USER, CONNECTION_PASSWORD);
        const std::string command = "LANG=C.UTF-8 " + test::shell_quoted(test::CONSOLE_PROGRAM.string()) + " -c " +
                                    test::shell_quoted(console_config.string()) + " --loglevel=debug -l " +
                                    test::shell_quoted((console_config / "console.log").string()) +
                                    "; echo \"EXIT=$?\"";
        pane = std::make_unique<test::TmuxSession>(command, CONNECTION_COLS, CONNECTION_ROWS);
    }

    static bool lists_all(const test::PaneScreen& s) { return s.listed(CONNECTION_NAMES).size() == 2; }

    // Enter on the selected host, the welcome popup closed, the list shown.
    void connect_selected(const std::string& prefix)
    {
        keys({"Enter"});
        ASSERT_TRUE(step(prefix + "_welcome", [](const test::PaneScreen& s) { return s.shows("Welcome to Ostrel"); }));
        keys({"Escape"});
        ASSERT_TRUE(step(prefix + "_torrent_list", [](const test::PaneScreen& s) {
            return !s.shows("Welcome to Ostrel") && s.shows("Filter") && lists_all(s);
        }));
    }

    void connect(const std::string& prefix)
    {
        ASSERT_TRUE(step(prefix + "_host_list", [&](const test::PaneScreen& s) {
            return s.shows("Select Host") && s.shows(host_line() + " [Online]");
        }));
        // The connection manager has no help to offer.
        EXPECT_FALSE(screen.shows("for help")) << screen.text;
        ASSERT_NO_FATAL_FAILURE(connect_selected(prefix));
    }
};

TEST_F(ConsoleConnection, AConnectOnTheCommandLineLeavesAWorkingScreen)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_console();
    ASSERT_NO_FATAL_FAILURE(connect("command"));

    keys({"l"});
    ASSERT_TRUE(step("command_line_shown", [](const test::PaneScreen& s) { return !s.shows("Filter"); }));
    type(fmt::format("connect {} {} {}", host_line(), CONNECTION_USER, CONNECTION_PASSWORD));
    keys({"Enter"});
    ASSERT_TRUE(step("command_connected", [&](const test::PaneScreen& s) {
        return s.shows("Connected to " + host_line() + "!") && s.shows(">>> connect") && !s.shows("No events");
    }));
    // The command line is still the screen shown, and its keys work.
    type("info");
    keys({"Enter"});
    ASSERT_TRUE(step("command_info_after_connect", [&](const test::PaneScreen& s) {
        return s.shows(">>> info") && s.shows(" " + CONNECTION_NAMES[0] + " " + ids[0]) &&
               s.shows(" " + CONNECTION_NAMES[1] + " " + ids[1]) && !s.shows("No events");
    }));
    type("gui");
    keys({"Enter"});
    ASSERT_TRUE(
        step("command_back_to_list", [](const test::PaneScreen& s) { return s.shows("Filter") && lists_all(s); }));
    keys({"Down"});
    ASSERT_TRUE(step("command_list_keys_work", [](const test::PaneScreen& s) {
        const auto order = s.listed(CONNECTION_NAMES);
        return order.size() == 2 && s.selected(CONNECTION_NAMES) == order[1];
    }));
}

// How the daemon goes away under the console.
struct ConnectionLoss {
    const char* name;
    std::function<void(ConsoleConnection&)> end;
};

class ConsoleConnectionLoss : public ConsoleConnection, public ::testing::WithParamInterface<ConnectionLoss> {
public:
    void kill_daemon() { daemon->kill(); }
    // Another client asks the daemon to stop: it closes every connection.
    void halt_daemon()
    {
        try {
            call("daemon.shutdown");
        } catch (const std::exception&) {
            // The connection may end before the answer comes.
        }
        ASSERT_TRUE(test::await_exit(daemon->process().pid));
    }
};

TEST_P(ConsoleConnectionLoss, ALostDaemonShowsAtOnceAndTheScreensStayUsable)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_console();
    ASSERT_NO_FATAL_FAILURE(connect("lost"));
    const std::string top = "Ostrel " + get_version() + " Console - ";
    ASSERT_TRUE(step("lost_live_bars", [&](const test::PaneScreen& s) {
        return s.lines.front().find(top + CONNECTION_USER + "@" + host_line()) != std::string::npos &&
               s.last_line().starts_with("C: ");
    }));

    ASSERT_NO_FATAL_FAILURE(GetParam().end(*this));
    // The list stays as it was; the bars say the connection is gone and
    // name the daemon.
    ASSERT_TRUE(step("lost_bars", [&](const test::PaneScreen& s) {
        return s.lines.front().find(top + "Not Connected") != std::string::npos &&
               s.last_line().find("Disconnected from " + host_line()) != std::string::npos &&
               s.last_line().find("not live") != std::string::npos && lists_all(s);
    }));

    // The details of a torrent do not wait for a state that cannot come.
    keys({"Right"});
    ASSERT_TRUE(step("lost_details", [&](const test::PaneScreen& s) {
        return s.shows("Not connected: the torrent's state cannot be fetched") && !s.shows("Waiting for") &&
               s.shows("Disconnected from " + host_line());
    }));
    keys({"Left"});
    ASSERT_TRUE(step("lost_back_to_list", [](const test::PaneScreen& s) { return s.shows("Filter") && lists_all(s); }));

    // The event log names the daemon, and offers no help it has not got.
    keys({"e"});
    ASSERT_TRUE(step("lost_event_log", [&](const test::PaneScreen& s) {
        return s.shows("Disconnected from the daemon at " + host_line()) && !s.shows("Filter");
    }));
    EXPECT_FALSE(screen.shows("for help")) << screen.text;
    keys({"q"});
    ASSERT_TRUE(step("lost_list_again", [](const test::PaneScreen& s) { return s.shows("Filter") && lists_all(s); }));

    // C still leads to the connection manager, where the daemon is offline.
    keys({"C"});
    ASSERT_TRUE(step("lost_manager", [&](const test::PaneScreen& s) {
        return s.shows("Select Host") && s.shows(host_line() + " [Offline]");
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ConsoleConnectionLoss,
    ::testing::Values(
        ConnectionLoss{"killed", [](ConsoleConnection& t) { static_cast<ConsoleConnectionLoss&>(t).kill_daemon(); }},
        ConnectionLoss{"halted", [](ConsoleConnection& t) { static_cast<ConsoleConnectionLoss&>(t).halt_daemon(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleConnection, ControlBytesInANameTakeOneCellAndTheLineStaysWhole)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_console();
    ASSERT_NO_FATAL_FAILURE(connect("controls"));
    keys({"e"});
    ASSERT_TRUE(step("controls_event_log", [](const test::PaneScreen& s) { return !s.shows("Filter"); }));
    // A magnet's name comes as it is: an escape, a bell and a delete.
    const std::string hash(40, 'c');
    const std::string id =
        call("core.add_torrent_magnet", {"magnet:?xt=urn:btih:" + hash + "&dn=ab%1B%5B2Jcd%07ef%7Fgh", Map{}})
            .as_string();
    ASSERT_EQ(id, hash);
    // Each control is one cell, so the id after the name is whole and in
    // its place.
    ASSERT_TRUE(step("controls_line", [&](const test::PaneScreen& s) {
        return s.shows("Torrent Added: ab\uFFFD[2Jcd\uFFFDef\uFFFDgh (" + id + ")");
    }));
    EXPECT_FALSE(screen.shows("^[")) << screen.text;
}

TEST_F(ConsoleConnection, TheManagerLogsInAsTheLocalAccountWithTheTypedPassword)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_console(false);
    ASSERT_TRUE(step("local_host_list", [](const test::PaneScreen& s) { return s.shows("Select Host"); }));
    // The console made a local account of its own, not the daemon's.
    ASSERT_TRUE(fs::exists(console_config / "auth"));
    ASSERT_EQ(test::read_file(console_config / "auth").find(test::DaemonProcess::ADMIN_PASSWORD), std::string::npos);

    keys({"a"});
    ASSERT_TRUE(step("local_form", [](const test::PaneScreen& s) { return s.shows("Hostname:"); }));
    type("127.0.0.1");
    keys({"Down"});
    type(std::to_string(daemon->port()));
    keys({"Down"});
    type(test::DaemonProcess::ADMIN_USER);
    keys({"Down"});
    type(test::DaemonProcess::ADMIN_PASSWORD);
    keys({"Enter"});
    const std::vector<std::string> hosts{"127.0.0.1:58846 [", host_line() + " ["};
    ASSERT_TRUE(step("local_listed", [&](const test::PaneScreen& s) {
        return s.shows("Select Host") && !s.shows("Hostname:") && s.shows(host_line() + " [Online]");
    }));
    ASSERT_TRUE(select("local_selected", hosts, hosts[1]));
    ASSERT_NO_FATAL_FAILURE(connect_selected("local"));
    keys({"C"});
    ASSERT_TRUE(step("local_connected", [&](const test::PaneScreen& s) {
        return s.shows("Select Host") && s.shows(host_line() + " [Connected]");
    }));
    EXPECT_EQ(log().find(test::DaemonProcess::ADMIN_PASSWORD), std::string::npos) << "the password reached the log";
}

#endif  // OSTREL_CONSOLE_PROGRAM

}  // namespace
}  // namespace ostrel
