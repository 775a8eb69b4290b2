/*
 * Tests an argparse-style command-line parser: help and usage layout, line wrapping, option and
 * positional parsing, usage errors, sub-commands and the typed getters of the parsed result. Most
 * tests build a fresh ArgParser, register arguments, then compare the exact text of format_help or
 * the values from parse_args or parse_known_args. Parses that end the program go through
 * expect_exit, which captures stdout and stderr and turns the thrown ArgParseExit into an Outcome.
 * NonExitingParser shows what happens when exit returns and error throws instead, and Launcher
 * builds the sub-command shape that several tests reuse.
 */
#include "ostrel/cli/arg_parser.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

// Result of a parse that ended the program: status is the code carried by ArgParseExit, out and
// err are what the parse wrote to the two streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs a parse that is expected to end the program.
template <typename Fn>
Outcome expect_exit(Fn&& parse)
{
    // The captures must exist before the parse runs so that anything it prints is caught, and
    // their text is read inside the catch while they are still in scope.
    test::StreamCapture out(std::cout);
    test::StreamCapture err(std::cerr);
    try {
        parse();
    } catch (const ArgParseExit& e) {
        return {e.status(), out.text(), err.text()};
    }
    // Reaching here means the parse returned normally; the status of -1 keeps a later check for 0
    // or 2 from passing by accident.
    ADD_FAILURE() << "the parse did not exit";
    return {-1, out.text(), err.text()};
}

// ----- help layout ---------------------------------------------------------------

TEST(ArgParserHelp, LaysOutOptionsGroupsAndWrappedHelp)
{
    // The expected help below keeps the description's two written lines as they are.
    ArgParser parser({.prog = "prog", .description = "Does things.\nSecond line stays."});
    parser.add_argument({"-c", "--config"}, {.help = "Set the config directory path", .metavar = "<config>"});
    parser.add_argument({"-q", "--quiet"}, {.action = ArgAction::store_true, .help = "Quieten logging output"});
    // Hidden: -v appears in neither the usage nor the option list below.
    parser.add_argument({"-v"}, {.action = ArgAction::store_true, .hidden = true});
    parser.add_argument({"torrent"}, {.nargs = "*", .help = "Torrent files", .metavar = "<torrent>"});
    ArgGroup& extra = parser.add_argument_group("Extra Options", "Options of the example.");
    extra.add_argument({"--logrotate"},
                       {.nargs = "?",
                        .const_value = "2M",
                        .help = "Enable logfile rotation, with optional maximum logfile size, default: 2M (Logfile "
                                "rotation count is 5)",
                        .metavar = "<max-size>"});
    extra.add_argument({"--read-only-config-keys"}, {.help = "Config keys to be unmodified by `set_config` RPC",
                                                     .metavar = "<comma-separated-keys>"});

    // The automatic -h comes first; usage continuation lines are indented to align after "usage:
    // prog "; help text starts at column 33, an invocation too long for that column puts its help
    // on the next line, and a wrapped help line gets two extra blanks of indent.
    EXPECT_EQ(parser.format_help(),
              "usage: prog [-h] [-c <config>] [-q] [--logrotate [<max-size>]]\n"
              "            [--read-only-config-keys <comma-separated-keys>]\n"
              "            [<torrent> ...]\n"
              "\n"
              "Does things.\n"
              "Second line stays.\n"
              "\n"
              "positional arguments:\n"
              "  <torrent>                      Torrent files\n"
              "\n"
              "options:\n"
              "  -h, --help                     show this help message and exit\n"
              "  -c, --config <config>          Set the config directory path\n"
              "  -q, --quiet                    Quieten logging output\n"
              "\n"
              "Extra Options:\n"
              "  Options of the example.\n"
              "\n"
              "  --logrotate [<max-size>]       Enable logfile rotation, with optional maximum logfile\n"
              "                                   size, default: 2M (Logfile rotation count is 5)\n"
              "  --read-only-config-keys <comma-separated-keys>\n"
              "                                 Config keys to be unmodified by `set_config` RPC\n");
}

