// FilterManager choosing torrent ids from filter maps and counting its
// filter tree, on real engine torrents of three owners in three states.
#include "ostrel/core/filter_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/visible_torrents_fixture.hpp"

namespace ostrel::core {
namespace {

using Ids = std::vector<std::string>;

// Uses the fixture's three torrents alices, shared and bobs and its callers admin, alice and bob;
// alice sees her own and the shared one, bob the shared one and his own.
class FilterManagerTest : public test_engine::VisibleTorrentsFixture {
protected:
    FilterManager& fm() { return core->filtermanager(); }

    // Alice's torrent announces to 127.0.0.1, both of Bob's to 127.0.0.2;
    // the shared one's tracker has failed it. The statuses hold as long as
    // the loop does not run to deliver the engine's tracker alerts.
    void give_trackers()
    {
        // Mixed case in the URL lets the keyword cases show that the match ignores case.
        set_tracker(alices, "http://127.0.0.1:1/Announce/ALPHA", "Announce OK");
        // Only this torrent's status reports a tracker failure, so it alone counts under the
        // tracker tree's "Error" entry.
        set_tracker(shared, "udp://127.0.0.2:1/announce", "Error: connection refused");
        // The lowercase "error" inside a warning makes a keyword "error" match this torrent, while
        // the tracker_host "Error" entry must not.
        set_tracker(bobs, "http://127.0.0.2:1/announce", "Warning: slow down, error: none");
    }
    void set_tracker(const std::string& id, const std::string& url, const std::string& status)
    {
        tm()[id].set_trackers(List{Map{{"url", url}, {"tier", 0}}});
        tm()[id].set_tracker_status(status);
    }

    // The ids of the fixture's torrents by name, sorted: the answer of a
    // registered filter comes in no particular order.
    Ids sorted_ids(const std::vector<std::string>& names) const
    {
        const std::map<std::string, std::string> ids{{"alices", alices}, {"shared", shared}, {"bobs", bobs}};
        Ids out;
        // A name the map does not hold is kept as it is, so cases can list the ids of torrents
        // added within a test.
        for (const auto& name : names) out.push_back(ids.count(name) ? ids.at(name) : name);
        std::ranges::sort(out);
        return out;
    }
    Ids sorted(Ids ids) const
    {
        std::ranges::sort(ids);
        return ids;
    }

    // The tree counted afresh: registering a field again, unchanged, drops
    // the trees the manager kept.
    Map fresh_tree(const CallContext& caller)
    {
        // Takes the first registered field with its initial-count function and registers it again
        // unchanged, which drops every kept tree so the next call counts from scratch.
        const auto [field, init] = fm().tree_fields().front();
        fm().register_tree_field(field, init);
        return fm().get_filter_tree(caller, false);
    }

    // Stores a status of the torrent as an engine update would, changed by
    // `change`.
    void store_changed_status(const std::string& id, const std::function<void(lt::torrent_status&)>& change)
    {
        // Copies the engine status the torrent holds, changes the copy and stores it back, so the
        // manager sees it as it would see an engine update.
        lt::torrent_status status = tm()[id].get_lt_status();
        change(status);
        tm()[id].store_lt_status(status);
    }

    static std::vector<std::string> fields_of(const Map& tree)
    {
        std::vector<std::string> fields;
        // The tests compare this order with the order the fields were registered in, not an
        // alphabetical one.
        for (const auto& [field, counts] : tree) fields.push_back(field.as_string());
        return fields;
    }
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
    // An id of the right length that no torrent has.
    const std::string unknown(40, '0');
    // Filters combine by intersection: an id list keeps its own order and drops ids the caller may
    // not see, unknown ids and repeats; a key that is neither a filter nor any torrent's status
    // key empties the result, even beside keys that match.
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
        // Compared unsorted, so order counts here: without an id filter the ids come in the order
        // the torrents were added.
        EXPECT_EQ(fm().filter_torrent_ids(c.filter, c.caller), expected);
    }
}

TEST_F(FilterManagerTest, ActiveKeepsTheTorrentsMovingPayload)
{
    // alices and shared are given a nonzero rate and bobs none, so only the first two move
    // payload.
    set_rates(alices, 0, 500);
    set_rates(shared, 700, 0);
    set_rates(bobs, 0, 0);
    // For bob only shared is both visible and active.
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"state", "Active"}}, admin), (Ids{alices, shared}));
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"state", List{"Active"}}}, bob), (Ids{shared}));
    // With real states beside it, both must hold.
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"state", List{"Active", "Seeding"}}}, admin), (Ids{alices}));
    // Called directly, the filter keeps the order of the ids it is given and drops the unknown id
    // and the idle bobs.
    EXPECT_EQ(fm().filter_state_active({bobs, shared, std::string(40, '0'), alices}), (Ids{shared, alices}));
}

