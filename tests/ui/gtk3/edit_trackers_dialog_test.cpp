// The edit-trackers dialog over the scripted daemon: the next tier of a
// list, the list's editing buttons, what confirming sends, and the two
// places that open it.
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/textview.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/trackers_tab.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

using Rows = std::vector<std::pair<int, std::string>>;

// last_tier_trackers_from_liststore gives one more than the highest tier in the store, plus every
// URL in store order rather than tier order. An empty store gives tier 0 and no URLs. With tiers
// 0, 3 and 1 the highest is 3, so the result is 4 with a, b, c.
TEST(TrackerText, NextTierAndUrlsOfAList)
{
    auto store = Gtk::ListStore::create(tracker_columns());
    EXPECT_EQ(last_tier_trackers_from_liststore(store), (std::pair{0, std::vector<std::string>{}}));
    for (const auto& [tier, url] : Rows{{0, "http://a"}, {3, "http://b"}, {1, "http://c"}}) {
        auto row = *store->append();
        row[tracker_columns().tier] = tier;
        row[tracker_columns().url] = url;
    }
    EXPECT_EQ(last_tier_trackers_from_liststore(store),
              (std::pair{4, std::vector<std::string>{"http://a", "http://b", "http://c"}}));
}

// Shows EditTrackersDialog over the scripted daemon. The Ubuntu torrent has trackers in tiers 0, 1
// and 2, and the Debian torrent has a single one. TrackersTab is built before the main window's
// first show, so the last test can click its button.
class EditTrackersDialogTest : public TorrentViewFixture {
protected:
    EditTrackersDialogTest()
    {
        // The tier-1 URL holds "<b>" and "&" so a cell that read its text as markup would show
        // something else; the first dialog test checks the cell gets it verbatim.
        torrents[ID_UBUNTU].set(
            "trackers",
            trackers({{0, "http://a.org/announce"}, {1, "udp://b.org:80/<b>&x"}, {2, "http://c.org/announce"}}));
        torrents[ID_DEBIAN].set("trackers", trackers({{0, "http://debian.org/announce"}}));
    }

    void before_first_show() override { tab = std::make_unique<TrackersTab>(parts); }

    // Dialogs opened through the tab or the menu are found by their builder name, since the test
    // holds no pointer to them. drain() runs the queued response handling before the held dialog
    // and the tab are dropped, and only then does the fixture tear down the main window.
    void TearDown() override
    {
        // An open dialog answers (and goes) before the window it belongs to.
        for (auto* window : open_dialogs()) window->response(Gtk::RESPONSE_CANCEL);
        // After any response dialog() returns null, so this only cancels a dialog that is still
        // open.
        if (dialog && dialog->dialog()) dialog->dialog()->response(Gtk::RESPONSE_CANCEL);
        drain();
        dialog.reset();
        tab.reset();
        TorrentViewFixture::TearDown();
    }

    // Builds the "trackers" status value. Each entry also carries a "fails" key, which sent()
    // checks is never sent back.
    static Value trackers(const Rows& rows)
    {
        List list;
        for (const auto& [tier, url] : rows) list.emplace_back(Map{{"url", url}, {"tier", tier}, {"fails", 0}});
        return Value(list);
    }

    // Builds and runs the dialog for a torrent; it shows once the trackers
    // have arrived.
    void open(std::optional<std::string> id = ID_UBUNTU)
    {
        // Ages the status cache so the dialog's status read goes to the daemon and shows up in
        // daemon.calls_to.
        age_cache();
        dialog = std::make_shared<EditTrackersDialog>(std::move(id), &main_window->window(), session_proxy.get());
        // run() gives a pending result that resolves with the dialog's response; while the dialog
        // is shown it stays unresolved.
        result = dialog->run();
        drain();
    }

    Rows rows() const
    {
        Rows out;
        for (const auto& row : dialog->liststore()->children())
            out.emplace_back(row[tracker_columns().tier], Glib::ustring(row[tracker_columns().url]));
        return out;
    }

    // A one-number path is a top-level row, so "1" selects the second row of the flat tracker
    // list.
    void select_row(int index)
    {
        dialog->treeview().get_selection()->select(Gtk::TreeModel::Path(std::to_string(index)));
    }

    // Finds the button by its builder id and emits clicked. The drain lets any daemon call or
    // response queued by the handler finish before the test checks anything.
    void click(const std::string& id)
    {
        builder_widget<Gtk::Button>(dialog->builder(), id)->clicked();
        drain();
    }

