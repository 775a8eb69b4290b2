// The console's argument parsers: the parser of the shell command line,
// which splits it into console command lines, and the parser of one console
// command, whose usage errors and help go to the console instead of ending
// the process.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/cli/arg_parser.hpp"
#include "ostrel/cli/arg_parser_base.hpp"

namespace ostrel::console {

class ConsoleUI;

// A console command's usage error; the message is the parser's own text.
class OptionParserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The help text ends with the epilog exactly as written: command epilogs
// are laid out by hand (tables of keys and values).
class ConsoleBaseParser : public ArgParser {
public:
    explicit ConsoleBaseParser(ParserOptions options = {});
    std::string format_help() const override;
};

// The parser of one console command. Help and usage texts go to the
// console's output; a usage error throws OptionParserError; neither ever
// ends the process.
class OptionParser : public ConsoleBaseParser {
public:
    // Where the parser's texts go, one call per text.
    using Writer = std::function<void(std::string_view)>;

    // Texts go to write of `console` when given (it outlives the parser),
    // else to standard output.
    explicit OptionParser(ParserOptions options = {}, ConsoleUI* console = nullptr);
    ~OptionParser() override;

    void set_writer(Writer writer) { writer_ = std::move(writer); }
    // Replaces what the help option does (print_help by default).
    void set_help_printer(std::function<void(const OptionParser&)> printer) { help_printer_ = std::move(printer); }

    // Set once the help option was used (or anything else asked the parser
    // to exit): the parse produced no options to act on.
    bool exit_requested() const { return exit_; }

    // Coloured with the console's help colouring.
    std::string format_help() const override;
    // Each line of the formatted usage, when the parser has a usage text.
    void print_usage() const;
    // Each line of format_help, with batch writing on around them.
    void print_help() const;

    void print_usage(std::ostream& out) const override;
    void print_help(std::ostream& out) const override;
    // Sets the exit flag, writes the message, then ends the parse (by
    // throwing ArgParseExit, which the caller takes as "no options").
    void exit(int status = 0, const std::string& message = {}) override;
    // Throws OptionParserError.
    void error(const std::string& message) override;

    // A line of text through the writer.
    void write(std::string_view line) const;

protected:
    void help_requested() override;
    std::unique_ptr<ArgParser> make_subparser(ParserOptions options) const override;

private:
    Writer writer_;
    std::function<void(const OptionParser&)> help_printer_;
    ConsoleUI* console_;
    bool exit_ = false;
};

// The parser of the shell command line. Its parent is the common-options
// parser, so every common and console option is also accepted inside a
// command line.
class ConsoleCommandParser : public ConsoleBaseParser {
public:
    // `common` must outlive this parser; its help prints this parser's.
    ConsoleCommandParser(ArgParserBase& common, ParserOptions options);

    ArgParserBase& common() const { return common_; }

    // Whether the shell arguments name exactly one command as a
    // sub-command (no ";"-separated command lines): then parse_args lets
    // this parser take all arguments.
    bool subcommand() const { return subcommand_; }
    void set_subcommand(bool subcommand) { subcommand_ = subcommand; }

    // The process options, with `parsed_cmds` (a list of maps, each a
    // command's parsed options with `command`) and `remaining`.
    ParsedArgs parse_args(const std::vector<std::string>& args) override;

    // The command lines of the shell arguments, each parsed by this parser:
    // see split_command_lines for what counts as a command line. A line
    // naming an unknown command or with a bad option ends the parse with
    // ArgParseExit (the usage error is printed).
    std::vector<ParsedArgs> split_args(const std::vector<std::string>& args);

protected:
    std::unique_ptr<ArgParser> make_subparser(ParserOptions options) const override;

private:
    ArgParserBase& common_;
    bool subcommand_ = false;
};

// The console command lines held in shell arguments: an argument with an
// unquoted ";" is split there into lines (trimmed; empty ones dropped); an
// argument without ";" but with a blank is one line; other arguments
// (single words, options) are no command lines. Quotes and backslashes are
// read as a shell reads them, so a quoted ";" stays inside its word.
std::vector<std::string> split_command_lines(const std::vector<std::string>& args);

// The options of a parsed command line stored as one map value.
Value to_value(const ParsedArgs& options);
ParsedArgs from_value(const Value& value);

}  // namespace ostrel::console
