// The action commands without a real daemon: the arguments each command
// takes, the daemon calls each sends (against an in-process scripted
// daemon), the paths typed as arguments ("~", "file:" URLs) and the move
// command's own completion of local folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/command_paths.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

namespace fs = std::filesystem;

// Builds a fresh parser from create_parser on every call, so no parse state carries between cases,
// and puts the command's own name in front of the words so each test lists only the arguments
// after it.
ParsedArgs parse(const std::shared_ptr<BaseCommand>& command, std::vector<std::string> words)
{
    words.insert(words.begin(), command->name());
    return command->create_parser()->parse_args(words);
}

// --- arguments -------------------------------------------------------------

TEST(ActionCommandArguments, NamesAliasesAndUsage)
{
    // A nullopt usage means usage() is expected to return no text at all; given strings are
    // compared verbatim, so resume's leading "Usage: " is part of what is checked.
    struct Case {
        std::shared_ptr<BaseCommand> command;
        std::string name_with_alias;
        std::optional<std::string> usage;
    };
    const Case cases[] = {
        {make_add_command(), "add", std::nullopt},
        {make_move_command(), "move", std::nullopt},
        {make_pause_command(), "pause", "pause [ * | <torrent-id> [<torrent-id> ...] ]"},
        {make_resume_command(), "resume", "Usage: resume [ * | <torrent-id> [<torrent-id> ...] ]"},
        {make_recheck_command(), "recheck", "recheck [ * | <torrent-id> [<torrent-id> ...] ]"},
        {make_update_tracker_command(), "update_tracker/reannounce",
         "update_tracker [ * | <torrent-id> [<torrent-id> ...] ]"},
        {make_plugin_command(), "plugin", std::nullopt},
        {make_rm_command(), "rm/del", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name_with_alias);
        // The name and each alias are joined with "/", as in "rm/del" and
        // "update_tracker/reannounce".
        EXPECT_EQ(c.command->name_with_alias(), c.name_with_alias);
        EXPECT_EQ(c.command->usage(), c.usage);
    }
}

// Each command that takes torrent ids keeps its patterns verbatim and in order, "*" and a word
// with a space included, and refuses an empty list because at least one pattern is required.
TEST(ActionCommandArguments, TorrentIdCommandsNeedAtLeastOnePattern)
{
    for (const auto& command : {make_pause_command(), make_resume_command(), make_recheck_command(),
                                make_update_tracker_command(), make_rm_command()}) {
        SCOPED_TRACE(command->name());
        EXPECT_EQ(parse(command, {"*", "ab*", "c d"}).get_strings("torrent_ids"),
                  (std::vector<std::string>{"*", "ab*", "c d"}));
        EXPECT_THROW(parse(command, {}), OptionParserError);
    }
}

TEST(ActionCommandArguments, AddTakesPathsAndOneOrMoreTorrents)
{
    const auto add = make_add_command();
    // With only a torrent given, both folder options are absent rather than empty strings.
    const ParsedArgs bare = parse(add, {"a.torrent"});
    EXPECT_FALSE(bare.get_string("path"));
    EXPECT_FALSE(bare.get_string("move_completed_path"));
    EXPECT_EQ(bare.get_strings("torrents"), std::vector<std::string>{"a.torrent"});

    const ParsedArgs full = parse(add, {"-p", "~/dl", "--move-path", "/done", "a.torrent", "magnet:?xt=x", "b"});
    EXPECT_EQ(full.get_string("path"), "~/dl");
    EXPECT_EQ(full.get_string("move_completed_path"), "/done");
    EXPECT_EQ(full.get_strings("torrents"), (std::vector<std::string>{"a.torrent", "magnet:?xt=x", "b"}));
    // The "--path=/x" form and the attached "-m/y" form parse like their spaced forms; only the
    // move path is checked here.
    EXPECT_EQ(parse(add, {"--path=/x", "-m/y", "t"}).get_string("move_completed_path"), "/y");

    // "/x" is taken as the value of -p, which leaves no torrent, and at least one is required.
    EXPECT_THROW(parse(add, {"-p", "/x"}), OptionParserError);
}