    // The lists sent with core.set_torrent_trackers, as (torrent id, rows).
    std::vector<std::pair<std::string, Rows>> sent() const
    {
        std::vector<std::pair<std::string, Rows>> out;
        // For each call, argument 0 is the torrent id and argument 1 is the list of tracker maps.
        for (const auto& call : daemon.calls_to("core.set_torrent_trackers")) {
            Rows list;
            for (const auto& t : call.args.at(1).as_list()) {
                // Each sent entry must hold exactly two keys, so the status-only "fails" key is
                // not copied back.
                EXPECT_EQ(t.as_map().size(), 2U) << "only tier and url are sent";
                list.emplace_back(t["tier"].as_int(), t["url"].as_string());
            }
            out.emplace_back(call.args.at(0).as_string(), list);
        }
        return out;
    }

    // Edit-trackers dialogs shown by code the test does not hold.
    static std::vector<Gtk::Dialog*> open_dialogs()
    {
        // Only visible toplevels named "edit_trackers_dialog" count, so a hidden or
        // already-answered dialog is not reported.
        std::vector<Gtk::Dialog*> found;
        for (auto* window : Gtk::Window::list_toplevels()) {
            const gchar* name = gtk_buildable_get_name(GTK_BUILDABLE(window->gobj()));
            if (name && std::string(name) == "edit_trackers_dialog" && window->get_visible())
                found.push_back(dynamic_cast<Gtk::Dialog*>(window));
        }
        return found;
    }

    // The fixture's Ubuntu list as the dialog shows it, for checking that an edit that was dropped
    // left the list unchanged.
    const Rows ubuntu_rows{{0, "http://a.org/announce"}, {1, "udp://b.org:80/<b>&x"}, {2, "http://c.org/announce"}};
    std::unique_ptr<TrackersTab> tab;
    std::shared_ptr<EditTrackersDialog> dialog;
    // The answer from the latest open(); it stays pending until that dialog responds.
    Pending<int> result;
};

TEST_F(EditTrackersDialogTest, ShowsTheTrackersSortedByTierAsPlainText)
{
    // These entries arrive unsorted and two share tier 1. The expected rows keep b before b2, in
    // the order they arrived within that tier.
    torrents[ID_UBUNTU].set("trackers", trackers({{1, "udp://b.org:80/<b>&x"},
                                                  {0, "http://a.org/announce"},
                                                  {2, "http://c.org/announce"},
                                                  {1, "http://b2.org/announce"}}));
    open();
    ASSERT_TRUE(dialog->dialog()->get_visible());
    EXPECT_FALSE(result.is_ready());
    const auto calls = daemon.calls_to("core.get_torrent_status");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args.at(0), Value(ID_UBUNTU));
    // The dialog asks for the "trackers" key alone.
    EXPECT_EQ(calls.back().args.at(1), Value(List{"trackers"}));
    EXPECT_EQ(rows(), (Rows{{0, "http://a.org/announce"},
                            {1, "udp://b.org:80/<b>&x"},
                            {1, "http://b2.org/announce"},
                            {2, "http://c.org/announce"}}));
    Gtk::TreeModel::Path cursor;
    Gtk::TreeViewColumn* column = nullptr;
    // The cursor starts on the first row.
    dialog->treeview().get_cursor(cursor, column);
    EXPECT_EQ(cursor.to_string(), "0");
    EXPECT_EQ(dialog->dialog()->get_transient_for(), &main_window->window());

    // The URL cell shows the text as it is: markup would eat "<b>" and "&".
    auto* url_column = dialog->treeview().get_column(1);
    ASSERT_NE(url_column, nullptr);
    EXPECT_EQ(url_column->get_title(), "Tracker");
    EXPECT_EQ(dialog->treeview().get_column(0)->get_title(), "Tier");
    const auto second = dialog->liststore()->children()[1];
    // Filling the renderer for row 1, as drawing would, lets the test read the exact text the cell
    // receives.
    url_column->cell_set_cell_data(dialog->liststore(), second, false, false);
    auto* cell = dynamic_cast<Gtk::CellRendererText*>(url_column->get_first_cell());
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->property_text().get_value(), "udp://b.org:80/<b>&x");
}

