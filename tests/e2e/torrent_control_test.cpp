// The controls of a torrent in a real ostreld, each judged by what the
// daemon reports afterwards (status keys, events) and, where it touches
// files, by what is on disk. No peer takes part: a torrent either seeds
// from data put in place before it is added, or stays downloading.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/wire/error.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TorrentFile;

const std::vector<std::string> CONTROL_EVENTS{"TorrentQueueChangedEvent", "TorrentFileRenamedEvent",
                                              "TorrentFolderRenamedEvent"};

// Flips one byte in place: the engine may have the file mapped, so it is
// never truncated under it.
void flip_byte(const fs::path& file, std::int64_t at)
{
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(at);
    const char byte = static_cast<char>(stream.get() ^ 0x5a);
    stream.seekp(at);
    stream.put(byte);
}

// The paths of the `files` (or `orig_files`) status key, by index.
std::vector<std::string> paths_of(const Value& files)
{
    std::vector<std::string> paths;
    for (const Value& file : files.as_list()) paths.push_back(file.as_map().at("path").as_string());
    return paths;
}

class TorrentControlTest : public test::DaemonTorrentTest {
protected:
    std::unique_ptr<test::EventRecorder> control_events;

    void start()
    {
        start_daemon();
        control_events = std::make_unique<test::EventRecorder>(*admin, CONTROL_EVENTS);
        settle();
    }

    void TearDown() override
    {
        control_events.reset();
        DaemonTorrentTest::TearDown();
    }

    // Once this returns, every event the daemon sent before has been
    // handled: events and answers share one ordered connection, and the
    // handlers of events read before the answer were queued ahead of the
    // turn waited for here.
    void settle()
    {
        call("daemon.get_version");
        bool turned = false;
        test::client_loop().call_soon([&turned] { turned = true; });
        test::run_loop_until([&] { return turned; });
    }

    // Content in `source`/`name` and a copy in the daemon's downloads, so
    // that its torrent seeds once checked.
    TorrentFile placed(const std::string& name, unsigned seed)
    {
        test::write_album(source / name, seed);
        return placed_as_is(name);
    }
    TorrentFile placed_as_is(const std::string& name)
    {
        fs::copy(source / name, downloads / name, fs::copy_options::recursive);
        return torrent_of(name);
    }
    TorrentFile torrent_of(const std::string& name)
    {
        return test::make_torrent_with_mktorrent(source / name, tracker.announce_url(), dir / (name + ".torrent"));
    }

    std::string seeding(const TorrentFile& torrent)
    {
        const std::string id = add_torrent_file(torrent);
        EXPECT_TRUE(await_state(id, "Seeding"));
        return id;
    }
    // Without its data, and with no peer to get it from, a torrent stays
    // downloading.
    std::string downloading(const TorrentFile& torrent)
    {
        const std::string id = add_torrent_file(torrent);
        EXPECT_TRUE(await_state(id, "Downloading"));
        return id;
    }

    // The state after a change that ends in `state`: waits for the event
    // telling of it (after `mark`), then answers what the status says. The
    // engine's queue may hold a torrent for a moment on its way (a recheck
    // ends "Queued" until the queue starts it again): a status that is not
    // yet `state` waits for the next event back to it.
    std::string settles_in(const std::string& id, std::size_t mark, const std::string& state)
    {
        for (std::size_t from = mark;;) {
            const auto found = events->await_since(from, "TorrentStateChangedEvent", {id, state});
            if (!found) {
                ADD_FAILURE() << id << " never became " << state << "; events:\n"
                              << events->describe() << daemon->output();
                return status(id, {"state"}).at("state").as_string();
            }
            from = *found;
            const std::string now = status(id, {"state"}).at("state").as_string();
            if (now == state) return now;
        }
    }

    // What the engine applies on its disk thread tells no event: asks
    // again until the status shows it, each answer pacing the next question.
    Map await_status(const std::string& id, const List& keys, const std::function<bool(const Map&)>& done)
    {
        const auto give_up = std::chrono::steady_clock::now() + test::E2E_TIMEOUT;
        Map now = status(id, keys);
        while (!done(now) && std::chrono::steady_clock::now() < give_up) now = status(id, keys);
        return now;
    }

    int file_index(const TorrentFile& torrent, const std::string& path) const
    {
        const auto at = std::ranges::find(torrent.files, path, &std::pair<std::string, std::int64_t>::first);
        EXPECT_NE(at, torrent.files.end()) << path;
        return static_cast<int>(at - torrent.files.begin());
    }
};