// Sub-command metavars are used as written, leading blanks and "* " included, so they act as
// display names in the list.
TEST(ArgParserHelp, ListsSubCommandsUnderTheirDisplayNames)
{
    ArgParser parser({.prog = "ostrel"});
    SubParsers& uis =
        parser.add_subparsers({.title = "Sub-commands",
                               .description = "Pick one.",
                               .dest = "selected_ui",
                               .help = "Alternative UI to launch, with optional ui args \n  (default UI: *)",
                               .metavar = "{console,gtk} [UI args]"});
    uis.add_parser("console", {.help = "Console or command-line user interface", .metavar = "  console"});
    uis.add_parser("gtk", {.help = "GTK-based graphical user interface", .metavar = "* gtk"});
    uis.add_parser("web");  // no help: not listed

    // The help string's "\n  " starts a new line that keeps its own two leading blanks with no
    // added wrap indent, and the blank before that newline is dropped; each listed sub-command is
    // indented four blanks further than its metavar text.
    EXPECT_EQ(parser.format_help(),
              "usage: ostrel [-h] {console,gtk} [UI args] ...\n"
              "\n"
              "options:\n"
              "  -h, --help               show this help message and exit\n"
              "\n"
              "Sub-commands:\n"
              "  Pick one.\n"
              "\n"
              "  {console,gtk} [UI args]  Alternative UI to launch, with optional ui args\n"
              "                             (default UI: *)\n"
              "      console              Console or command-line user interface\n"
              "    * gtk                  GTK-based graphical user interface\n");
    // A sub-command's prog names the command it belongs to.
    EXPECT_EQ(uis.find("gtk")->format_usage(), "usage: ostrel gtk [-h]\n");
}

// An explicit usage replaces the generated one, and with add_help false there is no options
// section at all; the epilog follows the description after a blank line.
TEST(ArgParserHelp, EpilogFollowsAndCanBeLeftOut)
{
    ArgParser parser({.prog = "info",
                      .usage = "info [<torrent-id> ...]",
                      .description = "Show torrents",
                      .epilog = "\n  Tab completion lists matches.\n",
                      .add_help = false});
    EXPECT_EQ(parser.format_help(),
              "usage: info [<torrent-id> ...]\n\nShow torrents\n\n  Tab completion lists matches.\n");
    EXPECT_EQ(parser.format_help_without_epilog(), "usage: info [<torrent-id> ...]\n\nShow torrents\n");
}

// The "  " that starts each wrapped continuation line counts against the width: at width 4,
// "abcdefghij" gives "abcd", then only two letters fit on each following line, and a hyphenated
// word breaks just after a hyphen.
TEST(ArgParserHelp, SplitLinesWrapsEachWrittenLineByItself)
{
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"aaa bbb ccc", 7, {"aaa bbb", "  ccc"}},
        {"first\nsecond", 20, {"first", "second"}},
        {"a\n\nb", 20, {"a", "", "b"}},
        {"  leading blanks stay", 40, {"  leading blanks stay"}},
        {"trailing blank \n  (default UI: *)", 40, {"trailing blank", "  (default UI: *)"}},
        {"abcdefghij", 4, {"abcd", "  ef", "  gh", "  ij"}},
        {"well-known-name", 8, {"well-", "  known-", "  name"}},
    };
    // The formatter is built from the program name alone; split_lines does not depend on any
    // registered arguments.
    const OstrelTextHelpFormatter formatter("prog");
    for (const auto& c : cases) EXPECT_EQ(formatter.split_lines(c.text, c.width), c.lines) << c.text;
}

TEST(ArgParserHelp, HelpOptionPrintsHelpAndExitsWithZero)
{
    ArgParser parser({.prog = "prog"});
    parser.add_argument({"-c"}, {.metavar = "<config>"});
    // -h acts as soon as it is reached: help goes to stdout with status 0 and the later "--bogus"
    // is never reported on stderr.
    const auto outcome = expect_exit([&] { parser.parse_args({"-c", "x", "-h", "--bogus"}); });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, parser.format_help());
    EXPECT_EQ(outcome.err, "");
}

TEST(ArgParserHelp, VersionActionPrintsItsTextOnStdout)
{
    ArgParser parser({.prog = "prog", .add_help = false});
    // The version text is printed exactly as given, with no extra newline added after its own
    // trailing one.
    parser.add_argument({"-V"}, {.action = ArgAction::version, .version = "prog 1.0\nlibtorrent: 2.0\n"});
    const auto outcome = expect_exit([&] { parser.parse_args({"-V"}); });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "prog 1.0\nlibtorrent: 2.0\n");
}

