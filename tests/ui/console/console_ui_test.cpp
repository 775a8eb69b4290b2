// The console object against an in-process scripted daemon: the torrent
// name cache and its events, torrent-id patterns, the started signal, the
// routing of output and the help command's listing.
#include "ostrel/ui/console/console_ui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

using Words = std::vector<std::string>;
using test::ScriptedDaemon;

// Every id has 40 characters. B's id begins with "ab", so "ab*" matches it by id, while C matches
// "ab*" only through its name "ab gamma".
const std::string CONSOLE_UI_ID_A = std::string(40, 'a');
const std::string CONSOLE_UI_ID_B = "ab" + std::string(38, '1');
const std::string CONSOLE_UI_ID_C = std::string(40, 'c');

class ConsoleUITest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every answer comes from the mutable torrents list, so a test can change the daemon's
        // view by editing it. Returning nullopt while a hold flag is set leaves that call
        // unanswered, and its result stays pending, as the late-answer test relies on.
        daemon.responder = [this](const ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_session_state" && hold_session) return std::nullopt;
            if (call.method == "core.get_session_state") {
                List ids;
                // Ids go out in the list's order; the first test checks that the cache keeps that
                // order.
                for (const auto& [id, name] : torrents) ids.push_back(id);
                return Value(ids);
            }
            if (call.method == "core.get_torrents_status") {
                Map status;
                for (const auto& [id, name] : torrents) status.set(id, Map{{"name", name}});
                return Value(status);
            }
            if (call.method == "core.get_torrent_status" && hold_names) return std::nullopt;
            if (call.method == "core.get_torrent_status") {
                for (const auto& [id, name] : torrents)
                    if (Value(id) == call.args.at(0)) return Value(Map{{"name", name}});
                return Value(Map{});
            }
            return Value();
        };
        // The client is started against the scripted daemon before the console is built; TearDown
        // undoes both in reverse order.
        ui::client().start_standalone(daemon.factory());
        console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
    }

    void TearDown() override
    {
        console.reset();
        ui::client().stop_standalone();
    }

    void settle()
    {
        // Runs ready callbacks until a pass runs none, so replies that trigger further calls all
        // finish before checks.
        while (vl.loop.run_ready() > 0) {
        }
    }

    void start_console_component()
    {
        // The console is started through the component registry by its name; settle lets the
        // session-state and status replies arrive before the assert.
        const auto started = component::start({"ConsoleUI"});
        settle();
        ASSERT_TRUE(started.is_ready());
    }

    test::TempConfigDir config;
    test::VirtualLoop vl;
    ScriptedDaemon daemon;
    // Not const: tests append to it so that later name lookups find new torrents.
    std::vector<std::pair<std::string, std::string>> torrents = {
        {CONSOLE_UI_ID_A, "alpha"}, {CONSOLE_UI_ID_B, "beta ab"}, {CONSOLE_UI_ID_C, "ab gamma"}};
    bool hold_names = false;
    bool hold_session = false;
    LogStream log_stream;
    std::unique_ptr<ConsoleUI> console;
};

TEST_F(ConsoleUITest, StartLoadsTheNameCacheInTheDaemonsOrder)
{
    start_console_component();
    // The cache keeps A, B, C in the daemon's order, not sorted by id or name.
    const std::vector<std::pair<std::string, std::string>> expected = torrents;
    EXPECT_EQ(console->torrents(), expected);
    EXPECT_EQ(console->get_torrent_name(CONSOLE_UI_ID_B), "beta ab");
    // An id that is not cached gives an empty result.
    EXPECT_FALSE(console->get_torrent_name("nope"));
    const auto calls = daemon.calls_to("core.get_torrents_status");
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    // The whole cache is loaded by one batched call: a filter on the ids from the session state,
    // asking only for the name key.
    EXPECT_EQ(call.args.at(0), Value(Map{{"id", List{CONSOLE_UI_ID_A, CONSOLE_UI_ID_B, CONSOLE_UI_ID_C}}}));
    EXPECT_EQ(call.args.at(1), Value(List{"name"}));
}

