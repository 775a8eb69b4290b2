// TorrentStatusBatch on real engine torrents of its own table, with the
// engine's state_update alert played by the test: the requests waiting for
// an update, updates the engine dropped, the reuse of a recent update,
// differences per RPC session and torrents that leave meanwhile, and what
// answers leave behind. Virtual time drives the reuse window and the
// sweeps.
#include "ostrel/core/torrent_status_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_status_keys.hpp"
#include "ostrel/core/torrent_table.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"
#include "ostrel/wire/vexpack.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core {
namespace {

using test_engine::id_of;
using test_engine::TorrentEngineFixture;

class TorrentStatusBatchTest : public TorrentEngineFixture {
protected:
    const CallContext first_session{7, "admin", AUTH_LEVEL_ADMIN};
    const CallContext second_session{8, "admin", AUTH_LEVEL_ADMIN};
    TorrentTable table;
    std::unique_ptr<TorrentStatusBatch> batch;

    void SetUp() override
    {
        TorrentEngineFixture::SetUp();
        batch = std::make_unique<TorrentStatusBatch>(core->session(), table);
    }
    void TearDown() override
    {
        batch.reset();
        while (!table.empty()) table.erase(table.all().front()->torrent_id());
        TorrentEngineFixture::TearDown();
    }

    // A torrent of the engine session in the batch's table.
    std::string add_torrent(const std::string& folder)
    {
        const auto info = make_content(folder, {{"a.bin", 20 * 1024}});
        table.insert(std::make_unique<Torrent>(*core, add(info), Map{}));
        return id_of(*info);
    }

    // BULK_REFRESH_MIN + 1 torrents, named `prefix` and their number, once
    // the engine has checked them.
    std::vector<std::string> add_checked_torrents(const std::string& prefix)
    {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < BULK_REFRESH_MIN + 1; ++i) ids.push_back(add_torrent(prefix + std::to_string(i)));
        std::size_t checked = 0;
        if (!await_alert<lt::torrent_checked_alert>(
                [&](const lt::torrent_checked_alert&) { return ++checked == ids.size(); }))
            throw std::logic_error("not checked");
        return ids;
    }
    // An encoded list of every torrent in the table, decoded.
    Map list_every_torrent(const std::vector<std::string>& keys)
    {
        auto listed = batch->torrents_status_encoded([this] { return table.in_order(); }, keys);
        engine_update();
        if (!listed.has_value()) throw std::logic_error("not answered");
        return vexpack::loads(listed.value().encoded.encoding()).as_map();
    }

    Pending<TorrentsStatus> request(const std::vector<std::string>& ids, const std::vector<std::string>& keys,
                                    bool diff = false, const CallContext& caller = CallContext::local())
    {
        return batch->torrents_status_update(ids, keys, diff, caller);
    }
    // The engine's update arrives, as its alert handler passes it on.
    void engine_update() { batch->on_state_update(); }
    // Takes the alerts the engine has queued and counts its updates among
    // them. The engine runs the calls made to it in order: once a call
    // that waits for it has returned, every update asked for before is
    // queued.
    std::size_t take_engine_updates()
    {
        core->session().get_settings();
        std::vector<lt::alert*> alerts;
        core->session().pop_alerts(&alerts);
        return static_cast<std::size_t>(std::ranges::count_if(
            alerts, [](const lt::alert* alert) { return lt::alert_cast<lt::state_update_alert>(alert) != nullptr; }));
    }

    static const Map& statuses(const Pending<TorrentsStatus>& result)
    {
        if (!result.is_ready()) throw std::logic_error("not answered");
        if (result.has_failed()) result.failure().rethrow();
        return result.value().statuses;
    }
};

