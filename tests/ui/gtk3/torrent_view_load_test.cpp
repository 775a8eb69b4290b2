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

}  // namespace
}  // namespace ostrel::gtkui