TEST_F(ConsoleUITest, PatternsMatchIdsAndNames)
{
    start_console_component();
    struct Case {
        std::string pattern;
        Words ids;
    };
    // An empty pattern and "*" both match all three torrents. Matching is case-sensitive ("Ab*"
    // finds nothing). A pattern without a wildcard must equal a whole name or id, so "alph" finds
    // nothing. "*a*" matches all three through their names.
    const Case cases[] = {
        {"", {CONSOLE_UI_ID_A, CONSOLE_UI_ID_B, CONSOLE_UI_ID_C}},
        {"*", {CONSOLE_UI_ID_A, CONSOLE_UI_ID_B, CONSOLE_UI_ID_C}},
        {"ab*", {CONSOLE_UI_ID_B, CONSOLE_UI_ID_C}},
        {"Ab*", {}},
        {"*ab", {CONSOLE_UI_ID_B}},
        {"*gam*", {CONSOLE_UI_ID_C}},
        {"*a*", {CONSOLE_UI_ID_A, CONSOLE_UI_ID_B, CONSOLE_UI_ID_C}},
        {"alpha", {CONSOLE_UI_ID_A}},
        {"alph", {}},
        {CONSOLE_UI_ID_C, {CONSOLE_UI_ID_C}},
        {"**", {CONSOLE_UI_ID_A, CONSOLE_UI_ID_B, CONSOLE_UI_ID_C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(console->match_torrent(c.pattern), c.ids);
    }
    // The result is the union over the patterns: A is matched both by "alpha" and by its id yet
    // appears once. Sorting removes any dependence on order.
    auto several = console->match_torrents({"alpha", "ab*", CONSOLE_UI_ID_A});
    std::sort(several.begin(), several.end());
    EXPECT_EQ(several, (Words{CONSOLE_UI_ID_A, CONSOLE_UI_ID_B, CONSOLE_UI_ID_C}));
}

TEST_F(ConsoleUITest, AddedAndRemovedTorrentsFollowTheEvents)
{
    start_console_component();
    const std::string id_d(40, 'd');
    // Appended before the event so that the name lookup the event triggers finds "delta".
    torrents.emplace_back(id_d, "delta");
    daemon.emit("TorrentAddedEvent", List{id_d, false});
    settle();
    EXPECT_EQ(console->match_torrent("delta"), Words{id_d});

    daemon.emit("TorrentRemovedEvent", List{CONSOLE_UI_ID_A});
    settle();
    EXPECT_TRUE(console->match_torrent("alpha").empty());
    // After one add and one removal the cache holds B, C and the new torrent.
    EXPECT_EQ(console->torrents().size(), 3u);

    // A lookup that never answers leaves the cache without the torrent.
    hold_names = true;
    daemon.emit("TorrentAddedEvent", List{std::string(40, 'e'), false});
    settle();
    // Still 3: the held lookup never answers, so the fifth torrent is never cached.
    EXPECT_EQ(console->torrents().size(), 3u);
}

TEST_F(ConsoleUITest, AConsoleGoneBeforeTheDaemonAnswersIgnoresTheAnswers)
{
    // A name lookup of an added torrent waits for the daemon when one
    // console object goes, the start's cache load when the next one goes.
    start_console_component();
    hold_names = true;
    daemon.emit("TorrentAddedEvent", List{std::string(40, 'e'), false});
    settle();
    console.reset();
    console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
    hold_session = true;
    const auto starting = component::start({"ConsoleUI"});
    settle();
    console.reset();
    const auto names = daemon.calls_to("core.get_torrent_status");
    const auto states = daemon.calls_to("core.get_session_state");
    // One name lookup, the one held for the first console, and one session-state call per start.
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(states.size(), 2u);
    ASSERT_FALSE(names[0].result.is_ready());
    ASSERT_FALSE(states[1].result.is_ready());

    // Both answers are given only after both consoles are gone, so nothing may land in a destroyed
    // object.
    Pending<Value>(names[0].result).resolve(Value(Map{{"name", "late"}}));
    Pending<Value>(states[1].result).resolve(Value(List{CONSOLE_UI_ID_A}));
    settle();
    // The late cache load registered no event handler for a console that is
    // no more: a torrent added now asks the daemon for nothing.
    const auto status_calls = [&] {
        // Counts both the single and the batched status calls, so any lookup by a leftover handler
        // would show.
        return daemon.calls_to("core.get_torrent_status").size() + daemon.calls_to("core.get_torrents_status").size();
    };
    const auto before = status_calls();
    daemon.emit("TorrentAddedEvent", List{std::string(40, 'f'), false});
    settle();
    EXPECT_EQ(status_calls(), before);
    // The second start never completes, so its outcome is set aside before the test ends.
    starting.ignore_failure();
}

TEST_F(ConsoleUITest, TheStartedSignalFiresOnceTheCacheIsLoaded)
{
    // Called directly, without the component start; the signal stays pending until the loop
    // delivers the cache.
    const Pending<Value> started = console->start_console();
    EXPECT_FALSE(started.is_ready());
    settle();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(console->torrents().size(), 3u);
}

TEST_F(ConsoleUITest, TheStartedSignalFiresWhenTheConsoleWasAlreadyRunning)
{
    // A connect command starts every component before the one-shot runner
    // asks for the console: its start does not run a second time.
    start_console_component();
    const Pending<Value> started = console->start_console();
    settle();
    EXPECT_TRUE(started.has_value());

    // Asking a second time also gives a ready signal.
    const Pending<Value> again = console->start_console();
    settle();
    EXPECT_TRUE(again.has_value());
}

TEST_F(ConsoleUITest, OutputGoesToTheEventListWithoutACommandLineScreen)
{
    // With no command-line screen, both plain output and event output go to one event list, in
    // call order, with markup kept.
    console->write("{!info!}one");
    console->write_event("{!event!}two");
    EXPECT_EQ(console->events(), (Words{"{!info!}one", "{!event!}two"}));
    EXPECT_EQ(console->exit_status(), 0);
}

TEST_F(ConsoleUITest, HelpListsEveryCommandOnceWithItsUsage)
{
    const CommandTable& table = console->commands();
    // Builds the help command's parser, parses a bare "help" and runs the handler, as the console
    // would.
    const auto result = table.at("help")->handle(table.at("help")->create_parser()->parse_args({"help"}));
    EXPECT_FALSE(result);
    const Words& written = console->events();
    // Three writes: the listing, a " " spacer and the hint on per-command help.
    ASSERT_EQ(written.size(), 3u);
    // plain_output strips markup, so the checks see the visible text. Names are padded to a common
    // width: "rm/del" gets four spaces so its dash lines up with the one after "quit/exit".
    const std::string listing = plain_output(written[0]);
    EXPECT_NE(listing.find("rm/del    - Remove a torrent"), std::string::npos) << listing;
    EXPECT_NE(listing.find("quit/exit - Exit the client"), std::string::npos) << listing;
    EXPECT_NE(listing.find("     usage: pause [ * | <torrent-id> [<torrent-id> ...] ]"), std::string::npos);
    // Aliases are no entries of their own.
    EXPECT_EQ(listing.find("\ndel"), std::string::npos);
    EXPECT_EQ(listing.find("\nexit"), std::string::npos);
    std::size_t entries = 0;
    // Counts each " - " separator, one per listed command; aliases share their command's entry.
    for (std::size_t at = listing.find(" - "); at != std::string::npos; at = listing.find(" - ", at + 1)) ++entries;
    EXPECT_EQ(entries, 19u);
    EXPECT_EQ(written[1], " ");
    EXPECT_EQ(written[2], "For help on a specific command, use `<command> --help`");
}

TEST_F(ConsoleUITest, HelpOnNamedCommands)
{
    const CommandTable& table = console->commands();
    // An unknown name yields an error line and the remaining names are still handled; one " "
    // spacer ends the output.
    table.at("help")->handle(table.at("help")->create_parser()->parse_args({"help", "frob", "connect"}));
    const Words& written = console->events();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], "{!error!}Unknown command frob");
    EXPECT_NE(plain_output(written[1]).find("Connect to a new ostrel server"), std::string::npos);
    EXPECT_EQ(written[2], " ");
}

