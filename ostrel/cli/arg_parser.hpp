// The command-line parser shared by every program and every console
// command: optionals and positionals, sub-commands, help and usage texts.
//
// Parsing follows the usual conventions of such parsers: "-c X", "-cX",
// "--config X", "--config=X", clustered short flags ("-dq"), "--" ending the
// options, unknown arguments collected by parse_known_args. Where a parser
// ends the program (help, version, usage errors) it throws ArgParseExit; the
// program's main returns its status.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/cli/arg_parser_help.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

class ArgParser;

// The parser ended the program with this exit status; whatever it had to
// say is already printed.
class ArgParseExit : public std::exception {
public:
    explicit ArgParseExit(int status);
    int status() const { return status_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int status_;
    std::string text_;
};

enum class ArgAction {
    store,
    store_true,
    store_false,
    store_const,
    append,
    count,
    help,
    version,
    parsers,  // the sub-command argument; made by add_subparsers only
};

// How many command-line words an argument takes.
struct Nargs {
    enum class Kind {
        single,        // one word, stored as itself
        exactly,       // `count` words, stored as a list
        optional,      // "?": zero or one word; `const` for an option given without one
        zero_or_more,  // "*"
        one_or_more,   // "+"
        remainder,     // "...": every word left, options included
        parser,        // a sub-command name and every word after it
        zero,          // flags: store_true, count, help, ...
    };

    Kind kind = Kind::single;
    int count = 1;

    Nargs() = default;
    // "?", "*", "+" or "..."; anything else throws std::invalid_argument.
    Nargs(const char* text);
    // Exactly `n` words (a list), n > 0.
    Nargs(int n);
    constexpr Nargs(Kind k, int n) : kind(k), count(n) {}

    friend bool operator==(const Nargs&, const Nargs&) = default;
};

enum class ArgType { text, integer };

// The text ArgAction::version prints, made only when it is printed: a
// program's version details load the engine's library to ask its version,
// which a program that merely parses its arguments has no use for.
class VersionText {
public:
    VersionText() = default;
    VersionText(std::string text) : make_([text = std::move(text)] { return text; }) {}
    VersionText(const char* text) : VersionText(std::string(text)) {}
    explicit VersionText(std::function<std::string()> make) : make_(std::move(make)) {}

    std::string text() const { return make_ ? make_() : std::string(); }

private:
    std::function<std::string()> make_;
};

// What add_argument takes besides the option strings or the positional's
// name. Members are in the order designated initializers must follow.
struct ArgOptions {
    ArgAction action = ArgAction::store;
    std::optional<Nargs> nargs{};
    Value const_value{};
    // When absent: false for store_true, true for store_false, else none.
    std::optional<Value> default_value{};
    ArgType type = ArgType::text;
    // Allowed values, compared after conversion by `type`.
    std::vector<Value> choices{};
    bool required = false;
    std::string help{};
    // Accepted but left out of the help and the usage line.
    bool hidden = false;
    std::optional<std::string> metavar{};
    // Derived from the first long option (or the first short one) when empty.
    std::string dest{};
    // Printed by ArgAction::version.
    VersionText version{};
};

struct Action {
    ArgAction action = ArgAction::store;
    // Empty for positionals.
    std::vector<std::string> option_strings;
    // Empty: the argument stores nothing (help, version, unnamed sub-commands).
    std::string dest;
    Nargs nargs;
    Value const_value;
    Value default_value;
    ArgType type = ArgType::text;
    std::vector<Value> choices;
    bool required = false;
    std::string help;
    bool hidden = false;
    std::optional<std::string> metavar;
    VersionText version;

    struct SubCommand {
        std::string name;
        std::unique_ptr<ArgParser> parser;
    };
    // ArgAction::parsers: the sub-commands in the order they were added,
    // and one help entry for each that was given a help text.
    std::vector<SubCommand> subcommands;
    std::vector<std::shared_ptr<Action>> subcommand_help;

    bool is_positional() const { return option_strings.empty(); }
    // "-c/--config", or the metavar or dest of a positional: how messages
    // name the argument.
    std::string display_name() const;
};

// A titled section of the help holding some of the parser's arguments.
class ArgGroup {
public:
    const std::string& title() const { return title_; }
    const std::string& description() const { return description_; }
    const std::vector<Action*>& actions() const { return actions_; }

    Action& add_argument(std::vector<std::string> names, ArgOptions options = {});

private:
    friend class ArgParser;
    ArgGroup(ArgParser& parser, std::string title, std::string description)
        : parser_(parser), title_(std::move(title)), description_(std::move(description))
    {
    }

    ArgParser& parser_;
    std::string title_;
    std::string description_;
    std::vector<Action*> actions_;
};

// The parsed options: dest → value, with every argument's default present.
class ParsedArgs {
public:
    bool contains(std::string_view dest) const;
    // Throws std::out_of_range naming the dest when it is missing.
    const Value& get(std::string_view dest) const;
    void set(std::string_view dest, Value value);
    const Map& values() const { return values_; }

    // The text stored under `dest`; nullopt when it is none (or missing).
    std::optional<std::string> get_string(std::string_view dest) const;
    // The whole number stored under `dest`; nullopt when none (or missing).
    std::optional<std::int64_t> get_int(std::string_view dest) const;
    // Truth as a condition would see it: none, false, 0, "" and empty lists
    // are false; missing is false.
    bool get_bool(std::string_view dest) const;
    // A list of texts; empty when none (or missing).
    std::vector<std::string> get_strings(std::string_view dest) const;

