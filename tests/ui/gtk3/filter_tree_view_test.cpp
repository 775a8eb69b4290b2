/*
 * Tests the sidebar's filter tree against a scripted daemon whose core.get_filter_tree answer is
 * computed from the fixture's torrents, per state, tracker host and owner. The answer honours the
 * show-zero flag and the hidden categories, and hold_tree can withhold it so the tree keeps its
 * initial fixed layout. Tests drive the component through registry start and stop, the View menu's
 * check items, selections and synthesized button presses. They then read the filter model back as
 * text lines or inspect rows, renderers and the torrent list's filter. Most checks follow drain(),
 * so that queued answers and callbacks have run first.
 */
#include "ostrel/ui/gtk3/filter_tree_view.hpp"

#include <gtest/gtest.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/menuitem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/sidebar.hpp"
#include "ostrel/ui/services/tracker_icons.hpp"
#include "ostrel/wire/constants.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// Host names sorted so that the Debian host comes before the Ubuntu host in the map-ordered answer
// below.
const std::string UBUNTU_TRACKER = "tracker.ubuntu.com";
const std::string DEBIAN_TRACKER = "bttracker.debian.org";

// The sidebar and its filter tree beside the torrent list, over a daemon
// that counts the fixture's torrents as the daemon's filter manager does.
class FilterTreeViewTest : public TorrentViewFixture {
protected:
    // Each torrent gets a tracker host. Ubuntu's download rate of 1000 makes it the one torrent
    // counted as Active. Fedora's empty host is the value the tree labels "None".
    FilterTreeViewTest()
    {
        torrents[ID_UBUNTU].set("tracker_host", UBUNTU_TRACKER);
        torrents[ID_UBUNTU].set("download_payload_rate", 1000);
        torrents[ID_DEBIAN].set("tracker_host", DEBIAN_TRACKER);
        torrents[ID_FEDORA].set("tracker_host", "");
    }

