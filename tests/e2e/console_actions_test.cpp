// The console's action commands run one-shot (`ostrel-console "cmd; cmd"`)
// against a real ostreld with real torrents: each run is judged by its exit
// status, by every line it printed and by what the daemon reports
// afterwards (status keys, events, files on disk).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/console_run.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/plugin_eggs.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ConsoleRun;
using test::TorrentFile;

// One word: the daemon lists packages by name and enabled plugins by the
// name they were enabled with, which differ only for names of several words.
const std::string ACTIONS_SAMPLE = "Sampler";
const std::vector<std::string> ACTION_EVENTS{"SessionPausedEvent", "SessionResumedEvent", "PluginEnabledEvent",
                                             "PluginDisabledEvent"};

// The line `path` in a command line, quoted as a shell would need it.
std::string quoted(const fs::path& path)
{
    // Single quotes keep a path with a space, such as "a folder" or "moved to", together as one
    // argument when the console splits a command line.
    return "'" + path.string() + "'";
}

// Extends the daemon-and-torrent fixture with one-shot console runs and a second event recorder
// that watches only session and plugin events.
class ConsoleActionsTest : public test::DaemonTorrentTest {
protected:
    // The console gets its own configuration folder by default, apart from the daemon's `config`;
    // only the plugin install test passes `config` to make the two share one.
    const fs::path console_config = dir / "console";
    // Exists only after start(), since it is built on the administrator connection that
    // start_daemon sets up.
    std::unique_ptr<test::EventRecorder> action_events;
    // Numbers each run's output file, so the first run writes console-1.out, the second
    // console-2.out.
    int runs = 0;

    void TearDown() override
    {
        // The recorder is released before the base teardown, the reverse of the order in which
        // start() created it.
        action_events.reset();
        DaemonTorrentTest::TearDown();
    }

    void start(const Map& conf_overrides = {}, const std::vector<std::string>& daemon_args = {})
    {
        start_daemon(conf_overrides, daemon_args);
        // Tests take a mark from this recorder's count before a command and wait only for events
        // that arrive after that mark.
        action_events = std::make_unique<test::EventRecorder>(*admin, ACTION_EVENTS);
        // A round trip to the daemon, so the recorder's subscription has been handled before the
        // test does anything.
        call("daemon.get_version");
    }

    // One ostrel-console run of the command lines, logged in as the
    // administrator; its output without log lines (-L none).
    ConsoleRun console(const std::vector<std::string>& command_lines, const std::string& host = "127.0.0.1",
                       const fs::path& config_folder = {})
    {
        // Options first: configuration folder, log level none, host, the daemon's port and the
        // administrator's login; the command lines follow.
        std::vector<std::string> args{test::CONSOLE_PROGRAM.string(),
                                      "-c",
                                      (config_folder.empty() ? console_config : config_folder).string(),
                                      "-L",
                                      "none",
                                      "-d",
                                      host,
                                      "-p",
                                      std::to_string(daemon->port()),
                                      "-U",
                                      test::DaemonProcess::ADMIN_USER,
                                      "-P",
                                      test::DaemonProcess::ADMIN_PASSWORD};
        // Each element becomes one argument; inside one, commands are separated by "; ", as in
        // "add x; add y".
        args.insert(args.end(), command_lines.begin(), command_lines.end());
        // Both the exit status and the printed lines come back in the ConsoleRun, and the output
        // is also kept in a numbered file in `dir`.
        const ConsoleRun run = test::run_console(args, dir / fmt::format("console-{}.out", ++runs));
        // Every event the daemon sent the administrator because of the run
        // has been taken in once this answers.
        call("daemon.get_version");
        return run;
    }

