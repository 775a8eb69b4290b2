// The console's screen registry on a real curses screen (a pseudo-
// terminal): switching pauses the screen left and starts or resumes the one
// shown, terminal resizes reach every screen, and output, batch writing and
// completion follow whether the command line is the active screen.
#define NCURSES_NOMACROS
#include <curses.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/cmdline.hpp"
#include "ostrel/ui/console/modes/event_view.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

using Lines = std::vector<std::string>;

// The event view tests derive their expected rows from these sizes. body() reads rows 1 to 10, so
// ten rows lie between the bars; a page is nine events, and the tenth row is left for the "more"
// line.
constexpr int SCREEN_REGISTRY_ROWS = 12;
constexpr int SCREEN_REGISTRY_COLS = 40;

using test::row_text;

// A screen that notes the hooks the registry calls.
class ProbeMode : public BaseMode {
public:
    // The name passed to BaseMode is the one set_mode looks up, "First" or "Second" here.
    ProbeMode(CursesScreen& screen, StatusBars& statusbars, std::string name)
        : BaseMode(screen, statusbars, "", false, std::move(name))
    {
    }

    // Completes at once without calling BaseMode::start, so only the counter shows that the
    // registry asked for a start.
    Pending<void> start() override
    {
        ++starts;
        return make_ready();
    }
    // Both pause and resume count the call and then defer to BaseMode, so mode_paused() and the
    // component state still follow the switch.
    Pending<void> pause() override
    {
        ++pauses;
        return BaseMode::pause();
    }
    Pending<void> resume() override
    {
        ++resumes;
        return BaseMode::resume();
    }
    // Only counts; nothing is drawn, so the tests check that a refresh happened, not what the
    // screen shows.
    void refresh() override { ++refreshes; }

    int starts = 0;
    int pauses = 0;
    int resumes = 0;
    int refreshes = 0;
};

class ScreenRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The session state lists one id of 40 'a's, and the torrent status gives that id the name
        // "alpha". Tab completion of "alp" finds this torrent in the batch-writing test. Every
        // other call answers with an empty Value.
        daemon.responder = [](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_session_state") return Value(List{std::string(40, 'a')});
            if (call.method == "core.get_torrents_status")
                return Value(Map{{std::string(40, 'a'), Map{{"name", "alpha"}}}});
            return Value();
        };
        // The client runs on the scripted daemon before StatusBars is built on ui::client().
        ui::client().start_standalone(daemon.factory());
        console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
        statusbars = std::make_unique<StatusBars>(console->core_config(), ui::client());
        init_colors();
        console->set_screen(screen.get());
        first = std::make_unique<ProbeMode>(*screen, *statusbars, "First");
        second = std::make_unique<ProbeMode>(*screen, *statusbars, "Second");
    }

    // Teardown runs roughly in reverse. The reader and the console's screen pointer are cleared
    // first, so neither points at a mode being destroyed. Then the modes go, then the curses
    // screen is restored and the colour pairs reset, and only then are the status bars, the
    // console and the client dropped.
    void TearDown() override
    {
        screen->set_reader(nullptr);
        console->set_screen(nullptr);
        cmdline.reset();
        first.reset();
        second.reset();
        screen->restore();
        reset_color_pairs();
        statusbars.reset();
        console.reset();
        ui::client().stop_standalone();
    }

    // Runs the loop until the component reports `state`, giving up after Duration(10). A false
    // result means it timed out, which is why callers ASSERT on it.
    bool settle_state(const Component& c, std::string_view state)
    {
        return loop.run_until([&] { return c.get_state() == state; }, Duration(10));
    }

    // The config is kept in a member so it outlives the CmdLine it is handed to; registering
    // without true leaves the current screen shown.
    CmdLine& add_cmdline()
    {
        conf = open_console_conf();
        cmdline = std::make_unique<CmdLine>(*screen, *statusbars, *console, *conf);
        console->register_mode(*cmdline);
        return *cmdline;
    }

    // Members are built in declaration order: pty comes before screen, whose initializer uses
    // pty.terminal(), and the temporary config dir is built first and destroyed last.
    test::TempConfigDir config_dir;
    Loop loop;
    test::PtyTerminal pty{SCREEN_REGISTRY_ROWS, SCREEN_REGISTRY_COLS};
    test::ScriptedDaemon daemon;
    LogStream log_stream;
    std::unique_ptr<ConsoleUI> console;
    std::unique_ptr<StatusBars> statusbars;
    std::unique_ptr<CursesScreen> screen =
        std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
    std::unique_ptr<ProbeMode> first;
    std::unique_ptr<ProbeMode> second;
    std::unique_ptr<Config> conf;
    std::unique_ptr<CmdLine> cmdline;
};

