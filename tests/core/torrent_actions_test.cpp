// Torrent actions: pause and resume, storage moves, torrent files,
// trackers and renames, on a real engine session.
#include <gtest/gtest.h>

#include <filesystem>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hex.hpp>

#include "ostrel/core/torrent.hpp"
#include "ostrel/files/config_dir.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::TorrentEngineFixture;

// USER_PAUSED sets paused without auto_managed, so the session queue never resumes it on its own;
// QUEUED adds auto_managed, which leaves pausing and resuming to the session's queueing.
constexpr lt::torrent_flags_t USER_PAUSED = lt::torrent_flags::paused;
constexpr lt::torrent_flags_t QUEUED = lt::torrent_flags::paused | lt::torrent_flags::auto_managed;

// Each case pairs a raw path and a folder flag with the cleaned result. Blanks around segments are
// trimmed, segments made only of dots are dropped rather than resolved, and backslashes split
// segments too. A folder result ends in "/" unless nothing is left, and then it is empty.
TEST(SanitizeFilepath, KeepsPathsInsideTheTorrent)
{
    struct Case {
        std::string path;
        bool folder;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a/b.txt", false, "a/b.txt"},
        {" a / b.txt ", false, "a/b.txt"},
        {"../../etc/passwd", false, "etc/passwd"},
        {"/abs//./x", false, "abs/x"},
        {"a\\..\\b", false, "a/b"},
        {"...", false, ""},
        {"  name  ", false, "name"},
        {"new", true, "new/"},
        {"a/b/", true, "a/b/"},
        {"../", true, ""},
        {" .. / . ", true, ""},
    };
    // Streaming c.path into the message names the failing input, since all cases share one test.
    for (const auto& c : cases) EXPECT_EQ(sanitize_filepath(c.path, c.folder), c.expected) << c.path;
}

// The helpers build a three-file torrent, add it to the real session and point its download
// location at the fixture's temporary folder.
class TorrentActionsTest : public TorrentEngineFixture {
protected:
    std::shared_ptr<lt::torrent_info> content(const std::string& folder = "content",
                                              const MetafileOptions& options = {})
    {
        // 90000 bytes in 16 KiB pieces make six pieces (90000 / 16384 ≈ 5.5, rounded up). Two
        // files sit under a/ and one outside it, so folder renames have a folder with two files
        // plus a file they must leave alone. The tests rely on this order: a/x.bin is index 0 and
        // b.bin is index 2.
        return make_content(folder, {{"a/x.bin", 20000}, {"a/y.bin", 30000}, {"b.bin", 40000}}, 16 * 1024, options);
    }
    std::unique_ptr<Torrent> torrent(const std::shared_ptr<lt::torrent_info>& info,
                                     lt::torrent_flags_t flags = USER_PAUSED, const Map& options = {})
    {
        // download_location goes in first and the caller's options are merged in after it.
        Map all{{"download_location", downloads.path().string()}};
        for (const auto& [k, v] : options) all.set(k, v);
        return std::make_unique<Torrent>(*core, add(info, flags), all);
    }
    // With all three active limits at zero the session starts no auto-managed torrent, so a QUEUED
    // torrent stays paused and reports Queued.
    void make_idle()
    {
        lt::settings_pack pack;
        pack.set_int(lt::settings_pack::active_downloads, 0);
        pack.set_int(lt::settings_pack::active_seeds, 0);
        pack.set_int(lt::settings_pack::active_limit, 0);
        core->session().apply_settings(pack);
    }
    // Asks get_status for a single key and picks that one value out of the returned map.
    static Value one(Torrent& t, const std::string& key)
    {
        return t.get_status(std::vector<std::string>{key}).at(Value(key));
    }
    // Reads the engine's own paused flag, not the Torrent's state string.
    static bool paused(const Torrent& t) { return static_cast<bool>(t.handle().flags() & lt::torrent_flags::paused); }
};