// ----- parsing -----------------------------------------------------------------

ArgParser& common_like(ArgParser& parser)
{
    parser.add_argument({"-c", "--config"}, {.metavar = "<config>"});
    parser.add_argument({"-q", "--quiet"}, {.action = ArgAction::store_true});
    parser.add_argument({"-d", "--do-not-daemonize"}, {.action = ArgAction::store_true});
    // Hidden -f stores false into the same dest as -d, so whichever of the two comes last decides
    // the value.
    parser.add_argument({"-f", "--fork"},
                        {.action = ArgAction::store_false, .hidden = true, .dest = "do_not_daemonize"});
    parser.add_argument({"--logrotate"}, {.nargs = "?", .const_value = "2M", .metavar = "<max-size>"});
    parser.add_argument({"-p", "--port"}, {.type = ArgType::integer});
    parser.add_argument({"-e"}, {.action = ArgAction::append, .dest = "enable"});
    parser.add_argument({"-v"}, {.action = ArgAction::count, .dest = "verbosity"});
    return parser;
}

// Each case names one dest and the value expected there; every case must also leave no
// unrecognized words.
TEST(ArgParserParse, OptionFormsGiveTheirValues)
{
    struct Case {
        std::vector<std::string> args;
        std::string dest;
        Value expected;
    };
    // Among the cases: "--config=a=b" splits at the first "=" only, a lone "-" is taken as a
    // value, "-qc/x" is a flag followed by an option with an attached value, a "?" option followed
    // by an option word takes its const, and an unused append option gives None rather than an
    // empty list.
    const std::vector<Case> cases{
        {{"-c", "/x"}, "config", "/x"},
        {{"-c/x"}, "config", "/x"},
        {{"--config", "/x"}, "config", "/x"},
        {{"--config=/x"}, "config", "/x"},
        {{"--config=a=b"}, "config", "a=b"},
        {{"-c", "-"}, "config", "-"},
        {{"-dq"}, "quiet", true},
        {{"-dq"}, "do_not_daemonize", true},
        {{"-qc/x"}, "config", "/x"},
        {{}, "config", Value()},
        {{}, "quiet", false},
        {{"-d", "-f"}, "do_not_daemonize", false},
        {{}, "logrotate", Value()},
        {{"--logrotate"}, "logrotate", "2M"},
        {{"--logrotate", "5M"}, "logrotate", "5M"},
        {{"--logrotate=1k"}, "logrotate", "1k"},
        {{"--logrotate", "-q"}, "logrotate", "2M"},
        {{"-p", "8080"}, "port", 8080},
        {{"-p", "-1"}, "port", -1},
        {{"-e", "a", "-e", "b"}, "enable", List{"a", "b"}},
        {{}, "enable", Value()},
        {{"-vvv"}, "verbosity", 3},
        {{"-v", "-v"}, "verbosity", 2},
    };
    for (const auto& c : cases) {
        // A fresh parser for each case, so no value set by one case can show up in the next.
        ArgParser parser({.prog = "prog"});
        const auto known = common_like(parser).parse_known_args(c.args);
        EXPECT_EQ(known.options.get(c.dest), c.expected) << ::testing::PrintToString(c.args) << " " << c.dest;
        EXPECT_TRUE(known.remaining.empty()) << ::testing::PrintToString(c.args);
    }
}

// A "+" positional followed by a single one: the last word always goes to path and the "+" list
// takes the rest.
TEST(ArgParserParse, PositionalsShareTheWords)
{
    struct Case {
        std::vector<std::string> args;
        Value torrent_ids;
        Value path;
    };
    // "--" ends option parsing so "-b" is taken as a word, and "-5" is taken as a positional word
    // as well.
    const std::vector<Case> cases{
        {{"a", "b", "c"}, List{"a", "b"}, "c"},
        {{"a", "b"}, List{"a"}, "b"},
        {{"a", "--", "-b"}, List{"a"}, "-b"},
        {{"-5", "x"}, List{"-5"}, "x"},
    };
    for (const auto& c : cases) {
        ArgParser parser({.prog = "move"});
        parser.add_argument({"torrent_ids"}, {.nargs = "+", .metavar = "<torrent-id>"});
        parser.add_argument({"path"}, {.metavar = "<path>"});
        const auto options = parser.parse_args(c.args);
        EXPECT_EQ(options.get("torrent_ids"), c.torrent_ids) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.get("path"), c.path) << ::testing::PrintToString(c.args);
    }
}

