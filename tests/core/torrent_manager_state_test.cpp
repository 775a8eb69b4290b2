// TorrentManager across restarts on a real engine session: torrents come
// back with options, trackers, pause and queue order; torrents.state is
// written when something changed; the safe-state marker tells a clean stop
// from a crash; unloadable records are dropped; a kill soon after an add or
// a finished download loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_journal.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "tests/support/torrent_manager_state_fixture.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::dump;
using test_engine::id_of;
using test_engine::ids_in;
using test_engine::Seeder;
using test_engine::TorrentEngineFixture;
using test_engine::TorrentManagerStateTest;

TEST_F(TorrentManagerStateTest, ACleanStopAndRestartBringsBackEveryTorrentAsItWas)
{
    start_manager();
    const auto one = content("one");
    const auto two = content("two");
    const std::string paused_id =
        add(*one, Map{{"add_paused", true}, {"max_connections", 30}, {"sequential_download", true}});
    const std::string running_id =
        add(*two, Map{{"add_paused", false}, {"max_upload_speed", 12.5}, {"stop_ratio", 3.0}, {"stop_at_ratio", true}});
    const List trackers{Map{{"url", "http://127.0.0.1:1/announce"}, {"tier", 0}},
                        Map{{"url", "http://127.0.0.1:2/announce"}, {"tier", 1}}};
    tm()[running_id].set_trackers(trackers);
    // The state a torrent is saved with follows the engine through
    // update_state, which the engine's resume alert brings about.
    ASSERT_TRUE(loop.run_until([&] {
        tm()[running_id].update_state();
        return tm()[running_id].state() != "Paused";
    }));
    ASSERT_TRUE(tm().queue_top(running_id));
    ASSERT_EQ(tm().get_queue_position(running_id), 0);
    ASSERT_EQ(tm().get_queue_position(paused_id), 1);

    EXPECT_TRUE(fs::exists(marker()));
    stop_manager();
    EXPECT_FALSE(fs::exists(marker()));
    const ResumeData resume = load_resume_data_file(state_dir(), dir.path(), true);
    EXPECT_EQ(resume.size(), 2u);
    EXPECT_TRUE(resume.contains(paused_id));
    EXPECT_TRUE(resume.contains(running_id));

    restart_core();
    start_manager();
    ASSERT_EQ(tm().size(), 2u);
    const Map& p = tm()[paused_id].get_options();
    EXPECT_EQ(p.at("max_connections"), Value(30));
    EXPECT_EQ(p.at("sequential_download"), Value(true));
    EXPECT_EQ(p.at("download_location"), Value(nowhere.path().string()));
    EXPECT_TRUE(paused(paused_id));
    const Map& r = tm()[running_id].get_options();
    EXPECT_EQ(r.at("max_upload_speed"), Value(12.5));
    EXPECT_EQ(r.at("stop_ratio"), Value(3.0));
    EXPECT_EQ(r.at("stop_at_ratio"), Value(true));
    EXPECT_FALSE(paused(running_id));
    ASSERT_EQ(tm()[running_id].trackers().size(), 2u);
    EXPECT_EQ(tm()[running_id].trackers()[0]["url"], Value("http://127.0.0.1:1/announce"));
    EXPECT_EQ(tm()[running_id].trackers()[1]["tier"], Value(1));
    EXPECT_EQ(tm().get_queue_position(running_id), 0);
    EXPECT_EQ(tm().get_queue_position(paused_id), 1);
    EXPECT_TRUE(tm().resume_data().contains(paused_id));
    EXPECT_TRUE(tm().resume_data().contains(running_id));
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(TorrentManagerStateTest, ACleanStopFoldsEveryChangeAndLeavesOnlyTheTorrentsOfTheSession)
{
    // The stop writes torrents.state and the resume data side by side,
    // unless the resume file still holds an entry of a removed torrent:
    // then that file is rewritten before the state forgets the removal.
    enum class Before { ADDS_ONLY, A_REMOVAL_WITH_RESUME_DATA_ON_DISK };
    for (const Before before : {Before::ADDS_ONLY, Before::A_REMOVAL_WITH_RESUME_DATA_ON_DISK}) {
        SCOPED_TRACE(before == Before::ADDS_ONLY ? "adds only" : "a removal with resume data on disk");
        restart_core();
        start_manager();
        std::vector<std::string> kept = tm().get_torrent_list(CallContext::local());
        const std::string suffix = before == Before::ADDS_ONLY ? "-a" : "-b";
        kept.push_back(add(*content("kept" + suffix), Map{{"add_paused", true}}));
        const std::string gone = add(*content("gone" + suffix), Map{{"add_paused", true}});
        wait_for_saves();
        if (before == Before::A_REMOVAL_WITH_RESUME_DATA_ON_DISK) {
            ASSERT_TRUE(wait(tm().save_resume_data(std::vector<std::string>{gone})));
            ASSERT_TRUE(load_resume_data_file(state_dir(), dir.path(), false).contains(gone));
        }
        ASSERT_TRUE(tm().remove(gone, CallContext::local()));
        ASSERT_TRUE(loop.run_until([&] { return !tm().contains(gone); }));
        kept.push_back(add(*content("late" + suffix), Map{{"add_paused", true}}));

        stop_manager();
        EXPECT_FALSE(fs::exists(marker()));
        // Nothing is left for a start to replay.
        EXPECT_TRUE(read_journal(state_dir()).entries.empty());
        std::vector<std::string> in_file = state_file_ids();
        std::ranges::sort(in_file);
        std::ranges::sort(kept);
        EXPECT_EQ(in_file, kept);
        std::vector<std::string> resumed;
        for (const auto& [id, data] : load_resume_data_file(state_dir(), dir.path(), false)) resumed.push_back(id);
        EXPECT_EQ(resumed, kept);

        restart_core();
        start_manager();
        std::vector<std::string> listed = tm().get_torrent_list(CallContext::local());
        std::ranges::sort(listed);
        EXPECT_EQ(listed, kept);
        EXPECT_FALSE(tm().resume_data().contains(gone));
        stop_manager();
    }
}

// A stop writes torrents.state only when the session's records differ
// from what the file holds, as last written or as read whole at start:
// whatever path a run took, the next start, after a clean stop or a kill,
// brings back exactly the session as it was.
TEST_F(TorrentManagerStateTest, AStopRewritesTheStateFileExactlyWhenTheSessionDiffersFromIt)
{
    struct Case {
        const char* name;
        // Changes the state folder before the start; empty for none.
        std::function<void(const fs::path&)> before_start;
        // Changes the session after the start; answers the ids it should
        // hold. `ids` are the two saved torrents.
        std::function<std::vector<std::string>(const std::vector<std::string>& ids)> run;
        bool rewritten;
        // Adds and removals are journaled; option and queue changes wait
        // for the periodic save, so a kill before it may lose them.
        bool survives_kill = true;
    };
    const auto same = [](const std::vector<std::string>& ids) { return ids; };
    const fs::path state_file = state_dir() / STATE_FILE;
    const std::vector<Case> cases{
        {"nothing changed", {}, same, false},
        {"an option changed",
         {},
         [this](const std::vector<std::string>& ids) {
             tm()[ids[1]].set_stop_ratio(7.0);
             return ids;
         },
         true,
         false},
        {"a torrent removed",
         {},
         [this](const std::vector<std::string>& ids) {
             EXPECT_TRUE(tm().remove(ids[0], CallContext::local()));
             EXPECT_TRUE(loop.run_until([&] { return !tm().contains(ids[0]); }));
             return std::vector<std::string>{ids[1]};
         },
         true},
        {"a torrent added",
         {},
         [this](std::vector<std::string> ids) {
             ids.push_back(add(*content("added"), Map{{"add_paused", true}}));
             return ids;
         },
         true},
        {"the queue reordered",
         {},
         [this](const std::vector<std::string>& ids) {
             EXPECT_TRUE(tm().queue_top(ids[1]));
             return ids;
         },
         true,
         false},
        // The backup was read: the file itself is not what the session holds.
        {"the file unreadable",
         [&state_file](const fs::path&) {
             fs::copy_file(state_file, fs::path(state_file) += ".bak", fs::copy_options::overwrite_existing);
             std::ofstream(state_file, std::ios::trunc) << "{not json";
         },
         same, true},
        // An older daemon's file: read with the defaults, written anew.
        {"the file of an older version",
         [&state_file](const fs::path&) {
             std::ifstream in(state_file);
             auto doc = nlohmann::ordered_json::parse(in);
             for (auto& record : doc["torrents"]) record.erase("name");
             std::ofstream(state_file, std::ios::trunc) << doc.dump();
         },
         same, true},
    };
    for (const Case& c : cases) {
        for (const bool killed : {false, true}) {
            if (killed && !c.survives_kill) continue;
            SCOPED_TRACE(std::string(c.name) + (killed ? ", then killed" : ", then stopped"));
            fs::remove_all(state_dir());
            restart_core();
            start_manager();
            std::vector<std::string> ids{add(*content("one"), Map{{"add_paused", true}}),
                                         add(*content("two"), Map{{"add_paused", true}, {"max_connections", 9}})};
            stop_manager();

            if (c.before_start) c.before_start(state_dir());
            restart_core();
            start_manager();
            const std::vector<std::string> expected = c.run(ids);
            wait_for_saves();
            std::map<std::string, TorrentState> session;
            for (const auto& record : tm().create_state().torrents) session[record.torrent_id] = record;
            if (killed) {
                // Whatever the run journaled and saved so far holds it all.
                restart_core();
            } else {
                const fs::path resume_file = state_dir() / RESUME_DATA_FILE;
                const auto resume_written = fs::last_write_time(resume_file);
                test::LogCapture logs;
                stop_manager();
                EXPECT_EQ(logs.count(log::DEBUG, "Saving the state of"), c.rewritten ? 1u : 0u);
                EXPECT_FALSE(fs::exists(marker()));
                // Every torrent keeps its resume data; with nothing changed
                // the file holds it as it is.
                std::vector<std::string> resumed;
                for (const auto& [id, data] : load_resume_data_file(state_dir(), dir.path(), false))
                    resumed.push_back(id);
                std::vector<std::string> wanted = expected;
                std::ranges::sort(wanted);
                EXPECT_EQ(resumed, wanted);
                if (!c.rewritten) EXPECT_EQ(fs::last_write_time(resume_file), resume_written);
                restart_core();
            }
            start_manager();
            std::vector<std::string> listed = tm().get_torrent_list(CallContext::local());
            std::vector<std::string> wanted = expected;
            std::ranges::sort(listed);
            std::ranges::sort(wanted);
            EXPECT_EQ(listed, wanted);
            for (const auto& record : tm().create_state().torrents) {
                ASSERT_TRUE(session.contains(record.torrent_id));
                EXPECT_EQ(record, session.at(record.torrent_id)) << record.torrent_id;
            }
            stop_manager();
        }
    }
}

TEST_F(TorrentManagerStateTest, WithNewTorrentsOnTopTheReAddRebuildsTheSameQueue)
{
    restart_core(Map{{"queue_new_to_top", true}});
    start_manager();
    const std::string first = add(*content("first"));
    const std::string second = add(*content("second"));
    ASSERT_EQ(tm().get_queue_position(second), 0);
    ASSERT_EQ(tm().get_queue_position(first), 1);
    stop_manager();

    restart_core(Map{{"queue_new_to_top", true}});
    start_manager();
    EXPECT_EQ(tm().get_queue_position(second), 0);
    EXPECT_EQ(tm().get_queue_position(first), 1);
}

TEST_F(TorrentManagerStateTest, ALeftoverMarkerArchivesTheStateFilesAndTheTorrentsStillLoad)
{
    start_manager();
    const std::string id = add(*content("one"));
    wait_for_saves();
    // Killed: no stop, the marker stays.
    restart_core();
    ASSERT_TRUE(fs::exists(marker()));

    test::LogCapture logs;
    start_manager();
    EXPECT_EQ(logs.count(log::WARNING, "Bad shutdown detected so archiving state files"), 1u);
    std::vector<std::string> archives;
    for (const auto& entry : fs::directory_iterator(dir.path() / "archive"))
        archives.push_back(entry.path().filename().string());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].rfind("state-", 0), 0u) << archives[0];
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(tm().contains(id));

    stop_manager();
    restart_core();
    test::LogCapture clean;
    start_manager();
    EXPECT_EQ(clean.count(log::WARNING, "Bad shutdown detected"), 0u);
}