TEST_F(TorrentControlTest, PauseAndResumeChangeTheStateBothWays)
{
    const TorrentFile first = placed("first", 11);
    const TorrentFile second = placed("second", 12);
    start();
    const std::string one = seeding(first);
    const std::string two = seeding(second);

    std::size_t mark = events->events().size();
    call("core.pause_torrent", {one});
    EXPECT_EQ(settles_in(one, mark, "Paused"), "Paused");
    EXPECT_EQ(status(one, {"paused"}), (Map{{"paused", true}}));
    // The engine's own flag: the status reads it after any pause reached it.
    EXPECT_EQ(status(two, {"paused"}), (Map{{"paused", false}})) << "pausing one paused another";

    mark = events->events().size();
    call("core.resume_torrent", {one});
    EXPECT_EQ(settles_in(one, mark, "Seeding"), "Seeding");
    EXPECT_EQ(status(one, {"paused"}), (Map{{"paused", false}}));

    // A list of ids pauses each; no ids resumes every torrent.
    mark = events->events().size();
    call("core.pause_torrent", {List{one, two}});
    for (const auto& id : {one, two}) EXPECT_EQ(settles_in(id, mark, "Paused"), "Paused");
    mark = events->events().size();
    call("core.resume_torrents", {List{}});
    for (const auto& id : {one, two}) EXPECT_EQ(settles_in(id, mark, "Seeding"), "Seeding");
}

// One queue move on the queue as the row before left it.
struct QueueCase {
    const char* method;
    // Positions of the torrents moved, before the move.
    std::vector<int> moved;
    // The queue afterwards, each torrent named by its position before.
    std::vector<int> after;
    // Moves the daemon reports, one TorrentQueueChangedEvent each.
    std::size_t moves;
};

TEST_F(TorrentControlTest, QueueMovesKeepTheGroupsOrderAndBlocksAtTheEndsInPlace)
{
    // The queue holds downloading torrents only: seeds are out of it.
    std::vector<TorrentFile> torrents;
    for (int i = 0; i < 5; ++i) {
        const std::string name = fmt::format("queued{}.bin", i);
        test::write_content(source / name, 40 * 1024, 100 + i);
        torrents.push_back(torrent_of(name));
    }
    start();
    List ids;
    for (const auto& torrent : torrents) ids.push_back(downloading(torrent));
    // Each torrent's own status: the status list may answer from statuses
    // the engine reported a moment ago, before the move.
    const auto queue = [&] {
        std::vector<std::string> order(ids.size());
        for (const Value& id : ids) {
            const std::int64_t position = status(id.as_string(), {"queue"}).at("queue").as_int();
            EXPECT_TRUE(position >= 0 && position < static_cast<std::int64_t>(order.size())) << position;
            if (position >= 0 && position < static_cast<std::int64_t>(order.size()))
                order[static_cast<std::size_t>(position)] = id.as_string();
        }
        return order;
    };
    std::vector<std::string> order = queue();
    ASSERT_EQ(std::ranges::count(order, std::string()), 0) << "two torrents share a queue position";

    const std::vector<QueueCase> cases{
        // The torrent at the top cannot move up, so neither can the one
        // right below it; the one further down still does.
        {"core.queue_up", {0, 1, 3}, {0, 1, 3, 2, 4}, 1},   {"core.queue_up", {2, 3}, {0, 2, 3, 1, 4}, 2},
        {"core.queue_down", {1, 3, 4}, {0, 2, 1, 3, 4}, 1}, {"core.queue_top", {2, 4}, {2, 4, 0, 1, 3}, 2},
        {"core.queue_bottom", {0, 2}, {1, 3, 4, 0, 2}, 2},
    };
    for (const QueueCase& row : cases) {
        SCOPED_TRACE(fmt::format("{} of the torrents at {}", row.method, fmt::join(row.moved, ", ")));
        List moved;
        for (const int position : row.moved) moved.push_back(order[static_cast<std::size_t>(position)]);
        std::vector<std::string> expected;
        for (const int position : row.after) expected.push_back(order[static_cast<std::size_t>(position)]);

        const std::size_t mark = control_events->events().size();
        call(row.method, {moved});
        settle();
        EXPECT_EQ(control_events->count("TorrentQueueChangedEvent", {}, mark), row.moves);
        order = queue();
        EXPECT_EQ(order, expected);
    }
}

