// A real terminal for the console's end-to-end tests: a tmux server of the
// test's own (on a socket in a scratch folder, so it meets neither the
// user's tmux nor another test's) with one pane of a fixed size that runs
// a shell command. The test types into the pane with send-keys and reads
// it as a person would with capture-pane; the captures are kept under
// <build>/artefacts/console/ for a look by eye.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/console_run.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::test {

// <build>/artefacts/console (made when missing): the build folder comes
// from OSTREL_BUILD_DIR, else from where the console program was built.
inline std::filesystem::path console_artefacts_folder()
{
    const char* build = std::getenv("OSTREL_BUILD_DIR");
    const std::filesystem::path root =
        build ? std::filesystem::path(build) : CONSOLE_PROGRAM.parent_path().parent_path();
    const std::filesystem::path folder = root / "artefacts" / "console";
    std::filesystem::create_directories(folder);
    return folder;
}

// `text` as one word for the shell.
inline std::string shell_quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The cells a captured line of plain text takes: one per code point (the
// panes here hold no wide characters; borders are drawn with line-drawing
// characters of several bytes each).
inline std::size_t display_width(const std::string& line)
{
    return static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The look of a cell as capture-pane -e tells it: colour numbers of the
// terminal (0-7 the basic ones, 8-15 the bright ones, higher the 256-colour
// palette), -1 for the terminal's default.
struct CellStyle {
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool underline = false;
    bool reverse = false;
};

// The style in force where `text` first begins on a captured line with its
// escapes; none when the line does not hold the text.
inline std::optional<CellStyle> style_at(const std::string& escaped_line, const std::string& text)
{
    std::string plain;
    std::vector<CellStyle> styles;
    CellStyle now;
    const auto apply = [&now](const std::vector<int>& params) {
        if (params.empty()) now = CellStyle{};
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int p = params[i];
            if (p == 0)
                now = CellStyle{};
            else if (p == 1)
                now.bold = true;
            else if (p == 22)
                now.bold = false;
            else if (p == 4)
                now.underline = true;
            else if (p == 24)
                now.underline = false;
            else if (p == 7)
                now.reverse = true;
            else if (p == 27)
                now.reverse = false;
            else if (p >= 30 && p <= 37)
                now.fg = p - 30;
            else if (p == 39)
                now.fg = -1;
            else if (p >= 40 && p <= 47)
                now.bg = p - 40;
            else if (p == 49)
                now.bg = -1;
            else if (p >= 90 && p <= 97)
                now.fg = p - 90 + 8;
            else if (p >= 100 && p <= 107)
                now.bg = p - 100 + 8;
            else if ((p == 38 || p == 48) && i + 2 < params.size() && params[i + 1] == 5) {
                (p == 38 ? now.fg : now.bg) = params[i + 2];
                i += 2;
            }
        }
    };
    for (std::size_t i = 0; i < escaped_line.size();) {
        if (escaped_line[i] == '\x1b' && i + 1 < escaped_line.size() && escaped_line[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < escaped_line.size() && !(escaped_line[end] >= 0x40 && escaped_line[end] <= 0x7e)) ++end;
            if (end < escaped_line.size() && escaped_line[end] == 'm') {
                std::vector<int> params;
                std::string number;
                for (std::size_t k = i + 2; k <= end; ++k) {
                    const char c = escaped_line[k];
                    if (c >= '0' && c <= '9') {
                        number += c;
                    } else {
                        params.push_back(number.empty() ? 0 : std::stoi(number));
                        number.clear();
                    }
                }
                apply(params);
            }
            i = end + 1;
            continue;
        }
        plain += escaped_line[i];
        styles.push_back(now);
        ++i;
    }
    const auto found = plain.find(text);
    if (found == std::string::npos) return std::nullopt;
    return styles[found];
}

// A tmux server of its own with one pane of cols x rows that runs a shell
// command and stays after it ended, so its last screen can still be read.
class TmuxSession {
public:
    TmuxSession(const std::string& command, int cols, int rows, const std::string& term = "tmux-256color")
    {
        std::ofstream(folder_ / "tmux.conf") << "set -s escape-time 0\n"
                                             << "set -g default-terminal " << term << "\n"
                                             << "set -g remain-on-exit on\n"
                                             << "set -g status off\n";
        // LINES and COLUMNS (set by some shells and debuggers) would
        // override the pane's size for a curses program.
        const auto result = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows),
                                  "unset LINES COLUMNS; " + command});
        if (result.status != 0) throw std::runtime_error("tmux did not start: " + result.output);
    }
    ~TmuxSession() { tmux({"kill-server"}); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Runs a tmux command to its end. Its output goes through a file, not a
    // pipe: the server that new-session forks keeps the client's output
    // open for as long as it runs, so a pipe would never reach its end.
    CommandResult tmux(std::vector<std::string> args) const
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
        CommandResult result;
        if (rc != 0) return result;
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = read_file(output);
        return result;
    }

    // Keys by tmux's names ("Up", "Enter", "Escape", "BSpace", "DC", "C-c",
    // or a single character); false when tmux refused them.
    bool keys(const std::vector<std::string>& names) const
    {
        std::vector<std::string> args{"send-keys"};
        args.insert(args.end(), names.begin(), names.end());
        return tmux(args).status == 0;
    }
    // Text typed as it stands, no word of it taken for a key name.
    bool type(const std::string& text) const { return tmux({"send-keys", "-l", text}).status == 0; }
    bool resize(int cols, int rows) const
    {
        return tmux({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)}).status == 0;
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
    bool await(const std::function<bool(const std::string&)>& done, std::string& seen, bool all = false,
               std::chrono::milliseconds timeout = E2E_TIMEOUT) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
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
    TempDir folder_;
};