    TorrentFile torrent_of(const std::string& name)
    {
        return test::make_torrent_with_mktorrent(source / name, tracker.announce_url(), dir / (name + ".torrent"));
    }
    // Content and its torrent; with `placed`, a copy of the content in the
    // daemon's downloads, so that the torrent seeds once checked.
    TorrentFile album(const std::string& name, unsigned seed, bool placed)
    {
        // Tests give each album its own seed.
        test::write_album(source / name, seed);
        // With the complete data already in downloads, the daemon's check finds every piece, which
        // is why such tests await "Seeding" rather than "Downloading".
        if (placed) fs::copy(source / name, downloads / name, fs::copy_options::recursive);
        return torrent_of(name);
    }

    std::vector<std::string> session_ids()
    {
        std::vector<std::string> ids;
        const Value answer = call("core.get_session_state");
        for (const auto& id : answer.as_list()) ids.push_back(id.as_string());
        // Sorted so tests can compare the result with a sorted vector of expected hashes, whatever
        // order the daemon lists them in.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    bool in_session(const std::string& id)
    {
        const auto ids = session_ids();
        return std::ranges::find(ids, id) != ids.end();
    }
};

::testing::AssertionResult ran_well(const ConsoleRun& run)
{
    // An assertion result rather than a bool, so a failure reports the exit status and everything
    // the console printed.
    if (run.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit status " << run.status << ", output:\n" << run.output;
}

// Three kinds of argument in one run: a local file with -p and --move-path, an HTTP URL without
// options, and a magnet with -m only.
TEST_F(ConsoleActionsTest, AddTakesFilesURLsAndMagnetsWithTheirOptions)
{
    const TorrentFile first = album("first", 11, false);
    const TorrentFile second = album("second", 12, false);
    const TorrentFile third = album("third", 13, false);
    // Every path answers 404 except the one routed below, which serves the second torrent's bytes.
    test::LoopbackHTTPServer server(test::http_response(404, "Not Found", {}, ""));
    server.route("/t/second.torrent",
                 test::http_response(200, "OK", {{"Content-Type", "application/x-bittorrent"}}, second.bytes));
    start();
    // "~" is the console's home folder, not the daemon's.
    const fs::path home = dir / "home";
    fs::create_directories(home);
    // HOME is set before the console starts, so "~/dl" expands under dir/home in the child
    // process.
    test::ScopedEnv home_env("HOME", home.string());

    const std::string url = server.url("/t/second.torrent");
    // The third torrent reaches the daemon only through this magnet; it still counts by its v1
    // hash in the session.
    const std::string magnet = third.magnet(tracker.announce_url());
    // The magnet is wrapped in single quotes so the whole URI stays one argument.
    const ConsoleRun run = console({fmt::format("add -p ~/dl --move-path ~/done {}; add {}; add -m ~/late '{}'",
                                                quoted(first.path), url, magnet)});
    ASSERT_TRUE(ran_well(run));
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "Attempting to add torrent: " + first.path.string(),
                             "Torrent added!",
                             "Attempting to add torrent from URL: " + url,
                             "Torrent added!",
                             "Attempting to add torrent from magnet URI: " + magnet,
                             "Torrent added!",
                         }));

    std::vector<std::string> expected{first.v1_hash, second.v1_hash, third.v1_hash};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(session_ids(), expected);
    // -p sets download_location; --move-path turns move_completed on together with its path.
    EXPECT_EQ(status(first.v1_hash, {"name", "download_location", "move_completed", "move_completed_path"}),
              (Map{{"name", "first"},
                   {"download_location", (home / "dl").string()},
                   {"move_completed", true},
                   {"move_completed_path", (home / "done").string()}}));
    // Without options, the torrent keeps the daemon's defaults: the fixture's downloads folder and
    // no move on completion.
    EXPECT_EQ(status(second.v1_hash, {"name", "download_location", "move_completed"}),
              (Map{{"name", "second"}, {"download_location", downloads.string()}, {"move_completed", false}}));
    // -m alone also turns move_completed on, while download_location stays the default.
    EXPECT_EQ(status(third.v1_hash, {"download_location", "move_completed", "move_completed_path"}),
              (Map{{"download_location", downloads.string()},
                   {"move_completed", true},
                   {"move_completed_path", (home / "late").string()}}));
    // Exactly one request: the console fetched the URL once, and nothing else was asked of the
    // server.
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/t/second.torrent"});
}

