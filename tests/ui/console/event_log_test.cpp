// The event log against an in-process scripted daemon: the line each event
// gives, the day lines, the bell, and daemon texts kept out of the markup.
#include "ostrel/ui/console/event_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

using Lines = std::vector<std::string>;

const std::string EVENT_LOG_ID_A = std::string(40, 'a');
const std::string EVENT_LOG_ID_B = std::string(40, 'b');
// A daemon-supplied text that contains markup; every line showing it must carry it escaped rather
// than coloured.
const std::string EVIL = "{!red!}evil";

// 2026-12-15 14:03:22 UTC, a Tuesday.
constexpr std::time_t AFTERNOON = 1797343402;
// The time prefix every event line gets at the AFTERNOON clock value.
const std::string AFTERNOON_PREFIX = "{!event!}* [14:03:22] ";
const std::string AFTERNOON_DAY = "On {!yellow!}Tue, 15 Dec 2026{!input!} UTC:";

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Torrent A reports the state Seeding; any other id gets the name "delta" and the state
        // Downloading.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_session_state") return Value(List{EVENT_LOG_ID_A, EVENT_LOG_ID_B});
            if (call.method == "core.get_torrents_status")
                return Value(Map{{EVENT_LOG_ID_A, Map{{"name", "alpha"}}}, {EVENT_LOG_ID_B, Map{{"name", EVIL}}}});
            if (call.method == "core.get_torrent_status" && call.args.at(0) == Value(EVENT_LOG_ID_A))
                return Value(Map{{"name", "alpha"}, {"state", "Seeding"}});
            if (call.method == "core.get_torrent_status")
                return Value(Map{{"name", "delta"}, {"state", "Downloading"}});
            return Value();
        };
        ui::client().start_standalone(daemon.factory());
        console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
        ::tzset();
    }

    void TearDown() override
    {
        log.reset();
        console.reset();
        ui::client().stop_standalone();
    }

    void settle()
    {
        while (vl.loop.run_ready() > 0) {
        }
    }

    // The console started (its name cache loaded) and the log made; the
    // lines from then on.
    void start()
    {
        component::start({"ConsoleUI"});
        settle();
        make_log();
    }
    void make_log()
    {
        // The clock and the bell are injected, so a test moves time by changing now and counts
        // bells without a terminal.
        log = std::make_unique<EventLog>(
            *console, &conf, ui::client(), [this] { return now; }, [this] { ++bells; });
        // The day line of the first line is checked on its own.
        log->write("first");
        // Everything up to here, including the day line of "first", is left out of new_lines.
        seen = console->events().size();
    }

    // The lines written since the last look.
    Lines new_lines()
    {
        const Lines& all = console->events();
        // Returns only the lines after the last look and moves the mark to the end.
        Lines fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    // TZ is UTC for the fixture's lifetime, and SetUp calls tzset, so times and day lines are in
    // UTC.
    test::ScopedEnv tz{"TZ", "UTC"};
    test::TempConfigDir dir;
    test::VirtualLoop vl;
    test::ScriptedDaemon daemon;
    LogStream log_stream;
    // The bell is off unless a test turns it on.
    Config conf{"console.conf", Map{{"ring_bell", false}}};
    std::unique_ptr<ConsoleUI> console;
    std::unique_ptr<EventLog> log;
    std::time_t now = AFTERNOON;
    int bells = 0;
    std::size_t seen = 0;
};

TEST_F(EventLogTest, TheFirstLineAndEachNewDayGetADayLine)
{
    // Built without starting the console; the expectation below holds every line from the very
    // first.
    log = std::make_unique<EventLog>(
        *console, &conf, ui::client(), [this] { return now; }, [] {});
    log->write("one");
    log->write("two");
    now += 10 * 3600;  // past midnight
    log->write("three");
    // The first line gets a " " spacer and a day line. Adding ten hours takes 14:03:22 to 00:03:22
    // on the next day, so that line gets its own spacer and day line.
    EXPECT_EQ(console->events(), (Lines{" ", AFTERNOON_DAY, AFTERNOON_PREFIX + "one", AFTERNOON_PREFIX + "two", " ",
                                        "On {!yellow!}Wed, 16 Dec 2026{!input!} UTC:", "{!event!}* [00:03:22] three"}));
}

