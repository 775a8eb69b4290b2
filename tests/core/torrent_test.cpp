// Torrent: options, state and status keys, on a real engine session.
#include "ostrel/core/torrent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <libtorrent/hex.hpp>
#include <set>

#include "ostrel/wire/error.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core {
namespace {

using test_engine::TorrentEngineFixture;

constexpr lt::torrent_flags_t USER_PAUSED = lt::torrent_flags::paused;
constexpr lt::torrent_flags_t QUEUED = lt::torrent_flags::paused | lt::torrent_flags::auto_managed;

class TorrentTest : public TorrentEngineFixture {
protected:
    // Three files on piece boundaries: pieces 0-3, 4-11 and 12-13.
    std::shared_ptr<lt::torrent_info> three_files(const std::string& folder, const MetafileOptions& options = {})
    {
        return make_content(folder, {{"a.bin", 64 * 1024}, {"b.bin", 128 * 1024}, {"c.bin", 32 * 1024}}, 16 * 1024,
                            options);
    }
    std::unique_ptr<Torrent> torrent(const std::shared_ptr<lt::torrent_info>& info,
                                     lt::torrent_flags_t flags = USER_PAUSED, const Map& options = {},
                                     const std::optional<TorrentState>& state = std::nullopt)
    {
        return std::make_unique<Torrent>(*core, add(info, flags), options, state);
    }
    static std::vector<int> piece_priorities(const Torrent& t)
    {
        std::vector<int> out;
        for (const auto p : t.handle().get_piece_priorities())
            out.push_back(static_cast<int>(static_cast<std::uint8_t>(p)));
        return out;
    }
    static Value one(Torrent& t, const std::string& key)
    {
        const std::vector<std::string> keys{key};
        return t.get_status(keys).at(Value(key));
    }
};

TEST_F(TorrentTest, ConstructionTakesTheIdOptionsAndTrackersAndWorksOutTheState)
{
    core->config().set_item("max_connections_per_torrent", 50);
    core->config().set_item("stop_seed_ratio", 1.5);
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}, {"http://127.0.0.1:2/announce"}};
    const auto info = three_files("content", meta);

    const auto t = torrent(info, USER_PAUSED, Map{{"owner", "alice"}, {"name", "shown"}, {"not_an_option", 1}});

    EXPECT_EQ(t->torrent_id(), lt::aux::to_hex(info->info_hashes().v1));
    std::set<std::string> keys;
    for (const auto& [key, value] : t->get_options()) keys.insert(key.as_string());
    std::set<std::string> option_keys;
    for (const auto& option : TORRENT_OPTION_KEYS) option_keys.emplace(option.key);
    EXPECT_EQ(keys, option_keys);
    EXPECT_EQ(t->get_options().at("max_connections"), Value(50));
    EXPECT_EQ(t->handle().max_connections(), 50);
    EXPECT_EQ(t->get_options().at("stop_ratio"), Value(1.5));
    EXPECT_EQ(t->get_options().at("owner"), Value("alice"));
    EXPECT_EQ(one(*t, "name"), Value("shown"));
    EXPECT_EQ(t->trackers(), (List{Map{{"url", "http://127.0.0.1:1/announce"}, {"tier", 0}},
                                   Map{{"url", "http://127.0.0.1:2/announce"}, {"tier", 1}}}));
    EXPECT_FALSE(t->is_finished());
    EXPECT_EQ(t->filename(), "");
    EXPECT_EQ(t->state(), "Paused");
    EXPECT_EQ(t->statusmsg(), "OK");
    EXPECT_EQ(events_named("TorrentStateChangedEvent"), (std::vector<List>{{t->torrent_id(), "Paused"}}));
    EXPECT_EQ(one(*t, "time_since_transfer"), Value(-1));
}

TEST_F(TorrentTest, ASavedStateReplacesTheEnginesTrackers)
{
    TorrentState saved;
    saved.trackers = List{Map{{"url", "http://127.0.0.3:1/announce"}, {"tier", 2}}};
    saved.is_finished = true;
    saved.filename = "saved.torrent";
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}};

    const auto t = torrent(three_files("content", meta), USER_PAUSED, {}, saved);

    EXPECT_EQ(t->trackers(), saved.trackers);
    const auto engine = t->handle().trackers();
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0].url, "http://127.0.0.3:1/announce");
    EXPECT_EQ(engine[0].tier, 2);
    EXPECT_TRUE(t->is_finished());
    EXPECT_EQ(t->filename(), "saved.torrent");
}

