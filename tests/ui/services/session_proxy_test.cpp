/*
 * Tests SessionProxy, a client-side cache of torrent statuses that sits in front of a scripted
 * daemon. The Statuses helper plays the daemon's side: it answers the session and status calls
 * from an editable map and, in difference mode, only with the keys that changed since its last
 * answer for that torrent. The fixture routes every daemon call through Statuses unless hold is
 * set, in which case status calls stay pending for the test to answer or reject. Time moves by
 * advancing the virtual loop. The tests trace at what age cached keys go stale, which requests
 * reach the daemon, and how events, answers, stops and removals change the cache.
 */
#include "ostrel/ui/services/session_proxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

using test::ScriptedDaemon;

// Three 40-character ids. A and B are in the daemon from SetUp, while X is added by tests that
// need a torrent the cache does not yet hold.
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string X(40, 'c');

// The daemon's side of torrent statuses, with the difference mode: per
// torrent it keeps the last map answered to a difference request and then
// answers only the keys whose values changed since.
class Statuses {
public:
    // Each torrent's full status, edited by tests to change what the next answer holds.
    std::map<std::string, Map> torrents;

    // core.get_torrent_status takes an id, the keys and the difference flag, and gives an empty
    // map for an unknown id. core.get_torrents_status takes a filter instead of the id and gives a
    // map from id to status for the torrents that match.
    std::optional<Value> answer(const ScriptedDaemon::Call& call)
    {
        if (call.method == "core.get_session_state") {
            List ids;
            for (const auto& [id, status] : torrents) ids.emplace_back(id);
            return Value(ids);
        }
        if (call.method == "core.get_torrent_status") {
            if (!torrents.contains(call.args.at(0).as_string())) return Value(Map{});
            return Value(status(call.args.at(0).as_string(), call.args.at(1).as_list(), call.args.at(2).as_bool()));
        }
        if (call.method == "core.get_torrents_status") {
            Map out;
            for (const auto& [id, s] : torrents)
                if (matches(id, s, call.args.at(0).as_map()))
                    out.set(id, status(id, call.args.at(1).as_list(), call.args.at(2).as_bool()));
            return Value(out);
        }
        return std::nullopt;
    }

    // A new connection is a new daemon session, without earlier answers.
    void forget_differences() { previous_.clear(); }

private:
    // An "id" entry in the filter holds the ids to keep, and any other entry must equal the
    // torrent's value for that key, so an empty filter keeps every torrent.
    static bool matches(const std::string& id, const Map& status, const Map& filter)
    {
        for (const auto& [key, wanted] : filter) {
            if (key == Value("id")) {
                if (std::ranges::find(wanted.as_list(), Value(id)) == wanted.as_list().end()) return false;
            } else if (!(status.find(key) && *status.find(key) == wanted)) {
                return false;
            }
        }
        return true;
    }

    // Empty keys select every key. Without the difference flag the selection is returned whole and
    // the stored answers are untouched. With it, only keys whose value differs from the last
    // difference answer for this torrent are returned, and the selection becomes the new last
    // answer. For example, after name alpha and progress 10.0 were answered, changing progress to
    // 20.0 makes the next answer just progress 20.0.
    Map status(const std::string& id, const List& keys, bool diff)
    {
        const Map& full = torrents.at(id);
        Map current;
        for (const auto& [key, value] : full)
            if (keys.empty() || std::ranges::find(keys, key) != keys.end()) current.set(key, value);
        if (!diff) return current;
        const auto prev = previous_.find(id);
        Map changed;
        for (const auto& [key, value] : current)
            if (prev == previous_.end() || !prev->second.find(key) || *prev->second.find(key) != value)
                changed.set(key, value);
        previous_[id] = current;
        return changed;
    }

    // The last difference answer per torrent; forget_differences clears it so the next answer is
    // whole.
    std::map<std::string, Map> previous_;
};

class SessionProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        statuses.torrents = {
            {A, Map{{"name", "alpha"}, {"state", "Downloading"}, {"progress", 10.0}}},
            {B, Map{{"name", "beta"}, {"state", "Seeding"}, {"progress", 100.0}}},
        };
        daemon.responder = [this](const ScriptedDaemon::Call& call) -> std::optional<Value> {
            // While hold is set, every status call stays pending for the test to answer or reject,
            // yet the session-state call still answers so start() works.
            if (hold && call.method != "core.get_session_state") return std::nullopt;
            return statuses.answer(call);
        };
        client.start_standalone(daemon.factory());
    }

    void start()
    {
        // Clears the recorded calls after the session start, so status_calls sees only what the
        // test itself causes.
        const Pending<List> ids = proxy->start_session();
        ASSERT_TRUE(ids.has_value());
        daemon.calls.clear();
    }

    // Moves the virtual clock by the given seconds; the ages of cached keys are measured against
    // it.
    void advance(double seconds) { vl.loop.advance(Duration(seconds)); }

    // Calls that asked for statuses.
    std::vector<ScriptedDaemon::Call> status_calls() const
    {
        std::vector<ScriptedDaemon::Call> out;
        for (const auto& c : daemon.calls)
            if (c.method == "core.get_torrent_status" || c.method == "core.get_torrents_status") out.push_back(c);
        return out;
    }

    // Answers a held call now, with what the daemon holds now.
    void answer(ScriptedDaemon::Call call) { call.result.resolve(*statuses.answer(call)); }

    // Records a test failure, giving the failure's text or noting that the result is still
    // pending, and returns an empty map so the test can go on.
    static Map value_of(const Pending<Map>& p)
    {
        EXPECT_TRUE(p.has_value()) << (p.has_failed() ? p.failure().describe() : "still pending");
        return p.has_value() ? p.value() : Map{};
    }

    test::VirtualLoop vl;
    ScriptedDaemon daemon;
    Statuses statuses;
    bool hold = false;
    Client client;
    // Held by pointer so tests can rebuild it, for instance with the keys that added torrents are
    // filled with.
    std::unique_ptr<SessionProxy> proxy = std::make_unique<SessionProxy>(client);
};