    // The torrent list fixture's start, with the sidebar and the filter tree
    // built before the first show, as the program builds them.
    void SetUp() override
    {
        // Installed before the base SetUp, so the first request sent by start_tree already comes
        // here. Argument 0 is the show-zero flag and argument 1 the list of hidden categories.
        // Returning no value while hold_tree is set leaves the call unanswered; a test can still
        // resolve it later through the recorded call's result. Every other method goes to the base
        // fixture.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_filter_tree") {
                if (hold_tree) return std::nullopt;
                return filter_tree(call.args.at(0).as_bool(), call.args.at(1).as_list());
            }
            return respond(call);
        };
        TorrentViewFixture::SetUp();
        // Started only after the base SetUp, once before_first_show has made the sidebar and tree
        // parts.
        start_tree();
    }

    void before_first_show() override
    {
        sidebar.make(parts);
        tree.make(parts);
    }

    // Pending callbacks are drained while the parts still exist. The tree is then released before
    // the sidebar, the reverse of the order in which they were made.
    void TearDown() override
    {
        drain();
        tree.reset();
        sidebar.reset();
        TorrentViewFixture::TearDown();
    }

    // The registry returns a pending result. Draining lets the component's startup work finish
    // before the result is required to be ready.
    void start_tree()
    {
        const auto started = component_registry().start(std::string("FilterTreeView"));
        drain();
        ASSERT_TRUE(started.is_ready());
    }

    void stop_tree()
    {
        const auto stopped = component_registry().stop(std::string("FilterTreeView"));
        drain();
        ASSERT_TRUE(stopped.is_ready());
    }

    // The counts of the daemon's filter manager for the fixture's torrents.
    Value filter_tree(bool show_zero, const List& hide) const
    {
        const auto hidden = [&](const std::string& field) {
            return std::find(hide.begin(), hide.end(), Value(field)) != hide.end();
        };
        std::map<std::string, std::map<std::string, int>> counts;
        counts["state"]["All"] = static_cast<int>(torrents.size());
        counts["state"]["Active"] = 0;
        // Every known state starts at zero, so with show_zero on each of them is sent even with no
        // torrent in it.
        for (const auto state : TORRENT_STATE) counts["state"][std::string(state)] = 0;
        counts["tracker_host"]["All"] = static_cast<int>(torrents.size());
        counts["tracker_host"]["Error"] = 0;
        counts["owner"][""] = 0;
        for (const auto& [id, t] : torrents) {
            ++counts["state"][t.at("state").as_string()];
            if (t.at("download_payload_rate").as_int() > 0 || t.at("upload_payload_rate").as_int() > 0)
                ++counts["state"]["Active"];
            ++counts["tracker_host"][t.at("tracker_host").as_string()];
            ++counts["owner"][t.at("owner").as_string()];
        }
        Map answer;
        // States are listed as All, Active, then TORRENT_STATE's order. The other fields follow
        // the std::map key order, which puts "" first.
        for (const std::string field : {"state", "tracker_host", "owner"}) {
            if (hidden(field)) continue;
            List pairs;
            const auto add = [&](const std::string& value) {
                const int count = counts[field][value];
                // "All" is always sent, even at a count of 0. Any other value with a zero count is
                // dropped unless show_zero is set.
                if (show_zero || count > 0 || value == "All") pairs.emplace_back(List{value, count});
            };
            if (field == "state") {
                add("All");
                add("Active");
                for (const auto state : TORRENT_STATE) add(std::string(state));
            } else {
                for (const auto& [value, _] : counts[field]) add(value);
            }
            answer.set(field, pairs);
        }
        for (const auto& [field, pairs] : plugin_categories) answer.set(field, pairs);
        return Value(answer);
    }

    const FilterTreeColumns& cols() const { return FilterTreeView::columns(); }

    // Throws rather than dereferencing a missing row, so an absent row fails the test with its
    // category and value in the message.
    bool has_image(const std::string& category, const std::string& value) const
    {
        const auto row = tree->find_row(category, value);
        if (!row) throw std::runtime_error("no row " + category + " " + value);
        const Glib::RefPtr<Gdk::Pixbuf> image = (*row)[cols().image];
        return bool(image);
    }

    // What the tree view shows: header labels, and below them each shown
    // filter row as "  <label> <count>".
    std::vector<std::string> shown_tree() const
    {
        std::vector<std::string> lines;
        for (const auto& header : tree->model_filter()->children()) {
            lines.push_back(Glib::ustring(header[cols().label]));
            for (const auto& row : header.children())
                lines.push_back("  " + Glib::ustring(row[cols().label]) + " " + std::to_string(int(row[cols().count])));
        }
        return lines;
    }

    bool shown(const std::vector<std::string>& lines, const std::string& line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The tree view shows the filter model, so store paths must be converted. A row the filter
    // hides converts to an empty path, which select() rejects.
    Gtk::TreeModel::Path view_path(const Gtk::TreeModel::iterator& store_row) const
    {
        if (!store_row) throw std::runtime_error("no such row in the store");
        return tree->model_filter()->convert_child_path_to_path(tree->treestore()->get_path(store_row));
    }
    Gtk::TreeModel::Path row_path(const std::string& category, const std::string& value) const
    {
        return view_path(tree->find_row(category, value));
    }
    Gtk::TreeModel::Path header_path(const std::string& category) const
    {
        return view_path(tree->find_header(category));
    }

    // An empty path here means the row is hidden or missing. That would otherwise select nothing
    // without any error.
    void select(const Gtk::TreeModel::Path& path)
    {
        ASSERT_FALSE(path.empty());
        tree->treeview().get_selection()->select(path);
        drain();
    }

    // (category, value) of the selected row; empty when none is.
    std::pair<std::string, std::string> selected_row() const
    {
        const auto row = tree->treeview().get_selection()->get_selected();
        if (!row) return {};
        return {Glib::ustring((*row)[cols().cat]), Glib::ustring((*row)[cols().value])};
    }

    // Cell areas only have a height once the view is realized and laid out. click() aims at the
    // middle of a cell area, so it needs this first. Waits at most 10 units of loop time.
    void wait_for_layout()
    {
        ASSERT_TRUE(loop.run_until(
            [&] {
                Gdk::Rectangle area;
                tree->treeview().get_cell_area(header_path("state"), *tree->treeview().get_column(0), area);
                return tree->treeview().get_realized() && area.get_height() > 0;
            },
            Duration(10)));
    }

    // A press of `button` in the middle of the row at `path`.
    bool click(const Gtk::TreeModel::Path& path, unsigned button)
    {
        auto& view = tree->treeview();
        Gdk::Rectangle area;
        view.get_cell_area(path, *view.get_column(0), area);
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        event->button.window = GDK_WINDOW(g_object_ref(view.get_bin_window()->gobj()));
        event->button.button = button;
        event->button.x = area.get_x() + area.get_width() / 2.0;
        event->button.y = area.get_y() + area.get_height() / 2.0;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        const bool handled = tree->on_button_press(event->button);
        gdk_event_free(event);
        return handled;
    }

    // Underscores are removed so that mnemonic labels such as "_Pause All" match plain text.
    // Throws when no item has that label.
    Gtk::MenuItem& menu_item(const std::string& label)
    {
        for (auto* child : tree->menu().get_children()) {
            auto* item = dynamic_cast<Gtk::MenuItem*>(child);
            if (!item) continue;
            std::string text = item->get_label();
            std::erase(text, '_');
            if (text == label) return *item;
        }
        throw std::runtime_error("no menu item " + label);
    }

    // Asks for an answer at once instead of waiting for the periodic refresh.
    void refresh_tree()
    {
        tree->update();
        drain();
    }

    // Returns the arguments of the newest request as [show_zero, hidden categories]. It requires
    // at least one request to have been made.
    List last_tree_request() const { return daemon.calls_to("core.get_filter_tree").back().args; }

    template <typename T>
    T& main_widget(const std::string& id)
    {
        return *builder_widget<T>(main_window->get_builder(), id);
    }

    // When set, get_filter_tree calls go unanswered; see SetUp.
    bool hold_tree = false;
    // Category name mapped to a list of [value, count] pairs, copied into every answer after the
    // built-in categories.
    Map plugin_categories;
    OwnedPart<SideBar> sidebar{parts.sidebar};
    OwnedPart<FilterTreeView> tree{parts.filtertreeview};
};

