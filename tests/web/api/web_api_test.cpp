/*
 * Drives WebAPI's methods against a scripted in-process daemon on a virtual event loop, checking
 * both what each method answers and what it asks of the daemon. The fixture's responder answers
 * daemon methods from a fixed table; a method it has no answer for stays pending until a test
 * resolves or rejects that call through calls_to, which is how tests hold a daemon answer back.
 * Tests call a method by name with an admin request, run queued work with settle and read the
 * answer; methods that refuse their arguments throw straight from the call. Sections cover
 * update_ui and its caches, the file tree, web.conf, hosts, files the browser names and
 * per-session events.
 */
#include "ostrel/ui/web/api/web_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/web/api/ordered_columns.hpp"
#include "ostrel/ui/web/api/upload_store.hpp"
#include "ostrel/ui/web/web_conf.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
using test::ScriptedDaemon;

// A is the only torrent of the session; B comes back from add_torrent_magnet and stands for a
// torrent added later.
const std::string A(40, 'a');
const std::string B(40, 'b');

Value file_entry(int index, const std::string& path, std::int64_t size)
{
    return Map{{"index", index}, {"path", path}, {"size", size}, {"offset", 0}};
}

// Three files under "album": two in "cd1" sharing priority 4, one beside
// them with priority 1, and an empty file alone in "empty".
const Map FILES_STATUS{
    {"files", List{file_entry(0, "album/cd1/a.flac", 100), file_entry(1, "album/cd1/b.flac", 300),
                   file_entry(2, "album/notes.txt", 600), file_entry(3, "album/empty/zero.bin", 0)}},
    {"file_progress", List{1.0, 0.5, 0.0, 0.0}},
    {"file_priorities", List{4, 4, 1, 4}},
};

// SetUp starts the client against the scripted daemon before building the API; TearDown undoes the
// two in the reverse order.
class WebAPITest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon.responder = [](const ScriptedDaemon::Call& call) -> std::optional<Value> {
            static const std::map<std::string, Value> answers{
                {"core.get_config", Map{{"max_download_speed", 100.0},
                                        {"max_upload_speed", -1.0},
                                        {"max_connections_global", 200},
                                        {"download_location", "/downloads"}}},
                {"core.get_session_state", List{A}},
                {"core.get_torrents_status", Map{{A, Map{{"name", "alpha"}}}}},
                {"core.get_torrent_status", FILES_STATUS},
                {"core.get_filter_tree", Map{{"state", List{List{"All", 1}}}}},
                {"core.get_session_status", Map{{"peer.num_peers_connected", 3},
                                                {"payload_download_rate", 2000},
                                                {"payload_upload_rate", 1000},
                                                {"download_rate", 2500},
                                                {"upload_rate", 1100},
                                                {"dht.dht_nodes", 0},
                                                {"net.has_incoming_connections", true}}},
                {"core.get_free_space", 1234567},
                {"core.add_torrent_file_async", A},
                {"core.add_torrent_magnet", B},
                {"core.rescan_plugins", Value()},
            };
            const auto found = answers.find(call.method);
            // Returning no value leaves the daemon's call unanswered, so a test can hold it and
            // later resolve or reject its result.
            if (found == answers.end()) return std::nullopt;
            return found->second;
        };
        ui::client().start_standalone(daemon.factory());
        api = std::make_unique<WebAPI>(web_conf, uploads, resolver);
    }
    void TearDown() override
    {
        api.reset();
        ui::client().stop_standalone();
    }

    // Runs what the in-process daemon and the caches queued.
    void settle()
    {
        // run_ready reports how many callbacks ran; looping until a pass runs none also runs the
        // work that earlier callbacks queued in turn.
        while (vl.loop.run_ready() > 0) {
        }
    }

    // Every call comes from an admin request in session s1 unless told otherwise. A name no method
    // carries throws logic_error, which is not an invalid_argument, so a misspelled name cannot
    // pass for a refusal.
    Pending<Value> call(const std::string& name, const List& params, const std::string& session = "s1")
    {
        auto request = std::make_shared<WebRequest>();
        request->session_id = session;
        request->auth_level = AUTH_LEVEL_ADMIN;
        for (const auto& method : api->methods())
            if (method.name == name) return method.call(request, params);
        throw std::logic_error("no method " + name);
    }

    Value value_of(const std::string& name, const List& params, const std::string& session = "s1")
    {
        const Pending<Value> answer = call(name, params, session);
        settle();
        EXPECT_TRUE(answer.has_value()) << name << ": "
                                        << (answer.has_failed() ? answer.failure().describe() : "still pending");
        // A none value when the method failed or is still pending, so the test carries on past the
        // recorded failure.
        return answer.has_value() ? answer.value() : Value();
    }

    std::string failure_of(const std::string& name, const List& params)
    {
        const Pending<Value> answer = call(name, params);
        settle();
        EXPECT_TRUE(answer.has_failed()) << name;
        if (!answer.has_failed()) return {};
        // The failure is marked handled before its message is read.
        answer.ignore_failure();
        return answer.failure().message();
    }

    test::TempConfigDir config_dir;
    test::VirtualLoop vl;
    ScriptedDaemon daemon;
    Config web_conf{std::string(WEB_CONF_FILENAME), web_conf_defaults()};
    UploadStore uploads;
    // Only nas.example resolves; every other host fails with the resolver's own text, which
    // add_host puts into its answer.
    ui::HostResolver resolver = [](const std::string& host) {
        if (host == "nas.example") return make_ready(std::vector<std::string>{"127.0.0.5"});
        return make_failed<std::vector<std::string>>(std::runtime_error("Name or service not known"));
    };
    std::unique_ptr<WebAPI> api;
};

