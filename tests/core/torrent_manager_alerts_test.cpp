// TorrentManager's engine alert handlers on a real engine session with the
// alert manager delivering the alerts: finished downloads and the move of
// completed data, pause and resume, storage moves and their failures,
// forced rechecks, renames, tracker errors, rejected resume data, the
// send buffer watermark and a full alert queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <libtorrent/hex.hpp>
#include <libtorrent/session_params.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_alert_handlers.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::dump;
using test_engine::Seeder;
using test_engine::TorrentEngineFixture;

bool has_ipv6_loopback()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) acceptor.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
}

class TorrentManagerAlertsTest : public TorrentEngineFixture {
protected:
    const CallContext admin{1, "admin", AUTH_LEVEL_ADMIN};
    // Folders without the torrents' data.
    test::TempDir nowhere;
    test::TempDir elsewhere;

    void SetUp() override
    {
        TorrentEngineFixture::SetUp();
        for (const char* name :
             {"TorrentFinishedEvent", "TorrentResumedEvent", "TorrentFileRenamedEvent", "TorrentFileCompletedEvent"})
            core->eventmanager().register_event_handler(
                name, make_event_handler(name, [this, name](const List& args) { events.emplace_back(name, args); }));
        const auto started = component::start({"AlertManager", "AuthManager"});
        ASSERT_TRUE(loop.run_until([&] { return started.is_ready(); }));
    }

    TorrentManager& tm() { return core->torrentmanager(); }

    std::shared_ptr<lt::torrent_info> content(const std::string& folder, const MetafileOptions& meta = {})
    {
        return make_content(folder, {{"a.bin", 40 * 1024}, {"b.bin", 20 * 1024}}, 16 * 1024, meta);
    }
    // Adds the torrent running, into `folder` (the one with its data unless
    // said otherwise).
    Torrent& add(const lt::torrent_info& info, Map options = {}, std::optional<std::string> resume_data = {})
    {
        if (!options.contains("download_location")) options.set("download_location", downloads.path().string());
        if (!options.contains("add_paused")) options.set("add_paused", false);
        AddTorrentRequest request;
        request.filedump = dump(info);
        request.filename = info.name() + ".torrent";
        request.options = std::move(options);
        request.resume_data = std::move(resume_data);
        return tm()[tm().add(std::move(request), admin)];
    }
    bool reaches(Torrent& torrent, const std::string& state)
    {
        return loop.run_until([&] { return torrent.state() == state; });
    }
    std::string option_text(const Torrent& torrent, const char* key)
    {
        const Value* value = torrent.get_options().find(Value(key));
        return value && value->is_string() ? value->as_string() : std::string();
    }
};

// ---- Finishing ----

TEST_F(TorrentManagerAlertsTest, ATorrentWhoseDataIsPresentFinishesQuietlyOnceChecked)
{
    const auto info = content("present");
    Torrent& torrent = add(*info);
    const std::string id = torrent.torrent_id();

    ASSERT_TRUE(loop.run_until([&] { return torrent.state() == "Seeding" && torrent.is_finished(); }));
    EXPECT_FALSE(tm().is_queued(id));
    // Nothing was downloaded in this session: no finish to tell of.
    EXPECT_TRUE(events_named("TorrentFinishedEvent").empty());
    EXPECT_EQ(option_text(torrent, "download_location"), downloads.path().string());
}