// The hold is set in the constructor, so even the first request made during SetUp gets no answer.
class FilterTreeFixedTreeTest : public FilterTreeViewTest {
protected:
    FilterTreeFixedTreeTest() { hold_tree = true; }
};

TEST_F(FilterTreeFixedTreeTest, StartFillsTheFixedTreeBeforeAnyAnswer)
{
    // Exactly one request has gone out, yet the tree is already filled with fixed rows at count 0.
    // Their labels come from the tree, not from the daemon: "None" for the empty host, "Admin" for
    // localclient and "No Owner" for the empty owner.
    ASSERT_EQ(daemon.calls_to("core.get_filter_tree").size(), 1u);
    EXPECT_EQ(shown_tree(), (std::vector<std::string>{
                                "States",
                                "  All 0",
                                "  Active 0",
                                "  Allocating 0",
                                "  Checking 0",
                                "  Downloading 0",
                                "  Seeding 0",
                                "  Paused 0",
                                "  Error 0",
                                "  Queued 0",
                                "  Moving 0",
                                "Trackers",
                                "  All 0",
                                "  Error 0",
                                "  None 0",
                                "Owner",
                                "  Admin 0",
                                "  No Owner 0",
                            }));
    const auto header = tree->find_header("tracker_host");
    // Header rows carry "cat" in the cat column and their category name as the value.
    EXPECT_EQ(Glib::ustring((*header)[cols().cat]), "cat");
    EXPECT_EQ(Glib::ustring((*header)[cols().value]), "tracker_host");
    EXPECT_EQ(Glib::ustring((*tree->find_row("owner", "localclient"))[cols().value]), "localclient");
    // Before any answer nothing is selected and the torrent list has no filter at all.
    EXPECT_EQ(selected_row(), (std::pair<std::string, std::string>{}));
    EXPECT_FALSE(view->filter());

    // Rows whose image files exist show them; owners never have one.
    for (const char* state : {"Downloading", "Seeding", "Paused", "Checking", "Queued", "Error"})
        EXPECT_TRUE(has_image("state", state)) << state;
    EXPECT_FALSE(has_image("owner", ""));
    EXPECT_FALSE(has_image("tracker_host", ""));
}

