// The torrent list's periodic refresh over a list longer than its window:
// which rows each refresh asks for, and that what the user sees stays
// current (rows scrolled into view, a sort by changing values, removals).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

constexpr int COUNT = 200;

std::string many_id(int i)
{
    return fmt::format("{:040}", i);
}

std::string many_name(int i)
{
    return fmt::format("t{:03}", i);
}

class TorrentViewRefreshTest : public TorrentViewFixture {
protected:
    TorrentViewRefreshTest()
    {
        torrents.clear();
        for (int i = 0; i < COUNT; ++i) torrents[many_id(i)] = status(many_name(i), "Downloading", i, 0.0);
    }

    void SetUp() override
    {
        TorrentViewFixture::SetUp();
        lay_out();
        Gtk::TreeModel::Path first, last;
        ASSERT_TRUE(view->treeview().get_visible_range(first, last));
        // The tests need rows out of view.
        ASSERT_LT(last.back(), COUNT / 2);
    }

    void lay_out()
    {
        while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    }

    std::vector<test::ScriptedDaemon::Call> list_requests() const
    {
        std::vector<test::ScriptedDaemon::Call> out;
        for (const auto& call : daemon.calls_to("core.get_torrents_status"))
            if (!call.args.at(1).as_list().empty()) out.push_back(call);
        return out;
    }

    // Lets the component's timer refresh the list once the cache is stale;
    // answers the requests it sent.
    std::vector<test::ScriptedDaemon::Call> periodic_refresh()
    {
        const std::size_t before = list_requests().size();
        age_cache();
        EXPECT_TRUE(loop.run_until([&] { return list_requests().size() > before; }));
        drain();
        lay_out();
        const auto all = list_requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    static std::set<std::string> ids_of(const test::ScriptedDaemon::Call& call)
    {
        std::set<std::string> ids;
        const Value* filter_ids = call.args.at(0).as_map().find_string("id");
        if (!filter_ids) return ids;
        for (const Value& id : filter_ids->as_list()) ids.insert(id.as_string());
        return ids;
    }

    static std::vector<std::string> keys_of(const test::ScriptedDaemon::Call& call)
    {
        std::vector<std::string> keys;
        for (const Value& key : call.args.at(1).as_list()) keys.push_back(key.as_string());
        return keys;
    }

    // The ids of the rows the view shows now, in view order.
    std::vector<std::string> ids_in_view()
    {
        Gtk::TreeModel::Path first, last;
        std::vector<std::string> ids;
        if (!view->treeview().get_visible_range(first, last)) return ids;
        for (int i = first.back(); i <= last.back(); ++i) {
            Gtk::TreeModel::Path path;
            path.push_back(i);
            ids.push_back(view->row_id(view->store_iter(path)));
        }
        return ids;
    }

    // Scrolls as the user does, through the view's scroll bar.
    void scroll_to(const std::string& id)
    {
        Gdk::Rectangle area;
        view->treeview().get_background_area(view_path(id), *view->treeview().get_column(0), area);
        const auto adjustment = view->treeview().get_vadjustment();
        adjustment->set_value(adjustment->get_value() + area.get_y());
        lay_out();
        ASSERT_EQ(std::ranges::count(ids_in_view(), id), 1);
    }

    double progress_cell(const std::string& id)
    {
        return cell_value(view->find_row(id), view->get_column_index("Progress").at(0)).as_float();
    }
};

TEST_F(TorrentViewRefreshTest, PeriodicRefreshesAskForTheRowsInViewAndTheSelectedWithEveryRowNowAndThen)
{
    const std::string out_of_view = many_id(COUNT - 1);
    select({many_id(0), out_of_view});
    const std::vector<std::string> in_view = ids_in_view();
    ASSERT_EQ(in_view.front(), many_id(0));
    std::set<std::string> expected(in_view.begin(), in_view.end());
    expected.insert(out_of_view);
    std::set<std::string> every_row;
    for (const auto& [id, _] : torrents) every_row.insert(id);

    // Every FULL_REFRESH_EVERY-th periodic refresh asks for every row.
    const unsigned every = TorrentView::FULL_REFRESH_EVERY;
    std::vector<unsigned> full_turns;
    for (unsigned turn = 0; turn < 3 * every; ++turn) {
        const auto sent = periodic_refresh();
        // Sorted by name: nothing else to ask for.
        ASSERT_EQ(sent.size(), 1u) << "turn " << turn;
        const auto ids = ids_of(sent[0]);
        if (ids == every_row)
            full_turns.push_back(turn);
        else
            EXPECT_EQ(ids, expected) << "turn " << turn;
        EXPECT_EQ(keys_of(sent[0]), keys_of(list_requests().front())) << "turn " << turn;
    }
    ASSERT_EQ(full_turns.size(), 3u);
    EXPECT_EQ(full_turns[1] - full_turns[0], every);
    EXPECT_EQ(full_turns[2] - full_turns[1], every);

    // Asked for on demand (a filter chosen, a torrent removed): every row
    // (the status cache leaves out those it holds fresh).
    const std::size_t before = list_requests().size();
    age_cache();
    const auto done = view->update(false);
    ASSERT_TRUE(loop.run_until([&] { return done.is_ready(); }));
    const auto all = list_requests();
    std::set<std::string> asked;
    for (std::size_t i = before; i < all.size(); ++i) asked.merge(ids_of(all[i]));
    EXPECT_EQ(asked, every_row);
}

// A filter decides which rows show, so every refresh reaches the daemon with
// it, whatever the view shows.
TEST_F(TorrentViewRefreshTest, UnderAFilterEveryPeriodicRefreshSendsTheFilter)
{
    torrents[many_id(150)].set("state", "Paused");
    torrents[many_id(3)].set("state", "Paused");
    view->set_filter(Map{{"state", List{"Paused"}}});
    ASSERT_TRUE(loop.run_until([&] { return shown_names() == std::vector<std::string>{"t003", "t150"}; }));
    for (int turn = 0; turn < 3; ++turn) {
        torrents[many_id(150 + turn)].set("state", "Paused");
        const auto sent = periodic_refresh();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].args.at(0).as_map(), (Map{{"state", List{"Paused"}}}));
        EXPECT_EQ(shown_names().size(), static_cast<std::size_t>(turn + 2));
    }
}