TEST_F(TorrentManagerAlertsTest, ADownloadFinishesWithTheEventAfterTheCompletedDataMoved)
{
    start_preferences();
    Seeder seeder;
    // Where the data must be when the daemon says the download finished,
    // and whether it was there.
    fs::path final_data;
    bool data_in_place_at_event = false;
    core->eventmanager().register_event_handler(
        "TorrentFinishedEvent", make_event_handler("test.finished_at", [&](const List&) {
            data_in_place_at_event = fs::exists(final_data / "a.bin") && fs::exists(final_data / "b.bin");
        }));
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move);
        events.clear();
        const std::string folder = move ? "fetched-moved" : "fetched";
        const auto info = content(folder);
        seeder.seed(info, downloads.path());
        ASSERT_TRUE(loop.run_until([&] { return seeder.port() != 0; }));
        const fs::path completed = elsewhere.path() / folder;
        Torrent& torrent = add(*info, Map{{"download_location", nowhere.path().string()},
                                          {"move_completed", move},
                                          {"move_completed_path", completed.string()}});
        const std::string id = torrent.torrent_id();
        const fs::path final_folder = move ? completed : nowhere.path();
        final_data = final_folder / folder;
        data_in_place_at_event = false;
        torrent.handle().connect_peer(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});

        ASSERT_TRUE(loop.run_until([&] { return !events_named("TorrentFinishedEvent").empty(); }));
        EXPECT_EQ(events_named("TorrentFinishedEvent"), (std::vector<List>{{id}}));
        EXPECT_TRUE(data_in_place_at_event);
        EXPECT_TRUE(torrent.is_finished());
        EXPECT_FALSE(tm().is_queued(id));
        EXPECT_EQ(option_text(torrent, "download_location"), final_folder.string());
        EXPECT_EQ(torrent.get_options().at("move_completed"), Value(false));
        std::vector<List> completed_files = events_named("TorrentFileCompletedEvent");
        std::ranges::sort(completed_files, [](const List& a, const List& b) { return a[1].as_int() < b[1].as_int(); });
        EXPECT_EQ(completed_files, (std::vector<List>{{id, 0}, {id, 1}}));
        // The finish asks for resume data recording the complete download.
        EXPECT_TRUE(loop.run_until([&] { return tm().resume_data().contains(id); }));
    }
}

// The move-completed folder was fine when set; a link on its way leads
// into the configuration folder by the time the download completes.
TEST_F(TorrentManagerAlertsTest, ACompletedDownloadIsNotMovedIntoTheConfigurationFolder)
{
    start_preferences();
    Seeder seeder;
    const auto info = content("fetched-kept");
    seeder.seed(info, downloads.path());
    ASSERT_TRUE(loop.run_until([&] { return seeder.port() != 0; }));
    const fs::path link = elsewhere.path() / "later";
    fs::create_directory_symlink(elsewhere.path(), link);
    const fs::path completed = link / "done";
    Torrent& torrent = add(*info, Map{{"download_location", nowhere.path().string()},
                                      {"move_completed", true},
                                      {"move_completed_path", completed.string()}});
    const std::string id = torrent.torrent_id();
    fs::remove(link);
    fs::create_directory_symlink(dir.path(), link);
    torrent.handle().connect_peer(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});

    ASSERT_TRUE(loop.run_until([&] { return !events_named("TorrentFinishedEvent").empty(); }));
    EXPECT_EQ(torrent.state(), "Error");
    EXPECT_EQ(torrent.statusmsg(), "Not moved: The destination \"" + completed.string() +
                                       "\" lies in the daemon's configuration folder, where no torrent data may go");
    EXPECT_TRUE(torrent.handle().flags() & lt::torrent_flags::paused);
    EXPECT_EQ(option_text(torrent, "download_location"), nowhere.path().string());
    EXPECT_TRUE(fs::exists(nowhere.path() / "fetched-kept" / "a.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "done"));
}

// ---- State ----

TEST_F(TorrentManagerAlertsTest, PauseAndResumeReachTheTorrentThroughTheEngineAlerts)
{
    const auto info = content("pausing");
    Torrent& torrent = add(*info);
    const std::string id = torrent.torrent_id();
    ASSERT_TRUE(reaches(torrent, "Seeding"));

    // The add resumed it once already; the engine may report the state
    // change before the resume, so the event is awaited, not assumed.
    ASSERT_TRUE(loop.run_until([&] { return !events_named("TorrentResumedEvent").empty(); }));
    EXPECT_EQ(events_named("TorrentResumedEvent"), (std::vector<List>{{id}}));

    torrent.pause();
    ASSERT_TRUE(reaches(torrent, "Paused"));
    events.clear();
    torrent.resume();
    ASSERT_TRUE(loop.run_until([&] { return !events_named("TorrentResumedEvent").empty(); }));
    EXPECT_EQ(events_named("TorrentResumedEvent"), (std::vector<List>{{id}}));
    // The engine's queue may hold the resumed torrent for a moment, before
    // or after it starts seeding again (on a loaded machine it has done
    // both): it goes back to Seeding, and each change is told.
    ASSERT_TRUE(reaches(torrent, "Seeding"));
    const std::vector<List> changes = events_named("TorrentStateChangedEvent");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), (List{id, "Seeding"}));
    for (const List& change : changes)
        EXPECT_TRUE(change == (List{id, "Seeding"}) || change == (List{id, "Queued"}))
            << testing::PrintToString(change);
}

