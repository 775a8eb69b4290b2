// The command-line screen (component "CmdLine"): a scrolling buffer of
// output lines between the status bars and an input line at the bottom,
// where console commands are typed with history, cursor editing and Tab
// completion. It is the interactive Commander: command output is written
// into its buffer.
//
// The buffer is also appended to two history files in the configuration
// folder that take turns (the full one holds the older lines); the buffer
// and the input history are restored from them at the next start.
// Passwords of `connect` lines never reach the input history or the files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::console {

class ConsoleUI;

// Where folders go in a list of path completions.
enum class DirsFirst : int { FILES_FIRST = -1, UNSORTED = 0, FOLDERS_FIRST = 1 };

// The prefix of an entered command in the buffer and the history files.
inline constexpr std::string_view INPUT_PROMPT = "{!yellow,black,bold!}>>>{!input!} ";
inline constexpr std::array<std::string_view, 2> HISTORY_FILE_NAMES = {"cmd_line.hist1", "cmd_line.hist2"};

// The longest prefix of the first candidate that every other candidate
// shares, compared without regard to letter case (markup removed from the
// candidates, backslash-blanks matched as blanks and escaped again); the
// word itself when there are no candidates.
std::string complete_line(std::string_view word, const std::vector<std::string>& candidates);

class CmdLine : public BaseMode, public Commander {
public:
    static constexpr std::string_view COMPONENT_NAME = "CmdLine";
    static constexpr std::size_t LINES_BUFFER_SIZE = 5000;
    static constexpr std::size_t INPUT_HISTORY_SIZE = 500;
    static constexpr std::int64_t MAX_HISTFILE_SIZE = 2000;

    // `console_config` is console.conf (its cmdline section is read at each
    // use). The commands are those of the console object. With
    // save_command_history on, the history files are read now.
    CmdLine(CursesScreen& screen, StatusBars& statusbars, ConsoleUI& console, Config& console_config,
            std::string encoding = "");
    ~CmdLine() override;

    // Appends the text to a history file (when saved) and to the buffer,
    // wrapped to the screen width; redraws when `refresh_screen`. Throws
    // std::system_error when the history file cannot be written (the
    // buffer is left without the text).
    void add_line(std::string_view text, bool refresh_screen = true);
    // Command output: add_line, redrawn unless batch writing is on.
    void write(std::string_view line) override;
    // Switching it off redraws.
    void set_batch_write(bool batch);
    bool batch_write() const { return batch_write_; }

    // One completion step: the new line and cursor (in characters).
    std::pair<std::string, int> tab_completer(std::string_view line, int cursor, int presses);
    // Path completions of `line` (see the command `add`): full paths,
    // folders with "/" appended and coloured cyan, blanks escaped as
    // backslash-blank. `sort` "date" puts the newest first.
    std::vector<std::string> tab_complete_path(std::string_view line, std::string_view path_type = "file",
                                               std::string_view ext = "", std::string_view sort = "name",
                                               DirsFirst dirs_first = DirsFirst::FOLDERS_FIRST);
    // Completions of a torrent id or name over the console's name cache.
    std::vector<std::string> tab_complete_torrent(std::string_view line);

    Pending<void> update() override;
    Pending<void> pause() override;
    Pending<void> resume() override;
    void on_resize(int rows, int cols) override;
    void refresh() override;
    void read_input() override;

    // State, for the owner and for tests.
    const std::vector<std::string>& lines() const { return lines_; }
    const std::vector<std::string>& input_history() const { return input_history_; }
    const std::string& input() const { return input_; }
    int input_cursor() const { return input_cursor_; }
    int display_lines_offset() const { return display_lines_offset_; }
    const std::array<std::filesystem::path, 2>& history_files() const { return history_file_; }

private:
    struct Settings;
    Settings settings() const;
    void load_history();
    void append_to_history_file(std::string_view text);
    void add_wrapped(std::string_view line);
    void handle_key(int c);
    void on_enter();
    void on_tab();
    void history_up();
    void history_down();
    void page(int direction);
    void insert_text(std::string_view text);
    std::string read_multibyte(int first);
    void add_history_entry(std::string entry, bool ignore_duplicates);
    void write_matches(const std::vector<std::string>& candidates, int presses, int per_press, bool third_lists_all);
    bool active() const;

    ConsoleUI& console_;
    Config& console_config_;
    bool batch_write_ = false;
    std::vector<std::string> lines_;
    int display_lines_offset_ = 0;
    std::string input_;
    std::string input_incomplete_;
    int input_cursor_ = 0;
    std::vector<std::string> input_history_;
    std::size_t input_history_index_ = 0;
    int tab_count_ = 0;
    std::array<std::filesystem::path, 2> history_file_;
    std::array<std::int64_t, 2> hf_lines_ = {0, 0};
};

}  // namespace ostrel::console