// ----- start and stop ----------------------------------------------------------

TEST_F(SessionProxyTest, StartCachesEveryVisibleTorrentWithoutKeys)
{
    const Pending<List> ids = proxy->start_session();
    ASSERT_TRUE(ids.has_value());
    // The ids come in the daemon's order, A before B, from core.get_session_state.
    EXPECT_EQ(Value(ids.value()), Value(List{A, B}));
    // Every started torrent has a cache entry, but with no keys yet.
    EXPECT_EQ(proxy->create_status_dict({A, B}, {}), (Map{{A, Map{}}, {B, Map{}}}));
}

TEST_F(SessionProxyTest, StopForgetsTorrentsAndIgnoresEventsUntilStartedAgain)
{
    start();
    proxy->stop();
    // After stop, an add event is dropped: running the ready work sends no request and caches
    // nothing.
    daemon.emit("TorrentAddedEvent", List{X, false});
    vl.loop.run_ready();
    EXPECT_TRUE(proxy->cached_ids().empty());
    EXPECT_TRUE(daemon.calls.empty());

    statuses.torrents.erase(B);
    start();
    // Starting again reads the session anew, so B, gone from the daemon, is not cached.
    EXPECT_EQ(proxy->create_status_dict({A, B}, {}), (Map{{A, Map{}}}));
}

// ----- one torrent -------------------------------------------------------------

TEST_F(SessionProxyTest, KeysAreFetchedAgainOnlyOnceOlderThanTheCacheTime)
{
    start();
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {"name"})), (Map{{"name", "alpha"}}));
    // At 0.5 seconds the name is still fresh, so there is one call in all.
    advance(0.5);
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {"name"})), (Map{{"name", "alpha"}}));
    ASSERT_EQ(status_calls().size(), 1u);

    statuses.torrents[A].set("name", "renamed");
    // Now at 2.0 seconds the name is older than the cache time and is asked for again.
    advance(1.5);
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {"name", "state"})),
              (Map{{"name", "renamed"}, {"state", "Downloading"}}));
    const auto calls = status_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The reader's requests here pass true, asking the daemon for a difference answer.
    EXPECT_EQ(Value(calls[0].args), Value(List{A, List{"name"}, true}));
    // "name" is stale, "state" was never fetched; both go in one call.
    EXPECT_EQ(Value(calls[1].args), Value(List{A, List{"name", "state"}, true}));
}

TEST_F(SessionProxyTest, UnchangedKeysLeftOutOfADifferenceStayCachedAndFresh)
{
    start();
    value_of(proxy->get_torrent_status(A, {"name", "progress"}));
    statuses.torrents[A].set("progress", 20.0);
    // At 2 seconds both keys are stale; the difference answer holds only progress 20.0, yet the
    // name counts as fresh too.
    advance(2);
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {"name", "progress"})),
              (Map{{"name", "alpha"}, {"progress", 20.0}}));
    // At 3 seconds both keys were stamped one second ago, so there is no call, two in all.
    advance(1);
    value_of(proxy->get_torrent_status(A, {"name", "progress"}));
    EXPECT_EQ(status_calls().size(), 2u);
}

TEST_F(SessionProxyTest, EmptyKeysMeanTheCachedKeys)
{
    start();
    // Nothing is cached for A, so empty keys ask for nothing and give an empty map.
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {})), Map{});
    EXPECT_TRUE(status_calls().empty());

    value_of(proxy->get_torrent_status(A, {"state"}));
    advance(2);
    // With only state cached and stale after 2 seconds, empty keys mean that key, so the call asks
    // for state alone.
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {})), (Map{{"state", "Downloading"}}));
    EXPECT_EQ(Value(status_calls().back().args), Value(List{A, List{"state"}, true}));
}