// Arguments the console cannot add are reported one by one, the others are
// still added, and the run says that not everything was added.
TEST_F(ConsoleActionsTest, AddReportsEachArgumentItCouldNotAdd)
{
    const TorrentFile good = album("good", 21, false);
    const TorrentFile again = album("again", 22, false);
    test::LoopbackHTTPServer server(test::http_response(404, "Not Found", {}, ""));
    start();
    // Added beforehand, so the console's later add of it is refused as a duplicate.
    add_torrent_file(again);
    const fs::path folder = dir / "a folder";
    fs::create_directories(folder);
    const fs::path missing = dir / "missing.torrent";
    const fs::path garbage = dir / "garbage.torrent";
    // Content that is no torrent, so the daemon refuses it.
    test::write_content(garbage, 300, 5);
    const std::string gone = server.url("/gone.torrent");
    // Points at the file torrent_of wrote for "good"; the expected output shows the console treats
    // it as the local path good.path.
    const std::string file_url = "file://" + (dir / "good.torrent").string();

    // Four command lines: folder, missing file, a blank argument and the file URL first; the blank
    // one prints nothing, as expected_start shows.
    const ConsoleRun run = console({fmt::format("add {} {} '   ' {}", quoted(folder), quoted(missing), file_url),
                                    "add " + quoted(again.path), "add " + quoted(garbage), "add " + gone});
    // A non-zero status, because at least one argument was not added.
    EXPECT_NE(run.status, 0) << run.output;
    const std::vector<std::string> expected_start{
        "This is a directory!",
        missing.string() + " does not exist!",
        "Attempting to add torrent: " + good.path.string(),
        "Torrent added!",
        "Attempting to add torrent: " + again.path.string(),
    };
    // Only the beginning is fixed; after it, the order of the daemon's replies is left open.
    ASSERT_GE(run.lines.size(), expected_start.size()) << run.output;
    EXPECT_EQ(std::vector<std::string>(run.lines.begin(), run.lines.begin() + expected_start.size()), expected_start);
    // The daemon's own words for each refusal follow the fixed beginning.
    const auto refusals = std::ranges::count_if(
        run.lines, [](const std::string& line) { return line.starts_with("Torrent was not added: "); });
    // Three refusals: the duplicate, the garbage file and the URL that answers 404.
    EXPECT_EQ(refusals, 3) << run.output;
    EXPECT_TRUE(run.printed("Attempting to add torrent: " + garbage.string())) << run.output;
    EXPECT_TRUE(run.printed("Attempting to add torrent from URL: " + gone)) << run.output;
    EXPECT_NE(run.output.find("Torrent was not added: Torrent already in session (" + again.v1_hash + ")"),
              std::string::npos)
        << run.output;

    // Only "good" and the earlier "again" are in the session; the refused arguments left nothing
    // behind.
    std::vector<std::string> expected{good.v1_hash, again.v1_hash};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(session_ids(), expected);
}

