// FilterManager choosing torrent ids from filter maps, on real engine
// torrents of three owners in three states.
#include "ostrel/core/filter_manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "tests/support/visible_torrents_fixture.hpp"

namespace ostrel::core {
namespace {

using Ids = std::vector<std::string>;

class FilterManagerTest : public test_engine::VisibleTorrentsFixture {
protected:
    // Alice's, seeding; Bob's shared one, downloading; Bob's own, paused.
    std::string alices;
    std::string shared;
    std::string bobs;

    void SetUp() override
    {
        VisibleTorrentsFixture::SetUp();
        alices = add_owned("alices", "alice");
        shared = add_torrent("shared",
                             Map{{"owner", "bob"}, {"shared", true}, {"download_location", nowhere.path().string()}});
        bobs = add_torrent("bobs", Map{{"owner", "bob"}, {"add_paused", true}});
        ASSERT_TRUE(reaches(alices, "Seeding"));
        ASSERT_TRUE(reaches(shared, "Downloading"));
        ASSERT_TRUE(reaches(bobs, "Paused"));
    }

    FilterManager& fm() { return core->filtermanager(); }
};

struct FilterCase {
    const char* what;
    CallContext caller;
    Map filter;
    // Names of the fixture's torrents, in the order expected.
    std::vector<std::string> expected;
};

TEST_F(FilterManagerTest, IdsStatesAndStatusValuesChooseAmongTheVisibleTorrents)
{
    const std::string unknown(40, '0');
    const FilterCase cases[] = {
        {"no filter", admin, {}, {"alices", "shared", "bobs"}},
        {"no filter, a user", alice, {}, {"alices", "shared"}},
        {"no filter, another user", bob, {}, {"shared", "bobs"}},
        {"ids, as listed", admin, {{"id", List{bobs, alices}}}, {"bobs", "alices"}},
        {"ids the user may not see",
         alice,
         {{"id", List{bobs, shared, unknown, alices, shared}}},
         {"shared", "alices"}},
        {"one id as text", alice, {{"id", alices}}, {"alices"}},
        {"a state", admin, {{"state", "Seeding"}}, {"alices"}},
        {"states", admin, {{"state", List{"Paused", "Seeding"}}}, {"alices", "bobs"}},
        {"a state nobody is in", admin, {{"state", "Moving"}}, {}},
        {"ids and a state", admin, {{"id", List{alices, bobs}}, {"state", "Paused"}}, {"bobs"}},
        {"a status key", admin, {{"owner", "bob"}}, {"shared", "bobs"}},
        {"a status key, a user", alice, {{"owner", "bob"}}, {"shared"}},
        {"two status keys", admin, {{"owner", "bob"}, {"shared", true}}, {"shared"}},
        {"a flag as a list", admin, {{"shared", List{false}}}, {"alices", "bobs"}},
        {"a key no torrent has", admin, {{"no_such_key", "x"}}, {}},
        {"a key no torrent has, with others", admin, {{"owner", "bob"}, {"no_such_key", "x"}}, {}},
    };
    const std::map<std::string, std::string> ids{{"alices", alices}, {"shared", shared}, {"bobs", bobs}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ids expected;
        for (const auto& name : c.expected) expected.push_back(ids.at(name));
        EXPECT_EQ(fm().filter_torrent_ids(c.filter, c.caller), expected);
    }
}

TEST_F(FilterManagerTest, ActiveKeepsTheTorrentsMovingPayload)
{
    set_rates(alices, 0, 500);
    set_rates(shared, 700, 0);
    set_rates(bobs, 0, 0);
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"state", "Active"}}, admin), (Ids{alices, shared}));
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"state", List{"Active"}}}, bob), (Ids{shared}));
    // With real states beside it, both must hold.
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"state", List{"Active", "Seeding"}}}, admin), (Ids{alices}));
    EXPECT_EQ(fm().filter_state_active({bobs, shared, std::string(40, '0'), alices}), (Ids{shared, alices}));
}

TEST_F(FilterManagerTest, FilterNamesAndIdsMustBeText)
{
    EXPECT_THROW(fm().filter_torrent_ids(Map{{5, "x"}}, admin), TypeError);
    EXPECT_THROW(fm().filter_torrent_ids(Map{{"id", List{alices, 5}}}, admin), TypeError);
}

TEST_F(FilterManagerTest, TheCoreRegistersItAsAComponent)
{
    EXPECT_EQ(&component_registry().get_as<FilterManager>("FilterManager"), &fm());
}

}  // namespace
}  // namespace ostrel::core
