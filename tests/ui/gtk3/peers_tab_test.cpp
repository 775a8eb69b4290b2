/*
 * Tests PeersTab, the per-torrent peer list, on the TorrentViewFixture main window with a scripted
 * daemon. Each test sets canned peer maps on fake torrents, selects one, and refreshes: the status
 * cache is aged, update runs, and the pending answers are drained into the list store. Checks
 * cover the store's cells and row signals, address sorting, flags and country tooltips, the
 * right-click menu, the add-peer dialog, and the column state saved to a file. The free helpers
 * peer_address and flag_code are also tested directly.
 */
#include "ostrel/ui/gtk3/peers_tab.hpp"

#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// Builds one peer entry with the keys a status answer carries. The default country is two spaces,
// which names no flag.
Map peer(const std::string& ip, const std::string& client = "client", const std::string& country = "  ", int down = 0,
         int up = 0, double progress = 0.0, bool seed = false)
{
    return Map{{"ip", ip},       {"client", client},     {"country", country}, {"down_speed", down},
               {"up_speed", up}, {"progress", progress}, {"seed", seed}};
}

// The torrent list with the peers tab on a real main window. The tab is
// built before the window's first show, as in the program, since the peer
// menu's handler must be registered by then.
class PeersTabTest : public TorrentViewFixture {
protected:
    void SetUp() override
    {
        // Made by the program at start.
        make_gtkui_state_dir();
        // The GTK UI state folder has to exist before the fixture builds the main window.
        TorrentViewFixture::SetUp();
    }

    // Runs inside the fixture's setup, after the window is built and before it is first shown.
    void before_first_show() override { tab = std::make_unique<PeersTab>(parts); }

    void TearDown() override
    {
        // Pending answers are applied while the tab still exists. The tab is then destroyed before
        // the fixture tears down the window it was built on.
        drain();
        tab.reset();
        TorrentViewFixture::TearDown();
    }

    // Replaces the peers list of the fake torrent that the scripted daemon reports.
    void set_peers(const std::string& id, List peers) { torrents[id].set("peers", Value(std::move(peers))); }

    // One refresh of the tab past the status cache's age, answer applied.
    void refresh_peers()
    {
        // Ages the cache so that update asks the daemon again instead of reusing the last status.
        // drain then applies the answer.
        age_cache();
        tab->update();
        drain();
    }

    std::vector<std::string> column_texts(int column)
    {
        std::vector<std::string> texts;
        for (const auto& row : tab->store()->children()) texts.push_back(cell_text(row, column));
        return texts;
    }

    // Returns an empty iterator when no row shows that address, which callers check with
    // ASSERT_TRUE.
    Gtk::TreeModel::iterator row_of(const std::string& address)
    {
        for (const auto& row : tab->store()->children())
            if (cell_text(row, PeersTab::ADDRESS) == address) return row;
        return {};
    }

    Glib::RefPtr<Gdk::Pixbuf> image_at(const Gtk::TreeModel::iterator& row, int column)
    {
        Glib::RefPtr<Gdk::Pixbuf> image;
        row->get_value(column, image);
        return image;
    }

    // Returns nullptr when no column has that title.
    Gtk::TreeViewColumn* column_titled(const std::string& title)
    {
        for (auto* column : tab->listview().get_columns())
            if (column->get_title() == title) return column;
        return nullptr;
    }

    std::unique_ptr<PeersTab> tab;
};

TEST_F(PeersTabTest, AddressesShowAsGivenOrBracketedAndSortAsAddresses)
{
    // Both IPv6 addresses map to the same double, and the two 10.0.0.2
    // peers differ only by port.
    set_peers(ID_UBUNTU,
              List{peer("10.0.0.2:6881"), peer("2001:db8::2:6881"), peer("9.255.255.255:6881"),
                   peer("2001:db8::1:6881"), peer("10.0.0.2:80"), peer("::1:7000"), peer("9.255.255.255:6880")});
    select({ID_UBUNTU});
    refresh_peers();
    tab->store()->set_sort_column(PeersTab::ADDRESS_KEY, Gtk::SORT_ASCENDING);
    EXPECT_EQ(column_texts(PeersTab::ADDRESS),
              (std::vector<std::string>{"9.255.255.255:6880", "9.255.255.255:6881", "10.0.0.2:80", "10.0.0.2:6881",
                                        "[::1]:7000", "[2001:db8::1]:6881", "[2001:db8::2]:6881"}));

    tab->store()->set_sort_column(PeersTab::ADDRESS_KEY, Gtk::SORT_DESCENDING);
    // Descending order puts the largest IPv6 address first.
    EXPECT_EQ(column_texts(PeersTab::ADDRESS).front(), "[2001:db8::2]:6881");
}