TEST_F(TorrentStatusBatchTest, EachEngineUpdateAnswersTheOldestWaitingRequest)
{
    const std::string id = add_torrent("fifo");
    std::vector<int> answered;
    auto first = request({id}, {"name"});
    auto second = request({id}, {"hash"});
    first.then([&](const TorrentsStatus&) { answered.push_back(1); });
    second.then([&](const TorrentsStatus&) { answered.push_back(2); });
    EXPECT_EQ(batch->waiting_requests(), 2u);

    engine_update();
    EXPECT_EQ(answered, (std::vector<int>{1}));
    EXPECT_EQ(statuses(first), (Map{{id, Map{{"name", "fifo"}}}}));
    engine_update();
    EXPECT_EQ(answered, (std::vector<int>{1, 2}));
    EXPECT_EQ(statuses(second), (Map{{id, Map{{"hash", id}}}}));
    // An update nobody waits for only marks the statuses fresh.
    engine_update();
    EXPECT_EQ(answered, (std::vector<int>{1, 2}));
    EXPECT_EQ(batch->last_state_update_alert_ts(), loop.now());
}

// The engine drops alerts when its queue is full, state updates among them:
// the requests waiting for those must not wait for good, nor take the
// alerts of later requests.
TEST_F(TorrentStatusBatchTest, UpdatesTheEngineDroppedAreAskedForAgainOncePerWaitingRequest)
{
    const std::string id = add_torrent("dropped");
    struct Case {
        std::size_t requests;
        // Of their updates, how many arrive; the others are dropped.
        std::size_t arrived;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{3, 0}, Case{3, 2}}) {
        SCOPED_TRACE(testing::Message() << c.requests << " requests, " << c.arrived << " updates arrived");
        // Past the reuse window of the previous case's updates.
        vl.clock->set(loop.now() + std::chrono::seconds(2));
        take_engine_updates();
        std::vector<Pending<TorrentsStatus>> requests;
        for (std::size_t i = 0; i < c.requests; ++i) requests.push_back(request({id}, {"name"}));
        ASSERT_EQ(take_engine_updates(), c.requests);
        for (std::size_t i = 0; i < c.arrived; ++i) engine_update();
        const std::size_t waiting = c.requests - c.arrived;
        ASSERT_EQ(batch->waiting_requests(), waiting);

        // The updates the engine was asked for arrive.
        batch->on_state_update_lost();
        const std::size_t asked_again = take_engine_updates();
        EXPECT_EQ(asked_again, waiting) << "one update asked for per waiting request";
        for (std::size_t i = 0; i < asked_again; ++i) engine_update();
        for (const auto& answered : requests) EXPECT_EQ(statuses(answered), (Map{{id, Map{{"name", "dropped"}}}}));

        // A later request is answered by its own update, not the one after.
        vl.clock->set(loop.now() + std::chrono::seconds(2));
        auto later = request({id}, {"hash"});
        ASSERT_EQ(take_engine_updates(), 1u);
        engine_update();
        EXPECT_EQ(statuses(later), (Map{{id, Map{{"hash", id}}}}));
        EXPECT_EQ(batch->waiting_requests(), 0u);
    }
}

TEST_F(TorrentStatusBatchTest, ARecentUpdateAnswersOnTheNextTurnWithoutAskingTheEngine)
{
    const std::string id = add_torrent("reused");
    EXPECT_FALSE(batch->last_state_update_alert_ts());
    auto waited = request({id}, {"download_payload_rate"});
    engine_update();
    ASSERT_TRUE(waited.is_ready());

    // A status the update cached, unlike what the engine would now say.
    lt::torrent_status cached = table[id].get_lt_status();
    cached.download_payload_rate = 12345;
    table[id].store_lt_status(cached);
    const TimePoint updated = *batch->last_state_update_alert_ts();
    using std::chrono::milliseconds;
    for (const milliseconds later : {milliseconds(0), milliseconds(1000), milliseconds(1499)}) {
        SCOPED_TRACE(later.count());
        vl.clock->set(updated + later);
        auto reused = request({id}, {"download_payload_rate"});
        EXPECT_EQ(batch->waiting_requests(), 0u);
        EXPECT_FALSE(reused.is_ready()) << "answered on the next turn, not within the call";
        loop.run_ready();
        EXPECT_EQ(statuses(reused), (Map{{id, Map{{"download_payload_rate", 12345}}}}));
    }

    vl.clock->set(updated + milliseconds(1500));
    auto stale = request({id}, {"download_payload_rate"});
    loop.run_ready();
    EXPECT_FALSE(stale.is_ready());
    EXPECT_EQ(batch->waiting_requests(), 1u) << "an update 1.5 s old waits for the next";
    engine_update();
    EXPECT_TRUE(stale.is_ready());
}