TEST_F(TorrentManagerStateTest, AStartAddsWhatWasReadAsTheDaemonWasMadeUnlessAKillOrTheQueueOrderCameBetween)
{
    // The saved torrents are read while the daemon is made, before its
    // start: torrents.state removed once read takes nothing away, unless
    // the last run was killed (its files are archived before they are
    // read) or the queue order of new torrents changed since the read.
    start_manager();
    const std::string id = add(*content("one"));
    stop_manager();
    core.reset();
    const fs::path saved = dir.path() / "saved-state";
    fs::copy(state_dir(), saved, fs::copy_options::recursive);
    const fs::path state_file = state_dir() / STATE_FILE;
    const auto read = [&](const test::LogCapture& logs) {
        return logs.count(log::INFO, "Successfully loaded " + state_file.string()) > 0;
    };
    const struct {
        const char* name;
        bool killed;
        bool queue_order_changed;
        bool loaded;
    } cases[] = {
        {"after a clean stop", false, false, true},
        {"queue order changed after the read", false, true, false},
        {"after a kill", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core.reset();
        fs::remove_all(state_dir());
        fs::copy(saved, state_dir(), fs::copy_options::recursive);
        if (c.killed) {
            ASSERT_TRUE(create_safe_state_marker(state_dir()));
        }
        test::LogCapture logs;
        restart_core();
        if (c.killed) {
            // Nothing is read before the start has archived the files.
            EXPECT_FALSE(loop.run_until([&] { return read(logs); }, Duration(0.5)));
        } else {
            ASSERT_TRUE(loop.run_until([&] { return read(logs); }));
        }
        fs::remove(state_file);
        fs::remove(state_dir() / (std::string(STATE_FILE) + ".bak"));
        if (c.queue_order_changed) core->config().set_item("queue_new_to_top", true);
        start_manager();
        EXPECT_EQ(tm().contains(id), c.loaded);
        stop_manager();
    }
}

TEST_F(TorrentManagerStateTest, AStopWhoseResumeDataWasNotWrittenKeepsTheMarker)
{
    start_manager();
    add(*content("one"));
    // A folder where the temporary file goes makes the write fail.
    fs::create_directory(state_dir() / (std::string(RESUME_DATA_FILE) + ".tmp"));
    stop_manager();
    EXPECT_FALSE(fs::exists(state_dir() / RESUME_DATA_FILE));
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(TorrentManagerStateTest, TheStateIsWrittenOnlyWhenItChanged)
{
    start_manager();
    const fs::path backup = state_dir() / (std::string(STATE_FILE) + ".bak");
    // The add goes to the journal, which the save folds in; the first file
    // has no backup yet. Added paused, the torrent's record stays as saved
    // while the engine's alerts come in.
    const std::string id = add(*content("one"), Map{{"add_paused", true}});
    wait_for_saves();
    EXPECT_EQ(saved_ids(), std::vector<std::string>{id});
    ASSERT_TRUE(wait(tm().save_state()));
    EXPECT_EQ(ids_in(state_of(open_state(state_dir()))), std::vector<std::string>{id});
    EXPECT_FALSE(fs::exists(backup));

    // A save while one runs completes at once without a write of its own;
    // nothing changed, so the follow-up writes nothing either.
    const Pending<void> first = tm().save_state();
    const Pending<void> second = tm().save_state();
    EXPECT_TRUE(second.is_ready());
    ASSERT_TRUE(wait(first));
    wait_for_saves();
    EXPECT_FALSE(fs::exists(backup));

    tm()[id].set_stop_ratio(5.0);
    ASSERT_TRUE(wait(tm().save_state()));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(state_of(open_state(state_dir())).torrents.at(0).stop_ratio, 5.0);

    // Removal is journaled too.
    ASSERT_TRUE(tm().remove(id, CallContext::local()));
    wait_for_saves();
    EXPECT_TRUE(saved_state().torrents.empty());
    ASSERT_TRUE(wait(tm().save_state()));
    EXPECT_TRUE(state_of(open_state(state_dir())).torrents.empty());
}

// Without its torrent file (none, a folder in its place, or one the engine
// cannot read, which is told as well) a record without a magnet cannot be
// added.
TEST_F(TorrentManagerStateTest, ARecordThatCannotBeAddedIsLoggedAndNotWrittenBack)
{
    const auto good = content("good");
    const std::string good_id = id_of(*good);
    const struct {
        std::string id;
        std::function<void(const fs::path& file)> make;
        std::size_t warnings;
    } lost[] = {
        {std::string(40, 'a'), [](const fs::path&) {}, 1},
        {std::string(40, 'b'), [](const fs::path& file) { fs::create_directory(file); }, 1},
        {std::string(40, 'c'), [](const fs::path& file) { std::ofstream(file) << "not bencoded"; }, 2},
    };
    {
        std::ofstream(state_dir() / (good_id + ".torrent"), std::ios::binary) << dump(*good);
    }
    TorrentManagerState saved;
    for (const auto& record : lost) {
        record.make(state_dir() / (record.id + ".torrent"));
        saved.torrents.emplace_back().torrent_id = record.id;
        saved.torrents.back().queue = static_cast<int>(saved.torrents.size()) - 1;
    }
    TorrentState& kept = saved.torrents.emplace_back();
    kept.torrent_id = good_id;
    kept.save_path = nowhere.path().string();
    kept.queue = static_cast<int>(saved.torrents.size()) - 1;
    kept.stop_ratio = 4.0;
    ASSERT_TRUE(write_state(state_dir(), saved, std::nullopt));

    test::LogCapture logs;
    start_manager();
    for (const auto& record : lost) {
        EXPECT_EQ(logs.count(log::WARNING, record.id), record.warnings) << record.id;
        EXPECT_FALSE(tm().contains(record.id));
    }
    ASSERT_TRUE(tm().contains(good_id));
    EXPECT_EQ(tm()[good_id].get_options().at("stop_ratio"), Value(4.0));

    stop_manager();
    EXPECT_EQ(ids_in(state_of(open_state(state_dir()))), std::vector<std::string>{good_id});
}

// A record whose folder leads into the configuration folder, by its name
// or by a link changed since, is never lost: its torrent comes back stopped
// in the error state, paused or not before, and stays saved.
TEST_F(TorrentManagerStateTest, ASavedTorrentWhoseFolderLeadsIntoTheConfigurationFolderComesBackStopped)
{
    const fs::path link = nowhere.path() / "later";
    fs::create_directory_symlink(dir.path(), link);
    TorrentManagerState saved;
    std::vector<std::string> ids;
    for (const auto& [name, folder, paused] : {std::tuple{"named", dir.path(), false},
                                               std::tuple{"linked", link, false}, std::tuple{"resting", link, true}}) {
        const auto info = content(name);
        std::ofstream(state_dir() / (id_of(*info) + ".torrent"), std::ios::binary) << dump(*info);
        TorrentState& record = saved.torrents.emplace_back();
        record.torrent_id = id_of(*info);
        record.save_path = folder.string();
        record.paused = paused;
        record.queue = static_cast<int>(ids.size());
        ids.push_back(record.torrent_id);
    }
    ASSERT_TRUE(write_state(state_dir(), saved, std::nullopt));

    start_manager();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        ASSERT_TRUE(tm().contains(ids[i]));
        EXPECT_EQ(tm()[ids[i]].state(), "Error");
        EXPECT_EQ(tm()[ids[i]].statusmsg(),
                  "The download folder \"" + saved.torrents[i].save_path +
                      "\" lies in the daemon's configuration folder, where no torrent data may go");
        EXPECT_TRUE(paused(ids[i]));
    }
    for (const char* name : {"named", "linked", "resting"}) EXPECT_FALSE(fs::exists(dir.path() / name));

    stop_manager();
    EXPECT_EQ(saved_ids(), ids);
}

// A saved torrent comes back paused or running as it was saved, left to the
// engine's queue as its options say, and told resumed (after added) when it
// runs, whether it entered the engine so or was resumed once in: a folder
// not made yet changes nothing. The state saved next says the same again.
TEST_F(TorrentManagerStateTest, SavedTorrentsComeBackPausedOrRunningAsSaved)
{
    record_events({"TorrentAddedEvent", "TorrentResumedEvent"});
    struct Case {
        const char* name;
        bool paused;
        bool auto_managed;
        bool stop_at_ratio;
        bool folder_made;
    };
    const std::vector<Case> cases{
        {"queued", false, true, false, true},       {"manual", false, false, false, true},
        {"resting", true, false, false, true},      {"resting-queued", true, true, false, true},
        {"ratio-checked", false, true, true, true}, {"folder-not-made", false, false, false, false},
    };
    TorrentManagerState saved;
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        const auto info = content(c.name);
        std::ofstream(state_dir() / (id_of(*info) + ".torrent"), std::ios::binary) << dump(*info);
        TorrentState& record = saved.torrents.emplace_back();
        record.torrent_id = id_of(*info);
        record.save_path = c.folder_made ? nowhere.path().string() : (nowhere.path() / "later" / c.name).string();
        record.paused = c.paused;
        record.auto_managed = c.auto_managed;
        record.stop_at_ratio = c.stop_at_ratio;
        record.queue = static_cast<int>(ids.size());
        ids.push_back(record.torrent_id);
    }
    ASSERT_TRUE(write_state(state_dir(), saved, std::nullopt));

    start_manager();
    const auto event_index = [this](const std::string& name, const std::string& id) {
        const auto found = std::ranges::find_if(
            events, [&](const auto& event) { return event.first == name && event.second.at(0) == Value(id); });
        return found == events.end() ? -1 : static_cast<int>(found - events.begin());
    };
    // A torrent resumed once in the engine is told so by the engine's alert.
    ASSERT_TRUE(loop.run_until([&] {
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (!cases[i].paused && event_index("TorrentResumedEvent", ids[i]) < 0) return false;
        return true;
    }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tm().contains(ids[i]));
        const lt::torrent_flags_t flags = tm()[ids[i]].handle().flags();
        const bool auto_managed = static_cast<bool>(flags & lt::torrent_flags::auto_managed);
        EXPECT_EQ(paused(ids[i]) && !auto_managed, c.paused);
        EXPECT_EQ(auto_managed, !c.paused && c.auto_managed);
        EXPECT_EQ(tm()[ids[i]].state() == "Paused", c.paused);
        EXPECT_EQ(tm().get_queue_position(ids[i]), static_cast<int>(i));
        const int added = event_index("TorrentAddedEvent", ids[i]);
        const int resumed = event_index("TorrentResumedEvent", ids[i]);
        EXPECT_GE(added, 0);
        if (c.paused) {
            EXPECT_EQ(resumed, -1);
        } else {
            EXPECT_GT(resumed, added);
        }
    }

    stop_manager();
    const TorrentManagerState again = saved_state();
    ASSERT_EQ(ids_in(again), ids);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(again.torrents[i].paused, cases[i].paused);
        EXPECT_EQ(again.torrents[i].auto_managed, cases[i].auto_managed);
    }
}

