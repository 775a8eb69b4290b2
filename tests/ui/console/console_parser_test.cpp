// The console's parsers: the shell command line split into console command
// lines and parsed, a command's own parser (errors and help stay inside the
// console), and the word splitting of a typed command line.
#include "ostrel/ui/console/console_parser.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ostrel/text/shell_words.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/console.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

using Words = std::vector<std::string>;

// Logging set up by a parse stays for the rest of the process.
std::ostream& log_sink()
{
    // A function-local static: it is created on first use and kept for the whole process, so it
    // outlives every Console built by parse.
    static std::ostringstream sink;
    return sink;
}

// --- command lines in the shell arguments ----------------------------------

TEST(SplitCommandLines, ArgumentsBecomeCommandLines)
{
    struct Case {
        Words args;
        Words lines;
    };
    // As the cases show, an argument is taken as command lines only if it has a blank or a
    // semicolon. "info", "1234" and "don't" are skipped, and "don't" is never split, so its lone
    // quote raises no error. Empty and blank pieces, as in ";;" or "   ", produce no line.
    const Case cases[] = {
        {{"info; pause *"}, {"info", "pause *"}},
        {{"info;"}, {"info"}},
        {{"info"}, {}},
        {{"-p", "1234", "info -v"}, {"info -v"}},
        {{"status ; quit;info"}, {"status", "quit", "info"}},
        {{"", "   ", ";;"}, {}},
        // Only an unquoted ";" separates commands.
        {{"add 'a;b c.torrent'; info"}, {"add 'a;b c.torrent'", "info"}},
        {{"add \"x;y\""}, {"add \"x;y\""}},
        {{"add x\\;y"}, {"add x\\;y"}},
        {{"first line", "second; third"}, {"first line", "second", "third"}},
        {{"don't"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(split_command_lines(c.args), c.lines);
    }
}

TEST(SplitCommandLines, AnUnclosedQuoteIsAnError)
{
    // This argument has a blank, so it is split, and the unclosed quote throws.
    EXPECT_THROW(split_command_lines({"add 'x; info"}), ShellSplitError);
}

// --- the shell command line, parsed by the console -------------------------

class ConsoleCommandLine : public ::testing::Test {
protected:
    ParsedArgs parse(Words args)
    {
        // Each parse gets its own Console on the scratch configuration folder. A -c that appears
        // later in args overrides this one.
        args.insert(args.begin(), {"-c", config.path().string()});
        Console console({.args = args, .log_stream = &log_sink()});
        ConsoleCommandParser& parser = console.command_parser();
        // Subcommand parsing is turned on only if a subcommand word is found among the arguments.
        parser.set_subcommand(parser.find_subcommand(args) >= 0);
        return parser.parse_args(args);
    }

    static std::vector<ParsedArgs> commands(const ParsedArgs& options)
    {
        std::vector<ParsedArgs> parsed;
        // Each entry of parsed_cmds is a Value that is turned back into ParsedArgs.
        for (const auto& item : options.get("parsed_cmds").as_list()) parsed.push_back(from_value(item));
        return parsed;
    }

    static Words command_names(const ParsedArgs& options)
    {
        Words names;
        // "?" marks a parsed command that has no command name.
        for (const auto& command : commands(options)) names.push_back(command.get_string("command").value_or("?"));
        return names;
    }

    test::TempConfigDir config;
};

TEST_F(ConsoleCommandLine, CommandLinesAndSubCommandsGiveParsedCommands)
{
    struct Case {
        Words args;
        Words names;
    };
    // Console options alone, or no arguments at all, give no commands. remaining is still a list
    // in every case.
    const Case cases[] = {
        {{"info; pause *"}, {"info", "pause"}},
        {{"info"}, {"info"}},
        {{"info;"}, {"info"}},
        {{"connect 127.0.0.1:1 u p; status"}, {"connect", "status"}},
        {{"status; quit; info"}, {"status", "quit", "info"}},
        {{"exit"}, {"exit"}},
        {{"-d", "10.1.2.3"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ParsedArgs options = parse(c.args);
        EXPECT_EQ(command_names(options), c.names);
        EXPECT_TRUE(options.get("remaining").is_list());
    }
}

TEST_F(ConsoleCommandLine, CommandArgumentsAndConsoleOptionsAreKept)
{
    const ParsedArgs options =
        parse({"-d", "10.1.2.3", "-p", "1234", "-U", "bob", "-P", "pw", "pause ab* 'x y'; rm --remove_data -c z"});
    EXPECT_EQ(options.get_string("daemon_addr"), "10.1.2.3");
    EXPECT_EQ(options.get_int("daemon_port"), 1234);
    EXPECT_EQ(options.get_string("daemon_user"), "bob");
    EXPECT_EQ(options.get_string("daemon_pass"), "pw");
    const auto parsed = commands(options);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].get_strings("torrent_ids"), (Words{"ab*", "x y"}));
    EXPECT_TRUE(parsed[1].get_bool("remove_data"));
    EXPECT_TRUE(parsed[1].get_bool("confirm"));
    EXPECT_EQ(parsed[1].get_strings("torrent_ids"), Words{"z"});

    // Taken as commands, the command lines are no longer left over.
    EXPECT_EQ(options.get("remaining"), Value(List{}));

    const ParsedArgs defaults = parse({"info"});
    EXPECT_EQ(defaults.get_string("daemon_addr"), "127.0.0.1");
    EXPECT_EQ(defaults.get_int("daemon_port"), 58846);
    EXPECT_FALSE(defaults.get_string("daemon_user"));
}

TEST_F(ConsoleCommandLine, AQuotedSemicolonStaysInsideItsArgument)
{
    const auto parsed = commands(parse({"add '/tmp/a;b c.torrent'; info"}));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].get_strings("torrents"), Words{"/tmp/a;b c.torrent"});
    EXPECT_EQ(parsed[1].get_string("command"), "info");
}

