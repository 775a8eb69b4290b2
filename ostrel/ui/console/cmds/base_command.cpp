/*
 * Implements command objects and the Commander that turns one typed line into a handler run.
 * parse_command takes the first space-delimited word as the command name, looks it up, splits the
 * rest with split, refuses commands that need a daemon while none is connected, and runs the
 * command's own parser. exec_command finds the command again by the parsed "command" option and
 * calls handle, turning any thrown std::exception into written output and a ready true result.
 * Every message goes through write, which subclasses override.
 */
#include "ostrel/ui/console/cmds/base_command.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include "ostrel/async/component.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/shell_words.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.cmds.base_command");

// Commands that make sense before any daemon is reached.
bool works_offline(std::string_view command)
{
    // Compared with the typed word only, so an alias of one of these names would still require a
    // connection.
    static constexpr std::string_view OFFLINE[] = {"help", "connect", "quit", "exit"};
    return std::find(std::begin(OFFLINE), std::end(OFFLINE), command) != std::end(OFFLINE);
}

// Outside quotes a backslash escapes only what shell_escape escapes (so a
// completed name splits back into itself); before anything else it is a
// literal character and is doubled, so Windows paths keep theirs. Quoted
// text is left to the shell rules.
std::string keep_literal_backslashes(std::string_view text)
{
    // At most every character doubles, so one reservation covers the output.
    std::string out;
    out.reserve(text.size() * 2);
    char quote = 0;
    // Example: for a\X with X outside SHELL_ESCAPED_CHARACTERS the output is a\\X, which
    // shell_split reads back as a\X; with X inside the set both characters are copied and the pair
    // is left for shell_split to unescape.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out += c;
        // Inside single quotes nothing is special until the closing quote.
        if (quote == '\'') {
            if (c == '\'') quote = 0;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < text.size())
                out += text[++i];
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            if (i + 1 < text.size() && SHELL_ESCAPED_CHARACTERS.find(text[i + 1]) != std::string_view::npos)
                out += text[++i];
            else
                out += '\\';
        }
    }
    return out;
}

// Written after the error's own message: only the trace, when there is one
// (the daemon's), so that the message itself is written once.
void write_trace(Commander& commander, const Failure& failure)
{
    if (!failure.traceback().empty()) commander.write(escape_markup(failure.traceback()));
}

}  // namespace

// --- BaseCommand -----------------------------------------------------------

BaseCommand::BaseCommand(CommandInfo info) : info_(std::move(info)) {}

BaseCommand::~BaseCommand() = default;

std::string BaseCommand::name_with_alias() const
{
    std::string joined = info_.name;
    for (const auto& alias : info_.aliases) joined += "/" + alias;
    return joined;
}

std::vector<std::string> BaseCommand::complete(const std::string&)
{
    return {};
}

std::optional<Pending<Value>> BaseCommand::handle(const ParsedArgs&)
{
    return std::nullopt;
}

std::vector<std::string> BaseCommand::split(std::string_view text)
{
    std::vector<std::string> words;
    // Any backslash that still stands right before a space after splitting is dropped and the
    // space kept, whatever quoting it came from.
    for (auto& word : shell_split(keep_literal_backslashes(text))) {
        std::string unescaped;
        unescaped.reserve(word.size());
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] == ' ') continue;
            unescaped += word[i];
        }
        // A word that ends up empty, such as an empty quoted word, never reaches the parser.
        if (!unescaped.empty()) words.push_back(std::move(unescaped));
    }
    return words;
}

std::unique_ptr<OptionParser> BaseCommand::create_parser() const
{
    auto parser = std::make_unique<OptionParser>(
        ParserOptions{
            .prog = name_with_alias(), .usage = info_.usage, .description = info_.description, .epilog = info_.epilog},
        bound_console());
    // Takes the command word itself, so the parser sees the line as typed.
    parser->add_argument({info_.name}, {.metavar = ""});
    // Command arguments come after the command-word positional, matching the word list
    // parse_command builds with the command word first.
    add_arguments(*parser);
    return parser;
}

void BaseCommand::add_subparser(SubParsers& group) const
{
    // Names are tried in sorted order and the first the group lacks wins: for rm with alias del,
    // del is tried first and, if free, the sub-parser is added under del with help "`rm` alias".
    // When every name is taken nothing is added.
    std::vector<std::string> names = info_.aliases;
    names.push_back(info_.name);
    std::sort(names.begin(), names.end());
    const auto chosen =
        std::find_if(names.begin(), names.end(), [&](const std::string& n) { return !group.contains(n); });
    if (chosen == names.end()) return;
    const bool alias = *chosen != info_.name;
    ArgParser& sub = group.add_parser(*chosen, {.help = alias ? "`" + info_.name + "` alias" : info_.description,
                                                .prog = name_with_alias(),
                                                .usage = info_.usage,
                                                .description = info_.description,
                                                .epilog = info_.epilog});
    add_arguments(sub);
}