// A start makes its adds ready a few hundred at a time while the first of
// them are already with the engine: every record still comes back, in the
// queue order it was saved with, whatever order the file lists them in,
// and one that cannot be added stops none after it.
TEST_F(TorrentManagerStateTest, AStartOfManyMoreTorrentsThanItPreparesAtOnceBringsBackEveryOneInQueueOrder)
{
    constexpr int COUNT = 700;
    constexpr int LOST = 300;
    TorrentManagerState saved;
    std::vector<std::string> ids(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        lt::file_storage files;
        files.add_file("many-" + std::to_string(i) + ".bin", 16 * 1024);
        lt::create_torrent maker(files, 16 * 1024, lt::create_torrent::v1_only);
        maker.set_hash(lt::piece_index_t(0), lt::sha1_hash(std::string(20, static_cast<char>(i % 251 + 1)).data()));
        std::string bytes;
        lt::bencode(std::back_inserter(bytes), maker.generate());
        const lt::torrent_info info(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())), lt::from_span);
        ids[i] = id_of(info);
        if (i != LOST) std::ofstream(state_dir() / (ids[i] + ".torrent"), std::ios::binary) << bytes;
        TorrentState record;
        record.torrent_id = ids[i];
        record.save_path = nowhere.path().string();
        record.queue = i;
        record.max_connections = i + 10;
        record.paused = true;
        saved.torrents.push_back(std::move(record));
    }
    std::reverse(saved.torrents.begin(), saved.torrents.end());
    ASSERT_TRUE(write_state(state_dir(), saved, std::nullopt));

    test::LogCapture logs;
    start_manager();
    EXPECT_EQ(logs.count(log::WARNING, ids[LOST]), 1u);
    ASSERT_EQ(tm().size(), static_cast<std::size_t>(COUNT - 1));
    std::vector<std::string> in_queue_order(COUNT - 1);
    for (int i = 0; i < COUNT; ++i) {
        if (i == LOST) continue;
        SCOPED_TRACE(i);
        ASSERT_TRUE(tm().contains(ids[i]));
        EXPECT_EQ(tm()[ids[i]].get_options().at("max_connections"), Value(i + 10));
        const int position = tm().get_queue_position(ids[i]);
        ASSERT_GE(position, 0);
        ASSERT_LT(position, COUNT - 1);
        in_queue_order[static_cast<std::size_t>(position)] = ids[i];
    }
    std::vector<std::string> expected = ids;
    expected.erase(expected.begin() + LOST);
    EXPECT_EQ(in_queue_order, expected);
}