// ----- update_ui --------------------------------------------------------------

TEST_F(WebAPITest, UpdateUiWhileDisconnectedHasOnlyTheLimits)
{
    // Starting lets the API read the daemon's config limits; stopping the client afterwards makes
    // update_ui answer from those alone, renamed to max_download, max_upload and
    // max_num_connections.
    api->start();
    settle();
    ui::client().stop_standalone();

    const Value info = value_of("update_ui", {List{"name"}, Map{}});
    EXPECT_EQ(info,
              Value(Map{{"connected", false},
                        {"torrents", Value()},
                        {"filters", Value()},
                        {"stats", Map{{"max_download", 100.0}, {"max_upload", -1.0}, {"max_num_connections", 200}}}}));
}

TEST_F(WebAPITest, UpdateUiGathersTorrentsFiltersAndStatsAndSurvivesAFailedRequest)
{
    api->start();
    settle();

    // The responder table has no answer for core.get_external_ip, so that call stays pending and
    // the update waits on it until it is rejected; everything else still arrives.
    const Pending<Value> answer = call("update_ui", {List{"name"}, Map{}});
    settle();
    EXPECT_FALSE(answer.is_ready());
    auto held = daemon.calls_to("core.get_external_ip");
    ASSERT_EQ(held.size(), 1u);
    held.front().result.reject(Failure(std::runtime_error("no route")));
    settle();

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer.value()["connected"], Value(true));
    EXPECT_EQ(answer.value()["torrents"], Value(Map{{A, Map{{"name", "alpha"}}}}));
    EXPECT_EQ(answer.value()["filters"], Value(Map{{"state", List{List{"All", 1}}}}));
    // Protocol rates are total minus payload: 2500 - 2000 = 500 down and 1100 - 1000 = 100 up.
    // There is no external_ip because its request failed.
    EXPECT_EQ(answer.value()["stats"], Value(Map{{"max_download", 100.0},
                                                 {"max_upload", -1.0},
                                                 {"max_num_connections", 200},
                                                 {"num_connections", 3},
                                                 {"upload_rate", 1000},
                                                 {"download_rate", 2000},
                                                 {"download_protocol_rate", 500},
                                                 {"upload_protocol_rate", 100},
                                                 {"dht_nodes", 0},
                                                 {"has_incoming_connections", true},
                                                 {"free_space", 1234567}}));
    // Free space is asked for the download_location that core.get_config reported.
    EXPECT_EQ(daemon.calls_to("core.get_free_space").at(0).args, List{"/downloads"});
}

TEST_F(WebAPITest, AnUpdateRightAfterAConnectionWaitsForTheDaemonsTorrentList)
{
    // The daemon has not yet answered the cache's first question.
    const ScriptedDaemon::Responder answers = daemon.responder;
    // get_session_state is held and external_ip is answered, so only the torrent list can keep the
    // update waiting.
    daemon.responder = [answers](const ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_session_state") return std::nullopt;
        if (call.method == "core.get_external_ip") return Value("127.0.0.9");
        return answers(call);
    };
    api->start();
    settle();

    const Pending<Value> answer = call("update_ui", {List{"name"}, Map{}});
    settle();
    EXPECT_FALSE(answer.is_ready()) << "answered before the cache knew the torrents";
    auto held = daemon.calls_to("core.get_session_state");
    ASSERT_EQ(held.size(), 1u);
    held.front().result.resolve(Value(List{A}));
    settle();

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer.value()["torrents"], Value(Map{{A, Map{{"name", "alpha"}}}}));
}