// Absent optional positionals: "?" gives its default_value and "*" gives an empty list, unlike an
// append option, which stays None.
TEST(ArgParserParse, OptionalPositionalsTakeTheirDefaults)
{
    ArgParser parser({.prog = "connect"});
    parser.add_argument({"host"}, {.metavar = "<host[:port]>"});
    parser.add_argument({"username"}, {.nargs = "?", .default_value = "", .metavar = "<username>"});
    parser.add_argument({"torrents"}, {.nargs = "*", .metavar = "<torrent>"});

    const auto only_host = parser.parse_args({"localhost"});
    EXPECT_EQ(only_host.get("username"), "");
    EXPECT_EQ(only_host.get("torrents"), List{});
    const auto all = parser.parse_args({"localhost", "me", "a", "b"});
    EXPECT_EQ(all.get("username"), "me");
    EXPECT_EQ(all.get("torrents"), (List{"a", "b"}));
}

// A command word, then a list that may be empty: the list's words may come
// before, after or around the options.
TEST(ArgParserParse, EmptyablePositionalsTakeTheWordsAfterOptions)
{
    struct Case {
        std::vector<std::string> args;
        Value ids;
        bool verbose;
    };
    // The list's words are collected whether they come before, after or on both sides of -v.
    const std::vector<Case> cases = {
        {{"info"}, List{}, false},
        {{"info", "-v"}, List{}, true},
        {{"info", "-v", "abc"}, List{"abc"}, true},
        {{"info", "abc", "-v"}, List{"abc"}, true},
        {{"info", "-v", "a", "b"}, (List{"a", "b"}), true},
    };
    for (const auto& c : cases) {
        ArgParser parser({.prog = "info"});
        parser.add_argument({"command"}, {});
        parser.add_argument({"-v"}, {.action = ArgAction::store_true});
        parser.add_argument({"torrent_ids"}, {.nargs = "*", .metavar = "<torrent-id>"});
        const auto options = parser.parse_args(c.args);
        EXPECT_EQ(options.get("torrent_ids"), c.ids) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.get_bool("v"), c.verbose) << ::testing::PrintToString(c.args);
    }

    // An optional positional after an option still gets the following word: "me" goes to username,
    // not to the unknowns.
    ArgParser connect({.prog = "connect"});
    connect.add_argument({"host"}, {});
    connect.add_argument({"-q"}, {.action = ArgAction::store_true});
    connect.add_argument({"username"}, {.nargs = "?", .default_value = ""});
    const auto options = connect.parse_args({"localhost", "-q", "me"});
    EXPECT_EQ(options.get("username"), "me");
}

// Once the "..." positional takes its first word, every later word is its own, even "-h"; "-d"
// comes before that word and stays unknown.
TEST(ArgParserParse, RemainderTakesEverythingFromItsFirstWord)
{
    ArgParser parser({.prog = "ostrel console", .add_help = false});
    parser.add_argument({"-c"}, {});
    parser.add_argument({"ui_args"}, {.nargs = "..."});
    const auto known = parser.parse_known_args({"-c", "/x", "-d", "host", "info", "-h"});
    EXPECT_EQ(known.options.get("c"), "/x");
    // An unknown option before the first word is not the remainder's.
    EXPECT_EQ(known.options.get("ui_args"), (List{"host", "info", "-h"}));
    EXPECT_EQ(known.remaining, std::vector<std::string>{"-d"});
}

// Unknown words come back in the order given, including a stray positional and "--also=1" kept
// whole, while the known -c still takes "/x".
TEST(ArgParserParse, UnknownArgumentsAreAnsweredInOrder)
{
    ArgParser parser({.prog = "prog"});
    common_like(parser);
    const auto known = parser.parse_known_args({"--unknown", "-c", "/x", "extra", "-z", "--also=1"});
    EXPECT_EQ(known.options.get("config"), "/x");
    EXPECT_EQ(known.remaining, (std::vector<std::string>{"--unknown", "extra", "-z", "--also=1"}));
}