TEST_F(TorrentManagerStateTest, TimersSaveResumeDataAfter190SecondsAndTheStateAfter200)
{
    start_manager();
    const std::string id = add(*content("one"), {}, false);
    const fs::path state_file = state_dir() / STATE_FILE;
    const fs::path resume_file = state_dir() / RESUME_DATA_FILE;

    loop.advance(Duration(189));
    loop.run_ready();
    EXPECT_FALSE(fs::exists(resume_file));
    loop.advance(Duration(1));
    ASSERT_TRUE(loop.run_until([&] { return fs::exists(resume_file); }));
    EXPECT_TRUE(load_resume_data_file(state_dir(), dir.path(), true).contains(id));
    EXPECT_FALSE(fs::exists(state_file));

    loop.advance(Duration(10));
    ASSERT_TRUE(loop.run_until([&] { return fs::exists(state_file); }));
    wait_for_saves();
    EXPECT_EQ(ids_in(state_of(open_state(state_dir()))), std::vector<std::string>{id});
}

// A kill right after an add's state save loses nothing: the torrent's file
// is in the state folder before any torrents.state names it, also when the
// torrent came as a metainfo object without file bytes.
TEST_F(TorrentManagerStateTest, AnAddedTorrentSurvivesAKillOnceItsStateIsSaved)
{
    start_manager();
    const auto as_bytes = content("as-bytes");
    const auto as_object = content("as-object");
    AddTorrentRequest object;
    object.torrent_info = as_object;
    object.options = Map{{"download_location", nowhere.path().string()}};
    const std::vector<std::string> ids{add(*as_bytes), tm().add(std::move(object), CallContext::local())};
    wait_for_saves();
    for (const std::string& id : ids) EXPECT_TRUE(fs::exists(state_dir() / (id + ".torrent"))) << id;

    restart_core();
    start_manager();
    for (const std::string& id : ids) {
        ASSERT_TRUE(tm().contains(id)) << id;
        // Added running, so it runs again: the record is not the paused
        // torrent the add made first.
        EXPECT_FALSE(paused(id)) << id;
    }
}