TEST_F(TorrentControlTest, MoveStorageMovesTheDataAndReportsTheNewFolder)
{
    const TorrentFile album = placed("album", 21);
    start();
    const std::string id = seeding(album);
    // Missing folders of the destination are made.
    const fs::path destination = dir / "elsewhere" / "deeper";

    const std::size_t mark = events->events().size();
    call("core.move_storage", {List{id}, destination.string()});
    const auto moving = events->await_since(mark, "TorrentStateChangedEvent", {id, "Moving"});
    ASSERT_TRUE(moving) << events->describe();
    EXPECT_EQ(settles_in(id, *moving, "Seeding"), "Seeding");

    EXPECT_TRUE(test::same_content(album, source, destination));
    EXPECT_TRUE(test::no_content_left(album, downloads));
    EXPECT_EQ(
        status(id, {"download_location", "save_path", "progress"}),
        (Map{{"download_location", destination.string()}, {"save_path", destination.string()}, {"progress", 100.0}}));
}

// One forced recheck of the same torrent, after the data or the torrent
// was changed.
struct RecheckCase {
    const char* what;
    enum { DAMAGE, REPAIR, PAUSE } change;
    // A damaged piece leaves the torrent downloading, with no peer to mend
    // it; a paused torrent is paused again once checked.
    const char* settles_in;
    bool complete;
};

TEST_F(TorrentControlTest, ForceRecheckReadsTheDataAgainAndLeavesAPausedTorrentPaused)
{
    const TorrentFile album = placed("album", 31);
    start();
    const std::string id = seeding(album);
    const fs::path damaged = downloads / "album" / "sub" / "b.bin";

    const RecheckCase cases[] = {
        {"damaged data", RecheckCase::DAMAGE, "Downloading", false},
        {"repaired data", RecheckCase::REPAIR, "Seeding", true},
        {"a paused torrent", RecheckCase::PAUSE, "Paused", true},
    };
    for (const RecheckCase& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.change == RecheckCase::PAUSE) {
            const std::size_t mark = events->events().size();
            call("core.pause_torrent", {id});
            ASSERT_EQ(settles_in(id, mark, "Paused"), "Paused");
        } else {
            flip_byte(damaged, 1000);
        }
        // Each row's end state differs from the state before it, so its
        // event proves the recheck ran; "Checking" itself may come and go
        // before the daemon reads the state of small data.
        const std::size_t mark = events->events().size();
        call("core.force_recheck", {List{id}});
        EXPECT_EQ(settles_in(id, mark, row.settles_in), row.settles_in);
        settle();
        const Map now = status(id, {"state", "paused", "progress"});
        EXPECT_EQ(now.at("state"), Value(row.settles_in)) << "changed again after it settled:\n" << events->describe();
        EXPECT_EQ(now.at("paused"), Value(row.change == RecheckCase::PAUSE));
        EXPECT_EQ(now.at("progress").as_float() == 100.0, row.complete) << now.at("progress").repr();
    }
}

// One rename of the same file, relative to the download folder.
struct FileRenameCase {
    const char* what;
    const char* asked;
    const char* becomes;
};

TEST_F(TorrentControlTest, RenameFilesRenamesOnDiskAndNeverLeavesTheDownloadFolder)
{
    const TorrentFile album = placed("album", 41);
    start();
    const std::string id = seeding(album);
    const int index = file_index(album, "album/c.txt");
    const std::string content = test::read_file(source / "album" / "c.txt");

    const FileRenameCase cases[] = {
        {"into a new folder", "album/renamed/c2.txt", "album/renamed/c2.txt"},
        {"with blank, empty and dot parts", " ./ album//renamed/ ../c3.txt ", "album/renamed/c3.txt"},
        {"climbing out", "../../outside.txt", "outside.txt"},
    };
    std::string was = "album/c.txt";
    for (const FileRenameCase& row : cases) {
        SCOPED_TRACE(row.what);
        const std::size_t mark = control_events->events().size();
        call("core.rename_files", {id, List{List{index, row.asked}}});
        ASSERT_TRUE(control_events->await_since(mark, "TorrentFileRenamedEvent", {id, index, row.becomes}))
            << control_events->describe() << daemon->output();

        EXPECT_EQ(test::read_file(downloads / row.becomes), content);
        EXPECT_FALSE(fs::exists(downloads / was));
        const Map now = status(id, {"files", "orig_files"});
        EXPECT_EQ(paths_of(now.at("files"))[static_cast<std::size_t>(index)], row.becomes);
        EXPECT_EQ(paths_of(now.at("orig_files"))[static_cast<std::size_t>(index)], "album/c.txt");
        was = row.becomes;
    }
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.txt"));
}