// The engine's queue pauses an auto-managed torrent as soon as it starts
// when no slot is free, which every torrent loaded at start goes through:
// resume data that already records all it has is not saved again then. A
// pause by the user saves it.
TEST_F(TorrentManagerAlertsTest, AQueuePauseKeepsResumeDataThatStillHoldsTheProgressAUserPauseSavesIt)
{
    lt::settings_pack no_slots;
    for (const int limit : {lt::settings_pack::active_downloads, lt::settings_pack::active_seeds,
                            lt::settings_pack::active_limit, lt::settings_pack::active_checking})
        no_slots.set_int(limit, 0);
    const auto info = content("queued");
    const auto other = content("sentinel");
    std::string loaded;
    {
        Torrent& first = add(*info);
        const std::string id = first.torrent_id();
        ASSERT_TRUE(reaches(first, "Seeding"));
        const auto saved = tm().save_resume_data(std::vector<std::string>{id});
        ASSERT_TRUE(loop.run_until([&] { return saved.is_ready(); }));
        loaded = tm().resume_data().at(id);
        ASSERT_TRUE(tm().remove(id, admin));
    }
    core->session().apply_settings(no_slots);

    for (const bool by_user : {false, true}) {
        SCOPED_TRACE(by_user);
        Torrent& torrent = add(*info, Map{{"auto_managed", true}}, loaded);
        const std::string id = torrent.torrent_id();
        if (by_user) {
            torrent.pause();
            ASSERT_TRUE(reaches(torrent, "Paused"));
            EXPECT_TRUE(loop.run_until([&] { return tm().resume_data().at(id) != loaded; }));
        } else {
            ASSERT_TRUE(reaches(torrent, "Queued"));
            // The engine answers requests in order. The pause is weighed
            // once its batch of alerts is done, before the first answer
            // here is handled: had it asked for this torrent's resume data,
            // that would be in before the second answer.
            Torrent& sentinel = add(*other, Map{{"add_paused", true}});
            for (int round = 0; round < 2; ++round) {
                const auto saved = tm().save_resume_data(std::vector<std::string>{sentinel.torrent_id()});
                ASSERT_TRUE(loop.run_until([&] { return saved.is_ready(); }));
            }
            EXPECT_EQ(tm().resume_data().at(id), loaded);
            ASSERT_TRUE(tm().remove(sentinel.torrent_id(), admin));
        }
        ASSERT_TRUE(tm().remove(id, admin));
    }
}

TEST_F(TorrentManagerAlertsTest, AStorageMoveReportsTheNewLocation)
{
    const auto info = content("moving");
    Torrent& torrent = add(*info);
    ASSERT_TRUE(reaches(torrent, "Seeding"));

    const fs::path destination = elsewhere.path() / "target";
    ASSERT_TRUE(torrent.move_storage(destination.string() + "/"));
    ASSERT_TRUE(loop.run_until([&] { return option_text(torrent, "download_location") == destination.string(); }));
    EXPECT_TRUE(fs::exists(destination / "moving" / "a.bin"));
    EXPECT_FALSE(fs::exists(downloads.path() / "moving" / "a.bin"));
    EXPECT_EQ(torrent.state(), "Seeding");
    // A move the user asks for is no finish.
    EXPECT_TRUE(events_named("TorrentFinishedEvent").empty());
}

// A plain file where the torrent's folder would go stops the engine's move
// half-way: the torrent is put in an error, its data stays where it was,
// and a completed-download move still ends the download.
TEST_F(TorrentManagerAlertsTest, AFailedStorageMoveForcesAnErrorAndStillEndsACompletedDownload)
{
    start_preferences();
    Seeder seeder;
    std::string state_at_finish;
    core->eventmanager().register_event_handler("TorrentFinishedEvent",
                                                make_event_handler("test.state_at_finish", [&](const List& args) {
                                                    state_at_finish = tm()[args[0].as_string()].state();
                                                }));
    for (const bool completed_move : {false, true}) {
        SCOPED_TRACE(completed_move);
        events.clear();
        // A ":" in the name, as in the engine's message, is no part of the
        // failure told.
        const std::string folder = completed_move ? "blocked-completed" : "blocked: user";
        const auto info = content(folder);
        const fs::path blocked = elsewhere.path() / (folder + "-target");
        fs::create_directories(blocked);
        std::ofstream(blocked / folder) << "in the way";

        fs::path location = downloads.path();
        Torrent* torrent = nullptr;
        if (completed_move) {
            seeder.seed(info, downloads.path());
            ASSERT_TRUE(loop.run_until([&] { return seeder.port() != 0; }));
            location = nowhere.path();
            torrent = &add(*info, Map{{"download_location", location.string()},
                                      {"move_completed", true},
                                      {"move_completed_path", blocked.string()}});
            torrent->handle().connect_peer(
                {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});
        } else {
            torrent = &add(*info);
            ASSERT_TRUE(reaches(*torrent, "Seeding"));
            ASSERT_TRUE(torrent->move_storage(blocked.string()));
        }
        const std::string id = torrent->torrent_id();

        ASSERT_TRUE(reaches(*torrent, "Error"));
        EXPECT_EQ(torrent->statusmsg(), "Failed to move download folder: Not a directory");
        EXPECT_EQ(option_text(*torrent, "download_location"), location.string());
        EXPECT_TRUE(fs::exists(location / folder / "a.bin"));
        if (completed_move) {
            ASSERT_TRUE(loop.run_until([&] { return !events_named("TorrentFinishedEvent").empty(); }));
            EXPECT_EQ(events_named("TorrentFinishedEvent"), (std::vector<List>{{id}}));
            EXPECT_EQ(state_at_finish, "Error");
            EXPECT_TRUE(torrent->is_finished());
        } else {
            EXPECT_TRUE(events_named("TorrentFinishedEvent").empty());
        }
    }
}