// The torrent files that adds wrote are synced in the background once the
// journal has written none for a while (each new file puts that off), so
// that a later stop has none left to sync, as such a sync waits for every
// program's pending writes; a stop before then still syncs them.
TEST_F(TorrentManagerStateTest, TheTorrentFilesOfAddsAreSyncedOnceTheJournalIsQuiet)
{
    start_manager();
    add(*content("first"));
    wait_for_saves();
    EXPECT_TRUE(tm().torrent_files_unsynced());
    loop.advance(TORRENT_FILES_SYNC_DELAY / 2);
    add(*content("second"));
    wait_for_saves();
    loop.advance(TORRENT_FILES_SYNC_DELAY / 2);
    loop.run_ready();
    EXPECT_TRUE(tm().torrent_files_unsynced());
    loop.advance(TORRENT_FILES_SYNC_DELAY / 2);
    ASSERT_TRUE(loop.run_until([&] { return !tm().torrent_files_unsynced(); }));

    add(*content("third"));
    wait_for_saves();
    EXPECT_TRUE(tm().torrent_files_unsynced());
    stop_manager();
    EXPECT_FALSE(tm().torrent_files_unsynced());
    EXPECT_FALSE(fs::exists(state_dir() / JOURNAL_FILE));
}

// A start after a kill replays the journal and writes torrents.state as
// the load ends, in the very turn the last saved torrent is resumed, before
// the engine tells that it runs: the records keep what they said, so that
// the kill after it does not bring the running torrent back paused and the
// paused one back running.
TEST_F(TorrentManagerStateTest, TheSaveEndingALoadAfterAKillKeepsEachTorrentPausedOrRunningAsAdded)
{
    start_manager();
    const auto running_info = content("running");
    const auto paused_info = content("paused");
    const std::string running = add(*running_info);
    const std::string stopped = add(*paused_info, Map{{"add_paused", true}});
    wait_for_saves();

    for (int kill = 1; kill <= 2; ++kill) {
        SCOPED_TRACE("start after kill " + std::to_string(kill));
        restart_core();
        start_manager();
        wait_for_saves();
        std::map<std::string, bool> saved_paused;
        for (const TorrentState& record : state_of(open_state(state_dir())).torrents)
            saved_paused[record.torrent_id] = record.paused;
        EXPECT_EQ(saved_paused, (std::map<std::string, bool>{{running, false}, {stopped, true}}));
        EXPECT_FALSE(paused(running));
        EXPECT_TRUE(paused(stopped));
    }
}