TEST_F(TorrentStatusBatchTest, AfterAChangeOnlyAnUpdateAskedForLaterIsReused)
{
    const std::string id = add_torrent("outdated");
    auto before_change = request({id}, {"queue"});
    batch->mark_outdated();
    // The update answering the earlier request was asked for before the
    // change: it answers that request but is not reused.
    engine_update();
    ASSERT_TRUE(before_change.is_ready());
    auto after_change = request({id}, {"queue"});
    loop.run_ready();
    EXPECT_FALSE(after_change.is_ready());
    EXPECT_EQ(batch->waiting_requests(), 1u);

    engine_update();
    ASSERT_TRUE(after_change.is_ready());
    auto reused = request({id}, {"queue"});
    EXPECT_EQ(batch->waiting_requests(), 0u) << "an update asked for after the change is reused";
    loop.run_ready();
    EXPECT_TRUE(reused.is_ready());
}

TEST_F(TorrentStatusBatchTest, DifferencesAreKeptPerSessionOfTheRequest)
{
    const std::string id = add_torrent("differences");
    const std::vector<std::string> keys{"name", "max_connections"};
    // Answered by an engine update, or from the last one when it is
    // recent.
    auto answer = [&](const CallContext& caller) {
        auto result = request({id}, keys, true, caller);
        engine_update();
        loop.run_ready();
        return statuses(result).at(id).as_map();
    };
    const Map full{{"name", "differences"}, {"max_connections", table[id].get_options().at("max_connections")}};
    EXPECT_EQ(answer(first_session), full);
    EXPECT_EQ(answer(second_session), full);
    EXPECT_EQ(answer(first_session), Map{});

    table[id].set_max_connections(33);
    // Both wait at once: each is computed against its own session's last
    // answer, whatever was answered in between.
    vl.clock->set(loop.now() + std::chrono::seconds(2));
    auto first = request({id}, keys, true, first_session);
    auto second = request({id}, keys, true, second_session);
    ASSERT_EQ(batch->waiting_requests(), 2u);
    engine_update();
    engine_update();
    EXPECT_EQ(statuses(first).at(id), (Map{{"max_connections", 33}}));
    EXPECT_EQ(statuses(second).at(id), (Map{{"max_connections", 33}}));
    EXPECT_EQ(answer(second_session), Map{});

    // A plain request neither uses nor moves the kept maps.
    auto plain = request({id}, keys, false, first_session);
    loop.run_ready();
    EXPECT_EQ(statuses(plain).at(id), (Map{{"name", "differences"}, {"max_connections", 33}}));
    table[id].set_max_connections(44);
    EXPECT_EQ(answer(first_session), (Map{{"max_connections", 44}}));
}

TEST_F(TorrentStatusBatchTest, TheAnswerHoldsTheRequestedTorrentsStillInTheSessionOnce)
{
    const std::string kept = add_torrent("kept");
    const std::string leaving = add_torrent("leaving");
    const std::string unknown(40, 'f');
    auto result = request({leaving, kept, unknown, kept}, {"name"}, true, first_session);
    table.erase(leaving);
    engine_update();
    EXPECT_EQ(statuses(result), (Map{{kept, Map{{"name", "kept"}}}}));
}

// A list of the torrents a function gives takes them when it is answered:
// one gone meanwhile is left out, one added meanwhile is in.
TEST_F(TorrentStatusBatchTest, AnEncodedListOfTorrentsTakenWhenAnsweredHoldsThoseThen)
{
    const std::string kept = add_torrent("kept");
    const std::string leaving = add_torrent("leaving");
    const auto every_torrent = [this] {
        std::vector<Torrent*> out;
        for (const auto& torrent : table.all()) out.push_back(torrent.get());
        return out;
    };
    auto listed = batch->torrents_status_encoded(every_torrent, {"name", "a_plugin_field"});
    table.erase(leaving);
    const std::string added = add_torrent("added");
    engine_update();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(vexpack::loads(listed.value().encoded.encoding()),
              Value(Map{{kept, Map{{"name", "kept"}}}, {added, Map{{"name", "added"}}}}));
    EXPECT_EQ(listed.value().plugin_keys, (std::vector<std::string>{"a_plugin_field"}));

    auto none = batch->torrents_status_encoded([] { return std::vector<Torrent*>{}; }, {"name", "a_plugin_field"});
    loop.run_ready();
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none.value().encoded.encoding(), vexpack::dumps(Value(Map{})));
    EXPECT_TRUE(none.value().plugin_keys.empty());
}