// An install without some images shows those rows without one.
TEST_F(FilterTreeFixedTreeTest, MissingImageFilesLeaveRowsWithoutImages)
{
    // This data directory holds only the seeding image. The environment variable is set before the
    // restart, so the tree loads its images from there. It is restored right after, so later tests
    // see the usual directory again.
    test::TempDir data;
    const auto pixmaps = data.path() / "ui" / "data" / "pixmaps";
    std::filesystem::create_directories(pixmaps);
    std::filesystem::copy_file(get_pixmap("seeding16.png"), pixmaps / "seeding16.png");
    const char* before = std::getenv("OSTREL_DATA_DIR");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("OSTREL_DATA_DIR", data.path().c_str(), 1);
    stop_tree();
    start_tree();
    if (saved)
        setenv("OSTREL_DATA_DIR", saved->c_str(), 1);
    else
        unsetenv("OSTREL_DATA_DIR");

    EXPECT_TRUE(has_image("state", "Seeding"));
    for (const auto& [category, value] : std::vector<std::pair<std::string, std::string>>{
             {"state", "All"}, {"state", "Downloading"}, {"state", "Paused"}, {"tracker_host", "All"}})
        EXPECT_FALSE(has_image(category, value)) << category << " " << value;
}

TEST_F(FilterTreeViewTest, AnswerSetsCountsExpandsAndSelectsAll)
{
    // The first request uses the default options: no zero counts and no hidden categories.
    EXPECT_EQ(last_tree_request(), (List{false, List{}}));
    EXPECT_EQ(shown_tree(), (std::vector<std::string>{
                                "States",
                                "  All 3",
                                "  Active 1",
                                "  Downloading 1",
                                "  Seeding 1",
                                "  Paused 1",
                                "Trackers",
                                "  All 3",
                                "  None 1",
                                "  " + DEBIAN_TRACKER + " 1",
                                "  " + UBUNTU_TRACKER + " 1",
                                "Owner",
                                "  alice 3",
                            }));
    for (const char* category : {"state", "tracker_host", "owner"})
        EXPECT_TRUE(tree->treeview().row_expanded(header_path(category))) << category;
    EXPECT_EQ(selected_row(), (std::pair<std::string, std::string>{"state", "All"}));
    // Selecting "All" sets an empty filter, which differs from having no filter at all.
    ASSERT_TRUE(view->filter());
    EXPECT_TRUE(view->filter()->empty());

    // Every 2 s while started.
    const auto asked = daemon.calls_to("core.get_filter_tree").size();
    // Moving Fedora to a second owner splits alice's 3 into 2 and 1 on the next timed request.
    torrents[ID_FEDORA].set("owner", "bob");
    loop.advance(Duration(2));
    drain();
    EXPECT_EQ(daemon.calls_to("core.get_filter_tree").size(), asked + 1);
    EXPECT_TRUE(shown(shown_tree(), "  alice 2"));
    EXPECT_TRUE(shown(shown_tree(), "  bob 1"));
}

// With zero hits off the daemon leaves out empty values: their rows hide,
// and come back in their place once a torrent is counted there.
TEST_F(FilterTreeViewTest, ZeroCountRowsHideAndComeBack)
{
    // With Debian moved from Paused to Queued, Paused drops to 0 and the daemon stops sending it.
    // Its row hides and a Queued row appears.
    torrents[ID_DEBIAN].set("state", "Queued");
    refresh_tree();
    auto lines = shown_tree();
    EXPECT_FALSE(shown(lines, "  Paused 0"));
    EXPECT_FALSE(shown(lines, "  Paused 1"));
    EXPECT_TRUE(shown(lines, "  Queued 1"));

    torrents[ID_DEBIAN].set("state", "Paused");
    refresh_tree();
    lines = shown_tree();
    // The returning Paused row lands in its usual place right after Seeding, not at the end of the
    // category.
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 6),
        (std::vector<std::string>{"States", "  All 3", "  Active 1", "  Downloading 1", "  Seeding 1", "  Paused 1"}));
    EXPECT_FALSE(shown(lines, "  Queued 0"));

    // Ticking the option is saved to the config and sent with the next request as true.
    main_widget<Gtk::CheckMenuItem>("sidebar_show_zero").set_active(true);
    drain();
    EXPECT_EQ(gtkui_config()->get("sidebar_show_zero"), Value(true));
    EXPECT_EQ(last_tree_request(), (List{true, List{}}));
    lines = shown_tree();
    for (const char* line : {"  Queued 0", "  Allocating 0", "  Moving 0", "  Error 0", "  No Owner 0"})
        EXPECT_TRUE(shown(lines, line)) << line;

    // With nobody in any state "All" stays.
    torrents.clear();
    // With no torrents and zero hits off, States keeps only "All 0". Trackers therefore follows
    // directly as the third line.
    main_widget<Gtk::CheckMenuItem>("sidebar_show_zero").set_active(false);
    drain();
    lines = shown_tree();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"States", "  All 0", "Trackers"}));
}