TEST_F(FilterManagerTest, FilterNamesAndIdsMustBeText)
{
    // Both a non-text filter name and a non-text id in an id list throw TypeError.
    EXPECT_THROW(fm().filter_torrent_ids(Map{{5, "x"}}, admin), TypeError);
    EXPECT_THROW(fm().filter_torrent_ids(Map{{"id", List{alices, 5}}}, admin), TypeError);
}

TEST_F(FilterManagerTest, KeywordsMatchFileNamesStatesTrackersIdsAndFilesWithoutRegardToCase)
{
    // The keyword cases on the tracker URL and the tracker status need these trackers.
    give_trackers();
    // A keyword matches without regard to case anywhere in a torrent's file names, state, tracker
    // URLs, tracker status or id; keywords split by a comma in one value, and keywords in separate
    // values, must all match the same torrent.
    const FilterCase cases[] = {
        {"a torrent file name", admin, {{"keyword", "ALICES.torrent"}}, {"alices"}},
        {"a file path", admin, {{"keyword", "/B.bin"}}, {"alices", "shared", "bobs"}},
        {"a state", admin, {{"keyword", "seed"}}, {"alices"}},
        {"the tracker URL, whatever its case", admin, {{"keyword", "announce/alpha"}}, {"alices"}},
        {"the tracker status", admin, {{"keyword", "REFUSED"}}, {"shared"}},
        {"the torrent id", admin, {{"keyword", bobs.substr(0, 12)}}, {"bobs"}},
        {"two keywords in one value", admin, {{"keyword", "paused,BOBS"}}, {"bobs"}},
        {"two keywords nobody has both of", admin, {{"keyword", "paused,alices"}}, {}},
        {"keywords in two values", admin, {{"keyword", List{"127.0.0.2", "downloading"}}}, {"shared"}},
        {"only visible torrents", alice, {{"keyword", "error"}}, {"shared"}},
        {"with a status key", admin, {{"keyword", "error"}, {"owner", "bob"}}, {"shared", "bobs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides are sorted, since the order of a keyword result is not fixed.
        EXPECT_EQ(sorted(fm().filter_torrent_ids(c.filter, c.caller)), sorted_ids(c.expected));
    }
    // A keyword that is not text throws TypeError.
    EXPECT_THROW(fm().filter_torrent_ids(Map{{"keyword", 5}}, admin), TypeError);
}

TEST_F(FilterManagerTest, ANameMatchesCaseSensitivelyOnlyBeforeOneMatchMarker)
{
    // Two names that differ in case, so case sensitivity decides which one matches.
    const std::string capital = add_torrent("BigBuck");
    const std::string small = add_torrent("bigbuck-extras");
    // Without the marker the name matches without regard to case; with one marker only the text
    // before it counts, matched with case; with two, the whole value is taken as it is and no name
    // holds it; of a list, only the first value is used.
    const FilterCase cases[] = {
        {"the marker", admin, {{"name", "Buck::match"}}, {capital}},
        {"what follows the marker is ignored", admin, {{"name", "gBu::matchanything"}}, {capital}},
        {"no marker", admin, {{"name", "BUCK"}}, {capital, small}},
        {"two markers match the whole value", admin, {{"name", "Buck::match::match"}}, {}},
        {"only the first value counts", admin, {{"name", List{"extras", "BigBuck"}}}, {small}},
        {"only visible torrents", bob, {{"name", "S"}}, {"shared", "bobs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(fm().filter_torrent_ids(c.filter, c.caller)), sorted_ids(c.expected));
    }
}

TEST_F(FilterManagerTest, ATrackerHostMatchesTheHostOrErrorTheFailedTrackers)
{
    give_trackers();
    // A host value matches torrents announcing to that host; "Error" matches the torrents whose
    // tracker has failed them; of a list, only the first value is used.
    const FilterCase cases[] = {
        {"a host", admin, {{"tracker_host", "127.0.0.2"}}, {"shared", "bobs"}},
        {"only the first value counts", admin, {{"tracker_host", List{"127.0.0.1", "127.0.0.2"}}}, {"alices"}},
        // A warning mentioning an error in other letters is no failure.
        {"Error", admin, {{"tracker_host", "Error"}}, {"shared"}},
        {"a host nobody announces to", admin, {{"tracker_host", "127.0.0.3"}}, {}},
        {"only visible torrents", alice, {{"tracker_host", "127.0.0.2"}}, {"shared"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(fm().filter_torrent_ids(c.filter, c.caller)), sorted_ids(c.expected));
    }
}

TEST_F(FilterManagerTest, ARegisteredFilterNarrowsTheIdsUntilItIsDeregistered)
{
    // Answers the ids it is given that its values name, each twice.
    fm().register_filter("pick", [](const Ids& ids, const List& values) {
        Ids picked;
        // Each picked id is returned twice, so the expectations below also show that repeats from
        // a filter do not reach the result.
        for (const Value& value : values)
            if (std::ranges::find(ids, value.as_string()) != ids.end())
                picked.insert(picked.end(), 2, value.as_string());
        return picked;
    });
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"pick", alices}}, admin), (Ids{alices}));
    // alices is picked but bob may not see it, so only bobs is left.
    EXPECT_EQ(sorted(fm().filter_torrent_ids(Map{{"pick", List{bobs, alices}}}, bob)), sorted_ids({"bobs"}));
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"pick", List{bobs, alices}}, {"state", "Paused"}}, admin), (Ids{bobs}));
    // The id filter leaves shared and bobs and the registered filter alices and bobs; only bobs is
    // in both.
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"id", List{shared, bobs}}, {"pick", List{alices, bobs}}}, admin),
              (Ids{bobs}));

    std::vector<std::string> names;
    for (const auto& [name, filter] : fm().registered_filters()) names.push_back(name);
    // The built-in keyword, name and tracker_host filters come first, then the registered one.
    EXPECT_EQ(names, (std::vector<std::string>{"keyword", "name", "tracker_host", "pick"}));

    fm().deregister_filter("pick");
    // No longer a filter, the name is a status key no torrent has.
    EXPECT_EQ(fm().filter_torrent_ids(Map{{"pick", alices}}, admin), Ids{});
    // Deregistering a filter that is not registered throws KeyError.
    EXPECT_THROW(fm().deregister_filter("pick"), KeyError);
}