// The sender keeps the last large answer it sent, and an answer may wait
// to be written: an answer's bytes stay as they were for as long as
// anybody holds them, however many answers are encoded meanwhile.
TEST_F(TorrentStatusBatchTest, AnEncodedAnswerStaysAsItWasWhileHeldWhateverIsEncodedAfterIt)
{
    const std::string first = add_torrent("first");
    const std::string other = add_torrent("other");
    const auto list_of = [&](std::vector<std::string> ids) {
        auto listed = batch->torrents_status_encoded(
            [this, ids] {
                std::vector<Torrent*> out;
                for (const std::string& id : ids) out.push_back(&table[id]);
                return out;
            },
            {"name"});
        engine_update();
        loop.run_ready();
        if (!listed.has_value()) throw std::logic_error("not answered");
        return listed.value().encoded;
    };
    const Value of_first = Map{{first, Map{{"name", "first"}}}};
    const Value of_other = Map{{other, Map{{"name", "other"}}}};
    const Value of_both = Map{{first, Map{{"name", "first"}}}, {other, Map{{"name", "other"}}}};

    std::optional<EncodedValue> held_first = list_of({first});
    const EncodedValue held_other = list_of({other});
    const EncodedValue held_both = list_of({first, other});
    EXPECT_EQ(vexpack::loads(held_first->encoding()), of_first);
    EXPECT_EQ(vexpack::loads(held_other.encoding()), of_other);
    EXPECT_EQ(vexpack::loads(held_both.encoding()), of_both);
    // Let go of, the first answer's buffer may serve again.
    held_first.reset();
    EXPECT_EQ(vexpack::loads(list_of({other}).encoding()), of_other);
    EXPECT_EQ(vexpack::loads(list_of({first}).encoding()), of_first);
    EXPECT_EQ(vexpack::loads(held_other.encoding()), of_other);
    EXPECT_EQ(vexpack::loads(held_both.encoding()), of_both);
}

TEST_F(TorrentStatusBatchTest, KeysAreSplitIntoStatusKeysAndTheRestAndNoKeysMeanAll)
{
    const std::string id = add_torrent("keys");
    auto some = request({id}, {"name", "a_plugin_field", "state"});
    auto all = request({id}, {});
    engine_update();
    engine_update();
    EXPECT_EQ(statuses(some).at(id), (Map{{"name", "keys"}, {"state", table[id].state()}}));
    EXPECT_EQ(some.value().plugin_keys, (std::vector<std::string>{"a_plugin_field"}));

    std::set<std::string> answered;
    for (const auto& [key, value] : statuses(all).at(id).as_map()) answered.insert(key.as_string());
    std::set<std::string> status_keys;
    for (const auto key : Torrent::status_keys()) status_keys.emplace(key);
    EXPECT_EQ(answered, status_keys);
    EXPECT_EQ(answered.size(), 77u);

    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> torrent_keys;
        std::vector<std::string> plugin_keys;
    };
    const Case cases[] = {
        {{std::string(40, 'e'), id}, {"name"}, {"other"}},
        {{std::string(40, 'e')}, {}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        const SeparatedKeys split = batch->separate_keys(std::vector<std::string>{"name", "other"}, c.ids);
        EXPECT_EQ(split.torrent_keys, c.torrent_keys);
        EXPECT_EQ(split.plugin_keys, c.plugin_keys);
    }
}