// ---- Rechecks ----

TEST_F(TorrentManagerAlertsTest, AForcedRecheckLeavesTheTorrentPausedOrRunningAsBefore)
{
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused);
        const auto info = content(paused ? "recheck-paused" : "recheck-running");
        Torrent& torrent = add(*info);
        // The check of the add is over and its alerts handled: none of them
        // can be taken for the recheck's.
        ASSERT_TRUE(loop.run_until([&] { return torrent.is_finished(); }));
        if (paused) torrent.pause();
        const std::string before = paused ? "Paused" : "Seeding";
        ASSERT_TRUE(reaches(torrent, before));

        ASSERT_TRUE(torrent.force_recheck());
        // The recheck runs the torrent; once checked it goes back to rest.
        ASSERT_TRUE(loop.run_until([&] { return !torrent.forcing_recheck(); }));
        EXPECT_EQ(static_cast<bool>(torrent.handle().flags() & lt::torrent_flags::paused), paused);
        EXPECT_TRUE(reaches(torrent, before));
    }
}

// ---- Renames ----

TEST_F(TorrentManagerAlertsTest, AFileRenameIsToldAndRecordedInTheResumeData)
{
    const auto info = content("renaming");
    Torrent& torrent = add(*info, Map{{"add_paused", true}});
    const std::string id = torrent.torrent_id();

    torrent.rename_files({{1, "renaming/sub/c.bin"}});
    ASSERT_TRUE(loop.run_until([&] { return !events_named("TorrentFileRenamedEvent").empty(); }));
    EXPECT_EQ(events_named("TorrentFileRenamedEvent"), (std::vector<List>{{id, 1, "renaming/sub/c.bin"}}));
    EXPECT_TRUE(fs::exists(downloads.path() / "renaming" / "sub" / "c.bin"));
    EXPECT_TRUE(loop.run_until([&] { return tm().resume_data().contains(id); }));
}

TEST_F(TorrentManagerAlertsTest, AFolderRenameCompletesThroughTheFileAlertsAlone)
{
    const auto info = content("before");
    Torrent& torrent = add(*info, Map{{"add_paused", true}});
    const std::string id = torrent.torrent_id();

    const Pending<void> renamed = torrent.rename_folder("before/", "after");
    ASSERT_TRUE(loop.run_until([&] { return renamed.is_ready(); }));
    EXPECT_EQ(events_named("TorrentFolderRenamedEvent"), (std::vector<List>{{id, "before/", "after/"}}));
    EXPECT_TRUE(events_named("TorrentFileRenamedEvent").empty());
    EXPECT_TRUE(fs::exists(downloads.path() / "after" / "a.bin"));
    EXPECT_TRUE(fs::exists(downloads.path() / "after" / "b.bin"));
}

TEST_F(TorrentManagerAlertsTest, AFileRenamedBesideAFolderRenameIsToldOnItsOwn)
{
    const auto info = make_content("mixed", {{"sub/a.bin", 40 * 1024}, {"b.bin", 20 * 1024}});
    Torrent& torrent = add(*info, Map{{"add_paused", true}});
    const std::string id = torrent.torrent_id();

    const Pending<void> folder = torrent.rename_folder("mixed/sub/", "mixed/moved");
    torrent.rename_files({{1, "mixed/c.bin"}});
    ASSERT_TRUE(loop.run_until([&] { return folder.is_ready() && !events_named("TorrentFileRenamedEvent").empty(); }));
    EXPECT_EQ(events_named("TorrentFileRenamedEvent"), (std::vector<List>{{id, 1, "mixed/c.bin"}}));
    EXPECT_EQ(events_named("TorrentFolderRenamedEvent").size(), 1u);
    EXPECT_TRUE(fs::exists(downloads.path() / "mixed" / "moved" / "a.bin"));
    EXPECT_TRUE(fs::exists(downloads.path() / "mixed" / "c.bin"));
}

