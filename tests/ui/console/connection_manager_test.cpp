// The connection manager screen on a real curses screen (a pseudo-
// terminal), over a host list in a scratch configuration folder and a fake
// daemon on loopback: the host menu as drawn, its keys, the add-host form
// with its masked password and its refusals, and connecting.
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/connection_manager.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "tests/support/fake_daemon_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

// Height of the pseudo-terminal and the number of rows screen_text reads back; PtyTerminal gets
// both sizes, so the curses screen is exactly this large.
constexpr int CONNECTION_MANAGER_ROWS = 24;
// Wide enough for the menu header, the form title and the messages in
// popups of half the screen.
constexpr int CONNECTION_MANAGER_COLS = 120;

// The terminal as the last update left it.
std::string screen_text()
{
    // Each row of curscr (curses' copy of what is on the terminal) is converted to UTF-8 and ended
    // with a newline. A search that has no newline in it can therefore never match across two
    // rows.
    std::string text;
    for (int row = 0; row < CONNECTION_MANAGER_ROWS; ++row) {
        text += to_utf8(test::row_chars(curscr, row, CONNECTION_MANAGER_COLS)) + "\n";
    }
    return text;
}

// Only reads curscr and draws nothing itself, so a text counts only once an update by the code
// under test has put it on the terminal.
bool shows(std::string_view text)
{
    return screen_text().find(text) != std::string::npos;
}

// Stands in for the torrent list the manager switches to.
class ListStandIn : public BaseMode {
public:
    // The name "TorrentList" is the one PausingRemovesThePopupAndResumingRedraws passes to
    // console->set_mode.
    ListStandIn(CursesScreen& screen, StatusBars& statusbars) : BaseMode(screen, statusbars, "", false, "TorrentList")
    {
    }
    // Draws nothing; the tests only check that the console makes this mode active and that the
    // screen's reader becomes it.
    void refresh() override {}
};

class ConnectionManagerTest : public test::FakeDaemonFixture {
protected:
    // The console comes before the status bars, which take its core_config. The screen member
    // already exists on the pty, and it is handed to the console before the manager is built on
    // it. The manager is registered with true, and every test finds it as the active mode from the
    // start.
    void SetUp() override
    {
        FakeDaemonFixture::SetUp();
        console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
        statusbars = std::make_unique<StatusBars>(console->core_config(), ui::client());
        init_colors();
        load_modified_key_codes();
        console->set_screen(screen.get());
        // The resolver answers only for names in the names map. Any other host fails with "Name or
        // service not known", which RefusedEntriesAreShownOverTheFormWhichStays expects to see
        // inside the "nowhere" message.
        auto hostlist = std::make_unique<ui::HostList>([this](const std::string& host) {
            const auto found = names.find(host);
            if (found == names.end())
                return Pending<std::vector<std::string>>::failed(
                    Failure(std::runtime_error("Name or service not known")));
            return Pending<std::vector<std::string>>::ready(found->second);
        });
        // Only the fake daemon: the default entry would probe whatever
        // listens on the default port of this machine.
        for (const auto& host : hostlist->get_hosts_info()) hostlist->remove_host(host.host_id);
        manager = std::make_unique<ConnectionManager>(*screen, *statusbars, *console, "", std::move(hostlist));
        list = std::make_unique<ListStandIn>(*screen, *statusbars);
        console->register_mode(*manager, true);
        console->register_mode(*list);
    }

    // An open connection is closed, and the test waits for that, before the fake daemon goes away
    // in FakeDaemonFixture::TearDown. The screen's reader and the console's screen are cleared
    // before the modes they point at are destroyed.
    void TearDown() override
    {
        if (ui::client().connected()) {
            const auto done = ui::client().disconnect();
            wait_for([&] { return done.is_ready(); });
        }
        screen->set_reader(nullptr);
        console->set_screen(nullptr);
        list.reset();
        manager.reset();
        screen->restore();
        reset_color_pairs();
        statusbars.reset();
        console.reset();
        FakeDaemonFixture::TearDown();
    }

    // Adds the fake daemon as user alice and waits for the asynchronous add to finish. It returns
    // the id of the last host in the list, or an empty string if the list is still empty. It uses
    // EXPECT rather than ASSERT, so the calling test goes on and fails on its own checks.
    std::string add_fake_daemon_host(const std::string& password = "secret")
    {
        const auto added = manager->add_host("127.0.0.1", std::to_string(daemon->port()), "alice", password);
        EXPECT_TRUE(wait_for([&] { return added.is_ready(); }));
        const auto hosts = manager->hostlist().get_hosts_info();
        return hosts.empty() ? std::string() : hosts.back().host_id;
    }

    // Each byte becomes one key press. The cast keeps bytes above 127 from turning into negative
    // key codes.
    void type(const std::string& text)
    {
        for (const char c : text) manager->handle_key(static_cast<unsigned char>(c));
    }