TEST_F(SessionProxyTest, UncachedTorrentIsAskedForAndCachedOnlyWhenTheDaemonKnowsIt)
{
    start();
    statuses.torrents[X] = Map{{"name", "late"}, {"state", "Paused"}};
    // X was not in the session at start; it is asked for, and cached because the daemon knows it.
    EXPECT_EQ(value_of(proxy->get_torrent_status(X, {"name"})), (Map{{"name", "late"}}));
    const std::string unknown(40, 'f');
    // The daemon answers an empty map for an unknown id, and the id is not cached.
    EXPECT_EQ(value_of(proxy->get_torrent_status(unknown, {"name"})), Map{});

    EXPECT_EQ(proxy->create_status_dict({X, unknown}, {}), (Map{{X, Map{{"name", "late"}}}}));
    advance(1);
    // One second on, X's name is fresh, so only two calls were made.
    EXPECT_EQ(value_of(proxy->get_torrent_status(X, {"name"})), (Map{{"name", "late"}}));
    EXPECT_EQ(status_calls().size(), 2u);
}

TEST_F(SessionProxyTest, FailedCallFailsTheCallerAndKeepsTheCache)
{
    start();
    value_of(proxy->get_torrent_status(A, {"name"}));
    advance(2);
    hold = true;
    // The held name request, stale after 2 seconds, is rejected.
    const Pending<Map> status = proxy->get_torrent_status(A, {"name"});
    status_calls().back().result.reject(Failure(std::runtime_error("daemon gone")));
    ASSERT_TRUE(status.has_failed());
    status.ignore_failure();
    // The name cached by the first fetch survives the failure.
    EXPECT_EQ(proxy->create_status_dict({A}, {"name"}), (Map{{A, Map{{"name", "alpha"}}}}));
}

// ----- many torrents -----------------------------------------------------------

TEST_F(SessionProxyTest, FirstListFetchAsksForEveryTorrentInOneCall)
{
    start();
    const Map status = value_of(proxy->get_torrents_status({}, {"name"}));
    EXPECT_EQ(status, (Map{{A, Map{{"name", "alpha"}}}, {B, Map{{"name", "beta"}}}}));
    const auto calls = status_calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].method, "core.get_torrents_status");
    // The filter holds only "id", with both cached ids in an order the test does not fix.
    const List& ids = calls[0].args.at(0).as_map().at("id").as_list();
    EXPECT_EQ(calls[0].args.at(0).as_map().size(), 1u);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_NE(std::ranges::find(ids, Value(A)), ids.end());
    EXPECT_NE(std::ranges::find(ids, Value(B)), ids.end());
    // The remaining arguments are the keys and the difference flag.
    EXPECT_EQ(Value(List(calls[0].args.begin() + 1, calls[0].args.end())), Value(List{List{"name"}, true}));
}

// A difference answer holds only what changed, and nothing at all for a
// torrent that did not change: every key asked for is fresh afterwards all
// the same, or the cache would ask for unchanged keys on every call.
TEST_F(SessionProxyTest, ListDifferencesAreMergedAndStampEveryRequestedKey)
{
    start();
    const SessionProxy::Keys keys{"name", "progress"};
    value_of(proxy->get_torrents_status({}, keys));
    statuses.torrents[A].set("progress", 55.0);
    // At 2 seconds both torrents are stale; the difference answer holds A's progress only and
    // nothing for B.
    advance(2);
    EXPECT_EQ(value_of(proxy->get_torrents_status({}, keys)),
              (Map{{A, Map{{"name", "alpha"}, {"progress", 55.0}}}, {B, Map{{"name", "beta"}, {"progress", 100.0}}}}));
    // At 3 seconds every key of both torrents was stamped by that answer, so neither the list nor
    // B's name needs a call: two calls in all.
    advance(1);
    EXPECT_EQ(value_of(proxy->get_torrents_status({}, keys)).size(), 2u);
    EXPECT_EQ(value_of(proxy->get_torrent_status(B, {"name"})), (Map{{"name", "beta"}}));
    EXPECT_EQ(status_calls().size(), 2u);
}

