// The "core" methods that act on torrents in the session (pause, resume,
// moves, options, trackers, renames, queue), called through the method
// table as the RPC server calls them, on real engine torrents with the
// alert manager running.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/core_methods_fixture.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::dump;
using test_engine::error_text;

class CoreRPCControlTest : public test_engine::CoreMethodsFixture {
protected:
    void SetUp() override
    {
        CoreMethodsFixture::SetUp();
        // Records these event names so the queue and file-rename tests can read them back through
        // events_named.
        record_events({"TorrentQueueChangedEvent", "TorrentFileRenamedEvent"});
    }

    using CoreMethodsFixture::call;
    // Overload that issues the call as CallContext::local(); the using-declaration keeps the base
    // overloads that take an explicit caller visible, since declaring this one would otherwise
    // hide them.
    Value call(const std::string& name, const List& args = {}) { return call(name, args, CallContext::local()); }

    // Adds a torrent of generated content named `name` as `caller`; it
    // downloads into `nowhere` unless the options say otherwise.
    std::string add(const std::string& name, const CallContext& caller, Map options = {},
                    const std::vector<std::pair<std::string, std::int64_t>>& files = {{"a.bin", 20 * 1024},
                                                                                      {"b.bin", 20 * 1024}},
                    const MetafileOptions& meta = {})
    {
        // Defaults only fill gaps: a test that passes its own download_location or add_paused
        // keeps it. Adding paused by default keeps torrents still unless a test asks otherwise.
        if (!options.contains("download_location")) options.set("download_location", nowhere.path().string());
        if (!options.contains("add_paused")) options.set("add_paused", true);
        const auto info = make_content(name, files, 16 * 1024, meta);
        AddTorrentRequest request;
        request.filedump = dump(*info);
        request.filename = name + ".torrent";
        request.options = std::move(options);
        // Returns the id the manager gives the new torrent, registered as added by caller.
        return tm().add(std::move(request), caller);
    }

    bool paused(const std::string& id)
    {
        // Reads the paused flag from the engine handle, so the tests check what the engine was
        // told rather than session bookkeeping.
        return static_cast<bool>(tm()[id].handle().flags() & lt::torrent_flags::paused);
    }
    const Value& option(const std::string& id, const std::string& key) { return tm()[id].get_options().at(key); }
    std::vector<std::string> paths(const std::string& id) { return tm()[id].file_paths(false); }
};

// ---- Visibility ----