TEST_F(EditTrackersDialogTest, ConfirmSendsOnlyAChangedListAndEveryAnswerClosesTheDialog)
{
    // Each case says whether row 1 is moved up first, how the dialog is closed, which answer run()
    // must give, and whether a list is sent.
    struct Case {
        const char* name;
        bool move_second_up;
        std::string close;  // the button clicked, or "" for the window closed
        int answer;
        bool sends;
    };
    // OK with an unchanged list answers CANCEL and sends nothing. A moved row is sent only through
    // OK, and closing the window answers DELETE_EVENT.
    const std::vector<Case> cases{
        {"confirmed unchanged", false, "button_ok", Gtk::RESPONSE_CANCEL, false},
        {"moved up and confirmed", true, "button_ok", Gtk::RESPONSE_OK, true},
        {"moved up and cancelled", true, "button_cancel", Gtk::RESPONSE_CANCEL, false},
        {"moved up and window closed", true, "", Gtk::RESPONSE_DELETE_EVENT, false},
    };
    for (const auto& c : cases) {
        // Clears the recorded calls so sent() sees only this case's calls.
        daemon.calls.clear();
        open();
        ASSERT_NE(dialog->dialog(), nullptr) << c.name;
        if (c.move_second_up) {
            select_row(1);
            click("button_up");
        }
        if (c.close.empty())
            dialog->dialog()->close();
        else
            click(c.close);
        drain();
        ASSERT_TRUE(result.is_ready()) << c.name;
        EXPECT_EQ(result.value(), c.answer) << c.name;
        // Every way of answering destroys the dialog: its pointer is null and no named dialog is
        // still visible.
        EXPECT_EQ(dialog->dialog(), nullptr) << c.name;
        EXPECT_TRUE(open_dialogs().empty()) << c.name;
        if (c.sends) {
            // The whole list goes, the moved row after the first of tier 0.
            const Rows moved{{0, "http://a.org/announce"}, {0, "udp://b.org:80/<b>&x"}, {2, "http://c.org/announce"}};
            EXPECT_EQ(sent(), (std::vector<std::pair<std::string, Rows>>{{ID_UBUNTU, moved}})) << c.name;
        } else {
            EXPECT_TRUE(sent().empty()) << c.name;
        }
    }
}

TEST_F(EditTrackersDialogTest, AddedUrlsTakeATierEachAboveTheHighest)
{
    open();
    click("button_add");
    // While the add window is open, the main dialog is insensitive and the add window is transient
    // for it.
    auto* add = dialog->add_window();
    ASSERT_TRUE(add->get_visible());
    EXPECT_FALSE(dialog->dialog()->get_sensitive());
    EXPECT_EQ(add->get_transient_for(), dialog->dialog());
    auto buffer = builder_widget<Gtk::TextView>(dialog->builder(), "textview_trackers")->get_buffer();
    // One URL already listed, one twice, a tier break and a non-URL line.
    buffer->set_text(
        "http://x.org/announce\nhttp://c.org/announce\n\nhttp://y.org/announce\nnothing\n"
        "http://x.org/announce\nhttp://z.org/announce");
    // Trace: the highest tier is 2, so x gets 3. c is already listed and is skipped, and y gets 4.
    // "nothing" is not a URL and is dropped. The second x is a duplicate, and z gets 5. The blank
    // line does not use up a tier.
    click("button_add_ok");
    EXPECT_EQ(rows(), (Rows{{0, "http://a.org/announce"},
                            {1, "udp://b.org:80/<b>&x"},
                            {2, "http://c.org/announce"},
                            {3, "http://x.org/announce"},
                            {4, "http://y.org/announce"},
                            {5, "http://z.org/announce"}}));
    EXPECT_FALSE(add->get_visible());
    EXPECT_TRUE(dialog->dialog()->get_sensitive());
    // The text is cleared after adding, so the next opening of the add window starts empty.
    EXPECT_EQ(buffer->get_text(), "");
}

TEST_F(EditTrackersDialogTest, AddingIntoAnEmptyListStartsAtTierZero)
{
    // With no trackers the next tier is 0, as in the TrackerText case, so added URLs take tiers 0
    // and 1.
    torrents[ID_UBUNTU].set("trackers", trackers({}));
    open();
    click("button_add");
    builder_widget<Gtk::TextView>(dialog->builder(), "textview_trackers")
        ->get_buffer()
        ->set_text("http://x.org/announce\nhttp://y.org/announce");
    click("button_add_ok");
    EXPECT_EQ(rows(), (Rows{{0, "http://x.org/announce"}, {1, "http://y.org/announce"}}));
}