    friend bool operator==(const ParsedArgs&, const ParsedArgs&) = default;

private:
    Map values_;
};

struct KnownArgs {
    ParsedArgs options;
    std::vector<std::string> remaining;
};

struct ParserOptions {
    // Defaults to the program's base name.
    std::optional<std::string> prog{};
    // Replaces the generated usage line.
    std::optional<std::string> usage{};
    std::string description{};
    std::string epilog{};
    // Adds "-h, --help".
    bool add_help = true;
    // Their arguments (and groups, by title) are added to this parser too.
    std::vector<const ArgParser*> parents{};
};

struct SubParsersOptions {
    // With a title or description the sub-commands get a help section of
    // their own, else they are listed with the positional arguments.
    std::string title{};
    std::string description{};
    // Start of each sub-parser's prog; defaults to this parser's prog and
    // the positionals before the sub-command.
    std::optional<std::string> prog{};
    // Where the chosen name is stored; nothing is stored when empty.
    std::string dest{};
    bool required = false;
    std::string help{};
    std::optional<std::string> metavar{};
};

struct AddParserOptions {
    // The sub-command is listed in its parent's help only when given one.
    std::optional<std::string> help{};
    // How that list shows the name (the name itself by default).
    std::optional<std::string> metavar{};
    std::optional<std::string> prog{};
    std::optional<std::string> usage{};
    std::string description{};
    std::string epilog{};
    bool add_help = true;
};

class SubParsers {
public:
    ArgParser& add_parser(const std::string& name, AddParserOptions options = {});
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    ArgParser* find(std::string_view name) const;
    std::vector<std::string> names() const;
    Action& action() { return action_; }

private:
    friend class ArgParser;
    SubParsers(ArgParser& owner, Action& action, std::string prog_prefix)
        : owner_(owner), action_(action), prog_prefix_(std::move(prog_prefix))
    {
    }

    ArgParser& owner_;
    Action& action_;
    std::string prog_prefix_;
};

class ArgParser {
public:
    explicit ArgParser(ParserOptions options = {});
    virtual ~ArgParser();
    ArgParser(const ArgParser&) = delete;
    ArgParser& operator=(const ArgParser&) = delete;

    const std::string& prog() const { return prog_; }
    const std::optional<std::string>& usage() const { return usage_; }
    const std::string& description() const { return description_; }
    const std::string& epilog() const { return epilog_; }
    const std::vector<std::shared_ptr<Action>>& actions() const { return actions_; }
    const std::vector<std::unique_ptr<ArgGroup>>& groups() const { return groups_; }

    // A positional takes one name ("torrent"), an optional its option
    // strings ("-c", "--config"). Misuse (a clashing option string, a
    // flag given nargs) throws std::logic_error.
    Action& add_argument(std::vector<std::string> names, ArgOptions options = {});
    ArgGroup& add_argument_group(std::string title, std::string description = {});
    // Once per parser.
    SubParsers& add_subparsers(SubParsersOptions options = {});
    SubParsers* subparsers() const { return subparsers_.get(); }

    // Unknown arguments are an error.
    virtual ParsedArgs parse_args(const std::vector<std::string>& args);
    // Unknown arguments (also those a sub-command's parser did not know)
    // are answered, in order, in `remaining`.
    KnownArgs parse_known_args(const std::vector<std::string>& args);

    // The position in `args` of a sub-command name, or -1. When several
    // occur, the name added last wins and its first position is answered.
    int find_subcommand(const std::vector<std::string>& args) const;
    // When `args` (the process's arguments without the program name) hold
    // no sub-command name and none of `abort_options`, inserts `name` first.
    // Answers the abort options found in `args`, in their order.
    std::vector<std::string> set_default_subparser(std::vector<std::string>& args, const std::string& name,
                                                   const std::vector<std::string>& abort_options = {}) const;

    std::string format_usage() const;
    virtual std::string format_help() const;
    std::string format_help_without_epilog() const;
    virtual void print_usage(std::ostream& out) const;
    virtual void print_help(std::ostream& out) const;
    // Prints `message` to standard error and throws ArgParseExit.
    virtual void exit(int status = 0, const std::string& message = {});
    // Prints the usage and "<prog>: error: <message>" to standard error and
    // exits with status 2. An override that returns makes the parse end
    // with ArgParseExit(2) all the same.
    virtual void error(const std::string& message);

protected:
    // What -h does: print the help and exit with status 0.
    virtual void help_requested();
    // The parser class of this parser's sub-commands.
    virtual std::unique_ptr<ArgParser> make_subparser(ParserOptions options) const;

private:
    friend class ArgGroup;
    friend class SubParsers;
    struct OptionMatch;
    class Parse;

    Action& add_action(ArgGroup& group, std::shared_ptr<Action> action);
    std::shared_ptr<Action> make_action(std::vector<std::string> names, ArgOptions options) const;
    void add_parent(const ArgParser& parent);
    std::optional<OptionMatch> parse_optional(const std::string& arg) const;
    Action* find_option(std::string_view option) const;
    std::string build_help(bool with_epilog) const;

    std::string prog_;
    std::optional<std::string> usage_;
    std::string description_;
    std::string epilog_;
    std::vector<std::shared_ptr<Action>> actions_;
    std::vector<std::unique_ptr<ArgGroup>> groups_;
    std::vector<std::pair<std::string, Action*>> option_actions_;
    bool has_negative_number_optionals_ = false;
    std::unique_ptr<SubParsers> subparsers_;
};

}  // namespace ostrel
