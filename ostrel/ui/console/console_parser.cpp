/*
 * Parses the console's arguments in two layers. ConsoleCommandParser reads the shell command line:
 * it first takes the program's options tolerantly through the common parser, then either finds
 * ";"-separated or blank-holding command lines and parses each with its sub-parsers, or parses
 * strictly as the plain program, or takes the whole line as one sub-command. Each command's
 * options are stored as a map in parsed_cmds. OptionParser parses one command inside the console:
 * its texts go to a writer, the console or standard output, and its help, exit and error throw
 * instead of ending the process. Sub-parsers made from an OptionParser copy its console, writer
 * and help printer.
 */
#include "ostrel/ui/console/console_parser.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "ostrel/text/shell_words.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

// Withheld from the first, tolerant parse: inside a command line they are
// the command's own options (info -v), not the program's.
const std::vector<std::string> AMBIGUOUS_CMD_ARGS = {"-h", "--help", "-v", "-V", "--version"};

std::string trim_blanks(std::string_view text)
{
    // Strips spaces, tabs and newlines from both ends; inner blanks stay.
    return std::string(strip_chars(text, " \t\n"));
}

bool has_blank(std::string_view text)
{
    // Only spaces and tabs count; a newline alone makes no command line.
    return text.find_first_of(" \t") != std::string_view::npos;
}

// The option strings of `parser` that take a value in the next argument.
std::vector<std::string> options_with_values(const ArgParser& parser)
{
    // Every option string of such an action is listed, so "-d" and "--daemon" both skip the word
    // after them.
    std::vector<std::string> found;
    for (const auto& action : parser.actions())
        if (!action->is_positional() && action->nargs.kind != Nargs::Kind::zero)
            found.insert(found.end(), action->option_strings.begin(), action->option_strings.end());
    return found;
}

void write_lines(const OptionParser& parser, std::string_view text)
{
    // The text is split at newlines and each line written on its own, matching the
    // one-line-per-call writer.
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) parser.write(line);
}

}  // namespace

// --- ConsoleBaseParser -----------------------------------------------------

ConsoleBaseParser::ConsoleBaseParser(ParserOptions options) : ArgParser(std::move(options)) {}

std::string ConsoleBaseParser::format_help() const
{
    // The epilog is appended after the rest, starting on a new line, so the base formatter never
    // re-wraps it.
    std::string help = format_help_without_epilog();
    if (!epilog().empty()) {
        if (!help.empty() && help.back() != '\n') help += '\n';
        help += epilog();
    }
    return help;
}

// --- OptionParser ----------------------------------------------------------

OptionParser::OptionParser(ParserOptions options, ConsoleUI* console)
    : ConsoleBaseParser(std::move(options)), console_(console)
{
}

OptionParser::~OptionParser() = default;

void OptionParser::write(std::string_view line) const
{
    // The first of these that is set receives the text: the writer, then the console; otherwise
    // standard output with control characters stripped.
    if (writer_) {
        writer_(line);
    } else if (console_) {
        console_->write(line);
    } else {
        std::cout << plain_output(line) << '\n' << std::flush;
    }
}

std::string OptionParser::format_help() const
{
    // Colouring runs over the finished text, the epilog included.
    return ConsoleColorFormatter().format_colors(ConsoleBaseParser::format_help());
}

void OptionParser::print_usage() const
{
    // A parser without a usage text writes nothing.
    if (usage()) write_lines(*this, format_usage());
}

void OptionParser::print_help() const
{
    // Batch writing brackets the whole help, so the console can treat its lines as one batch.
    if (console_) console_->set_batch_write(true);
    write_lines(*this, format_help());
    if (console_) console_->set_batch_write(false);
}

void OptionParser::print_usage(std::ostream&) const
{
    // The given stream is ignored: output still goes through write.
    print_usage();
}

void OptionParser::print_help(std::ostream&) const
{
    print_help();
}

void OptionParser::exit(int status, const std::string& message)
{
    // The flag is set before the throw so the caller can tell a help or exit from a failed parse;
    // the status travels in ArgParseExit.
    exit_ = true;
    if (!message.empty()) write(message);
    throw ArgParseExit(status);
}

void OptionParser::error(const std::string& message)
{
    // Nothing is written: the message is left to whoever catches the error.
    throw OptionParserError(message);
}

void OptionParser::help_requested()
{
    if (help_printer_)
        help_printer_(*this);
    else
        print_help();
    // Always throws after the help is shown, so the parse that saw the help option never returns
    // options.
    exit(0);
}

std::unique_ptr<ArgParser> OptionParser::make_subparser(ParserOptions options) const
{
    // Copies of the writer and help printer: setting them on this parser later does not reach
    // sub-parsers already made.
    auto sub = std::make_unique<OptionParser>(std::move(options), console_);
    sub->writer_ = writer_;
    sub->help_printer_ = help_printer_;
    return sub;
}

