// The command framework without a daemon: what parse_command makes of a
// typed line, how exec_command reports a failing handler, the sub-parsers
// the commands add to the console's parser, and the command table.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/connect.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

using Words = std::vector<std::string>;

// A command that records what it was given and can be told to throw.
class CommanderProbe : public BaseCommand {
public:
    // Registered under its name and aliases with the description "Probes", which the help tests
    // search for.
    explicit CommanderProbe(std::string name, std::vector<std::string> aliases = {})
        : BaseCommand({.name = std::move(name), .description = "Probes", .aliases = std::move(aliases)})
    {
    }

    // Adds a -f/--flag switch and any number of positional items, so parsed lines can be checked
    // field by field.
    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"-f", "--flag"}, {.action = ArgAction::store_true, .help = "A flag"});
        parser.add_argument({"items"}, {.nargs = "*", .metavar = "<item>"});
    }

    // Keeps every ParsedArgs it receives. With throws set it raises before answering; otherwise it
    // answers at once with Value("done").
    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        handled.push_back(options);
        if (throws) throw std::runtime_error("probe broke");
        return Pending<Value>::ready(Value("done"));
    }

    std::vector<ParsedArgs> handled;
    bool throws = false;
};

// Captures every line the commander writes, and the name of every command reported as failed,
// instead of printing them.
class RecordingCommander : public Commander {
public:
    using Commander::Commander;
    void write(std::string_view line) override { written.emplace_back(line); }
    Words written;

protected:
    void command_failed(const std::string& name, const Failure&) override { failed.push_back(name); }

public:
    Words failed;
};

class CommanderTest : public ::testing::Test {
protected:
    CommanderTest()
    {
        // "help" is one of the commands that work without a daemon, "probe"
        // is not; the client of the test process is never connected.
        help = std::make_shared<CommanderProbe>("help");
        // One object stands under both "probe" and its alias "pr", just as exit and quit share one
        // object in make_command_table.
        probe = std::make_shared<CommanderProbe>("probe", Words{"pr"});
        table = {{"help", help}, {"probe", probe}, {"pr", probe}};
    }

    std::shared_ptr<CommanderProbe> help;
    std::shared_ptr<CommanderProbe> probe;
    CommandTable table;
};