TEST_F(TorrentActionsTest, ResumeLeavesQueuedTorrentsAndTorrentsAtTheirStopRatio)
{
    test::LogCapture logs;
    // make_idle runs before the add so the queue cannot unpause the QUEUED torrent before the
    // check.
    make_idle();
    const auto queued = torrent(content("one"), QUEUED);
    queued->resume();
    EXPECT_TRUE(paused(*queued));
    EXPECT_EQ(logs.count(log::DEBUG, "Resume not possible for auto-managed torrent!"), 1u);

    // seed_mode makes it a complete seed without hashing. A stop ratio of 0.0 is already met at
    // ratio zero, so resume must refuse it and log the reason once.
    const auto seed = torrent(content("two"), USER_PAUSED | lt::torrent_flags::seed_mode,
                              Map{{"stop_at_ratio", true}, {"stop_ratio", 0.0}});
    // Waits for the check to finish so resume sees a seeding torrent, not one still checking.
    ASSERT_TRUE(await_alert<lt::torrent_checked_alert>());
    seed->resume();
    EXPECT_TRUE(paused(*seed));
    EXPECT_EQ(logs.count(log::DEBUG, "stop_seed_ratio"), 1u);

    seed->set_options(Map{{"stop_at_ratio", false}});
    seed->resume();
    EXPECT_FALSE(paused(*seed));
    // Once stop_at_ratio is off, resume unpauses and also sets auto_managed, handing the torrent
    // to the session queue.
    EXPECT_TRUE(seed->handle().flags() & lt::torrent_flags::auto_managed);
}

TEST_F(TorrentActionsTest, PauseOfAQueuedTorrentTellsPausedAndInErrorOnlyDropsAutoManaged)
{
    test::LogCapture logs;
    make_idle();
    const auto queued = torrent(content("one"), QUEUED);
    ASSERT_EQ(queued->state(), "Queued");
    queued->pause();
    EXPECT_EQ(queued->state(), "Paused");
    EXPECT_FALSE(queued->handle().flags() & lt::torrent_flags::auto_managed);
    // The last TorrentStateChangedEvent carries the torrent id and the new state name.
    EXPECT_EQ(events_named("TorrentStateChangedEvent").back(), (List{queued->torrent_id(), "Paused"}));

    const auto failed = torrent(content("two"), lt::torrent_flags::auto_managed);
    // set_flags runs after the forced error so the torrent holds auto_managed whatever
    // force_error_state did to the flags. This lets the test see pause clear it while the state
    // stays Error.
    failed->force_error_state("broken");
    failed->handle().set_flags(lt::torrent_flags::auto_managed);
    failed->pause();
    EXPECT_FALSE(failed->handle().flags() & lt::torrent_flags::auto_managed);
    EXPECT_EQ(failed->state(), "Error");
    EXPECT_EQ(logs.count(log::DEBUG, "Unable to pause torrent while in Error state"), 1u);
}

TEST_F(TorrentActionsTest, ResumeClearsAForcedErrorThatNeedsNoRestart)
{
    const auto t = torrent(content(), lt::torrent_flags::auto_managed);
    // The second argument tells whether the error needs a restart. Resume clears an error passed
    // false and leaves one passed true.
    t->force_error_state("resume data rejected", false);
    t->resume();
    EXPECT_FALSE(t->forced_error());
    EXPECT_NE(t->state(), "Error");

    t->force_error_state("storage move failed", true);
    t->resume();
    EXPECT_TRUE(t->forced_error());
}

TEST_F(TorrentActionsTest, EngineRequestsAnswerWhetherTheyWereMade)
{
    const auto t = torrent(content());
    // The port may be an int or a string Value of digits. A bad address, a port above 65535 such
    // as 70000, or non-numeric text make connect_peer return false instead of throwing.
    EXPECT_TRUE(t->connect_peer("127.0.0.1", 6881));
    EXPECT_TRUE(t->connect_peer("127.0.0.1", Value("6882")));
    EXPECT_FALSE(t->connect_peer("not an address", 6881));
    EXPECT_FALSE(t->connect_peer("127.0.0.1", 70000));
    EXPECT_FALSE(t->connect_peer("127.0.0.1", Value("port")));
    EXPECT_TRUE(t->force_reannounce());
    EXPECT_TRUE(t->scrape_tracker());

    // Rechecking a user-paused torrent sets both recheck flags and clears the engine's paused flag
    // so the check can run.
    EXPECT_TRUE(t->force_recheck());
    EXPECT_TRUE(t->forcing_recheck());
    EXPECT_TRUE(t->forcing_recheck_paused());
    EXPECT_FALSE(paused(*t));
}

