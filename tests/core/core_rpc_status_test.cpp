// The "core" methods telling about torrents, called through their table as
// the RPC server calls them, on real engine torrents of three owners with
// the alert manager delivering the engine's status updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/visible_torrents_fixture.hpp"

namespace ostrel::core {
namespace {

class CoreRPCStatusTest : public test_engine::VisibleTorrentsFixture {
protected:
    MethodTable methods;
    // Alice's, seeding; Bob's shared one, downloading; Bob's own, paused.
    std::string alices;
    std::string shared;
    std::string bobs;

    void SetUp() override
    {
        VisibleTorrentsFixture::SetUp();
        methods = core->exported_methods();
        alices = add_owned("alices", "alice");
        shared = add_torrent("shared",
                             Map{{"owner", "bob"}, {"shared", true}, {"download_location", nowhere.path().string()}});
        bobs = add_torrent("bobs", Map{{"owner", "bob"}, {"add_paused", true}});
        ASSERT_TRUE(reaches(alices, "Seeding"));
        ASSERT_TRUE(reaches(shared, "Downloading"));
        ASSERT_TRUE(reaches(bobs, "Paused"));
    }

    // Calls the method, runs the loop until it answered, and answers the
    // value or throws the failure.
    Value call(const CallContext& caller, const std::string& name, const List& args = {}, const Map& kwargs = {})
    {
        const auto it = std::ranges::find(methods, name, &ExportedMethod::name);
        if (it == methods.end()) throw std::logic_error("no method core." + name);
        EXPECT_EQ(it->auth_level, AUTH_LEVEL_DEFAULT) << name;
        Pending<Value> result = it->call(caller, bind_arguments(name, it->params, args, kwargs));
        if (!wait(result)) throw std::logic_error("core." + name + " did not answer");
        if (result.has_failed()) result.failure().rethrow();
        return result.value();
    }

    static std::set<std::string> keys_of(const Value& map)
    {
        std::set<std::string> keys;
        for (const auto& [key, value] : map.as_map()) keys.insert(key.as_string());
        return keys;
    }
};

TEST_F(CoreRPCStatusTest, EachCallerListsItsOwnAndTheSharedTorrents)
{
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
        std::set<std::string> listed;
        for (const Value& id : expected) listed.insert(id.as_string());
        EXPECT_EQ(keys_of(call(caller, "get_torrents_status", {Map{}, List{"name"}})), listed);
    }
}

TEST_F(CoreRPCStatusTest, OneTorrentsStatusIsReadFreshAndOnlyForWhoMaySeeIt)
{
    // A cached engine status that the engine no longer holds.
    set_rates(alices, 12345, 0);
    EXPECT_EQ(call(alice, "get_torrent_status", {alices, List{"name", "download_payload_rate", "a_plugin_field"}}),
              Value(Map{{"name", "alices"}, {"download_payload_rate", 0}}));

    for (const std::string& hidden : {bobs, std::string(40, '0')})
        EXPECT_EQ(call(alice, "get_torrent_status", {hidden, List{"name"}}), Value(Map{})) << hidden;

    std::set<std::string> status_keys;
    for (const auto key : Torrent::status_keys()) status_keys.emplace(key);
    const Value all = call(alice, "get_torrent_status", {}, Map{{"torrent_id", shared}, {"keys", List{}}});
    EXPECT_EQ(keys_of(all), status_keys);
    EXPECT_EQ(status_keys.size(), 77u);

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
    EXPECT_EQ(call(alice, "get_torrents_status", {Value(), name}), named({{alices, "alices"}, {shared, "shared"}}));
    EXPECT_EQ(call(alice, "get_torrents_status", {Map{{"id", List{bobs, shared}}}, name}), named({{shared, "shared"}}));
    EXPECT_EQ(call(admin, "get_torrents_status", {Map{{"state", List{"Paused", "Downloading"}}}, name}),
              named({{shared, "shared"}, {bobs, "bobs"}}));
    EXPECT_EQ(call(admin, "get_torrents_status", {Map{{"a_plugin_field", "x"}}, name}), Value(Map{}));

    set_rates(alices, 0, 900);
    EXPECT_EQ(call(admin, "get_torrents_status", {Map{{"state", "Active"}}, name}), named({{alices, "alices"}}));

    const Map differences{{"filter_dict", Map{{"id", alices}}}, {"keys", List{"name", "owner"}}, {"diff", true}};
    EXPECT_EQ(call(bob, "get_torrents_status", {}, differences), Value(Map{}));
    EXPECT_EQ(call(alice, "get_torrents_status", {}, differences),
              Value(Map{{alices, Map{{"name", "alices"}, {"owner", "alice"}}}}));
    EXPECT_EQ(call(alice, "get_torrents_status", {}, differences), Value(Map{{alices, Map{}}}));
}

TEST_F(CoreRPCStatusTest, AMagnetLinkIsGivenOnlyForAVisibleTorrent)
{
    const std::string magnet = call(bob, "get_magnet_uri", {shared}).as_string();
    EXPECT_EQ(magnet.rfind("magnet:?xt=urn:btih:" + shared, 0), 0u) << magnet;
    EXPECT_THROW(call(alice, "get_magnet_uri", {bobs}), KeyError);
    EXPECT_THROW(call(admin, "get_magnet_uri", {std::string(40, '0')}), KeyError);
}

TEST_F(CoreRPCStatusTest, ArgumentsOfTheWrongKindAreRefused)
{
    EXPECT_THROW(call(admin, "get_torrent_status", {5, List{}}), TypeError);
    EXPECT_THROW(call(admin, "get_torrent_status", {alices, "name"}), TypeError);
    EXPECT_THROW(call(admin, "get_torrent_status", {alices, List{}, "yes"}), TypeError);
    EXPECT_THROW(call(admin, "get_torrents_status", {List{}, List{}}), TypeError);
    EXPECT_THROW(call(admin, "get_magnet_uri", {Value(List{alices})}), TypeError);
}

}  // namespace
}  // namespace ostrel::core