TEST_F(ScreenRegistryTest, SwitchingPausesTheScreenLeftAndStartsOrResumesTheOneShown)
{
    // Registering with true makes `first` the active screen and the screen's reader at once.
    // `second`, registered without it, is never started.
    EXPECT_EQ(&console->register_mode(*first, true), first.get());
    console->register_mode(*second);
    EXPECT_TRUE(console->is_active_mode(*first));
    EXPECT_EQ(screen->reader(), first.get());
    // Starting runs through the loop, so the state is settled before the start counter is checked.
    ASSERT_TRUE(settle_state(*first, Component::STARTED));
    EXPECT_EQ(first->starts, 1);
    EXPECT_EQ(second->get_state(), Component::STOPPED);

    // The reader and mode_paused() change immediately, while the component states reach PAUSED and
    // STARTED only as the loop runs.
    EXPECT_EQ(console->set_mode("Second", true), second.get());
    EXPECT_EQ(screen->reader(), second.get());
    EXPECT_TRUE(first->mode_paused());
    ASSERT_TRUE(settle_state(*first, Component::PAUSED));
    ASSERT_TRUE(settle_state(*second, Component::STARTED));
    EXPECT_EQ(second->starts, 1);
    // At least one refresh, since the new screen may be drawn more than once.
    EXPECT_GE(second->refreshes, 1);
    EXPECT_FALSE(second->mode_paused());

    // Shown again: resumed, not started a second time.
    console->set_mode("First");
    ASSERT_TRUE(settle_state(*first, Component::STARTED));
    ASSERT_TRUE(settle_state(*second, Component::PAUSED));
    EXPECT_EQ(first->starts, 1);
    EXPECT_FALSE(first->mode_paused());
    EXPECT_TRUE(second->mode_paused());
    EXPECT_GE(first->resumes, 2);  // the screen's own and the component's
    EXPECT_EQ(screen->reader(), first.get());
}

TEST_F(ScreenRegistryTest, AnUnknownNameChangesNothing)
{
    console->register_mode(*first, true);
    const int pauses = first->pauses;
    // No screen named "TorrentDetail" is registered here, so set_mode returns nullptr and `first`
    // is neither paused nor replaced as reader.
    EXPECT_EQ(console->set_mode("TorrentDetail"), nullptr);
    EXPECT_TRUE(console->is_active_mode(*first));
    EXPECT_EQ(first->pauses, pauses);
    EXPECT_EQ(screen->reader(), first.get());
}

TEST_F(ScreenRegistryTest, WithoutACursesScreenThereIsNoSwitchAndGuiFails)
{
    // With no curses screen, both a direct switch and the "gui" command throw rather than doing
    // nothing.
    console->set_screen(nullptr);
    EXPECT_THROW(console->set_mode("First"), std::runtime_error);
    const auto& gui = console->commands().at("gui");
    EXPECT_THROW(gui->handle(gui->create_parser()->parse_args({"gui"})), std::runtime_error);
}

TEST_F(ScreenRegistryTest, AResizeReachesEveryScreen)
{
    console->register_mode(*first, true);
    console->register_mode(*second);
    // The new size also reaches `second`, which is registered but not shown.
    console->on_resize(20, 50);
    for (const ProbeMode* mode : {first.get(), second.get()}) {
        EXPECT_EQ(mode->rows(), 20) << mode->mode_name();
        EXPECT_EQ(mode->cols(), 50) << mode->mode_name();
    }
}

