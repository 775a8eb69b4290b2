/*
 * Drives a CursesScreen on a pseudo-terminal through the event loop. Keys typed into the pty reach
 * whichever reader is current as curses key codes, and a reader can be switched or destroyed
 * between reads. A hang-up reaches the reader once through connection_lost. Constructing the
 * screen puts the pty into raw mode, and restore (or curses_wrapper, on an exception or a signal)
 * puts line mode back. NCURSES_NOMACROS is defined before any header so that curses.h declares
 * functions rather than macros.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/curses_screen.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "tests/ui/console/pty_terminal.hpp"

namespace ostrel::console {
namespace {

// Reads every key that is ready; keeps how often the input was lost.
class RecordingReader : public CursesStdIO {
public:
    explicit RecordingReader(CursesScreen& screen) : screen_(screen) {}
    void do_read() override
    {
        // Each wgetch call takes one key, and ERR ends the loop once nothing more is ready, so one
        // do_read call takes every key the pty has buffered.
        for (int c = wgetch(screen_.stdscr()); c != ERR; c = wgetch(screen_.stdscr())) keys.push_back(c);
        // Runs only after the keys have been taken, so a test can swap the screen's reader from
        // inside a read and still check what this reader got.
        if (on_read) on_read();
    }
    // Counts every report, so a test can prove that a hang-up is reported exactly once.
    void connection_lost(std::string_view) override { ++lost; }

    std::vector<int> keys;
    int lost = 0;
    std::function<void()> on_read;

private:
    CursesScreen& screen_;
};

bool line_mode(const termios& modes)
{
    // Canonical input and echo both set is the line mode the pty starts in and must get back after
    // curses.
    return (modes.c_lflag & ICANON) && (modes.c_lflag & ECHO);
}

class CursesScreenTest : public ::testing::Test {
protected:
    // The screen reads from and writes to the same pty, and the terminal type is given explicitly
    // rather than taken from the environment.
    CursesScreen::Options options() const { return {pty.terminal(), pty.terminal(), "xterm-256color"}; }

    Loop loop;
    test::PtyTerminal pty{10, 30};
};

struct KeyCase {
    const char* name;
    std::string typed;
    std::vector<int> keys;
};

class KeyReadingTest : public CursesScreenTest, public ::testing::WithParamInterface<KeyCase> {};

// Keys arrive one by one (no line buffering), unechoed, with the terminal's
// escape sequences translated into key codes.
TEST_P(KeyReadingTest, TheReaderGetsTheKeysAsCodesThroughTheLoop)
{
    // Constructing the screen is what turns off canonical mode and echo, which the last
    // expectation checks.
    CursesScreen screen(options());
    RecordingReader reader(screen);
    screen.set_reader(&reader);
    pty.type(GetParam().typed);
    // Runs the loop until at least as many keys have arrived as expected; the equality check then
    // also catches extra keys.
    ASSERT_TRUE(loop.run_until([&] { return reader.keys.size() >= GetParam().keys.size(); }));
    EXPECT_EQ(reader.keys, GetParam().keys);
    EXPECT_FALSE(pty.modes().c_lflag & ECHO);
}

// Cases: a plain letter, three keys read in one go, an arrow and Page Down sent as escape
// sequences that come back as single key codes, and the DEL byte read as KEY_BACKSPACE.
INSTANTIATE_TEST_SUITE_P(Keys, KeyReadingTest,
                         ::testing::Values(KeyCase{"Letter", "a", {'a'}},
                                           KeyCase{"SeveralAtOnce", "xyz", {'x', 'y', 'z'}},
                                           KeyCase{"ArrowInKeypadMode", "\033OA", {KEY_UP}},
                                           KeyCase{"PageDown", "\033[6~", {KEY_NPAGE}},
                                           KeyCase{"BackspaceAsDel", "\177", {KEY_BACKSPACE}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CursesScreenTest, AReaderSwitchedWhileReadingGetsTheNextKeys)
{
    CursesScreen screen(options());
    RecordingReader first(screen);
    RecordingReader second(screen);
    // The first reader hands over to the second from inside its own do_read, while the screen is
    // still dispatching.
    first.on_read = [&] { screen.set_reader(&second); };
    screen.set_reader(&first);
    pty.type("a");
    ASSERT_TRUE(loop.run_until([&] { return !first.keys.empty(); }));
    EXPECT_EQ(screen.reader(), &second);
    pty.type("b");
    ASSERT_TRUE(loop.run_until([&] { return !second.keys.empty(); }));
    // The 'a' reached only the first reader and the 'b' only the second.
    EXPECT_EQ(first.keys, std::vector<int>{'a'});
    EXPECT_EQ(second.keys, std::vector<int>{'b'});
}

TEST_F(CursesScreenTest, AKeyForAReaderThatIsGoneWaitsForTheNextReader)
{
    CursesScreen screen(options());
    auto gone = std::make_unique<RecordingReader>(screen);
    screen.set_reader(gone.get());
    // Destroying a registered reader clears the screen's reader instead of leaving it dangling, as
    // the next check shows.
    gone.reset();
    EXPECT_EQ(screen.reader(), nullptr);
    pty.type("a");
    // With no reader the typed key stays unread in the pty.
    loop.run_ready();

    RecordingReader next(screen);
    screen.set_reader(&next);
    ASSERT_TRUE(loop.run_until([&] { return !next.keys.empty(); }));
    // The key typed while no reader was set goes to the next reader.
    EXPECT_EQ(next.keys, std::vector<int>{'a'});
}

TEST_F(CursesScreenTest, AHungUpTerminalIsReportedOnceToTheReader)
{
    CursesScreen screen(options());
    RecordingReader reader(screen);
    screen.set_reader(&reader);
    pty.hang_up();
    // The hang-up reaches the reader through connection_lost, not as a key.
    ASSERT_TRUE(loop.run_until([&] { return reader.lost > 0; }));
    // The watch has ended: nothing else is waiting on the loop for it.
    loop.run_ready();
    EXPECT_EQ(reader.lost, 1);
    EXPECT_TRUE(reader.keys.empty());
}

TEST_F(CursesScreenTest, RestoreGivesTheTerminalItsModesBackOnce)
{
    // The pty starts in line mode; the screen switches it off on construction.
    ASSERT_TRUE(line_mode(pty.modes()));
    CursesScreen screen(options());
    EXPECT_FALSE(pty.modes().c_lflag & ICANON);
    EXPECT_FALSE(pty.modes().c_lflag & ECHO);
    EXPECT_NE(screen.stdscr(), nullptr);

    screen.restore();
    EXPECT_TRUE(line_mode(pty.modes()));
    EXPECT_TRUE(screen.restored());
    EXPECT_EQ(screen.stdscr(), nullptr);
    // A second restore leaves the restored modes as they are.
    screen.restore();
    EXPECT_TRUE(line_mode(pty.modes()));
}

TEST_F(CursesScreenTest, AnUnknownTerminalTypeIsRefused)
{
    CursesScreen::Options bad = options();
    bad.term = "no-such-terminal-type";
    // An unknown terminal type throws from the constructor, and the pty is still in line mode
    // afterwards.
    EXPECT_THROW(CursesScreen{bad}, std::runtime_error);
    EXPECT_TRUE(line_mode(pty.modes()));
}

// --- the wrapper ------------------------------------------------------------

TEST_F(CursesScreenTest, TheWrapperRestoresTheTerminalWhenRunThrows)
{
    bool ran_in_raw_mode = false;
    const auto run = [&](CursesScreen& screen) {
        // Records that run was called with a live screen while the pty was in raw mode, then
        // throws.
        ran_in_raw_mode = screen.stdscr() != nullptr && !(pty.modes().c_lflag & ICANON);
        throw std::runtime_error("run failed");
    };
    // The exception from run passes out of the wrapper, and by then the terminal has its line mode
    // back.
    EXPECT_THROW(curses_wrapper(run, {options()}), std::runtime_error);
    EXPECT_TRUE(ran_in_raw_mode);
    EXPECT_TRUE(line_mode(pty.modes()));
}

struct SignalCase {
    const char* name;
    int signal;
    bool own_handler;
};

class WrapperSignalTest : public CursesScreenTest, public ::testing::WithParamInterface<SignalCase> {};

// The signal ends the loop (by default, or through the caller's handler),
// run returns and the terminal is restored; the process lives on.
TEST_P(WrapperSignalTest, ASignalWhileRunningLeavesTheLoopAndRestoresTheTerminal)
{
    int interrupts = 0;
    CursesWrapperOptions wrapper{options()};
    // Only the own-handler cases set on_interrupt; that handler must then stop the loop itself.
    if (GetParam().own_handler)
        wrapper.on_interrupt = [&] {
            ++interrupts;
            loop.stop();
        };
    bool loop_ended = false;
    curses_wrapper(
        [&](CursesScreen&) {
            // The signal is raised from inside the running loop, so it arrives while run is
            // active.
            loop.call_soon([&] { std::raise(GetParam().signal); });
            loop.run();
            loop_ended = true;
        },
        wrapper);
    EXPECT_TRUE(loop_ended);
    // The caller's handler runs once per signal when set; otherwise the wrapper's default stops
    // the loop.
    EXPECT_EQ(interrupts, GetParam().own_handler ? 1 : 0);
    EXPECT_TRUE(line_mode(pty.modes()));
}

INSTANTIATE_TEST_SUITE_P(Signals, WrapperSignalTest,
                         ::testing::Values(SignalCase{"InterruptStopsTheLoop", SIGINT, false},
                                           SignalCase{"TerminateStopsTheLoop", SIGTERM, false},
                                           SignalCase{"InterruptGoesToTheHandler", SIGINT, true},
                                           SignalCase{"TerminateGoesToTheHandler", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::console