TEST_F(ConsoleActionsTest, PauseAndResumeTorrentsByPatternAndTheSessionWithStar)
{
    const TorrentFile one = album("one", 31, false);
    const TorrentFile two = album("two", 32, false);
    start();
    const std::string one_id = add_torrent_file(one);
    const std::string two_id = add_torrent_file(two);
    // No data is placed and no peer has it, so both torrents stay in "Downloading" until paused.
    ASSERT_TRUE(await_state(one_id, "Downloading"));
    ASSERT_TRUE(await_state(two_id, "Downloading"));

    // An id prefix and a name: both torrents, each named once.
    ASSERT_TRUE(ran_well(console({fmt::format("pause {}* two", one_id.substr(0, 6))})));
    EXPECT_TRUE(await_state(one_id, "Paused"));
    EXPECT_TRUE(await_state(two_id, "Paused"));

    const ConsoleRun resumed = console({"resume " + one_id});
    ASSERT_TRUE(ran_well(resumed));
    // A successful resume prints nothing.
    EXPECT_EQ(resumed.output, "");
    EXPECT_TRUE(await_state(one_id, "Downloading"));
    EXPECT_EQ(status(two_id, {"state"}), (Map{{"state", "Paused"}}));

    // "*" pauses the session: torrents keep their own state.
    std::size_t mark = action_events->events().size();
    ASSERT_TRUE(ran_well(console({"pause *"})));
    ASSERT_TRUE(action_events->await_since(mark, "SessionPausedEvent", {})) << action_events->describe();
    EXPECT_EQ(call("core.is_session_paused"), Value(true));
    // Pausing the session leaves the torrents' own paused flags unchanged: one false, two still
    // true.
    EXPECT_EQ(status(one_id, {"paused"}), (Map{{"paused", false}}));
    EXPECT_EQ(status(two_id, {"paused"}), (Map{{"paused", true}}));

    mark = action_events->events().size();
    ASSERT_TRUE(ran_well(console({"resume *"})));
    ASSERT_TRUE(action_events->await_since(mark, "SessionResumedEvent", {})) << action_events->describe();
    EXPECT_EQ(call("core.is_session_paused"), Value(false));
    // "resume *" resumes only the session, so `two` is still paused on its own.
    EXPECT_EQ(status(two_id, {"state"}), (Map{{"state", "Paused"}}));

    // A pattern that matches nothing sends nothing and is no error.
    ASSERT_TRUE(ran_well(console({"pause nothing-like-it"})));
    // `one` is still downloading, so the unmatched pause touched nothing.
    EXPECT_EQ(status(one_id, {"state"}), (Map{{"state", "Downloading"}}));
}