TEST_F(TorrentManagerStateTest, ATorrentAddedWhileTheSavedOnesLoadIsSavedOnceTheyAreIn)
{
    start_manager();
    const std::string saved = add(*content("saved"));
    stop_manager();
    restart_core();

    // With the alerts held, the saved torrent's add cannot complete: the
    // load stays under way while the user adds a torrent.
    ASSERT_TRUE(wait(component::start({"AlertManager", "AuthManager"})));
    ASSERT_TRUE(wait(component::pause({"AlertManager"})));
    const int before = sessions_started;
    ASSERT_TRUE(wait(component::start({"TorrentManager"})));
    ASSERT_TRUE(tm().is_loading_state());
    const auto info = content("added");
    const auto answered = saved_ids_at(tm().add_saved(request_for(*info), CallContext::local()));
    // The journal holds the add at once; a torrents.state written now
    // would lack the torrent still loading.
    ASSERT_TRUE(wait(answered));
    wait_for_saves();
    EXPECT_EQ(state_file_ids(), std::vector<std::string>{saved});
    std::vector<std::string> ids = answered.value();
    std::ranges::sort(ids);
    std::vector<std::string> expected{saved, id_of(*info)};
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);

    ASSERT_TRUE(wait(component::resume({"AlertManager"})));
    ASSERT_TRUE(loop.run_until([&] { return sessions_started > before; }));
    // The save that follows the load folds the journal in.
    ASSERT_TRUE(loop.run_until([&] { return state_file_ids().size() == 2; }));
    ids = state_file_ids();
    std::ranges::sort(ids);
    EXPECT_EQ(ids, expected);
}