// One folder rename of the same torrent; every file's path afterwards, by
// index.
struct FolderRenameCase {
    const char* folder;
    const char* new_folder;
    std::vector<std::string> paths;
    // Left empty by the rename, so removed.
    const char* gone;
};

TEST_F(TorrentControlTest, RenameFolderRenamesWholePathComponentsOnly)
{
    // "album/a" is a prefix of "album/ab" as text but not as a folder.
    const std::vector<std::string> files{"album/a/x.bin", "album/a/y.bin", "album/ab/x.bin", "album/c.txt"};
    for (std::size_t i = 0; i < files.size(); ++i)
        test::write_content(source / files[i], 20 * 1024 + static_cast<std::int64_t>(i), 51 + static_cast<unsigned>(i));
    const TorrentFile album = placed_as_is("album");
    ASSERT_EQ(album.files.size(), files.size());
    start();
    const std::string id = seeding(album);

    const FolderRenameCase cases[] = {
        {"album/a", "album/b", {"album/b/x.bin", "album/b/y.bin", "album/ab/x.bin", "album/c.txt"}, "album/a"},
        {"album/", "record/", {"record/b/x.bin", "record/b/y.bin", "record/ab/x.bin", "record/c.txt"}, "album"},
    };
    for (const FolderRenameCase& row : cases) {
        SCOPED_TRACE(fmt::format("{} to {}", row.folder, row.new_folder));
        const std::size_t mark = control_events->events().size();
        // Answers once every file of the folder is renamed.
        EXPECT_EQ(call("core.rename_folder", {id, row.folder, row.new_folder}), Value());
        EXPECT_TRUE(control_events->await_since(mark, "TorrentFolderRenamedEvent", {id, row.folder}))
            << control_events->describe();

        // The torrent may list its files in another order than `files`.
        std::vector<std::string> expected;
        for (const auto& [original, size] : album.files) {
            const auto at = std::ranges::find(files, original);
            ASSERT_NE(at, files.end()) << original;
            expected.push_back(row.paths[static_cast<std::size_t>(at - files.begin())]);
            EXPECT_EQ(test::read_file(downloads / expected.back()), test::read_file(source / original))
                << expected.back();
        }
        EXPECT_EQ(paths_of(status(id, {"files"}).at("files")), expected);
        EXPECT_FALSE(fs::exists(downloads / row.gone)) << "the emptied folder was left behind";
    }
}

// Options given to set_torrent_options and the status keys read back.
struct OptionsCase {
    const char* what;
    Map options;
    Map reads;
    // Whether the torrent is named by its id alone or in a list.
    bool as_text;
};

TEST_F(TorrentControlTest, SetTorrentOptionsIsReadBackAndAppliedToEveryTorrentNamed)
{
    // Downloading torrents: an engine wants nothing more of a seed, so it
    // would not show which files it skips.
    test::write_album(source / "first", 61);
    test::write_album(source / "second", 62);
    const TorrentFile first = torrent_of("first");
    const TorrentFile second = torrent_of("second");
    start();
    const std::vector<std::string> ids{downloading(first), downloading(second)};
    // Skipping the largest file leaves pieces that only it has unwanted.
    const auto largest = std::ranges::max_element(first.files, {}, &std::pair<std::string, std::int64_t>::second);
    List priorities(first.files.size(), Value(4));
    priorities[static_cast<std::size_t>(largest - first.files.begin())] = 0;
    ASSERT_GT(largest->second, 2 * first.piece_length);
    // The same layout, so the same priorities fit both.
    for (std::size_t i = 0; i < first.files.size(); ++i) ASSERT_EQ(second.files.at(i).second, first.files[i].second);

    const std::vector<OptionsCase> cases{
        {"speed limits",
         {{"max_download_speed", 12.5}, {"max_upload_speed", 3.5}},
         {{"max_download_speed", 12.5}, {"max_upload_speed", 3.5}},
         false},
        {"no connections means unlimited", {{"max_connections", 0}}, {{"max_connections", -1}}, false},
        {"one connection is too few", {{"max_connections", 1}}, {{"max_connections", 2}}, true},
        {"a skipped file", {{"file_priorities", priorities}}, {{"file_priorities", priorities}}, false},
    };
    for (const OptionsCase& row : cases) {
        SCOPED_TRACE(row.what);
        List keys;
        for (const auto& [key, value] : row.reads) keys.push_back(key);
        call("core.set_torrent_options", {row.as_text ? Value(ids[0]) : Value(List{ids[0], ids[1]}), row.options});
        EXPECT_EQ(status(ids[0], keys), row.reads);
        if (!row.as_text) {
            EXPECT_EQ(status(ids[1], keys), row.reads);
        }
    }
    // The engine itself no longer wants the skipped file.
    for (const std::string& id : ids) {
        const Map wanted = await_status(
            id, {"total_wanted"}, [&](const Map& now) { return now.at("total_wanted").as_int() < first.total_size; });
        EXPECT_LT(wanted.at("total_wanted").as_int(), first.total_size) << id;
    }

    // An owner that is no account is refused before anything changes.
    try {
        call("core.set_torrent_options", {List{ids[0]}, Map{{"max_connections", 50}, {"owner", "nobody"}}});
        ADD_FAILURE() << "an unknown owner was taken";
    } catch (const OstrelError& e) {
        EXPECT_EQ(e.class_name(), "OstrelError");
        EXPECT_EQ(std::string(e.what()), "Username \"nobody\" is not known.");
    }
    EXPECT_EQ(status(ids[0], {"max_connections", "owner"}),
              (Map{{"max_connections", 2}, {"owner", test::DaemonProcess::ADMIN_USER}}));
}