TEST_F(FilterTreeViewTest, CategoryOptionsHideTheirHeaderAndRows)
{
    struct Case {
        const char* item;
        const char* category;
        const char* header;
        const char* row;
    };
    const Case cases[] = {
        {"sidebar_show_trackers", "tracker_host", "Trackers", "  None 1"},
        {"sidebar_show_owners", "owner", "Owner", "  alice 3"},
    };
    // Unticking an option puts its category in the request's hidden list and removes both the
    // header and its rows. Ticking it again brings them back, while States is unaffected either
    // way.
    for (const Case& c : cases) {
        auto& item = main_widget<Gtk::CheckMenuItem>(c.item);
        item.set_active(false);
        drain();
        EXPECT_EQ(gtkui_config()->get(c.item), Value(false)) << c.item;
        EXPECT_EQ(last_tree_request(), (List{false, List{c.category}})) << c.item;
        auto lines = shown_tree();
        EXPECT_FALSE(shown(lines, c.header)) << c.item;
        EXPECT_FALSE(shown(lines, c.row)) << c.item;
        EXPECT_TRUE(shown(lines, "States")) << c.item;

        item.set_active(true);
        drain();
        lines = shown_tree();
        EXPECT_TRUE(shown(lines, c.header)) << c.item;
        EXPECT_TRUE(shown(lines, c.row)) << c.item;
    }
}

TEST_F(FilterTreeViewTest, APluginCategoryGetsAHeaderWhileTheDaemonSendsIt)
{
    // A category outside the built-in three is appended as a new header after them. Its empty
    // value is labelled "No Label".
    plugin_categories.set("label", List{List{"", 2}, List{"linux", 1}});
    refresh_tree();
    auto lines = shown_tree();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"Labels", "  No Label 2", "  linux 1"}));

    // A value the daemon no longer sends loses its row. When the whole category is left out, its
    // header goes too.
    plugin_categories.set("label", List{List{"linux", 3}});
    refresh_tree();
    lines = shown_tree();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"Labels", "  linux 3"}));

    plugin_categories = Map{};
    refresh_tree();
    EXPECT_FALSE(shown(shown_tree(), "Labels"));
}

TEST_F(FilterTreeViewTest, SelectingARowFiltersTheTorrentList)
{
    struct Case {
        std::string category;
        std::optional<std::string> value;  // none: the category's header
        Map filter;
    };
    const std::vector<Case> cases = {
        {"state", "Paused", Map{{"state", List{"Paused"}}}},
        {"tracker_host", UBUNTU_TRACKER, Map{{"tracker_host", List{UBUNTU_TRACKER}}}},
        {"tracker_host", "", Map{{"tracker_host", List{""}}}},
        {"owner", "alice", Map{{"owner", List{"alice"}}}},
        {"state", "All", Map{}},
        {"tracker_host", "All", Map{}},
        {"owner", std::nullopt, Map{}},
    };
    // Each case first selects Seeding, so there is a filter for the case to replace. "All" rows
    // and a category's header both clear it to an empty map. The empty tracker host filters on ""
    // itself.
    for (const Case& c : cases) {
        select(row_path("state", "Seeding"));
        ASSERT_EQ(view->filter(), (Map{{"state", List{"Seeding"}}}));
        select(c.value ? row_path(c.category, *c.value) : header_path(c.category));
        EXPECT_EQ(view->filter(), c.filter) << c.category << " " << c.value.value_or("(header)");
    }

    select(row_path("state", "Paused"));
    // The list applies the filter on its own schedule, so the test waits until only the paused
    // torrent remains.
    ASSERT_TRUE(loop.run_until([&] { return shown_names() == std::vector<std::string>{"debian.iso"}; }));
}