TEST_F(TorrentActionsTest, MoveStorageCreatesTheDestinationAndMovesTheData)
{
    test::LogCapture logs;
    const auto t = torrent(content());
    const fs::path dest = downloads / "moved" / "deeper";
    // The destination is two folders that do not exist yet. The torrent's content folder moves
    // beneath it whole.
    ASSERT_TRUE(t->move_storage(dest.string()));
    // The destination is recorded as soon as the move is asked for, before the storage_moved_alert
    // arrives.
    EXPECT_EQ(t->moving_storage_dest_path(), dest.string());
    ASSERT_TRUE(await_alert<lt::storage_moved_alert>());
    EXPECT_TRUE(fs::exists(dest / "content" / "a" / "x.bin"));
    EXPECT_TRUE(fs::exists(dest / "content" / "b.bin"));

    downloads.write("a-file", "x");
    // A regular file in the middle of the path keeps the folder from being created. move_storage
    // then returns false and logs one error.
    EXPECT_FALSE(t->move_storage((downloads / "a-file" / "below").string()));
    EXPECT_EQ(logs.count(log::ERROR, "Could not move storage for torrent"), 1u);
}

TEST_F(TorrentActionsTest, TorrentFilesAreWrittenToTheStateFolderAndCopied)
{
    test::TempDir copies;
    core->config().set_item("copy_torrent_file", true);
    core->config().set_item("torrentfiles_location", copies.path().string());
    const auto info = content();
    // A name from outside must not lead the copy out of its folder.
    const auto t = torrent(info, USER_PAUSED, Map{{"name", "../content"}});

    t->write_torrentfile();

    const fs::path state_file = get_config_dir("state") / (t->torrent_id() + ".torrent");
    const std::string written = test::read_file(state_file);
    // Parsing the written bytes back and comparing info hashes shows the state file is a valid
    // metainfo of the same torrent.
    const lt::torrent_info back(lt::span<const char>(written.data(), static_cast<long>(written.size())), lt::from_span);
    EXPECT_EQ(back.info_hashes(), info->info_hashes());
    EXPECT_EQ(t->filename(), "content.torrent") << "kept as the clean name the copy has";
    EXPECT_EQ(test::read_file(copies / "content.torrent"), written);

    // Bytes passed in are written as given and replace the state file's earlier contents.
    t->write_torrentfile(std::string("d4:infod4:name1:xee"));
    EXPECT_EQ(test::read_file(state_file), "d4:infod4:name1:xee");

    test::LogCapture logs;
    // The first delete removes both the state file and the copy. The expected count of two covers
    // the warnings logged over both calls.
    t->delete_torrentfile(true);
    EXPECT_FALSE(fs::exists(state_file));
    EXPECT_FALSE(fs::exists(copies / "content.torrent"));
    t->delete_torrentfile(true);
    EXPECT_EQ(logs.count(log::WARNING, "Unable to delete the torrent file: "), 2u);
}

