// The interactive console on a real terminal: ostrel-console runs in a tmux
// pane (a tmux server of the test's own, on a socket in a scratch folder),
// and the test reads the pane as a user would see it. Each capture is kept
// in <build>/artefacts/console/ for a look by eye.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

#ifndef OSTREL_CONSOLE_PROGRAM
TEST(ConsoleTerminal, NeedsTheConsoleProgram)
{
    GTEST_SKIP() << "ostrel-console is not part of this build";
}
#else

namespace fs = std::filesystem;

constexpr int COLS = 100;
constexpr int ROWS = 30;

fs::path artefacts_folder()
{
    const char* build = std::getenv("OSTREL_BUILD_DIR");
    const fs::path root = build ? fs::path(build) : fs::path(OSTREL_CONSOLE_PROGRAM).parent_path().parent_path();
    const fs::path folder = root / "artefacts" / "console";
    fs::create_directories(folder);
    return folder;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A tmux server of its own with one pane of COLS x ROWS that runs a shell
// command and stays after it ended, so its last screen can still be read.
class TmuxPane {
public:
    explicit TmuxPane(const std::string& command)
    {
        std::ofstream(folder_ / "tmux.conf") << "set -s escape-time 0\n"
                                             << "set -g default-terminal tmux-256color\n"
                                             << "set -g remain-on-exit on\n"
                                             << "set -g status off\n";
        const auto result =
            tmux({"new-session", "-d", "-x", std::to_string(COLS), "-y", std::to_string(ROWS), command});
        if (result.status != 0) throw std::runtime_error("tmux did not start: " + result.output);
    }
    ~TmuxPane() { tmux({"kill-server"}); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    // Runs a tmux command to its end. Its output goes through a file, not a
    // pipe: the server that new-session forks keeps the client's output
    // open for as long as it runs, so a pipe would never reach its end.
    test::CommandResult tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(),
                    {"tmux", "-S", (folder_ / "tmux.sock").string(), "-f", (folder_ / "tmux.conf").string()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string output = (folder_ / "tmux.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        test::CommandResult result;
        if (rc != 0) return result;
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = test::read_file(output);
        return result;
    }

    // The pane's text; with `escapes`, with its colours as terminal escapes.
    std::string capture(bool escapes = false) const
    {
        std::vector<std::string> args{"capture-pane", "-p"};
        if (escapes) args.emplace_back("-e");
        return tmux(args).output;
    }
    // The pane's text with the lines that scrolled out of it.
    std::string capture_all() const { return tmux({"capture-pane", "-p", "-S", "-"}).output; }

    // Captures until `done` holds for the text; false when the time runs out
    // first. The pane has no event to wait for: it is looked at again and
    // again, a little apart.
    bool await(const std::function<bool(const std::string&)>& done, std::string& seen, bool all = false) const
    {
        const auto deadline = std::chrono::steady_clock::now() + test::E2E_TIMEOUT;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = all ? capture_all() : capture();
            if (done(seen)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The program the pane's shell runs in the foreground.
    pid_t foreground_child() const
    {
        const std::string shell = lines_of(tmux({"display-message", "-p", "#{pane_pid}"}).output).at(0);
        std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
        pid_t child = -1;
        children >> child;
        return child;
    }

private:
    test::TempDir folder_;
};

void keep(const std::string& name, const std::string& capture)
{
    std::ofstream(artefacts_folder() / name) << capture;
}

// What the pane shows of the base screen before any connection: the top bar
// (the version alone) on the first row, the bottom bar with the help text at
// the right edge on the last.
bool shows_base_screen(const std::string& capture, int rows)
{
    const auto lines = lines_of(capture);
    if (static_cast<int>(lines.size()) != rows) return false;
    const std::string top = "Ostrel " + get_version() + " Console -";
    const std::regex bottom("^C: 0 +Press \\[h\\] for help$");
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
        return quoted(OSTREL_CONSOLE_PROGRAM) + " -c " + quoted(config.path().string()) + " --loglevel=debug -l " +
               quoted((config / "console.log").string()) + "; echo \"EXIT=$?\"; stty -a";
    }
    std::string log() const { return test::read_file(config / "console.log"); }

    test::TempDir config;
};

TEST_F(ConsoleTerminal, TheBaseScreenShowsTheStatusBarsAndFollowsTheTerminalSize)
{
    TmuxPane pane(command());
    std::string seen;
    ASSERT_TRUE(pane.await([](const std::string& c) { return shows_base_screen(c, ROWS); }, seen)) << seen << "\n"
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
    for (const auto& line : lines_of(seen)) EXPECT_LE(line.size(), 80u) << line;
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
    ASSERT_TRUE(pane.await([](const std::string& c) { return shows_base_screen(c, ROWS); }, seen)) << seen << "\n"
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
    EXPECT_EQ(seen.find("Press [h] for help"), std::string::npos) << "the base screen stayed:\n" << seen;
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