TEST_F(SessionProxyTest, IdFilterFetchesOnlyStaleCachedTorrents)
{
    start();
    value_of(proxy->get_torrent_status(A, {"name"}));
    // A's name is cached at time 0, B has no name yet, and X is not cached. A fresh A needs no
    // call. X alone gives an empty map with no call, since only cached torrents are asked for. A,
    // B and X together ask for B only.
    const struct {
        const char* label;
        Value ids;
        Map expected;
        std::optional<List> fetched;
    } cases[] = {
        {"fresh", List{A}, Map{{A, Map{{"name", "alpha"}}}}, std::nullopt},
        {"uncached", List{X}, Map{}, std::nullopt},
        {"one stale", List{A, B, X}, Map{{A, Map{{"name", "alpha"}}}, {B, Map{{"name", "beta"}}}}, List{B}},
        {"single id as text", Value(A), Map{{A, Map{{"name", "alpha"}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        daemon.calls.clear();
        EXPECT_EQ(value_of(proxy->get_torrents_status(Map{{"id", c.ids}}, {"name"})), c.expected);
        if (!c.fetched) {
            EXPECT_TRUE(status_calls().empty());
        } else {
            ASSERT_EQ(status_calls().size(), 1u);
            EXPECT_EQ(Value(status_calls()[0].args.at(0)), Value(Map{{"id", *c.fetched}}));
        }
    }
}

// Any age: a key fetched once is answered however old it is; only the
// torrents lacking a requested key are asked for, with every requested key.
TEST_F(SessionProxyTest, AnyAgeAsksOnlyForTorrentsLackingAKey)
{
    start();
    value_of(proxy->get_torrents_status(Map{}, {"name", "state"}));
    value_of(proxy->get_torrent_status(A, {"progress"}));
    // At time 0 both torrents got name and state and A got progress; ten seconds on, all of them
    // are stale, and A's name changes in the daemon unseen.
    advance(10);
    statuses.torrents[A].set("name", "alpha renamed");
    const struct {
        const char* label;
        Map filter;
        SessionProxy::Keys keys;
        Map expected;
        std::optional<Value> fetched;
    } cases[] = {
        {"stale keys",
         Map{},
         {"name", "state"},
         Map{{A, Map{{"name", "alpha"}, {"state", "Downloading"}}}, {B, Map{{"name", "beta"}, {"state", "Seeding"}}}},
         std::nullopt},
        {"one torrent lacks a key",
         Map{},
         {"name", "progress"},
         Map{{A, Map{{"name", "alpha"}, {"progress", 10.0}}}, {B, Map{{"name", "beta"}, {"progress", 100.0}}}},
         Value(Map{{"id", List{B}}})},
        {"id filter", Map{{"id", List{A}}}, {"name"}, Map{{A, Map{{"name", "alpha"}}}}, std::nullopt},
        {"a key asked for twice is answered once",
         Map{},
         {"state", "name", "state"},
         Map{{A, Map{{"state", "Downloading"}, {"name", "alpha"}}}, {B, Map{{"state", "Seeding"}, {"name", "beta"}}}},
         std::nullopt},
        // The daemon alone knows which torrents another filter selects.
        {"state filter",
         Map{{"state", "Seeding"}},
         {"name"},
         Map{{B, Map{{"name", "beta"}}}},
         Value(Map{{"state", "Seeding"}})},
        {"empty keys stay fresh",
         Map{{"id", List{A}}},
         {},
         Map{{A, Map{{"name", "alpha renamed"}, {"state", "Downloading"}, {"progress", 10.0}}}},
         Value(Map{{"id", List{A}}})},
    };
    // Each case is asked at any age, and fetched is the filter expected in the single call, or no
    // call at all. The state filter goes to the daemon, and empty keys are asked for even at any
    // age, so the new name comes back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        daemon.calls.clear();
        EXPECT_EQ(value_of(proxy->get_torrents_status(c.filter, c.keys, SessionProxy::Age::any)), c.expected);
        if (!c.fetched) {
            EXPECT_TRUE(status_calls().empty());
        } else {
            ASSERT_EQ(status_calls().size(), 1u);
            EXPECT_EQ(Value(status_calls()[0].args.at(0)), *c.fetched);
        }
    }
    // The fresh age still asks for what is older than the cache time.
    advance(10);
    statuses.torrents[A].set("name", "alpha again");
    daemon.calls.clear();
    EXPECT_EQ(value_of(proxy->get_torrents_status(Map{{"id", List{A}}}, {"name"})),
              (Map{{A, Map{{"name", "alpha again"}}}}));
    // Ten more seconds make A's name stale for the fresh age, so one call brings the new name.
    EXPECT_EQ(status_calls().size(), 1u);
}

// The list of every torrent as the cache alone answers it, or nothing where
// get_torrents_status would ask the daemon; it never asks.
TEST_F(SessionProxyTest, CachedStatusesAnswerOnlyWhatTheCacheHolds)
{
    start();
    // Only names are cached, at time 0.
    value_of(proxy->get_torrents_status(Map{}, {"name"}));
    const Map names{{A, Map{{"name", "alpha"}}}, {B, Map{{"name", "beta"}}}};
    const struct {
        const char* label;
        double later;
        SessionProxy::Keys keys;
        SessionProxy::Age age;
        std::optional<Map> expected;
    } cases[] = {
        {"fresh keys", 0, {"name"}, SessionProxy::Age::fresh, names},
        {"a key never fetched", 0, {"name", "state"}, SessionProxy::Age::any, std::nullopt},
        {"stale keys at any age", 10, {"name"}, SessionProxy::Age::any, names},
        {"stale keys kept fresh", 10, {"name"}, SessionProxy::Age::fresh, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // later adds to the clock, so the four cases run at 0, 0, 10 and 20 seconds.
        advance(c.later);
        daemon.calls.clear();
        EXPECT_EQ(proxy->cached_statuses(c.keys, c.age), c.expected);
        // The same torrents visited, each with its whole status.
        Map visited;
        // visit_cached answers the same cases: it returns whether the cache could answer and
        // passes each torrent's status to the visitor.
        const bool answered = proxy->visit_cached(
            c.keys, c.age, [&](const std::string& id, const Map& status) { visited.set(id, status); });
        EXPECT_EQ(answered, c.expected.has_value());
        EXPECT_EQ(visited, c.expected.value_or(Map{}));
        EXPECT_TRUE(status_calls().empty());
    }
}

// A key the daemon leaves out of its answer (one it does not know) is not
// in any status, yet it was fetched: at any age it is not asked for again.
TEST_F(SessionProxyTest, AnyAgeAsksOnceForAKeyTheDaemonLeavesOut)
{
    start();
    value_of(proxy->get_torrents_status(Map{}, {"name"}));
    // The first pass asks once, since no_such_key was never fetched; the daemon leaves it out, yet
    // the second pass makes no call.
    for (const std::size_t expected_calls : {1u, 0u}) {
        daemon.calls.clear();
        EXPECT_EQ(value_of(proxy->get_torrents_status(Map{}, {"name", "no_such_key"}, SessionProxy::Age::any)),
                  (Map{{A, Map{{"name", "alpha"}}}, {B, Map{{"name", "beta"}}}}));
        EXPECT_EQ(status_calls().size(), expected_calls);
    }
}

TEST_F(SessionProxyTest, OtherFiltersAlwaysGoToTheDaemon)
{
    start();
    statuses.torrents[X] = Map{{"name", "not cached"}, {"state", "Seeding"}};
    value_of(proxy->get_torrents_status({}, {"name"}));
    daemon.calls.clear();
    const Map filters[] = {Map{{"state", "Seeding"}}, Map{{"id", List{B, X}}, {"state", "Seeding"}}};
    for (const Map& filter : filters) {
        SCOPED_TRACE(Value(filter).repr());
        daemon.calls.clear();
        // The daemon's answer names X too, as X is Seeding, but only the cached B appears in the
        // result; the filter is sent as given.
        EXPECT_EQ(value_of(proxy->get_torrents_status(filter, {"name"})), (Map{{B, Map{{"name", "beta"}}}}));
        ASSERT_EQ(status_calls().size(), 1u);
        EXPECT_EQ(Value(status_calls()[0].args), Value(List{filter, List{"name"}, true}));
    }
}

// Two callers share one cache: a list view asking for a few keys of every
// torrent each second, and a details view asking for one torrent's keys.
TEST_F(SessionProxyTest, TwoCallersShareFreshKeysAndFetchOnlyTheirStaleOnes)
{
    start();
    const SessionProxy::Keys list_keys{"name", "state"};
    const SessionProxy::Keys detail_keys{"name", "progress"};
    const struct {
        double at;
        bool list;
        std::optional<List> asked;  // what the daemon is asked, if anything
    } timeline[] = {
        {0.0, true, List{Map{{"id", List{A, B}}}, List{"name", "state"}, true}},
        {0.5, false, List{A, List{"progress"}, true}},
        {1.0, true, std::nullopt},
        {1.7, true, List{Map{{"id", List{A, B}}}, List{"name", "state"}, true}},
        {1.9, false, std::nullopt},
        {2.1, false, List{A, List{"progress"}, true}},
    };
    // At 0.0 the list fetches name and state for both. At 0.5 the details need only progress,
    // since the name is fresh, and at 1.0 nothing is stale. At 1.7 the list keys, 1.7 seconds old,
    // are fetched again. At 1.9 progress is 1.4 seconds old and the name 0.2, so nothing is asked.
    // At 2.1 progress, now 1.6 seconds old, is asked alone. The cache time thus lies between 1.4
    // and 1.6 seconds.
    double now = 0;
    for (const auto& step : timeline) {
        SCOPED_TRACE(step.at);
        advance(step.at - now);
        now = step.at;
        daemon.calls.clear();
        if (step.list) {
            const Map all = value_of(proxy->get_torrents_status({}, list_keys));
            EXPECT_EQ(all.at(A), (Map{{"name", "alpha"}, {"state", "Downloading"}}));
            EXPECT_EQ(all.at(B), (Map{{"name", "beta"}, {"state", "Seeding"}}));
        } else {
            EXPECT_EQ(value_of(proxy->get_torrent_status(A, detail_keys)),
                      (Map{{"name", "alpha"}, {"progress", 10.0}}));
        }
        if (!step.asked) {
            EXPECT_TRUE(status_calls().empty());
            continue;
        }
        ASSERT_EQ(status_calls().size(), 1u);
        const List args = status_calls()[0].args;
        if (step.list) {
            // The order of the ids is the cache's own.
            List ids = args.at(0).as_map().at("id").as_list();
            // Sorting makes the check independent of that order.
            std::ranges::sort(ids);
            EXPECT_EQ(Value(List{Map{{"id", ids}}, args.at(1), args.at(2)}), Value(*step.asked));
        } else {
            EXPECT_EQ(Value(args), Value(*step.asked));
        }
    }
}

// ----- events ------------------------------------------------------------------

TEST_F(SessionProxyTest, StateChangeIsServedWithoutAsking)
{
    start();
    daemon.emit("TorrentStateChangedEvent", List{A, "Paused"});
    // The event set A's cached state to Paused, and the read serves it without a call.
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {"state"})), (Map{{"state", "Paused"}}));
    daemon.emit("TorrentStateChangedEvent", List{X, "Paused"});
    // An event for the uncached X makes no entry.
    EXPECT_EQ(proxy->create_status_dict({X}, {}), Map{});
    EXPECT_TRUE(status_calls().empty());
}

// An answer replaces the cached values of the keys it holds and keeps every
// cached key it leaves out, whether the cache held it from an event or from
// an earlier answer.
TEST_F(SessionProxyTest, AnAnswerKeepsTheCachedKeysItLeavesOut)
{
    const struct {
        const char* label;
        SessionProxy::Keys earlier;  // asked for first, before the event
        SessionProxy::Keys asked;
        Map cached;
    } cases[] = {
        {"event, then every key",
         {},
         {"name", "state", "progress"},
         Map{{"name", "alpha"}, {"state", "Downloading"}, {"progress", 10.0}}},
        {"event, then other keys",
         {},
         {"name", "progress"},
         Map{{"name", "alpha"}, {"state", "Paused"}, {"progress", 10.0}}},
        {"answer and event, then one key",
         {"name"},
         {"progress"},
         Map{{"name", "alpha"}, {"state", "Paused"}, {"progress", 10.0}}},
    };
    // Each case rebuilds the proxy and clears the daemon's differences, so the daemon's first
    // answer is whole. The event marks A Paused. Two seconds on, an answer holding state puts
    // Downloading back, while an answer without state keeps Paused, and a name fetched earlier is
    // kept alongside.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        proxy.reset();
        proxy = std::make_unique<SessionProxy>(client);
        statuses.forget_differences();
        start();
        if (!c.earlier.empty()) value_of(proxy->get_torrents_status({}, c.earlier));
        daemon.emit("TorrentStateChangedEvent", List{A, "Paused"});
        advance(2);
        value_of(proxy->get_torrents_status({}, c.asked));
        EXPECT_EQ(proxy->create_status_dict({A}, {}), (Map{{A, c.cached}}));
    }
}