TEST_F(TorrentActionsTest, TrackerListsAndTrackerStatus)
{
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}};
    const auto t = torrent(content("one", meta));

    // An entry without a tier, or with a non-string url, throws invalid_argument, and the engine's
    // list keeps its single tracker.
    EXPECT_THROW(t->set_trackers(List{Map{{"url", "http://127.0.0.1:2/a"}}}), std::invalid_argument);
    EXPECT_THROW(t->set_trackers(List{Map{{"url", 5}, {"tier", 0}}}), std::invalid_argument);
    EXPECT_EQ(t->handle().trackers().size(), 1u);

    // An empty list clears the engine's trackers, and trackers() then reports none.
    t->set_trackers(List{});
    EXPECT_TRUE(t->handle().trackers().empty());
    EXPECT_EQ(t->trackers(), List{});

    // Repeating the current status fires no event; only a change does, so three calls give two
    // events.
    t->set_tracker_status("Announce Sent");
    t->set_tracker_status("Announce Sent");
    t->set_tracker_status("Announce OK");
    EXPECT_EQ(events_named("TorrentTrackerStatusEvent"),
              (std::vector<List>{{t->torrent_id(), "Announce Sent"}, {t->torrent_id(), "Announce OK"}}));
    EXPECT_EQ(t->tracker_status(), "Announce OK");
}

TEST_F(TorrentActionsTest, MergeTrackersAddsNewTrackersUnlessPrivate)
{
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}};
    const auto t = torrent(content("one", meta));

    MetafileOptions more = meta;
    more.trackers = {{"http://127.0.0.1:1/announce"}, {"http://127.0.0.1:2/announce"}};
    more.is_private = true;
    // A private torrent's trackers are not merged in, even one naming a new URL.
    t->merge_trackers(content("two", more));
    EXPECT_EQ(t->handle().trackers().size(), 1u);

    more.is_private = false;
    // Once not private, only the URL not yet present is added. It keeps tier 1, the tier it has in
    // the other metainfo's announce-list.
    t->merge_trackers(content("three", more));
    EXPECT_EQ(t->trackers(), (List{Map{{"url", "http://127.0.0.1:1/announce"}, {"tier", 0}},
                                   Map{{"url", "http://127.0.0.1:2/announce"}, {"tier", 1}}}));
}

TEST_F(TorrentActionsTest, RenamedFilesGetCleanedPaths)
{
    const auto t = torrent(content());
    // Index 3 is past the last of three files, and " ../ . " cleans to nothing. Either throws,
    // even when a valid entry shares the batch.
    EXPECT_THROW(t->rename_files({{3, "x"}}), std::invalid_argument);
    EXPECT_THROW(t->rename_files({{0, "ok"}, {1, " ../ . "}}), std::invalid_argument);

    // The outer blanks, ".." and "." are stripped while the inner blank stays. The result is
    // relative to the download location, so the file lands outside the content folder.
    t->rename_files({{2, " ../../sub/ ./new name.bin "}});
    ASSERT_TRUE(await_alert<lt::file_renamed_alert>());
    // As the manager does on the alert.
    t->on_file_renamed();
    // files shows the renamed path and orig_files keeps the metainfo's path for the same index.
    EXPECT_EQ(one(*t, "files").as_list()[2]["path"], Value("sub/new name.bin"));
    EXPECT_EQ(one(*t, "orig_files").as_list()[2]["path"], Value("content/b.bin"));
    EXPECT_TRUE(fs::exists(downloads / "sub" / "new name.bin"));
}

TEST_F(TorrentActionsTest, TheNameFollowsTheFirstFileOnceTheEngineHasRenamedIt)
{
    // The name starts as the first file's top folder.
    const auto t = torrent(content());
    EXPECT_EQ(one(*t, "name"), Value("content"));
    struct Case {
        std::int64_t index;
        std::string path;
        std::string name;
    };
    // A later file leaving the folder changes nothing; the first one takes
    // the name along.
    const Case cases[] = {{2, "elsewhere.bin", "content"}, {0, "other place/x.bin", "other place"}};
    for (const Case& c : cases) {
        t->rename_files({{c.index, c.path}});
        ASSERT_TRUE(await_alert<lt::file_renamed_alert>());
        t->on_file_renamed();
        EXPECT_EQ(one(*t, "name"), Value(c.name)) << c.path;
    }
}