TEST_F(ConsoleUITest, GuiFailsWithoutScreens)
{
    const CommandTable& table = console->commands();
    // Without screens the gui command throws instead of switching modes.
    EXPECT_THROW(table.at("gui")->handle(ParsedArgs()), std::runtime_error);
}

TEST(PlainOutput, MarkupAndTerminalControlsAreRemoved)
{
    struct Case {
        std::string markup;
        std::string plain;
    };
    // Markup tags are removed, but an unclosed tag stays as text. Newline and tab are kept. ESC,
    // BEL, a C1 control encoded in UTF-8 and DEL are dropped while the characters after them
    // remain. The two-byte UTF-8 letter at the end is kept.
    const Case cases[] = {
        {"{!info!}Torrent {!green,black,bold!}added", "Torrent added"},
        {"{!error!}broken {!red", "broken {!red"},
        {"line\none\ttab", "line\none\ttab"},
        {"name\x1b[2J\x1b]0;title\x07 end", "name[2J]0;title end"},
        {"c1\xc2\x9b"
         "31m text \xc3\xa9",
         "c131m text \xc3\xa9"},
        {"del\x7f!", "del!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.markup);
        EXPECT_EQ(plain_output(c.markup), c.plain);
    }
}

}  // namespace
}  // namespace ostrel::console
