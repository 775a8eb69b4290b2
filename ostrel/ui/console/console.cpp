/*
 * Builds the console program's launch object and runs it. Console first takes the argument list
 * (the one given, or the process's own) and hands it to the UI base with the program name and the
 * process log stream filled in. It then adds the daemon-connect options and attaches a
 * ConsoleCommandParser with one sub-parser per command-table entry. start decides whether the
 * words name a single command, lets the UI base parse, makes an event loop when none is current,
 * and runs a ConsoleUI inside run_profiled, turning its outcome into the exit status. LogStream
 * forwards writes and flushes to a replaceable target; MockConsoleLog drops them.
 */
#include "ostrel/ui/console/console.hpp"

#include <iostream>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/process_check.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/services/ui_entry.hpp"
#include "ostrel/ui/services/ui_interfaces.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.console");

constexpr std::string_view PROGRAM = "ostrel-console";

void add_console_options(ArgParserBase& parser)
{
    // The same four options are added to a throw-away parser by command_words, so both parsers
    // know exactly which words are option values.
    auto& group = parser.add_argument_group(
        "Console Options",
        "These daemon connect options will be used for commands, or if console ui autoconnect is enabled.");
    group.add_argument({"-d", "--daemon"}, {.default_value = Value("127.0.0.1"),
                                            .help = "Ostrel daemon IP address to connect to (default 127.0.0.1)",
                                            .metavar = "<ip_addr>",
                                            .dest = "daemon_addr"});
    // Parsed as an integer, so a non-numeric port is a usage error of the program, not of a
    // command.
    group.add_argument({"-p", "--port"}, {.default_value = Value(58846),
                                          .type = ArgType::integer,
                                          .help = "Ostrel daemon port to connect to (default 58846)",
                                          .metavar = "<port>",
                                          .dest = "daemon_port"});
    group.add_argument(
        {"-U", "--username"},
        {.help = "Ostrel daemon username to use when connecting", .metavar = "<user>", .dest = "daemon_user"});
    group.add_argument(
        {"-P", "--password"},
        {.help = "Ostrel daemon password to use when connecting", .metavar = "<pass>", .dest = "daemon_pass"});
}

ui::UIOptions console_options(ui::UIOptions options, LogStream& log_stream)
{
    // Only blanks are filled in: a caller's own program name or log stream is kept.
    if (!options.parser.prog) options.parser.prog = std::string(PROGRAM);
    if (!options.log_stream) options.log_stream = &log_stream;
    return options;
}

std::vector<std::string> arguments_of(const ui::UIOptions& options)
{
    // Arguments given in the options win; otherwise the process arguments are used.
    return options.args ? *options.args : ui::process_arguments();
}

}  // namespace

// --- LogStream -------------------------------------------------------------

LogStream::LogStream() : std::ostream(nullptr), target_(&std::cerr)
{
    // The buffer gets its target before it is installed, so no write can reach a buffer without
    // one.
    buffer_.target = target_;
    rdbuf(&buffer_);
}

LogStream::~LogStream() = default;

void LogStream::set_target(std::ostream& target)
{
    // Output already sent to the old target is flushed there before writes switch to the new one.
    flush();
    target_ = &target;
    buffer_.target = target_;
}

LogStream::Buffer::int_type LogStream::Buffer::overflow(int_type c)
{
    // An eof character is a flush request, not a character: not_eof reports success without
    // writing anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    target->put(traits_type::to_char_type(c));
    return c;
}

std::streamsize LogStream::Buffer::xsputn(const char* s, std::streamsize n)
{
    // The whole run goes to the target in one write, and all n characters are reported as taken
    // whatever the target did with them.
    target->write(s, n);
    return n;
}

int LogStream::Buffer::sync()
{
    // The buffer holds nothing itself, so a flush of this stream is a flush of the target; 0
    // reports success.
    target->flush();
    return 0;
}

MockConsoleLog::MockConsoleLog() : std::ostream(nullptr)
{
    // The buffer has no put area, so every write reaches overflow or xsputn, and both of them drop
    // it.
    rdbuf(&buffer_);
}

// --- Console ---------------------------------------------------------------

LogStream& process_log_stream()
{
    // Function-local static: built on first use and kept until the process ends, after every
    // Console is gone.
    static LogStream stream;
    return stream;
}

