// The command-line screen on a real curses screen (a pseudo-terminal): keys
// typed into the terminal, the drawn rows read back, commands run through
// the Commander, completion of commands, torrents and paths, and the two
// history files in a temporary configuration folder.
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/cmdline.hpp"

#include <curses.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/console/cmds/connect.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr int CMDLINE_ROWS = 12;
constexpr int CMDLINE_COLS = 100;
// Rows of the buffer between the status bars.
constexpr int AREA = CMDLINE_ROWS - 3;

// Keys as an xterm in keypad mode sends them.
const std::string UP = "\033OA";
const std::string DOWN = "\033OB";
const std::string RIGHT = "\033OC";
const std::string LEFT = "\033OD";
const std::string HOME = "\033OH";
const std::string END = "\033OF";
const std::string PAGE_UP = "\033[5~";
const std::string PAGE_DOWN = "\033[6~";
const std::string DELETE = "\033[3~";
const std::string BACKSPACE = "\177";
const std::string ALT_BACKSPACE = "\033\177";
const std::string KEYPAD_ENTER = "\033OM";
// Typed after the keys of a test and taken out again, so that the test
// knows every key before it was handled.
const std::string MARK = "§";

const std::string CMDLINE_ID_A = std::string(40, 'a');
const std::string CMDLINE_ID_B = "ab" + std::string(38, '1');
const std::string CMDLINE_ID_C = "ab" + std::string(38, '2');
const std::string CMDLINE_ID_D = std::string(40, 'd');

std::string prompt(std::string_view command)
{
    return std::string(INPUT_PROMPT) + std::string(command);
}

using test::pair_at;
using test::row_text;

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string numbered(const std::string& stem, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += stem + std::to_string(i) + "\n";
    return text;
}

Lines file_lines(const fs::path& path)
{
    Lines lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

unsigned file_mode(const fs::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A command that keeps what it was run with and completes through a
// function the test gives it.
class ProbeCommand : public BaseCommand {
public:
    using Completer = std::function<std::vector<std::string>(const std::string&)>;

    explicit ProbeCommand(std::string name) : BaseCommand({.name = std::move(name), .description = "probe"}) {}
    void add_arguments(ArgParser& parser) const override { parser.add_argument({"words"}, {.nargs = "*"}); }
    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        runs.push_back(options.get_strings("words"));
        return std::nullopt;
    }
    std::vector<std::string> complete(const std::string& text) override
    {
        return completer ? completer(text) : std::vector<std::string>{};
    }

    std::vector<Lines> runs;
    Completer completer;
};

class CmdLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_session_state") {
                List ids;
                for (const auto& [id, name] : torrents) ids.emplace_back(id);
                return Value(ids);
            }
            if (call.method == "core.get_torrents_status") {
                Map status;
                for (const auto& [id, name] : torrents) status.set(id, Map{{"name", name}});
                return Value(status);
            }
            return Value();
        };
        ui::client().start_standalone(daemon.factory());
        CommandTable table = make_command_table();
        for (const auto& probe : {probe_, connect_, paths_, torrents_}) table[probe->name()] = probe;
        console = std::make_unique<ConsoleUI>(ParsedArgs(), std::move(table), log_stream);
        statusbars = std::make_unique<StatusBars>(console->core_config(), ui::client());
        screen =
            std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
        init_colors();
        conf = open_console_conf();
        paths_->completer = [this](const std::string& text) {
            return cmdline->tab_complete_path(text, "file", "", "name", DirsFirst::FOLDERS_FIRST);
        };
        torrents_->completer = [this](const std::string& text) { return cmdline->tab_complete_torrent(text); };
    }

    void TearDown() override
    {
        cmdline.reset();
        screen->restore();
        reset_color_pairs();
        statusbars.reset();
        console.reset();
        ui::client().stop_standalone();
    }

    void set_cmdline_option(const std::string& key, Value value)
    {
        Map section = conf->get("cmdline").as_map();
        section.set(key, std::move(value));
        conf->config().set("cmdline", section);
    }

    // A new screen, shown: it reads the keys typed into the terminal.
    CmdLine& start()
    {
        cmdline.reset();
        cmdline = std::make_unique<CmdLine>(*screen, *console, *conf);
        screen->set_reader(cmdline.get());
        cmdline->refresh();
        return *cmdline;
    }

    // Types the keys and waits until the screen has handled all of them.
    void press(const std::string& keys)
    {
        pty.type(keys + MARK);
        ASSERT_TRUE(loop.run_until([&] { return cmdline->input().find(MARK) != std::string::npos; }));
        pty.type(BACKSPACE);
        ASSERT_TRUE(loop.run_until([&] { return cmdline->input().find(MARK) == std::string::npos; }));
    }

    void load_torrents()
    {
        const auto started = component::start({"ConsoleUI"});
        ASSERT_TRUE(loop.run_until([&] { return started.is_ready(); }));
        ASSERT_EQ(console->torrents().size(), torrents.size());
    }

    const fs::path& hist(int i) const { return cmdline->history_files()[static_cast<std::size_t>(i)]; }
    fs::path config_file(std::string_view name) const { return config_dir.path() / name; }

    test::TempConfigDir config_dir;
    Loop loop;
    test::PtyTerminal pty{CMDLINE_ROWS, CMDLINE_COLS};
    test::ScriptedDaemon daemon;
    std::vector<std::pair<std::string, std::string>> torrents = {
        {CMDLINE_ID_A, "alpha"}, {CMDLINE_ID_B, "beta ab"}, {CMDLINE_ID_C, "ab gamma"}, {CMDLINE_ID_D, "Alpha Two"}};
    std::shared_ptr<ProbeCommand> probe_ = std::make_shared<ProbeCommand>("probe");
    std::shared_ptr<ProbeCommand> connect_ = std::make_shared<ProbeCommand>("connect");
    std::shared_ptr<ProbeCommand> paths_ = std::make_shared<ProbeCommand>("paths");
    std::shared_ptr<ProbeCommand> torrents_ = std::make_shared<ProbeCommand>("torrents");
    LogStream log_stream;
    std::unique_ptr<ConsoleUI> console;
    std::unique_ptr<StatusBars> statusbars;
    std::unique_ptr<CursesScreen> screen;
    std::unique_ptr<Config> conf;
    std::unique_ptr<CmdLine> cmdline;
};

