// The command line every program starts from: the common options (help,
// version, configuration directory, logging, profiling), the process-control
// options of the programs that run in the background, and what handling
// them does to the process.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "ostrel/cli/arg_parser.hpp"

namespace ostrel {

// What the common options ask of the logging set-up.
struct LoggingSetup {
    // Lower case; empty when no level was given (which means error).
    std::string level{};
    // Empty: log to the log stream.
    std::string log_file{};
    // "a" when rotating, else "w" (the file is emptied at start).
    std::string file_mode = "w";
    // Bytes; 0 without rotation.
    std::uint64_t rotation_size = 0;

    friend bool operator==(const LoggingSetup&, const LoggingSetup&) = default;
};

// Throws InvalidSize for a --logrotate size that is not one.
LoggingSetup logging_setup_for(const ParsedArgs& options);

// What -V prints after the program name: the program version, the engine's,
// the C++ compiler and runtime, and the operating system, one per line.
std::string version_details();

// The parsed options hold, besides what a program adds: `config`, `logfile`,
// `loglevel` (lower-cased once handled; "none" with -q), `logrotate` (the
// size text, "2M" without a value), `quiet`, `profile` (false, true without a
// file, or the file name), `remaining`; with the process group also
// `pidfile`, `do_not_daemonize`, `user` and `group`.
class ArgParserBase : public ArgParser {
public:
    // `options.add_help` decides whether -h/--help is among the common
    // options. Console logging goes to `log_stream`, which must outlive the
    // process's logging.
    explicit ArgParserBase(ParserOptions options = {}, std::ostream& log_stream = std::cout);
    ~ArgParserBase() override;

    // Unknown arguments print the usage and exit with status 2; then the
    // options are handled. `remaining` is an empty list.
    ParsedArgs parse_args(const std::vector<std::string>& args) override;
    // Leaves out every argument equal to one of `withhold`, keeps what it
    // does not know in `remaining`, and handles the options.
    ParsedArgs parse_known_ui_args(std::vector<std::string> args, const std::vector<std::string>& withhold = {});

    // What the process that started a detaching program learns: with
    // at_detach it exits 0 as soon as the process has detached; with
    // by_program it waits until the detached program calls
    // report_startup (or ends without doing so) and exits with that
    // status, so a start that fails is never reported as a success.
    enum class StartupReport { at_detach, by_program };

    // Adds "Process Control Options"; handling the options then also
    // detaches, writes the pid file and switches group and user.
    void add_process_arg_group(StartupReport report = StartupReport::at_detach);

    // Tells the waiting starting process how the start went: 0 started,
    // else the exit status it should end with. Only the first report
    // counts; without a waiting starter it does nothing. A detached program
    // that ends without reporting makes the starter exit with 1.
    void report_startup(int status);

    // The parser whose help -h prints in place of this one's.
    void set_subparser(const ArgParser* parser) { subparser_ = parser; }
    std::ostream& log_stream() const { return log_stream_; }

protected:
    void help_requested() override;
    std::unique_ptr<ArgParser> make_subparser(ParserOptions options) const override;

private:
    void handle_options(ParsedArgs& options);
    void set_up_logging_and_config(ParsedArgs& options);

    std::ostream& log_stream_;
    const ArgParser* subparser_ = nullptr;
    bool process_arg_group_ = false;
    StartupReport startup_report_ = StartupReport::at_detach;
    // Write end of the pipe the starting process reads; -1 when none.
    int startup_report_fd_ = -1;
    bool common_setup_done_ = false;
    bool process_setup_done_ = false;
};

}  // namespace ostrel