// Runs before the UI base is built, because ConsoleArgs is listed first among the bases.
detail::ConsoleArgs::ConsoleArgs(const ui::UIOptions& options) : args(arguments_of(options)) {}

Console::Console(ui::UIOptions options)
    : ConsoleArgs(options),
      UI("console",
         [&] {
             // The UI base gets the very list ConsoleArgs computed, so both parse the same words
             // even when they were read from the process.
             options.args = args;
             return console_options(std::move(options), process_log_stream());
         }()),
      commands_(make_command_table())
{
    // Console options are added before the command parser is built, which takes this parser as its
    // parent and so inherits them.
    add_console_options(parser());
    command_parser_ = std::make_unique<ConsoleCommandParser>(
        parser(), ParserOptions{.prog = parser().prog(), .description = "Starts the Ostrel console interface"});
    auto& group = command_parser_->add_subparsers({.title = "Console Commands",
                                                   .description = "The following console commands are available:",
                                                   .dest = "command",
                                                   .help = "Description",
                                                   .metavar = "Command"});
    // The table is ordered by key: each command adds its sub-parser in the
    // sorted order of names and aliases.
    for (const auto& [key, command] : commands_) command->add_subparser(group);
    // From here on, the UI parser hands its parsing to the command parser.
    parser().set_subparser(command_parser_.get());
}

Console::~Console()
{
    // The console UI goes first, while the loop, command parser and command table it was built
    // with are still alive; its destructor restores the log target and drops the client callbacks.
    console_ui_.reset();
}

std::string_view Console::cmd_description() const
{
    // Looked up in the UI registry under the name passed to the UI base.
    return ui::find_ui_interface("console")->cmd_description;
}

ParsedArgs Console::parse_args(ArgParser& parser, const std::vector<std::string>& args)
{
    return UI::parse_args(parser, args);
}

// The arguments that are no option of the program nor an option's value:
// a command name among them makes this a run of that one command. "-L
// debug" or "-U info" name no command.
std::vector<std::string> Console::command_words() const
{
    // No help option is added, so "-h" is left among the remaining words instead of ending the
    // process here.
    ArgParserBase options_only({.prog = parser().prog(), .add_help = false});
    add_console_options(options_only);
    // Uses the arguments kept by the UI base when it has any, else the whole list; only the words
    // left over are returned.
    return options_only.parse_known_args(ui_args().empty() ? args : ui_args()).remaining;
}

void Console::start()
{
    // find_subcommand answers a non-negative index when one of those words is a command's name;
    // only then is the shell line parsed as a single sub-command.
    command_parser_->set_subcommand(command_parser_->find_subcommand(command_words()) >= 0);
    UI::start(*command_parser_);

    // A loop already running is reused; only when none exists does the console make one and own
    // it.
    if (!Loop::current_or_null()) loop_ = std::make_unique<Loop>();
    const Value& profile = options().get("profile");
    std::optional<std::filesystem::path> profile_file;
    // A string profile names the file for the profile output; true profiles without a file.
    if (profile.is_string()) profile_file = profile.as_string();
    try {
        run_profiled(
            [&] {
                console_ui_ = std::make_unique<ConsoleUI>(options(), commands_, log_stream());
                const Pending<Value> result = console_ui_->start_ui();
                // A failed result is rethrown so that the catch below logs it and sets status 1.
                if (result.has_failed()) result.failure().rethrow();
                exit_status_ = console_ui_->exit_status();
                // A non-zero integer result also forces 1. Example: exec_args answers Value(1)
                // after a failed connect even when no command ran.
                if (result.has_value() && result.value().is_int() && result.value().as_int() != 0) exit_status_ = 1;
            },
            profile.is_string() || (profile.is_bool() && profile.as_bool()), profile_file);
    } catch (const std::exception& e) {
        logger().exception("Unable to run the console: {}", e.what());
        exit_status_ = 1;
        // Rethrown after logging, so run_program also sees the failure.
        throw;
    }
}

int start(std::vector<std::string> args)
{
    // The console is destroyed when the lambda returns, after its exit status has been read.
    return ui::run_program(PROGRAM, [&args] {
        Console console(ui::UIOptions{.args = std::move(args)});
        console.start();
        return console.exit_status();
    });
}

}  // namespace ostrel::console