TEST_F(TorrentStatusBatchTest, ManyCachedStatusesOlderThanTheirLimitAreReadAgainAtOnce)
{
    // Each torrent's cache says otherwise than the engine, which has all of
    // each torrent's one file and no peers.
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < BULK_REFRESH_MIN; ++i) {
        ids.push_back(add_torrent("stale-" + std::to_string(i)));
        lt::torrent_status cached = table[ids.back()].get_lt_status();
        cached.download_payload_rate = 12345;
        cached.total_done = 777;
        table[ids.back()].store_lt_status(cached);
    }
    // The engine answers with the whole file only once it has checked it.
    std::size_t checked = 0;
    ASSERT_TRUE(await_alert<lt::torrent_checked_alert>(
        [&](const lt::torrent_checked_alert&) { return ++checked == ids.size(); }));
    const std::vector<std::string> keys{"download_payload_rate", "total_done", "name"};
    // Past TORRENT_STATUS_MAX_AGE.
    vl.clock->set(loop.now() + std::chrono::seconds(6));
    auto refreshed = request(ids, keys);
    engine_update();
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(
            statuses(refreshed).at(ids[i]),
            (Map{{"download_payload_rate", 0}, {"total_done", 20 * 1024}, {"name", "stale-" + std::to_string(i)}}));
}

TEST_F(TorrentStatusBatchTest, AListReadAgainFromTheEngineAnswersEveryKeyAsEachTorrentReadAloneDoes)
{
    // Torrents in different states and of different content: running and
    // paused, complete and with their data missing, one file and several,
    // with and without a comment and trackers.
    struct Made {
        std::string folder;
        std::vector<std::pair<std::string, std::int64_t>> files;
        bool paused;
        bool data_missing;
        MetafileOptions options;
    };
    const auto metafile = [](std::string comment, bool is_private, std::vector<std::string> trackers) {
        MetafileOptions options;
        options.comment = std::move(comment);
        options.created_by = "maker";
        options.is_private = is_private;
        for (std::string& url : trackers) options.trackers.push_back({std::move(url)});
        return options;
    };
    const std::vector<Made> made{
        {"seeding", {{"a.bin", 20 * 1024}}, false, false, {}},
        {"several",
         {{"x/1.bin", 40 * 1024}, {"y.bin", 3000}},
         false,
         false,
         metafile("a comment", false, {"http://127.0.0.1:1/announce"})},
        {"missing", {{"gone.bin", 50 * 1024}}, false, true, {}},
        {"missing-several", {{"g1.bin", 16 * 1024}, {"g2.bin", 17 * 1024}}, false, true, {}},
        {"paused", {{"p.bin", 20 * 1024}}, true, false, {}},
        {"paused-several", {{"p/1.bin", 1}, {"p/2.bin", 2}}, true, false, metafile("", true, {})},
        {"paused-missing", {{"pm.bin", 30 * 1024}}, true, true, {}},
        {"paused-private",
         {{"pp.bin", 10}},
         true,
         false,
         metafile("private one", true, {"http://127.0.0.1:2/announce", "http://127.0.0.1:3/announce"})},
    };
    ASSERT_GE(made.size(), BULK_REFRESH_MIN);
    std::vector<std::string> ids;
    std::size_t running = 0;
    for (const Made& m : made) {
        const auto info = make_content(m.folder, m.files, 16 * 1024, m.options);
        if (m.data_missing)
            for (const auto& [path, size] : m.files) std::filesystem::remove(downloads.path() / m.folder / path);
        table.insert(std::make_unique<Torrent>(
            *core, add(info, m.paused ? lt::torrent_flags::paused : lt::torrent_flags_t{}), Map{}));
        ids.push_back(id_of(*info));
        if (!m.paused) ++running;
    }
    // Running torrents settle once checked; paused ones are never checked.
    std::size_t checked = 0;
    ASSERT_TRUE(
        await_alert<lt::torrent_checked_alert>([&](const lt::torrent_checked_alert&) { return ++checked == running; }));
    for (const std::string& id : ids) table[id].update_state();

    // Every cache past its age: the list reads them all again at once.
    vl.clock->set(loop.now() + std::chrono::seconds(6));
    std::vector<std::string> asked = ids;
    asked.emplace_back(40, 'f');
    auto listed = request(asked, {});
    engine_update();
    ASSERT_EQ(statuses(listed).size(), ids.size());

    // Keys read from the clock may move between the two reads.
    const std::set<std::string> clock_keys{"active_time",         "seeding_time",        "finished_time",
                                           "next_announce",       "time_since_download", "time_since_upload",
                                           "time_since_transfer", "last_seen_complete"};
    for (const std::string& id : ids) {
        SCOPED_TRACE(torrent_name(table[id]));
        const Map& in_list = statuses(listed).at(id).as_map();
        const Map alone = table[id].get_status({}, std::nullopt, true, true);
        ASSERT_EQ(in_list.size(), alone.size());
        for (const auto& [key, value] : alone) {
            if (clock_keys.contains(key.as_string())) continue;
            EXPECT_EQ(in_list.at(key), value) << key.as_string();
        }
    }

    // Encoded as it is worked out, a list is the bytes the RPC layer makes
    // of the maps the same request answers (both read the same cached
    // statuses): every key and a few, for a repeated id, an unknown one
    // and none.
    std::vector<std::string> repeated = asked;
    repeated.push_back(ids.front());
    // Of each kind of value, with one key asked twice and one no torrent
    // has.
    const std::vector<std::string> list_view{
        "queue", "name",          "state",           "progress",          "eta",
        "ratio", "paused",        "is_auto_managed", "download_location", "total_done",
        "name",  "a_plugin_field"};
    const std::vector<std::string> id_lists[] = {repeated, {std::string(40, 'f')}, {}};
    for (const std::vector<std::string>& keys : {std::vector<std::string>{}, list_view}) {
        for (const std::vector<std::string>& id_list : id_lists) {
            SCOPED_TRACE(testing::Message() << keys.size() << " keys, " << id_list.size() << " ids");
            auto as_maps = request(id_list, keys);
            auto encoded = batch->torrents_status_encoded(id_list, keys);
            loop.run_ready();
            const Value maps(statuses(as_maps));
            ASSERT_TRUE(encoded.has_value());
            EXPECT_TRUE(encoded.value().statuses.empty());
            ASSERT_TRUE(encoded.value().encoded.bytes);
            EXPECT_EQ(encoded.value().encoded.encoding(), vexpack::dumps(maps, 32, vexpack::InvalidUtf8::replace));
            EXPECT_EQ(encoded.value().plugin_keys, as_maps.value().plugin_keys);
        }
    }
}

