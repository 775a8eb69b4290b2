// The console object (component "ConsoleUI"): runs the console either
// one-shot (commands from the shell, plain output, then the process ends)
// or interactive (curses screens). It keeps the torrent name cache that
// commands match torrent ids against, and routes every line of command
// and event output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/cli/arg_parser.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class CoreConfig;
class SessionProxy;
}  // namespace ostrel::ui

namespace ostrel::console {

class StatusBars;
class BaseMode;
class CmdLine;
class CursesScreen;
class EventLog;
class LogStream;
// Where path completion puts folders (modes/cmdline.hpp).
enum class DirsFirst : int;

class ConsoleUI : public Component {
public:
    static constexpr std::string_view COMPONENT_NAME = "ConsoleUI";

    // `options` are the parsed process options with `parsed_cmds`. The
    // commands of the table work for this console from now on.
    ConsoleUI(ParsedArgs options, CommandTable commands, LogStream& log_stream);
    ~ConsoleUI() override;

    // One-shot when there are parsed commands, else interactive. In one-shot
    // mode answers the runner's result once the loop has ended.
    Pending<Value> start_ui();
    // Disconnects when connected, then stops the loop.
    Pending<Value> quit();
    // quit() for a key of a screen, which has nobody to tell: a failure
    // is logged.
    void quit_from_key();
    // Starts the components (see start_console), first time only all of
    // them.
    Pending<Value> start_console();

    bool interactive() const;
    const CommandTable& commands() const;
    // The copy of the daemon's settings every part of the console reads and
    // writes them through; made with the console object.
    ui::CoreConfig& core_config() const;
    // The session cache the screens read torrents through; made with the
    // console object.
    ui::SessionProxy& session_proxy() const;
    // Null before the interactive start.
    StatusBars* statusbars() const;
    // console.conf; null before the interactive start.
    Config* config() const;
    // Null before the interactive start.
    EventLog* eventlog() const;

    // Torrent ids whose id or name matches the pattern ("", "*", "x*",
    // "*x", "*x*", or exact), in cache order, each once.
    std::vector<std::string> match_torrent(std::string_view pattern) const;
    std::vector<std::string> match_torrents(const std::vector<std::string>& patterns) const;
    std::optional<std::string> get_torrent_name(std::string_view torrent_id) const;
    // The name cache: (torrent id, name) in the daemon's order.
    const std::vector<std::pair<std::string, std::string>>& torrents() const;

    // Command output (markup text): plain without markup in one-shot mode.
    void write(std::string_view text);
    // Event-log output.
    void write_event(std::string_view text);
    // Passed on to the command-line screen while it is active.
    void set_batch_write(bool batch);

    // Screens, by name (the screen's class name). Stores the screen, makes it
    // the active one when asked, and answers it.
    BaseMode& register_mode(BaseMode& mode, bool set_active = false);
    // Makes the named screen the active one: the screen left is paused (in
    // itself and as a component), the new one reads the keys, is started
    // (first time) or resumed, and is redrawn when `refresh`. Answers the
    // new active screen; an unknown name is logged and answers null.
    // Throws std::runtime_error when there is no curses screen (one-shot).
    BaseMode* set_mode(std::string_view name, bool refresh = false);
    BaseMode* find_mode(std::string_view name) const;
    // The curses screen the screens draw on; run sets it for its duration.
    void set_screen(CursesScreen* screen);
    // The terminal changed size: every registered screen is told.
    void on_resize(int rows, int cols);
    bool is_active_mode(const BaseMode& mode) const;
    BaseMode* active_mode() const;
    // Event-log lines (markup), oldest first.
    const std::vector<std::string>& events() const;

    // The one-shot result: 0, or 1 once a command failed (its pending
    // result failed, its handler threw, or it wrote an error line).
    int exit_status() const;

    // Completion of the command-line screen; empty unless it is active.
    std::vector<std::string> tab_complete_torrent(std::string_view line);
    // `dirs_first` defaults to folders first.
    std::vector<std::string> tab_complete_path(std::string_view line, std::string_view path_type = "file",
                                               std::string_view ext = "", std::string_view sort = "name",
                                               DirsFirst dirs_first = DirsFirst{1});

    // The component's start: loads the torrent name cache, then follows
    // added and removed torrents.
    Pending<void> start() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    // What the commands hold of their console.
    Liveness<ConsoleUI> alive_{this};
};

// Markup text as one-shot output prints it: without its tags (without its
// markup at all when the tags are malformed), and without terminal control
// characters other than line breaks and tabs, so daemon-supplied text can
// not drive the terminal.
std::string plain_output(std::string_view markup);

}  // namespace ostrel::console