TEST_F(SessionProxyTest, AQueueMoveMakesEveryCachedPositionStaleAndOnlyThat)
{
    statuses.torrents[A].set("queue", 0);
    statuses.torrents[B].set("queue", 1);
    // Positions 0 and 1 are fetched along with the names; then B and A swap, but the event names
    // no torrent.
    start();
    const SessionProxy::Keys keys{"name", "queue"};
    value_of(proxy->get_torrents_status({}, keys));
    daemon.calls.clear();

    // Moving B up shifts A too, although only one event tells of it.
    statuses.torrents[A].set("queue", 1);
    statuses.torrents[B].set("queue", 0);
    daemon.emit("TorrentQueueChangedEvent", List{});
    // The name is still served from the cache after the event.
    EXPECT_EQ(value_of(proxy->get_torrent_status(A, {"name"})), (Map{{"name", "alpha"}}));
    EXPECT_TRUE(status_calls().empty()) << "other keys stay fresh";
    // Asking for the queue of every torrent makes one call, which brings both new positions.
    EXPECT_EQ(value_of(proxy->get_torrents_status({}, keys)),
              (Map{{A, Map{{"name", "alpha"}, {"queue", 1}}}, {B, Map{{"name", "beta"}, {"queue", 0}}}}));
    EXPECT_EQ(status_calls().size(), 1u);

    daemon.calls.clear();
    value_of(proxy->get_torrents_status({}, keys));
    EXPECT_TRUE(status_calls().empty()) << "the positions fetched after the move are fresh";
}