TEST_F(ConsoleActionsTest, RecheckFindsDamagedDataAgain)
{
    const TorrentFile placed = album("placed", 41, true);
    start();
    const std::string id = add_torrent_file(placed);
    // Placed data means the torrent seeds before any damage is done.
    ASSERT_TRUE(await_state(id, "Seeding"));
    {
        // The block closes the stream, so the changed byte is on disk before the recheck starts.
        std::fstream file(downloads / "placed" / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        file.put('\x7f');
    }
    const std::size_t mark = events->events().size();
    // "*aced" matches the name "placed" by its ending.
    ASSERT_TRUE(ran_well(console({"recheck *aced"})));
    ASSERT_TRUE(events->await_since(mark, "TorrentStateChangedEvent", {id, "Checking"})) << events->describe();
    ASSERT_TRUE(events->await_since(mark, "TorrentStateChangedEvent", {id, "Downloading"})) << events->describe();
    // The damaged piece no longer counts, so progress falls below 100.
    EXPECT_LT(status(id, {"progress"}).at("progress").as_float(), 100.0);
}

TEST_F(ConsoleActionsTest, UpdateTrackerAnnouncesAgain)
{
    // A tracker that allows announcing again at once: only the command can
    // cause a second announce before the hour it asks for is over.
    test::LoopbackHTTPServer announcer(test::http_response(200, "OK", {{"Content-Type", "text/plain"}},
                                                           "d8:intervali3600e12:min intervali0e5:peers0:e"));
    // This torrent announces to its own server instead of the fixture's tracker, so every announce
    // request can be counted.
    test::write_album(source / "announced", 51);
    const TorrentFile torrent =
        test::make_torrent_with_mktorrent(source / "announced", announcer.url("/announce"), dir / "announced.torrent");
    start();
    const std::string id = add_torrent_file(torrent);
    // The first announce comes from adding the torrent; the loop below counts from there.
    ASSERT_TRUE(test::run_loop_until([&] { return announcer.targets().size() == 1; }));

    // Both spellings must each cause at least one request more than there were before that run.
    for (const std::string& command : std::vector<std::string>{"update_tracker " + id, "reannounce *"}) {
        const std::size_t before = announcer.targets().size();
        ASSERT_TRUE(ran_well(console({command})));
        EXPECT_TRUE(test::run_loop_until([&] { return announcer.targets().size() > before; }))
            << command << ": " << fmt::format("{}", fmt::join(announcer.targets(), "\n"));
    }
}

TEST_F(ConsoleActionsTest, MoveSendsTheStorageAndRefusesAFileAsTarget)
{
    const TorrentFile placed = album("movable", 61, true);
    start();
    const std::string id = add_torrent_file(placed);
    ASSERT_TRUE(await_state(id, "Seeding"));

    const fs::path file = dir / "plain-file";
    test::write_content(file, 10, 1);
    // The target exists as a regular file, so the move is refused.
    const ConsoleRun refused = console({fmt::format("move movable {}", quoted(file))});
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_EQ(refused.lines, std::vector<std::string>{"Cannot Move Download Folder: " + file.string() +
                                                      " exists and is not a directory"});
    // After the refusal, the storage is still where it was.
    EXPECT_EQ(status(id, {"download_location"}), (Map{{"download_location", downloads.string()}}));

    const fs::path destination = dir / "moved to";
    const std::size_t mark = events->events().size();
    const ConsoleRun moved = console({fmt::format("move {} {}", id, quoted(destination))});
    ASSERT_TRUE(ran_well(moved));
    EXPECT_EQ(moved.lines, std::vector<std::string>{"Moved \"movable\" to " + destination.string()});
    // The Seeding wait starts from the index of the Moving event, so the Seeding state the torrent
    // had before the move cannot satisfy it.
    const auto moving = events->await_since(mark, "TorrentStateChangedEvent", {id, "Moving"});
    ASSERT_TRUE(moving) << events->describe();
    ASSERT_TRUE(events->await_since(*moving, "TorrentStateChangedEvent", {id, "Seeding"})) << events->describe();
    // The moved files must match the source content under the new folder.
    EXPECT_TRUE(test::same_content(placed, source, destination));
    EXPECT_EQ(status(id, {"download_location"}), (Map{{"download_location", destination.string()}}));
}

// One rm case: the options passed, whether the torrent must leave the session, and whether its
// data must stay in downloads.
struct RmCase {
    const char* what;
    const char* options;
    bool removed;
    bool data_kept;
};

// Only a confirm flag, in short or long form, removes anything; --remove_data alone only lists.
const RmCase RM_CASES[] = {
    {"without --confirm only lists", "", false, true},
    {"with --remove_data but no --confirm only lists", "--remove_data", false, true},
    {"with --confirm removes the torrent", "-c", true, true},
    {"with --confirm and --remove_data removes the data too", "--confirm --remove_data", true, false},
};

TEST_F(ConsoleActionsTest, RmListsWithoutConfirmAndRemovesWithIt)
{
    start();
    // The name takes the seed before the increment: the first case is named removable-70 and
    // written with seed 71, the next removable-71 with seed 72, so each name matches only its own
    // torrent.
    unsigned seed = 70;
    for (const RmCase& c : RM_CASES) {
        SCOPED_TRACE(c.what);
        const std::string name = fmt::format("removable-{}", seed);
        const TorrentFile placed = album(name, ++seed, true);
        const std::string id = add_torrent_file(placed);
        ASSERT_TRUE(await_state(id, "Seeding"));

        const std::size_t mark = events->events().size();
        const ConsoleRun run = console({fmt::format("rm {} {}", c.options, name)});
        ASSERT_TRUE(ran_well(run));
        if (!c.removed) {
            // The listing pads the name to 50 columns and puts the id in parentheses.
            EXPECT_EQ(run.lines, (std::vector<std::string>{
                                     "1 torrent match",
                                     fmt::format("* {:<50} ({})", name, id),
                                     "Confirm with -c to remove the listed torrents (Count: 1)",
                                 }));
            EXPECT_TRUE(in_session(id));
        } else {
            // A confirmed removal prints nothing.
            EXPECT_EQ(run.output, "");
            EXPECT_TRUE(events->await_since(mark, "TorrentRemovedEvent", {id})) << events->describe();
            EXPECT_FALSE(in_session(id));
        }
        if (c.data_kept)
            EXPECT_TRUE(test::same_content(placed, source, downloads));
        else
            EXPECT_TRUE(test::await_no_content(placed, downloads));
    }
}

TEST_F(ConsoleActionsTest, RmCountsSeveralMatchesAndAliasDelRemovesThemAll)
{
    const TorrentFile a = album("pair-a", 81, true);
    const TorrentFile b = album("pair-b", 82, true);
    start();
    const std::string a_id = add_torrent_file(a);
    const std::string b_id = add_torrent_file(b);

    const ConsoleRun listed = console({"rm pair-*"});
    ASSERT_TRUE(ran_well(listed));
    ASSERT_EQ(listed.lines.size(), 4u) << listed.output;
    // The wording differs from the single case ("1 torrent match").
    EXPECT_EQ(listed.lines[0], "2 torrents matches");
    EXPECT_EQ(listed.lines[3], "Confirm with -c to remove the listed torrents (Count: 2)");
    // The order of the two listed torrents is not fixed, so both lines are sorted before the
    // comparison.
    std::vector<std::string> items{listed.lines[1], listed.lines[2]};
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{fmt::format("* {:<50} ({})", "pair-a", a_id),
                                               fmt::format("* {:<50} ({})", "pair-b", b_id)}));

    ASSERT_TRUE(ran_well(console({"del -c pair-*"})));
    // `del` is used as another name for `rm`; the closing round trip in console() comes before
    // this check.
    EXPECT_EQ(session_ids(), std::vector<std::string>{});
}