TEST_F(EventLogTest, EachEventGivesItsLine)
{
    start();
    struct Case {
        const char* event;
        List args;
        Lines lines;
    };
    // Each torrent line ends with the cyan id in brackets; the EVIL name appears only in escaped
    // form.
    const std::string a = " ({!cyan!}" + EVENT_LOG_ID_A + "{!info!})";
    const std::string evil = escape_markup(EVIL) + " ({!cyan!}" + EVENT_LOG_ID_B + "{!info!})";
    const std::string unknown(40, 'f');
    // No line for an empty state, for an unknown id that is not cached, or for an add replayed
    // from the saved state. Config values are coloured by their kind, and an empty value is shown
    // by its repr in fixed colours. A cached torrent's add is followed by a state line taken from
    // the status lookup.
    const Case cases[] = {
        {"PreTorrentRemovedEvent", {EVENT_LOG_ID_A}, {"{!red!}Torrent Removed: {!info!}alpha" + a}},
        {"PreTorrentRemovedEvent", {EVENT_LOG_ID_B}, {"{!red!}Torrent Removed: {!info!}" + evil}},
        {"TorrentStateChangedEvent",
         {EVENT_LOG_ID_A, "Seeding"},
         {std::string(state_color("Seeding")) + "Seeding: {!info!}alpha" + a}},
        {"TorrentStateChangedEvent",
         {EVENT_LOG_ID_B, "Queued"},
         {std::string(state_color("Queued")) + "Queued: {!info!}" + evil}},
        {"TorrentStateChangedEvent", {EVENT_LOG_ID_A, ""}, {}},
        {"TorrentStateChangedEvent", {unknown, "Seeding"}, {}},
        {"TorrentFinishedEvent", {EVENT_LOG_ID_A}, {"{!info!}Torrent Finished: alpha" + a}},
        {"NewVersionAvailableEvent", {"9.0.1"}, {"{!input!}New Ostrel version available: {!info!}9.0.1"}},
        {"SessionPausedEvent", {}, {"{!input!}Session Paused"}},
        {"SessionResumedEvent", {}, {"{!green!}Session Resumed"}},
        {"ConfigValueChangedEvent",
         {"max_connections_global", 200},
         {"ConfigValueChanged: {!input!}max_connections_global: " + std::string(type_color(ValueKind::INTEGER)) +
          "200"}},
        {"ConfigValueChangedEvent",
         {"download_location", EVIL},
         {"ConfigValueChanged: {!input!}download_location: " + std::string(type_color(ValueKind::TEXT)) +
          escape_markup(EVIL)}},
        {"ConfigValueChangedEvent",
         {"proxy", Value()},
         {"ConfigValueChanged: {!input!}proxy: {!white,black,bold!}" + Value().repr()}},
        {"PluginEnabledEvent", {"Label"}, {"PluginEnabled: {!info!}Label"}},
        {"PluginDisabledEvent", {EVIL}, {"PluginDisabled: {!info!}" + escape_markup(EVIL)}},
        // From the saved state: nothing.
        {"TorrentAddedEvent", {EVENT_LOG_ID_B, true}, {}},
        // Cached already: the state line follows.
        {"TorrentAddedEvent",
         {EVENT_LOG_ID_A, false},
         {"{!green!}Torrent Added: {!info!}alpha" + a,
          std::string(state_color("Seeding")) + "Seeding: {!info!}alpha" + a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + Value(c.args).repr());
        daemon.emit(c.event, c.args);
        settle();
        Lines expected;
        for (const auto& line : c.lines) expected.push_back(AFTERNOON_PREFIX + line);
        EXPECT_EQ(new_lines(), expected);
    }
    // No bell rang, since ring_bell is false in the fixture's config.
    EXPECT_EQ(bells, 0);
}

TEST_F(EventLogTest, AnAddedTorrentNotYetCachedGetsNoStateLine)
{
    // Without start the name cache is empty, so the added torrent's name comes only from the
    // lookup below.
    make_log();
    const std::string id(40, 'd');
    daemon.emit("TorrentAddedEvent", List{id, false});
    settle();
    EXPECT_EQ(new_lines(),
              Lines{AFTERNOON_PREFIX + "{!green!}Torrent Added: {!info!}delta ({!cyan!}" + id + "{!info!})"});
    const auto asked = daemon.calls_to("core.get_torrent_status");
    ASSERT_FALSE(asked.empty());
    // The lookup asks for name and state even though an uncached torrent gets no state line.
    EXPECT_EQ(asked.front().args, (List{id, List{"name", "state"}}));
}

TEST_F(EventLogTest, AFinishedTorrentRingsTheBellWhenAsked)
{
    start();
    // Changed after the log was made: the setting is read when the event arrives.
    conf.set_item("ring_bell", true);
    daemon.emit("TorrentFinishedEvent", List{EVENT_LOG_ID_A});
    settle();
    EXPECT_EQ(bells, 1);
    EXPECT_EQ(new_lines(),
              Lines{AFTERNOON_PREFIX + "{!info!}Torrent Finished: alpha ({!cyan!}" + EVENT_LOG_ID_A + "{!info!})"});
}

TEST_F(EventLogTest, NoLinesOnceTheLogIsGone)
{
    make_log();
    // Once the log is destroyed, its event handlers write nothing.
    log.reset();
    daemon.emit("SessionPausedEvent", List{});
    settle();
    EXPECT_TRUE(new_lines().empty());
}

}  // namespace
}  // namespace ostrel::console