TEST_F(SessionProxyTest, RemovedTorrentLeavesEveryAnswer)
{
    start();
    value_of(proxy->get_torrents_status({}, {"name"}));
    // The event comes before the daemon drops A, so the cache alone removes it; the list, an id
    // filter naming A and the cached dictionary all leave A out.
    daemon.emit("TorrentRemovedEvent", List{A});
    statuses.torrents.erase(A);
    EXPECT_EQ(value_of(proxy->get_torrents_status({}, {"name"})), (Map{{B, Map{{"name", "beta"}}}}));
    EXPECT_EQ(value_of(proxy->get_torrents_status(Map{{"id", List{A, B}}}, {"name"})),
              (Map{{B, Map{{"name", "beta"}}}}));
    EXPECT_EQ(proxy->create_status_dict({A, B}, {"name"}), (Map{{B, Map{{"name", "beta"}}}}));
}

// A burst of adds is one request for every key of the new torrents, sent
// once the events read with it are handled; a torrent removed before then
// is not asked for.
TEST_F(SessionProxyTest, AddedTorrentsOfABurstAreFilledWithEveryKeyInOneRequest)
{
    const std::string Y(40, 'd'), Z(40, 'e');
    start();
    statuses.torrents[X] = Map{{"name", "new"}, {"state", "Checking"}};
    statuses.torrents[Y] = Map{{"name", "newer"}, {"state", "Queued"}};
    statuses.torrents[Z] = Map{{"name", "gone"}};
    // Three adds and the removal of the last one come before the loop runs, and no request is sent
    // until run_ready.
    for (const auto& id : {X, Y, Z}) daemon.emit("TorrentAddedEvent", List{id, false});
    daemon.emit("TorrentRemovedEvent", List{Z});
    EXPECT_TRUE(status_calls().empty());
    vl.loop.run_ready();
    ASSERT_EQ(status_calls().size(), 1u);
    EXPECT_EQ(status_calls()[0].method, "core.get_torrents_status");
    // One request covers X and Y: empty keys ask for every key, and false asks for whole statuses
    // rather than differences.
    EXPECT_EQ(Value(status_calls()[0].args), Value(List{Map{{"id", List{X, Y}}}, List{}, false}));
    EXPECT_EQ(proxy->create_status_dict({X, Y, Z}, {}), (Map{{X, Map{{"name", "new"}, {"state", "Checking"}}},
                                                             {Y, Map{{"name", "newer"}, {"state", "Queued"}}}}));

    // Every key is fresh for a single torrent, but a list fetch asks again.
    EXPECT_EQ(value_of(proxy->get_torrent_status(X, {"state"})), (Map{{"state", "Checking"}}));
    EXPECT_EQ(status_calls().size(), 1u);
    // The list fetch with X's id makes a second call, even though state arrived with the burst.
    value_of(proxy->get_torrents_status(Map{{"id", List{X}}}, {"state"}));
    EXPECT_EQ(status_calls().size(), 2u);

    // A later burst is a request of its own.
    daemon.emit("TorrentAddedEvent", List{Z, false});
    vl.loop.run_ready();
    ASSERT_EQ(status_calls().size(), 3u);
    EXPECT_EQ(Value(status_calls()[2].args), Value(List{Map{{"id", List{Z}}}, List{}, false}));
}