// Names come from torrent files: a name written like colour markup is
// printed as it is, neither taken as colours nor dropped.
TEST_F(ConsoleActionsTest, ANameWrittenLikeMarkupIsPrintedLiterally)
{
    // The name is also the folder name on disk, so it must hold only characters a path can carry.
    const std::string name = "{!red!}loud{!input!} name";
    const TorrentFile placed = album(name, 91, true);
    start();

    const ConsoleRun added = console({"add " + quoted(placed.path)});
    ASSERT_TRUE(ran_well(added));
    EXPECT_EQ(added.lines,
              (std::vector<std::string>{"Attempting to add torrent: " + placed.path.string(), "Torrent added!"}));
    const std::string id = placed.v1_hash;
    ASSERT_TRUE(await_state(id, "Seeding"));

    const ConsoleRun listed = console({"rm *loud*"});
    ASSERT_TRUE(ran_well(listed));
    EXPECT_EQ(listed.lines, (std::vector<std::string>{
                                "1 torrent match",
                                fmt::format("* {:<50} ({})", name, id),
                                "Confirm with -c to remove the listed torrents (Count: 1)",
                            }));

    // The target folder's name is markup too, and it must be printed as written.
    const fs::path destination = dir / "{!error!}";
    const ConsoleRun moved = console({fmt::format("move {} {}", id, quoted(destination))});
    ASSERT_TRUE(ran_well(moved));
    EXPECT_EQ(moved.lines, std::vector<std::string>{"Moved \"" + name + "\" to " + destination.string()});
}

// Plugin tests: a sample package and runs of the console's plugin command.
class ConsolePluginTest : public ConsoleActionsTest {
protected:
    // A package of the sample plugin, made as an author would ship it.
    fs::path sample_egg()
    {
        const fs::path path = dir / "eggs" / "Sampler-1.0.egg";
        // Builds the package under ACTIONS_SAMPLE from the plugin at SAMPLE_PLUGIN_PATH.
        test::write_egg(path, ACTIONS_SAMPLE, SAMPLE_PLUGIN_PATH);
        return path;
    }

    std::vector<std::string> listed(const std::string& option)
    {
        const ConsoleRun run = console({"plugin " + option});
        // Every listing run must succeed; only its printed lines are returned.
        EXPECT_TRUE(ran_well(run));
        return run.lines;
    }
};