TEST(ActionCommandArguments, MoveTakesIdsThenOnePath)
{
    const auto move = make_move_command();
    // The last positional word is the path and every word before it is an id, so a single word
    // leaves no id and the parse fails.
    const ParsedArgs options = parse(move, {"ab*", "cd", "/new/place"});
    EXPECT_EQ(options.get_strings("torrent_ids"), (std::vector<std::string>{"ab*", "cd"}));
    EXPECT_EQ(options.get_string("path"), "/new/place");
    EXPECT_THROW(parse(move, {"/only/a/path"}), OptionParserError);
}

TEST(ActionCommandArguments, RmFlags)
{
    const auto rm = make_rm_command();
    const ParsedArgs plain = parse(rm, {"x"});
    EXPECT_FALSE(plain.get_bool("confirm"));
    EXPECT_FALSE(plain.get_bool("remove_data"));
    // Flags may come in any order before the ids, and the long and short spellings set the same
    // value.
    const ParsedArgs both = parse(rm, {"--remove_data", "-c", "x", "y"});
    EXPECT_TRUE(both.get_bool("confirm"));
    EXPECT_TRUE(both.get_bool("remove_data"));
    EXPECT_EQ(both.get_strings("torrent_ids"), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(parse(rm, {"--confirm", "x"}).get_bool("confirm"));
}

TEST(ActionCommandArguments, PluginOptions)
{
    const auto plugin = make_plugin_command();
    // Every plugin option is optional, so an empty line parses with all flags false, no names and
    // no install file.
    const ParsedArgs none = parse(plugin, {});
    for (const char* flag : {"list", "show", "reload"}) EXPECT_FALSE(none.get_bool(flag)) << flag;
    EXPECT_TRUE(none.get_strings("enable").empty());
    EXPECT_FALSE(none.get_string("install"));

    // -e takes one or more values, each kept whole ("A b" stays one name), while -d and -i take
    // what follows them.
    const ParsedArgs given = parse(plugin, {"-l", "-s", "-r", "-e", "A b", "c", "-d", "D", "-i", "x.egg"});
    for (const char* flag : {"list", "show", "reload"}) EXPECT_TRUE(given.get_bool(flag)) << flag;
    EXPECT_EQ(given.get_strings("enable"), (std::vector<std::string>{"A b", "c"}));
    EXPECT_EQ(given.get_strings("disable"), std::vector<std::string>{"D"});
    EXPECT_EQ(given.get_string("install"), "x.egg");

    // -e and -i with nothing after them fail to parse rather than yielding an empty value.
    EXPECT_THROW(parse(plugin, {"-e"}), OptionParserError);
    EXPECT_THROW(parse(plugin, {"-i"}), OptionParserError);
}

// --- paths -----------------------------------------------------------------

TEST(CommandPaths, ExpandPathResolvesHomeAndTheWorkingFolder)
{
    // HOME is pointed at a scratch folder so the "~" cases do not depend on the real home of
    // whoever runs the tests.
    test::TempDir dir;
    test::ScopedEnv home("HOME", (dir / "home").string());
    const fs::path cwd = fs::current_path();
    struct Case {
        std::string typed;
        fs::path expected;
    };
    // "." and ".." are collapsed, doubled and trailing slashes dropped ("~/a/../b/" becomes
    // home/b), relative and empty input are joined to the working folder, a "~" inside a name is
    // plain text, and an unknown "~user" is taken as a relative name; "~root" relies on the
    // system's user database giving /root.
    const Case cases[] = {
        {"~", dir / "home"},
        {"~/", dir / "home"},
        {"~/a/../b/", dir / "home" / "b"},
        {"/abs/./x//y/", "/abs/x/y"},
        {"/", "/"},
        {"rel/x", cwd / "rel" / "x"},
        {"", cwd},
        {"a~b", cwd / "a~b"},
        {"~no-such-user-here/x", cwd / "~no-such-user-here" / "x"},
        {"~root/x", "/root/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand_path(c.typed), c.expected) << c.typed;
}

// The box holds two folders, one of them hidden, and two files; completion results come sorted by
// name, so "fig" comes before "file.txt" because 'g' sorts before 'l'.
TEST(MoveCompletion, ListsFoldersFilesAndPrefixes)
{
    test::TempDir dir;
    fs::create_directories(dir / "box" / "inner");
    fs::create_directories(dir / "box" / ".hidden");
    std::ofstream(dir / "box" / "file.txt") << "x";
    std::ofstream(dir / "box" / "fig") << "x";
    const std::string box = (dir / "box").string();
    const auto move = make_move_command();
    struct Case {
        std::string typed;
        std::vector<std::string> expected;
    };
    // The hidden folder is offered only when the typed prefix itself starts with "."; a prefix
    // that matches nothing, or a path through a folder that does not exist, gives an empty list.
    const Case cases[] = {
        // An existing folder: its visible entries, folders marked.
        {box, {box + "/fig", box + "/file.txt", box + "/inner/"}},
        {box + "/", {box + "/fig", box + "/file.txt", box + "/inner/"}},
        // A name not there yet: its folder's entries that begin with it.
        {box + "/fi", {box + "/fig", box + "/file.txt"}},
        {box + "/.h", {box + "/.hidden/"}},
        {box + "/in", {box + "/inner/"}},
        // An existing file: its neighbours beginning with its name.
        {box + "/fig", {box + "/fig"}},
        {box + "/nothing", {}},
        {box + "/nowhere/x", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(move->complete(c.typed), c.expected) << c.typed;
}

// --- daemon calls ----------------------------------------------------------

const std::string ACTION_COMMANDS_ID_A = std::string(40, 'a');
const std::string ACTION_COMMANDS_ID_B = "ab" + std::string(38, '1');
const std::string ACTION_COMMANDS_ID_C = std::string(40, 'c');

// Runs a real console over a client in standalone mode whose daemon is scripted in process, so
// each test sees exactly which calls a command line sends.
class ActionCommandCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Session state and statuses give the console its cache of three named torrents to match
        // patterns against; the plugin lists serve the plugin command, and any other call is
        // answered with an empty Value.
        daemon.responder = [](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_session_state")
                return Value(List{ACTION_COMMANDS_ID_A, ACTION_COMMANDS_ID_B, ACTION_COMMANDS_ID_C});
            if (call.method == "core.get_torrents_status")
                return Value(Map{{ACTION_COMMANDS_ID_A, Map{{"name", "alpha"}}},
                                 {ACTION_COMMANDS_ID_B, Map{{"name", "beta ab"}}},
                                 {ACTION_COMMANDS_ID_C, Map{{"name", "ab gamma"}}}});
            if (call.method == "core.get_available_plugins") return Value(List{"Sampler", "Other Thing"});
            if (call.method == "core.get_enabled_plugins") return Value(List{"Sampler"});
            if (call.method == "core.remove_torrents") return Value(List{});
            return Value();
        };
        // The client must be running over the scripted daemon before the console is built, and the
        // start only completes once settle has run the loop.
        ui::client().start_standalone(daemon.factory());
        console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
        const auto started = component::start({"ConsoleUI"});
        settle();
        ASSERT_TRUE(started.is_ready());
    }

    void TearDown() override
    {
        // The console is destroyed first, while the client it was built over is still running.
        console.reset();
        ui::client().stop_standalone();
    }

    void settle()
    {
        // run_ready returns how many tasks it ran, so looping until it returns zero also runs
        // every continuation those tasks queued.
        while (vl.loop.run_ready() > 0) {
        }
    }

    // The calls the command line made, as (method, arguments).
    std::vector<std::pair<std::string, List>> run(const std::string& line)
    {
        // Only calls recorded after this mark belong to the line, so calls made during set-up or
        // by earlier lines are left out.
        const std::size_t mark = daemon.calls.size();
        Commander commander(console->commands());
        commander.do_command(line);
        settle();
        std::vector<std::pair<std::string, List>> made;
        for (std::size_t i = mark; i < daemon.calls.size(); ++i)
            made.emplace_back(daemon.calls[i].method, daemon.calls[i].args);
        return made;
    }

    test::TempConfigDir config;
    test::VirtualLoop vl;
    test::ScriptedDaemon daemon;
    LogStream log_stream;
    std::unique_ptr<ConsoleUI> console;
};

TEST_F(ActionCommandCalls, EachCommandSendsWhatItsPatternsAndOptionsSay)
{
    using Calls = std::vector<std::pair<std::string, List>>;
    // Cache order is A, B, C, the order the session state lists them.
    const List all{ACTION_COMMANDS_ID_A, ACTION_COMMANDS_ID_B, ACTION_COMMANDS_ID_C};
    // The arguments of a call whose one argument is a list of ids.
    const auto ids = [](List list) { return List{Value(std::move(list))}; };
    struct Case {
        std::string line;
        Calls calls;
    };
    // "pause *gamma alpha ab*" gives C, A, then B and C again: each pattern's matches are appended
    // in turn and duplicates are kept. "pause nothing" sends no call, while "update_tracker
    // nothing" still sends an empty list. The second argument of remove_torrents is the
    // remove_data flag. Plugin names match case-insensitively against the daemon's list, are sent
    // with the daemon's spelling in argument order, and unknown names are dropped; -d checks the
    // enabled list, so "other thing" gets no disable call, and -l adds no daemon call.
    const Case cases[] = {
        // "*" stands for the session, not for every torrent.
        {"pause *", {{"core.pause_session", {}}}},
        {"resume *", {{"core.resume_session", {}}}},
        // Patterns in the order given, each one's matches in cache order.
        {"pause *gamma alpha ab*",
         {{"core.pause_torrent",
           ids({ACTION_COMMANDS_ID_C, ACTION_COMMANDS_ID_A, ACTION_COMMANDS_ID_B, ACTION_COMMANDS_ID_C})}}},
        {"resume alpha", {{"core.resume_torrent", ids({ACTION_COMMANDS_ID_A})}}},
        {"pause nothing", {}},
        {"recheck *", {{"core.force_recheck", ids(all)}}},
        {"recheck beta*", {{"core.force_recheck", ids({ACTION_COMMANDS_ID_B})}}},
        {"recheck nothing", {}},
        {"reannounce *", {{"core.force_reannounce", ids(all)}}},
        {"update_tracker nothing", {{"core.force_reannounce", ids({})}}},
        {"rm alpha", {}},
        {"rm -c alpha", {{"core.remove_torrents", {List{ACTION_COMMANDS_ID_A}, false}}}},
        {"del --remove_data --confirm alpha", {{"core.remove_torrents", {List{ACTION_COMMANDS_ID_A}, true}}}},
        // Then where the data is, to report only what happened.
        {"move alpha '/new place'",
         {{"core.move_storage", {List{ACTION_COMMANDS_ID_A}, "/new place"}},
          {"core.get_torrents_status",
           {Map{{"id", List{ACTION_COMMANDS_ID_A}}}, List{"state", "download_location", "message"}}}}},
        {"plugin -r -l", {{"core.rescan_plugins", {}}}},
        {"plugin -e sAMPLER nothing 'other thing'",
         {{"core.get_available_plugins", {}},
          {"core.enable_plugin", {"Sampler"}},
          {"core.enable_plugin", {"Other Thing"}}}},
        {"plugin -e nothing", {{"core.get_available_plugins", {}}}},
        {"plugin -d SAMPLER 'other thing'", {{"core.get_enabled_plugins", {}}, {"core.disable_plugin", {"Sampler"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line), c.calls) << c.line;
}

TEST_F(ActionCommandCalls, AddSendsTheFileWithItsOptionsAndReportsEachAnswer)
{
    // The file name contains a space, and the first argument of the add call is only the file's
    // name, not its folder.
    const fs::path file = config / "some file.torrent";
    std::ofstream(file, std::ios::binary) << std::string("d4:info\0de", 11);
    // The typed "/dl/" is sent as "/dl" and "/x/../done" as "/done", and giving -m also sends
    // move_completed as true.
    const Map options{{"download_location", "/dl"}, {"move_completed", true}, {"move_completed_path", "/done"}};
    const auto calls = run("add -p /dl/ -m /x/../done '" + file.string() + "'");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              (std::pair<std::string, List>{"core.add_torrent_file_async",
                                            {"some file.torrent", base64_encode(test::read_file(file)), options}}));

    // Answers: an id, nothing (already there), a failure; in that order.
    daemon.responder = [](const test::ScriptedDaemon::Call&) -> std::optional<Value> { return std::nullopt; };
    const std::size_t mark = console->events().size();
    Commander commander(console->commands());
    const Pending<Value> done =
        commander.do_command("add '" + file.string() + "' '" + file.string() + "' '" + file.string() + "'");
    settle();
    // calls_to also returns the add from the first line, which the earlier responder answered with
    // an empty Value, so the three new calls are entries 1 to 3.
    const auto pending = daemon.calls_to("core.add_torrent_file_async");
    ASSERT_EQ(pending.size(), 4u);
    // The command is not done while any of its adds is still unanswered.
    EXPECT_FALSE(done.is_ready());
    Pending<Value>(pending[1].result).resolve(Value(ACTION_COMMANDS_ID_A));
    Pending<Value>(pending[2].result).resolve(Value());
    Pending<Value>(pending[3].result).reject(Failure(AddTorrentError("{!red!}bad torrent")));
    settle();
    EXPECT_TRUE(done.is_ready());
    // Each file is announced once before the answers, its path passed through escape_markup; the
    // outcomes follow in the order answered, and the failure's own markup is escaped as well.
    const std::vector<std::string> attempt(3, "{!info!}Attempting to add torrent: " + escape_markup(file.string()));
    std::vector<std::string> expected = attempt;
    expected.push_back("{!success!}Torrent added!");
    expected.push_back("{!error!}Torrent was not added: Already in session");
    expected.push_back("{!error!}Torrent was not added: " + escape_markup("{!red!}bad torrent"));
    EXPECT_EQ(std::vector<std::string>(console->events().begin() + static_cast<std::ptrdiff_t>(mark),
                                       console->events().end()),
              expected);
}

// A move is reported as the daemon tells it ended: while the data is on its
// way the torrent is "Moving", and its next state and folder say whether it
// arrived.
TEST_F(ActionCommandCalls, MoveReportsWhereTheDataEndedUp)
{
    // Builds a status answer for torrent A alone, carrying the three fields the move command asks
    // for.
    const auto status = [](const std::string& state, const std::string& location, const std::string& message = "OK") {
        return Value(
            Map{{ACTION_COMMANDS_ID_A, Map{{"state", state}, {"download_location", location}, {"message", message}}}});
    };
    struct Case {
        const char* what;
        std::optional<Failure> refused;
        std::vector<Value> looks;
        // The state the event tells once the first look saw "Moving".
        std::optional<std::string> event;
        std::string written;
        bool moved;
        // The event comes while the first look is still on its way: a small
        // move can end before the status that shows it "Moving" is answered.
        bool event_before_first_look = false;
    };
    // The second look's "/new/" still counts as the typed "/new", so the move is reported as done.
    // When the first look already shows the old state there is no event to wait for, and the
    // report names where the data is. A refusal of move_storage ends the command with the daemon's
    // text and no status lookups.
    const Case cases[] = {
        {"moved",
         std::nullopt,
         {status("Moving", "/old"), status("Seeding", "/new/")},
         "Seeding",
         "Moved \"alpha\" to /new",
         true},
        {"the engine failed",
         std::nullopt,
         {status("Moving", "/old"), status("Error", "/old", "Failed to move download folder: No space left")},
         "Error",
         "{!error!}Could not move \"alpha\" to /new: Failed to move download folder: No space left",
         false},
        {"moved before the first look came back",
         std::nullopt,
         {status("Moving", "/old"), status("Seeding", "/new/")},
         "Seeding",
         "Moved \"alpha\" to /new",
         true,
         true},
        {"it never moved",
         std::nullopt,
         {status("Seeding", "/old")},
         std::nullopt,
         "{!error!}Could not move \"alpha\" to /new: its data is in /old",
         false},
        {"the daemon refused",
         Failure(OstrelError("torrent alpha: /new could not be created")),
         {},
         std::nullopt,
         "{!error!}Could not move \"alpha\" to /new: torrent alpha: /new could not be created",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Value> looks = c.looks;
        // The fixture's responder is kept so calls other than the move lookups are still answered,
        // and it is put back at the end of each case.
        const auto answer = daemon.responder;
        // The lambda captures this case and its looks by reference, which is why the saved
        // responder is restored before they go out of scope.
        daemon.responder = [&](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.move_storage") return std::nullopt;
            // Only lookups asking for exactly these three fields are the move's own; each takes
            // the next scripted look.
            if (call.method == "core.get_torrents_status" && call.args.size() == 2 &&
                call.args[1] == Value(List{"state", "download_location", "message"})) {
                // In the early-event case the first lookup is left unanswered so the state event
                // can arrive before it; it is answered by hand below.
                if (c.event_before_first_look && looks.size() == c.looks.size()) return std::nullopt;
                Value look = looks.front();
                looks.erase(looks.begin());
                return look;
            }
            return answer(call);
        };
        const std::size_t mark = console->events().size();
        Commander commander(console->commands());
        const Pending<Value> done = commander.do_command("move alpha /new");
        settle();
        // move_storage was left pending by the responder, so the test decides here whether the
        // daemon accepts or refuses it.
        Pending<Value> asked(daemon.calls_to("core.move_storage").back().result);
        if (c.refused)
            asked.reject(*c.refused);
        else
            asked.resolve(Value());
        settle();
        if (c.event_before_first_look) {
            // The event says the torrent reached its next state before the status showing "Moving"
            // is answered; the first look then still shows "Moving", and the report must follow
            // the event.
            daemon.emit("TorrentStateChangedEvent", {ACTION_COMMANDS_ID_A, *c.event});
            settle();
            Value look = looks.front();
            looks.erase(looks.begin());
            Pending<Value> first_look(daemon.calls_to("core.get_torrents_status").back().result);
            first_look.resolve(look);
            settle();
        } else if (c.event) {
            // After a first look of "Moving" the command has to wait for the state event before it
            // can report.
            EXPECT_FALSE(done.is_ready()) << "reported while the data was on its way";
            daemon.emit("TorrentStateChangedEvent", {ACTION_COMMANDS_ID_A, *c.event});
            settle();
        }
        ASSERT_TRUE(done.is_ready());
        // The command's result is true only when the data arrived, and every case writes exactly
        // one line.
        EXPECT_EQ(done.value(), Value(c.moved));
        EXPECT_TRUE(looks.empty());
        EXPECT_EQ(std::vector<std::string>(console->events().begin() + static_cast<std::ptrdiff_t>(mark),
                                           console->events().end()),
                  std::vector<std::string>{c.written});
        daemon.responder = answer;
    }
}

TEST_F(ActionCommandCalls, RmWithoutConfirmListsTheMatchesAndRemovesNothing)
{
    const std::size_t mark = console->events().size();
    // "*ab*" matches B and C by name, and B also by its id, yet each torrent is listed once;
    // without -c no remove call is sent.
    EXPECT_EQ(run("rm *ab*"), (std::vector<std::pair<std::string, List>>{}));
    const std::vector<std::string> written(console->events().begin() + static_cast<std::ptrdiff_t>(mark),
                                           console->events().end());
    // The match count comes first, then one line per match with the name padded to 50 characters
    // and the id in parentheses, then the hint to confirm with -c.
    EXPECT_EQ(written, (std::vector<std::string>{
                           "{!info!}2 torrents matches{!info!}",
                           "* " + pad_string("beta ab", 50) + " (" + ACTION_COMMANDS_ID_B + ")",
                           "* " + pad_string("ab gamma", 50) + " (" + ACTION_COMMANDS_ID_C + ")",
                           "Confirm with -c to remove the listed torrents (Count: 2)",
                       }));
}

}  // namespace
}  // namespace ostrel::console