TEST_F(TorrentActionsTest, FolderRenameCompletesWhenEveryFileIsRenamed)
{
    std::vector<std::string> resume_requests;
    const auto t = torrent(content());
    // The first hook receives resume-data requests and the second receives skipped-resume reports,
    // as the later tests show.
    t->set_manager_hooks({[&](const std::string& id) { resume_requests.push_back(id); }, {}});

    // The Pending becomes ready only once every file under the folder has reported its rename.
    Pending<void> done = t->rename_folder("content/a/", "content/c");
    EXPECT_FALSE(done.is_ready());
    // File 2 is not under content/a/, so completing it does not count toward the folder.
    EXPECT_FALSE(t->complete_file_rename(2));
    EXPECT_TRUE(t->complete_file_rename(0));
    EXPECT_FALSE(done.is_ready());
    EXPECT_TRUE(events_named("TorrentFolderRenamedEvent").empty());
    EXPECT_TRUE(t->complete_file_rename(1, false));

    EXPECT_TRUE(done.is_ready());
    // The new folder gains a trailing slash. The event and one resume-data request come only after
    // the last file completes.
    EXPECT_EQ(events_named("TorrentFolderRenamedEvent"),
              (std::vector<List>{{t->torrent_id(), "content/a/", "content/c/"}}));
    EXPECT_EQ(resume_requests, std::vector<std::string>{t->torrent_id()});
    // After the folder is done, a further completion for one of its files returns false.
    EXPECT_FALSE(t->complete_file_rename(0));

    // A folder holding no files completes at once and still fires its event, which brings the
    // count to two.
    Pending<void> nothing = t->rename_folder("no/such/", "other");
    EXPECT_TRUE(nothing.is_ready());
    EXPECT_EQ(events_named("TorrentFolderRenamedEvent").size(), 2u);
}

TEST_F(TorrentActionsTest, FolderRenameWithTheEngineMovesFilesAndRemovesTheEmptyFolder)
{
    const auto t = torrent(content());
    // " c / ../d " cleans to "c/d". The moved files land under the download location itself, not
    // under content/.
    Pending<void> done = t->rename_folder("content/a/", " c / ../d ");
    std::size_t renamed = 0;
    // The callback does what the manager does on each alert: refresh the file list, then mark that
    // index done. Returning true after the second alert stops the wait.
    ASSERT_TRUE(await_alert<lt::file_renamed_alert>([&](const lt::file_renamed_alert& a) {
        t->on_file_renamed();
        EXPECT_TRUE(t->complete_file_rename(static_cast<int>(a.index)));
        return ++renamed == 2;
    }));
    ASSERT_TRUE(done.is_ready());
    EXPECT_TRUE(fs::exists(downloads / "c" / "d" / "x.bin"));
    EXPECT_TRUE(fs::exists(downloads / "c" / "d" / "y.bin"));
    // The emptied content/a is removed, while content survives because b.bin is still in it.
    EXPECT_FALSE(fs::exists(downloads / "content" / "a"));
    EXPECT_TRUE(fs::exists(downloads / "content" / "b.bin"));
    EXPECT_EQ(one(*t, "files").as_list()[0]["path"], Value("c/d/x.bin"));
}

TEST_F(TorrentActionsTest, EmptyFoldersAreRemovedOnlyBelowTheDownloadLocation)
{
    const auto t = torrent(content());
    fs::create_directories(downloads / "content" / "empty" / "deeper");
    fs::create_directories(downloads / "outside");
    // Pointing the download location at content makes the relative paths below resolve there.
    t->set_download_location((downloads / "content").string());

    // "../outside" would leave the download location, so that empty folder stays.
    t->remove_empty_folders("../outside");
    EXPECT_TRUE(fs::exists(downloads / "outside"));
    // "/" stands for the location's root. Empty subfolders go, and folders holding files stay.
    t->remove_empty_folders("/");
    EXPECT_FALSE(fs::exists(downloads / "content" / "empty"));
    EXPECT_TRUE(fs::exists(downloads / "content" / "a" / "x.bin"));

    fs::remove_all(downloads / "content" / "a");
    fs::create_directories(downloads / "content" / "a" / "b");
    // Removing b leaves a empty, so a goes too. The walk stops at the download location, which
    // stays.
    t->remove_empty_folders("a/b");
    EXPECT_FALSE(fs::exists(downloads / "content" / "a"));
    EXPECT_TRUE(fs::exists(downloads / "content"));
}