// ---- Trackers ----

TEST_F(TorrentManagerAlertsTest, AnUnreachableTrackerShowsItsError)
{
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}};
    const auto info = content("tracked", meta);
    // Announces go out from the listen sockets core.conf opens.
    start_preferences();
    Torrent& torrent = add(*info);

    ASSERT_TRUE(loop.run_until([&] { return torrent.tracker_status().starts_with("Error: "); }));
    std::vector<std::string> statuses;
    for (const List& args : events_named("TorrentTrackerStatusEvent")) statuses.push_back(args[1].as_string());
    // The system's own words for the failed connection are shown. Nothing
    // listens on port 1, which is usually "Connection refused"; on a loaded
    // machine the loopback stack has also answered with a reset.
    ASSERT_EQ(statuses.size(), 2u) << testing::PrintToString(statuses);
    EXPECT_EQ(statuses[0], "Announce Sent");
    EXPECT_THAT(statuses[1], testing::AnyOf("Error: Connection refused", "Error: Connection reset by peer"));
}

// A tracker reached over several listen sockets fails on some of them while
// others work; here the IPv6 socket cannot announce to an IPv4 tracker.
// The engine tells of a pause once the torrent's storage has stopped, which
// can be after a resume that followed at once: that late alert must not
// leave a running torrent shown as queued or paused.
TEST_F(TorrentManagerAlertsTest, APauseToldAfterTheResumeThatFollowedItLeavesTheTorrentRunning)
{
    // Registered after the manager's handlers: it sees each pause once the
    // manager has handled it.
    const auto pauses = std::make_shared<int>(0);
    core->alertmanager().register_handler(
        "torrent_paused", make_alert_handler("test.torrent_paused", [pauses](const lt::alert&) { ++*pauses; }));
    for (const bool auto_managed : {true, false}) {
        SCOPED_TRACE(auto_managed ? "auto-managed" : "not auto-managed");
        Torrent& torrent =
            add(*content(auto_managed ? "late-pause-a" : "late-pause-b"), Map{{"auto_managed", auto_managed}});
        ASSERT_TRUE(reaches(torrent, "Seeding"));
        const int before = *pauses;
        torrent.pause();
        torrent.resume();
        ASSERT_TRUE(loop.run_until([&] { return *pauses > before; }));
        ASSERT_TRUE(reaches(torrent, "Seeding")) << torrent.state();
        EXPECT_FALSE(torrent.handle().flags() & lt::torrent_flags::paused);
    }
}

// The working endpoint decides: the status never shows the other's error.
TEST_F(TorrentManagerAlertsTest, ATrackerErrorOnOneEndpointWhileAnotherWorksShowsAnnounceOK)
{
    if (!has_ipv6_loopback()) GTEST_SKIP() << "No IPv6 loopback address to listen on";
    test::LoopbackHTTPServer tracker(test::http_response(200, "OK", {}, "d8:intervali1800e5:peers0:e"));
    core->apply_session_setting("listen_interfaces", "127.0.0.1:0,[::1]:0");
    // Registered after the manager's handlers, so it sees each error once
    // the manager has handled it.
    const auto errors = std::make_shared<std::vector<std::string>>();
    core->alertmanager().register_handler(
        "tracker_error", make_alert_handler("test.tracker_error",
                                            [errors](const lt::alert& alert) { errors->push_back(alert.message()); }));
    MetafileOptions meta;
    meta.trackers = {{tracker.url("/announce")}};
    Torrent& torrent = add(*content("two-endpoints", meta));

    ASSERT_TRUE(loop.run_until([&] { return !errors->empty() && !tracker.requests().empty(); }));
    ASSERT_TRUE(loop.run_until([&] { return torrent.tracker_status() == "Announce OK"; }));
    for (const List& args : events_named("TorrentTrackerStatusEvent"))
        EXPECT_FALSE(args[1].as_string().starts_with("Error: ")) << args[1].as_string();
}