TEST(PeerAddress, TextsThatAreNoAddressWithPortSortAfterEveryAddress)
{
    // The highest possible address and port serve as the bound that every unparsable text must
    // sort above.
    const std::string last_address = peer_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535").sort_key;
    const struct {
        const char* ip;
        const char* shown;
    } cases[] = {
        {"garbage", "garbage"},           {"10.0.0.1:http", "10.0.0.1:http"}, {"10.0.0.1:99999", "10.0.0.1:99999"},
        {"300.1.1.1:80", "300.1.1.1:80"}, {"fe80::zz:80", "[fe80::zz]:80"},
    };
    for (const auto& c : cases) {
        const PeerAddress address = peer_address(c.ip);
        EXPECT_EQ(address.shown, c.shown) << c.ip;
        EXPECT_GT(address.sort_key, last_address) << c.ip;
    }
}

TEST_F(PeersTabTest, RowsChangeInPlaceAndGoWhenThePeerGoes)
{
    set_peers(ID_UBUNTU, List{peer("10.0.0.1:1", "A", "  ", 100, 10, 0.25), peer("10.0.0.2:2", "B", "  ", 0, 0, 0.5)});
    select({ID_UBUNTU});
    refresh_peers();
    ASSERT_EQ(tab->store()->children().size(), 2u);
    const auto a = row_of("10.0.0.1:1");
    EXPECT_EQ(cell_value(a, PeersTab::CLIENT), Value("A"));
    EXPECT_EQ(cell_value(a, PeersTab::DOWN_SPEED), Value(100));
    EXPECT_EQ(cell_value(a, PeersTab::UP_SPEED), Value(10));
    EXPECT_EQ(cell_value(a, PeersTab::PROGRESS), Value(0.25));
    // Progress 0.25, without the seed flag, shows the downloading icon.
    EXPECT_EQ(image_at(a, PeersTab::ICON), icon_downloading());

    std::vector<std::string> changed;
    int inserted = 0;
    int deleted = 0;
    std::vector<sigc::connection> watching;
    // The signal watchers count changes, insertions and deletions made from here on.
    watching.push_back(tab->store()->signal_row_changed().connect(
        [&](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator& row) {
            changed.push_back(cell_text(row, PeersTab::ADDRESS));
        }));
    watching.push_back(tab->store()->signal_row_inserted().connect(
        [&](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator&) { ++inserted; }));
    watching.push_back(tab->store()->signal_row_deleted().connect([&](const Gtk::TreeModel::Path&) { ++deleted; }));

    // A refresh with identical data must not touch any row.
    refresh_peers();
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(inserted, 0);

    // B turns seed with more speed; A is unchanged.
    set_peers(ID_UBUNTU,
              List{peer("10.0.0.1:1", "A", "  ", 100, 10, 0.25), peer("10.0.0.2:2", "B", "  ", 50, 0, 1.0, true)});
    refresh_peers();
    // Only B's row changes. A's row, with equal values, emits nothing.
    EXPECT_EQ(changed, std::vector<std::string>{"10.0.0.2:2"});
    const auto b = row_of("10.0.0.2:2");
    EXPECT_EQ(image_at(b, PeersTab::ICON), icon_seeding());
    EXPECT_EQ(cell_value(b, PeersTab::DOWN_SPEED), Value(50));
    EXPECT_EQ(cell_value(b, PeersTab::PROGRESS), Value(1.0));
    EXPECT_EQ(inserted, 0);

    set_peers(ID_UBUNTU, List{peer("10.0.0.2:2", "B", "  ", 50, 0, 1.0, true)});
    refresh_peers();
    // A peer missing from the answer removes its row.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(column_texts(PeersTab::ADDRESS), std::vector<std::string>{"10.0.0.2:2"});

    // Gone and back: a new row.
    set_peers(ID_UBUNTU, List{peer("10.0.0.2:2", "B", "  ", 50, 0, 1.0, true), peer("10.0.0.1:1", "A")});
    refresh_peers();
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(tab->store()->children().size(), 2u);
    // Disconnects the watchers, because their lambdas refer to locals that are about to go.
    for (auto& c : watching) c.disconnect();
}