TEST_F(TorrentViewRefreshTest, ARowScrolledIntoViewShowsItsCurrentValues)
{
    const std::string far = many_id(150);
    periodic_refresh();  // the refresh of every row
    torrents[far].set("progress", 64.0);
    periodic_refresh();
    EXPECT_EQ(progress_cell(far), 0.0);

    age_cache();
    scroll_to(far);
    ASSERT_TRUE(loop.run_until([&] { return progress_cell(far) == 64.0f; }));
    EXPECT_EQ(view->get_torrent_status(far).at("progress"), Value(64.0));

    // Scrolled in, its changes come with every periodic refresh.
    torrents[far].set("progress", 65.0);
    periodic_refresh();
    EXPECT_EQ(progress_cell(far), 65.0);
}

// Sorted by a column whose values change with no event, each refresh asks
// every row for that column alone, so a row out of view moves into place.
TEST_F(TorrentViewRefreshTest, SortedByAChangingColumnARowOutOfViewMovesIntoPlace)
{
    struct Case {
        const char* column;
        std::string key;
        Value others;
        Value first;
        Gtk::SortType order;
        int row;
    };
    const Case cases[] = {
        {"Down Speed", "download_payload_rate", Value(0), Value(5000), Gtk::SORT_DESCENDING, 150},
        {"Up Speed", "upload_payload_rate", Value(0), Value(7000), Gtk::SORT_DESCENDING, 120},
        {"Progress", "progress", Value(10.0), Value(99.5), Gtk::SORT_DESCENDING, 170},
        // 0 (no estimate) sorts first.
        {"ETA", "eta", Value(100), Value(0), Gtk::SORT_ASCENDING, 180},
    };
    periodic_refresh();  // the refresh of every row
    for (const auto& c : cases) {
        for (auto& [id, torrent] : torrents) torrent.set(c.key, c.others);
        const auto done = view->update(false);
        age_cache();
        ASSERT_TRUE(loop.run_until([&] { return done.is_ready(); }));
        view->treeview_sort_model()->set_sort_column(view->get_column_index(c.column).at(0), c.order);
        view->treeview().scroll_to_point(0, 0);
        lay_out();
        drain();
        ASSERT_NE(ids_in_view().front(), many_id(c.row)) << c.column;

        torrents[many_id(c.row)].set(c.key, c.first);
        const auto sent = periodic_refresh();
        ASSERT_EQ(sent.size(), 2u) << c.column;
        // The rows in view were asked for every key just before.
        auto asked = ids_of(sent[0]);
        asked.merge(ids_of(sent[1]));
        EXPECT_EQ(asked.size(), static_cast<std::size_t>(COUNT)) << c.column;
        EXPECT_EQ(keys_of(sent[1]), std::vector<std::string>{c.key}) << c.column;
        EXPECT_EQ(ids_in_view().front(), many_id(c.row)) << c.column;
    }
}

TEST_F(TorrentViewRefreshTest, ARemovedTorrentLeavesTheListAndItsStatus)
{
    const std::string gone = many_id(2);
    periodic_refresh();
    torrents.erase(gone);
    daemon.emit("TorrentRemovedEvent", List{gone});
    drain();
    EXPECT_FALSE(view->find_row(gone));
    EXPECT_TRUE(view->get_torrent_status(gone).empty());
    const auto visible = view->get_visible_torrents();
    EXPECT_EQ(std::count(visible.begin(), visible.end(), gone), 0);
    EXPECT_EQ(visible.size(), static_cast<std::size_t>(COUNT - 1));
    for (unsigned turn = 0; turn < TorrentView::FULL_REFRESH_EVERY; ++turn) periodic_refresh();
    EXPECT_EQ(std::ranges::count(ids_in_view(), gone), 0);
    EXPECT_EQ(shown_names().size(), static_cast<std::size_t>(COUNT - 1));
}

}  // namespace
}  // namespace ostrel::gtkui