TEST_F(EditTrackersDialogTest, CancellingOrClosingTheAddWindowDiscardsTheTextAndKeepsTheWindow)
{
    open();
    auto buffer = builder_widget<Gtk::TextView>(dialog->builder(), "textview_trackers")->get_buffer();
    // Cancel and the window's close button are tried in turn on the same add window. Either way
    // the window hides, the text is cleared and the list is left alone.
    for (const bool by_closing : {false, true}) {
        click("button_add");
        buffer->set_text("http://x.org/announce");
        if (by_closing) {
            dialog->add_window()->close();
            drain();
        } else {
            click("button_add_cancel");
        }
        EXPECT_FALSE(dialog->add_window()->get_visible()) << by_closing;
        EXPECT_TRUE(dialog->dialog()->get_sensitive()) << by_closing;
        EXPECT_EQ(buffer->get_text(), "") << by_closing;
        EXPECT_EQ(rows(), ubuntu_rows) << by_closing;
    }
    // Still there for the next addition.
    click("button_add");
    // The add window is only hidden, so it opens again after both ways of closing it.
    EXPECT_TRUE(dialog->add_window()->get_visible());
}

TEST_F(EditTrackersDialogTest, UpAndDownChangeTheSelectedTier)
{
    struct Case {
        const char* name;
        Rows start;
        std::optional<int> selected;
        const char* button;
        Rows expected;
    };
    const Rows two{{0, "http://a"}, {3, "http://b"}};
    // Up lowers the tier by one and never below 0. Down raises it by one with no cap. With a
    // single row neither button changes the tier. Moving a row down past rows of its tier re-sorts
    // it after them: a goes from 0 to 1 and b comes first.
    const std::vector<Case> cases{
        {"up lowers the tier", two, 1, "button_up", {{0, "http://a"}, {2, "http://b"}}},
        {"tier 0 stays", two, 0, "button_up", two},
        {"down has no upper limit", two, 1, "button_down", {{0, "http://a"}, {4, "http://b"}}},
        {"down past a row of the same tier",
         {{0, "http://a"}, {0, "http://b"}},
         0,
         "button_down",
         {{0, "http://b"}, {1, "http://a"}}},
        {"no selection", two, std::nullopt, "button_down", two},
        {"one row: up", {{2, "http://a"}}, 0, "button_up", {{2, "http://a"}}},
        {"one row: down", {{2, "http://a"}}, 0, "button_down", {{2, "http://a"}}},
    };
    for (const auto& c : cases) {
        torrents[ID_UBUNTU].set("trackers", trackers(c.start));
        open();
        // open() leaves a cursor on row 0, so the selection is cleared before choosing the case's
        // row; the "no selection" case relies on this.
        dialog->treeview().get_selection()->unselect_all();
        if (c.selected) select_row(*c.selected);
        click(c.button);
        EXPECT_EQ(rows(), c.expected) << c.name;
        // Cancel so each case starts from its own status value and nothing is sent.
        dialog->dialog()->response(Gtk::RESPONSE_CANCEL);
        drain();
    }
}

TEST_F(EditTrackersDialogTest, EditWritesTheEntryUncheckedAndRemoveDropsTheRow)
{
    open();
    // The edit window's entry is looked up through the dialog's builder.
    auto* entry = builder_widget<Gtk::Entry>(dialog->builder(), "entry_edit_tracker");

    // Without a selection there is nothing to edit.
    dialog->treeview().get_selection()->unselect_all();
    click("button_edit");
    EXPECT_FALSE(dialog->edit_window()->get_visible());

    select_row(1);
    click("button_edit");
    ASSERT_TRUE(dialog->edit_window()->get_visible());
    EXPECT_FALSE(dialog->dialog()->get_sensitive());
    // The entry is filled with the selected row's URL exactly as stored.
    EXPECT_EQ(entry->get_text(), "udp://b.org:80/<b>&x");
    entry->set_text("changed");
    click("button_edit_cancel");
    EXPECT_FALSE(dialog->edit_window()->get_visible());
    // Cancelling the edit keeps the old URL even though the entry was changed.
    EXPECT_EQ(rows(), ubuntu_rows);

    // A double click (row activation) opens it as well.
    dialog->treeview().row_activated(Gtk::TreeModel::Path("1"), *dialog->treeview().get_column(0));
    drain();
    ASSERT_TRUE(dialog->edit_window()->get_visible());
    entry->set_text("not a url at all");
    // OK writes the entry's text into the row without checking that it is a URL.
    click("button_edit_ok");
    EXPECT_FALSE(dialog->edit_window()->get_visible());
    EXPECT_TRUE(dialog->dialog()->get_sensitive());

    select_row(0);
    click("button_remove");
    click("button_ok");
    EXPECT_EQ(result.value(), Gtk::RESPONSE_OK);
    // Removing row 0 does not renumber the others: the list sent keeps tiers 1 and 2.
    EXPECT_EQ(sent(), (std::vector<std::pair<std::string, Rows>>{
                          {ID_UBUNTU, Rows{{1, "not a url at all"}, {2, "http://c.org/announce"}}}}));
}