TEST_F(TorrentTest, LimitSettersConvertForTheEngine)
{
    const auto t = torrent(three_files("content"));
    const lt::torrent_handle& h = t->handle();
    // The engine shows "unlimited" as 0 or -1.
    constexpr int unlimited_rate = 0;
    struct Case {
        const char* key;
        Value value;
        Value stored;
        std::function<int()> engine;
        int expected;
    };
    const std::vector<Case> cases{
        {"max_connections", 0, -1, nullptr, 0},
        {"max_connections", 1, 2, [&] { return h.max_connections(); }, 2},
        {"max_connections", 7, 7, [&] { return h.max_connections(); }, 7},
        {"max_upload_slots", 3, 3, [&] { return h.max_uploads(); }, 3},
        {"max_upload_speed", 1.5, 1.5, [&] { return h.upload_limit(); }, 1536},
        {"max_upload_speed", -1, -1, [&] { return h.upload_limit(); }, unlimited_rate},
        {"max_upload_speed", -7.5, -7.5, [&] { return h.upload_limit(); }, unlimited_rate},
        {"max_download_speed", 2, 2, [&] { return h.download_limit(); }, 2048},
        {"max_download_speed", -3, -3, [&] { return h.download_limit(); }, unlimited_rate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.repr());
        t->set_options(Map{{c.key, c.value}});
        EXPECT_EQ(t->get_options().at(c.key), c.stored);
        if (!c.engine) continue;
        if (c.expected == unlimited_rate) {
            EXPECT_LE(c.engine(), 0);
        } else {
            EXPECT_EQ(c.engine(), c.expected);
        }
    }
    EXPECT_THROW(t->set_options(Map{{"max_connections", "many"}}), std::invalid_argument);
}

TEST_F(TorrentTest, FlagSettersReachTheEngineAndOthersAreOnlyStored)
{
    const auto t = torrent(three_files("content"));
    t->set_options(Map{{"sequential_download", true},
                       {"super_seeding", true},
                       {"shared", true},
                       {"move_completed_path", "/elsewhere"},
                       {"download_location", "/not/moved"},
                       {"unknown_key", 1}});
    const auto flags = t->handle().flags();
    EXPECT_TRUE(flags & lt::torrent_flags::sequential_download);
    EXPECT_TRUE(flags & lt::torrent_flags::super_seeding);
    EXPECT_EQ(t->get_options().at("shared"), Value(true));
    EXPECT_EQ(t->get_options().at("move_completed_path"), Value("/elsewhere"));
    EXPECT_EQ(t->get_options().at("download_location"), Value("/not/moved"));
    EXPECT_EQ(t->handle().status(lt::torrent_handle::query_save_path).save_path, downloads.path().string());
    EXPECT_FALSE(t->get_options().contains("unknown_key"));

    t->set_options(Map{{"sequential_download", false}});
    EXPECT_FALSE(t->handle().flags() & lt::torrent_flags::sequential_download);
}

TEST_F(TorrentTest, AutoManagedLeavesATorrentPausedByTheUserAlone)
{
    const auto user_paused = torrent(three_files("one"), USER_PAUSED);
    user_paused->set_auto_managed(true);
    EXPECT_FALSE(user_paused->handle().flags() & lt::torrent_flags::auto_managed);
    EXPECT_EQ(user_paused->get_options().at("auto_managed"), Value(true));

    const auto queued = torrent(three_files("two"), QUEUED);
    queued->set_auto_managed(false);
    EXPECT_FALSE(queued->handle().flags() & lt::torrent_flags::auto_managed);
    EXPECT_EQ(queued->state(), "Paused");
}