// A pass over many torrents refreshes their caches in one call only when
// enough of them are too old: a few are left to be read one by one.
TEST_F(TorrentStatusBatchTest, APassRefreshesStaleCachesAtOnceOnlyWhenEnoughAreStale)
{
    std::vector<Torrent*> torrents;
    for (std::size_t i = 0; i < BULK_REFRESH_MIN; ++i) {
        Torrent& torrent = table[add_torrent("pass-" + std::to_string(i))];
        torrent.get_lt_status();
        torrents.push_back(&torrent);
    }
    // Past TORRENT_STATUS_MAX_AGE for every torrent but the last.
    vl.clock->set(loop.now() + std::chrono::seconds(6));
    torrents.back()->get_lt_status();

    batch->refresh_stale(torrents);
    EXPECT_EQ(std::ranges::count_if(torrents, &Torrent::lt_status_current), 1) << "one too few stale";

    // Now every one of them.
    vl.clock->set(loop.now() + std::chrono::seconds(6));
    batch->refresh_stale(torrents);
    EXPECT_TRUE(std::ranges::all_of(torrents, &Torrent::lt_status_current));
}

// An encoded list takes a cached status as it is while it is current when
// the list is made, and reads the engine again for one past its age, as a
// status map does.
TEST_F(TorrentStatusBatchTest, AnEncodedListReadsAgainOnlyTheCachedStatusesPastTheirAge)
{
    const std::string current = add_torrent("current");
    const std::string stale = add_torrent("stale");
    // Each cache says otherwise than the engine, which sees no transfer.
    const auto cache_a_rate = [this](const std::string& id) {
        lt::torrent_status cached = table[id].get_lt_status();
        cached.download_payload_rate = 12345;
        table[id].store_lt_status(cached);
    };
    cache_a_rate(stale);
    // Past TORRENT_STATUS_MAX_AGE for the one cached first.
    vl.clock->set(loop.now() + std::chrono::seconds(6));
    cache_a_rate(current);
    auto listed = batch->torrents_status_encoded({current, stale}, {"download_payload_rate", "name"});
    engine_update();
    loop.run_ready();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(vexpack::loads(listed.value().encoded.encoding()),
              Value(Map{{current, Map{{"download_payload_rate", 12345}, {"name", "current"}}},
                        {stale, Map{{"download_payload_rate", 0}, {"name", "stale"}}}}));
}