TEST_F(EditTrackersDialogTest, KeepsItsSizeInTheConfig)
{
    auto config = gtkui_config();
    // The dialog opens at the size stored under these two config keys.
    config->set_item("edit_trackers_dialog_width", 432);
    config->set_item("edit_trackers_dialog_height", 321);
    open();
    int width = 0;
    int height = 0;
    dialog->dialog()->get_size(width, height);
    EXPECT_EQ(std::pair(width, height), std::pair(432, 321));

    // Each move or resize stores the size the window has then.
    config->set_item("edit_trackers_dialog_width", 1);
    config->set_item("edit_trackers_dialog_height", 1);
    GdkEvent* event = gdk_event_new(GDK_CONFIGURE);
    // The extra reference is for gdk_event_free, which releases the event's window.
    event->configure.window = GDK_WINDOW(g_object_ref(dialog->dialog()->get_window()->gobj()));
    event->configure.width = width;
    event->configure.height = height;
    gtk_widget_event(GTK_WIDGET(dialog->dialog()->gobj()), event);
    gdk_event_free(event);
    EXPECT_EQ(config->get("edit_trackers_dialog_width"), Value(width));
    EXPECT_EQ(config->get("edit_trackers_dialog_height"), Value(height));
}

TEST_F(EditTrackersDialogTest, FailedOrMissingTorrentIdNeverShows)
{
    // With no torrent id, no status is requested, the dialog stays hidden and run() never
    // resolves.
    const auto asked = daemon.calls_to("core.get_torrent_status").size();
    open(std::nullopt);
    EXPECT_EQ(daemon.calls_to("core.get_torrent_status").size(), asked);
    EXPECT_FALSE(dialog->dialog()->get_visible());
    EXPECT_FALSE(result.is_ready());
    dialog.reset();

    // The trackers cannot be read: nothing to edit, nothing sent.
    hold_status = true;
    open();
    auto call = daemon.calls_to("core.get_torrent_status").back();
    // A failed tracker read answers CANCEL, destroys the dialog and sends nothing.
    Pending<Value>(call.result).reject(Failure(std::runtime_error("gone")));
    drain();
    ASSERT_TRUE(result.is_ready());
    EXPECT_EQ(result.value(), Gtk::RESPONSE_CANCEL);
    EXPECT_EQ(dialog->dialog(), nullptr);
    EXPECT_TRUE(sent().empty());
}

// The Trackers tab's button and the torrent menu's item open the dialog for
// the selected torrent; with nothing selected they open nothing.
TEST_F(EditTrackersDialogTest, TheTabButtonAndTheMenuItemOpenItForTheSelection)
{
    // The tab's button is found in the main window's builder and the menu item among the torrent
    // menu's children, both by builder name.
    auto* button = builder_widget<Gtk::Button>(main_window->get_builder(), "button_edit_trackers");
    EXPECT_TRUE(button->get_visible());
    EXPECT_TRUE(button->get_sensitive());
    Gtk::MenuItem* item = nullptr;
    for (auto* child : menubar->torrentmenu().get_children()) {
        const gchar* name = gtk_buildable_get_name(GTK_BUILDABLE(child->gobj()));
        if (name && std::string(name) == "menuitem_edittrackers") item = dynamic_cast<Gtk::MenuItem*>(child);
    }
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->get_visible());

    struct Opener {
        const char* name;
        std::function<void()> open;
    };
    const std::vector<Opener> openers{
        {"tab button", [&] { button->clicked(); }},
        {"menu item", [&] { menubar->activate("on_menuitem_edittrackers_activate"); }},
    };
    for (const auto& o : openers) {
        // Debian is selected so the status request's id shows that the selected torrent is used.
        select({ID_DEBIAN});
        age_cache();
        o.open();
        drain();
        const auto shown = open_dialogs();
        ASSERT_EQ(shown.size(), 1U) << o.name;
        EXPECT_EQ(shown.front()->get_transient_for(), &main_window->window()) << o.name;
        const auto calls = daemon.calls_to("core.get_torrent_status");
        EXPECT_EQ(calls.back().args.at(0), Value(ID_DEBIAN)) << o.name;
        // Any response closes a dialog opened this way.
        shown.front()->response(1);
        drain();
        EXPECT_TRUE(open_dialogs().empty()) << o.name;

        // With the selection cleared, neither opener shows a dialog.
        view->treeview().get_selection()->unselect_all();
        drain();
        o.open();
        drain();
        EXPECT_TRUE(open_dialogs().empty()) << o.name;
    }
    // Opening and answering these dialogs never sends a tracker list.
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace ostrel::gtkui
