// The "core" methods telling about torrents, called through their table as
// the RPC server calls them, on real engine torrents of three owners with
// the alert manager delivering the engine's status updates.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/vexpack.hpp"
#include "tests/support/visible_torrents_fixture.hpp"

namespace ostrel::core {
namespace {

class CoreRPCStatusTest : public test_engine::VisibleTorrentsFixture {
protected:
    // Calls the method, which every user may call, and answers its value
    // or throws its failure.
    Value call(const CallContext& caller, const std::string& name, const List& args = {}, const Map& kwargs = {})
    {
        // Each status method is checked to sit at the default level; an EXPECT failure here is
        // recorded but the call still goes ahead.
        EXPECT_EQ(method(name).auth_level, AUTH_LEVEL_DEFAULT) << name;
        return VisibleTorrentsFixture::call(name, args, caller, kwargs);
    }

    // The status list encoded as the RPC server asks for it for a caller
    // over the wire, decoded; none when the plain call is to answer.
    std::optional<Value> call_encoded(const CallContext& caller, const List& args, const Map& kwargs = {})
    {
        const ExportedMethod& m = method("get_torrents_status");
        std::optional<Pending<EncodedValue>> result =
            m.call_encoded(caller, bind_arguments(m.name, m.params, args, kwargs));
        // No pending answer means the method declines to encode this call, so the caller must use
        // the plain call instead; the cases at the end of the encoding test show when that
        // happens.
        if (!result) return std::nullopt;
        // After the wait, the loop's ready turn runs as well, so an answer completed by work
        // queued on the loop is settled before its state is checked.
        wait(*result);
        loop.run_ready();
        if (!result->is_ready()) throw std::logic_error("core.get_torrents_status did not finish");
        if (result->has_failed()) {
            result->ignore_failure();
            result->failure().rethrow();
        }
        // The encoded bytes are decoded back into a Value, so they can be compared with the plain
        // call's answer.
        return vexpack::loads(result->value().encoding(), true);
    }