// --- editing keys -----------------------------------------------------------

struct EditCase {
    const char* name;
    std::string keys;
    std::string input;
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

TEST_F(CmdLineTest, ACharacterCutAtTheEndOfTheInputIsDroppedWithoutWaiting)
{
    start();
    pty.type("a\xe6\x97");
    ASSERT_TRUE(loop.run_until([&] { return cmdline->input() == "a"; }));
    press("b");
    EXPECT_EQ(cmdline->input(), "ab");
}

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

TEST_P(HistoryKeyTest, UpAndDownBrowseTheEnteredCommands)
{
    start();
    press("probe one\nprobe two\n");
    press(GetParam().keys);
    EXPECT_EQ(cmdline->input(), GetParam().input);
    EXPECT_EQ(cmdline->input_cursor(), static_cast<int>(char_count(GetParam().input)));
}

INSTANTIATE_TEST_SUITE_P(Keys, HistoryKeyTest,
                         ::testing::Values(HistoryCase{"UpGivesTheLastCommand", UP, "probe two"},
                                           HistoryCase{"UpTwiceGivesTheOneBefore", UP + UP, "probe one"},
                                           HistoryCase{"UpStopsAtTheOldest", UP + UP + UP + "x", "probe onex"},
                                           HistoryCase{"DownGoesForwardAgain", UP + UP + DOWN, "probe two"},
                                           HistoryCase{"DownPastTheEndRestoresTheDraft",
                                                       "draft" + UP + UP + DOWN + DOWN, "draft"},
                                           HistoryCase{"DownAtTheEndDoesNothing", "draft" + DOWN + "x", "draftx"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmdLineTest, UpOnAnEmptyHistoryDoesNothing)
{
    start();
    press(UP + "x");
    EXPECT_EQ(cmdline->input(), "x");
}

struct DuplicateCase {
    bool ignore;
    Lines history;
};

class DuplicateTest : public CmdLineTest, public ::testing::WithParamInterface<DuplicateCase> {};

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

TEST_F(CmdLineTest, TheInputHistoryKeepsTheNewestEntriesUpToItsSize)
{
    set_cmdline_option("save_command_history", false);
    start();
    // In parts, as the terminal holds only so many unread bytes.
    for (int part = 0; part < 10; ++part) {
        std::string keys;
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
    press("probe c\\" + KEYPAD_ENTER);
    EXPECT_EQ(probe_->runs, (std::vector<Lines>{{"c"}}));
    EXPECT_EQ(cmdline->input_history(), Lines{"probe c"});
}

TEST_F(CmdLineTest, EnterOnAnEmptyLineRunsNothing)
{
    start();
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
    EXPECT_EQ(cmdline->lines().back(), "{!error!}Unknown command: nosuch");
}

// --- the buffer on screen -------------------------------------------------------

TEST_F(CmdLineTest, TheScreenShowsTheBarsTheNewestLinesAtTheBottomAndTheInput)
{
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
    start();
    cmdline->add_line("only");
    press(PAGE_UP);
    EXPECT_EQ(cmdline->display_lines_offset(), 0);
    EXPECT_EQ(row_text(screen->stdscr(), AREA), "only");
}

TEST_F(CmdLineTest, AWideLineIsWrappedAndEachPartKeepsItsColour)
{
    start();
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
    std::string text = std::string(CMDLINE_COLS - 3, 'a');
    for (int i = 0; i < 3; ++i) text += "\xe6\x97\xa5";
    cmdline->add_line(text);
    EXPECT_EQ(cmdline->lines(), (Lines{std::string(CMDLINE_COLS - 3, 'a'), "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"}));
}

TEST_F(CmdLineTest, LinesOfATextAreAddedEachAndBadMarkupIsLoggedAndLeftOut)
{
    start();
    const test::LogCapture log;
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
    cmdline->set_batch_write(true);
    cmdline->write("held");
    EXPECT_EQ(row_text(screen->stdscr(), AREA), "");
    cmdline->set_batch_write(false);
    EXPECT_EQ(row_text(screen->stdscr(), AREA), "held");
}

TEST_F(CmdLineTest, AScreenNotShownKeepsItsLinesUndrawnAndAResizeRedraws)
{
    start();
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
    press("probe x\n");
    EXPECT_EQ(file_lines(hist(0)), Lines{prompt("probe x")});
    EXPECT_EQ(file_mode(hist(0)), 0600u);
}

TEST_F(CmdLineTest, AHistoryFileWithWiderModesIsMadePrivate)
{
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

INSTANTIATE_TEST_SUITE_P(Counts, RestoreTest,
                         ::testing::Values(RestoreCase{"FirstHasMore", 3, 1, "one 0", "two 0", 4},
                                           RestoreCase{"SecondHasMore", 1, 3, "two 0", "one 0", 4},
                                           RestoreCase{"EqualCountsSecondFirst", 2, 2, "two 0", "one 1", 4},
                                           RestoreCase{"OnlyTheLast2000", 2000, 500, "one 500", "two 499", 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmdLineTest, ARestartRestoresTheBufferAndTheInputHistory)
{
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

TEST_F(CmdLineTest, ARestoredHistoryKeepsItsNewestEntriesAndTakesNewOnes)
{
    std::string old;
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
    write_file(config_file("cmd_line.hist1"), prompt("probe a") + "\n" + prompt("probe a") + "\nout\n");
    set_cmdline_option("ignore_duplicate_lines", true);
    start();
    EXPECT_EQ(cmdline->input_history(), Lines{"probe a"});
}

TEST_F(CmdLineTest, UnreadableHistoryFilesStartEmpty)
{
    fs::create_directory(config_file("cmd_line.hist1"));
    start();
    EXPECT_TRUE(cmdline->lines().empty());
    EXPECT_THROW(cmdline->add_line("x"), std::system_error);
    EXPECT_TRUE(cmdline->lines().empty());
}

TEST_F(CmdLineTest, AnUnwritableHistoryFileStillLetsCommandsRun)
{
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

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, OnlyThePasswordOfAConnectLineIsMasked)
{
    EXPECT_EQ(mask_connect_passwords(GetParam().line), GetParam().kept);
}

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

// --- completion ---------------------------------------------------------------

TEST_F(CmdLineTest, TabCompletesACommandName)
{
    start();
    press("inf\t");
    EXPECT_EQ(cmdline->input(), "info ");
    EXPECT_EQ(cmdline->input_cursor(), 5);
}

TEST_F(CmdLineTest, TabOnAnEmptyLineListsEveryCommandOnTheSecondPress)
{
    set_cmdline_option("torrents_per_tab_press", 100);
    start();
    press("\t");
    EXPECT_TRUE(cmdline->lines().empty());
    press("\t\t");
    Lines expected{" ", "{!green!}Autocompletion matches:"};
    for (const auto& [name, command] : console->commands()) expected.push_back(name);
    EXPECT_EQ(cmdline->lines(), expected);
}

struct UnchangedCase {
    const char* name;
    std::string keys;
    std::string input;
};

class TabUnchangedTest : public CmdLineTest, public ::testing::WithParamInterface<UnchangedCase> {};

TEST_P(TabUnchangedTest, TabLeavesTheLineAloneWhereItCannotComplete)
{
    start();
    press(GetParam().keys);
    EXPECT_EQ(cmdline->input(), GetParam().input);
    EXPECT_TRUE(cmdline->lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, TabUnchangedTest,
                         ::testing::Values(UnchangedCase{"UnknownCommand", "nosuch x\t", "nosuch x"},
                                           UnchangedCase{"NoCandidate", "probe x\t\t", "probe x"},
                                           UnchangedCase{"NoCommandStartsSo", "zz\t", "zz"},
                                           UnchangedCase{"CursorInsideAWord", "info" + HOME + RIGHT + "\t", "info"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmdLineTest, TabCompletesASingleTorrentId)
{
    load_torrents();
    start();
    press("torrents ab1\t");
    EXPECT_EQ(cmdline->input(), "torrents " + CMDLINE_ID_B + " ");
}

TEST_F(CmdLineTest, TabListsSeveralTorrentsOnTheSecondPress)
{
    load_torrents();
    start();
    // The two ids and the name share only the typed "ab".
    press("torrents ab\t");
    EXPECT_EQ(cmdline->input(), "torrents ab");
    EXPECT_TRUE(cmdline->lines().empty());
    press("\t\t");
    EXPECT_EQ(cmdline->lines(), (Lines{" ", "{!info!}ab{!input!}" + CMDLINE_ID_B.substr(2) + " - \"beta ab\"",
                                       "{!info!}ab{!input!}" + CMDLINE_ID_C.substr(2) + " - \"ab gamma\"",
                                       "{!info!}ab{!input!} gamma ({!cyan!}" + CMDLINE_ID_C + "{!input!})"}));
}

struct TorrentCase {
    const char* name;
    std::string text;
    Lines candidates;
};

class TorrentCompletionTest : public CmdLineTest, public ::testing::WithParamInterface<TorrentCase> {};

TEST_P(TorrentCompletionTest, CandidatesFollowExactAndLooseHits)
{
    load_torrents();
    start();
    EXPECT_EQ(cmdline->tab_complete_torrent(GetParam().text), GetParam().candidates);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TorrentCompletionTest,
    ::testing::Values(TorrentCase{"OneExactName", "be", {"beta\\ ab"}},
                      TorrentCase{"OneExactId", "ddd", {CMDLINE_ID_D}},
                      TorrentCase{"ATrailingBackslashIsDropped", "be\\", {"beta\\ ab"}},
                      TorrentCase{"EscapedBlanksMatchBlanks", "Alpha\\ T", {"Alpha\\ Two"}},
                      TorrentCase{"OneExactWinsOverLooseHits", "alp", {"alpha"}},
                      TorrentCase{"LooseHitsIgnoreCase",
                                  "ALP",
                                  {"{!info!}alp{!input!}ha ({!cyan!}" + CMDLINE_ID_A + "{!input!})",
                                   "{!info!}Alp{!input!}ha\\ Two ({!cyan!}" + CMDLINE_ID_D + "{!input!})"}},
                      TorrentCase{"ExactBeforeLoose",
                                  "a",
                                  {"{!info!}a{!input!}" + CMDLINE_ID_A.substr(1) + " - \"alpha\"",
                                   "{!info!}a{!input!}lpha ({!cyan!}" + CMDLINE_ID_A + "{!input!})",
                                   "{!info!}a{!input!}" + CMDLINE_ID_B.substr(1) + " - \"beta ab\"",
                                   "{!info!}a{!input!}" + CMDLINE_ID_C.substr(1) + " - \"ab gamma\"",
                                   "{!info!}a{!input!}b\\ gamma ({!cyan!}" + CMDLINE_ID_C + "{!input!})",
                                   "{!info!}A{!input!}lpha\\ Two ({!cyan!}" + CMDLINE_ID_D + "{!input!})"}},
                      TorrentCase{"EmptyTextListsNamesOnly",
                                  "",
                                  {"{!info!}{!input!}alpha ({!cyan!}" + CMDLINE_ID_A + "{!input!})",
                                   "{!info!}{!input!}beta\\ ab ({!cyan!}" + CMDLINE_ID_B + "{!input!})",
                                   "{!info!}{!input!}ab\\ gamma ({!cyan!}" + CMDLINE_ID_C + "{!input!})",
                                   "{!info!}{!input!}Alpha\\ Two ({!cyan!}" + CMDLINE_ID_D + "{!input!})"}},
                      TorrentCase{"NoHit", "zz", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmdLineTest, TorrentNamesAreEscapedForTheMarkup)
{
    torrents = {{CMDLINE_ID_A, "x{!red!}y"}, {CMDLINE_ID_B, "x2"}};
    load_torrents();
    start();
    const Lines found = cmdline->tab_complete_torrent("x");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(plain_text(found[0]), "x{!red!}y (" + CMDLINE_ID_A + ")");
    press("torrents x{\t");
    EXPECT_EQ(cmdline->input(), "torrents x{!red!}y ");
}

struct CompleteLineCase {
    const char* name;
    std::string word;
    Lines candidates;
    std::string result;
};

class CompleteLineTest : public ::testing::TestWithParam<CompleteLineCase> {};

TEST_P(CompleteLineTest, GivesTheCommonPrefixOfTheCandidates)
{
    EXPECT_EQ(complete_line(GetParam().word, GetParam().candidates), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Words, CompleteLineTest,
    ::testing::Values(CompleteLineCase{"NoCandidates", "ab", {}, "ab"},
                      CompleteLineCase{"SharedPrefix", "a", {"abc", "abd"}, "ab"},
                      CompleteLineCase{"CaseIgnoredFirstKept", "", {"Abc", "aBd"}, "Ab"},
                      CompleteLineCase{"BlanksEscapedAgain", "my", {"my\\ file1", "my\\ file2"}, "my\\ file"},
                      CompleteLineCase{"MarkupRemoved", "/", {"{!cyan!}/tmp/x/", "{!cyan!}/tmp/y/"}, "/tmp/"},
                      CompleteLineCase{"NothingShared", "", {"abc", "xyz"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListingCase {
    const char* name;
    bool third_lists_all;
    std::string tabs;
    Lines written;
    std::string input_after;
};

class ListingTest : public CmdLineTest, public ::testing::WithParamInterface<ListingCase> {};

// Five candidates, two per press; the first press completes "m".
TEST_P(ListingTest, LaterPressesListThePagesOfCandidates)
{
    set_cmdline_option("torrents_per_tab_press", 2);
    set_cmdline_option("third_tab_lists_all", GetParam().third_lists_all);
    start();
    probe_->completer = [](const std::string&) { return Lines{"m\\ 1", "m2", "m3", "m4", "m5"}; };
    press("probe " + GetParam().tabs);
    EXPECT_EQ(cmdline->lines(), GetParam().written);
    EXPECT_EQ(cmdline->input(), GetParam().input_after);
}

const Lines SECOND_PRESS = {" ", "{!green!}Autocompletion matches:", "m 1", "m2"};

Lines concat(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Presses, ListingTest,
    ::testing::Values(ListingCase{"FirstPressCompletes", false, "\t", {}, "probe m"},
                      ListingCase{"PageByPage", false, "\t\t\t\t",
                                  concat(SECOND_PRESS, {"{!error!}And 3 more (1/3). Press <tab> to view more", "m3",
                                                        "m4", "{!error!}And 1 more (2/3). Press <tab> to view more",
                                                        "m5", "{!green!}Finished listing 5 torrents (3/3)"}),
                                  "probe m"},
                      ListingCase{"StartsOverAfterTheLastPage", false, "\t\t\t\t\t",
                                  concat(SECOND_PRESS, {"{!error!}And 3 more (1/3). Press <tab> to view more", "m3",
                                                        "m4", "{!error!}And 1 more (2/3). Press <tab> to view more",
                                                        "m5", "{!green!}Finished listing 5 torrents (3/3)"}),
                                  "probe m"},
                      ListingCase{
                          "ThirdPressListsAll", true, "\t\t\t",
                          concat(SECOND_PRESS, {"{!error!}And 3 more. Press <tab> to list them", "m3", "m4", "m5"}),
                          "probe m"}),
    [](const auto& info) { return std::string(info.param.name); });

class PathCompletionTest : public CmdLineTest {
protected:
    void SetUp() override
    {
        CmdLineTest::SetUp();
        fs::create_directories(root / "sub dir");
        fs::create_directories(root / "sub2");
        for (const char* name : {"a.torrent", "b.txt", ".hidden", "c.torrent"}) write_file(root / name, "x");
        const auto now = fs::file_time_type::clock::now();
        // Newest first by date: sub2, c.torrent, sub dir, b.txt, a.torrent.
        const std::pair<const char*, int> ages[] = {
            {"sub2", 1}, {"c.torrent", 2}, {"sub dir", 3}, {"b.txt", 4}, {"a.torrent", 5}};
        for (const auto& [name, age] : ages) fs::last_write_time(root / name, now - std::chrono::hours(age));
        start();
    }

    std::string dir(const std::string& name) const
    {
        std::string path = (root / name).string() + "/";
        std::string escaped;
        for (char c : path) escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
        return "{!cyan!}" + escaped;
    }
    std::string file(const std::string& name) const { return (root / name).string(); }

    test::TempDir temp;
    fs::path root = temp.path() / "files";
};

Lines sorted(Lines lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(PathCompletionTest, AFolderListsItsVisibleEntriesWithTheExtension)
{
    EXPECT_EQ(sorted(cmdline->tab_complete_path(root.string(), "file", ".torrent")),
              sorted({dir("sub dir"), dir("sub2"), file("a.torrent"), file("c.torrent")}));
    EXPECT_EQ(sorted(cmdline->tab_complete_path(root.string() + "/")).size(), 5u);
}

TEST_F(PathCompletionTest, APartialNameListsTheMatchingEntriesOfItsFolder)
{
    const std::string base = root.string() + "/";
    EXPECT_EQ(sorted(cmdline->tab_complete_path(base + "su")), sorted({dir("sub dir"), dir("sub2")}));
    EXPECT_EQ(cmdline->tab_complete_path(base + "sub\\ d"), Lines{dir("sub dir")});
    EXPECT_EQ(cmdline->tab_complete_path(base + "a"), Lines{file("a.torrent")});
    EXPECT_EQ(cmdline->tab_complete_path(base + "a.torrent"), Lines{file("a.torrent")});
    EXPECT_EQ(cmdline->tab_complete_path(base + ".h"), Lines{file(".hidden")});
    EXPECT_EQ(cmdline->tab_complete_path(base + "none/x"), Lines{});
}

TEST_F(PathCompletionTest, ATildeStandsForTheHomeFolder)
{
    const char* saved = std::getenv("HOME");
    const std::string home = saved ? saved : "";
    ::setenv("HOME", root.c_str(), 1);
    const Lines found = cmdline->tab_complete_path("~/b");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(found, Lines{file("b.txt")});
}

struct SortCase {
    const char* name;
    std::string sort;
    DirsFirst dirs_first;
    std::vector<std::string> order;  // entry names, a trailing "/" for folders
};

class PathSortTest : public PathCompletionTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(PathSortTest, DateSortAndFolderPlacement)
{
    Lines expected;
    for (const auto& name : GetParam().order)
        expected.push_back(name.ends_with('/') ? dir(name.substr(0, name.size() - 1)) : file(name));
    EXPECT_EQ(cmdline->tab_complete_path(root.string(), "file", "", GetParam().sort, GetParam().dirs_first), expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, PathSortTest,
                         ::testing::Values(SortCase{"DateOnly",
                                                    "date",
                                                    DirsFirst::UNSORTED,
                                                    {"sub2/", "c.torrent", "sub dir/", "b.txt", "a.torrent"}},
                                           SortCase{"DateFoldersFirst",
                                                    "date",
                                                    DirsFirst::FOLDERS_FIRST,
                                                    {"sub2/", "sub dir/", "c.torrent", "b.txt", "a.torrent"}},
                                           SortCase{"DateFilesFirst",
                                                    "date",
                                                    DirsFirst::FILES_FIRST,
                                                    {"c.torrent", "b.txt", "a.torrent", "sub2/", "sub dir/"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathCompletionTest, AFolderThatCannotBeListedIsReported)
{
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser lists every folder";
    fs::create_directory(root / "locked");
    fs::permissions(root / "locked", fs::perms::none);
    EXPECT_EQ(cmdline->tab_complete_path((root / "locked").string()), Lines{});
    fs::permissions(root / "locked", fs::perms::owner_all);
    EXPECT_EQ(cmdline->lines().back(), "{!error!}Permission denied: {!info!}" + (root / "locked").string());
}

TEST_F(PathCompletionTest, TabCompletesAPathThroughTheCommand)
{
    press("paths " + root.string() + "/sub\\ d\t");
    EXPECT_EQ(cmdline->input(), "paths " + root.string() + "/sub\\ dir/");
    press("\t\t");
    EXPECT_EQ(cmdline->input(), "paths " + root.string() + "/sub\\ dir/");
}

}  // namespace
}  // namespace ostrel::console