// What a client is told was added or removed must survive a kill: the
// answer waits until the saved state (torrents.state and the journal) says
// so. A save already running took
// its records before the change, so the answer waits for the one after it,
// which every change made meanwhile shares.
TEST_F(TorrentManagerStateTest, AddsAndRemovalsAnswerOnlyOnceTorrentsStateSaysSo)
{
    start_manager();
    const auto has = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::ranges::find(ids, id) != ids.end();
    };
    // Added paused, their records stay as saved while the engine's alerts
    // come in: a save that finds nothing changed writes nothing.
    const Map paused{{"add_paused", true}};
    for (const bool save_running : {false, true}) {
        SCOPED_TRACE(save_running ? "a save running" : "no save running");
        const std::string tag = save_running ? "running-" : "idle-";
        const auto by_file = content(tag + "file");
        const auto by_engine = content(tag + "engine");
        const auto third = content(tag + "third");
        if (save_running) {
            tm().save_state();
            ASSERT_TRUE(tm().is_saving_state());
        }
        const auto file_added = saved_ids_at(tm().add_saved(request_for(*by_file, paused), CallContext::local()));
        const auto third_added = saved_ids_at(tm().add_saved(request_for(*third, paused), CallContext::local()));
        const auto engine_added = saved_ids_at(tm().add_async(request_for(*by_engine, paused), CallContext::local()));
        ASSERT_TRUE(wait(file_added));
        ASSERT_TRUE(wait(third_added));
        ASSERT_TRUE(wait(engine_added));
        EXPECT_TRUE(has(file_added.value(), id_of(*by_file)));
        EXPECT_TRUE(has(third_added.value(), id_of(*third)));
        EXPECT_TRUE(has(engine_added.value(), id_of(*by_engine)));

        if (save_running) {
            tm().save_state();
            ASSERT_TRUE(tm().is_saving_state());
        }
        const auto removed = saved_ids_at(tm().remove_saved(id_of(*by_file), CallContext::local()));
        ASSERT_TRUE(wait(removed));
        EXPECT_FALSE(has(removed.value(), id_of(*by_file)));
        EXPECT_TRUE(has(removed.value(), id_of(*third)));
    }
}

// The changes of one turn share one journal write, in the order they were
// made, the add's metainfo with it: a removal between two adds of the same
// torrent comes back as exactly that, and a start after a kill keeps the
// torrent added last.
TEST_F(TorrentManagerStateTest, ChangesOfOneTurnAreJournaledInTheirOrder)
{
    start_manager();
    const auto readded = content("readded");
    const auto other = content("other");
    const std::string id = add(*readded, {}, false);
    ASSERT_TRUE(tm().remove(id, CallContext::local(), false, false));
    ASSERT_EQ(add(*readded, {}, false), id);
    const std::string other_id = add(*other, {}, false);
    ASSERT_TRUE(wait(tm().changes_saved()));

    const JournalContent journal = read_journal(state_dir());
    ASSERT_FALSE(journal.problem);
    std::vector<std::string> changes;
    for (const JournalEntry& entry : journal.entries) {
        if (const auto* added = std::get_if<JournalAdd>(&entry)) {
            changes.push_back("add " + added->record.torrent_id);
            EXPECT_EQ(added->metainfo, dump(added->record.torrent_id == id ? *readded : *other));
        } else {
            changes.push_back("remove " + std::get<JournalRemove>(entry).torrent_id);
        }
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"add " + id, "remove " + id, "add " + id, "add " + other_id}));

    restart_core();
    start_manager();
    EXPECT_TRUE(tm().contains(id));
    EXPECT_TRUE(tm().contains(other_id));
    EXPECT_EQ(tm().size(), 2u);
}

// Killed after a download finished and its resume data was written, but
// before the next state save: the record still says unfinished. The start
// finds the data complete and the torrent finished, with nothing
// downloaded in this run, so no second TorrentFinishedEvent.
TEST_F(TorrentManagerStateTest, ADownloadFinishedBeforeAKillComesBackFinishedWithoutAnotherFinishEvent)
{
    int finished = 0;
    const auto count_finishes = [&] {
        core->eventmanager().register_event_handler(
            "TorrentFinishedEvent", make_event_handler("test.finished", [&](const List&) { ++finished; }));
    };
    count_finishes();
    start_preferences();
    start_manager();
    Seeder seeder;
    const auto info = content("fetched");
    seeder.seed(info, downloads.path());
    const std::string id = add(*info);
    ASSERT_TRUE(loop.run_until([&] { return seeder.port() != 0; }));
    tm()[id].handle().connect_peer(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});
    ASSERT_TRUE(loop.run_until([&] { return finished == 1; }));
    ASSERT_TRUE(loop.run_until([&] { return load_resume_data_file(state_dir(), dir.path(), false).contains(id); }));
    wait_for_saves();
    ASSERT_FALSE(saved_state().torrents.at(0).is_finished);

    restart_core();
    finished = 0;
    count_finishes();
    start_manager();
    ASSERT_TRUE(loop.run_until([&] { return tm()[id].is_finished(); }));
    EXPECT_EQ(tm()[id].state(), "Seeding");
    EXPECT_EQ(finished, 0);
}