// The integer option's choices are checked against the converted value, and its error message
// lists integers without quotes.
TEST(ArgParserParse, ChoicesAreCheckedAfterConversion)
{
    ArgParser parser({.prog = "debug", .add_help = false});
    parser.add_argument({"state"}, {.choices = {"on", "off"}, .metavar = "<on|off>"});
    parser.add_argument({"-n"}, {.type = ArgType::integer, .choices = {1, 2}});
    EXPECT_EQ(parser.parse_args({"on", "-n", "2"}).get("n"), 2);

    // Usage errors end with status 2.
    const auto outcome = expect_exit([&] { parser.parse_args({"-n", "3", "on"}); });
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("debug: error: argument -n: invalid choice: 3 (choose from 1, 2)\n"), std::string::npos);
}

// Each case fails a different check; the fixed usage line in the expected text shows that
// optionals are listed first, a required option without brackets, and positionals last.
TEST(ArgParserParse, UsageErrorsPrintUsageAndExitWithTwo)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A flag given an attached value is refused as "ignored explicit argument", options are named
    // in messages by all their strings joined with "/", a positional by its metavar, and the
    // required check runs only after all words were read.
    const std::vector<Case> cases{
        {{"-x", "1", "--bogus", "b"}, "unrecognized arguments: --bogus"},
        {{"-x", "1", "-c"}, "argument -c/--config: expected one argument"},
        {{"-x", "1", "-qz"}, "argument -q/--quiet: ignored explicit argument 'z'"},
        {{"-x", "1", "--quiet=yes"}, "argument -q/--quiet: ignored explicit argument 'yes'"},
        {{"-x", "1", "-p", "80x"}, "argument -p/--port: invalid int value: '80x'"},
        {{"-x", "1", "y"}, "argument <x>: invalid choice: 'y' (choose from 'a', 'b')"},
        {{"a"}, "the following arguments are required: -x"},
    };
    for (const auto& c : cases) {
        // add_help is false so the usage line holds only the options registered below.
        ArgParser parser({.prog = "prog", .add_help = false});
        parser.add_argument({"-c", "--config"}, {.metavar = "<config>"});
        parser.add_argument({"-q", "--quiet"}, {.action = ArgAction::store_true});
        parser.add_argument({"-p", "--port"}, {.type = ArgType::integer, .metavar = "<port>"});
        parser.add_argument({"x"}, {.nargs = "?", .choices = {"a", "b"}, .metavar = "<x>"});
        parser.add_argument({"-x"}, {.required = true, .metavar = "<need>", .dest = "need"});
        const auto outcome = expect_exit([&] { parser.parse_args(c.args); });
        EXPECT_EQ(outcome.status, 2) << ::testing::PrintToString(c.args);
        // The whole of stderr is the usage line followed by "prog: error: " and the message;
        // stdout stays empty.
        EXPECT_EQ(outcome.err,
                  "usage: prog [-c <config>] [-q] [-p <port>] -x <need> [<x>]\nprog: error: " + c.message + "\n")
            << ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.out, "");
    }
}

// Console commands keep running after -h and turn usage errors into their
// own failures; the parser must go along with both.
class NonExitingParser : public ArgParser {
public:
    using ArgParser::ArgParser;
    // Set when exit is called, so a test can see that -h was handled.
    bool exited = false;
    // Returning instead of ending lets parse_args carry on after printing help.
    void exit(int, const std::string&) override { exited = true; }
    // Throwing replaces the usual report: the test below finds nothing written to stderr.
    void error(const std::string& message) override { throw std::runtime_error(message); }
};

// With the overrides, -h prints help and parsing goes on to fill ids; a missing "+" positional
// then reaches error and throws.
TEST(ArgParserParse, OverriddenExitAndErrorTakeOver)
{
    NonExitingParser parser({.prog = "pause"});
    parser.add_argument({"ids"}, {.nargs = "+"});
    {
        test::StreamCapture out(std::cout);
        const auto options = parser.parse_args({"-h", "a"});
        EXPECT_TRUE(parser.exited);
        EXPECT_EQ(options.get("ids"), List{"a"});
        EXPECT_EQ(out.text(), parser.format_help());
    }
    test::StreamCapture err(std::cerr);
    EXPECT_THROW(parser.parse_args({}), std::runtime_error);
    EXPECT_EQ(err.text(), "");
}