TEST_F(TorrentStatusBatchTest, AWhileAfterAnAnswerStaleCachedStatusesGoAndCurrentOnesStay)
{
    const std::string current = add_torrent("current");
    const std::string stale = add_torrent("stale");
    const std::vector<std::string> ids{current, stale}, keys{"download_payload_rate", "name"};
    table[stale].get_lt_status();
    auto first = request(ids, keys);
    engine_update();
    ASSERT_TRUE(first.is_ready());

    // Just before the drop the one torrent's cache is refreshed with a
    // value the engine would not give.
    loop.advance(STALE_STATUS_SWEEP_DELAY - Duration(1));
    lt::torrent_status cached = table[current].get_lt_status();
    cached.download_payload_rate = 12345;
    table[current].store_lt_status(cached);
    loop.advance(Duration(2));
    EXPECT_TRUE(table[current].lt_status_current());

    auto later = request(ids, keys);
    engine_update();
    EXPECT_EQ(statuses(later).at(current), (Map{{"download_payload_rate", 12345}, {"name", "current"}}));
    EXPECT_EQ(statuses(later).at(stale), (Map{{"download_payload_rate", 0}, {"name", "stale"}}));
}

// Statuses read again at once for a whole list share one block; after the
// quiet time's sweep, the next list shows what the engine says now, no
// removed torrent, and the one status that was still current as it was.
TEST_F(TorrentStatusBatchTest, AfterTheQuietSweepAListShowsTheEngineAsItIsNow)
{
    const std::vector<std::string> ids = add_checked_torrents("block-");
    const auto list = [&] { return list_every_torrent({"paused", "download_payload_rate", "name"}); };
    // Every cache past its age: read again in one block.
    vl.clock->set(loop.now() + std::chrono::seconds(6));
    const Map first = list();
    ASSERT_EQ(first.size(), ids.size());
    EXPECT_EQ(first.at(ids[0]), (Map{{"paused", false}, {"download_payload_rate", 0}, {"name", "block-0"}}));

    // Meanwhile the engine pauses one, another leaves the table, and a
    // third one's cache is refreshed just before the sweep with a value
    // the engine would not give.
    table[ids[0]].handle().pause();
    ASSERT_TRUE(await_alert<lt::torrent_paused_alert>());
    const std::string leaving = ids[1];
    table.erase(leaving);
    loop.advance(STALE_STATUS_SWEEP_DELAY - Duration(1));
    lt::torrent_status cached = table[ids[2]].get_lt_status();
    cached.download_payload_rate = 12345;
    table[ids[2]].store_lt_status(cached);
    loop.advance(Duration(2));
    ASSERT_FALSE(table[ids[3]].lt_status_time().has_value()) << "the quiet sweep has run";

    const Map after = list();
    EXPECT_EQ(after.size(), ids.size() - 1);
    EXPECT_EQ(after.find(leaving), nullptr);
    EXPECT_EQ(after.at(ids[0]), (Map{{"paused", true}, {"download_payload_rate", 0}, {"name", "block-0"}}));
    // As it was stored: the engine may have queued it before that read.
    const bool cached_paused = static_cast<bool>(cached.flags & lt::torrent_flags::paused);
    EXPECT_EQ(after.at(ids[2]),
              (Map{{"paused", cached_paused}, {"download_payload_rate", 12345}, {"name", "block-2"}}));
    // The engine queues some of the others meanwhile on its own.
    for (std::size_t i = 3; i < ids.size(); ++i) {
        const bool paused = static_cast<bool>(table[ids[i]].handle().status({}).flags & lt::torrent_flags::paused);
        EXPECT_EQ(after.at(ids[i]),
                  (Map{{"paused", paused}, {"download_payload_rate", 0}, {"name", "block-" + std::to_string(i)}}));
    }
}