TEST_F(FilterTreeViewTest, HeaderClicksCollapseAndExpandAndReselect)
{
    wait_for_layout();
    select(row_path("state", "Paused"));
    const auto states = header_path("state");

    // A left click on a header is claimed by the tree and toggles its expansion. Collapsing hides
    // the selected Paused row but keeps its filter.
    EXPECT_TRUE(click(states, 1));
    EXPECT_FALSE(tree->treeview().row_expanded(states));
    EXPECT_EQ(view->filter(), (Map{{"state", List{"Paused"}}}));

    // Expanding again restores the earlier selection rather than selecting anything new.
    EXPECT_TRUE(click(states, 1));
    drain();
    EXPECT_TRUE(tree->treeview().row_expanded(states));
    EXPECT_EQ(selected_row(), (std::pair<std::string, std::string>{"state", "Paused"}));
    EXPECT_EQ(view->filter(), (Map{{"state", List{"Paused"}}}));

    // Left clicks on filter rows are the tree view's own.
    EXPECT_FALSE(click(row_path("state", "Seeding"), 1));
}

TEST_F(FilterTreeViewTest, RightClickMenuIsLiveOnlyForRowsWithTorrents)
{
    // Zero counts are switched on so that a Queued row with count 0 exists to be clicked.
    main_widget<Gtk::CheckMenuItem>("sidebar_show_zero").set_active(true);
    drain();
    wait_for_layout();
    struct Case {
        const char* what;
        std::function<Gtk::TreeModel::Path()> path;
        bool handled;
        bool sensitive;
    };
    // Every right click opens the menu, but its items are sensitive only for a filter row with at
    // least one torrent. The tree claims the press only on a header. On a row it leaves the press
    // to the tree view.
    const Case cases[] = {
        {"zero count", [&] { return row_path("state", "Queued"); }, false, false},
        {"counted", [&] { return row_path("state", "Paused"); }, false, true},
        {"header", [&] { return header_path("state"); }, true, false},
        {"counted owner", [&] { return row_path("owner", "alice"); }, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(click(c.path(), 3), c.handled) << c.what;
        EXPECT_TRUE(tree->menu().get_visible()) << c.what;
        for (auto* item : tree->menu().get_children())
            EXPECT_EQ(item->get_sensitive(), c.sensitive) << c.what << ": " << item->get_name();
        tree->menu().popdown();
        drain();
    }
}

// The menu acts on every torrent the list shows.
TEST_F(FilterTreeViewTest, MenuActionsSelectAndActOnTheListedTorrents)
{
    // With no filter set, Select All selects all three torrents.
    menu_item("Select All").activate();
    EXPECT_EQ(view->get_selected_torrents(), (std::vector<std::string>{ID_DEBIAN, ID_FEDORA, ID_UBUNTU}));

    view->treeview().get_selection()->unselect_all();
    // Nothing is selected here, yet Pause All still sends every listed torrent in a single call.
    menu_item("Pause All").activate();
    drain();
    ASSERT_EQ(daemon.calls_to("core.pause_torrents").size(), 1u);
    EXPECT_EQ(daemon.calls_to("core.pause_torrents").at(0).args, (List{List{ID_DEBIAN, ID_FEDORA, ID_UBUNTU}}));

    // Once the list is narrowed to Downloading, Resume All sends only the one torrent the list
    // shows.
    select(row_path("state", "Downloading"));
    ASSERT_TRUE(loop.run_until([&] { return shown_names() == std::vector<std::string>{"ubuntu.iso"}; }));
    menu_item("Resume All").activate();
    drain();
    ASSERT_EQ(daemon.calls_to("core.resume_torrents").size(), 1u);
    EXPECT_EQ(daemon.calls_to("core.resume_torrents").at(0).args, (List{List{ID_UBUNTU}}));
}

TEST_F(FilterTreeViewTest, HidingTheSidebarShowsAllTorrentsAgain)
{
    struct Case {
        const char* how;
        std::function<void()> hide;
        bool collapse_states = false;
    };
    // The sidebar is hidden either directly or through the View menu item. The third case first
    // collapses States, so the selected row is already hidden when the sidebar goes.
    const Case cases[] = {
        {"the sidebar", [&] { sidebar->visible(false); }},
        {"the View menu", [&] { main_widget<Gtk::CheckMenuItem>("menuitem_sidebar").set_active(false); }},
        {"collapsed states", [&] { sidebar->visible(false); }, true},
    };
    wait_for_layout();
    for (const Case& c : cases) {
        select(row_path("state", "Paused"));
        ASSERT_EQ(view->filter(), (Map{{"state", List{"Paused"}}}));
        if (c.collapse_states) {
            ASSERT_TRUE(click(header_path("state"), 1));
        }
        // Hiding clears the filter to empty and selects "All", so the list again shows every
        // torrent.
        c.hide();
        drain();
        ASSERT_TRUE(view->filter()) << c.how;
        EXPECT_TRUE(view->filter()->empty()) << c.how;
        EXPECT_EQ(selected_row(), (std::pair<std::string, std::string>{"state", "All"})) << c.how;
        // Both ways of hiding are undone each round, so the next case starts with a visible,
        // laid-out sidebar.
        sidebar->visible(true);
        main_widget<Gtk::CheckMenuItem>("menuitem_sidebar").set_active(true);
        wait_for_layout();
    }
}

// Host and owner names come from the daemon and are shown as text.
TEST_F(FilterTreeViewTest, NamesFromTheDaemonAreNotMarkup)
{
    // A name containing markup characters. The label renderer must show it exactly as sent, which
    // would not happen if it were parsed as markup.
    const std::string owner = "<i>eve</i> & co";
    torrents[ID_FEDORA].set("owner", owner);
    refresh_tree();
    auto* column = tree->treeview().get_column(0);
    // Fills the column's renderers for this row: the second holds the label and the third holds
    // the count.
    column->cell_set_cell_data(tree->model_filter(), tree->model_filter()->get_iter(row_path("owner", owner)), false,
                               false);
    const auto cells = column->get_cells();
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(static_cast<Gtk::CellRendererText*>(cells[1])->property_text().get_value(), owner);
    EXPECT_EQ(static_cast<Gtk::CellRendererText*>(cells[2])->property_text().get_value(), "1");
    EXPECT_TRUE(cells[2]->get_visible());

    // For a header the same renderers show the category title, and the count renderer is hidden.
    column->cell_set_cell_data(tree->model_filter(), tree->model_filter()->get_iter(header_path("owner")), false,
                               false);
    EXPECT_EQ(static_cast<Gtk::CellRendererText*>(cells[1])->property_text().get_value(), "Owner");
    EXPECT_FALSE(cells[2]->get_visible());
}

TEST_F(FilterTreeViewTest, TrackerRowsShowTheCachedIcon)
{
    test::TempDir icons_dir;
    // A 32×32 icon is saved under the host's name. The row is expected to show it reduced to 16
    // pixels wide.
    Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 32, 32)
        ->save((icons_dir.path() / (UBUNTU_TRACKER + ".png")).string(), "png");
    OwnedPart<ui::TrackerIcons> icons{parts.tracker_icons};
    icons.make(icons_dir.path());
    // Not a host name: answered with no icon, without any network access.
    torrents[ID_DEBIAN].set("tracker_host", "not a host!");
    // A restart makes the tree use the icons part just made.
    stop_tree();
    start_tree();

    const Glib::RefPtr<Gdk::Pixbuf> image = (*tree->find_row("tracker_host", UBUNTU_TRACKER))[cols().image];
    ASSERT_TRUE(image);
    EXPECT_EQ(image->get_width(), 16);
    EXPECT_FALSE(has_image("tracker_host", "not a host!"));
    // The tree is stopped while the icons part, local to this test, still exists.
    drain();
    stop_tree();
}