// The torrents of the daemon's start-up load are cached stale without a
// request of their own; the first reader's request fills them, as it does
// any stale entry.
TEST_F(SessionProxyTest, TorrentsOfTheStartUpLoadAreFilledByTheirFirstReader)
{
    const std::string Y(40, 'd');
    start();
    statuses.torrents[X] = Map{{"name", "loaded"}, {"state", "Queued"}};
    statuses.torrents[Y] = Map{{"name", "added"}, {"state", "Checking"}};
    // X comes with the start-up flag set and gets no request of its own; only Y is filled.
    daemon.emit("TorrentAddedEvent", List{X, true});
    daemon.emit("TorrentAddedEvent", List{Y, false});
    vl.loop.run_ready();
    ASSERT_EQ(status_calls().size(), 1u);
    EXPECT_EQ(Value(status_calls()[0].args), Value(List{Map{{"id", List{Y}}}, List{}, false}));
    EXPECT_EQ(proxy->create_status_dict({X}, {}), (Map{{X, Map{}}}));

    // The first list reader asks for both X and Y in one call.
    EXPECT_EQ(value_of(proxy->get_torrents_status(Map{{"id", List{X, Y}}}, {"state"})),
              (Map{{X, Map{{"state", "Queued"}}}, {Y, Map{{"state", "Checking"}}}}));
    ASSERT_EQ(status_calls().size(), 2u);
    EXPECT_EQ(status_calls()[1].args.at(0), Value(Map{{"id", List{X, Y}}}));
}

// A cache told which keys its callers use fills added torrents with those
// alone; any other key is fetched the first time it is asked for.
TEST_F(SessionProxyTest, AddedTorrentsAreFilledWithTheGivenKeysOnly)
{
    proxy.reset();
    // Built with the keys state and name, the proxy fills added torrents with those keys alone.
    proxy = std::make_unique<SessionProxy>(client, SessionProxy::Keys{"state", "name"});
    start();
    statuses.torrents[X] = Map{{"name", "new"}, {"state", "Checking"}, {"progress", 0.0}};
    daemon.emit("TorrentAddedEvent", List{X, false});
    vl.loop.run_ready();
    ASSERT_EQ(status_calls().size(), 1u);
    // The keys are passed in the given order, state then name.
    EXPECT_EQ(Value(status_calls()[0].args), Value(List{Map{{"id", List{X}}}, List{"state", "name"}, false}));
    EXPECT_EQ(proxy->create_status_dict({X}, {}), (Map{{X, Map{{"name", "new"}, {"state", "Checking"}}}}));

    EXPECT_EQ(value_of(proxy->get_torrent_status(X, {"name"})), (Map{{"name", "new"}}));
    EXPECT_EQ(status_calls().size(), 1u);
    // progress was not among those keys, so it is fetched alone on its first request, while name
    // is still fresh.
    EXPECT_EQ(value_of(proxy->get_torrent_status(X, {"name", "progress"})), (Map{{"name", "new"}, {"progress", 0.0}}));
    ASSERT_EQ(status_calls().size(), 2u);
    EXPECT_EQ(status_calls()[1].args.at(1), Value(List{"progress"}));
}

