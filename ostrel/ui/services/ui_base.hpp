// UI: the base of every interface's launch object. It owns the interface's
// command-line parser, parses the process arguments and names the process
// after the interface.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/cli/arg_parser_base.hpp"

namespace ostrel::ui {

struct UIOptions {
    // What the launcher passed on; empty when the interface started directly.
    std::vector<std::string> ui_args{};
    // What start parses; the process's arguments after the program name
    // when absent.
    std::optional<std::vector<std::string>> args{};
    // For the interface's parser (prog, description, ...).
    ParserOptions parser{};
    // Where the parser sends console logging; standard output when null.
    // Must outlive the process's logging.
    std::ostream* log_stream = nullptr;
};

class UI {
public:
    static constexpr std::string_view DEFAULT_CMD_DESCRIPTION = "Override with command description";

    explicit UI(std::string name, UIOptions options = {});
    virtual ~UI();
    UI(const UI&) = delete;
    UI& operator=(const UI&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& ui_args() const { return ui_args_; }
    ArgParserBase& parser() { return parser_; }
    const ArgParserBase& parser() const { return parser_; }
    // Empty until start.
    const ParsedArgs& options() const { return options_; }

    // The launcher's one-line help for this interface (English).
    virtual std::string_view cmd_description() const { return DEFAULT_CMD_DESCRIPTION; }

    // The options `parser` makes of `args`, always with a `remaining` list.
    virtual ParsedArgs parse_args(ArgParser& parser, const std::vector<std::string>& args);

    // Parses the arguments with the interface's own parser (or `parser`),
    // names the process "ostrel-<name>" and logs the start. Subclasses add
    // their option groups in their constructors and call this first in
    // their own start.
    virtual void start();
    void start(ArgParser& parser);

private:
    std::string name_;
    std::vector<std::string> ui_args_;
    std::vector<std::string> args_;
    ArgParserBase parser_;
    ParsedArgs options_;
};

// The arguments the process was started with, without the program name.
std::vector<std::string> process_arguments();

// The process's whole command line, the program name first.
std::vector<std::string> process_command_line();

// Replaces the process by a new run of the same program with `argv` (the
// program name first). Returns only when that failed; the reason is logged.
void rerun_program(const std::vector<std::string>& argv);

// Sets the name the system shows for the process (15 bytes at most are
// kept); does nothing where that cannot be done.
void set_process_title(const std::string& title);

// The options as a log line may show them: the values of password options
// (a destination with a word "pass", "passwd" or "password") masked.
Map masked_options(const ParsedArgs& options);

}  // namespace ostrel::ui
