// The console's commands: each is an object with a name, aliases, an
// argument parser and a handler. The Commander parses one command line and
// runs the handler of the command it names; the command-line screen is a
// Commander itself, and one-shot mode runs the shell's command lines
// through one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/cli/arg_parser.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class Client;
}  // namespace ostrel::ui

namespace ostrel::console {

class ConsoleUI;
class OptionParser;

// What a command is, as its constructor is given it.
struct CommandInfo {
    std::string name;
    // The one-line text: the parser's description and the sub-command help.
    std::string description;
    std::vector<std::string> aliases = {};
    std::optional<std::string> usage = {};
    std::string epilog = {};
};

class BaseCommand {
public:
    explicit BaseCommand(CommandInfo info);
    virtual ~BaseCommand();
    BaseCommand(const BaseCommand&) = delete;
    BaseCommand& operator=(const BaseCommand&) = delete;

    const std::string& name() const { return info_.name; }
    const std::vector<std::string>& aliases() const { return info_.aliases; }
    const std::optional<std::string>& usage() const { return info_.usage; }
    const std::string& epilog() const { return info_.epilog; }
    const std::string& description() const { return info_.description; }
    // The name and the aliases joined by "/" ("rm/del").
    std::string name_with_alias() const;

    // Completions of the last word of `text` (the command line's completion
    // asks). None by default.
    virtual std::vector<std::string> complete(const std::string& text);

    // Runs the command on its parsed options. Nothing when the command has
    // nothing to wait for; otherwise a pending result that fires when its
    // daemon calls have answered and its output is written.
    virtual std::optional<Pending<Value>> handle(const ParsedArgs& options);

    // The argument text split into words: shell-like splitting that keeps
    // every backslash as a literal character, and turns a backslash before
    // a blank into the blank. Empty words are dropped. Throws
    // ShellSplitError on an unbalanced quote.
    static std::vector<std::string> split(std::string_view text);

    // The command's own parser: program name name_with_alias, the
    // description, epilog and usage, a first positional argument that takes
    // the command word, then add_arguments.
    std::unique_ptr<OptionParser> create_parser() const;
    // Adds this command's sub-parser to the console's command parser (under
    // the first of its sorted names the group lacks).
    void add_subparser(SubParsers& group) const;
    // The command's own arguments. None by default.
    virtual void add_arguments(ArgParser& parser) const;

    // The console object the command works for: the console binds the
    // commands of its table when it is made.
    void bind_console(Liveness<ConsoleUI>::Watch console) { console_ = std::move(console); }
    // Null before the binding and once the console is gone.
    ConsoleUI* bound_console() const { return console_.get(); }

protected:
    // The bound console; throws std::logic_error without one.
    ConsoleUI& console() const;
    // For daemon answers, which may arrive once the console is gone: their
    // output is dropped then.
    const Liveness<ConsoleUI>::Watch& console_watch() const { return console_; }
    static ui::Client& client();

private:
    CommandInfo info_;
    Liveness<ConsoleUI>::Watch console_;
};

// Command name or alias -> command; one entry per name and per alias.
using CommandTable = std::map<std::string, std::shared_ptr<BaseCommand>, std::less<>>;

// The fixed table of every console command (19 commands, 22 entries).
CommandTable make_command_table();

class Commander {
public:
    explicit Commander(CommandTable commands, bool interactive = false);
    virtual ~Commander();
    Commander(const Commander&) = delete;
    Commander& operator=(const Commander&) = delete;

    const CommandTable& commands() const { return commands_; }
    bool interactive() const { return interactive_; }

    // Output of the parsing and of exec_command: plain text without markup
    // here; the command-line screen draws it.
    virtual void write(std::string_view line);

    // parse_command, then exec_command; a ready pending result when the
    // line gave no options.
    Pending<Value> do_command(std::string_view line);
    // The parsed options with `command` set, or nothing (the reason is
    // written).
    std::optional<ParsedArgs> parse_command(std::string_view line);
    // Runs the handler of the command named by the options' `command`. A
    // handler that throws is reported ("{!error!} %s" and the trace) and
    // answered with a pending result already fired with true.
    std::optional<Pending<Value>> exec_command(const ParsedArgs& options);

protected:
    // A command whose handler threw, after the failure was written. The
    // one-shot runner counts it towards the process's exit status.
    virtual void command_failed(const std::string& name, const Failure& failure);

private:
    CommandTable commands_;
    bool interactive_;
};

}  // namespace ostrel::console