// A removed torrent's resume data stays in torrents.fastresume until the
// file is written again. A torrent of the same id added since must not
// start with it after a kill: it would take the old torrent's pieces for
// its own, whatever its files hold now.
TEST_F(TorrentManagerStateTest, ResumeDataOfARemovedTorrentNeverReachesOneAddedAgain)
{
    start_manager();
    const auto info = content("again");
    // Killed before the next state save, the journal tells of the removal;
    // a save after the new add, or between the removal and the new add
    // (which leaves only the add in the journal), writes the resume file
    // without the entry first.
    enum class Fold { NONE, AFTER_ADD, BEFORE_ADD };
    for (const Fold fold : {Fold::NONE, Fold::AFTER_ADD, Fold::BEFORE_ADD}) {
        SCOPED_TRACE(fold == Fold::NONE        ? "before a state save"
                     : fold == Fold::AFTER_ADD ? "after a state save"
                                               : "a state save between the removal and the add");
        const std::string id = add(*info, Map{{"add_paused", true}});
        const auto saved = tm().save_resume_data(std::vector<std::string>{id});
        ASSERT_TRUE(wait(saved));
        ASSERT_TRUE(load_resume_data_file(state_dir(), dir.path(), false).contains(id));
        ASSERT_TRUE(tm().remove(id, CallContext::local()));
        ASSERT_TRUE(loop.run_until([&] { return core->session().get_torrents().empty(); }));
        if (fold == Fold::BEFORE_ADD) {
            wait_for_saves();
            ASSERT_TRUE(wait(tm().save_state()));
            EXPECT_FALSE(load_resume_data_file(state_dir(), dir.path(), false).contains(id));
        }

        add(*info, Map{{"add_paused", true}});
        wait_for_saves();
        if (fold == Fold::AFTER_ADD) {
            ASSERT_TRUE(wait(tm().save_state()));
            EXPECT_FALSE(load_resume_data_file(state_dir(), dir.path(), false).contains(id));
        }

        restart_core();
        start_manager();
        ASSERT_TRUE(tm().contains(id));
        EXPECT_FALSE(tm().resume_data().contains(id));
        ASSERT_TRUE(tm().remove(id, CallContext::local()));
        ASSERT_TRUE(loop.run_until([&] { return core->session().get_torrents().empty(); }));
        wait_for_saves();
    }
}

TEST_F(TorrentManagerStateTest, EachTorrentKeepsItsOwnResumeDataThroughRemovalsReAddsSavesAndARestart)
{
    // The torrent whose info-hash an entry of resume data names, by id.
    const auto owner = [](std::string_view data) {
        lt::error_code bad;
        const lt::add_torrent_params params =
            lt::read_resume_data(lt::span<const char>(data.data(), static_cast<std::ptrdiff_t>(data.size())), bad);
        return bad ? std::string("unreadable: ") + bad.message() : torrent_id_of(params.info_hashes);
    };
    // The file's ids, each checked against the torrent its entry names.
    const auto ids_in_file = [&] {
        std::vector<std::string> ids;
        for (const auto& [id, data] : load_resume_data_file(state_dir(), dir.path(), false)) {
            EXPECT_EQ(owner(data), id);
            ids.push_back(id);
        }
        return ids;
    };
    const auto sorted = [](std::vector<std::string> ids) {
        std::ranges::sort(ids);
        return ids;
    };

    start_manager();
    std::vector<std::string> ids;
    for (const char* name : {"own-1", "own-2", "own-3"}) ids.push_back(add(*content(name), Map{{"add_paused", true}}));
    ASSERT_TRUE(wait(tm().save_resume_data(ids)));
    EXPECT_EQ(ids_in_file(), sorted(ids));

    // One leaves and comes back, another joins, then everything is saved.
    ASSERT_TRUE(tm().remove(ids[1], CallContext::local()));
    ASSERT_TRUE(loop.run_until([&] { return !tm().contains(ids[1]); }));
    EXPECT_FALSE(tm().resume_data().contains(ids[1]));
    ids.push_back(add(*content("own-4"), Map{{"add_paused", true}}));
    ASSERT_EQ(add(*content("own-2"), Map{{"add_paused", true}}), ids[1]);
    wait_for_saves();
    ASSERT_TRUE(wait(tm().save_resume_data(ids)));
    for (const std::string& id : ids) {
        ASSERT_TRUE(tm().resume_data().contains(id)) << id;
        EXPECT_EQ(owner(tm().resume_data().at(id)), id);
    }
    stop_manager();
    EXPECT_EQ(ids_in_file(), sorted(ids));

    // An entry under a key that names no torrent, as another program may
    // leave in the file, is dropped by the next write like that of a torrent
    // gone.
    ResumeData file = load_resume_data_file(state_dir(), dir.path(), false);
    file["not-a-torrent"] = file.at(ids[0]);
    ASSERT_EQ(write_resume_data_file(state_dir(), file), std::optional(true));

    restart_core();
    start_manager();
    ASSERT_EQ(tm().size(), ids.size());
    for (const std::string& id : ids) {
        ASSERT_TRUE(tm().resume_data().contains(id)) << id;
        EXPECT_EQ(owner(tm().resume_data().at(id)), id);
    }
    EXPECT_FALSE(tm().resume_data().contains("not-a-torrent"));
    stop_manager();
    EXPECT_EQ(ids_in_file(), sorted(ids));
}

}  // namespace
}  // namespace ostrel::core