TEST_F(ScreenRegistryTest, OutputReachesTheCommandLineAndTheEventListByTheActiveScreen)
{
    console->register_mode(*first, true);
    CmdLine& cmd = add_cmdline();
    // Matches whole buffered lines, colour markup included.
    const auto in_buffer = [&](const std::string& line) {
        return std::find(cmd.lines().begin(), cmd.lines().end(), line) != cmd.lines().end();
    };

    // Another screen shown: buffered for the command line, listed as event.
    console->write("{!info!}output while away");
    console->write_event("{!event!}event while away");
    // While another screen is shown, plain output is also listed as an event, so nothing written
    // is lost from view.
    EXPECT_EQ(console->events(), (Lines{"{!info!}output while away", "{!event!}event while away"}));
    EXPECT_TRUE(in_buffer("{!info!}output while away"));
    EXPECT_TRUE(in_buffer("{!event!}event while away"));

    // The command line shown: command output is not an event.
    console->set_mode("CmdLine");
    console->write("{!info!}output shown");
    console->write_event("{!event!}event shown");
    // With the command line shown, write() goes only to its buffer, so the event list grows by the
    // event alone.
    EXPECT_EQ(console->events(),
              (Lines{"{!info!}output while away", "{!event!}event while away", "{!event!}event shown"}));
    EXPECT_TRUE(in_buffer("{!info!}output shown"));
    EXPECT_TRUE(in_buffer("{!event!}event shown"));
}

TEST_F(ScreenRegistryTest, BatchWritingAndCompletionReachTheCommandLineOnlyWhileItIsShown)
{
    console->register_mode(*first, true);
    CmdLine& cmd = add_cmdline();
    // Waits until the ConsoleUI component has started before completion is tried.
    const auto started = component::start({"ConsoleUI"});
    ASSERT_TRUE(loop.run_until([&] { return started.is_ready(); }, Duration(10)));
    // A file in the config dir, so completing that directory has something to return.
    std::ofstream(config_dir.path() / "probe.txt") << "x";

    // With `first` shown, batch writing is not passed on and both completions come back empty,
    // even though "alpha" and probe.txt exist.
    console->set_batch_write(true);
    EXPECT_FALSE(cmd.batch_write());
    EXPECT_TRUE(console->tab_complete_torrent("alp").empty());
    EXPECT_TRUE(console->tab_complete_path(config_dir.path().string() + "/").empty());

    // The same calls succeed once the command line is the active screen.
    console->set_mode("CmdLine");
    console->set_batch_write(true);
    EXPECT_TRUE(cmd.batch_write());
    EXPECT_FALSE(console->tab_complete_torrent("alp").empty());
    EXPECT_FALSE(console->tab_complete_path(config_dir.path().string() + "/").empty());
    console->set_batch_write(false);
    EXPECT_FALSE(cmd.batch_write());
}

// --- event view ---------------------------------------------------------------

class EventViewTest : public ScreenRegistryTest {
protected:
    // The view shown over the first screen, with `count` events.
    EventView& show(int count)
    {
        // The events exist before the view is built. The view gets `first` as its parent, and
        // `first` is registered as the active screen before the view is shown.
        for (int i = 0; i < count; ++i) console->write_event("event " + std::to_string(i));
        console->register_mode(*first, true);
        view = std::make_unique<EventView>(*screen, *console, *first);
        console->register_mode(*view);
        console->set_mode("EventView");
        return *view;
    }
    // The rows between the status bars.
    std::vector<std::string> body() const
    {
        std::vector<std::string> rows;
        // Skips row 0 and the last row, which the status bars take.
        for (int row = 1; row < SCREEN_REGISTRY_ROWS - 1; ++row)
            rows.push_back(row_text(screen->stdscr(), row, SCREEN_REGISTRY_COLS));
        return rows;
    }
    void TearDown() override
    {
        view.reset();
        ScreenRegistryTest::TearDown();
    }