// The full statuses of a large burst come in several answers, each small
// enough for the daemon to queue.
TEST_F(SessionProxyTest, ALargeBurstOfAddsIsSplitIntoBoundedRequests)
{
    start();
    List ids;
    // 1201 torrents with zero-padded 40-digit ids are added in one burst; their ids go out in add
    // order, in batches of 500, 500 and the remaining 201.
    for (int i = 0; i < 1201; ++i) {
        const std::string id = fmt::format("{:040}", i);
        statuses.torrents[id] = Map{{"name", id}};
        ids.emplace_back(id);
        daemon.emit("TorrentAddedEvent", List{id, false});
    }
    vl.loop.run_ready();
    std::vector<std::size_t> sizes;
    List asked;
    for (const auto& call : status_calls()) {
        const List& batch = call.args.at(0).as_map().find("id")->as_list();
        sizes.push_back(batch.size());
        asked.insert(asked.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 201}));
    EXPECT_EQ(asked, ids);
    // The last torrent added was filled with its name.
    EXPECT_EQ(proxy->create_status_dict({fmt::format("{:040}", 1200)}, {"name"}).size(), 1u);
}

// An answer and an event about one torrent take effect in the order they
// arrive: the later one wins.
TEST_F(SessionProxyTest, AnswersAndEventsApplyInArrivalOrder)
{
    const struct {
        const char* label;
        bool event_first;
        const char* expected;
    } cases[] = {
        {"event, then answer", true, "Downloading"},
        {"answer, then event", false, "Paused"},
    };
    // Each case starts the session again and clears the daemon's differences, then holds the state
    // request so the event can come before or after its answer. The caller gets the answer's
    // Downloading either way, and the cache keeps whichever came last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        proxy->stop();
        statuses.forget_differences();
        start();
        hold = true;
        const Pending<Map> status = proxy->get_torrent_status(A, {"state"});
        const ScriptedDaemon::Call call = status_calls().back();
        if (c.event_first) daemon.emit("TorrentStateChangedEvent", List{A, "Paused"});
        answer(call);
        if (!c.event_first) daemon.emit("TorrentStateChangedEvent", List{A, "Paused"});
        hold = false;
        EXPECT_EQ(value_of(status), (Map{{"state", "Downloading"}}));
        EXPECT_EQ(proxy->create_status_dict({A}, {"state"}), (Map{{A, Map{{"state", c.expected}}}}));
    }
}

TEST_F(SessionProxyTest, RemovalWhileAnAnswerIsPendingDropsTheTorrent)
{
    start();
    hold = true;
    test::LogCapture logs;
    const Pending<Map> one = proxy->get_torrent_status(A, {"name"});
    const Pending<Map> many = proxy->get_torrents_status({}, {"name"});
    daemon.emit("TorrentAddedEvent", List{X, false});
    vl.loop.run_ready();
    const auto calls = status_calls();
    // Three calls are pending: A's single status, the list for both torrents, and the fill request
    // for X.
    ASSERT_EQ(calls.size(), 3u);

    daemon.emit("TorrentRemovedEvent", List{A});
    daemon.emit("TorrentRemovedEvent", List{X});
    // X is put back in the daemon so the pending fill answer carries it, and the cache must still
    // drop it as it does A.
    statuses.torrents[X] = Map{{"name", "gone"}};
    for (const auto& call : calls) answer(call);

    EXPECT_EQ(value_of(one), Map{});
    // The single-torrent answer for the removed A is logged once at debug level and answered with
    // an empty map.
    EXPECT_EQ(logs.count(log::DEBUG, "Status missing for torrent (removed?): " + A), 1u);
    EXPECT_EQ(value_of(many), (Map{{B, Map{{"name", "beta"}}}}));
    EXPECT_TRUE(proxy->create_status_dict({A, X}, {}).empty());
}

TEST_F(SessionProxyTest, RestrictionKeepsOnlyCachedRequestedKeys)
{
    start();
    value_of(proxy->get_torrents_status({}, {"name", "state"}));
    const struct {
        SessionProxy::Keys keys;
        Map expected_a;
    } cases[] = {
        {{}, Map{{"name", "alpha"}, {"state", "Downloading"}}},
        {{"state"}, Map{{"state", "Downloading"}}},
        {{"state", "ratio"}, Map{{"state", "Downloading"}}},
        {{"ratio"}, Map{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Value(List(c.keys.begin(), c.keys.end())).repr());
        // X is not cached and is left out, so A and B remain. Empty keys give every cached key, a
        // key never fetched such as ratio is dropped, and asking for ratio alone gives A an empty
        // map.
        const Map dict = proxy->create_status_dict({X, A, B}, c.keys);
        EXPECT_EQ(dict.size(), 2u);
        EXPECT_EQ(dict.at(A), c.expected_a);
    }
}

}  // namespace
}  // namespace ostrel::ui