// The buffers of other answers go after a quiet time; those of the lists
// stay for the next list.
TEST_F(TorrentStatusBatchTest, AnswerBuffersStayWhileClientsPollAndOnlyTheListsOnesAfterAQuietTime)
{
    const std::string id = add_torrent("quiet");
    const Value large = List{std::string(1024 * 1024, 'x')};
    // An answer, and its encoding on this thread as the RPC server does,
    // and an answer encoded where it is made.
    auto answer_and_encode = [&] {
        auto answered = request({id}, {"name"});
        engine_update();
        ASSERT_TRUE(answered.is_ready());
        OstrelTransferProtocol::encode_frame(large);
        auto encoded = batch->torrents_status_encoded({id}, {"name"});
        loop.run_ready();
        ASSERT_TRUE(encoded.has_value());
    };
    answer_and_encode();
    loop.advance(STALE_STATUS_SWEEP_DELAY - Duration(4));
    answer_and_encode();

    // The sweep after the first answer finds the second one too recent.
    loop.advance(Duration(6));
    EXPECT_GT(OstrelTransferProtocol::thread_buffer_bytes(), 0u);
    const std::size_t kept = batch->kept_encode_bytes();
    EXPECT_GT(kept, 0u);
    // A whole delay after the last answer the other message's go.
    loop.advance(STALE_STATUS_SWEEP_DELAY - Duration(6) + Duration(1));
    EXPECT_EQ(OstrelTransferProtocol::thread_buffer_bytes(), 0u);
    EXPECT_EQ(batch->kept_encode_bytes(), kept);
}

// After a quiet time the next list reads the engine's statuses into a
// block the sweep made ready, the statuses dropped meanwhile having been
// each torrent's own (as the engine's updates bring them), and the list
// after the next quiet time into the same block again, showing what the
// engine says then.
TEST_F(TorrentStatusBatchTest, AfterAQuietTimeAListReadsIntoTheBlockKeptForIt)
{
    const std::vector<std::string> ids = add_checked_torrents("kept-");
    const auto list = [&] { return list_every_torrent({"paused", "name"}); };
    const auto status_places = [&] {
        std::vector<const lt::torrent_status*> places;
        for (const std::string& id : ids) places.push_back(&table[id].lt_status());
        return places;
    };
    for (const std::string& id : ids) table[id].get_lt_status();
    ASSERT_EQ(list().size(), ids.size());
    EXPECT_EQ(batch->kept_status_room(), 0u) << "nothing read in a block yet";

    loop.advance(STALE_STATUS_SWEEP_DELAY + Duration(1));
    ASSERT_FALSE(table[ids[0]].lt_status_time().has_value()) << "the quiet sweep has run";
    EXPECT_GE(batch->kept_status_room(), ids.size());
    const std::size_t kept_encode = batch->kept_encode_bytes();
    EXPECT_GT(kept_encode, 0u);
    const Map after = list();
    EXPECT_EQ(after.at(ids[0]), (Map{{"paused", false}, {"name", "kept-0"}}));
    const std::vector<const lt::torrent_status*> places = status_places();
    for (std::size_t i = 1; i < places.size(); ++i) EXPECT_EQ(places[i], places[0] + i) << "in one block, in order";
    EXPECT_EQ(batch->kept_status_room(), 0u) << "held by the torrents";

    table[ids[0]].handle().pause();
    ASSERT_TRUE(await_alert<lt::torrent_paused_alert>());
    loop.advance(STALE_STATUS_SWEEP_DELAY + Duration(1));
    EXPECT_GE(batch->kept_status_room(), ids.size());
    const Map later = list();
    EXPECT_EQ(later.at(ids[0]), (Map{{"paused", true}, {"name", "kept-0"}}));
    EXPECT_EQ(status_places(), places);
    EXPECT_EQ(batch->kept_encode_bytes(), kept_encode);
}

}  // namespace
}  // namespace ostrel::core
