// The torrent list while the daemon loads its saved torrents, and bursts of
// rows large enough to be sorted once rather than placed one by one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

using TorrentViewLoadTest = TorrentViewFixture;

TEST_F(TorrentViewLoadTest, TheDaemonsSavedTorrentsAreListedTogetherOnceItHasLoadedThemAll)
{
    struct Saved {
        int id;
        const char* name;
        double progress;
    };
    const Saved saved[] = {{1, "arch.iso", 10.0}, {2, "gentoo", 20.0}, {3, "mint", 30.0}, {4, "alpine", 40.0}};
    for (const auto& s : saved) {
        torrents[new_id(s.id)] = status(s.name, "Paused", s.id, s.progress);
        daemon.emit("TorrentAddedEvent", List{new_id(s.id), true});
    }
    daemon.emit("TorrentAddedEvent", List{new_id(1), true});
    daemon.emit("TorrentStateChangedEvent", List{new_id(2), "Checking"});
    torrents[new_id(2)].set("state", "Checking");
    torrents.erase(new_id(3));
    daemon.emit("TorrentRemovedEvent", List{new_id(3)});
    // Added by the user during the load: listed at once.
    torrents[new_id(5)] = status("void", "Downloading", 5, 0.0);
    daemon.emit("TorrentAddedEvent", List{new_id(5), false});
    drain();
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"debian.iso", "Fedora", "ubuntu.iso", "void"}));
    // However long the load, a refresh lists none of them.
    refresh();
    EXPECT_EQ(view->liststore()->children().size(), 4u);

    daemon.emit("SessionStartedEvent", List{});
    drain();
    EXPECT_EQ(shown_names(),
              (std::vector<std::string>{"alpine", "arch.iso", "debian.iso", "Fedora", "gentoo", "ubuntu.iso", "void"}));
    EXPECT_EQ(view->liststore()->children().size(), 7u);
    const int state = view->get_column_index("Name").at(0);
    const int progress = view->get_column_index("Progress").at(0);
    struct Expected {
        int id;
        const char* state;
        double progress;
    };
    for (const Expected& e :
         {Expected{1, "Paused", 10.0}, Expected{2, "Checking", 20.0}, Expected{4, "Paused", 40.0}}) {
        const auto row = view->find_row(new_id(e.id));
        ASSERT_TRUE(row) << e.id;
        EXPECT_EQ(cell_text(row, state), e.state) << e.id;
        EXPECT_NEAR(cell_value(row, progress).as_float(), e.progress, 1e-4) << e.id;
        EXPECT_EQ(view->get_torrent_status(new_id(e.id)).at("state"), Value(e.state)) << e.id;
    }

    // Nothing left to list, nothing listed twice.
    daemon.emit("TorrentAddedEvent", List{new_id(4), true});
    daemon.emit("SessionStartedEvent", List{});
    drain();
    EXPECT_EQ(view->liststore()->children().size(), 7u);
}

// The daemon may add torrents between the list's first request and its
// answer, which then leaves them out: their add events list them.
TEST_F(TorrentViewLoadTest, TorrentsAddedWhileTheFirstListIsOnItsWayAreListedOnce)
{
    const auto stopped = component_registry().stop(std::string("TorrentView"));
    drain();
    ASSERT_TRUE(stopped.is_ready());
    std::vector<test::ScriptedDaemon::Call> held;
    daemon.responder = [&](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_torrents_status" && held.empty()) {
            held.push_back(call);
            return std::nullopt;
        }
        return respond(call);
    };
    age_cache();
    const auto started = component_registry().start(std::string("TorrentView"));
    ASSERT_TRUE(loop.run_until([&] { return !held.empty(); }));
    const Value first_list = respond(held.front()).value();

    torrents[new_id(1)] = status("arch.iso", "Downloading", 3, 0.0);
    daemon.emit("TorrentAddedEvent", List{new_id(1), false});
    torrents[new_id(2)] = status("gentoo", "Paused", 4, 0.0);
    daemon.emit("TorrentAddedEvent", List{new_id(2), true});
    daemon.emit("SessionStartedEvent", List{});
    drain();
    held.front().result.resolve(first_list);
    ASSERT_TRUE(loop.run_until([&] { return started.is_ready(); }));
    drain();

    EXPECT_EQ(shown_names(), (std::vector<std::string>{"arch.iso", "debian.iso", "Fedora", "gentoo", "ubuntu.iso"}));
    EXPECT_EQ(view->liststore()->children().size(), 5u);
}