TEST_F(TorrentActionsTest, ResumeDataIsSkippedInAForcedError)
{
    std::vector<std::pair<std::string, std::string>> skipped;
    const auto t = torrent(content());
    t->set_manager_hooks(
        {{}, [&](const std::string& id, const std::string& message) { skipped.emplace_back(id, message); }});
    // In a normal state save_resume_data reaches the engine and the skip hook is not called.
    t->save_resume_data();
    ASSERT_TRUE(await_alert<lt::save_resume_data_alert>());
    EXPECT_TRUE(skipped.empty());

    t->force_error_state("broken");
    // In a forced error the engine is not asked; the skip hook gets the id and the reason instead.
    t->save_resume_data(true);
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                           {t->torrent_id(), "Skipped creating resume_data while in Error state"}}));
}

// ---- Trackers as added ----

// The tracker list worked out from an add is the one the engine makes of
// it, order and tiers included; where the engine's order is its own to
// make, none is worked out.
TEST_F(TorrentActionsTest, TrackersAsAddedAreTheListTheEngineMakes)
{
    // These build distinct HTTP and UDP tracker URLs that differ only by port.
    const auto url = [](int n) { return "http://127.0.0.1:" + std::to_string(n) + "/announce"; };
    const auto udp = [](int n) { return "udp://127.0.0.1:" + std::to_string(n); };
    const auto many = [&url](int count) {
        std::vector<std::string> urls;
        for (int n = 1; n <= count; ++n) urls.push_back(url(n));
        return urls;
    };
    // known tells whether trackers_as_added should give a list. When it gives one, the list must
    // equal what the engine reports after the add.
    struct Case {
        const char* what;
        // The metainfo's announce-list, tier by tier.
        std::vector<std::vector<std::string>> metainfo;
        std::vector<std::string> urls;
        std::vector<int> tiers;
        bool known;
    };
    // The cases marked false give no list: UDP mixed with other trackers, more than sixteen
    // trackers, a tier outside 0 to 255, and a URL the metainfo names twice.
    const Case cases[] = {
        {"metainfo only", {{url(1), url(2)}, {url(3)}}, {}, {}, true},
        {"add only, tiers given", {}, {url(1), url(2), url(3)}, {2, 0, 1}, true},
        {"add only, no tiers (a magnet's)", {}, {url(1), url(2)}, {}, true},
        {"both, the metainfo's kept where both name one",
         {{url(1)}, {url(2)}},
         {url(3), url(1), url(4)},
         {0, 0, 1},
         true},
        {"the add's among the metainfo's tiers", {{url(1)}, {url(2), url(3)}}, {url(4), url(5)}, {1, 0}, true},
        {"the add naming one twice", {}, {url(1), url(1), url(2)}, {3, 0, 1}, true},
        {"fewer tiers than URLs", {}, {url(1), url(2), url(3)}, {1}, true},
        {"an empty URL takes its tier", {}, {url(1), "", url(2)}, {0, 3, 2}, true},
        {"a URL with blanks kept as it is", {{url(1) + " "}}, {" " + url(2)}, {0}, true},
        {"UDP trackers only", {{udp(1)}}, {udp(2), udp(3)}, {0, 0}, true},
        {"sixteen trackers",
         {many(10)},
         {url(11), url(12), url(13), url(14), url(15), url(16)},
         {1, 0, 1, 0, 1, 0},
         true},
        {"UDP beside others", {}, {url(1), udp(1)}, {0, 0}, false},
        {"seventeen trackers",
         {many(10)},
         {url(11), url(12), url(13), url(14), url(15), url(16), url(17)},
         {1, 0, 1, 0, 1, 0, 1},
         false},
        {"a tier above 255", {}, {url(1), url(2)}, {0, 300}, false},
        {"a negative tier", {}, {url(1)}, {-1}, false},
        {"the metainfo naming one twice", {{url(1), url(2)}, {url(1)}}, {}, {}, false},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A metainfo of its own per case (another name, another hash), its
        // announce-list written as given: the engine keeps duplicates the
        // metainfo holds.
        lt::entry metainfo;
        lt::entry& info = metainfo["info"];
        // made gives each metainfo a new name and so a new info hash, so no add collides with an
        // earlier case's torrent.
        info["name"] = "trackers-" + std::to_string(++made);
        info["length"] = 1000;
        info["piece length"] = 16 * 1024;
        // One 1000-byte file fits in a single 16 KiB piece, so pieces needs exactly one 20-byte
        // hash.
        info["pieces"] = std::string(20, '\x01');
        // An announce-list is written only when the case has one, so the add-only cases start with
        // no metainfo trackers.
        if (!c.metainfo.empty()) {
            lt::entry::list_type tiers;
            for (const auto& tier : c.metainfo) {
                lt::entry::list_type urls;
                for (const auto& u : tier) urls.emplace_back(u);
                tiers.emplace_back(std::move(urls));
            }
            metainfo["announce-list"] = std::move(tiers);
        }
        std::string bytes;
        lt::bencode(std::back_inserter(bytes), metainfo);
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(
            lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())), lt::from_span);
        params.trackers = c.urls;
        // tracker_tiers may be shorter than trackers, as in the "fewer tiers than URLs" case.
        params.tracker_tiers = c.tiers;
        params.save_path = downloads.path().string();
        params.flags = USER_PAUSED;

        // The list is worked out from the params before the add, then compared with what the
        // engine made of the same params.
        const std::optional<List> worked_out = trackers_as_added(params);
        const lt::torrent_handle handle = core->session().add_torrent(params);
        List engine;
        for (const lt::announce_entry& entry : handle.trackers())
            engine.emplace_back(Map{{"url", entry.url}, {"tier", int{entry.tier}}});
        // ASSERT stops at the first case whose known-ness is wrong, since comparing lists would be
        // meaningless then.
        ASSERT_EQ(worked_out.has_value(), c.known);
        if (worked_out) {
            EXPECT_EQ(*worked_out, engine);
        }
    }
}