// --- ConsoleCommandParser --------------------------------------------------

ConsoleCommandParser::ConsoleCommandParser(ArgParserBase& common, ParserOptions options)
    : ConsoleBaseParser([&] {
          // No help option of its own; the common parser, as parent, brings its options into this
          // parser.
          options.add_help = false;
          options.parents = {&common};
          return std::move(options);
      }()),
      common_(common)
{
}

ParsedArgs ConsoleCommandParser::parse_args(const std::vector<std::string>& args)
{
    // The tolerant pass only sets the program's options; the command lines themselves are read
    // again below.
    ParsedArgs options = common_.parse_known_ui_args(args, AMBIGUOUS_CMD_ARGS);
    // Example: words {"info a; pause b"} become two parsed lines; words {"info"} give none,
    // because a single word is never a command line.
    auto commands = split_args(args);
    if (!commands.empty()) {
        List parsed;
        for (const auto& command : commands) parsed.push_back(to_value(command));
        options.set("parsed_cmds", std::move(parsed));
        // The command lines are taken: as raw text they would carry a
        // connect command's password into the logged options.
        List left;
        for (const auto& word : options.get_strings("remaining"))
            if (split_command_lines({word}).empty()) left.push_back(word);
        options.set("remaining", std::move(left));
    } else if (!subcommand_) {
        // Strict this time: an unknown argument ends the process with the
        // usage, and -h, -V print the help or version.
        options = common_.parse_args(args);
        // No command lines: the strict parse replaces the tolerant one, and the command list is
        // empty.
        options.set("parsed_cmds", List{});
    } else {
        options = ArgParser::parse_args(args);
        // Sub-command mode: the whole argument list is one command, parsed by this parser, so
        // parsed_cmds holds that one entry.
        options.set("parsed_cmds", List{to_value(options)});
    }
    // Later readers of remaining can count on the key being there in every branch.
    if (!options.contains("remaining")) options.set("remaining", List{});
    return options;
}

std::vector<ParsedArgs> ConsoleCommandParser::split_args(const std::vector<std::string>& args)
{
    // A value of a common option ("-c '/my dir'") is no command line even
    // when it holds a blank.
    const auto valued = options_with_values(common_);
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The option and the word after it are both skipped. Example: {"-d", "a b", "info x"}
        // leaves only "info x" as a candidate.
        if (std::find(valued.begin(), valued.end(), args[i]) != valued.end()) {
            ++i;
            continue;
        }
        candidates.push_back(args[i]);
    }

    std::vector<std::string> lines;
    try {
        lines = split_command_lines(candidates);
    } catch (const ShellSplitError& e) {
        // Should error return instead of throwing, the parse still ends with status 2.
        error(e.what());
        throw ArgParseExit(2);
    }

    std::vector<ParsedArgs> parsed;
    for (const auto& line : lines) {
        std::vector<std::string> words;
        try {
            // Each line is split as a shell would, so quoted words keep their blanks.
            words = shell_split(line);
        } catch (const ShellSplitError& e) {
            error(std::string(e.what()) + ": " + line);
            throw ArgParseExit(2);
        }
        // A line that splits into no words is dropped.
        if (words.empty()) continue;
        ParsedArgs options = ArgParser::parse_args(words);
        // The command name is the line's first word, as written.
        options.set("command", words.front());
        parsed.push_back(std::move(options));
    }
    return parsed;
}

std::unique_ptr<ArgParser> ConsoleCommandParser::make_subparser(ParserOptions options) const
{
    // Sub-parsers of the shell-line parser are plain console parsers and keep ArgParser's own help
    // and error handling.
    return std::make_unique<ConsoleBaseParser>(std::move(options));
}

std::vector<std::string> split_command_lines(const std::vector<std::string>& args)
{
    std::vector<std::string> lines;
    for (const auto& arg : args) {
        // A single word is never a command line, whatever quotes it holds.
        if (arg.find(';') == std::string::npos && !has_blank(arg)) continue;
        // Example: "info a; pause b" gives "info a" and "pause b"; "'a;b'" gives one piece with no
        // blank, so no line.
        const auto pieces = split_unquoted(arg, ';');
        if (pieces.size() > 1) {
            for (const auto& piece : pieces)
                if (auto line = trim_blanks(piece); !line.empty()) lines.push_back(std::move(line));
        } else if (has_blank(arg)) {
            if (auto line = trim_blanks(arg); !line.empty()) lines.push_back(std::move(line));
        }
    }
    return lines;
}

Value to_value(const ParsedArgs& options)
{
    // Each option name becomes a key of the map.
    return Value(options.values());
}

ParsedArgs from_value(const Value& value)
{
    ParsedArgs options;
    // The value must be a map whose keys are strings; each entry becomes one option.
    for (const auto& [key, item] : value.as_map()) options.set(key.as_string(), item);
    return options;
}

}  // namespace ostrel::console