TEST_F(PeersTabTest, ClientNamesAreShownAsPlainText)
{
    // The text mixes markup tags, an ampersand and a non-ASCII letter, and must come back
    // unchanged.
    const std::string client = "<b>µTorrent</b> & co";
    set_peers(ID_UBUNTU, List{peer("10.0.0.1:1", client)});
    select({ID_UBUNTU});
    refresh_peers();
    auto* column = column_titled("Client");
    ASSERT_NE(column, nullptr);
    // Runs the column's cell data function for the first row, which fills the renderer's text
    // property.
    column->cell_set_cell_data(tab->store(), tab->store()->children().begin(), false, false);
    auto* cell = column->get_first_cell();
    ASSERT_NE(cell, nullptr);
    Glib::ustring text;
    cell->get_property("text", text);
    EXPECT_EQ(text.raw(), client);
}

TEST_F(PeersTabTest, FlagsOnlyForTwoLetterCodesLoadedOnceAndTooltipsNameTheCountry)
{
    // The test skips when the flag images it relies on are absent.
    if (!std::filesystem::exists(get_flags_folder() / "us.png") ||
        !std::filesystem::exists(get_flags_folder() / "cs.png"))
        GTEST_SKIP() << "no flag images at " << get_flags_folder();
    test::LogCapture log;
    set_peers(ID_UBUNTU,
              List{peer("10.0.0.1:1", "a", "US"), peer("10.0.0.2:1", "b", "us"), peer("10.0.0.3:1", "c", "  "),
                   peer("10.0.0.4:1", "d", ""), peer("10.0.0.5:1", "e", "../x"), peer("10.0.0.6:1", "f", "CS"),
                   peer("10.0.0.7:1", "g", "Q1")});
    select({ID_UBUNTU});
    refresh_peers();

    // Every code that names a flag here has its file in the flags folder.
    const struct {
        const char* address;
        bool flag;
        std::optional<std::string> tooltip;
    } cases[] = {
        {"10.0.0.1:1", true, "United States"}, {"10.0.0.2:1", true, std::nullopt},  // the table's codes are upper case
        {"10.0.0.3:1", false, std::nullopt},   {"10.0.0.4:1", false, std::nullopt}, {"10.0.0.5:1", false, std::nullopt},
        {"10.0.0.6:1", true, std::nullopt},  // a flag file exists; the table has no name
        {"10.0.0.7:1", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto row = row_of(c.address);
        ASSERT_TRUE(row) << c.address;
        // A row has a flag image only when flag_code accepts its country and a file for that code
        // exists.
        EXPECT_EQ(static_cast<bool>(image_at(row, PeersTab::FLAG)), c.flag) << c.address;
        EXPECT_EQ(tab->country_tooltip(row), c.tooltip) << c.address;
    }
    // One image for one code, whatever its case.
    EXPECT_EQ(image_at(row_of("10.0.0.1:1"), PeersTab::FLAG), image_at(row_of("10.0.0.2:1"), PeersTab::FLAG));
    // A debug log line here would mean some flag failed to load.
    EXPECT_EQ(log.count(log::DEBUG, "Unable to load flag"), 0u);

    // The tooltip shows for the row under the keyboard cursor.
    auto tooltip = Glib::wrap(GTK_TOOLTIP(g_object_new(GTK_TYPE_TOOLTIP, nullptr)));
    // The tooltip object is created directly. With the keyboard flag set, the query uses the
    // cursor row, not the coordinates, and returns false when there is no country name to show.
    tab->listview().set_cursor(tab->store()->get_path(row_of("10.0.0.1:1")));
    EXPECT_TRUE(tab->on_query_tooltip(0, 0, true, tooltip));
    tab->listview().set_cursor(tab->store()->get_path(row_of("10.0.0.3:1")));
    EXPECT_FALSE(tab->on_query_tooltip(0, 0, true, tooltip));
}

TEST_F(PeersTabTest, AFlagThatDoesNotLoadIsRetriedEachTime)
{
    // Each call retries the load, so two lookups that fail give two debug lines.
    test::LogCapture log;
    // "qq" is a user-assigned code: no flag file has it.
    EXPECT_FALSE(tab->get_flag_pixbuf("QQ"));
    EXPECT_FALSE(tab->get_flag_pixbuf("qq"));
    EXPECT_EQ(log.count(log::DEBUG, "Unable to load flag"), 2u);
}

TEST(FlagCode, OnlyTwoLettersNameAFlag)
{
    const struct {
        const char* country;
        std::optional<std::string> code;
    } cases[] = {
        {"US", "us"},         {"de", "de"},           {" GB ", "gb"},      {"  ", std::nullopt},
        {"", std::nullopt},   {"../x", std::nullopt}, {"U", std::nullopt}, {"USA", std::nullopt},
        {"U1", std::nullopt}, {"./", std::nullopt},   {"é", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(flag_code(c.country), c.code) << '"' << c.country << '"';
}

TEST_F(PeersTabTest, NoSelectionKeepsTheTorrentSoItsPeersReturnFromTheSecondRefresh)
{
    set_peers(ID_UBUNTU, List{peer("10.0.0.1:1"), peer("10.0.0.2:2")});
    set_peers(ID_DEBIAN, List{peer("10.0.0.9:9")});
    select({ID_UBUNTU});
    refresh_peers();
    ASSERT_EQ(tab->store()->children().size(), 2u);

    // With no selection, the store empties but the tab still remembers the torrent it shows.
    view->treeview().get_selection()->unselect_all();
    refresh_peers();
    EXPECT_EQ(tab->store()->children().size(), 0u);
    EXPECT_EQ(tab->shown_torrent(), ID_UBUNTU);

    select({ID_UBUNTU});
    // Selecting the same torrent again, the first refresh still shows no rows and the second
    // brings the peers back.
    refresh_peers();
    EXPECT_EQ(tab->store()->children().size(), 0u);
    refresh_peers();
    EXPECT_EQ(tab->store()->children().size(), 2u);

    // Another torrent shows its own peers at once.
    select({ID_DEBIAN});
    refresh_peers();
    EXPECT_EQ(column_texts(PeersTab::ADDRESS), std::vector<std::string>{"10.0.0.9:9"});
}

TEST_F(PeersTabTest, AnAnswerForATorrentNoLongerShownIsDropped)
{
    set_peers(ID_UBUNTU, List{peer("10.0.0.1:1")});
    select({ID_UBUNTU});
    // hold_status keeps the status call unanswered until it is resolved by hand below.
    hold_status = true;
    age_cache();
    tab->update();
    drain();
    auto held = daemon.calls_to("core.get_torrent_status");
    ASSERT_EQ(held.size(), 1u);

    select({ID_DEBIAN});
    age_cache();
    tab->update();
    // The held answer for the first torrent is resolved only after the tab has moved to another
    // one.
    held.front().result.resolve(Value(Map{{"peers", List{peer("10.0.0.1:1")}}}));
    drain();
    EXPECT_EQ(tab->shown_torrent(), ID_DEBIAN);
    EXPECT_EQ(tab->store()->children().size(), 0u);
}

TEST_F(PeersTabTest, TheRightButtonOpensThePeerMenuOnlyForAShownTorrent)
{
    // Putting the tab in a shown window realizes the list, so its bin window exists for the event.
    Gtk::Window holder;
    holder.add(*tab->get_child_widget());
    holder.show_all();
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(tab->listview().get_bin_window()->gobj()));
    event->button.button = 3;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // With no torrent shown yet, the right button is not handled.
    EXPECT_FALSE(tab->on_button_press(event->button));

    select({ID_UBUNTU});
    refresh_peers();
    EXPECT_TRUE(tab->on_button_press(event->button));
    event->button.button = 1;
    // The left button is never claimed by this handler.
    EXPECT_FALSE(tab->on_button_press(event->button));
    gdk_event_free(event);
    // The right press that was handled popped up the peer menu from the main window's builder.
    auto* menu = builder_widget<Gtk::Menu>(main_window->get_builder(), "menu_peer_tab");
    EXPECT_TRUE(menu->get_visible());
    menu->popdown();
    holder.remove();
}

TEST_F(PeersTabTest, TheAddPeerDialogSendsOnlyAnAddressWithAPort)
{
    select({ID_UBUNTU});
    refresh_peers();
    const struct {
        const char* text;
        int response;
        // sent holds the torrent id, host and port passed to core.connect_peer, or nullopt when
        // nothing may be sent.
        std::optional<List> sent;
        bool parse_error;
    } cases[] = {
        {"10.0.0.1:6881", 1, List{ID_UBUNTU, "10.0.0.1", 6881}, false},
        {"[2001:db8::1]:51413", 1, List{ID_UBUNTU, "2001:db8::1", 51413}, false},
        {"10.0.0.1", 1, std::nullopt, true},
        {"example.com:80", 1, std::nullopt, true},
        {"10.0.0.1:6881", 0, std::nullopt, false},
        {"10.0.0.1:6881", Gtk::RESPONSE_DELETE_EVENT, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.response));
        test::LogCapture log;
        // Counts calls made before this case, since the daemon keeps every call across the cases.
        const auto before = daemon.calls_to("core.connect_peer").size();
        // The menu item's handler, as the builder connected it.
        builder_widget<Gtk::MenuItem>(main_window->get_builder(), "menuitem_add_peer")->activate();
        Gtk::Dialog* dialog = tab->peer_dialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->get_visible());
        EXPECT_TRUE(dialog->get_modal());
        ASSERT_NE(tab->peer_entry(), nullptr);
        tab->peer_entry()->set_text(c.text);
        drain();
        // The response alone closes it: no loop of its own runs meanwhile.
        dialog->response(c.response);
        drain();
        // After any response, the tab drops its dialog and entry.
        EXPECT_EQ(tab->peer_dialog(), nullptr);
        const auto calls = daemon.calls_to("core.connect_peer");
        if (c.sent) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().args, *c.sent);
        } else {
            EXPECT_EQ(calls.size(), before);
        }
        // Only texts without a usable address and port log a parse error. Cancel and window close
        // log nothing.
        EXPECT_EQ(log.count(log::ERROR, std::string("Error parsing peer \"") + c.text + "\""), c.parse_error ? 1u : 0u);
    }
}