// An added torrent's status is asked for with the keys of the page's torrent
// list, not with every key (an empty list), which at thousands of torrents
// would fill the server's memory with what no page asked for.
TEST_F(WebAPITest, AnAddedTorrentIsAskedForTheTorrentListsKeysOnly)
{
    api->start();
    settle();
    daemon.calls.clear();
    daemon.emit("TorrentAddedEvent", List{B, false});
    settle();
    const auto asked = daemon.calls_to("core.get_torrents_status");
    ASSERT_EQ(asked.size(), 1u);
    // The status request filters on the added torrent alone.
    EXPECT_EQ(asked[0].args.at(0), Value(Map{{"id", List{B}}}));
    const List& keys = asked[0].args.at(1).as_list();
    for (const char* key : {"name", "state", "queue", "progress", "tracker_host", "download_location"})
        EXPECT_NE(std::ranges::find(keys, Value(key)), keys.end()) << key;
    for (const char* key : {"files", "peers", "trackers", "file_progress"})
        EXPECT_EQ(std::ranges::find(keys, Value(key)), keys.end()) << key;
}

// The filter tree of an update is the one asked for after the update before
// it: only the first update of a connection waits for the daemon to count.
TEST_F(WebAPITest, AnUpdateAnswersTheFilterTreeAskedForAfterThePreviousOne)
{
    // trees counts every filter-tree request and numbers each answer with that count, so the tree
    // in an answer tells which request produced it.
    int trees = 0;
    bool hold_trees = false;
    const ScriptedDaemon::Responder answers = daemon.responder;
    daemon.responder = [&, answers](const ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_external_ip") return Value("127.0.0.9");
        if (call.method != "core.get_filter_tree") return answers(call);
        ++trees;
        if (hold_trees) return std::nullopt;
        return Value(Map{{"state", List{List{"All", trees}}}});
    };
    const auto tree_of = [](int n) { return Value(Map{{"state", List{List{"All", n}}}}); };
    api->start();
    settle();

    EXPECT_EQ(value_of("update_ui", {List{"name"}, Map{}})["filters"], tree_of(1));
    EXPECT_EQ(trees, 1);
    // Half the delay is too soon for the next request; a full delay later the cache has asked a
    // second time and holds tree 2.
    vl.loop.advance(FilterTreeCache::REFRESH_DELAY / 2);
    EXPECT_EQ(trees, 1) << "asked again before the page could ask for more";
    vl.loop.advance(FilterTreeCache::REFRESH_DELAY);
    settle();
    EXPECT_EQ(trees, 2);

    // A tree the daemon is still counting holds no update.
    hold_trees = true;
    // With the third request held, the update still answers at once with tree 2 from the request
    // before.
    EXPECT_EQ(value_of("update_ui", {List{"name"}, Map{}})["filters"], tree_of(2));
    EXPECT_EQ(trees, 2);
    vl.loop.advance(FilterTreeCache::REFRESH_DELAY * 2);
    settle();
    EXPECT_EQ(trees, 3);
    EXPECT_EQ(value_of("update_ui", {List{"name"}, Map{}})["filters"], tree_of(2));
    // Time passes with the third request unanswered, and no fourth is sent meanwhile.
    vl.loop.advance(FilterTreeCache::REFRESH_DELAY * 2);
    settle();
    EXPECT_EQ(trees, 3) << "a second tree asked for while one is on its way";

    // A new connection's first update waits for its own tree.
    hold_trees = false;
    // Restarting makes a new connection; its first update waits for request 4, while the third,
    // answered late with 100, must not replace it.
    api->stop();
    api->start();
    settle();
    EXPECT_EQ(value_of("update_ui", {List{"name"}, Map{}})["filters"], tree_of(4));
    // Index 2 is the third request, sent on the old connection.
    daemon.calls_to("core.get_filter_tree").at(2).result.resolve(tree_of(100));
    settle();
    EXPECT_EQ(value_of("update_ui", {List{"name"}, Map{}})["filters"], tree_of(4))
        << "the earlier connection's answer replaced the tree";
}