// An answer that arrives after the stop finds no rows to update.
TEST_F(FilterTreeFixedTreeTest, StopClearsTheTreeAndLateAnswersAreDropped)
{
    // Stopping empties the store of both headers and rows.
    stop_tree();
    EXPECT_EQ(tree->treestore()->children().size(), 0u);
    auto call = daemon.calls_to("core.get_filter_tree").at(0);
    // The request held since start is answered now. The stopped tree must ignore the answer and
    // stay empty.
    Pending<Value>(call.result).resolve(filter_tree(false, List{}));
    drain();
    EXPECT_EQ(tree->treestore()->children().size(), 0u);

    // The View menu's options ask for an update; stopped, it asks nothing.
    main_widget<Gtk::CheckMenuItem>("sidebar_show_trackers").set_active(false);
    drain();
    EXPECT_EQ(daemon.calls_to("core.get_filter_tree").size(), 1u);

    // With answers allowed again, a fresh start fills the tree and selects "All" as a first start
    // does.
    hold_tree = false;
    start_tree();
    EXPECT_TRUE(shown(shown_tree(), "  Paused 1"));
    EXPECT_EQ(selected_row(), (std::pair<std::string, std::string>{"state", "All"}));
}

}  // namespace
}  // namespace ostrel::gtkui