TEST_F(ConsolePluginTest, ListShowEnableAndDisableByNameInAnyCase)
{
    fs::create_directories(config / "plugins");
    // The package is placed in the daemon's plugins folder before start, so it is available from
    // the start.
    fs::copy_file(sample_egg(), config / "plugins" / "Sampler-1.0.egg");
    start();
    EXPECT_EQ(listed("-l"), (std::vector<std::string>{"Available Plugins:", "  " + ACTIONS_SAMPLE}));
    EXPECT_EQ(listed("--show"), std::vector<std::string>{"Enabled Plugins:"});

    // An unknown name is passed over without a word.
    EXPECT_EQ(listed("-e nothing-of-the-kind"), std::vector<std::string>{});
    // Nothing was enabled by the unknown name.
    EXPECT_EQ(call("core.get_enabled_plugins"), Value(List{}));

    std::size_t mark = action_events->events().size();
    // The name is matched in any case and nothing is printed; the event carries the name as the
    // daemon lists it.
    EXPECT_EQ(listed("--enable sAMPLER"), std::vector<std::string>{});
    EXPECT_TRUE(action_events->await_since(mark, "PluginEnabledEvent", {ACTIONS_SAMPLE})) << action_events->describe();
    EXPECT_EQ(listed("-s"), (std::vector<std::string>{"Enabled Plugins:", "  " + ACTIONS_SAMPLE}));

    mark = action_events->events().size();
    // A quoted name in another case disables it just as well.
    EXPECT_EQ(listed("-d 'SAMPLER'"), std::vector<std::string>{});
    EXPECT_TRUE(action_events->await_since(mark, "PluginDisabledEvent", {ACTIONS_SAMPLE})) << action_events->describe();
    EXPECT_EQ(call("core.get_enabled_plugins"), Value(List{}));
}

// A daemon on this host shares the configuration folder it was started
// with; one on another address gets the package sent over the connection.
TEST_F(ConsolePluginTest, InstallCopiesThePackageLocallyOrSendsItToARemoteDaemon)
{
    start(Map{{"allow_remote", true}}, {"-u", "0.0.0.0"});
    const fs::path egg = sample_egg();

    const ConsoleRun missing = console({"plugin -i " + quoted(dir / "no.egg")});
    EXPECT_NE(missing.status, 0) << missing.output;
    // A missing package fails the run with non-zero status, and nothing becomes available.
    EXPECT_EQ(missing.lines, std::vector<std::string>{"Invalid path: " + (dir / "no.egg").string()});
    EXPECT_EQ(call("core.get_available_plugins"), Value(List{}));

    // 127.0.0.2 is not this host to the client: the package travels.
    const ConsoleRun remote = console({"plugin -i " + quoted(egg)}, "127.0.0.2");
    ASSERT_TRUE(ran_well(remote));
    EXPECT_EQ(remote.lines, std::vector<std::string>{"Plugin was successfully installed: Sampler-1.0.egg"});
    // The daemon stores the sent package byte for byte in its own plugins folder.
    EXPECT_EQ(test::read_file(config / "plugins" / "Sampler-1.0.egg"), test::read_file(egg));
    EXPECT_EQ(call("core.get_available_plugins"), Value(List{ACTIONS_SAMPLE}));

    // Sharing the daemon's configuration folder, the copy is all it takes.
    fs::remove(config / "plugins" / "Sampler-1.0.egg");
    // Removing the file and rescanning makes the daemon forget the package before the local
    // install.
    call("core.rescan_plugins");
    ASSERT_EQ(call("core.get_available_plugins"), Value(List{}));
    // The console uses the daemon's `config` as its own folder here; the "plugin -l" in the same
    // run already shows the package as available.
    const ConsoleRun local = console({"plugin -i " + quoted(egg) + "; plugin -l"}, "127.0.0.1", config);
    ASSERT_TRUE(ran_well(local));
    EXPECT_EQ(local.lines, (std::vector<std::string>{"Plugin was successfully installed: Sampler-1.0.egg",
                                                     "Available Plugins:", "  " + ACTIONS_SAMPLE}));
}

}  // namespace
}  // namespace ostrel