void BaseCommand::add_arguments(ArgParser&) const {}

ConsoleUI& BaseCommand::console() const
{
    if (ConsoleUI* ui = console_.get()) return *ui;
    throw std::logic_error("The command " + info_.name + " works for no console");
}

ui::Client& BaseCommand::client()
{
    return ui::client();
}

// --- Commander -------------------------------------------------------------

Commander::Commander(CommandTable commands, bool interactive)
    : commands_(std::move(commands)), interactive_(interactive)
{
}

Commander::~Commander() = default;

void Commander::write(std::string_view line)
{
    // Flushed after each line so every written line shows at once.
    std::cout << plain_output(line) << '\n' << std::flush;
}

Pending<Value> Commander::do_command(std::string_view line)
{
    auto options = parse_command(line);
    // Lines that give no options, and handlers that return nothing, still yield a ready result, so
    // callers can always wait on what do_command returns.
    if (!options) return Pending<Value>::ready(Value());
    auto result = exec_command(*options);
    return result ? *result : Pending<Value>::ready(Value());
}

std::optional<ParsedArgs> Commander::parse_command(std::string_view line)
{
    // Only a single space ends the command word: "add  a.torrent" gives word add and rest "
    // a.torrent", whose leading blank split drops; with no space the whole line is the word and
    // the rest is empty.
    if (line.empty()) return std::nullopt;
    const auto blank = line.find(' ');
    const std::string word(line.substr(0, blank));
    const std::string_view rest = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);

    const auto found = commands_.find(word);
    if (found == commands_.end()) {
        write("{!error!}Unknown command: " + word);
        return std::nullopt;
    }
    const BaseCommand& command = *found->second;

    std::vector<std::string> words{word};
    try {
        auto args = BaseCommand::split(rest);
        words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    } catch (const ShellSplitError& e) {
        write(std::string("{!error!}Error parsing command: ") + e.what());
        return std::nullopt;
    }

    // Interactive lines route parser messages and help through write; otherwise the writer is
    // redirected only when no console is bound, and a bound parser keeps the output it was given
    // at creation.
    auto parser = command.create_parser();
    const bool console_exists = command.bound_console() != nullptr;
    if (interactive_) {
        parser->set_writer([this](std::string_view text) { write(text); });
        parser->set_help_printer([this](const OptionParser& p) { write(p.format_help()); });
    } else if (!console_exists) {
        parser->set_writer([this](std::string_view text) { write(text); });
    }

    // Checked after lookup and splitting, so an unknown command or bad quoting is reported even
    // while disconnected.
    if (!ui::client().connected() && !works_offline(word)) {
        write("{!error!}Not connected to a daemon, please use the connect command first.");
        return std::nullopt;
    }

    ParsedArgs options;
    try {
        options = parser->parse_args(words);
    } catch (const OptionParserError& e) {
        std::string joined;
        for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
        logger().warning("Error parsing command \"{}\":  {}", joined, e.what());
        write(std::string("{!error!} ") + e.what());
        // The help follows the error so the user sees the valid form of the command.
        parser->print_help();
        return std::nullopt;
    } catch (const ArgParseExit&) {
        // The help option was used: the help is printed, nothing to run.
        return std::nullopt;
    } catch (const std::exception&) {
        const Failure failure = Failure::current();
        write("{!error!}Error parsing options: " + failure.message());
        write_trace(*this, failure);
        return std::nullopt;
    }
    // A parser that asked to exit without throwing also yields no options.
    if (parser->exit_requested()) return std::nullopt;
    // exec_command finds the handler by this entry, not by the parser's command-word positional.
    options.set("command", word);
    return options;
}

std::optional<Pending<Value>> Commander::exec_command(const ParsedArgs& options)
{
    const auto name = options.get_string("command");
    const auto found = name ? commands_.find(*name) : commands_.end();
    try {
        // The unknown-name case is thrown into the same handler so it is written and counted like
        // a failing command.
        if (found == commands_.end()) throw std::invalid_argument("Unknown command: " + name.value_or(""));
        return found->second->handle(options);
    } catch (const std::exception& e) {
        const Failure failure = Failure::current();
        write(std::string("{!error!} ") + e.what());
        // Already told to the user: the log keeps it for a closer look.
        logger().debug("Command \"{}\" failed: {}", name.value_or(""), failure.describe());
        write_trace(*this, failure);
        command_failed(name.value_or(""), failure);
        // A ready true result ends the caller's wait as for a successful command; the failure
        // reaches subclasses only through command_failed.
        return Pending<Value>::ready(Value(true));
    }
}

void Commander::command_failed(const std::string&, const Failure&) {}

}  // namespace ostrel::console