TEST_F(FilterManagerTest, TheTreeCountsTheCallersTorrentsPerValue)
{
    give_trackers();
    set_rates(alices, 0, 500);
    // Every state appears with show_zero, zeros included; "All" counts all three visible torrents
    // and "Active" the one moving payload.
    const List all_states{List{"All", 3},         List{"Active", 1},  List{"Allocating", 0}, List{"Checking", 0},
                          List{"Downloading", 1}, List{"Seeding", 1}, List{"Paused", 1},     List{"Error", 0},
                          List{"Queued", 0},      List{"Moving", 0}};
    const Map tree = fm().get_filter_tree(admin);
    EXPECT_EQ(fields_of(tree), (std::vector<std::string>{"state", "tracker_host", "owner"}));
    EXPECT_EQ(tree.at("state"), Value(all_states)) << "listed in STATE_SORT order";
    // Hosts come with their counts, followed by "All" and "Error"; shared is the one torrent whose
    // tracker failed it.
    EXPECT_EQ(tree.at("tracker_host"),
              Value(List{List{"127.0.0.1", 1}, List{"127.0.0.2", 2}, List{"All", 3}, List{"Error", 1}}));
    // With show_zero an empty owner appears with a count of 0.
    EXPECT_EQ(tree.at("owner"), Value(List{List{"", 0}, List{"alice", 1}, List{"bob", 2}}));

    // Without show_zero, entries of 0 are dropped, but the tracker tree still keeps its "All" and
    // "Error" entries.
    EXPECT_EQ(
        Value(fm().get_filter_tree(admin, false)),
        Value(Map{{"state", List{List{"All", 3}, List{"Active", 1}, List{"Downloading", 1}, List{"Seeding", 1},
                                 List{"Paused", 1}}},
                  {"tracker_host", List{List{"127.0.0.1", 1}, List{"127.0.0.2", 2}, List{"All", 3}, List{"Error", 1}}},
                  {"owner", List{List{"alice", 1}, List{"bob", 2}}}}));

    // alice counts only alices and shared, so "All" is 2 and bob owns one of them.
    EXPECT_EQ(
        Value(fm().get_filter_tree(alice, false)),
        Value(Map{{"state", List{List{"All", 2}, List{"Active", 1}, List{"Downloading", 1}, List{"Seeding", 1}}},
                  {"tracker_host", List{List{"127.0.0.1", 1}, List{"127.0.0.2", 1}, List{"All", 2}, List{"Error", 1}}},
                  {"owner", List{List{"alice", 1}, List{"bob", 1}}}}))
        << "a user counts only the torrents it sees";

    const std::vector<std::string> hidden{"owner", "tracker_host"};
    // Hidden fields are left out of the tree; a hidden name that is no field throws KeyError.
    EXPECT_EQ(Value(fm().get_filter_tree(admin, true, hidden)), Value(Map{{"state", all_states}}));
    const std::vector<std::string> unknown{"owner", "no_such_field"};
    EXPECT_THROW(fm().get_filter_tree(admin, true, unknown), KeyError);
}