// Each misuse is refused when the argument is added, not when parsing: a second --help beside the
// automatic one, nargs on a store_true flag, required on a positional, store_const with no const,
// and a second add_subparsers.
TEST(ArgParserParse, MisusedArgumentsAreRefusedWhenAdded)
{
    ArgParser parser({.prog = "prog"});
    EXPECT_THROW(parser.add_argument({"--help"}), std::logic_error);
    EXPECT_THROW(parser.add_argument({"-q"}, {.action = ArgAction::store_true, .nargs = "?"}), std::logic_error);
    EXPECT_THROW(parser.add_argument({"x"}, {.required = true}), std::logic_error);
    EXPECT_THROW(parser.add_argument({"-k"}, {.action = ArgAction::store_const}), std::logic_error);
    parser.add_subparsers();
    EXPECT_THROW(parser.add_subparsers(), std::logic_error);
}

// ----- sub-commands --------------------------------------------------------------

// The UI launcher's shape: common options, then an interface name whose own
// parser takes every remaining word.
struct Launcher {
    // Parser with a -c option and a sub-command per interface; the chosen name is stored under
    // selected_ui.
    ArgParser parser{{.prog = "ostrel"}};
    SubParsers* uis = nullptr;

    Launcher()
    {
        parser.add_argument({"-c", "--config"}, {.metavar = "<config>"});
        // Keeps a pointer to the sub-parsers so tests can reach them after construction.
        uis = &parser.add_subparsers({.dest = "selected_ui"});
        for (const char* name : {"console", "gtk", "web"}) {
            // add_help is false and the only argument is a "..." remainder, so from the
            // interface's first word on, "-h" included, everything goes to ui_args.
            ArgParser& ui = uis->add_parser(name, {.help = "", .add_help = false});
            ui.add_argument({"ui_args"}, {.nargs = "..."});
        }
    }
};

// The top parser reads -c before the interface name; the interface parser's unknown "-d" is
// appended after the top parser's own "--weird".
TEST(ArgParserSubcommands, SubcommandTakesItsWordsAndUnknownsGoBack)
{
    Launcher launcher;
    const auto known = launcher.parser.parse_known_args({"--weird", "-c", "/x", "console", "-d", "host", "info"});
    EXPECT_EQ(known.options.get("selected_ui"), "console");
    EXPECT_EQ(known.options.get("config"), "/x");
    // What the interface's parser did not know follows this parser's unknowns.
    EXPECT_EQ(known.options.get("ui_args"), (List{"host", "info"}));
    EXPECT_EQ(known.remaining, (std::vector<std::string>{"--weird", "-d"}));

    ArgParser commands({.prog = "ostrel-console", .add_help = false});
    // A second layout: a sub-command with its own options and a "+" positional, whose unknown "-x"
    // is also handed back.
    ArgParser& add = commands.add_subparsers({.dest = "command"}).add_parser("add");
    add.add_argument({"-p", "--path"}, {});
    add.add_argument({"torrents"}, {.nargs = "+"});
    const auto add_known = commands.parse_known_args({"add", "-x", "-p", "/dl", "a.torrent"});
    EXPECT_EQ(add_known.options.get("command"), "add");
    EXPECT_EQ(add_known.options.get("path"), "/dl");
    EXPECT_EQ(add_known.options.get("torrents"), List{"a.torrent"});
    EXPECT_EQ(add_known.remaining, std::vector<std::string>{"-x"});
}

// An unknown sub-command name is a choice error under the dest name, listing the names in the
// order they were added.
TEST(ArgParserSubcommands, UnknownSubcommandIsAUsageError)
{
    Launcher launcher;
    const auto outcome = expect_exit([&] { launcher.parser.parse_args({"nope"}); });
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("ostrel: error: argument selected_ui: invalid choice: 'nope' (choose from 'console', "
                               "'gtk', 'web')\n"),
              std::string::npos);
}

