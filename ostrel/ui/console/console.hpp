// The console interface's launch object (the UI "console") and its start:
// the console options, the command table and the parser that turns the
// shell command line into console commands.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/services/ui_base.hpp"

namespace ostrel {
class Loop;
}  // namespace ostrel

namespace ostrel::console {

class ConsoleCommandParser;
class ConsoleUI;

// A stream whose writes and flushes go to a replaceable target (standard
// error at first, so that log records never mix with the results a one-shot
// run prints on standard output): all log output of the process passes
// through it, so the interactive screens can silence it without touching
// the logging set-up.
class LogStream : public std::ostream {
public:
    LogStream();
    ~LogStream() override;
    void set_target(std::ostream& target);
    std::ostream& target() const { return *target_; }

private:
    class Buffer : public std::streambuf {
    public:
        std::ostream* target = nullptr;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;
    };
    Buffer buffer_;
    std::ostream* target_;
};

// A target that drops every write and flush.
class MockConsoleLog : public std::ostream {
public:
    MockConsoleLog();

private:
    class Buffer : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    Buffer buffer_;
};

// The process's log stream. Process-wide: the logging set up by a start
// keeps writing to it after the console object is gone.
LogStream& process_log_stream();

namespace detail {
// Built before the UI base, which parses the arguments.
struct ConsoleArgs {
    explicit ConsoleArgs(const ui::UIOptions& options);
    std::vector<std::string> args;
};
}  // namespace detail

class Console : private detail::ConsoleArgs, public ui::UI {
public:
    explicit Console(ui::UIOptions options = {});
    ~Console() override;

    std::string_view cmd_description() const override;

    ParsedArgs parse_args(ArgParser& parser, const std::vector<std::string>& args) override;

    // Parses the arguments and runs the console: the shell's commands
    // against a daemon, or the interactive screens. A failure is logged and
    // thrown on.
    void start() override;

    // 0 when every command ran and succeeded; 1 when a command failed or
    // the daemon could not be reached.
    int exit_status() const { return exit_status_; }

    const CommandTable& commands() const { return commands_; }
    ConsoleCommandParser& command_parser() const { return *command_parser_; }
    LogStream& log_stream() { return process_log_stream(); }

private:
    std::vector<std::string> command_words() const;

    CommandTable commands_;
    std::unique_ptr<ConsoleCommandParser> command_parser_;
    std::unique_ptr<Loop> loop_;
    std::unique_ptr<ConsoleUI> console_ui_;
    int exit_status_ = 0;
};

// The entry of the program ostrel-console: the exit status of the process.
// `args` are the process arguments without the program name.
int start(std::vector<std::string> args);

}  // namespace ostrel::console