// ---- Rejected resume data ----

TEST_F(TorrentManagerAlertsTest, ResumeDataOfMissingFilesForcesAnErrorNamingWhatIsMissing)
{
    struct Case {
        const char* folder;
        bool folder_exists;
        const char* message;
    };
    for (const Case& c : {Case{"gone-folder", false, "Unable to locate Download Folder!"},
                          Case{"gone-files", true, "Missing or invalid torrent data!"}}) {
        SCOPED_TRACE(c.folder);
        const auto info = content(c.folder);
        Torrent& seeding = add(*info);
        const std::string id = seeding.torrent_id();
        ASSERT_TRUE(reaches(seeding, "Seeding"));
        const auto saved = tm().save_resume_data(std::vector<std::string>{id});
        ASSERT_TRUE(loop.run_until([&] { return saved.is_ready(); }));
        ASSERT_TRUE(tm().resume_data().contains(id));
        const std::string resume = tm().resume_data().at(id);
        ASSERT_TRUE(tm().remove(id, admin));
        ASSERT_TRUE(loop.run_until([&] { return core->session().get_torrents().empty(); }));

        const fs::path location = c.folder_exists ? nowhere.path() : nowhere.path() / "absent";
        Torrent& reloaded = add(*info, Map{{"download_location", location.string()}}, resume);
        ASSERT_TRUE(reaches(reloaded, "Error"));
        EXPECT_EQ(reloaded.statusmsg(), c.message);
        ASSERT_TRUE(reloaded.forced_error().has_value());
        ASSERT_TRUE(tm().remove(id, admin));
        ASSERT_TRUE(loop.run_until([&] { return core->session().get_torrents().empty(); }));
    }
}

// ---- Engine performance ----

// Each "send buffer watermark too low" warning raises the engine's
// watermark a step; the step may cross the limit, and from there on the
// warnings change nothing.
TEST_F(TorrentManagerAlertsTest, TheSendBufferWatermarkGrowsInStepsUntilItPassedItsLimit)
{
    struct Case {
        int before;
        int after;
    };
    for (const Case& c : {Case{512 * 1024, 512 * 1024 + 512000}, Case{3000000, 3512000}, Case{3145728, 3145728},
                          Case{4000000, 4000000}}) {
        SCOPED_TRACE(c.before);
        core->apply_session_setting("send_buffer_watermark", Value(c.before));
        test::LogCapture logs;
        raise_send_buffer_watermark(core->session());
        EXPECT_EQ(engine_int("send_buffer_watermark"), c.after);
        EXPECT_EQ(logs.count(log::WARNING, "send_buffer_watermark reached maximum value: 3145728 Bytes"),
                  c.before == c.after ? 1u : 0u);
    }
}

// A full queue makes the engine drop a status request's state update: the
// engine's report of the drop has the update asked for again, and the
// request is answered.
TEST_F(TorrentManagerAlertsTest, AStatusRequestWhoseUpdateTheFullAlertQueueDroppedIsAnswered)
{
    const auto info = content("overflow");
    Torrent& torrent = add(*info);
    const std::string id = torrent.torrent_id();
    // Checked and seeding, the torrent has hardly any more alerts to queue.
    ASSERT_TRUE(reaches(torrent, "Seeding"));
    constexpr int QUEUE_SIZE = 10;
    core->alertmanager().set_alert_queue_size(QUEUE_SIZE);
    // The engine drops a state update once the queue holds twice its size,
    // which session statistics (dropped from three times on) fill. Nothing
    // takes the queue while the loop does not run, and the engine has run
    // every call made to it once a call that waits for it returns.
    for (int i = 0; i < 2 * QUEUE_SIZE; ++i) core->session().post_session_stats();
    test::LogCapture logs;
    auto status = tm().torrents_status_update({id}, {"name"}, false, admin);
    core->session().get_settings();

    ASSERT_TRUE(loop.run_until([&] { return status.is_ready(); }));
    EXPECT_EQ(status.value().statuses, (Map{{id, Map{{"name", "overflow"}}}}));
    // Alerts the torrent's files may still give are dropped beside it.
    const auto drop_reports = std::ranges::count_if(logs.lines(), [](const test::LogCapture::Line& line) {
        return line.level == log::WARNING &&
               line.message.starts_with("on_alert_alerts_dropped: the engine's alert queue was full; dropped: ") &&
               line.message.find("state_update") != std::string::npos;
    });
    EXPECT_EQ(drop_reports, 1);
}

}  // namespace
}  // namespace ostrel::core
