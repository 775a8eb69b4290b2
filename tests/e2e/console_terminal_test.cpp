// The interactive console on a real terminal: ostrel-console runs in a tmux
// pane (a tmux server of the test's own, on a socket in a scratch folder),
// and the test reads the pane as a user would see it. Each capture is kept
// in <build>/artefacts/console/ for a look by eye.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "ostrel/platform/version.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/test_support.hpp"
#ifdef OSTREL_CONSOLE_PROGRAM
#include "tests/support/tmux_session.hpp"
#endif

namespace ostrel {
namespace {

#ifndef OSTREL_CONSOLE_PROGRAM
TEST(ConsoleTerminal, NeedsTheConsoleProgram)
{
    GTEST_SKIP() << "ostrel-console is not part of this build";
}
#else

constexpr int TERMINAL_COLS = 100;
constexpr int TERMINAL_ROWS = 30;

using test::lines_of;

// The console's pane: the test's terminal size.
class TmuxPane : public test::TmuxSession {
public:
    explicit TmuxPane(const std::string& command) : TmuxSession(command, TERMINAL_COLS, TERMINAL_ROWS) {}
};

void keep(const std::string& name, const std::string& capture)
{
    std::ofstream(test::console_artefacts_folder() / name) << capture;
}

// What the pane shows of the base screen before any connection: the top bar
// (the version alone) on the first row, the bottom bar with the help text at
// the right edge on the last.
bool shows_base_screen(const std::string& capture, int rows)
{
    const auto lines = lines_of(capture);
    if (static_cast<int>(lines.size()) != rows) return false;
    const std::string top = "Ostrel " + get_version() + " Console -";
    // The first screen, the connection manager, has no help to offer.
    const std::regex bottom("^C: 0 *$");
    return lines.front() == top && std::regex_search(lines.back(), bottom);
}

bool has_word(const std::string& text, const std::string& word)
{
    return std::regex_search(text, std::regex("(^|\\s)" + word + "(\\s|$)"));
}

class ConsoleTerminal : public ::testing::Test {
protected:
    std::string command() const
    {
        // The shell reports how the console ended and the terminal's modes
        // after it, so the last screen tells whether the console put the
        // terminal back.
        return test::shell_quoted(OSTREL_CONSOLE_PROGRAM) + " -c " + test::shell_quoted(config.path().string()) +
               " --loglevel=debug -l " + test::shell_quoted((config / "console.log").string()) +
               "; echo \"EXIT=$?\"; stty -a";
    }
    std::string log() const { return test::read_file(config / "console.log"); }

    test::TempDir config;
};

TEST_F(ConsoleTerminal, TheBaseScreenShowsTheStatusBarsAndFollowsTheTerminalSize)
{
    TmuxPane pane(command());
    std::string seen;
    ASSERT_TRUE(pane.await([](const std::string& c) { return shows_base_screen(c, TERMINAL_ROWS); }, seen))
        << seen << "\n"
        << log();
    keep("base_screen.txt", seen);

    // The status scheme: bold yellow on blue.
    const std::string top_row = lines_of(pane.capture(true)).front();
    EXPECT_TRUE(std::regex_search(top_row, std::regex("\x1b\\[[0-9;]*\\b44[;m]"))) << top_row;
    EXPECT_TRUE(std::regex_search(top_row, std::regex("\x1b\\[[0-9;]*\\b33[;m]"))) << top_row;

    ASSERT_EQ(pane.tmux({"resize-window", "-x", "80", "-y", "20"}).status, 0);
    ASSERT_TRUE(pane.await([](const std::string& c) { return shows_base_screen(c, 20); }, seen)) << seen << "\n"
                                                                                                 << log();
    keep("base_screen_resized.txt", seen);
    for (const auto& line : lines_of(seen)) EXPECT_LE(test::display_width(line), 80u) << line;
}

struct EndCase {
    const char* name;
    std::function<void(const TmuxPane&)> end;
};

class ConsoleTerminalEnd : public ConsoleTerminal, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ConsoleTerminalEnd, TheConsoleEndsCleanlyAndGivesTheTerminalBack)
{
    TmuxPane pane(command());
    std::string seen;
    ASSERT_TRUE(pane.await([](const std::string& c) { return shows_base_screen(c, TERMINAL_ROWS); }, seen))
        << seen << "\n"
        << log();
    // Keys on the base screen are read and dropped: the console stays.
    ASSERT_EQ(pane.tmux({"send-keys", "x", "Up", "Escape", "q"}).status, 0);

    GetParam().end(pane);
    // stty -a lists iexten (or -iexten) after the local modes that matter.
    const auto ended = [](const std::string& c) {
        return c.find("EXIT=") != std::string::npos && (has_word(c, "iexten") || has_word(c, "-iexten"));
    };
    ASSERT_TRUE(pane.await(ended, seen, true)) << seen << "\n" << log();
    keep(std::string("after_") + GetParam().name + ".txt", seen);
    EXPECT_NE(seen.find("EXIT=0"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Select Host"), std::string::npos) << "the first screen stayed:\n" << seen;
    EXPECT_TRUE(has_word(seen, "icanon")) << seen;
    EXPECT_TRUE(has_word(seen, "echo")) << seen;
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleTerminalEnd,
                         ::testing::Values(EndCase{"ctrl_c",
                                                   [](const TmuxPane& pane) {
                                                       ASSERT_EQ(pane.tmux({"send-keys", "C-c"}).status, 0);
                                                   }},
                                           EndCase{"sigterm",
                                                   [](const TmuxPane& pane) {
                                                       const pid_t console = pane.foreground_child();
                                                       ASSERT_GT(console, 0);
                                                       ASSERT_EQ(::kill(console, SIGTERM), 0);
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif  // OSTREL_CONSOLE_PROGRAM

}  // namespace
}  // namespace ostrel
