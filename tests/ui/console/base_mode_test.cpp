/*
 * Tests the console drawing helpers and BaseMode on a curses screen that runs on a
 * pseudo-terminal, with a client started on a scripted daemon. The add_string and status bar cases
 * are tables: each one draws into a fresh window or mode and compares a row of cells with the
 * expected text. The key, pause, hang-up and resize tests feed the pseudo-terminal or raise a
 * signal, then turn the loop with run_until until the effect shows. The define comes before every
 * include, so curses.h is read with it whether it is included here or through the project headers.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/base_mode.hpp"

#include <curses.h>
#include <gtest/gtest.h>
#include <panel.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

// Every bar expectation below comes from these sizes. For example, the bottom bar is "C: 0" padded
// to 40 - 19 = 21 cells, followed by the 19-character " Press [h] for help".
constexpr int BASE_MODE_ROWS = 12;
constexpr int BASE_MODE_COLS = 40;

using test::cell_at;
using test::row_chars;

// A curses screen on a pseudo-terminal, with the components every screen
// needs: CoreConfig on a scripted daemon and StatusBars.
class CursesFixture : public test::CursesScreenTest<BASE_MODE_ROWS, BASE_MODE_COLS> {
protected:
    // The client is started on the scripted daemon before the base class sets up the screen.
    void SetUp() override
    {
        client.start_standalone(daemon.factory());
        CursesScreenTest::SetUp();
    }

    // Members are built in declaration order and torn down in reverse. config takes client, and
    // statusbars takes config and client, so these four must stay in this order.
    test::ScriptedDaemon daemon;
    ui::Client client;
    ui::CoreConfig config{client};
    StatusBars statusbars{config, client};
};

// --- add_string -------------------------------------------------------------

struct DrawCase {
    const char* name;
    std::string text;
    DrawOptions options;
    int row;
    std::string before;  // the row's content before drawing
    std::string after;
};

// Runs each DrawCase from the Rows table on a fresh window.
class AddStringTest : public CursesFixture, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(AddStringTest, DrawsTheRowCutAndPaddedToTheWindow)
{
    const DrawCase& c = GetParam();
    // The window is 3 rows by 10 columns at the top-left with pair 0, so each expected row is
    // exactly 10 cells wide.
    const WindowPtr window = mkwin(0, 3, 10, 0, 0);
    // Filling the row first shows which cells the drawing kept or overwrote when padding is off or
    // drawing starts at a later column.
    mvwaddstr(window.get(), c.row, 0, c.before.c_str());
    // add_string returns the row after the one it drew.
    EXPECT_EQ(add_string(c.row, c.text, window.get(), c.options), c.row + 1);
    EXPECT_EQ(to_utf8(row_chars(window.get(), c.row)), c.after);
}

// Each helper changes a single field of a default DrawOptions so that a case differs from the
// default in one way only.
DrawOptions at_col(int col)
{
    DrawOptions o;
    o.col = col;
    return o;
}
DrawOptions unpadded()
{
    DrawOptions o;
    o.pad = false;
    return o;
}
DrawOptions untrimmed()
{
    DrawOptions o;
    o.trim = "";
    return o;
}
DrawOptions padded_with(char32_t c)
{
    DrawOptions o;
    o.pad_char = c;
    return o;
}

// Worked cuts on 10 cells. Twelve letters become eight letters plus "..". "日本語" takes six cells,
// "ab" two and ".." two. In "abc日本語def", "語" would need cells 7 and 8, leaving no room for "..",
// so drawing stops after "本" and the last cell stays blank. Each control character is one U+FFFD
// cell, so eleven controls become eight plus "..".
INSTANTIATE_TEST_SUITE_P(
    Rows, AddStringTest,
    ::testing::Values(DrawCase{"PadsToTheRightEdge", "abc", {}, 0, "", "abc       "},
                      DrawCase{"PadsWithTheGivenCharacter", "abc", padded_with(U'-'), 0, "", "abc-------"},
                      DrawCase{"UnpaddedKeepsTheRestOfTheRow", "abc", unpadded(), 0, "xxxxxxxxxx", "abcxxxxxxx"},
                      DrawCase{"CutsWithTheTrimText", "abcdefghijkl", {}, 0, "", "abcdefgh.."},
                      DrawCase{"CutsWithoutTrimText", "abcdefghijkl", untrimmed(), 0, "", "abcdefghij"},
                      DrawCase{"StartsAtTheColumn", "ab", at_col(3), 0, "xxxxxxxxxx", "xxxab     "},
                      DrawCase{"StartsAtTheEdgeAndDrawsNothing", "ab", at_col(10), 0, "xxxxxxxxxx", "xxxxxxxxxx"},
                      DrawCase{"JoinsTheSegmentsOfTheMarkup", "{!red!}ab{!blue,white!}cd", {}, 0, "", "abcd      "},
                      DrawCase{"DrawsBadMarkupWithoutItsTags", "{!red!}ab{!x", {}, 0, "", "ab{!x     "},
                      DrawCase{"CountsWideCharactersAsTwoCells", "日本語abcdef", {}, 0, "", "日本語ab.."},
                      DrawCase{"LeavesOutAWideCharacterThatWouldPassTheCut", "abc日本語def", unpadded(), 0, "",
                               "abc日本.. "},
                      DrawCase{"CountsCombiningMarksAsNoCell", "cafe\u0301", {}, 0, "", "cafe\u0301      "},
                      DrawCase{"FillsTheBottomRightCell", "abcdefghij", {}, 2, "", "abcdefghij"},
                      // One cell each, as measured: what follows stays in place.
                      DrawCase{"DrawsAnEscapeAsOneCell", "a\x1b[2Jb", {}, 0, "", "a\uFFFD[2Jb    "},
                      DrawCase{"DrawsDelAndC1ControlsAsOneCellEach",
                               "a\x7f\xc2\x9b"
                               "b",
                               unpadded(), 0, "xxxxxxxxxx", "a\uFFFD\uFFFDbxxxxxx"},
                      DrawCase{"DrawsTabsAndLineBreaksAsOneCellEach", "a\tb\nc", {}, 0, "", "a\uFFFDb\uFFFDc     "},
                      DrawCase{"CutsARowOfControlsAtTheEdge",
                               "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e",
                               {},
                               0,
                               "",
                               "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD.."}),
    [](const auto& info) { return std::string(info.param.name); });

// With no background named, the red segment gets the pair for red on black. The pad cell at column
// 9 takes the pair and bold of the last segment.
TEST_F(CursesFixture, EachSegmentIsDrawnInItsColourAndThePadInTheLast)
{
    const WindowPtr window = mkwin(0, 1, 10, 0, 0);
    add_string(0, "{!red!}ab{!blue,white,bold!}cd", window.get());
    const int red = get_color_pair("red", "black");
    const int blue_on_white = get_color_pair("blue", "white");
    ASSERT_NE(red, blue_on_white);
    for (const int col : {0, 1}) {
        EXPECT_EQ(cell_at(window.get(), 0, col).pair, red) << col;
        EXPECT_FALSE(cell_at(window.get(), 0, col).attrs & A_BOLD) << col;
    }
    for (const int col : {2, 3, 9}) {
        EXPECT_EQ(cell_at(window.get(), 0, col).pair, blue_on_white) << col;
        EXPECT_TRUE(cell_at(window.get(), 0, col).attrs & A_BOLD) << col;
    }
}

// A single error entry is logged, and it quotes the whole bad string.
TEST_F(CursesFixture, BadMarkupIsLoggedAsAnError)
{
    const test::LogCapture log;
    const WindowPtr window = mkwin(0, 1, 10, 0, 0);
    add_string(0, "{!red!}ab{!x", window.get());
    EXPECT_EQ(log.count(log::ERROR, "Cannot add bad color string {!red!}ab{!x: "), 1u);
}

// --- windows and the cursor -------------------------------------------------

TEST_F(CursesFixture, WindowsPanelsAndPadsGetTheBackgroundOfTheirPair)
{
    // Cell (1,1) lies inside each of the three windows, so its pair shows that blank cells carry
    // the background pair as well as getbkgd.
    const int pair = get_color_pair("yellow", "blue");
    const WindowPtr window = mkwin(pair, 2, 5, 1, 1);
    const PanelPtr panel = mkpanel(pair, 2, 5, 3, 3);
    const WindowPtr pad = mkpad(pair, 50, 80);
    ASSERT_TRUE(window && panel && pad);
    EXPECT_EQ(getmaxy(pad.get()), 50);
    EXPECT_EQ(getmaxx(pad.get()), 80);
    for (WINDOW* w : std::vector<WINDOW*>{window.get(), panel_window(panel.get()), pad.get()}) {
        EXPECT_EQ(PAIR_NUMBER(static_cast<int>(getbkgd(w))), pair);
        EXPECT_EQ(cell_at(w, 1, 1).pair, pair);
    }
}

// A move inside the 2x5 window logs nothing. A move to row 7, col 9 logs a warning naming both
// values and leaves the cursor on the row it had.
TEST_F(CursesFixture, ACursorPositionOutsideTheWindowIsLoggedNotRaised)
{
    const test::LogCapture log;
    const WindowPtr window = mkwin(0, 2, 5, 0, 0);
    move_cursor(window.get(), 1, 3);
    EXPECT_EQ(getcury(window.get()), 1);
    EXPECT_EQ(getcurx(window.get()), 3);
    EXPECT_EQ(log.count(log::WARNING, "Error setting cursor position"), 0u);

    move_cursor(window.get(), 7, 9);
    EXPECT_EQ(log.count(log::WARNING, "Error setting cursor position to row 7, col 9"), 1u);
    EXPECT_EQ(getcury(window.get()), 1);
}

// --- status bars on a screen ------------------------------------------------

TEST(BottombarWithHelp, EndsTheHelpAtTheRightEdge)
{
    // bar and help are markup, cols is the screen width in cells, and expected is the joined
    // markup.
    struct Case {
        std::string bar;
        std::string help;
        int cols;
        std::string expected;
    };
    // Worked numbers: at 12 columns, "C: 0" and "help" take four cells each, so four blanks go
    // between them. At 8 columns there is no room left, so no blanks are added. The tags take no
    // cells.
    const Case cases[] = {
        {"{!status!}C: 0", "{!status!}help", 12, "{!status!}C: 0    {!status!}help"},
        {"{!status!}C: 0", "{!status!}help", 8, "{!status!}C: 0{!status!}help"},
        // Wider than the screen: no blanks, the drawing cuts the row.
        {"{!status!}C: 123456", "{!status!}help", 8, "{!status!}C: 123456{!status!}help"},
        // Cells, not characters: each of the two wide characters takes two.
        {"日本", "help", 10, "日本  help"},
    };
    for (const Case& c : cases) EXPECT_EQ(bottombar_with_help(c.bar, c.help, c.cols), c.expected) << c.bar;
}

// The mode is built with its default arguments and no refresh call follows, so the rows read here
// are what construction drew.
TEST_F(CursesFixture, RefreshDrawsTheBarsAndTheBaseText)
{
    const BaseMode mode(*screen, statusbars);
    EXPECT_EQ(mode.rows(), BASE_MODE_ROWS);
    EXPECT_EQ(mode.cols(), BASE_MODE_COLS);
    EXPECT_EQ(to_utf8(row_chars(mode.stdscr(), 0)).rfind(strip_colors(statusbars.topbar()), 0), 0u);
    // The placeholder text is longer than 40 columns, so it shows as its first 38 characters
    // followed by "..".
    EXPECT_EQ(
        to_utf8(row_chars(mode.stdscr(), 1)),
        pad_string("Base Mode (or subclass has not overridden refresh)", BASE_MODE_COLS).substr(0, BASE_MODE_COLS - 2) +
            "..");
    EXPECT_EQ(to_utf8(row_chars(mode.stdscr(), BASE_MODE_ROWS - 1)),
              pad_string("C: 0", BASE_MODE_COLS - 19) + " Press [h] for help");
}

// One draw_statusbars case: the layout to draw, the row to read back and the text expected there.
struct BarsCase {
    const char* name;
    StatusBarsLayout layout;
    int row;
    std::string expected;
};

class DrawStatusbarsTest : public CursesFixture, public ::testing::WithParamInterface<BarsCase> {};

TEST_P(DrawStatusbarsTest, DrawsTheBottomBarWithItsHelp)
{
    // werase empties the screen first, so only what draw_statusbars writes is compared.
    BaseMode mode(*screen, statusbars, "", false);
    werase(mode.stdscr());
    mode.draw_statusbars(GetParam().layout);
    EXPECT_EQ(to_utf8(row_chars(mode.stdscr(), GetParam().row)), GetParam().expected);
}

// help is false for no help text or a markup string for custom help. bottom_row -1 means the last
// row, and -2 means the row above it, as the RowAboveTheLast case shows.
StatusBarsLayout layout_with_help(std::variant<bool, std::string> help, int bottom_row = -1)
{
    StatusBarsLayout layout;
    layout.help = std::move(help);
    layout.bottom_row = bottom_row;
    return layout;
}
// Sets the top and bottom bar markup and leaves help at its default.
StatusBarsLayout layout_with_bars(std::string top, std::string bottom)
{
    StatusBarsLayout layout;
    layout.topbar = std::move(top);
    layout.bottombar = std::move(bottom);
    return layout;
}

// TooWideForTheScreen: 35 b's plus the 19-cell help make 54 cells. With no blanks added, the row
// is cut at 38 cells ("b"*35 + " Pr") and ".." is appended.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DrawStatusbarsTest,
    ::testing::Values(
        BarsCase{
            "DefaultHelp", {}, BASE_MODE_ROWS - 1, pad_string("C: 0", BASE_MODE_COLS - 19) + " Press [h] for help"},
        BarsCase{"NoHelp", layout_with_help(false), BASE_MODE_ROWS - 1, pad_string("C: 0", BASE_MODE_COLS)},
        BarsCase{"OwnHelp", layout_with_help("{!status!}more"), BASE_MODE_ROWS - 1,
                 pad_string("C: 0", BASE_MODE_COLS - 4) + "more"},
        BarsCase{"RowAboveTheLast", layout_with_help(false, -2), BASE_MODE_ROWS - 2,
                 pad_string("C: 0", BASE_MODE_COLS)},
        BarsCase{"GivenTopBar", layout_with_bars("{!status!}top", "{!status!}bottom"), 0,
                 pad_string("top", BASE_MODE_COLS)},
        BarsCase{"GivenBottomBar", layout_with_bars("{!status!}top", "{!status!}bottom"), BASE_MODE_ROWS - 1,
                 pad_string("bottom", BASE_MODE_COLS - 19) + " Press [h] for help"},
        BarsCase{"TooWideForTheScreen", layout_with_bars("", "{!status!}" + std::string(BASE_MODE_COLS - 5, 'b')),
                 BASE_MODE_ROWS - 1, std::string(BASE_MODE_COLS - 5, 'b') + " Pr.."}),
    [](const auto& info) { return std::string(info.param.name); });

// --- keys and screens -------------------------------------------------------

// Records the keys it reads; throws for the key "!".
class KeyRecordingMode : public BaseMode {
public:
    // The fifth argument is passed to BaseMode as a name. The fourth is false, as in the other
    // tests that erase or redraw on their own.
    KeyRecordingMode(CursesScreen& screen, StatusBars& statusbars)
        : BaseMode(screen, statusbars, "", false, "KeyRecordingMode")
    {
    }
    // The throw comes before push_back, so a "!" is never recorded.
    void read_input() override
    {
        const int c = wgetch(stdscr());
        if (c == '!') throw std::runtime_error("handler failed");
        keys.push_back(c);
    }
    std::vector<int> keys;
};

// "!" is typed before "a". Because keys ends up holding only 'a', the reader kept running after
// the throw, and the exception message was logged once as an error.
TEST_F(CursesFixture, AKeyHandlerThatThrowsLosesTheKeyAndTheScreenGoesOn)
{
    const test::LogCapture log;
    KeyRecordingMode mode(*screen, statusbars);
    screen->set_reader(&mode);
    pty.type("!");
    pty.type("a");
    ASSERT_TRUE(loop.run_until([&] { return !mode.keys.empty(); }));
    EXPECT_EQ(mode.keys, std::vector<int>{'a'});
    EXPECT_EQ(log.count(log::ERROR, "handler failed"), 1u);
}

TEST_F(CursesFixture, PauseAndResumeTrackTheActiveScreen)
{
    // The screen is emptied after construction, so the row-1 check after resume shows what resume
    // itself drew.
    BaseMode mode(*screen, statusbars, "", false);
    werase(mode.stdscr());
    EXPECT_FALSE(mode.mode_paused());
    mode.pause();
    EXPECT_TRUE(mode.mode_paused());
    EXPECT_EQ(to_utf8(row_chars(mode.stdscr(), 1)), std::string(BASE_MODE_COLS, ' '));
    mode.resume();
    EXPECT_FALSE(mode.mode_paused());
    // After resume, row 1 starts with the placeholder text again, which means resume redraws the
    // mode.
    EXPECT_EQ(to_utf8(row_chars(mode.stdscr(), 1)).rfind("Base Mode", 0), 0u);
}

// A hung-up terminal can no longer be given its modes back; what counts is
// that the screen lets go of it.
TEST_F(CursesFixture, ClosedInputClosesTheScreen)
{
    // The mode is made the screen's reader so that the hang-up reaches it through the loop.
    BaseMode mode(*screen, statusbars, "", false);
    screen->set_reader(&mode);
    pty.hang_up();
    ASSERT_TRUE(loop.run_until([&] { return screen->restored(); }));
    // Once the screen is restored, it no longer has a reader.
    EXPECT_EQ(screen->reader(), nullptr);
}

// --- terminal resize --------------------------------------------------------

class RecordingResizeHandler : public TermResizeHandler {
public:
    using TermResizeHandler::TermResizeHandler;
    // The base class supplies the size, and each result is kept so the test can see when and with
    // what the handler ran.
    TermSize on_resize() override
    {
        sizes.push_back(TermResizeHandler::on_resize());
        return sizes.back();
    }
    std::vector<TermSize> sizes;
};

// Resizing the pseudo-terminal and then raising SIGWINCH makes the handler read 16x50 on the loop
// and resizes the screen to match.
TEST_F(CursesFixture, AResizeSignalReachesTheHandlerOnTheLoopAndResizesTheScreen)
{
    BaseMode mode(*screen, statusbars, "", false);
    RecordingResizeHandler handler(pty.terminal());
    ASSERT_TRUE(handler.catching());
    pty.resize(16, 50);
    std::raise(SIGWINCH);
    ASSERT_TRUE(loop.run_until([&] { return !handler.sizes.empty(); }));
    EXPECT_EQ(handler.sizes.front(), (TermSize{16, 50}));
    EXPECT_EQ(screen->size(), (TermSize{16, 50}));

    // The mode is told about the new size separately, and refresh then draws the bottom bar on row
    // 15, the last of the 16, padded to 50 - 19 = 31 cells before the help text.
    mode.on_resize(16, 50);
    mode.refresh();
    EXPECT_EQ(to_utf8(row_chars(mode.stdscr(), 15)), pad_string("C: 0", 50 - 19) + " Press [h] for help");
}

// A terminal reports its rows and columns, while the read end of a pipe gives {0, 0}.
TEST(TermResizeHandler, ReadsTheSizeOfATerminalAndNothingOfAPipe)
{
    const test::PtyTerminal pty(7, 33);
    EXPECT_EQ(TermResizeHandler::get_window_size(pty.terminal()), (TermSize{7, 33}));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(TermResizeHandler::get_window_size(pipe_fds[0]), (TermSize{0, 0}));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// With no current loop, the handler does not catch SIGWINCH and says so once at debug level.
TEST(TermResizeHandler, WithoutALoopItRunsWithoutResizeHandling)
{
    const test::LogCapture log;
    ASSERT_EQ(Loop::current_or_null(), nullptr);
    const TermResizeHandler handler;
    EXPECT_FALSE(handler.catching());
    EXPECT_EQ(log.count(log::DEBUG, "TermResize unavailable, unable to catch SIGWINCH signal"), 1u);
}

}  // namespace
}  // namespace ostrel::console