TEST_F(ConsoleCommandLine, AnOptionValueWithABlankIsNoCommandLine)
{
    const test::TempDir spaced_parent;
    const auto spaced = spaced_parent.path() / "log dir";
    // The folder is created so that -c names a real folder whose path contains a blank.
    std::filesystem::create_directories(spaced);
    // The last -c wins: the configuration folder is the one with the blank.
    const ParsedArgs options = parse({"-c", spaced.string(), "info; status"});
    EXPECT_EQ(command_names(options), (Words{"info", "status"}));
}

TEST_F(ConsoleCommandLine, BadCommandLinesEndTheProcessWithTheUsageStatus)
{
    // Covered: an unknown command, an unknown command in the second line, an unknown command
    // option, pause without torrent ids, an unclosed quote, and an unknown console option.
    const Words bad[] = {{"frobnicate now"}, {"info; frobnicate"}, {"pause --no-such-option x"},
                         {"pause"},          {"add 'unclosed"},    {"--no-such-option"}};
    for (const Words& args : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Swallows the usage text written to std::cerr.
        const test::StreamCapture err(std::cerr);
        try {
            parse(args);
            ADD_FAILURE() << "parsed";
        } catch (const ArgParseExit& e) {
            EXPECT_EQ(e.status(), 2);
        }
    }
}

// --- a command's own parser ------------------------------------------------

class CommandParser : public ::testing::Test {
protected:
    std::unique_ptr<OptionParser> make(std::string epilog = "")
    {
        // The positional frob, with an empty metavar, takes the command word itself. torrent_ids
        // has nargs "+", so at least one id is required. The writer collects every line of output
        // into written.
        auto parser = std::make_unique<OptionParser>(
            ParserOptions{.prog = "frob", .description = "Frobs things", .epilog = std::move(epilog)});
        parser->add_argument({"frob"}, {.metavar = ""});
        parser->add_argument({"-n", "--count"}, {.type = ArgType::integer, .help = "How many"});
        parser->add_argument({"torrent_ids"}, {.nargs = "+", .metavar = "<torrent-id>"});
        parser->set_writer([this](std::string_view text) { written.emplace_back(text); });
        return parser;
    }

    std::string all_written() const
    {
        std::string all;
        for (const auto& w : written) all += w + "\n";
        return all;
    }

    Words written;
};

TEST_F(CommandParser, UsageErrorsThrowInsteadOfEndingTheProcess)
{
    // The cases are missing torrent ids, a count that is not an integer, and an unknown option.
    // Each throws OptionParserError, and none sets exit_requested.
    const Words bad[] = {{"frob"}, {"frob", "-n", "many", "x"}, {"frob", "--what", "x"}};
    for (const Words& words : bad) {
        SCOPED_TRACE(::testing::PrintToString(words));
        auto parser = make();
        EXPECT_THROW(parser->parse_args(words), OptionParserError);
        EXPECT_FALSE(parser->exit_requested());
    }
    auto parser = make();
    const ParsedArgs options = parser->parse_args({"frob", "-n", "3", "a", "b"});
    EXPECT_EQ(options.get_int("count"), 3);
    EXPECT_EQ(options.get_strings("torrent_ids"), (Words{"a", "b"}));
}