TEST_F(CommanderTest, LinesThatGiveNoOptions)
{
    struct Case {
        std::string line;
        Words written;
    };
    // Only the start of each written line is compared. A lone space is an unknown command with an
    // empty name, an unclosed quote is a parse error, and "probe" and "pr" need a daemon while
    // "help" does not.
    const Case cases[] = {
        {"", {}},
        {" ", {"{!error!}Unknown command: "}},
        {"frob x", {"{!error!}Unknown command: frob"}},
        {"help 'open", {"{!error!}Error parsing command: "}},
        {"probe x", {"{!error!}Not connected to a daemon, please use the connect command first."}},
        {"pr x", {"{!error!}Not connected to a daemon, please use the connect command first."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecordingCommander commander(table);
        // None of these lines yields options, and an empty line writes nothing at all.
        EXPECT_FALSE(commander.parse_command(c.line));
        ASSERT_EQ(commander.written.size(), c.written.size());
        for (std::size_t i = 0; i < c.written.size(); ++i)
            EXPECT_TRUE(commander.written[i].starts_with(c.written[i])) << commander.written[i];
    }
}

TEST_F(CommanderTest, AParsedLineNamesItsCommand)
{
    RecordingCommander commander(table);
    // Words are split like a shell line: the quotes make "b c" one item, the backslash in C:\x is
    // kept, and -f may come after the positionals.
    const auto options = commander.parse_command("help a 'b c' C:\\x -f");
    ASSERT_TRUE(options) << ::testing::PrintToString(commander.written);
    EXPECT_EQ(options->get_string("command"), "help");
    EXPECT_TRUE(options->get_bool("flag"));
    EXPECT_EQ(options->get_strings("items"), (Words{"a", "b c", "C:\\x"}));
    EXPECT_TRUE(commander.written.empty());
}

TEST_F(CommanderTest, AUsageErrorWritesTheErrorAndTheHelp)
{
    RecordingCommander commander(table);
    const test::LogCapture logs;
    EXPECT_FALSE(commander.parse_command("help --bogus"));
    ASSERT_GE(commander.written.size(), 2u);
    // The error line keeps the parser's leading space after the error tag, and the warning is
    // logged exactly once.
    EXPECT_EQ(commander.written[0], "{!error!} unrecognized arguments: --bogus");
    std::string rest;
    for (std::size_t i = 1; i < commander.written.size(); ++i) rest += commander.written[i] + "\n";
    EXPECT_NE(rest.find("Probes"), std::string::npos);
    EXPECT_EQ(logs.count(log::WARNING, "Error parsing command \"help --bogus\":  unrecognized arguments"), 1u);
}

TEST_F(CommanderTest, HelpOptionPrintsHelpAndGivesNothing)
{
    for (const bool interactive : {false, true}) {
        SCOPED_TRACE(interactive);
        // The second argument selects interactive mode, which changes how the help text is
        // written.
        RecordingCommander commander(table, interactive);
        EXPECT_FALSE(commander.parse_command("help --help"));
        ASSERT_FALSE(commander.written.empty());
        // Interactive: one coloured text; one-shot: one line per write.
        if (interactive) {
            EXPECT_EQ(commander.written.size(), 1u);
            EXPECT_NE(commander.written[0].find('\n'), std::string::npos);
        } else {
            EXPECT_GT(commander.written.size(), 1u);
        }
        // --help stops at parsing, so the handler never runs.
        EXPECT_TRUE(help->handled.empty());
    }
}

TEST_F(CommanderTest, ExecRunsTheNamedHandlerAndReportsOneThatThrows)
{
    RecordingCommander commander(table);
    const auto options = commander.parse_command("help x");
    ASSERT_TRUE(options);
    // Runs the handler named by the "command" field and hands back its pending result.
    const auto result = commander.exec_command(*options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value(), Value("done"));
    ASSERT_EQ(help->handled.size(), 1u);
    EXPECT_TRUE(commander.failed.empty());

    help->throws = true;
    const test::LogCapture logs;
    // A throwing handler still yields a result, Value(true), instead of the exception propagating.
    // command_failed receives the command's name, and one error line carries the exception's
    // message.
    const auto failed = commander.exec_command(*options);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value(), Value(true));
    // Told once; the log keeps it for a closer look.
    EXPECT_EQ(commander.written, Words{"{!error!} probe broke"});
    EXPECT_EQ(commander.failed, Words{"help"});
    EXPECT_GE(logs.count(log::DEBUG, "probe broke"), 1u);
}

TEST_F(CommanderTest, DoCommandAnswersEvenWhenNothingRan)
{
    RecordingCommander commander(table);
    // do_command always returns a pending value: empty for a blank or unknown line, and the
    // handler's answer otherwise.
    EXPECT_EQ(commander.do_command("").value(), Value());
    EXPECT_EQ(commander.do_command("frob").value(), Value());
    EXPECT_EQ(commander.do_command("help").value(), Value("done"));
}

// --- sub-parsers and the command table --------------------------------------

TEST(CommandSubParsers, EveryNameAndAliasGetsItsOwnSubParser)
{
    ArgParser console({.prog = "ostrel-console", .add_help = false});
    auto& group = console.add_subparsers({.title = "Console Commands", .dest = "command"});
    const auto probe = std::make_shared<CommanderProbe>("rm", Words{"del"});
    // Once per table key, as the console does.
    probe->add_subparser(group);
    probe->add_subparser(group);
    probe->add_subparser(group);
    // Repeated calls add no further sub-parsers; the group holds one entry for the name and one
    // for the alias.
    EXPECT_EQ(group.names(), (Words{"del", "rm"}));
    const ParsedArgs by_alias = console.parse_args({"del", "-f", "x"});
    EXPECT_EQ(by_alias.get_string("command"), "del");
    EXPECT_TRUE(by_alias.get_bool("flag"));
    // The name's sub-parser shows the name and the alias together as its prog.
    EXPECT_EQ(group.find("rm")->prog(), "rm/del");
    std::string help;
    // The alias entry, which points to the name, is listed before the command's own description.
    for (const auto& entry : group.action().subcommand_help) help += entry->help + "|";
    EXPECT_EQ(help, "`rm` alias|Probes|");
}

TEST(CommandTableTest, NineteenCommandsUnderTwentyTwoNames)
{
    const CommandTable table = make_command_table();
    Words keys;
    std::set<const BaseCommand*> commands;
    // Every key must be the command's own name or one of its aliases.
    for (const auto& [key, command] : table) {
        keys.push_back(key);
        commands.insert(command.get());
        const bool named = command->name() == key;
        const bool aliased =
            std::find(command->aliases().begin(), command->aliases().end(), key) != command->aliases().end();
        EXPECT_TRUE(named || aliased) << key;
    }
    // The 22 keys come out in alphabetical order. del and reannounce are aliases of rm and
    // update_tracker, and exit and quit share one object, which leaves 19 distinct commands.
    EXPECT_EQ(keys, (Words{"add",        "cache",   "config", "connect", "debug",  "del",           "exit",   "gui",
                           "halt",       "help",    "info",   "manage",  "move",   "pause",         "plugin", "quit",
                           "reannounce", "recheck", "resume", "rm",      "status", "update_tracker"}));
    EXPECT_EQ(commands.size(), 19u);
    EXPECT_EQ(table.at("exit"), table.at("quit"));
    EXPECT_EQ(table.at("del")->name_with_alias(), "rm/del");
    EXPECT_EQ(table.at("reannounce")->name(), "update_tracker");
}

TEST(FrameworkCommands, ArgumentsAndCompletion)
{
    const CommandTable table = make_command_table();
    // Builds the command's own parser and feeds it the words with the command name first, as in a
    // typed line.
    auto parse = [&](const std::string& name, Words words) {
        words.insert(words.begin(), name);
        return table.at(name)->create_parser()->parse_args(words);
    };
    // connect requires a host. Username and password are optional positionals that default to
    // empty strings, and a fourth word is refused.
    const ParsedArgs connect = parse("connect", {"host:1"});
    EXPECT_EQ(connect.get_string("host"), "host:1");
    EXPECT_EQ(connect.get_string("username"), "");
    EXPECT_EQ(connect.get_string("password"), "");
    EXPECT_EQ(parse("connect", {"h", "u", "p"}).get_string("password"), "p");
    EXPECT_THROW(parse("connect", {}), OptionParserError);
    EXPECT_THROW(parse("connect", {"h", "u", "p", "extra"}), OptionParserError);

    EXPECT_EQ(parse("debug", {"on"}).get_string("state"), "on");
    EXPECT_THROW(parse("debug", {"maybe"}), OptionParserError);
    // Completion offers the debug states that start with the typed prefix, in the order on, off.
    EXPECT_EQ(table.at("debug")->complete("o"), (Words{"on", "off"}));
    EXPECT_EQ(table.at("debug")->complete("of"), Words{"off"});
    EXPECT_TRUE(table.at("debug")->complete("x").empty());

    EXPECT_EQ(parse("help", {}).get_strings("commands"), Words{});
    EXPECT_EQ(parse("help", {"add", "rm"}).get_strings("commands"), (Words{"add", "rm"}));
    // These commands accept no positional words.
    for (const std::string name : {"gui", "halt", "quit", "exit"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(parse(name, {}));
        EXPECT_THROW(parse(name, {"extra"}), OptionParserError);
    }
    EXPECT_EQ(table.at("connect")->usage(), "Usage: connect <host[:port]> [<username>] [<password>]");
}

TEST(ConnectHost, HostTextSplitsIntoHostAndPort)
{
    struct Case {
        std::string text;
        HostPort target;
    };
    // When there is no port, the default 58846 is used, including for an empty port after the
    // colon. A text with more than one colon, such as ::1 or a:b:c, is taken whole as the host.
    const Case cases[] = {
        {"10.0.0.2:1234", {"10.0.0.2", 1234}},
        {"localhost", {"localhost", 58846}},
        {"localhost:", {"localhost", 58846}},
        {"host:65535", {"host", 65535}},
        {"::1", {"::1", 58846}},
        {"a:b:c", {"a:b:c", 58846}},
        {"", {"", 58846}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_host_port(c.text), c.target);
    }
    // A port typed wrong is an error, not the default port.
    for (const std::string text : {"host:port", "host:12x", "host:0", "host:65536", "host:-1", "host: 80"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(split_host_port(text), std::invalid_argument);
    }
}

}  // namespace
}  // namespace ostrel::console