// find_subcommand gives an index into args, or -1 when no sub-command name is present or the
// parser has no sub-commands.
TEST(ArgParserSubcommands, FindSubcommandAnswersThePositionOfTheLastAddedName)
{
    struct Case {
        std::vector<std::string> args;
        int position;
    };
    // With several names present, the answer here is 2, where the first "gtk" stands, not 0, where
    // "console" stands.
    const std::vector<Case> cases{
        {{"-c", "/x", "console", "info"}, 2},
        {{"-c", "/x"}, -1},
        {{}, -1},
        {{"console", "x", "gtk", "console", "gtk"}, 2},
    };
    Launcher launcher;
    for (const auto& c : cases)
        EXPECT_EQ(launcher.parser.find_subcommand(c.args), c.position) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ArgParser({.prog = "plain"}).find_subcommand({"console"}), -1);
}

TEST(ArgParserSubcommands, SetDefaultSubparserInsertsOnlyWhenNeeded)
{
    // Words whose presence stops the default sub-command from being inserted.
    const std::vector<std::string> abort_options{"-h", "--help", "-v", "-V", "--version"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> after;
        std::vector<std::string> aborts;
    };
    // With no sub-command name and no abort option the default goes to the front; an abort option
    // leaves args as they are and is returned in the order found; a named sub-command leaves args
    // as they are and abort options after it are still returned.
    const std::vector<Case> cases{
        {{"-c", "/cfg"}, {"gtk", "-c", "/cfg"}, {}},
        {{}, {"gtk"}, {}},
        {{"console", "-c", "/cfg"}, {"console", "-c", "/cfg"}, {}},
        {{"-c", "/cfg", "-V", "-h"}, {"-c", "/cfg", "-V", "-h"}, {"-V", "-h"}},
        {{"console", "-h"}, {"console", "-h"}, {"-h"}},
    };
    Launcher launcher;
    for (const auto& c : cases) {
        auto args = c.args;
        EXPECT_EQ(launcher.parser.set_default_subparser(args, "gtk", abort_options), c.aborts)
            << ::testing::PrintToString(c.args);
        EXPECT_EQ(args, c.after) << ::testing::PrintToString(c.args);
    }
}

// Arguments of a parent parser, in its named group, are both parsed and shown in the help of the
// parser built from it.
TEST(ArgParserSubcommands, ParentsLendTheirArgumentsAndGroups)
{
    ArgParser common({.prog = "ostrel-console", .add_help = false});
    common.add_argument_group("Common Options")
        .add_argument({"-c", "--config"}, {.help = "Config", .metavar = "<config>"});

    ArgParser commands({.prog = "ostrel-console", .add_help = false, .parents = {&common}});
    commands.add_subparsers({.dest = "command"}).add_parser("info");
    const auto options = commands.parse_args({"-c", "/x", "info"});
    EXPECT_EQ(options.get("config"), "/x");
    EXPECT_EQ(options.get("command"), "info");
    EXPECT_NE(commands.format_help().find("Common Options:\n  -c, --config <config>"), std::string::npos);
}

// get_string and get_int give nullopt for None or a missing key, get_bool is false for an empty
// string, None or a missing key, get_strings is empty for None, and only plain get throws for a
// missing key.
TEST(ParsedArgs, TypedGettersReadValuesAsConditionsWould)
{
    ParsedArgs options;
    options.set("name", "x");
    options.set("none", Value());
    options.set("port", 58846);
    options.set("empty", "");
    options.set("list", List{"a", "b"});
    EXPECT_EQ(options.get_string("name"), "x");
    EXPECT_EQ(options.get_string("none"), std::nullopt);
    EXPECT_EQ(options.get_int("port"), 58846);
    EXPECT_EQ(options.get_int("missing"), std::nullopt);
    EXPECT_TRUE(options.get_bool("name"));
    EXPECT_FALSE(options.get_bool("empty"));
    EXPECT_FALSE(options.get_bool("none"));
    EXPECT_FALSE(options.get_bool("missing"));
    EXPECT_EQ(options.get_strings("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(options.get_strings("none").empty());
    EXPECT_THROW(options.get("missing"), std::out_of_range);
}

}  // namespace
}  // namespace ostrel