    // The resolver's table: loopback resolves to itself, and nothing else resolves.
    std::map<std::string, std::vector<std::string>> names{{"127.0.0.1", {"127.0.0.1"}}};
    // Declared before screen so that it is constructed first; screen's initializer uses
    // pty.terminal().
    test::PtyTerminal pty{CONNECTION_MANAGER_ROWS, CONNECTION_MANAGER_COLS};
    LogStream log_stream;
    std::unique_ptr<ConsoleUI> console;
    std::unique_ptr<StatusBars> statusbars;
    std::unique_ptr<CursesScreen> screen =
        std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<ListStandIn> list;
};

// A new host is drawn as Offline until update() has polled it. The statuses are keyed by the id
// that add_fake_daemon_host returned.
TEST_F(ConnectionManagerTest, TheMenuShowsTheHeaderAndEachHostWithItsStatus)
{
    EXPECT_TRUE(shows("Select Host"));
    EXPECT_TRUE(shows("'Q'=Quit, 'a'=Add Host, 'D'=Delete Host"));
    EXPECT_TRUE(manager->inlist());

    const std::string id = add_fake_daemon_host();
    const std::string line = "127.0.0.1:" + std::to_string(daemon->port());
    EXPECT_TRUE(shows(line + " [Offline]")) << screen_text();

    manager->update();
    ASSERT_TRUE(wait_for([&] { return manager->statuses().contains(id); }));
    EXPECT_EQ(manager->statuses().at(id).status, "Online");
    EXPECT_TRUE(shows(line + " [Online]")) << screen_text();
}

// No update() has run, so the host has no status yet and Enter starts no connection.
TEST_F(ConnectionManagerTest, EnterBeforeTheFirstStatusDoesNothing)
{
    add_fake_daemon_host();
    manager->handle_key(KEY_DOWN);
    manager->handle_key(KEY_ENTER2);
    EXPECT_FALSE(manager->connecting());
    EXPECT_TRUE(console->is_active_mode(*manager));
}

TEST_F(ConnectionManagerTest, EnterOnAnAnsweringHostConnectsAndShowsTheTorrentList)
{
    const std::string id = add_fake_daemon_host();
    manager->update();
    ASSERT_TRUE(wait_for([&] { return manager->statuses().contains(id); }));
    manager->handle_key(KEY_ENTER2);
    ASSERT_TRUE(manager->connecting());
    ASSERT_TRUE(wait_for([&] { return console->is_active_mode(*list); }));
    EXPECT_TRUE(ui::client().connected());
    EXPECT_EQ(daemon->requests_for("daemon.login").back().args.at(0), Value("alice"));
    EXPECT_EQ(screen->reader(), list.get());
}

TEST_F(ConnectionManagerTest, ARefusedLoginIsShownAndTheListStays)
{
    // Only daemon.login gets the BadLoginError answer; every other request gets the fake daemon's
    // usual answer, so the status poll still reports the host as answering.
    daemon->responder = [](const test::ReceivedRequest& r) -> std::optional<Value> {
        if (r.method == "daemon.login")
            return test::error_message(r.id, "BadLoginError", {"Password does not match", "alice"}, {}, "tb");
        return test::standard_answer(r);
    };
    const std::string id = add_fake_daemon_host("wrong");
    manager->update();
    ASSERT_TRUE(wait_for([&] { return manager->statuses().contains(id); }));
    manager->handle_key(KEY_ENTER2);
    // Waits until the connection attempt has finished; the failure popup is drawn only after that.
    ASSERT_TRUE(wait_for([&] { return manager->connecting()->is_ready(); }));
    EXPECT_TRUE(shows("Failed to connect!")) << screen_text();
    EXPECT_TRUE(shows("Password does not match")) << screen_text();
    EXPECT_TRUE(console->is_active_mode(*manager));

    // Esc closes the message; the menu is there again.
    manager->handle_key(KEY_ESC);
    EXPECT_TRUE(shows("Select Host"));
    EXPECT_FALSE(shows("Failed to connect!"));
}