TEST_F(FilterManagerTest, WithoutHitsTheTreeKeepsOnlyAll)
{
    tm()[shared].set_options(Map{{"shared", false}});
    const CallContext carol{4, "carol", AUTH_LEVEL_NORMAL};
    // carol owns nothing and shared is no longer shared, so she sees no torrent: state and
    // tracker_host keep "All" at 0 and owner has no entries.
    EXPECT_EQ(Value(fm().get_filter_tree(carol, false)),
              Value(Map{{"state", List{List{"All", 0}}}, {"tracker_host", List{List{"All", 0}}}, {"owner", List{}}}));
}

TEST_F(FilterManagerTest, RegisteredTreeFieldsCountTheirStatusValues)
{
    // Replacing a field keeps its place; states the order does not know
    // come last, in sorted order.
    fm().register_tree_field("state", [](const Ids&) { return TreeCounts{{Value("Zebra"), 0}, {Value("Ant"), 0}}; });
    fm().register_tree_field("shared");
    // A field without initial counts counts only the status values torrents have; a key no torrent
    // has gives an empty list.
    fm().register_tree_field("no_such_field");
    fm().deregister_tree_field("tracker_host");
    // Deregistering a field that is already gone does not throw.
    fm().deregister_tree_field("tracker_host");

    const Map tree = fm().get_filter_tree(admin, false);
    EXPECT_EQ(fields_of(tree), (std::vector<std::string>{"state", "owner", "shared", "no_such_field"}));
    EXPECT_EQ(tree.at("state"), Value(List{List{"Downloading", 1}, List{"Seeding", 1}, List{"Paused", 1}}));
    EXPECT_EQ(
        fm().get_filter_tree(admin).at("state"),
        Value(List{List{"Downloading", 1}, List{"Seeding", 1}, List{"Paused", 1}, List{"Ant", 0}, List{"Zebra", 0}}));
    // Values are counted as found: two torrents unshared, one shared.
    EXPECT_EQ(tree.at("shared"), Value(List{List{false, 2}, List{true, 1}}));
    EXPECT_EQ(tree.at("no_such_field"), Value(List{}));
}

TEST_F(FilterManagerTest, AFieldsOwnInitialCountsAreGivenTheCallersVisibleIds)
{
    std::vector<Ids> given;
    // The initial counts are asked for with the caller's visible ids, and the counted values are
    // added to them: bob's 10 plus his 2 torrents give 12.
    fm().register_tree_field("owner", [&](const Ids& ids) {
        given.push_back(ids);
        return TreeCounts{{Value("nobody"), 0}, {Value("bob"), 10}};
    });
    const Map tree = fm().get_filter_tree(bob);
    EXPECT_EQ(given, (std::vector<Ids>{{shared, bobs}})) << "in order of addition";
    EXPECT_EQ(tree.at("owner"), Value(List{List{"bob", 12}, List{"nobody", 0}}));
    // Without show_zero, the initial "nobody" at 0 is dropped.
    EXPECT_EQ(fm().get_filter_tree(bob, false).at("owner"), Value(List{List{"bob", 12}}));
}