// The states announced while the start-up load's statuses are on their way
// may be newer than the answer: the rows are listed with them. Those
// announced before the request went out are older than its answer.
TEST_F(TorrentViewLoadTest, StatesAnnouncedWhileTheLoadsStatusesAreOnTheirWayAreTheStatesListed)
{
    struct Case {
        int id;
        const char* before_request;  // announced during the load, or none
        const char* answered;        // the state the answer was read with
        const char* after_answer;    // announced before the rows are listed, or none
        const char* listed;
    };
    const Case cases[] = {
        {1, nullptr, "Paused", "Queued", "Queued"},
        {2, "Checking", "Seeding", nullptr, "Seeding"},
        {3, "Checking", "Paused", "Downloading", "Downloading"},
        {4, nullptr, "Paused", nullptr, "Paused"},
    };
    std::vector<test::ScriptedDaemon::Call> held;
    daemon.responder = [&](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
        // The list's request for the loaded torrents; refreshes of the
        // listed rows and the status cache's own requests are answered.
        const bool lists_loaded = call.method == "core.get_torrents_status" && !call.args.at(1).as_list().empty() &&
                                  call.args.at(0).as_map().find_string("id") &&
                                  id_set(call.args.at(0).as_map()).contains(Value(new_id(1)));
        if (lists_loaded) {
            held.push_back(call);
            return std::nullopt;
        }
        return respond(call);
    };
    for (const Case& c : cases) {
        torrents[new_id(c.id)] = status("t" + std::to_string(c.id), "Queued", c.id, 0.0);
        daemon.emit("TorrentAddedEvent", List{new_id(c.id), true});
        if (c.before_request) daemon.emit("TorrentStateChangedEvent", List{new_id(c.id), c.before_request});
    }
    drain();
    age_cache();
    daemon.emit("SessionStartedEvent", List{});
    ASSERT_TRUE(loop.run_until([&] { return !held.empty(); }));
    for (const Case& c : cases) torrents[new_id(c.id)].set("state", c.answered);
    const Value answer = respond(held.front()).value();
    for (const Case& c : cases)
        if (c.after_answer) daemon.emit("TorrentStateChangedEvent", List{new_id(c.id), c.after_answer});
    held.front().result.resolve(answer);
    drain();

    const int state = view->get_column_index("Name").at(0);
    for (const Case& c : cases) {
        const auto row = view->find_row(new_id(c.id));
        ASSERT_TRUE(row) << c.id;
        EXPECT_EQ(std::string(cell_text(row, state)), std::string(c.listed)) << c.id;
        EXPECT_EQ(view->get_torrent_status(new_id(c.id)).at("state"), Value(c.listed)) << c.id;
    }
    EXPECT_EQ(view->liststore()->children().size(), 7u);
}

// A burst with more new rows than listed ones is sorted once with the
// models off the store: the user's sort, the order of rows it finds equal
// and the selection must come through as if the rows had been placed one by
// one.
TEST_F(TorrentViewLoadTest, ALargeBurstKeepsTheSortTheOrderOfEqualRowsAndTheSelection)
{
    const int size = view->get_column_index("Size").at(0);
    view->treeview_sort_model()->set_sort_column(size, Gtk::SORT_DESCENDING);
    drain();
    select({ID_FEDORA, ID_UBUNTU});
    struct Added {
        int id;
        const char* name;
        int size;
    };
    struct Burst {
        std::vector<Added> added;
        std::vector<std::string> names;
    };
    // Every fixture torrent is 1000 bytes.
    const Burst bursts[] = {
        {{{1, "arch", 1000}}, {"debian.iso", "Fedora", "ubuntu.iso", "arch"}},
        {{{2, "big", 5000}, {3, "tie1", 1000}, {4, "small", 10}, {5, "tie2", 1000}, {6, "tie3", 1000}},
         {"big", "debian.iso", "Fedora", "ubuntu.iso", "arch", "tie1", "tie2", "tie3", "small"}},
    };
    for (const Burst& burst : bursts) {
        for (const Added& a : burst.added) {
            Map torrent = status(a.name, "Downloading", a.id, 0.0);
            torrent.set("total_wanted", a.size);
            torrents[new_id(a.id)] = torrent;
            daemon.emit("TorrentAddedEvent", List{new_id(a.id), false});
        }
        drain();
        EXPECT_EQ(shown_names(), burst.names);
        int sort_id = 0;
        Gtk::SortType order = Gtk::SORT_ASCENDING;
        EXPECT_TRUE(view->treeview_sort_model()->get_sort_column_id(sort_id, order));
        EXPECT_EQ(sort_id, size);
        EXPECT_EQ(order, Gtk::SORT_DESCENDING);
        EXPECT_EQ(view->get_selected_torrents(), (std::vector<std::string>{ID_FEDORA, ID_UBUNTU}));
    }
}

// A value its column cannot hold leaves that one cell at its default; the
// row is listed with its other values, whether placed alone or in a burst
// sorted once.
TEST_F(TorrentViewLoadTest, AValueAColumnCannotHoldLeavesOnlyThatCellEmpty)
{
    const int name = view->get_column_index("Name").at(1);
    const int size = view->get_column_index("Size").at(0);
    const int queue = view->get_column_index("#").at(0);
    struct Case {
        const char* label;
        std::vector<int> ids;
    };
    const Case cases[] = {{"alone", {1}}, {"burst", {2, 3, 4, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const int id : c.ids) {
            Map torrent = status("t" + std::to_string(id), "Downloading", id, 0.0);
            torrent.set("total_wanted", "lots");
            torrents[new_id(id)] = torrent;
            daemon.emit("TorrentAddedEvent", List{new_id(id), false});
        }
        drain();
        for (const int id : c.ids) {
            const auto row = view->find_row(new_id(id));
            ASSERT_TRUE(row) << id;
            EXPECT_EQ(std::string(cell_text(row, name)), "t" + std::to_string(id));
            EXPECT_EQ(cell_value(row, queue), Value(id));
            EXPECT_EQ(cell_value(row, size), Value(0));
            EXPECT_TRUE(view->row_shown(row));
        }
    }
}

}  // namespace
}  // namespace ostrel::gtkui