TEST_F(TorrentTest, OneOptionsMapSetsPrioritiesAndFirstLastPiecesOnEveryTorrent)
{
    std::vector<std::unique_ptr<Torrent>> torrents;
    for (const char* folder : {"one", "two", "three"}) torrents.push_back(torrent(three_files(folder)));
    ASSERT_EQ(torrents[0]->torrent_info()->files().file_name(lt::file_index_t{1}), "b.bin");
    const Map options{{"file_priorities", List{4, 0, 4}}, {"prioritize_first_last_pieces", true}};
    const Map copy = options;

    for (auto& t : torrents) t->set_options(options);

    EXPECT_EQ(options, copy);
    // The engine sets piece priorities from file priorities only after a
    // disk round trip, and tells with a file_prio alert (earlier changes,
    // such as those at creation, have alerts of their own and may land
    // later); the manager then has the first and last pieces raised again,
    // as here, on every such alert. Once the new file priorities are in
    // effect, the files' first and last pieces are 7, the skipped file's 0.
    const std::vector<int> expected{7, 4, 4, 7, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7};
    const std::vector<lt::download_priority_t> wanted{lt::download_priority_t{4}, lt::dont_download,
                                                      lt::download_priority_t{4}};
    ASSERT_TRUE(await_alert<lt::file_prio_alert>([&](const lt::file_prio_alert& alert) {
        for (auto& t : torrents)
            if (t->handle() == alert.handle) t->on_file_priorities_applied();
        return std::all_of(torrents.begin(), torrents.end(), [&](auto& t) {
            return t->handle().get_file_priorities() == wanted && piece_priorities(*t) == expected;
        });
    }));
    for (auto& t : torrents) {
        EXPECT_EQ(t->get_options().at("prioritize_first_last_pieces"), Value(true));
        EXPECT_EQ(t->get_options().at("file_priorities"), Value(List{4, 0, 4}));
    }
}

TEST_F(TorrentTest, FilePrioritiesOfTheWrongLengthKeepTheEnginesAndRaisingASkippedFileUnfinishes)
{
    const auto t = torrent(three_files("content"));
    t->set_file_priorities(List{1, 0, 7});
    ASSERT_TRUE(await_alert<lt::file_prio_alert>());
    t->set_is_finished(true);

    t->set_file_priorities(List{4, 4});
    EXPECT_EQ(t->get_options().at("file_priorities"), Value(List{1, 0, 7}));
    EXPECT_TRUE(t->is_finished());

    EXPECT_THROW(t->set_file_priorities(List{1, 8, 1}), std::invalid_argument);
    EXPECT_THROW(t->set_file_priorities(List{1, "x", 1}), std::invalid_argument);
    EXPECT_EQ(t->get_options().at("file_priorities"), Value(List{1, 0, 7}));

    t->set_file_priorities(List{1, 1, 7});
    EXPECT_FALSE(t->is_finished());
    EXPECT_EQ(one(*t, "file_priorities"), Value(List{1, 1, 7}));
}

TEST_F(TorrentTest, OwnerChangesOnlyForAnAdministrator)
{
    const auto t = torrent(three_files("content"), USER_PAUSED, Map{{"owner", "alice"}});
    for (const int level : {AUTH_LEVEL_NONE, AUTH_LEVEL_READONLY, AUTH_LEVEL_NORMAL}) {
        t->set_options(Map{{"owner", "mallory"}}, CallContext{3, "mallory", level});
        EXPECT_EQ(t->get_options().at("owner"), Value("alice")) << level;
    }
    t->set_options(Map{{"owner", "bob"}}, CallContext{4, "root", AUTH_LEVEL_ADMIN});
    EXPECT_EQ(t->get_options().at("owner"), Value("bob"));
}

TEST_F(TorrentTest, StateFollowsUserPausesTheQueueAndTheSession)
{
    lt::settings_pack pack;
    // Nothing may start, so the queued torrent stays queued.
    pack.set_int(lt::settings_pack::active_downloads, 0);
    pack.set_int(lt::settings_pack::active_seeds, 0);
    pack.set_int(lt::settings_pack::active_limit, 0);
    core->session().apply_settings(pack);

    const auto paused = torrent(three_files("one"), USER_PAUSED);
    const auto queued = torrent(three_files("two"), QUEUED);
    EXPECT_EQ(paused->state(), "Paused");
    EXPECT_EQ(queued->state(), "Queued");

    core->pause_session();
    paused->update_state();
    queued->update_state();
    EXPECT_EQ(paused->state(), "Paused");
    EXPECT_EQ(queued->state(), "Paused");
    EXPECT_EQ(events_named("TorrentStateChangedEvent"), (std::vector<List>{{paused->torrent_id(), "Paused"},
                                                                           {queued->torrent_id(), "Queued"},
                                                                           {queued->torrent_id(), "Paused"}}));
}