    std::unique_ptr<EventView> view;
};

std::vector<std::string> events_from(int first, int count)
{
    std::vector<std::string> rows;
    // Gives "event i" for i from `first` up to first + count - 1, the same text show() writes.
    for (int i = first; i < first + count; ++i) rows.push_back("event " + std::to_string(i));
    return rows;
}

TEST_F(EventViewTest, WithoutEventsSaysSo)
{
    show(0);
    EXPECT_EQ(row_text(screen->stdscr(), 1, SCREEN_REGISTRY_COLS), "No events to show yet");
}

TEST_F(EventViewTest, MoreEventsThanFitEndWithTheCountLeftOut)
{
    show(25);
    // Ten rows between the bars: nine events, then the tenth row overwritten.
    std::vector<std::string> expected = events_from(0, SCREEN_REGISTRY_ROWS - 3);
    // 25 - 12 + 3 = 16: nine events are shown and the remaining 16 are counted on the tenth row.
    expected.push_back("  (And " + std::to_string(25 - SCREEN_REGISTRY_ROWS + 3) + " more)");
    EXPECT_EQ(body(), expected);
}

TEST_F(EventViewTest, KeysScrollWithinTheEvents)
{
    // A page is 9 rows. The largest offset is 16, so the last page shows events 16 to 24. Two
    // page-downs give 18, which is clamped to 16, and a page-up then gives 7, which is last -
    // jump.
    const int jump = SCREEN_REGISTRY_ROWS - 3;
    const int last = 25 - SCREEN_REGISTRY_ROWS + 3;  // the largest offset
    struct Case {
        const char* name;
        std::vector<int> keys;
        int offset;
    };
    const Case cases[] = {
        {"down", {KEY_DOWN}, 1},
        {"j", {'j', 'j'}, 2},
        {"up", {'j', 'j', KEY_UP}, 1},
        {"k", {'j', 'k'}, 0},
        {"up at the top", {KEY_UP, 'k'}, 0},
        {"page down", {KEY_NPAGE}, jump},
        {"page up", {KEY_NPAGE, KEY_NPAGE, KEY_PPAGE}, last - jump},
        {"page down past the end", {KEY_NPAGE, KEY_NPAGE, KEY_NPAGE}, last},
        {"end", {KEY_END}, last},
        {"home", {KEY_END, KEY_HOME}, 0},
        {"other keys", {'x'}, 0},
    };
    EventView& v = show(25);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Home resets the offset to 0 before each case, so no case depends on the one before it.
        v.handle_key(KEY_HOME);
        for (const int key : c.keys) v.handle_key(key);
        EXPECT_EQ(v.offset(), c.offset);
    }
    // The end shows the last events with an empty last row.
    v.handle_key(KEY_END);
    v.handle_key('x');
    // At offset 16, events 16 to 24 fill nine rows and the tenth row is blank, since nothing is
    // left to count.
    std::vector<std::string> expected = events_from(last, jump);
    expected.push_back("");
    EXPECT_EQ(body(), expected);
}

TEST_F(EventViewTest, FewEventsDoNotScroll)
{
    // Three events fit on one page, so End and Down leave the offset at 0.
    EventView& v = show(3);
    v.handle_key(KEY_END);
    v.handle_key(KEY_DOWN);
    EXPECT_EQ(v.offset(), 0);
}

TEST_F(EventViewTest, QAndEscReturnToTheParentScreen)
{
    for (const int key : {static_cast<int>('q'), KEY_ESC}) {
        // A fresh view is built for each key and dropped at the end of the loop body, so the
        // second key does not act on a view that has already left.
        EventView& v = show(1);
        v.handle_key(key);
        EXPECT_TRUE(console->is_active_mode(*first)) << key;
        EXPECT_EQ(screen->reader(), first.get());
        view.reset();
    }
}

}  // namespace
}  // namespace ostrel::console