TEST_F(PeersTabTest, ASavedSortAndLayoutAreRestoredAtTheNextStart)
{
    auto* client = column_titled("Client");
    ASSERT_NE(client, nullptr);
    // The Client column is moved to the front and made the sort column, then the state is saved.
    tab->listview().move_column_to_start(*client);
    tab->store()->set_sort_column(PeersTab::CLIENT, Gtk::SORT_ASCENDING);
    tab->save_state();

    // The tab and window are rebuilt, and the new tab restores the saved state.
    TearDown();
    SetUp();
    int sort_id = -1;
    Gtk::SortType order = Gtk::SORT_DESCENDING;
    ASSERT_TRUE(tab->store()->get_sort_column_id(sort_id, order));
    EXPECT_EQ(sort_id, PeersTab::CLIENT);
    EXPECT_EQ(order, Gtk::SORT_ASCENDING);
    client = column_titled("Client");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(tab->listview().get_column(0), client);
    EXPECT_TRUE(client->get_sort_indicator());
    // Restored columns use fixed sizing with a width of at least 10.
    EXPECT_EQ(client->get_sizing(), Gtk::TREE_VIEW_COLUMN_FIXED);
    EXPECT_GE(client->get_fixed_width(), 10);
    EXPECT_EQ(tab->listview().get_columns().size(), 6u);
    // Only the restored sort column shows the indicator.
    EXPECT_FALSE(column_titled("Address")->get_sort_indicator());
}

TEST_F(PeersTabTest, AStateWithAnotherNumberOfColumnsIsRejected)
{
    Map columns;
    // Writes five columns while the tab has six, each with width 77, so the whole state must be
    // refused.
    for (const char* title : {"", "Address", "Client", "Progress", "Down Speed"})
        columns.set(title, Map{{"position", 0}, {"width", 77}});
    save_pickled_state_file(PeersTab::STATE_FILE,
                            Value(Map{{"columns", columns}, {"sort_id", PeersTab::CLIENT}, {"sort_order", 0}}));
    test::LogCapture log;
    tab->load_state();
    EXPECT_EQ(log.count(log::WARNING, "peers_tab.state is not compatible! rejecting.."), 1u);
    int sort_id = -1;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    // A rejected state applies no sort, and no column takes the stored width of 77.
    EXPECT_FALSE(tab->store()->get_sort_column_id(sort_id, order));
    EXPECT_NE(column_titled("Address")->get_fixed_width(), 77);
}

}  // namespace
}  // namespace ostrel::gtkui