TEST_F(TorrentControlTest, SetTorrentTrackersReplacesTheTrackersAndAnnouncesToTheNewOnes)
{
    const TorrentFile album = placed("album", 71);
    start();
    const std::string id = seeding(album);
    test::LoopbackTracker replacement;

    const List trackers{Map{{"url", replacement.announce_url()}, {"tier", 0}}};
    call("core.set_torrent_trackers", {id, trackers});
    EXPECT_EQ(status(id, {"trackers"}), (Map{{"trackers", trackers}}));
    EXPECT_TRUE(test::run_loop_until([&] { return !replacement.announces().empty(); }))
        << "nothing announced to the new tracker\n"
        << daemon->output();

    call("core.set_torrent_trackers", {id, List{}});
    EXPECT_EQ(status(id, {"trackers", "tracker_host"}), (Map{{"trackers", List{}}, {"tracker_host", ""}}));
}

// An old one-option setter and the option it stands for.
struct DeprecatedSetterCase {
    const char* method;
    const char* option;
    Value value;
};

TEST_F(TorrentControlTest, DeprecatedSettersChangeWhatSetTorrentOptionsChanges)
{
    const TorrentFile first = placed("first", 81);
    const TorrentFile second = placed("second", 82);
    start();
    // One torrent set through the old methods, one through set_torrent_options.
    const std::string old_way = seeding(first);
    const std::string new_way = seeding(second);

    // The stop ratio, out of reach, is set before stopping and removing at
    // it are switched on, so neither can happen to the torrents.
    const std::vector<DeprecatedSetterCase> cases{
        {"core.set_torrent_max_connections", "max_connections", 30},
        {"core.set_torrent_max_upload_slots", "max_upload_slots", 4},
        {"core.set_torrent_max_upload_speed", "max_upload_speed", 7.5},
        {"core.set_torrent_max_download_speed", "max_download_speed", 9.5},
        {"core.set_torrent_file_priorities", "file_priorities", List{1, 0, 1}},
        {"core.set_torrent_prioritize_first_last", "prioritize_first_last_pieces", true},
        {"core.set_torrent_auto_managed", "auto_managed", false},
        {"core.set_torrent_stop_ratio", "stop_ratio", 50.0},
        {"core.set_torrent_stop_at_ratio", "stop_at_ratio", true},
        {"core.set_torrent_remove_at_ratio", "remove_at_ratio", true},
        {"core.set_torrent_move_completed", "move_completed", true},
        {"core.set_torrent_move_completed_path", "move_completed_path", (dir / "completed").string()},
    };
    for (const DeprecatedSetterCase& row : cases) {
        SCOPED_TRACE(row.method);
        ASSERT_NE(status(old_way, {row.option}).at(row.option), row.value) << "the row would show nothing";
        call(row.method, {old_way, row.value});
        call("core.set_torrent_options", {new_way, Map{{row.option, row.value}}});
        EXPECT_EQ(status(old_way, {row.option}).at(row.option), row.value);
        EXPECT_EQ(status(new_way, {row.option}).at(row.option), row.value);
    }

    const std::string output = daemon->output();
    for (const DeprecatedSetterCase& row : cases) {
        const std::string warning =
            fmt::format("Call to deprecated function {}.", std::string(row.method).substr(std::string("core.").size()));
        std::size_t count = 0;
        for (std::size_t at = 0; (at = output.find(warning, at)) != std::string::npos; at += warning.size()) ++count;
        EXPECT_EQ(count, 1u) << warning;
    }
}

}  // namespace
}  // namespace ostrel