TEST_F(FilterManagerTest, APluginStatusFieldCountsOnlyTheTorrentsItHasAValueFor)
{
    // The plugin knows nothing of Bob's own torrent.
    core->pluginmanager().register_status_field("label", [this](const std::string& id) -> Value {
        // A torrent for which the plugin throws KeyError is counted under no label.
        if (id == bobs) throw KeyError(id);
        return id == alices ? "linux" : "music";
    });
    // "films" comes only from the initial counts, at 0.
    fm().register_tree_field("label", [](const Ids&) { return TreeCounts{{Value("films"), 0}}; });
    fm().register_tree_field("nobodys_field");

    struct TreeCase {
        const char* what;
        CallContext caller;
        bool show_zero;
        Value labels;
    };
    const TreeCase cases[] = {
        {"everyone's", admin, true, List{List{"films", 0}, List{"linux", 1}, List{"music", 1}}},
        {"a user's", bob, true, List{List{"films", 0}, List{"music", 1}}},
        {"a plugin's zero counts stay", admin, false, List{List{"films", 0}, List{"linux", 1}, List{"music", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Map tree = fm().get_filter_tree(c.caller, c.show_zero);
        EXPECT_EQ(tree.at("label"), c.labels);
        EXPECT_EQ(tree.at("nobodys_field"), Value(List{}));
    }
    // Removes the field whose lambda captures the fixture.
    core->pluginmanager().deregister_status_field("label");
}

TEST_F(FilterManagerTest, AKeptTreeIsCountedAgainAfterEveryChangeOfWhatItCounts)
{
    // The trackers give the tracker cases something to change.
    give_trackers();
    // Each change alters some caller's tree; they run in order, each on
    // what the ones before left.
    struct ChangeCase {
        const char* what;
        std::function<void()> change;
    };
    // The cases run in order on the state the earlier ones left, and each must change the admin's
    // or alice's tree.
    const ChangeCase cases[] = {
        {"payload starts moving", [&] { set_rates(alices, 0, 500); }},
        // The engine's own status has no payload moving.
        {"the statuses grow too old to answer from", [&] { loop.advance(TORRENT_STATUS_MAX_AGE + Duration(1)); }},
        {"a torrent is paused",
         [&] {
             tm()[alices].pause();
             // Waits until alices is reported as Paused before the trees are compared.
             ASSERT_TRUE(reaches(alices, "Paused"));
         }},
        {"a tracker fails a torrent", [&] { tm()[bobs].set_tracker_status("Error: timed out"); }},
        {"the trackers are replaced",
         [&] {
             tm()[alices].set_trackers(List{Map{{"url", "http://127.0.0.3:1/announce"}, {"tier", 0}}});
         }},
        {"the engine names another current tracker",
         [&] {
             tm()[alices].set_trackers(List{});
             // With no trackers listed, the host counted must follow the current tracker named in
             // the stored status.
             store_changed_status(alices, [](lt::torrent_status& s) { s.current_tracker = "udp://127.0.0.4:1"; });
         }},
        {"the owner changes", [&] { tm()[bobs].set_owner("alice", admin); }},
        {"a torrent is no longer shared",
         [&] {
             tm()[shared].set_options(Map{{"shared", false}});
         }},
        {"a torrent is added", [&] { add_owned("more", "alice"); }},
        {"a torrent is removed", [&] { ASSERT_TRUE(tm().remove(alices, admin)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Value before_admin(fm().get_filter_tree(admin, false));
        const Value before_alice(fm().get_filter_tree(alice, false));
        c.change();
        const Value admins(fm().get_filter_tree(admin, false));
        const Value alices_tree(fm().get_filter_tree(alice, false));
        // A change that alters neither tree would not show whether a kept tree is counted again.
        EXPECT_TRUE(admins != before_admin || alices_tree != before_alice) << "the change changes no tree";
        // The tree returned after the change must equal one counted from scratch, so a stale kept
        // tree fails here.
        EXPECT_EQ(admins, Value(fresh_tree(admin)));
        EXPECT_EQ(alices_tree, Value(fresh_tree(alice)));
    }
}

TEST_F(FilterManagerTest, ATreeWithAPluginFieldCountsItsValuesAsTheyAreNow)
{
    std::map<std::string, std::string> labels{{alices, "linux"}, {shared, "linux"}, {bobs, "linux"}};
    // The map is captured by reference, so changing an entry changes what the plugin answers.
    core->pluginmanager().register_status_field("label", [&](const std::string& id) -> Value { return labels[id]; });
    fm().register_tree_field("label", [](const Ids&) { return TreeCounts{}; });
    // The initial counts are empty, so only the values the plugin answers are counted.
    EXPECT_EQ(fm().get_filter_tree(admin).at("label"), Value(List{List{"linux", 3}}));
    // Nothing tells the manager of a plugin's values changing.
    labels[bobs] = "music";
    // The new value shows at once, with nothing telling the manager of the change.
    EXPECT_EQ(fm().get_filter_tree(admin).at("label"), Value(List{List{"linux", 2}, List{"music", 1}}));
    core->pluginmanager().deregister_status_field("label");
}

TEST_F(FilterManagerTest, TheCoreRegistersItAsAComponent)
{
    // The registry returns the very instance the Core holds, under the name "FilterManager".
    EXPECT_EQ(&component_registry().get_as<FilterManager>("FilterManager"), &fm());
}

}  // namespace
}  // namespace ostrel::core
