// The command-line screen on a real curses screen (a pseudo-terminal): keys
// typed into the terminal, the drawn rows read back, commands run through
// the Commander, and the two history files in a temporary configuration
// folder. Completion is in cmdline_completion_test.cpp.
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/cmdline.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/ui/console/cmdline_fixture.hpp"

namespace ostrel::console {
namespace {

using namespace test_cmdline;

// --- editing keys -----------------------------------------------------------

struct EditCase {
    // The test's name, used for the parameterised test name.
    const char* name;
    std::string keys;
    std::string input;
    // Counted in characters, not bytes. "café" is five bytes but leaves the cursor at 4.
    int cursor;
};

class EditKeyTest : public CmdLineTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditKeyTest, KeysEditTheInputLine)
{
    start();
    press(GetParam().keys);
    EXPECT_EQ(cmdline->input(), GetParam().input);
    EXPECT_EQ(cmdline->input_cursor(), GetParam().cursor);
}

// Traces: "ab", Home, then Left stays at 0, so "x" gives "xab" with the cursor at 1. Alt-Backspace
// after "info foo bar" removes "bar" but keeps the blank, leaving 9 characters. Bytes that do not
// form a valid UTF-8 character leave nothing in the input: an invalid byte, a cut sequence, a lone
// continuation byte, an overlong form or a surrogate.
INSTANTIATE_TEST_SUITE_P(
    Keys, EditKeyTest,
    ::testing::Values(EditCase{"Text", "abc", "abc", 3}, EditCase{"LeftInsertsBefore", "abc" + LEFT + "x", "abxc", 3},
                      EditCase{"LeftStopsAtTheStart", "ab" + HOME + LEFT + "x", "xab", 1},
                      EditCase{"RightStopsAtTheEnd", "ab" + LEFT + RIGHT + RIGHT + "x", "abx", 3},
                      EditCase{"HomeAndEnd", "ab" + HOME + "x" + END + "y", "xaby", 4},
                      EditCase{"BackspaceDeletesBeforeTheCursor", "abc" + LEFT + BACKSPACE, "ac", 1},
                      EditCase{"BackspaceAtTheStartDoesNothing", "ab" + HOME + BACKSPACE + "x", "xab", 1},
                      EditCase{"DeleteDeletesAtTheCursor", "abc" + HOME + DELETE, "bc", 0},
                      EditCase{"DeleteAtTheEndDoesNothing", "ab" + DELETE + "c", "abc", 3},
                      EditCase{"AltBackspaceDeletesAWord", "info foo bar" + ALT_BACKSPACE, "info foo ", 9},
                      EditCase{"OtherControlKeysAreIgnored", "a\001\002b", "ab", 2},
                      EditCase{"TwoByteCharacter", "caf\xc3\xa9", "caf\xc3\xa9", 4},
                      EditCase{"ThreeAndFourByteCharacters",
                               "a\xe6\x97\xa5\xf0\x9f\x98\x80"
                               "b",
                               "a\xe6\x97\xa5\xf0\x9f\x98\x80"
                               "b",
                               4},
                      EditCase{"CursorMovesByCharacters", "\xe6\x97\xa5\xe6\x9c\xac" + LEFT + "x",
                               "\xe6\x97\xa5x\xe6\x9c\xac", 2},
                      EditCase{"InvalidByteIsDropped",
                               "a\xff"
                               "b",
                               "ab", 2},
                      EditCase{"CutSequenceIsDropped",
                               "a\xe6\x97"
                               "b",
                               "ab", 2},
                      EditCase{"LoneContinuationByteIsDropped", "\x80x", "x", 1},
                      EditCase{"OverlongFormIsDropped", "\xc0\xafx", "x", 1},
                      EditCase{"SurrogateIsDropped", "\xed\xa0\x80x", "x", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The cut character at the end of what was typed is dropped as soon as the input is read, so the
// input becomes "a" before any further key arrives.
TEST_F(CmdLineTest, ACharacterCutAtTheEndOfTheInputIsDroppedWithoutWaiting)
{
    start();
    pty.type("a\xe6\x97");
    ASSERT_TRUE(loop.run_until([&] { return cmdline->input() == "a"; }));
    press("b");
    EXPECT_EQ(cmdline->input(), "ab");
}

// Hanging up ends the reading and restores the screen. The two bytes of an unfinished character
// add nothing to the input.
TEST_F(CmdLineTest, ClosedInputEndsTheReadingOfACharacter)
{
    start();
    pty.type("\xe6\x97");
    pty.hang_up();
    ASSERT_TRUE(loop.run_until([&] { return screen->restored(); }));
    EXPECT_EQ(cmdline->input(), "");
}

// --- input history ------------------------------------------------------------

struct HistoryCase {
    const char* name;
    std::string keys;
    std::string input;
};

class HistoryKeyTest : public CmdLineTest, public ::testing::WithParamInterface<HistoryCase> {};

// Two commands are entered first. After browsing, the cursor always stands at the end of the
// recalled line, in characters.
TEST_P(HistoryKeyTest, UpAndDownBrowseTheEnteredCommands)
{
    start();
    press("probe one\nprobe two\n");
    press(GetParam().keys);
    EXPECT_EQ(cmdline->input(), GetParam().input);
    EXPECT_EQ(cmdline->input_cursor(), static_cast<int>(char_count(GetParam().input)));
}

// Traces: with "probe one" and "probe two" entered, a third Up stays on "probe one", and "x" is
// appended to it. A draft typed before browsing comes back when Down passes the newest entry.
INSTANTIATE_TEST_SUITE_P(Keys, HistoryKeyTest,
                         ::testing::Values(HistoryCase{"UpGivesTheLastCommand", UP, "probe two"},
                                           HistoryCase{"UpTwiceGivesTheOneBefore", UP + UP, "probe one"},
                                           HistoryCase{"UpStopsAtTheOldest", UP + UP + UP + "x", "probe onex"},
                                           HistoryCase{"DownGoesForwardAgain", UP + UP + DOWN, "probe two"},
                                           HistoryCase{"DownPastTheEndRestoresTheDraft",
                                                       "draft" + UP + UP + DOWN + DOWN, "draft"},
                                           HistoryCase{"DownAtTheEndDoesNothing", "draft" + DOWN + "x", "draftx"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no entries, Up leaves the empty input unchanged.
TEST_F(CmdLineTest, UpOnAnEmptyHistoryDoesNothing)
{
    start();
    press(UP + "x");
    EXPECT_EQ(cmdline->input(), "x");
}

// The setting to apply, and the input history it must give for the same four commands.
struct DuplicateCase {
    bool ignore;
    Lines history;
};

class DuplicateTest : public CmdLineTest, public ::testing::WithParamInterface<DuplicateCase> {};

// All four commands run either way; only the history changes. With the setting on, just the repeat
// that directly follows the same command is left out. "probe a" after "probe b" is kept.
TEST_P(DuplicateTest, TheSameCommandTwiceIsKeptUnlessDuplicatesAreIgnored)
{
    set_cmdline_option("ignore_duplicate_lines", GetParam().ignore);
    start();
    press("probe a\nprobe a\nprobe b\nprobe a\n");
    EXPECT_EQ(cmdline->input_history(), GetParam().history);
    EXPECT_EQ(probe_->runs.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Setting, DuplicateTest,
                         ::testing::Values(DuplicateCase{false, {"probe a", "probe a", "probe b", "probe a"}},
                                           DuplicateCase{true, {"probe a", "probe b", "probe a"}}));

// With saving switched off, the 510 commands never reach the history files. Commands 0 to 509
// leave the newest 500, from "probe 10" to "probe 509".
TEST_F(CmdLineTest, TheInputHistoryKeepsTheNewestEntriesUpToItsSize)
{
    set_cmdline_option("save_command_history", false);
    start();
    // In parts, as the terminal holds only so many unread bytes.
    for (int part = 0; part < 10; ++part) {
        std::string keys;
        // 51 commands per part, ten parts, 510 in all.
        for (int i = part * 51; i < (part + 1) * 51; ++i) keys += "probe " + std::to_string(i) + "\n";
        press(keys);
    }
    ASSERT_EQ(cmdline->input_history().size(), CmdLine::INPUT_HISTORY_SIZE);
    EXPECT_EQ(cmdline->input_history().front(), "probe 10");
    EXPECT_EQ(cmdline->input_history().back(), "probe 509");
    EXPECT_EQ(probe_->runs.size(), 510u);
}

// --- Enter --------------------------------------------------------------------

TEST_F(CmdLineTest, EnterRunsTheCommandAndKeepsItInTheBufferAndHistory)
{
    // After Enter, the command is run, echoed with the prompt as the last buffer line and added to
    // the history. The input is then cleared. Down after Up returns to the empty draft.
    start();
    press("probe a b\n");
    ASSERT_EQ(probe_->runs, (std::vector<Lines>{{"a", "b"}}));
    EXPECT_EQ(cmdline->lines().back(), prompt("probe a b"));
    EXPECT_EQ(cmdline->input_history(), Lines{"probe a b"});
    EXPECT_EQ(cmdline->input(), "");
    EXPECT_EQ(cmdline->input_cursor(), 0);
    press(UP);
    EXPECT_EQ(cmdline->input(), "probe a b");
    press(DOWN);
    EXPECT_EQ(cmdline->input(), "");
}

TEST_F(CmdLineTest, KeypadEnterAndATrailingBackslash)
{
    start();
    // Keypad Enter runs the line like Enter. The trailing backslash is dropped from both the run
    // and the history.
    press("probe c\\" + KEYPAD_ENTER);
    EXPECT_EQ(probe_->runs, (std::vector<Lines>{{"c"}}));
    EXPECT_EQ(cmdline->input_history(), Lines{"probe c"});
}

TEST_F(CmdLineTest, EnterOnAnEmptyLineRunsNothing)
{
    start();
    // Empty lines add nothing to the buffer and nothing to the history.
    const std::size_t before = cmdline->lines().size();
    press("\n\n");
    EXPECT_EQ(cmdline->lines().size(), before);
    EXPECT_TRUE(cmdline->input_history().empty());
}

TEST_F(CmdLineTest, TheCommandersOutputGoesIntoTheBuffer)
{
    start();
    press("nosuch {!x!}\n");
    // What the user typed is shown as typed, never taken as markup.
    EXPECT_EQ(plain_text(cmdline->lines().at(cmdline->lines().size() - 2)), ">>> nosuch {!x!}");
    // The echoed command is the second-last line; the Commander's error follows it, with its own
    // markup.
    EXPECT_EQ(cmdline->lines().back(), "{!error!}Unknown command: nosuch");
}

// --- the buffer on screen -------------------------------------------------------

TEST_F(CmdLineTest, TheScreenShowsTheBarsTheNewestLinesAtTheBottomAndTheInput)
{
    // The buffer starts empty, so the two lines fill the bottom two of the nine area rows. Rows 1
    // to 7 stay empty, "first" is on row 8 and "second" on row 9. In "ab日c", 日 takes columns 2 and
    // 3. Left puts the cursor before "c", at column 4 of the last row.
    start();
    cmdline->add_line("{!info!}first");
    cmdline->add_line("second");
    press(
        "ab\xe6\x97\xa5"
        "c" +
        LEFT);
    WINDOW* win = screen->stdscr();
    // The cursor stands after the wide character, which takes two cells
    // (looked at first: reading the rows moves it).
    EXPECT_EQ(getcury(win), CMDLINE_ROWS - 1);
    EXPECT_EQ(getcurx(win), 4);
    for (int row = 1; row < CMDLINE_ROWS - 4; ++row) EXPECT_EQ(row_text(win, row), "") << row;
    EXPECT_EQ(row_text(win, CMDLINE_ROWS - 4), "first");
    EXPECT_EQ(row_text(win, CMDLINE_ROWS - 3), "second");
    // The bars as add_string draws them on a row of this width.
    const WindowPtr bars = mkwin(0, 2, CMDLINE_COLS, 0, 0);
    add_string(0, statusbars->topbar(), bars.get());
    add_string(1, statusbars->bottombar(), bars.get());
    EXPECT_EQ(row_text(win, 0), row_text(bars.get(), 0));
    EXPECT_EQ(row_text(win, CMDLINE_ROWS - 2), row_text(bars.get(), 1));
    EXPECT_EQ(row_text(win, CMDLINE_ROWS - 1),
              "ab\xe6\x97\xa5"
              "c");
}

TEST_F(CmdLineTest, PageUpStopsAtTheFirstLineAndPageDownAtTheEnd)
{
    set_cmdline_option("save_command_history", false);
    start();
    for (int i = 0; i < 30; ++i) cmdline->add_line("line " + std::to_string(i), false);
    WINDOW* win = screen->stdscr();

    press(PAGE_UP);
    EXPECT_EQ(cmdline->display_lines_offset(), AREA);
    EXPECT_EQ(row_text(win, 1), "line 12");
    press(PAGE_UP + PAGE_UP + PAGE_UP + PAGE_UP);
    EXPECT_EQ(cmdline->display_lines_offset(), 30 - AREA);
    EXPECT_EQ(row_text(win, 1), "line 0");
    EXPECT_EQ(row_text(win, AREA), "line 8");
    press(PAGE_DOWN);
    EXPECT_EQ(cmdline->display_lines_offset(), 30 - 2 * AREA);
    press(PAGE_DOWN + PAGE_DOWN + PAGE_DOWN);
    EXPECT_EQ(cmdline->display_lines_offset(), 0);
    EXPECT_EQ(row_text(win, AREA), "line 29");
}

TEST_F(CmdLineTest, PageUpWithFewerLinesThanRowsStaysAtTheEnd)
{
    // One line in nine rows gives nothing to scroll, so the offset stays 0.
    start();
    cmdline->add_line("only");
    press(PAGE_UP);
    EXPECT_EQ(cmdline->display_lines_offset(), 0);
    EXPECT_EQ(row_text(screen->stdscr(), AREA), "only");
}

TEST_F(CmdLineTest, AWideLineIsWrappedAndEachPartKeepsItsColour)
{
    start();
    // 120 a's are split after 98. The second part repeats {!red!}, so on the last row column 0 is
    // still red and column 22, where "bbbb" starts, is blue.
    cmdline->add_line("{!red!}" + std::string(CMDLINE_COLS + 20, 'a') + "{!blue!}bbbb");
    // Lines stay narrower than the width - 1 cells.
    EXPECT_EQ(cmdline->lines(), (Lines{"{!red!}" + std::string(CMDLINE_COLS - 2, 'a'),
                                       "{!red!}" + std::string(22, 'a') + "{!blue!}bbbb"}));
    WINDOW* win = screen->stdscr();
    EXPECT_EQ(row_text(win, AREA), std::string(22, 'a') + "bbbb");
    EXPECT_EQ(pair_at(win, AREA, 0), get_color_pair("red", "black"));
    EXPECT_EQ(pair_at(win, AREA, 22), get_color_pair("blue", "black"));
}

TEST_F(CmdLineTest, AWideCharacterIsNeverSplitAcrossLines)
{
    start();
    // 97 a's plus one two-cell character would need 99 cells, more than 98, so all three wide
    // characters move to the next line.
    std::string text = std::string(CMDLINE_COLS - 3, 'a');
    for (int i = 0; i < 3; ++i) text += "\xe6\x97\xa5";
    cmdline->add_line(text);
    EXPECT_EQ(cmdline->lines(), (Lines{std::string(CMDLINE_COLS - 3, 'a'), "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"}));
}

TEST_F(CmdLineTest, LinesOfATextAreAddedEachAndBadMarkupIsLoggedAndLeftOut)
{
    start();
    const test::LogCapture log;
    // Each newline starts its own buffer line. The line with the unclosed tag is logged once and
    // not added to the buffer, but the history file still gets all three lines.
    cmdline->add_line("one\n{!red!}bad{!\ntwo");
    EXPECT_EQ(cmdline->lines(), (Lines{"one", "two"}));
    EXPECT_EQ(log.count(log::WARNING, "Passed a bad colored line: {!red!}bad{!"), 1u);
    // One write of the history file, as the text was given.
    EXPECT_EQ(file_lines(hist(0)), (Lines{"one", "{!red!}bad{!", "two"}));
}

TEST_F(CmdLineTest, TheBufferKeepsTheNewestLinesUpToItsSize)
{
    set_cmdline_option("save_command_history", false);
    start();
    for (int i = 0; i < 5010; ++i) cmdline->add_line("line " + std::to_string(i), false);
    ASSERT_EQ(cmdline->lines().size(), CmdLine::LINES_BUFFER_SIZE);
    EXPECT_EQ(cmdline->lines().front(), "line 10");
    EXPECT_FALSE(fs::exists(hist(0)));
    EXPECT_FALSE(fs::exists(hist(1)));
}

TEST_F(CmdLineTest, BatchWritingDrawsOnceWhenSwitchedOff)
{
    start();
    // While batch writing is on, write() stores the line without drawing. Switching it off draws
    // it.
    cmdline->set_batch_write(true);
    cmdline->write("held");
    EXPECT_EQ(row_text(screen->stdscr(), AREA), "");
    cmdline->set_batch_write(false);
    EXPECT_EQ(row_text(screen->stdscr(), AREA), "held");
}

TEST_F(CmdLineTest, AScreenNotShownKeepsItsLinesUndrawnAndAResizeRedraws)
{
    start();
    // With no reader the CmdLine is not shown, so write() does not draw. After a resize to 10 rows
    // the area is 7 rows, and the line is drawn on its last row, row 7.
    screen->set_reader(nullptr);
    cmdline->write("while away");
    EXPECT_EQ(row_text(screen->stdscr(), AREA), "");
    screen->set_reader(cmdline.get());
    cmdline->on_resize(CMDLINE_ROWS - 2, CMDLINE_COLS);
    EXPECT_EQ(row_text(screen->stdscr(), AREA - 2), "while away");
}

// --- history files --------------------------------------------------------------

TEST_F(CmdLineTest, HistoryFilesAreCreatedPrivate)
{
    start();
    // The first history file gets the echoed command with its prompt and is created with
    // owner-only permissions.
    press("probe x\n");
    EXPECT_EQ(file_lines(hist(0)), Lines{prompt("probe x")});
    EXPECT_EQ(file_mode(hist(0)), 0600u);
}

TEST_F(CmdLineTest, AHistoryFileWithWiderModesIsMadePrivate)
{
    // An existing file with 0644 permissions is appended to, keeping "old", and its mode is
    // narrowed to 0600.
    write_file(config_file("cmd_line.hist1"), "old\n");
    write_file(config_file("cmd_line.hist2"), "");
    ::chmod(config_file("cmd_line.hist1").c_str(), 0644);
    start();
    cmdline->add_line("new");
    EXPECT_EQ(file_lines(hist(0)), (Lines{"old", "new"}));
    EXPECT_EQ(file_mode(hist(0)), 0600u);
}

struct RotationCase {
    const char* name;
    int first_lines;
    int second_lines;
    // Lines of each file after one more write of "new".
    std::size_t first_after;
    std::size_t second_after;
    int written_to;
};

class RotationTest : public CmdLineTest, public ::testing::WithParamInterface<RotationCase> {};

// Both files are written before start(), then one line "new" is added.
TEST_P(RotationTest, TheFilesTakeTurnsAndTheFullOneKeepsTheOlderLines)
{
    const RotationCase& c = GetParam();
    write_file(config_file("cmd_line.hist1"), numbered("one ", c.first_lines));
    write_file(config_file("cmd_line.hist2"), numbered("two ", c.second_lines));
    start();
    cmdline->add_line("new", false);
    const Lines first = file_lines(hist(0));
    const Lines second = file_lines(hist(1));
    EXPECT_EQ(first.size(), c.first_after);
    EXPECT_EQ(second.size(), c.second_after);
    EXPECT_EQ((c.written_to == 0 ? first : second).back(), "new");
}

// Traces, with 2000 lines as a full file: while both have room, the first is written. The write
// that fills the first empties the second. Once the first is full, the second is written, and its
// filling up empties the first. An empty first with a full second takes the write. A file of 2500
// lines is left as it is and the line goes to the other.
INSTANTIATE_TEST_SUITE_P(Counts, RotationTest,
                         ::testing::Values(RotationCase{"FirstWhileBothHaveRoom", 5, 5, 6, 5, 0},
                                           RotationCase{"FirstFillingUpEmptiesTheSecond", 1999, 3, 2000, 0, 0},
                                           RotationCase{"SecondOnceTheFirstIsFull", 2000, 0, 2000, 1, 1},
                                           RotationCase{"SecondFillingUpEmptiesTheFirst", 2000, 1999, 0, 2000, 1},
                                           RotationCase{"FirstAgainOnceTheSecondIsFull", 0, 2000, 1, 2000, 0},
                                           RotationCase{"AnOverfullFileIsNeverWrittenAgain", 2500, 0, 2500, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RestoreCase {
    const char* name;
    int first_lines;
    int second_lines;
    std::string front;
    std::string back;
    std::size_t size;
};

class RestoreTest : public CmdLineTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, TheOlderFilesLinesComeFirst)
{
    const RestoreCase& c = GetParam();
    write_file(config_file("cmd_line.hist1"), numbered("one ", c.first_lines));
    write_file(config_file("cmd_line.hist2"), numbered("two ", c.second_lines));
    start();
    ASSERT_EQ(cmdline->lines().size(), c.size);
    EXPECT_EQ(cmdline->lines().front(), c.front);
    EXPECT_EQ(cmdline->lines().back(), c.back);
}

// The file with more lines is read first; with equal counts the second file comes first. Of 2500
// lines in all, only the last 2000 are kept: "one 0" to "one 499" are dropped, so the buffer runs
// from "one 500" to "two 499".
INSTANTIATE_TEST_SUITE_P(Counts, RestoreTest,
                         ::testing::Values(RestoreCase{"FirstHasMore", 3, 1, "one 0", "two 0", 4},
                                           RestoreCase{"SecondHasMore", 1, 3, "two 0", "one 0", 4},
                                           RestoreCase{"EqualCountsSecondFirst", 2, 2, "two 0", "one 1", 4},
                                           RestoreCase{"OnlyTheLast2000", 2000, 500, "one 500", "two 499", 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmdLineTest, ARestartRestoresTheBufferAndTheInputHistory)
{
    // The second start() reads the files written by the first, giving back the same buffer lines
    // and both commands. Up recalls the newest.
    start();
    press("probe one\nprobe two\n");
    cmdline->add_line("{!info!}output");
    const Lines lines = cmdline->lines();
    start();
    EXPECT_EQ(cmdline->lines(), lines);
    EXPECT_EQ(cmdline->input_history(), (Lines{"probe one", "probe two"}));
    press(UP);
    EXPECT_EQ(cmdline->input(), "probe two");
}

// Names reach the buffer from the daemon with control characters and
// markup of their own: the file holds nothing a terminal would act on, nor
// the invisible joiners that keep a name's markup from taking effect, and
// reads back to the same lines and the commands as typed.
TEST_F(CmdLineTest, HistoryFilesHoldHarmlessTextThatReadsBackAsWritten)
{
    start();
    // Markup, a backslash and a pipe tag typed as a command must come back as typed.
    const std::string typed = "probe {!red!}x a\\b {|1|}";
    press(typed + "\n");
    // The name holds terminal escapes, a carriage return, a two-byte control sequence, a bell and
    // a delete byte, and markup that is not closed.
    const std::string name =
        "\x1b[2J\rcleared \xc2\x9b"
        "31m {!red!}red!} C:\\dir \x07\x7f end";
    cmdline->add_line("{!info!}" + escape_markup(name) + "\n{!input!}second line");
    const Lines lines = cmdline->lines();
    ASSERT_EQ(plain_text(lines.at(lines.size() - 2)), name);

    const std::string stored = test::read_file(hist(0));
    for (const char c : stored) {
        const auto byte = static_cast<unsigned char>(c);
        // Only newline is allowed below 0x20, and 0x7f is not allowed at all.
        EXPECT_FALSE((byte < 0x20 && c != '\n') || byte == 0x7f) << "byte " << int(byte) << " in:\n" << stored;
    }
    for (const std::string_view hidden : {"\xc2\x9b", "\u2060"})
        EXPECT_EQ(stored.find(hidden), std::string::npos) << stored;
    // One write, one line each: the texts, not the escapes, break lines.
    EXPECT_EQ(file_lines(hist(0)).size(), 3u) << stored;

    // A restart reads the file back to the same lines and the same typed command.
    start();
    EXPECT_EQ(cmdline->lines(), lines);
    EXPECT_EQ(cmdline->input_history(), Lines{typed});
}

TEST_F(CmdLineTest, ARestoredHistoryKeepsItsNewestEntriesAndTakesNewOnes)
{
    std::string old;
    // 700 commands in the first file restore the newest 500, "probe 200" to "probe 699". A new
    // command pushes out the oldest, keeping 500.
    for (int i = 0; i < 700; ++i) old += prompt("probe " + std::to_string(i)) + "\n";
    write_file(config_file("cmd_line.hist1"), old);
    start();
    ASSERT_EQ(cmdline->input_history().size(), CmdLine::INPUT_HISTORY_SIZE);
    EXPECT_EQ(cmdline->input_history().front(), "probe 200");
    press("probe new\n");
    EXPECT_EQ(cmdline->input_history().size(), CmdLine::INPUT_HISTORY_SIZE);
    EXPECT_EQ(cmdline->input_history().back(), "probe new");
}

TEST_F(CmdLineTest, RestoringIgnoresDuplicatesWhenAsked)
{
    // Two identical command lines and one output line without the prompt. Only prompted lines
    // enter the history, and the repeat is left out.
    write_file(config_file("cmd_line.hist1"), prompt("probe a") + "\n" + prompt("probe a") + "\nout\n");
    set_cmdline_option("ignore_duplicate_lines", true);
    start();
    EXPECT_EQ(cmdline->input_history(), Lines{"probe a"});
}

TEST_F(CmdLineTest, UnreadableHistoryFilesStartEmpty)
{
    // A folder in place of the file cannot be read, so the buffer starts empty. add_line throws,
    // and the line is not kept in the buffer.
    fs::create_directory(config_file("cmd_line.hist1"));
    start();
    EXPECT_TRUE(cmdline->lines().empty());
    EXPECT_THROW(cmdline->add_line("x"), std::system_error);
    EXPECT_TRUE(cmdline->lines().empty());
}

TEST_F(CmdLineTest, AnUnwritableHistoryFileStillLetsCommandsRun)
{
    // When a command is entered, the failure to write is logged once as an error and the command
    // still runs.
    fs::create_directory(config_file("cmd_line.hist1"));
    start();
    const test::LogCapture log;
    press("probe z\n");
    EXPECT_EQ(probe_->runs, (std::vector<Lines>{{"z"}}));
    EXPECT_EQ(log.count(log::ERROR, "Cannot keep the command line history"), 1u);
}

TEST_F(CmdLineTest, TheHistoryNeverKeepsTheConnectPassword)
{
    start();
    // The connect probe receives all three words. The history, the buffer and the file hold the
    // line with the third word masked, and a restart restores it masked.
    press("connect 127.0.0.1:58846 alice s3cret\n");
    // The command itself gets the password.
    ASSERT_EQ(connect_->runs, (std::vector<Lines>{{"127.0.0.1:58846", "alice", "s3cret"}}));
    const std::string masked = "connect 127.0.0.1:58846 alice ********";
    EXPECT_EQ(cmdline->input_history(), Lines{masked});
    for (const auto& line : cmdline->lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(test::read_file(hist(0)).find("s3cret"), std::string::npos);
    press(UP);
    EXPECT_EQ(cmdline->input(), masked);
    start();
    EXPECT_EQ(cmdline->input_history(), Lines{masked});
}

TEST_F(CmdLineTest, APasswordInAnOldHistoryFileIsMaskedOnRestore)
{
    // A password already in a history file is masked in both the input history and the echoed
    // buffer line.
    write_file(config_file("cmd_line.hist1"), prompt("connect h bob pw") + "\n");
    start();
    EXPECT_EQ(cmdline->input_history(), Lines{"connect h bob ********"});
    EXPECT_EQ(plain_text(cmdline->lines().front()), ">>> connect h bob ********");
}

struct MaskCase {
    const char* name;
    std::string line;
    std::string kept;
};

// Calls mask_connect_passwords directly, without the fixture.
class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, OnlyThePasswordOfAConnectLineIsMasked)
{
    EXPECT_EQ(mask_connect_passwords(GetParam().line), GetParam().kept);
}

// Everything after the user up to the end of that command becomes eight stars, including extra
// words and an unterminated quote. Quotes and escaped blanks keep a word together, and a ';'
// inside quotes does not end the command. Only a command whose first word is connect is masked, so
// "info connect a b c" is left alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, MaskTest,
    ::testing::Values(
        MaskCase{"Password", "connect h:1 u pw", "connect h:1 u ********"},
        MaskCase{"HostOnly", "connect h:1", "connect h:1"}, MaskCase{"HostAndUser", "connect h:1 u", "connect h:1 u"},
        MaskCase{"QuotedWordsAndExtraBlanks", "  connect  'h 1' \"u v\"  'p w' x",
                 "  connect  'h 1' \"u v\"  ********"},
        MaskCase{"EscapedBlanks", "connect h u\\ v p\\ w", "connect h u\\ v ********"},
        MaskCase{"UnterminatedQuote", "connect h u 'p w", "connect h u ********"},
        MaskCase{"OtherCommands", "info connect a b c", "info connect a b c"},
        MaskCase{"LaterCommandsKept", "connect h u pw; info -v", "connect h u ********; info -v"},
        MaskCase{"ConnectAfterAnotherCommand", "info; connect h u pw; status", "info; connect h u ********; status"},
        MaskCase{"QuotedSeparatorInThePassword", "connect h u 'p;w'; info", "connect h u ********; info"},
        MaskCase{"TwoConnects", "connect a u p1;connect b v p2", "connect a u ********;connect b v ********"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::console