TEST_F(TorrentActionsTest, ATorrentGivenItsTrackersAsAddedKeepsThemAndWithoutReadsTheEngines)
{
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}};
    const List given{Map{{"url", "http://127.0.0.1:9/announce"}, {"tier", 4}}};
    const List engine{Map{{"url", "http://127.0.0.1:1/announce"}, {"tier", 0}}};
    // A given list is kept as is, even where the engine holds another (tier 4 against the engine's
    // tier 0). With nullopt the torrent reads the engine's list.
    const std::pair<std::optional<List>, List> cases[] = {{given, given}, {std::nullopt, engine}};
    int made = 0;
    for (const auto& [added, kept] : cases) {
        const auto info = content("given-" + std::to_string(++made), meta);
        const Torrent t(*core, add(info, USER_PAUSED), Map{{"download_location", downloads.path().string()}},
                        std::nullopt, {}, {}, info, nullptr, added);
        EXPECT_EQ(t.trackers(), kept) << made;
    }
}

TEST_F(TorrentActionsTest, SharedHooksAnswerForEachTorrentAndATorrentWithoutHooksSkipsQuietly)
{
    std::vector<std::string> skipped;
    const auto hooks = std::make_shared<const TorrentManagerHooks>(
        TorrentManagerHooks{{}, [&](const std::string& id, const std::string&) { skipped.push_back(id); }});
    const auto first = torrent(content("first"));
    const auto second = torrent(content("second"));
    const auto alone = torrent(content("alone"));
    first->set_shared_manager_hooks(hooks);
    second->set_shared_manager_hooks(hooks);
    for (Torrent* t : {first.get(), second.get(), alone.get()}) {
        t->force_error_state("broken");
        t->save_resume_data();
    }
    // The torrent without hooks still skips resume data in its error state, but reports it to no
    // one.
    EXPECT_EQ(skipped, (std::vector<std::string>{first->torrent_id(), second->torrent_id()}));
}

}  // namespace
}  // namespace ostrel::core