TEST_F(TorrentTest, AStartedTorrentShowsTheEngineState)
{
    const auto info = three_files("content");
    const auto t = torrent(info, lt::torrent_flags::seed_mode);
    ASSERT_TRUE(await_alert<lt::torrent_checked_alert>());
    t->update_state();
    EXPECT_EQ(t->state(), "Seeding");
    EXPECT_EQ(one(*t, "progress"), Value(100.0));
    EXPECT_EQ(one(*t, "pieces"), Value());
}

// A running torrent last known to be checking its resume data may be past
// that check: it asks the engine, unless the manager takes it for a read of
// many torrents later, whose status then sets its state. A paused torrent
// shows Paused either way and is never taken.
TEST_F(TorrentTest, ACheckThatMayBeOverIsReadNowOrByTheManagerLater)
{
    struct Case {
        std::string folder;
        lt::torrent_flags_t flags;
        bool later;
        std::string state_before_read;
        bool taken;
    };
    const std::vector<Case> cases{
        {"read-now", lt::torrent_flags::seed_mode, false, "Seeding", true},
        {"read-later", lt::torrent_flags::seed_mode, true, "Checking", true},
        {"paused", lt::torrent_flags::seed_mode | USER_PAUSED, true, "Paused", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto t = torrent(three_files(c.folder), c.flags);
        ASSERT_TRUE(
            await_alert<lt::torrent_checked_alert>([&](const auto& alert) { return alert.handle == t->handle(); }));
        std::vector<std::string> taken;
        TorrentManagerHooks hooks;
        hooks.read_state_later = [&taken, later = c.later](const Torrent& torrent) {
            taken.push_back(torrent.torrent_id());
            return later;
        };
        t->set_manager_hooks(std::move(hooks));
        t->note_engine_state(lt::torrent_status::checking_resume_data);
        t->update_known_state();
        EXPECT_EQ(t->state(), c.state_before_read);
        EXPECT_EQ(taken, c.taken ? std::vector<std::string>{t->torrent_id()} : std::vector<std::string>{});
        t->take_state_read(t->handle().status());
        EXPECT_EQ(t->state(), c.flags & USER_PAUSED ? "Paused" : "Seeding");
    }
}

TEST_F(TorrentTest, ForcedErrorHoldsTheErrorStateUntilCleared)
{
    test::LogCapture logs;
    const auto t = torrent(three_files("content"), lt::torrent_flags::auto_managed);
    t->force_error_state("Failed to move download folder: disk full");

    EXPECT_EQ(t->state(), "Error");
    EXPECT_EQ(t->statusmsg(), "Failed to move download folder: disk full");
    EXPECT_EQ(one(*t, "message"), Value("Failed to move download folder: disk full"));
    EXPECT_EQ(one(*t, "progress"), Value(100.0));
    ASSERT_TRUE(t->forced_error());
    EXPECT_FALSE(t->forced_error()->was_paused);
    EXPECT_TRUE(t->handle().flags() & lt::torrent_flags::paused);
    EXPECT_FALSE(t->handle().flags() & lt::torrent_flags::auto_managed);

    t->clear_forced_error_state();
    EXPECT_FALSE(t->forced_error());
    EXPECT_EQ(t->statusmsg(), "OK");
    EXPECT_NE(t->state(), "Error");
    EXPECT_TRUE(t->handle().flags() & lt::torrent_flags::auto_managed);
    EXPECT_EQ(logs.count(log::ERROR, "Restart ostrel to clear this torrent error"), 1u);
}

TEST_F(TorrentTest, DifferencesArePerSession)
{
    const auto t = torrent(three_files("content"));
    const std::vector<std::string> keys{"max_connections", "stop_ratio", "name"};

    const Map first = t->get_status(keys, 1);
    EXPECT_EQ(first.size(), 3u);
    t->set_max_connections(30);
    EXPECT_EQ(t->get_status(keys, 2).size(), 3u);
    t->set_stop_ratio(4.0);

    EXPECT_EQ(t->get_status(keys, 1), (Map{{"max_connections", 30}, {"stop_ratio", 4.0}}));
    EXPECT_EQ(t->get_status(keys, 2), (Map{{"stop_ratio", 4.0}}));
    EXPECT_EQ(t->get_status(keys, 2), Map{});
    // A key the previous map lacked is answered.
    EXPECT_EQ(t->get_status(std::vector<std::string>{"name", "owner"}, 2), (Map{{"owner", ""}}));
    // Without a session nothing is compared or kept.
    EXPECT_EQ(t->get_status(keys).size(), 3u);

    t->cleanup_prev_status([](std::int64_t session) { return session == 2; });
    EXPECT_EQ(t->get_status(keys, 1).size(), 3u);
    EXPECT_EQ(t->get_status(std::vector<std::string>{"name", "owner"}, 2), Map{});
}

TEST_F(TorrentTest, StatusKeysAnswerInOrderAndUnknownKeysAreRefused)
{
    const std::vector<std::string_view> all{"active_time",
                                            "seeding_time",
                                            "finished_time",
                                            "all_time_download",
                                            "storage_mode",
                                            "distributed_copies",
                                            "download_payload_rate",
                                            "file_priorities",
                                            "hash",
                                            "auto_managed",
                                            "is_auto_managed",
                                            "is_finished",
                                            "max_connections",
                                            "max_download_speed",
                                            "max_upload_slots",
                                            "max_upload_speed",
                                            "message",
                                            "move_on_completed_path",
                                            "move_completed_path",
                                            "move_on_completed",
                                            "move_completed",
                                            "next_announce",
                                            "num_peers",
                                            "num_seeds",
                                            "owner",
                                            "paused",
                                            "prioritize_first_last",
                                            "prioritize_first_last_pieces",
                                            "sequential_download",
                                            "progress",
                                            "shared",
                                            "remove_at_ratio",
                                            "save_path",
                                            "download_location",
                                            "seeds_peers_ratio",
                                            "seed_rank",
                                            "state",
                                            "stop_at_ratio",
                                            "stop_ratio",
                                            "time_added",
                                            "total_done",
                                            "total_payload_download",
                                            "total_payload_upload",
                                            "total_peers",
                                            "total_seeds",
                                            "total_uploaded",
                                            "total_wanted",
                                            "total_remaining",
                                            "tracker",
                                            "tracker_host",
                                            "trackers",
                                            "tracker_status",
                                            "upload_payload_rate",
                                            "comment",
                                            "creator",
                                            "num_files",
                                            "num_pieces",
                                            "piece_length",
                                            "private",
                                            "total_size",
                                            "eta",
                                            "file_progress",
                                            "files",
                                            "orig_files",
                                            "is_seed",
                                            "peers",
                                            "queue",
                                            "ratio",
                                            "completed_time",
                                            "last_seen_complete",
                                            "name",
                                            "pieces",
                                            "seed_mode",
                                            "super_seeding",
                                            "time_since_download",
                                            "time_since_upload",
                                            "time_since_transfer"};
    ASSERT_EQ(std::vector<std::string_view>(Torrent::status_keys().begin(), Torrent::status_keys().end()), all);

    const auto t = torrent(three_files("content"));
    const Map every = t->get_status({}, std::nullopt, false, true);
    std::vector<std::string_view> order;
    for (const auto& [key, value] : every) order.push_back(key.as_string());
    EXPECT_EQ(order, all);

    const std::vector<std::string> some{"state", "hash", "name"};
    std::vector<std::string> answered;
    for (const auto& [key, value] : t->get_status(some)) answered.push_back(key.as_string());
    EXPECT_EQ(answered, some);
    EXPECT_THROW(t->get_status(std::vector<std::string>{"state", "no_such_key"}), KeyError);
}

TEST_F(TorrentTest, TheCachedEngineStatusIsReadAgainAfterFiveSeconds)
{
    const auto t = torrent(three_files("content"));
    lt::torrent_status fake = t->handle().status();
    fake.num_seeds = 3;
    t->store_lt_status(fake);
    EXPECT_EQ(one(*t, "num_seeds"), Value(3));
    loop.advance(Duration(4.9));
    EXPECT_EQ(one(*t, "num_seeds"), Value(3));
    loop.advance(Duration(0.2));
    EXPECT_EQ(one(*t, "num_seeds"), Value(0));

    t->store_lt_status(fake);
    EXPECT_EQ(t->get_status(std::vector<std::string>{"num_seeds"}, std::nullopt, true).at("num_seeds"), Value(0));
}

TEST_F(TorrentTest, OnlyACachedEngineStatusTooOldToAnswerIsDropped)
{
    const auto t = torrent(three_files("content"));
    lt::torrent_status fake = t->handle().status();
    fake.num_seeds = 3;
    t->store_lt_status(fake);
    loop.advance(Duration(4.9));
    t->drop_stale_lt_status();
    EXPECT_TRUE(t->lt_status_current());
    EXPECT_EQ(one(*t, "num_seeds"), Value(3));

    loop.advance(Duration(0.2));
    t->drop_stale_lt_status();
    EXPECT_FALSE(t->lt_status_current());
    EXPECT_EQ(one(*t, "num_seeds"), Value(0));
    EXPECT_TRUE(t->lt_status_current());
}

// Statuses read together for many torrents are kept in their one block:
// the block lives while a torrent holds a status in it, and goes once the
// statuses are dropped stale or, when asked, moved out of it.
TEST_F(TorrentTest, StatusesReadTogetherAreKeptInTheirBlockUntilDroppedOrMovedOut)
{
    const auto cached = torrent(three_files("cached"));
    const auto uncached = torrent(three_files("uncached"));
    loop.advance(Duration(6));
    uncached->drop_stale_lt_status();
    ASSERT_FALSE(uncached->lt_status_current());
    cached->get_lt_status();
    ASSERT_TRUE(cached->lt_status_current());
    auto block = std::make_shared<std::vector<lt::torrent_status>>(2);
    for (auto [status, t] : {std::pair{&(*block)[0], cached.get()}, std::pair{&(*block)[1], uncached.get()}}) {
        *status = t->handle().status();
        status->num_seeds = 3;
    }
    const std::weak_ptr<std::vector<lt::torrent_status>> watched = block;
    cached->store_lt_status(std::shared_ptr<lt::torrent_status>(block, &(*block)[0]), loop.now());
    uncached->store_lt_status(std::shared_ptr<lt::torrent_status>(block, &(*block)[1]), loop.now());
    block.reset();
    EXPECT_FALSE(watched.expired()) << "the torrent without a cache keeps its status in the block";
    for (Torrent* t : {cached.get(), uncached.get()}) EXPECT_EQ(one(*t, "num_seeds"), Value(3));

    // Current statuses stay where they are unless asked to move.
    uncached->drop_stale_lt_status();
    EXPECT_FALSE(watched.expired());
    uncached->drop_stale_lt_status(true);
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(uncached->lt_status_current());
    EXPECT_EQ(one(*uncached, "num_seeds"), Value(3));

    // A stale one in a block is dropped with the block.
    block = std::make_shared<std::vector<lt::torrent_status>>(1);
    (*block)[0] = uncached->handle().status();
    uncached->drop_stale_lt_status();
    loop.advance(Duration(6));
    uncached->drop_stale_lt_status();
    ASSERT_FALSE(uncached->lt_status_current());
    const std::weak_ptr<std::vector<lt::torrent_status>> second = block;
    uncached->store_lt_status(std::shared_ptr<lt::torrent_status>(block, &(*block)[0]), loop.now());
    block.reset();
    EXPECT_FALSE(second.expired());
    loop.advance(Duration(6));
    uncached->drop_stale_lt_status(true);
    EXPECT_TRUE(second.expired());
    EXPECT_FALSE(uncached->lt_status_current());
}

TEST_F(TorrentTest, AnEngineErrorOrStorageMoveStillSetsTheStateOnceItsStatusIsDropped)
{
    struct Case {
        const char* folder;
        void (*engine_says)(lt::torrent_status&);
        const char* state;
        const char* message;
    };
    const Case cases[] = {
        {"error", [](lt::torrent_status& s) { s.errc = lt::error_code(ENOSPC, boost::system::generic_category()); },
         "Error", "No space left on device"},
        {"moving", [](lt::torrent_status& s) { s.moving_storage = true; }, "Moving", "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto t = torrent(three_files(c.folder));
        lt::torrent_status fake = t->handle().status();
        c.engine_says(fake);
        t->store_lt_status(fake);
        loop.advance(Duration(6));
        t->drop_stale_lt_status();
        t->update_known_state();
        EXPECT_EQ(t->state(), c.state);
        EXPECT_EQ(t->statusmsg(), c.message);
    }
}

TEST_F(TorrentTest, ValuesComputedFromTheEngineStatus)
{
    const auto t = torrent(three_files("content"));
    const lt::torrent_status base = t->handle().status();
    struct Case {
        const char* what;
        std::function<void(lt::torrent_status&)> change;
        bool finished;
        Map options;
        Map expected;
    };
    const auto now = lt::clock_type::now();
    const std::vector<Case> cases{
        {"download eta",
         [](auto& s) {
             s.download_payload_rate = 10;
             s.total_wanted = 1005;
             s.total_wanted_done = 5;
         },
         false,
         {},
         {{"eta", 100}, {"total_remaining", 1000}}},
        {"eta a year away",
         [](auto& s) {
             s.download_payload_rate = 1;
             s.total_wanted = 31557600;
         },
         false,
         {},
         {{"eta", -1}}},
        {"eta just under a year",
         [](auto& s) {
             s.download_payload_rate = 1;
             s.total_wanted = 31557599;
         },
         false,
         {},
         {{"eta", 31557599}}},
        {"seeding eta to the stop ratio",
         [](auto& s) {
             s.upload_payload_rate = 10;
             s.all_time_download = 1000;
             s.all_time_upload = 500;
         },
         true,
         {{"stop_at_ratio", true}, {"stop_ratio", 2.0}},
         {{"eta", 150}}},
        {"no stop ratio, no download", [](auto& s) { s.upload_payload_rate = 10; }, true, {}, {{"eta", 0}}},
        {"ratio",
         [](auto& s) {
             s.all_time_upload = 300;
             s.total_done = 200;
         },
         false,
         {},
         {{"ratio", 1.5}}},
        {"ratio of nothing done",
         [](auto& s) {
             s.all_time_upload = 300;
             s.total_done = 0;
         },
         false,
         {},
         {{"ratio", -1.0}}},
        {"swarm",
         [](auto& s) {
             s.num_peers = 5;
             s.num_seeds = 2;
             s.num_complete = 6;
             s.num_incomplete = 4;
         },
         false,
         {},
         {{"num_peers", 3}, {"num_seeds", 2}, {"seeds_peers_ratio", 1.5}, {"total_seeds", 6}, {"total_peers", 4}}},
        {"swarm without leechers",
         [](auto& s) {
             s.num_complete = 6;
             s.num_incomplete = 0;
         },
         false,
         {},
         {{"seeds_peers_ratio", -1.0}}},
        {"transfer times",
         [now](auto& s) {
             s.last_download = now - lt::seconds(100);
             s.last_upload = now - lt::seconds(20);
         },
         false,
         {},
         {{"time_since_download", 100}, {"time_since_upload", 20}, {"time_since_transfer", 20}}},
        {"only downloaded",
         [now](auto& s) { s.last_download = now - lt::seconds(100); },
         false,
         {},
         {{"time_since_upload", -1}, {"time_since_transfer", 100}}},
        {"distributed copies", [](auto& s) { s.distributed_copies = -1.f; }, false, {}, {{"distributed_copies", 0.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lt::torrent_status s = base;
        c.change(s);
        t->set_is_finished(c.finished);
        t->set_options(Map{{"stop_at_ratio", false}});
        t->set_options(c.options);
        t->store_lt_status(s);
        std::vector<std::string> keys;
        for (const auto& [key, value] : c.expected) keys.push_back(key.as_string());
        EXPECT_EQ(t->get_status(keys), c.expected);
    }
}

TEST_F(TorrentTest, MetainfoKeysAndName)
{
    MetafileOptions meta;
    meta.comment = "made here";
    meta.created_by = "maker";
    meta.is_private = true;
    const auto t = torrent(three_files("content", meta));
    const std::vector<std::string> keys{"name",      "comment",    "creator",      "private",
                                        "num_files", "num_pieces", "piece_length", "total_size"};
    EXPECT_EQ(t->get_status(keys), (Map{{"name", "content"},
                                        {"comment", "made here"},
                                        {"creator", "maker"},
                                        {"private", true},
                                        {"num_files", 3},
                                        {"num_pieces", 14},
                                        {"piece_length", 16384},
                                        {"total_size", 229376}}));
    EXPECT_EQ(one(*t, "files"),
              (List{Map{{"index", 0}, {"path", "content/a.bin"}, {"size", 65536}, {"offset", 0}},
                    Map{{"index", 1}, {"path", "content/b.bin"}, {"size", 131072}, {"offset", 65536}},
                    Map{{"index", 2}, {"path", "content/c.bin"}, {"size", 32768}, {"offset", 196608}}}));
    EXPECT_EQ(one(*t, "file_progress"), (List{0.0, 0.0, 0.0}));
    EXPECT_EQ(one(*t, "storage_mode"), Value("sparse"));

    t->set_options(Map{{"name", "renamed"}});
    EXPECT_EQ(one(*t, "name"), Value("renamed"));
}

TEST_F(TorrentTest, WithoutMetadataTheKeysReadFromTheMetainfoAnswerEmpty)
{
    lt::add_torrent_params params;
    params.info_hashes = lt::info_hash_t(lt::sha1_hash("twenty bytes of hash"));
    params.name = "by magnet";
    params.save_path = downloads.path().string();
    params.flags = USER_PAUSED;
    Torrent t(*core, core->session().add_torrent(std::move(params)), {});
    ASSERT_FALSE(t.has_metadata());

    const Map expected{{"hash", lt::aux::to_hex(lt::sha1_hash("twenty bytes of hash"))},
                       {"name", "by magnet"},
                       {"comment", ""},
                       {"creator", ""},
                       {"num_files", 0},
                       {"num_pieces", 0},
                       {"piece_length", 0},
                       {"private", false},
                       {"total_size", 0},
                       {"file_priorities", List{}},
                       {"file_progress", List{}},
                       {"files", List{}},
                       {"orig_files", List{}},
                       {"pieces", Value()}};
    std::vector<std::string> keys;
    for (const auto& [key, value] : expected) keys.push_back(key.as_string());
    EXPECT_EQ(t.get_status(keys), expected);
}

TEST(TrackerHost, ShortensHostNames)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"udp://tracker.example.co.uk:6969/announce", "example.co.uk"},
        {"http://a.b.example.org/announce", "example.org"},
        {"https://tracker.example.com.au/announce", "example.com.au"},
        {"http://bt.tracker.example.uk/announce", "tracker.example.uk"},
        {"http://one.two.example.de/announce", "example.de"},
        {"http://Tracker.Example.NET:80/a", "example.net"},
        {"http://example.com/announce", "example.com"},
        {"udp://10.1.2.3:6969", "10.1.2.3"},
        {"http://user:secret@host.example.io:80/x", "example.io"},
        {"not a url", "DHT"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(tracker_host_of(url), host) << url;
}

TEST_F(TorrentTest, TrackerHostIsCachedUntilTheTrackersChange)
{
    MetafileOptions meta;
    meta.trackers = {{"http://127.0.0.1:1/announce"}};
    const auto t = torrent(three_files("content", meta));
    EXPECT_EQ(one(*t, "tracker_host"), Value("127.0.0.1"));
    t->set_trackers(List{});
    EXPECT_EQ(one(*t, "tracker_host"), Value(""));
}

}  // namespace
}  // namespace ostrel::core