// {"cached": true} answers what the status cache holds, however old; the
// torrents are asked for only when the cache lacks a key.
TEST_F(WebAPITest, ACachedUpdateAsksTheDaemonOnlyForKeysNeverFetched)
{
    // Answers only the keys asked for, so a key never requested stays out of the cache and the
    // cases can tell which keys were fetched.
    daemon.responder = [answers = daemon.responder](const ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_external_ip") return Value("127.0.0.9");
        if (call.method != "core.get_torrents_status") return answers(call);
        const Map status{{"name", "alpha"}, {"ratio", 1.5}};
        Map asked;
        for (const Value& key : call.args.at(1).as_list())
            if (const Value* value = status.find(key)) asked.set(key, *value);
        return Value(Map{{A, asked}});
    };
    api->start();
    settle();
    value_of("update_ui", {List{"name"}, Map{}});
    // Four cache times make the cached status stale; each case advances again so none reads a
    // freshly fetched status.
    vl.loop.advance(ui::SessionProxy::CACHE_TIME * 4);
    settle();
    const struct {
        const char* label;
        List keys;
        Map options;
        bool asks;
    } cases[] = {
        {"stale, not cached", List{"name"}, Map{}, true},
        {"stale, cached", List{"name"}, Map{{"cached", true}}, false},
        {"cached false", List{"name"}, Map{{"cached", false}}, true},
        {"a key never fetched", List{"name", "ratio"}, Map{{"cached", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vl.loop.advance(ui::SessionProxy::CACHE_TIME * 4);
        daemon.calls.clear();
        const Value answer = value_of("update_ui", {c.keys, Map{}, c.options});
        EXPECT_EQ(daemon.calls_to("core.get_torrents_status").size(), c.asks ? 1u : 0u);
        EXPECT_EQ(answer["torrents"][A]["name"], Value("alpha"));
    }
    // A cached option that is not a boolean throws before anything is asked.
    EXPECT_THROW(call("update_ui", {List{"name"}, Map{}, Map{{"cached", "yes"}}}), std::invalid_argument);
}

// A cached update (the page's lists of every row) answers the daemon's
// statistics of the update before it instead of waiting for the daemon;
// the first update of a connection, or one after a quiet spell, asks,
// cached or not.
TEST_F(WebAPITest, ACachedUpdateAnswersTheStatisticsOfTheUpdateBefore)
{
    // peers rises with every session-status request, so num_connections in an answer tells which
    // request it came from.
    int peers = 0;
    bool ip_fails = false;
    daemon.responder = [&, answers = daemon.responder](const ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_external_ip") return ip_fails ? std::nullopt : std::optional<Value>("127.0.0.9");
        if (call.method != "core.get_session_status") return answers(call);
        Map status = answers(call)->as_map();
        status.set("peer.num_peers_connected", ++peers);
        return Value(status);
    };
    const Map cached{{"cached", true}};
    // The three daemon requests behind the statistics: session status, free space and the external
    // address.
    const auto stats_calls = [&] {
        return daemon.calls_to("core.get_session_status").size() + daemon.calls_to("core.get_free_space").size() +
               daemon.calls_to("core.get_external_ip").size();
    };
    api->start();
    settle();

    daemon.calls.clear();
    Value stats = value_of("update_ui", {List{"name"}, Map{}, cached})["stats"];
    EXPECT_EQ(stats_calls(), 3u) << "none gathered before on this connection";
    EXPECT_EQ(stats["num_connections"], Value(1));

    // A full update gathers statistics (peers 2) that the next cached update answers without
    // asking the daemon.
    value_of("update_ui", {List{"name"}, Map{}});
    daemon.calls.clear();
    stats = value_of("update_ui", {List{"name"}, Map{}, cached})["stats"];
    EXPECT_EQ(stats_calls(), 0u);
    EXPECT_EQ(stats["num_connections"], Value(2));
    EXPECT_EQ(stats["free_space"], Value(1234567));
    EXPECT_EQ(stats["external_ip"], Value("127.0.0.9"));
    EXPECT_EQ(stats["max_download"], Value(100.0));

    // A request that failed leaves what was gathered before it.
    ip_fails = true;
    // This update's external_ip request is held and then rejected.
    const Pending<Value> failed = call("update_ui", {List{"name"}, Map{}});
    settle();
    daemon.calls_to("core.get_external_ip").back().result.reject(Failure(std::runtime_error("no route")));
    settle();
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed.value()["stats"].as_map().contains("external_ip"));
    // The cached update after the failure keeps external_ip from the earlier success beside the
    // newer peer count of 3.
    stats = value_of("update_ui", {List{"name"}, Map{}, cached})["stats"];
    EXPECT_EQ(stats["num_connections"], Value(3));
    EXPECT_EQ(stats["external_ip"], Value("127.0.0.9"));

    ip_fails = false;
    // Twice CACHED_STATS_AGE later the saved statistics are too old, and a cached update asks
    // again.
    vl.loop.advance(WebAPI::CACHED_STATS_AGE * 2);
    daemon.calls.clear();
    stats = value_of("update_ui", {List{"name"}, Map{}, cached})["stats"];
    EXPECT_EQ(stats_calls(), 3u) << "the statistics before are too old";
    EXPECT_EQ(stats["num_connections"], Value(4));

    api->stop();
    api->start();
    settle();
    daemon.calls.clear();
    stats = value_of("update_ui", {List{"name"}, Map{}, cached})["stats"];
    EXPECT_EQ(stats_calls(), 3u) << "a new connection asks again";
    EXPECT_EQ(stats["num_connections"], Value(5));
}

// A page that tells which torrents it holds (their count and the digest of
// their sorted ids) gets a list of every torrent from the cache as one list
// of values per key, in the ids' sorted order; whenever that cannot stand
// for the keyed list, the keyed list as before.
TEST_F(WebAPITest, AListForTheHeldTorrentsIsOneListPerKeyInTheIdsOrder)
{
    // C and D are further ids; only A, B and C are in the session.
    const std::string C(40, 'c');
    const std::string D(40, 'd');
    // C lacks "ratio"; the daemon lists C first, so the cache's own order
    // is not the sorted one by chance alone.
    const Map statuses{{C, Map{{"name", "gamma"}, {"total_size", 30}}},
                       {A, Map{{"name", "alpha"}, {"total_size", 10}, {"ratio", 1.5}}},
                       {B, Map{{"name", "beta"}, {"total_size", 20}, {"ratio", 0.5}}}};
    daemon.responder = [&, answers = daemon.responder](const ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_session_state") return Value(List{C, A, B});
        if (call.method == "core.get_external_ip") return Value("127.0.0.9");
        if (call.method != "core.get_torrents_status") return answers(call);
        Map answer;
        for (const auto& [id, status] : statuses) {
            Map asked;
            for (const Value& key : call.args.at(1).as_list())
                if (const Value* value = status.as_map().find(key)) asked.set(key, *value);
            answer.set(id, asked);
        }
        return Value(answer);
    };
    // Builds the held set as a page would: the count it claims and the digest of the ids added in
    // the order given.
    const auto held = [](std::int64_t count, const std::vector<std::string>& ids) {
        IdsDigest digest;
        for (const auto& id : ids) digest.add(id);
        return Value(Map{{"count", count}, {"digest", digest.hex()}});
    };
    api->start();
    settle();
    // Fills the cache with name, total_size and ratio for all three torrents before the cases run.
    value_of("update_ui", {List{"name", "total_size", "ratio"}, Map{}});
    const struct {
        const char* label;
        List keys;
        Map filter;
        Value held;
        std::optional<Map> columns;  // none: the keyed list
    } cases[] = {
        {"the same torrents", List{"total_size"}, Map{}, held(3, {A, B, C}), Map{{"total_size", List{10, 20, 30}}}},
        {"each key once", List{"total_size", "name", "total_size"}, Map{}, held(3, {A, B, C}),
         Map{{"total_size", List{10, 20, 30}}, {"name", List{"alpha", "beta", "gamma"}}}},
        {"one torrent fewer", List{"total_size"}, Map{}, held(2, {A, B}), std::nullopt},
        {"another torrent in place of one", List{"total_size"}, Map{}, held(3, {A, B, D}), std::nullopt},
        {"the count alone differs", List{"total_size"}, Map{}, held(4, {A, B, C}), std::nullopt},
        {"the ids digested out of order", List{"total_size"}, Map{}, held(3, {C, A, B}), std::nullopt},
        {"a key one torrent lacks", List{"ratio"}, Map{}, held(3, {A, B, C}), std::nullopt},
        {"a filter", List{"total_size"}, Map{{"name", "alpha"}}, held(3, {A, B, C}), std::nullopt},
        {"a key never fetched", List{"progress"}, Map{}, held(3, {A, B, C}), std::nullopt},
        {"no keys", List{}, Map{}, held(3, {A, B, C}), std::nullopt},
    };
    // Columns are expected only for the first two cases: a count of 3 with the digest of A, B, C
    // in sorted order, and keys every torrent holds in the cache, a repeated key giving one
    // column. Every other case gets the keyed map of all three torrents.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Value answer = value_of("update_ui", {c.keys, c.filter, Map{{"cached", true}, {"held", c.held}}});
        if (c.columns) {
            EXPECT_EQ(answer["columns"], Value(*c.columns));
            // When columns are sent, torrents is none rather than sent twice.
            EXPECT_TRUE(answer["torrents"].is_none());
            continue;
        }
        EXPECT_FALSE(answer.as_map().contains("columns"));
        ASSERT_TRUE(answer["torrents"].is_map());
        EXPECT_EQ(answer["torrents"].as_map().size(), 3u);
        for (const Value& key : c.keys) {
            // Compared for A on the keys its status holds; progress was never fetched and is
            // skipped.
            if (const Value* value = statuses.at(A).as_map().find(key)) {
                EXPECT_EQ(answer["torrents"][A][key], *value) << key.as_string();
            }
        }
    }
}

TEST_F(WebAPITest, AMalformedHeldSetIsRefused)
{
    api->start();
    settle();
    // Each is refused with invalid_argument: not a map, a count missing, negative or given as
    // text, a digest missing or not text.
    const Value malformed[] = {
        Value("3"),
        Value(Map{{"digest", "0011223344556677"}}),
        Value(Map{{"count", -1}, {"digest", "0011223344556677"}}),
        Value(Map{{"count", "3"}, {"digest", "0011223344556677"}}),
        Value(Map{{"count", 3}}),
        Value(Map{{"count", 3}, {"digest", 7}}),
    };
    for (const Value& held : malformed) {
        SCOPED_TRACE(held.repr());
        EXPECT_THROW(call("update_ui", {List{"name"}, Map{}, Map{{"cached", true}, {"held", held}}}),
                     std::invalid_argument);
    }
}

// ----- get_torrent_files ------------------------------------------------------

TEST_F(WebAPITest, TorrentFilesAreATreeWithFolderTotals)
{
    const Value tree = value_of("get_torrent_files", {A});

    const Value& album = tree["contents"]["album"];
    EXPECT_EQ(album["type"], Value("dir"));
    // Sizes add up from the files: cd1 is 100 + 300 = 400 and album 400 + 600 + 0 = 1000.
    EXPECT_EQ(album["size"], Value(1000));
    // album's files mix priorities 4 and 1 and it reports 9; cd1's files all have 4 and it reports
    // 4.
    EXPECT_EQ(album["priority"], Value(9));
    // Progress is weighted by size: (100 × 1.0 + 300 × 0.5 + 600 × 0.0 + 0) / 1000 = 0.25, and
    // cd1's 250 / 400 = 0.625.
    EXPECT_DOUBLE_EQ(album["progress"].as_float(), 0.25);
    EXPECT_EQ(album["path"], Value("album"));

    const Value& cd1 = album["contents"]["cd1"];
    EXPECT_EQ(cd1["size"], Value(400));
    EXPECT_EQ(cd1["priority"], Value(4));
    EXPECT_DOUBLE_EQ(cd1["progress"].as_float(), 0.625);

    // A folder of empty files counts as complete.
    EXPECT_DOUBLE_EQ(album["contents"]["empty"]["progress"].as_float(), 100.0);

    const Value& b = cd1["contents"]["b.flac"];
    EXPECT_EQ(b["type"], Value("file"));
    EXPECT_EQ(b["index"], Value(1));
    EXPECT_EQ(b["size"], Value(300));
    EXPECT_EQ(b["priority"], Value(4));
    EXPECT_DOUBLE_EQ(b["progress"].as_float(), 0.5);
    EXPECT_EQ(b["path"], Value("album/cd1/b.flac"));
}

// ----- web.conf ---------------------------------------------------------------

TEST_F(WebAPITest, ThePasswordAndTheSessionsCanNeitherBeReadNorWritten)
{
    // Captures warnings so the refusal of each private key can be counted.
    const test::LogCapture log(log::WARNING);
    const Value digest = web_conf.get("pwd_sha1");

    // Private keys in a set_config call are skipped with one warning each, while the other keys of
    // the same call are stored.
    value_of("set_config", {Map{{"pwd_sha1", "x"}, {"sessions", Map{}}, {"theme", "dark"}}});
    EXPECT_EQ(web_conf.get("theme"), Value("dark"));
    EXPECT_EQ(web_conf.get("pwd_sha1"), digest);
    EXPECT_EQ(log.count(log::WARNING, "Ignored attempt to overwrite web config key: pwd_sha1"), 1u);
    EXPECT_EQ(log.count(log::WARNING, "Ignored attempt to overwrite web config key: sessions"), 1u);

    // get_config hides every private key but still lists ordinary defaults such as port.
    const Value shown = value_of("get_config", {});
    EXPECT_EQ(shown["theme"], Value("dark"));
    for (const auto& [key, value] : shown.as_map())
        EXPECT_FALSE(is_private_web_conf_key(key.as_string())) << key.as_string();
    EXPECT_TRUE(shown.as_map().contains("port"));
}

TEST_F(WebAPITest, ARefusedValueStoresNothingOfTheCall)
{
    // One bad value refuses the whole call: theme keeps its default gray although it came first
    // and was valid.
    EXPECT_THROW(call("set_config", {Map{{"theme", "dark"}, {"port", List{1}}}}), std::invalid_argument);
    EXPECT_EQ(web_conf.get("theme"), Value("gray"));
}

// Each key takes what the browser's own forms could send, nothing that would
// lock the server or its users out (a session timeout below zero ends every
// session at once, also after a restart).
TEST_F(WebAPITest, EachSettingTakesOnlyAValueOfItsKindAndRange)
{
    struct Case {
        std::string key;
        Value value;
        // Empty: stored; else the start of the refusal.
        std::string refusal;
        Value stored = Value();
    };
    // refusal holds the start of the exception text and stored what the key must then hold, kind
    // included, so the text "120" has to arrive as the number 120. 65536 bytes of text make 65538
    // bytes of JSON with its quotes, two over the limit.
    const std::vector<Case> cases{
        {"session_timeout", -1, "session_timeout must be a whole number from 1 to 31536000, not -1"},
        {"session_timeout", 0, "session_timeout must be a whole number from 1 to 31536000, not 0"},
        {"session_timeout", 31536001, "session_timeout must be"},
        {"session_timeout", 1, "", 1},
        {"session_timeout", "120", "", 120},
        {"session_timeout", 31536000, "", 31536000},
        {"port", 65536, "port must be a port from 0 to 65535, not 65536"},
        {"port", -1, "port must be a port"},
        {"port", 0, "", 0},
        {"port", 8080, "", 8080},
        {"https", 2, "https must be true or false, not 2"},
        {"https", true, "", true},
        {"enabled_plugins", List{1}, "enabled_plugins must be a list of texts"},
        {"theme", "dark", "", "dark"},
        {"browser_key", List{1, "x"}, "", List{1, "x"}},
        {"browser_text", std::string(64 * 1024, 'v'), "browser_text may hold at most 65536 bytes as JSON"},
        {std::string(256, 'k'), 1, "a config key may be at most 255 bytes long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 20) + " = " + c.value.repr().substr(0, 40));
        // Taken before the call so a refusal can be shown to leave the value as it was.
        const Value before = web_conf.get(c.key);
        if (c.refusal.empty()) {
            value_of("set_config", {Map{{c.key, c.value}}});
            EXPECT_EQ(web_conf.get(c.key), c.stored);
            // The kind is compared too, so a number must be stored as a number.
            EXPECT_EQ(web_conf.get(c.key).kind(), c.stored.kind());
            continue;
        }
        try {
            call("set_config", {Map{{c.key, c.value}}});
            // Reaching here means set_config accepted the value.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.refusal)) << e.what();
        }
        EXPECT_EQ(web_conf.get(c.key), before);
    }
}

// ----- hosts ------------------------------------------------------------------

TEST_F(WebAPITest, HostsAreAddedListedAndRemoved)
{
    const Value added = value_of("add_host", {"nas.example", 58850, "user", "secret"});
    ASSERT_EQ(added.as_list().size(), 2u);
    EXPECT_EQ(added.at(0), Value(true));
    // add_host answers [true, id], and the id names the host in the later calls.
    const std::string id = added.at(1).as_string();

    const List hosts = value_of("get_hosts", {}).as_list();
    // The listing leaves out the password: each entry is id, host, port and user.
    EXPECT_NE(std::ranges::find(hosts, Value(List{id, "nas.example", 58850, "user"})), hosts.end());

    EXPECT_EQ(value_of("remove_host", {id}), Value(true));
    // Removing an id a second time answers false.
    EXPECT_EQ(value_of("remove_host", {id}), Value(false));
}

TEST_F(WebAPITest, AnUnresolvableHostIsAnsweredWithTheHostListsText)
{
    // Resolving fails, and the answer is false with the resolver's message after "Host <name>: ".
    EXPECT_EQ(value_of("add_host", {"nowhere.invalid", 58846}),
              Value(List{false, "Host nowhere.invalid: Name or service not known"}));
}

// ----- files the browser names ------------------------------------------------

TEST_F(WebAPITest, OnlyFilesUploadedInTheCallersSessionAreAdded)
{
    const std::string data = "d4:infod4:name1:xee";
    const fs::path own = uploads.store("s1", data);
    const Value added =
        value_of("add_torrents", {Value(List{Map{{"path", own.string()}, {"options", Map{{"add_paused", true}}}}})});
    EXPECT_EQ(added, Value(List{List{true, A}}));
    const auto sent = daemon.calls_to("core.add_torrent_file_async");
    ASSERT_EQ(sent.size(), 1u);
    // The daemon receives the file's name, its bytes in base64 and the options as given.
    EXPECT_EQ(sent[0].args, (List{own.filename().string(), base64_encode(data), Map{{"add_paused", true}}}));
    // Once added, the upload is no longer owned by the session.
    EXPECT_FALSE(uploads.owns("s1", own));

    const test::TempDir elsewhere;
    const fs::path outside = elsewhere / "x.torrent";
    std::ofstream(outside, std::ios::binary) << data;
    const fs::path other_session = uploads.store("s2", data);
    // A file outside the store, one uploaded in another session and a system file are each
    // refused, by add_torrents and by get_torrent_info alike.
    for (const fs::path& path : {outside, other_session, fs::path("/etc/passwd")}) {
        EXPECT_NE(failure_of("add_torrents", {Value(List{Map{{"path", path.string()}}})}).find("not uploaded"),
                  std::string::npos)
            << path;
        EXPECT_EQ(value_of("get_torrent_info", {path.string()}), Value(false)) << path;
    }
    // Only the first, owned upload ever reached the daemon.
    EXPECT_EQ(daemon.calls_to("core.add_torrent_file_async").size(), 1u);
}

TEST_F(WebAPITest, ADownloadedTorrentIsAFileOfTheSessionThatAskedForIt)
{
    // Every path but the routed one answers 404.
    test::LoopbackHTTPServer server(test::http_response(404, "Not Found", {}, ""));
    server.route("/get/x.torrent", test::http_response(200, "OK", {}, "d4:infod4:name1:xee"));
    const Pending<Value> answer = call("download_torrent_from_url", {server.url("/get/x.torrent?key=1"), "uid=7"});
    // run_until keeps the loop going until the answer arrives instead of stopping when no work is
    // ready.
    ASSERT_TRUE(vl.loop.run_until([&] { return answer.is_ready(); }));
    ASSERT_TRUE(answer.has_value()) << answer.failure().describe();
    const fs::path path = answer.value().as_string();
    // The file is named after the URL's last path step, without its query.
    EXPECT_EQ(path.filename(), "x.torrent");
    EXPECT_TRUE(uploads.owns("s1", path));
    EXPECT_FALSE(uploads.owns("s2", path));
    // The second argument is sent as the Cookie header.
    EXPECT_NE(server.requests().at(0).head.find("Cookie: uid=7\r\n"), std::string::npos);

    // A 404 makes the call fail.
    const Pending<Value> missing = call("download_torrent_from_url", {server.url("/gone.torrent")});
    ASSERT_TRUE(vl.loop.run_until([&] { return missing.is_ready(); }));
    EXPECT_TRUE(missing.has_failed());
    missing.ignore_failure();
}

TEST_F(WebAPITest, MagnetUrisAreAddedAsUris)
{
    const std::string uri = "magnet:?xt=urn:btih:" + B;
    // A magnet link goes to core.add_torrent_magnet unchanged, with empty options.
    EXPECT_EQ(value_of("add_torrents", {Value(List{Map{{"path", uri}}})}), Value(List{List{true, B}}));
    EXPECT_EQ(daemon.calls_to("core.add_torrent_magnet").at(0).args, (List{uri, Map{}}));
}

TEST_F(WebAPITest, APluginIsStoredUnderTheLastPartOfItsNameOnly)
{
    const fs::path plugins = get_config_dir("plugins");
    struct Case {
        std::string filename;
        std::string session;
        bool stored;
    };
    for (const Case& c : std::vector<Case>{
             {"../../Evil-1.0.egg", "s1", true},
             {"C:\\Users\\me\\Other-1.0.egg", "s1", true},
             {"plugin.so", "s1", false},
             {"..", "s1", false},
             {"Stolen-1.0.egg", "s2", false},
         }) {
        const fs::path upload = uploads.store(c.session, "PK egg", ".egg");
        EXPECT_EQ(value_of("upload_plugin", {c.filename, upload.string()}), Value(c.stored)) << c.filename;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(plugins)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    // Only the two accepted plugins land in the plugins folder, and nothing is written beside the
    // config folder.
    EXPECT_EQ(names, (std::vector<std::string>{"Evil-1.0.egg", "Other-1.0.egg"}));
    EXPECT_FALSE(fs::exists(config_dir.path().parent_path() / "Evil-1.0.egg"));
    // Each stored plugin triggers one rescan.
    EXPECT_EQ(daemon.calls_to("core.rescan_plugins").size(), 2u);
}

// ----- events -----------------------------------------------------------------

TEST_F(WebAPITest, EventsAreQueuedPerSessionUntilTheSessionEnds)
{
    // Events are queued only for sessions that registered for them.
    value_of("register_event_listener", {"TorrentAddedEvent"}, "s1");
    daemon.emit("TorrentAddedEvent", List{A, false});
    settle();
    EXPECT_EQ(value_of("get_events", {}, "s1"), Value(List{List{"TorrentAddedEvent", List{A, false}}}));

    const fs::path upload = uploads.store("s1", "data");
    // Ending a session drops its uploads and its listener: later events are not queued for it,
    // get_events stays pending and deregistering throws.
    api->end_session("s1");
    EXPECT_FALSE(uploads.owns("s1", upload));
    daemon.emit("TorrentAddedEvent", List{B, false});
    settle();
    EXPECT_FALSE(call("get_events", {}, "s1").is_ready());
    EXPECT_THROW(call("deregister_event_listener", {"TorrentAddedEvent"}, "s1"), std::invalid_argument);
}

// Each throws straight from the call: a missing torrent id, keys that are not a list, a torrent
// entry that is not a map, and an empty session id.
TEST_F(WebAPITest, BadArgumentsAreRefusedBeforeAnythingHappens)
{
    EXPECT_THROW(call("get_torrent_files", {}), std::invalid_argument);
    EXPECT_THROW(call("update_ui", {"name"}), std::invalid_argument);
    EXPECT_THROW(call("add_torrents", {Value(List{"not an object"})}), std::invalid_argument);
    EXPECT_THROW(call("get_events", {}, ""), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel::web