TEST_F(CoreRPCControlTest, ATorrentTheCallerMayNotSeeIsAnsweredAsAnUnknownId)
{
    // bob's torrent is running and not auto-managed, so any pause or move alice managed to make
    // would show in the checks after the loop.
    const std::string hidden = add("hidden", bob, Map{{"add_paused", false}, {"auto_managed", false}});
    // A 40-character id that no added torrent has; its errors are the reference that the hidden
    // torrent's errors must match.
    const std::string unknown(40, 'f');
    // Snapshot taken to prove below that none of the refused calls changed the hidden torrent's
    // options.
    const Map options_before = tm()[hidden].get_options();
    const std::string elsewhere = (downloads.path() / "elsewhere").string();

    struct Case {
        const char* method;
        // Builds each method's argument list around the id, wrapping it in a list for the methods
        // that take several ids.
        std::function<List(const std::string& id)> args;
    };
    const std::vector<Case> cases{
        {"force_reannounce", [](const std::string& id) { return List{List{id}}; }},
        {"pause_torrent", [](const std::string& id) { return List{id}; }},
        {"pause_torrents", [](const std::string& id) { return List{List{id}}; }},
        {"resume_torrent", [](const std::string& id) { return List{id}; }},
        {"resume_torrents", [](const std::string& id) { return List{List{id}}; }},
        {"connect_peer",
         [](const std::string& id) {
             return List{id, "127.0.0.1", 6881};
         }},
        {"move_storage",
         [&](const std::string& id) {
             // Captures elsewhere by reference; the folder must still be absent after the loop,
             // showing no move was started.
             return List{List{id}, elsewhere};
         }},
        {"force_recheck", [](const std::string& id) { return List{List{id}}; }},
        {"set_torrent_options",
         [](const std::string& id) {
             return List{id, Map{{"max_connections", 9}}};
         }},
        {"set_torrent_trackers",
         [](const std::string& id) {
             return List{id, List{}};
         }},
        {"set_torrent_max_connections",
         [](const std::string& id) {
             return List{id, 9};
         }},
        {"rename_files",
         [](const std::string& id) {
             return List{id, List{List{0, "x.bin"}}};
         }},
        {"rename_folder",
         [](const std::string& id) {
             // Uses the torrent's own name as the folder, matching the hidden/a.bin layout checked
             // after the loop.
             return List{id, "hidden", "shown"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Passing the id to error_text makes the message id-free, for example KeyError: <id>, so
        // the unknown and hidden answers can be compared as text.
        const std::string as_unknown = error_text([&] { call(c.method, c.args(unknown), alice); }, unknown);
        // Methods differ in which error they raise for a missing id, so either form is accepted.
        EXPECT_TRUE(as_unknown == "KeyError: <id>" || as_unknown == "InvalidTorrentError: torrent_id is not in session")
            << as_unknown;
        // A torrent alice may not see must fail exactly like one that does not exist, so the
        // answer tells nothing about whether it is there.
        EXPECT_EQ(error_text([&] { call(c.method, c.args(hidden), alice); }, hidden), as_unknown);
    }
    // No refused call left a mark: still running, options unchanged, first file not renamed and no
    // target folder made.
    EXPECT_FALSE(paused(hidden));
    EXPECT_EQ(tm()[hidden].get_options(), options_before);
    EXPECT_EQ(paths(hidden)[0], "hidden/a.bin");
    EXPECT_FALSE(fs::exists(elsewhere));

    // The owner addresses it.
    call("pause_torrent", {hidden}, bob);
    EXPECT_TRUE(paused(hidden));
}

TEST_F(CoreRPCControlTest, PausingOrResumingEveryTorrentTakesOnlyThoseTheCallerSees)
{
    const Map running{{"add_paused", false}, {"auto_managed", false}};
    Map shared = running;
    // shared makes bob's torrent visible to alice, so her calls without ids must reach it, while
    // other stays out of reach.
    shared.set("shared", true);
    const std::string own = add("own", alice, running);
    const std::string other = add("other", bob, running);
    const std::string common = add("common", bob, shared);

    struct Case {
        const char* what;
        const char* method;
        List args;
        bool paused;
    };
    // Each case gives no usable ids: an empty list, no argument, None for the single id, None for
    // the list. Every form acts on all torrents alice sees, and the cases alternate pause and
    // resume so each one changes state.
    for (const Case& c :
         {Case{"empty list", "pause_torrents", {List{}}, true}, Case{"no list", "resume_torrents", {}, false},
          Case{"none for one id", "pause_torrent", {Value()}, true},
          Case{"missing list", "resume_torrents", {Value()}, false}}) {
        SCOPED_TRACE(c.what);
        call(c.method, c.args, alice);
        EXPECT_EQ(paused(own), c.paused);
        EXPECT_EQ(paused(common), c.paused);
        // other is bob's unshared torrent; it stays running through all four calls.
        EXPECT_FALSE(paused(other));
    }
}

TEST_F(CoreRPCControlTest, ALoopOverIdsStopsAtTheFirstUnknownOne)
{
    const Map running{{"add_paused", false}, {"auto_managed", false}};
    const std::string first = add("first", admin, running);
    const std::string last = add("last", admin, running);
    const std::string unknown(40, 'f');

    // The loop pauses first, then raises on the unknown id, so last is never reached and first is
    // not resumed again.
    EXPECT_EQ(error_text([&] {
                  call("pause_torrents", List{Value(List{first, unknown, last})});
              }),
              "KeyError: " + unknown);
    EXPECT_TRUE(paused(first));
    EXPECT_FALSE(paused(last));

    // set_torrent_options also takes a list of ids; with the order reversed, last gets the option
    // and first does not.
    EXPECT_EQ(error_text([&] {
                  call("set_torrent_options", {List{last, unknown, first}, Map{{"stop_ratio", 4.5}}});
              }),
              "KeyError: " + unknown);
    EXPECT_EQ(option(last, "stop_ratio"), Value(4.5));
    EXPECT_NE(option(first, "stop_ratio"), Value(4.5));
}

// ---- Options ----

TEST_F(CoreRPCControlTest, AnOwnerWhoIsNoAccountFailsBeforeAnyTorrentChanges)
{
    const std::string one = add("one", admin);
    const std::string two = add("two", admin);
    const Map before = tm()[one].get_options();

    // The unknown owner is rejected before any change, so max_connections is not applied to either
    // torrent although it comes first in the same map.
    EXPECT_EQ(error_text([&] {
                  call("set_torrent_options",
                       {List{one, two}, Map{{"max_connections", 33}, {"owner", "nobody"}, {"shared", true}}}, admin);
              }),
              "OstrelError: Username \"nobody\" is not known.");
    EXPECT_EQ(tm()[one].get_options(), before);
    EXPECT_EQ(tm()[two].get_options().at("max_connections"), before.at("max_connections"));

    // A known owner in the same map is applied together with the other options.
    call("set_torrent_options", {one, Map{{"max_connections", 33}, {"owner", "bob"}}}, admin);
    EXPECT_EQ(option(one, "owner"), Value("bob"));
    EXPECT_EQ(option(one, "max_connections"), Value(33));
}

TEST_F(CoreRPCControlTest, EachDeprecatedSetterChangesItsOptionAsSetTorrentOptionsDoesAndWarnsOnce)
{
    struct Case {
        const char* method;
        const char* option;
        Value value;
    };
    // Each value must differ from what a freshly added torrent has, which the ASSERT in the loop
    // checks.
    const std::vector<Case> cases{
        {"set_torrent_max_connections", "max_connections", 30},
        {"set_torrent_max_upload_slots", "max_upload_slots", 4},
        {"set_torrent_max_upload_speed", "max_upload_speed", 12.5},
        {"set_torrent_max_download_speed", "max_download_speed", 40.0},
        {"set_torrent_file_priorities", "file_priorities", List{4, 0}},
        {"set_torrent_prioritize_first_last", "prioritize_first_last_pieces", true},
        {"set_torrent_auto_managed", "auto_managed", false},
        {"set_torrent_stop_at_ratio", "stop_at_ratio", true},
        {"set_torrent_stop_ratio", "stop_ratio", 3.5},
        {"set_torrent_remove_at_ratio", "remove_at_ratio", true},
        {"set_torrent_move_completed", "move_completed", true},
        {"set_torrent_move_completed_path", "move_completed_path", "/elsewhere/done"},
    };
    // old_way gets the deprecated setter and new_way the generic call; both receive the same
    // sequence, so their whole option maps must match after every step.
    const std::string old_way = add("old", admin);
    const std::string new_way = add("new", admin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        ASSERT_NE(option(old_way, c.option), c.value) << "the value must be a change";
        // A new capture per case, so each count covers only this case's two calls.
        test::LogCapture logs;
        call(c.method, {old_way, c.value});
        call("set_torrent_options", {new_way, Map{{c.option, c.value}}});
        EXPECT_EQ(option(old_way, c.option), c.value);
        EXPECT_EQ(tm()[old_way].get_options(), tm()[new_way].get_options());
        // The first count shows set_torrent_options adds no warning of its own; the second that
        // the single warning names this method.
        EXPECT_EQ(logs.count(log::WARNING, "Call to deprecated function"), 1u);
        EXPECT_EQ(logs.count(log::WARNING, std::string("Call to deprecated function ") + c.method + "."), 1u);
    }
}

// ---- Trackers, storage, peers ----

TEST_F(CoreRPCControlTest, TrackersAreReplacedAndAnEmptyListRemovesThemAll)
{
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}};
    const std::string id = add("tracked", admin, {}, {{"a.bin", 16 * 1024}}, meta);
    ASSERT_EQ(tm()[id].handle().trackers().size(), 1u);

    // The stored tracker list must come back unchanged, and the engine must hold both entries in
    // the given order.
    const List replaced{Map{{"url", "http://127.0.0.1:2/announce"}, {"tier", 0}},
                        Map{{"url", "http://127.0.0.1:3/announce"}, {"tier", 1}}};
    call("set_torrent_trackers", {id, replaced});
    EXPECT_EQ(tm()[id].trackers(), replaced);
    ASSERT_EQ(tm()[id].handle().trackers().size(), 2u);
    EXPECT_EQ(tm()[id].handle().trackers()[1].url, "http://127.0.0.1:3/announce");

    call("set_torrent_trackers", {id, List{}});
    EXPECT_TRUE(tm()[id].trackers().empty());
    EXPECT_TRUE(tm()[id].handle().trackers().empty());

    // A bare string instead of a list of tracker maps is refused with std::invalid_argument.
    EXPECT_THROW(call("set_torrent_trackers", {id, "http://127.0.0.1:2/announce"}), std::invalid_argument);
}

TEST_F(CoreRPCControlTest, MovingStorageCreatesTheNewFolderAndMovesTheData)
{
    // Adding into downloads, where the content's files are expected by the checks below, gives the
    // move real data to carry.
    const std::string id = add("moving", admin, Map{{"download_location", downloads.path().string()}});
    const fs::path target = downloads.path() / "new" / "deeper";

    // Neither new nor deeper exists yet, so the move has to create both levels.
    call("move_storage", {List{id}, target.string()});
    // download_location changes only once the move is done, so the event loop is run until it
    // does.
    ASSERT_TRUE(loop.run_until([&] { return option(id, "download_location") == Value(target.string()); }));
    EXPECT_TRUE(fs::exists(target / "moving" / "a.bin"));
    EXPECT_FALSE(fs::exists(downloads.path() / "moving" / "a.bin"));
}

// A move that cannot start is logged and told to the caller, who would
// otherwise believe the data moved; a refused peer is only logged.
TEST_F(CoreRPCControlTest, RefusedMovesAreLoggedAndRaisedRefusedPeersLogged)
{
    const std::string id = add("refused", admin);
    // A regular file named blocker makes any path below it uncreatable, which yields the Not a
    // directory failure.
    const fs::path blocker = downloads.write("blocker", "a file where a folder is wanted");
    test::LogCapture logs;

    const std::string target = (blocker / "sub").string();
    EXPECT_EQ(error_text([&] {
                  call("move_storage", {List{id}, target});
              }),
              fmt::format("OstrelError: torrent {}: {} does not exist and could not be created: Not a directory", id,
                          target));
    EXPECT_EQ(logs.count(log::WARNING, "Error moving torrent " + id + " to " + target), 1u);
    // The failed move leaves download_location at the nowhere folder set by add.
    EXPECT_EQ(option(id, "download_location"), Value(nowhere.path().string()));

    // A malformed address raises nothing to the caller; only the warning below records it.
    call("connect_peer", {id, "not an address", 6881});
    EXPECT_EQ(logs.count(log::WARNING, "Error adding peer not an address:6881 to " + id), 1u);
}

// ---- Renames ----

TEST_F(CoreRPCControlTest, AFolderRenameTakesWholeFoldersWhicheverWayTheyAreWritten)
{
    // ab/x.bin starts with the same letter as folder a, so it checks that only whole path
    // components are matched.
    const std::vector<std::pair<std::string, std::int64_t>> files{
        {"a/x.bin", 16 * 1024}, {"a/sub/y.bin", 16 * 1024}, {"ab/x.bin", 16 * 1024}};
    for (const std::string name : {"plain", "slashed"}) {
        SCOPED_TRACE(name);
        const std::string id = add(name, admin, Map{{"download_location", downloads.path().string()}}, files);
        // The same folder is given without and with a trailing slash; both must give the same
        // result.
        const std::string folder = name + (name == "plain" ? "/a" : "/a/");
        events.clear();

        EXPECT_TRUE(call("rename_folder", {id, folder, name + "/c"}).is_none());
        EXPECT_EQ(paths(id), (std::vector<std::string>{name + "/c/x.bin", name + "/c/sub/y.bin", name + "/ab/x.bin"}));
        // The event repeats the folder as given but writes the new folder with a trailing slash.
        EXPECT_EQ(events_named("TorrentFolderRenamedEvent"), (std::vector<List>{{id, folder, name + "/c/"}}));
        EXPECT_TRUE(fs::exists(downloads.path() / name / "c" / "sub" / "y.bin"));
        EXPECT_TRUE(fs::exists(downloads.path() / name / "ab" / "x.bin"));
        EXPECT_FALSE(fs::exists(downloads.path() / name / "a"));
    }
}

TEST_F(CoreRPCControlTest, AFolderRenameAnswersAlsoWhenAFileCannotBeRenamed)
{
    const std::string id = add("partly", admin, Map{{"download_location", downloads.path().string()}},
                               {{"a/x.bin", 16 * 1024}, {"a/y.bin", 16 * 1024}, {"taken", 16 * 1024}});
    // x.bin cannot go below a file; y.bin has no data yet, so only its name
    // changes.
    fs::remove(downloads.path() / "partly" / "a" / "y.bin");

    // Renaming a to taken would put x.bin under the file taken, so that file's rename fails while
    // y.bin's succeeds; the call must still return None.
    EXPECT_TRUE(call("rename_folder", {id, "partly/a", "partly/taken"}).is_none());
    // The paths show the split outcome: x.bin stays under a while y.bin moves to taken.
    EXPECT_EQ(paths(id), (std::vector<std::string>{"partly/a/x.bin", "partly/taken/y.bin", "partly/taken"}));
    // The folder event is still sent with the requested names despite the failed file.
    EXPECT_EQ(events_named("TorrentFolderRenamedEvent"), (std::vector<List>{{id, "partly/a", "partly/taken/"}}));
    EXPECT_TRUE(fs::exists(downloads.path() / "partly" / "a" / "x.bin"));
}

TEST_F(CoreRPCControlTest, AFolderRenameAnswersWhenItsTorrentIsRemovedMeanwhile)
{
    const std::string id = add("leaving", admin, Map{{"download_location", downloads.path().string()}},
                               {{"a/x.bin", 16 * 1024}, {"a/y.bin", 16 * 1024}});
    // Calling through the method table yields a Pending handle, so the rename can be left in
    // flight while the torrent is removed.
    Pending<Value> renamed = method("rename_folder").call(CallContext::local(), List{id, "leaving/a", "leaving/b"});
    // Gone before the engine's rename alerts are handled.
    ASSERT_TRUE(call("remove_torrent", {id, false}).as_bool());

    // The pending call must still settle after the torrent is gone, and it settles as a failure.
    ASSERT_TRUE(loop.run_until([&] { return renamed.is_ready(); }));
    ASSERT_TRUE(renamed.has_failed());
    renamed.ignore_failure();
    EXPECT_TRUE(renamed.failure().is<InvalidTorrentError>());
    EXPECT_TRUE(events_named("TorrentFolderRenamedEvent").empty());
}

TEST_F(CoreRPCControlTest, AFolderRenameRefusesFoldersThatNameNothing)
{
    const std::string id = add("named", admin);
    struct Case {
        const char* folder;
        const char* new_folder;
    };
    // Each case names no usable folder on one side: a new name of only dots, slashes and spaces,
    // an empty new name, the root slash, or an empty old name.
    for (const Case& c : {Case{"named/a", " ../ . "}, Case{"named", ""}, Case{"/", "elsewhere"}, Case{"", "x"}}) {
        SCOPED_TRACE(std::string(c.folder) + " -> " + c.new_folder);
        EXPECT_THROW(call("rename_folder", {id, c.folder, c.new_folder}), std::invalid_argument);
    }
    // None of the refused calls renamed anything or sent an event.
    EXPECT_EQ(paths(id), (std::vector<std::string>{"named/a.bin", "named/b.bin"}));
    EXPECT_TRUE(events_named("TorrentFolderRenamedEvent").empty());
}

TEST_F(CoreRPCControlTest, FileRenamesAreAskedForOnTheNextTurnAndToldOneByOne)
{
    const std::string id = add("files", admin);
    // rename_files returns None at once; the rename is asked for later, so the event appears only
    // after the loop runs.
    EXPECT_TRUE(call("rename_files", {id, List{List{1, "files/sub/c.bin"}}}).is_none());
    ASSERT_TRUE(loop.run_until([&] { return !events_named("TorrentFileRenamedEvent").empty(); }));
    // The event carries the torrent id, the file index and the new path, one event per file.
    EXPECT_EQ(events_named("TorrentFileRenamedEvent"), (std::vector<List>{{id, 1, "files/sub/c.bin"}}));

    // Index 5 lies beyond the two files and the string "0" is not an integer index; both are
    // refused.
    EXPECT_THROW(call("rename_files", {id, List{List{5, "x.bin"}}}), std::invalid_argument);
    EXPECT_THROW(call("rename_files", {id, List{List{"0", "x.bin"}}}), std::invalid_argument);
}

// ---- Queue ----

TEST_F(CoreRPCControlTest, QueueMovesKeepTheGroupsOrderAndLeaveBlocksAtTheEnds)
{
    std::vector<std::string> ids;
    for (const char* name : {"q0", "q1", "q2", "q3", "q4"}) ids.push_back(add(name, admin));
    // The torrents by queue position, as indices into `ids`.
    const auto order = [&] {
        std::vector<std::size_t> out(ids.size());
        // Inverts positions into out[position] = index, so the vector lists torrents from the
        // front of the queue.
        for (std::size_t i = 0; i < ids.size(); ++i) out[static_cast<std::size_t>(tm().get_queue_position(ids[i]))] = i;
        return out;
    };

    struct Case {
        const char* method;
        std::vector<std::size_t> moved;
        std::vector<std::size_t> after;
        std::size_t events;
    };
    // queue_up {0,1,3}: 0 and 1 already lead the queue and stay, 3 passes 2, giving 0,1,3,2,4 and
    // one event. queue_top {3,1} keeps the group's queue order, so 1 lands before 3.
    const std::vector<Case> cases{
        {"queue_up", {0, 1, 3}, {0, 1, 3, 2, 4}, 1},   {"queue_up", {3, 1}, {1, 0, 3, 2, 4}, 2},
        {"queue_up", {0, 2}, {0, 2, 1, 3, 4}, 1},      {"queue_up", {0, 1, 2}, {0, 1, 2, 3, 4}, 0},
        {"queue_down", {1, 3, 4}, {0, 2, 1, 3, 4}, 1}, {"queue_down", {0, 2}, {1, 0, 3, 2, 4}, 2},
        {"queue_top", {3, 1}, {1, 3, 0, 2, 4}, 2},     {"queue_top", {0, 2}, {0, 2, 1, 3, 4}, 2},
        {"queue_bottom", {1, 3}, {0, 2, 4, 1, 3}, 2},  {"queue_bottom", {4, 2}, {0, 1, 3, 2, 4}, 2},
    };
    for (const Case& c : cases) {
        // Reset to the starting order before each case, so cases do not build on one another.
        for (std::size_t i = 0; i < ids.size(); ++i)
            tm()[ids[i]].handle().queue_position_set(lt::queue_position_t{static_cast<int>(i)});
        ASSERT_EQ(order(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
        List moved;
        for (const std::size_t i : c.moved) moved.push_back(ids[i]);
        SCOPED_TRACE(std::string(c.method) + " " + Value(moved).repr());
        // Cleared so the count below covers only this case's call.
        events.clear();

        call(c.method, List{Value(moved)});
        EXPECT_EQ(order(), c.after);
        EXPECT_EQ(events_named("TorrentQueueChangedEvent").size(), c.events);
    }
}

TEST_F(CoreRPCControlTest, QueueMovesWarnOfIdsOutsideTheCallersQueue)
{
    const std::string own = add("mine", alice);
    const std::string hidden = add("theirs", bob);
    const std::string unknown(40, 'f');
    ASSERT_EQ(tm().get_queue_position(hidden), 1);
    test::LogCapture logs;

    // Neither id is in alice's queue: one does not exist and the other is bob's, so nothing moves,
    // no event is sent and each id is only warned about.
    call("queue_top", List{Value(List{unknown, hidden})}, alice);
    EXPECT_EQ(tm().get_queue_position(hidden), 1);
    EXPECT_TRUE(events_named("TorrentQueueChangedEvent").empty());
    for (const std::string& id : {unknown, hidden})
        EXPECT_EQ(logs.count(log::WARNING, "torrent_id: " + id + " does not exist in the queue"), 1u);

    // own moves to the bottom past bob's torrent although an unknown id is in the same list; the
    // warning does not stop the move.
    call("queue_bottom", List{Value(List{own, unknown})}, alice);
    EXPECT_EQ(tm().get_queue_position(own), 1);
    EXPECT_EQ(events_named("TorrentQueueChangedEvent").size(), 1u);
}

}  // namespace
}  // namespace ostrel::core
