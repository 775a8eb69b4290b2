// The command-line screen on a real curses screen (a pseudo-terminal), for
// its tests: keys typed into the terminal and the screen's reading of them
// awaited, commands that keep what they ran with and complete through the
// test's function, a scripted daemon with four torrents, and the history
// files in a temporary configuration folder.
#pragma once

#define NCURSES_NOMACROS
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
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/connect.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/cmdline.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console::test_cmdline {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The pseudo-terminal is 12 by 100 cells, so AREA is 12 - 3 = 9 rows of buffer. That leaves row 0
// for the top bar, the second-last row for the bottom bar and the last row for the input line.
inline constexpr int CMDLINE_ROWS = 12;
inline constexpr int CMDLINE_COLS = 100;
// Rows of the buffer between the status bars.
inline constexpr int AREA = CMDLINE_ROWS - 3;

// Keys as an xterm in keypad mode sends them.
inline const std::string UP = "\033OA";
inline const std::string DOWN = "\033OB";
inline const std::string RIGHT = "\033OC";
inline const std::string LEFT = "\033OD";
inline const std::string HOME = "\033OH";
inline const std::string END = "\033OF";
// Page keys and Delete use the bracketed form, while the arrows, Home, End and keypad Enter use
// the keypad form above.
inline const std::string PAGE_UP = "\033[5~";
inline const std::string PAGE_DOWN = "\033[6~";
inline const std::string DELETE = "\033[3~";
// Backspace is the single byte 0x7f. press() also types it to take MARK out again.
inline const std::string BACKSPACE = "\177";
// Alt is sent as an escape byte before the key.
inline const std::string ALT_BACKSPACE = "\033\177";
inline const std::string KEYPAD_ENTER = "\033OM";
// Typed after the keys of a test and taken out again, so that the test
// knows every key before it was handled.
inline const std::string MARK = "§";

// Every id has 40 characters. B and C share the prefix "ab" and differ after it, so a prefix of
// "ab" matches both.
inline const std::string CMDLINE_ID_A = std::string(40, 'a');
inline const std::string CMDLINE_ID_B = "ab" + std::string(38, '1');
inline const std::string CMDLINE_ID_C = "ab" + std::string(38, '2');
inline const std::string CMDLINE_ID_D = std::string(40, 'd');

// Lines of entered commands, in the buffer and in the history files, start with INPUT_PROMPT.
// Tests build their expected lines with this.
inline std::string prompt(std::string_view command)
{
    return std::string(INPUT_PROMPT) + std::string(command);
}

using test::pair_at;
using test::row_text;

// Binary mode writes the bytes as given, with no newline translation. The temporary stream is
// flushed and closed at the end of the statement.
inline void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// For example, numbered("one ", 3) gives "one 0\none 1\none 2\n". A count of 0 gives an empty
// text.
inline std::string numbered(const std::string& stem, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += stem + std::to_string(i) + "\n";
    return text;
}

// getline drops each newline. A file that cannot be opened gives no lines.
inline Lines file_lines(const fs::path& path)
{
    Lines lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Only the permission bits are kept, so a result can be compared directly with 0600.
inline unsigned file_mode(const fs::path& path)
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

    // The name becomes the key under which SetUp puts the probe into the command table.
    explicit ProbeCommand(std::string name) : BaseCommand({.name = std::move(name), .description = "probe"}) {}
    // "words" takes zero or more arguments, so a bare command name is a valid run with an empty
    // list.
    void add_arguments(ArgParser& parser) const override { parser.add_argument({"words"}, {.nargs = "*"}); }
    // Each run appends its words in order and returns no pending result, so nothing waits on the
    // loop after Enter.
    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        runs.push_back(options.get_strings("words"));
        return std::nullopt;
    }
    // Without a completer, every text completes to an empty list.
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
        // The responder reads the torrents member each time it is called. Session state answers
        // with the ids, and the status call answers with a map from id to its name. Any other
        // method gets an empty Value.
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
        // The client is started on the scripted daemon before ConsoleUI is built on it, and
        // TearDown stops it last.
        ui::client().start_standalone(daemon.factory());
        CommandTable table = make_command_table();
        // Each probe replaces the table entry of the same name. For example, the real "connect" is
        // swapped for a probe that records its arguments.
        for (const auto& probe : {probe_, connect_, paths_, torrents_}) table[probe->name()] = probe;
        console = std::make_unique<ConsoleUI>(ParsedArgs(), std::move(table), log_stream);
        statusbars = std::make_unique<StatusBars>(console->core_config(), ui::client());
        screen =
            std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
        init_colors();
        conf = open_console_conf();
        // Both completers go through cmdline, so they may only be used after start() has made one.
        paths_->completer = [this](const std::string& text) {
            return cmdline->tab_complete_path(text, "file", "", "name", DirsFirst::FOLDERS_FIRST);
        };
        torrents_->completer = [this](const std::string& text) { return cmdline->tab_complete_torrent(text); };
    }

    void TearDown() override
    {
        // The CmdLine goes first because it is built on the screen, the bars, the console and the
        // configuration. The screen is restored before the colour pairs are reset.
        cmdline.reset();
        screen->restore();
        reset_color_pairs();
        statusbars.reset();
        console.reset();
        ui::client().stop_standalone();
    }

    // The whole cmdline section is copied, changed and written back. Tests call this before
    // start(), so the new CmdLine is built with the option set.
    void set_cmdline_option(const std::string& key, Value value)
    {
        Map section = conf->get("cmdline").as_map();
        section.set(key, std::move(value));
        conf->config().set("cmdline", section);
    }

    // A new screen, shown: it reads the keys typed into the terminal.
    CmdLine& start()
    {
        // The old CmdLine is destroyed before the new one is built. Calling start() twice in a
        // test stands for a restart that reads the history files again.
        cmdline.reset();
        cmdline = std::make_unique<CmdLine>(*screen, *statusbars, *console, *conf);
        // Keys from the terminal go to the screen's reader. Setting it to null, as one test does,
        // stops the CmdLine from drawing.
        screen->set_reader(cmdline.get());
        cmdline->refresh();
        return *cmdline;
    }

    // Types the keys and waits until the screen has handled all of them.
    void press(const std::string& keys)
    {
        // MARK is typed after the keys, and seeing it in the input proves every earlier key was
        // handled. Backspace then removes it, since the cursor stands right after it, and the
        // second wait proves that removal was handled. A failed assertion returns from press only,
        // not from the test.
        pty.type(keys + MARK);
        ASSERT_TRUE(loop.run_until([&] { return cmdline->input().find(MARK) != std::string::npos; }));
        pty.type(BACKSPACE);
        ASSERT_TRUE(loop.run_until([&] { return cmdline->input().find(MARK) == std::string::npos; }));
    }

    void load_torrents()
    {
        // Starting the ConsoleUI component fetches the torrents from the scripted daemon. The test
        // waits for the start to finish and checks that all four arrived.
        const auto started = component::start({"ConsoleUI"});
        ASSERT_TRUE(loop.run_until([&] { return started.is_ready(); }));
        ASSERT_EQ(console->torrents().size(), torrents.size());
    }

    // Index 0 and 1 are the two history files in the order CmdLine gives them.
    const fs::path& hist(int i) const { return cmdline->history_files()[static_cast<std::size_t>(i)]; }
    fs::path config_file(std::string_view name) const { return config_dir.path() / name; }

    // Declared first, so the temporary configuration folder exists before anything opens it and
    // outlives everything else.
    test::TempConfigDir config_dir;
    Loop loop;
    test::PtyTerminal pty{CMDLINE_ROWS, CMDLINE_COLS};
    test::ScriptedDaemon daemon;
    // Names chosen for completion tests: two contain "ab", and "alpha" and "Alpha Two" differ only
    // in case and suffix.
    std::vector<std::pair<std::string, std::string>> torrents = {
        {CMDLINE_ID_A, "alpha"}, {CMDLINE_ID_B, "beta ab"}, {CMDLINE_ID_C, "ab gamma"}, {CMDLINE_ID_D, "Alpha Two"}};
    // Shared with the command table, so a test can read each probe's runs after the Commander has
    // used it.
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

}  // namespace ostrel::console::test_cmdline