    // Only which text keys appear is kept, not their order, so a test can compare a status map's
    // ids or fields as a set.
    static std::set<std::string> keys_of(const Value& map)
    {
        std::set<std::string> keys;
        for (const auto& [key, value] : map.as_map()) keys.insert(key.as_string());
        return keys;
    }
};

TEST_F(CoreRPCStatusTest, EachCallerListsItsOwnAndTheSharedTorrents)
{
    // The admin and the local caller see all three torrents, and each owner sees its own torrent
    // plus the shared one. Carol owns none and sees only the shared one. Session state answers ids
    // in the order given here.
    const std::pair<CallContext, List> cases[] = {
        {admin, List{alices, shared, bobs}},
        {CallContext::local(), List{alices, shared, bobs}},
        {alice, List{alices, shared}},
        {bob, List{shared, bobs}},
        {CallContext{4, "carol", AUTH_LEVEL_NORMAL}, List{shared}},
    };
    for (const auto& [caller, expected] : cases) {
        SCOPED_TRACE(caller.username);
        EXPECT_EQ(call(caller, "get_session_state"), Value(expected));
        // The ids go into a set because the status map's key order is not compared; asking only
        // for name keeps each entry small.
        std::set<std::string> listed;
        for (const Value& id : expected) listed.insert(id.as_string());
        EXPECT_EQ(keys_of(call(caller, "get_torrents_status", {Map{}, List{"name"}})), listed);
    }
}

TEST_F(CoreRPCStatusTest, OneTorrentsStatusIsReadFreshAndOnlyForWhoMaySeeIt)
{
    // A cached engine status that the engine no longer holds.
    set_rates(alices, 12345, 0);
    // The answer holds 0 and not the cached 12345, because a single torrent's status is read
    // fresh. The unknown a_plugin_field is left out rather than failing the call.
    EXPECT_EQ(call(alice, "get_torrent_status", {alices, List{"name", "download_payload_rate", "a_plugin_field"}}),
              Value(Map{{"name", "alices"}, {"download_payload_rate", 0}}));

    // Another owner's torrent and an id that no torrent has both answer an empty map, so the
    // caller cannot tell them apart.
    for (const std::string& hidden : {bobs, std::string(40, '0')})
        EXPECT_EQ(call(alice, "get_torrent_status", {hidden, List{"name"}}), Value(Map{})) << hidden;

    std::set<std::string> status_keys;
    for (const auto key : Torrent::status_keys()) status_keys.emplace(key);
    // An empty key list means every status key. The count of 77 must be changed here whenever a
    // key is added to or dropped from Torrent::status_keys.
    const Value all = call(alice, "get_torrent_status", {}, Map{{"torrent_id", shared}, {"keys", List{}}});
    EXPECT_EQ(keys_of(all), status_keys);
    EXPECT_EQ(status_keys.size(), 77u);

    // With diff set, the first call answers both keys and the repeat answers nothing, because
    // nothing changed. The admin, a different session, still gets the full answer.
    const Map by_name{{"torrent_id", alices}, {"keys", List{"name", "owner"}}, {"diff", true}};
    EXPECT_EQ(call(alice, "get_torrent_status", {}, by_name), Value(Map{{"name", "alices"}, {"owner", "alice"}}));
    EXPECT_EQ(call(alice, "get_torrent_status", {}, by_name), Value(Map{}));
    EXPECT_EQ(call(admin, "get_torrent_status", {}, by_name), Value(Map{{"name", "alices"}, {"owner", "alice"}}))
        << "another session keeps its own differences";
}

TEST_F(CoreRPCStatusTest, ManyTorrentsStatusIsFilteredThenAnsweredByTheEnginesUpdate)
{
    const List name{"name"};
    auto named = [](const std::vector<std::pair<std::string, std::string>>& torrents) {
        Map out;
        for (const auto& [id, torrent_name] : torrents) out.set(id, Map{{"name", torrent_name}});
        return Value(out);
    };
    // A None filter means no filter, so alice gets her own torrent and the shared one.
    EXPECT_EQ(call(alice, "get_torrents_status", {Value(), name}), named({{alices, "alices"}, {shared, "shared"}}));
    // An id filter is narrowed to what the caller may see: bobs is dropped for alice, leaving only
    // shared.
    EXPECT_EQ(call(alice, "get_torrents_status", {Map{{"id", List{bobs, shared}}}, name}), named({{shared, "shared"}}));
    // A list of states matches any one of them; shared and bobs are paused or downloading, and
    // alices is in neither state.
    EXPECT_EQ(call(admin, "get_torrents_status", {Map{{"state", List{"Paused", "Downloading"}}}, name}),
              named({{shared, "shared"}, {bobs, "bobs"}}));
    // A filter on a key that is not a status key matches nothing rather than raising.
    EXPECT_EQ(call(admin, "get_torrents_status", {Map{{"a_plugin_field", "x"}}, name}), Value(Map{}));

    set_rates(alices, 0, 900);
    // Giving alices a nonzero rate makes it the only torrent the Active filter keeps.
    EXPECT_EQ(call(admin, "get_torrents_status", {Map{{"state", "Active"}}, name}), named({{alices, "alices"}}));

    const Map differences{{"filter_dict", Map{{"id", alices}}}, {"keys", List{"name", "owner"}}, {"diff", true}};
    // Bob may not see alices, so his diff answer is empty. Alice's first diff gets both keys, and
    // her repeat keeps the id with an empty map, unlike the single-torrent diff, which answers an
    // empty map.
    EXPECT_EQ(call(bob, "get_torrents_status", {}, differences), Value(Map{}));
    EXPECT_EQ(call(alice, "get_torrents_status", {}, differences),
              Value(Map{{alices, Map{{"name", "alices"}, {"owner", "alice"}}}}));
    EXPECT_EQ(call(alice, "get_torrents_status", {}, differences), Value(Map{{alices, Map{}}}));
}

// For callers over the wire a list is encoded as it is worked out: the same
// answer as the plain call's, unless it asks for differences or for fields
// plugins add, which the plain call answers.
TEST_F(CoreRPCStatusTest, AListEncodedAsItIsWorkedOutAnswersAsThePlainCall)
{
    // The cases cover an empty key list, a repeated key, a repeated id with a plugin-only key, a
    // state filter, and an id that no torrent has; none of them passes a diff flag.
    const List lists[] = {
        {Map{}, List{}},
        {Value(), List{"name", "state", "progress", "owner", "name"}},
        {Map{{"id", List{bobs, shared, bobs}}}, List{"queue", "a_plugin_field"}},
        {Map{{"state", "Paused"}}, List{"name"}},
        {Map{{"id", List{std::string(40, '0')}}}, List{"name"}},
    };
    // Both an administrator and an owner are tried, so the caller's visibility must match on both
    // paths.
    for (const CallContext& caller : {admin, alice}) {
        for (const List& args : lists) {
            SCOPED_TRACE(caller.username + " " + Value(args).repr());
            const std::optional<Value> encoded = call_encoded(caller, args);
            ASSERT_TRUE(encoded);
            EXPECT_EQ(*encoded, call(caller, "get_torrents_status", args));
        }
    }
    // A true diff flag makes the encoder decline, leaving the plain call to answer.
    EXPECT_FALSE(call_encoded(admin, {Map{}, List{"name"}, true}));
    // Wrong argument kinds raise TypeError on the encoded path too, as they do on the plain call.
    EXPECT_THROW(call_encoded(admin, {List{}, List{}}), TypeError);
    EXPECT_THROW(call_encoded(admin, {Map{}, List{"name"}, "yes"}), TypeError);

    // A plugin's field is added to maps.
    core->pluginmanager().register_status_field("label", [](const std::string&) { return Value("a label"); });
    // Once a plugin field is registered, asking for it, or for every key through an empty list,
    // makes the encoder decline; a list without it is still encoded.
    EXPECT_FALSE(call_encoded(admin, {Map{}, List{"name", "label"}}));
    EXPECT_FALSE(call_encoded(admin, {Map{}, List{}}));
    const std::optional<Value> without_plugin_fields = call_encoded(admin, {Map{}, List{"name"}});
    ASSERT_TRUE(without_plugin_fields);
    EXPECT_EQ(*without_plugin_fields, call(admin, "get_torrents_status", {Map{}, List{"name"}}));
    core->pluginmanager().deregister_status_field("label");
}

TEST_F(CoreRPCStatusTest, AMoveInTheQueueShowsInTheNextListAlthoughAnUpdateWasJustCached)
{
    const List queue{"queue"};
    // Maps each torrent id to its queue position from a fresh list call; a finished torrent has
    // -1.
    auto positions = [&] {
        std::map<std::string, int> out;
        const Value answer = call(admin, "get_torrents_status", {Map{}, queue});
        for (const auto& [id, status] : answer.as_map())
            out[id.as_string()] = static_cast<int>(status.as_map().at("queue").as_int());
        return out;
    };
    // Finished torrents are out of the queue.
    ASSERT_EQ(positions(), (std::map<std::string, int>{{alices, -1}, {shared, 0}, {bobs, 1}}));

    // The list above cached an engine update that later lists may reuse; the
    // move shifts the other torrent's position too.
    VisibleTorrentsFixture::call("queue_top", List{Value(List{bobs})}, admin);
    // Moving bobs to the top swaps it with shared, bobs going from 1 to 0 and shared from 0 to 1;
    // the cached engine update must not hide that.
    EXPECT_EQ(positions(), (std::map<std::string, int>{{alices, -1}, {shared, 1}, {bobs, 0}}));
}

TEST_F(CoreRPCStatusTest, TheFilterTreeCountsTheCallersTorrents)
{
    // With no arguments, zero-hit entries are kept, so all ten states appear and the owner
    // category lists the empty owner with 0 beside alice's 1 and bob's 2.
    const Value tree = call(admin, "get_filter_tree");
    EXPECT_EQ(keys_of(tree), (std::set<std::string>{"state", "tracker_host", "owner"}));
    EXPECT_EQ(tree.as_map().at("state").as_list().size(), 10u) << "every state is listed with zero hits";
    EXPECT_EQ(tree.as_map().at("owner"), Value(List{List{"", 0}, List{"alice", 1}, List{"bob", 2}}));

    // Without trackers every torrent has the empty host and none failed.
    EXPECT_EQ(call(bob, "get_filter_tree", {false}),
              Value(Map{{"state", List{List{"All", 2}, List{"Downloading", 1}, List{"Paused", 1}}},
                        {"tracker_host", List{List{"", 2}, List{"All", 2}}},
                        {"owner", List{List{"bob", 2}}}}));
    // show_zero_hits of 0 together with hide_cat drops the state and owner categories, leaving
    // only the tracker hosts of alice's two torrents.
    EXPECT_EQ(call(alice, "get_filter_tree", {}, Map{{"show_zero_hits", 0}, {"hide_cat", List{"state", "owner"}}}),
              Value(Map{{"tracker_host", List{List{"", 2}, List{"All", 2}}}}));

    // An unknown category in the hide list raises KeyError. A show flag given as text, or a hide
    // list given as text, raises TypeError.
    EXPECT_THROW(call(admin, "get_filter_tree", {true, List{"owner", "no_such_field"}}), KeyError);
    EXPECT_THROW(call(admin, "get_filter_tree", {"yes"}), TypeError);
    EXPECT_THROW(call(admin, "get_filter_tree", {true, "owner"}), TypeError);
}

TEST_F(CoreRPCStatusTest, AMagnetLinkIsGivenOnlyForAVisibleTorrent)
{
    const std::string magnet = call(bob, "get_magnet_uri", {shared}).as_string();
    // Comparing rfind from position 0 with 0 is a starts-with test: the URI must begin with the
    // magnet prefix followed by the torrent's id.
    EXPECT_EQ(magnet.rfind("magnet:?xt=urn:btih:" + shared, 0), 0u) << magnet;
    // A torrent the caller cannot see and an id that no torrent has both raise KeyError here,
    // unlike get_torrent_status, which answers an empty map.
    EXPECT_THROW(call(alice, "get_magnet_uri", {bobs}), KeyError);
    EXPECT_THROW(call(admin, "get_magnet_uri", {std::string(40, '0')}), KeyError);
}

TEST_F(CoreRPCStatusTest, ArgumentsOfTheWrongKindAreRefused)
{
    // Each argument slot is checked for its kind: the id must be text, keys a list, diff a
    // boolean, the filter a map and the magnet id text.
    EXPECT_THROW(call(admin, "get_torrent_status", {5, List{}}), TypeError);
    EXPECT_THROW(call(admin, "get_torrent_status", {alices, "name"}), TypeError);
    EXPECT_THROW(call(admin, "get_torrent_status", {alices, List{}, "yes"}), TypeError);
    EXPECT_THROW(call(admin, "get_torrents_status", {List{}, List{}}), TypeError);
    EXPECT_THROW(call(admin, "get_magnet_uri", {Value(List{alices})}), TypeError);
}

}  // namespace
}  // namespace ostrel::core