// The terminal colour number of the console's "white", the selection's
// background.
inline constexpr int TERM_WHITE = 7;

// A capture without its colour and cursor sequences.
inline std::string without_escapes(const std::string& text)
{
    static const std::regex ESCAPE("\x1b\\[[0-9;?]*[ -/]*[@-~]");
    return std::regex_replace(text, ESCAPE, "");
}

// One look at the pane: its text, and its text with colours, line by line.
struct PaneScreen {
    std::string text;
    std::vector<std::string> lines;
    std::vector<std::string> escaped_lines;

    explicit PaneScreen(const std::string& escaped = "")
        : text(without_escapes(escaped)), lines(lines_of(text)), escaped_lines(lines_of(escaped))
    {
    }

    bool shows(const std::string& part) const { return text.find(part) != std::string::npos; }
    bool matches(const std::string& pattern) const { return std::regex_search(text, std::regex(pattern)); }
    std::string last_line() const { return lines.empty() ? "" : lines.back(); }
    // The index of the first line that holds `part`.
    std::optional<std::size_t> line_of(const std::string& part) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos) return i;
        return std::nullopt;
    }
    // The style where `part` begins on the first line that holds it.
    std::optional<CellStyle> style(const std::string& part) const
    {
        const auto row = line_of(part);
        if (!row || *row >= escaped_lines.size()) return std::nullopt;
        return style_at(escaped_lines[*row], part);
    }
    bool has_background(const std::string& part, int colour) const
    {
        const auto s = style(part);
        return s && s->bg == colour;
    }
    // Which of `names` the pane lists, top to bottom.
    std::vector<std::string> listed(const std::vector<std::string>& names) const
    {
        std::vector<std::string> out;
        for (const auto& line : lines)
            for (const auto& name : names)
                if (line.find(name) != std::string::npos) out.push_back(name);
        return out;
    }
    // Which of `names` is drawn on the selection's white background.
    std::optional<std::string> selected(const std::vector<std::string>& names) const
    {
        for (const auto& name : names)
            if (has_background(name, TERM_WHITE)) return name;
        return std::nullopt;
    }
};

// The steps of a console test in a pane. Each step waits for what the pane
// should show and keeps the capture under the step's name in
// <artefacts>/screens/, so a person can follow a run screen by screen.
class PaneSteps {
public:
    virtual ~PaneSteps() = default;

protected:
    std::unique_ptr<TmuxSession> pane;
    PaneScreen screen;

    // The console's log, shown when a step fails.
    virtual std::string log() const = 0;

    static std::filesystem::path screens_folder()
    {
        const std::filesystem::path folder = console_artefacts_folder() / "screens";
        std::filesystem::create_directories(folder);
        return folder;
    }

    // Waits until the pane shows what `done` looks for; keeps the capture
    // (also the last one seen when it never came) under the step's name.
    ::testing::AssertionResult step(const std::string& name, const std::function<bool(const PaneScreen&)>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + E2E_TIMEOUT;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            screen = PaneScreen(pane->capture(true));
            seen = done(screen);
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ofstream(screens_folder() / (name + ".txt")) << screen.text;
        if (seen) return ::testing::AssertionSuccess();
        // The colours tell the selection and the active field.
        std::ofstream(screens_folder() / (name + ".escapes.txt")) << pane->capture(true);
        const std::string whole_log = log();
        return ::testing::AssertionFailure()
               << "step " << name << ": the pane never showed what was expected; last capture:\n"
               << screen.text << "\n--- console log (end) ---\n"
               << whole_log.substr(whole_log.size() > 6000 ? whole_log.size() - 6000 : 0);
    }

    void keys(const std::vector<std::string>& names) { ASSERT_TRUE(pane->keys(names)); }
    void type(const std::string& text) { ASSERT_TRUE(pane->type(text)); }
    void repeat(const std::string& key, std::size_t times) { keys(std::vector<std::string>(times, key)); }

    // Moves the selection of a list whose lines are `lines` (in the pane's
    // order) to the one holding `target`, found by its white background.
    ::testing::AssertionResult select(const std::string& step_name, const std::vector<std::string>& lines,
                                      const std::string& target)
    {
        const auto order = screen.listed(lines);
        const auto from = std::find(order.begin(), order.end(), screen.selected(lines).value_or(""));
        const auto to = std::find(order.begin(), order.end(), target);
        if (from == order.end() || to == order.end())
            return ::testing::AssertionFailure() << "no selection or no " << target << " in:\n" << screen.text;
        const std::ptrdiff_t steps = to - from;
        const std::vector<std::string> moves(static_cast<std::size_t>(steps < 0 ? -steps : steps),
                                             steps > 0 ? "Down" : "Up");
        if (!moves.empty() && !pane->keys(moves)) return ::testing::AssertionFailure() << "tmux refused the keys";
        return step(step_name, [&](const PaneScreen& s) { return s.selected(lines) == target; });
    }
};

}  // namespace ostrel::test