TEST_F(CommandParser, HelpIsWrittenInColourAndEndsTheParseWithoutOptions)
{
    auto parser = make();
    // Help ends the parse with ArgParseExit rather than returning options, and marks the exit as
    // requested.
    EXPECT_THROW(parser->parse_args({"frob", "--help"}), ArgParseExit);
    EXPECT_TRUE(parser->exit_requested());
    const std::string help = all_written();
    EXPECT_NE(help.find("Frobs things"), std::string::npos);
    EXPECT_NE(help.find("{!green!}<torrent-id>{!input!}"), std::string::npos) << help;
    EXPECT_NE(help.find("{!green!}--count{!input!}"), std::string::npos) << help;
    // One write per line: the console draws each as a row.
    for (const auto& line : written) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(CommandParser, AnotherHelpPrinterReplacesTheLineByLineHelp)
{
    auto parser = make();
    // The replacement printer receives the whole formatted help in a single write.
    parser->set_help_printer([this](const OptionParser& p) { written.push_back(p.format_help()); });
    EXPECT_THROW(parser->parse_args({"frob", "-h"}), ArgParseExit);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("Frobs things"), std::string::npos);
}

TEST_F(CommandParser, TheEpilogKeepsItsLayout)
{
    const std::string epilog = "Keys:\n    state      the state\n      indented more\n";
    auto parser = make(epilog);
    // The qualified call runs ConsoleBaseParser's format_help on the OptionParser. The epilog's
    // newlines and indentation come out unchanged at the end of the help.
    EXPECT_TRUE(parser->ConsoleBaseParser::format_help().ends_with(epilog));
    ConsoleBaseParser plain({.prog = "plain", .epilog = "a\n  b"});
    EXPECT_TRUE(plain.format_help().ends_with("a\n  b"));
}

TEST_F(CommandParser, UsageIsPrintedOnlyWhenTheCommandHasOne)
{
    auto parser = make();
    // No usage text was given to make, so nothing is written.
    parser->print_usage();
    EXPECT_TRUE(written.empty());
    OptionParser with_usage({.prog = "frob", .usage = "frob [ * | <torrent-id> ]"});
    with_usage.set_writer([this](std::string_view text) { written.emplace_back(text); });
    with_usage.print_usage();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("frob [ * | <torrent-id> ]"), std::string::npos);
}

// --- words of a typed command line ------------------------------------------

TEST(CommandWords, SplitKeepsLiteralBackslashesAndUndoesShellEscapes)
{
    struct Case {
        std::string text;
        Words words;
    };
    // A backslash before an ordinary character stays literal, as in Windows paths, both unquoted
    // and inside either kind of quotes. A backslash before a blank, ';' or a quote escapes it.
    // Empty quotes produce no word, and a trailing backslash is kept.
    const Case cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"\"x y\" 'z w'", {"x y", "z w"}},
        {"C:\\dir\\file.torrent", {"C:\\dir\\file.torrent"}},
        {"'C:\\dir\\x y'", {"C:\\dir\\x y"}},
        {"\"C:\\dir\\x\"", {"C:\\dir\\x"}},
        {"\"a\\ b\"", {"a b"}},
        {"my\\ file.torrent", {"my file.torrent"}},
        {"a\\;b it\\'s", {"a;b", "it's"}},
        {"'' x \"\"", {"x"}},
        {"", {}},
        {"trailing\\", {"trailing\\"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BaseCommand::split(c.text), c.words);
    }
    EXPECT_THROW(BaseCommand::split("add 'open"), ShellSplitError);
    EXPECT_THROW(BaseCommand::split("add \"open"), ShellSplitError);
}

TEST(CommandWords, CompletedNamesSplitBackIntoThemselves)
{
    for (const std::string word : {"plain", "two words", "a;b", "it's", "say \"hi\"", "back\\slash", "C:\\x y"}) {
        SCOPED_TRACE(word);
        // The "next" word checks that the escaped word ends where it should. Each word must split
        // back into itself followed by "next".
        EXPECT_EQ(BaseCommand::split(shell_escape(word) + " " + shell_escape("next")), (Words{word, "next"}));
    }
}

}  // namespace
}  // namespace ostrel::console