TEST_F(ConnectionManagerTest, TheAddFormMasksThePasswordAndAddsTheHost)
{
    // Captures the log so the end of the test can check that the typed password never reaches it.
    test::LogCapture logs;
    manager->handle_key('a');
    EXPECT_FALSE(manager->inlist());
    EXPECT_TRUE(shows("Add Host (Up & Down arrows to navigate, Esc to cancel)"));
    // The form is filled in field order: host, port, user, password, with KEY_DOWN moving to the
    // next field.
    type("127.0.0.1");
    manager->handle_key(KEY_DOWN);
    type(std::to_string(daemon->port()));
    manager->handle_key(KEY_DOWN);
    type("alice");
    manager->handle_key(KEY_DOWN);
    type("s3cr3tQa");
    const std::string drawn = screen_text();
    EXPECT_EQ(drawn.find("s3cr3tQa"), std::string::npos) << drawn;
    // The eight-character password shows as exactly eight asterisks.
    EXPECT_NE(drawn.find("********"), std::string::npos) << drawn;
    EXPECT_TRUE(console->is_active_mode(*manager));  // Q and a were typed, not obeyed

    manager->handle_key(KEY_ENTER2);
    // Adding is asynchronous, so the test waits for the host list and then for the menu to return.
    ASSERT_TRUE(wait_for([&] { return manager->hostlist().get_hosts_info().size() == 1; })) << screen_text();
    ASSERT_TRUE(wait_for([&] { return shows("Select Host"); }));
    EXPECT_TRUE(shows("127.0.0.1:" + std::to_string(daemon->port()) + " [Offline]")) << screen_text();
    EXPECT_EQ(logs.count(log::INFO, "Adding host: 127.0.0.1"), 1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("s3cr3tQa"), std::string::npos) << line.message;
}

TEST_F(ConnectionManagerTest, RefusedEntriesAreShownOverTheFormWhichStays)
{
    struct Case {
        std::string host;
        std::string port;
        std::string message;
    };
    add_fake_daemon_host();
    // Each refusal message starts with the host. 70000 is above 65535. The fourth entry repeats
    // the host and port added above. "nowhere" is not in names, so the resolver fails. Every port
    // string differs, so SCOPED_TRACE(c.port) tells the cases apart.
    const Case cases[] = {
        {"127.0.0.1", "12a4", "127.0.0.1: Invalid port. Must be an integer"},
        {"127.0.0.1", "1,2", "127.0.0.1: Invalid port. Must be an integer"},
        {"127.0.0.1", "70000", "127.0.0.1: Invalid port. Must be between 0-65535"},
        {"127.0.0.1", std::to_string(daemon->port()), "127.0.0.1: Host details already in hostlist"},
        {"nowhere", "58846", "nowhere: Host nowhere: Name or service not known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        // The form is opened and add_host is called directly instead of typing. The error popup
        // lies over the form, so one Esc closes the message and a second Esc closes the form.
        manager->add_popup();
        const auto added = manager->add_host(c.host, c.port, "alice", "pw");
        ASSERT_TRUE(wait_for([&] { return added.is_ready(); }));
        EXPECT_TRUE(shows("Error adding host")) << screen_text();
        EXPECT_TRUE(shows(c.message)) << screen_text();
        manager->handle_key(KEY_ESC);  // the message
        EXPECT_TRUE(shows("Add Host")) << screen_text();
        manager->handle_key(KEY_ESC);  // the form
        EXPECT_TRUE(shows("Select Host")) << screen_text();
    }
    // Only the host added before the loop is left: none of the refused entries was stored.
    EXPECT_EQ(manager->hostlist().get_hosts_info().size(), 1u);
}

TEST_F(ConnectionManagerTest, DDeletesTheSelectedHostAndDoesNothingWithoutHosts)
{
    // With no hosts, D changes nothing and the menu stays.
    manager->handle_key('D');
    EXPECT_TRUE(shows("Select Host"));

    const std::string id = add_fake_daemon_host();
    manager->handle_key(KEY_DOWN);
    manager->handle_key('D');
    EXPECT_TRUE(manager->hostlist().get_hosts_info().empty());
    EXPECT_FALSE(shows("127.0.0.1:"));
}

TEST_F(ConnectionManagerTest, EscClosesTheMenuAndTheRedrawShowsAFreshOne)
{
    add_fake_daemon_host();
    // Esc replaces the menu with a new "Select Host" popup rather than leaving the mode.
    manager->handle_key(KEY_ESC);
    EXPECT_TRUE(manager->inlist());
    ASSERT_NE(manager->popup(), nullptr);
    EXPECT_EQ(manager->popup()->title(), "Select Host");
    // Lower-case q is not the 'Q' that the header names for quitting, and the manager stays
    // active.
    manager->handle_key('q');
    EXPECT_TRUE(console->is_active_mode(*manager));
    EXPECT_TRUE(shows("127.0.0.1:"));
}

TEST_F(ConnectionManagerTest, PausingRemovesThePopupAndResumingRedraws)
{
    // Leaving the mode pauses the manager and drops its popup; coming back builds a new one.
    console->set_mode("TorrentList");
    EXPECT_EQ(manager->popup(), nullptr);
    EXPECT_TRUE(manager->mode_paused());
    console->set_mode("ConnectionManager");
    EXPECT_FALSE(manager->mode_paused());
    ASSERT_NE(manager->popup(), nullptr);
    EXPECT_TRUE(shows("Select Host"));
}

}  // namespace
}  // namespace ostrel::console
