/*
 * Drives the GTK torrent list against a scripted in-process daemon through the shared fixture.
 * Each test changes the fixture's torrents map, emits daemon events or holds status requests
 * through daemon.responder, then pumps the loop with drain, loop.run_until or refresh before it
 * reads the list store, the sorted view and the status cache. The view keeps every known torrent
 * as a store row and hides, rather than removes, the rows a filtered answer leaves out. Held
 * requests let the tests order answers against adds, removals and refreshes. Keyboard and mouse
 * checks build raw GDK events and feed them to the tree view.
 */
#include "ostrel/ui/gtk3/torrent_view.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

using TorrentViewTest = TorrentViewFixture;

TEST_F(TorrentViewTest, FirstListFillsEveryRowSortedByNameAndSelectsTheFirst)
{
    // Names sort without regard to case: byte order would put "Fedora" before "debian.iso".
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"debian.iso", "Fedora", "ubuntu.iso"}));
    EXPECT_EQ(view->get_selected_torrent(), ID_DEBIAN);
    const Map debian = view->get_torrent_status(ID_DEBIAN);
    EXPECT_EQ(debian.at("owner"), Value("alice"));
    EXPECT_EQ(debian.at("queue"), Value(1));
    // An id with no row gives an empty map rather than throwing.
    EXPECT_TRUE(view->get_torrent_status("unknown").empty());
    // Compared as sets, so the check does not depend on the order the ids come back in.
    const auto visible = view->get_visible_torrents();
    EXPECT_EQ(std::set<std::string>(visible.begin(), visible.end()),
              (std::set<std::string>{ID_UBUNTU, ID_DEBIAN, ID_FEDORA}));
}

TEST_F(TorrentViewTest, AnUpdateRewritesOnlyTheRowsWhoseStatusChanged)
{
    std::set<std::string> changed;
    const int id_column = view->get_column_index("torrent_id").at(0);
    // Each row-changed signal records the id of the row written, so the set names exactly the rows
    // the update touched.
    view->liststore()->signal_row_changed().connect(
        [&](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator& row) {
            changed.insert(cell_text(row, id_column));
        });
    // Only ubuntu's status differs from the last answer, so only its row should be written.
    torrents[ID_UBUNTU].set("progress", 50.0);
    refresh();
    EXPECT_EQ(changed, std::set<std::string>{ID_UBUNTU});
    const auto row = view->find_row(ID_UBUNTU);
    EXPECT_EQ(cell_value(row, view->get_column_index("Progress").at(0)), Value(50.0));
    // The last status of every row follows the answer, changed or not.
    const auto kept = [&] {
        EXPECT_EQ(view->get_torrent_status(ID_UBUNTU).at("progress"), Value(50.0));
        EXPECT_EQ(view->get_torrent_status(ID_DEBIAN).at("name"), Value("debian.iso"));
        EXPECT_EQ(view->get_torrent_status(ID_FEDORA).at("state"), Value("Seeding"));
        EXPECT_EQ(view->get_visible_torrents().size(), 3u);
    };
    kept();

    // A second refresh with nothing changed must write no row at all.
    changed.clear();
    refresh();
    EXPECT_TRUE(changed.empty());
    kept();
}

TEST_F(TorrentViewTest, RowsMissingFromAFilteredAnswerAreHiddenNotRemoved)
{
    // Only debian.iso is Paused in the fixture, so the filtered answer names just its row.
    view->set_filter(Map{{"state", List{"Paused"}}});
    ASSERT_TRUE(loop.run_until([&] { return shown_names() == std::vector<std::string>{"debian.iso"}; }));
    // The other two rows stay in the store, only hidden, so clearing the filter can show them
    // again without adding them back.
    EXPECT_EQ(view->liststore()->children().size(), 3u);
    EXPECT_EQ(view->get_visible_torrents(), std::vector<std::string>{ID_DEBIAN});

    // An empty map clears the filter; the next answer covers every torrent and shows all three
    // rows.
    view->set_filter(Map{});
    ASSERT_TRUE(loop.run_until([&] { return shown_names().size() == 3; }));
    EXPECT_EQ(view->get_visible_torrents().size(), 3u);
    EXPECT_EQ(view->get_torrent_status(ID_FEDORA).at("name"), Value("Fedora"));
    EXPECT_EQ(view->get_torrent_status(ID_DEBIAN).at("state"), Value("Paused"));
}

TEST_F(TorrentViewTest, StateChangeHidesTheRowAtOnceOnlyUnderAStateFilter)
{
    // The first store column under the Name header holds the state text, as the check below reads
    // it.
    const int state = view->get_column_index("Name").at(0);
    // The state and the dirty flag go in as one store change: every change
    // moves the row in the sorted view, thousands of times in a burst.
    int changes = 0;
    // Counts the store writes for the one state event; a separate write for the dirty flag would
    // make it two.
    auto counting = view->liststore()->signal_row_changed().connect(
        [&](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator&) { ++changes; });
    daemon.emit("TorrentStateChangedEvent", List{ID_UBUNTU, "Paused"});
    counting.disconnect();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(cell_text(view->find_row(ID_UBUNTU), state), "Paused");
    // With no filter the new state does not hide the row.
    EXPECT_TRUE(view->row_shown(view->find_row(ID_UBUNTU)));
    EXPECT_EQ(shown_names().size(), 3u);

    view->set_filter(Map{{"state", List{"Paused"}}});
    torrents[ID_UBUNTU].set("state", "Paused");
    age_cache();
    // Under the Paused filter, ubuntu (now Paused) and debian stay shown and Fedora is hidden.
    ASSERT_TRUE(loop.run_until([&] { return shown_names().size() == 2; }));
    // Saved to show that the state event below sends no new status request.
    const auto requests_before = status_requests().size();

    torrents[ID_DEBIAN].set("state", "Downloading");
    // Debian leaving the filtered state is judged from the event alone: its row hides at once and
    // its cached status is dropped, with no request sent.
    daemon.emit("TorrentStateChangedEvent", List{ID_DEBIAN, "Downloading"});
    EXPECT_EQ(shown_names(), std::vector<std::string>{"ubuntu.iso"});
    EXPECT_TRUE(view->get_torrent_status(ID_DEBIAN).empty());
    EXPECT_EQ(status_requests().size(), requests_before);
}

TEST_F(TorrentViewTest, AddedAndRemovedTorrentsComeAndGoWithTheirRows)
{
    // A 40-character id made of "d" and 39 zeros; the same expression names it in the event.
    torrents["d" + std::string(39, '0')] = status("arch.iso", "Downloading", 2, 1.0);
    daemon.emit("TorrentAddedEvent", List{"d" + std::string(39, '0'), false});
    age_cache();
    ASSERT_TRUE(loop.run_until([&] { return shown_names().size() == 4; }));
    // "arch.iso" sorts before every other name, so the new row comes first.
    EXPECT_EQ(shown_names().front(), "arch.iso");

    torrents.erase(ID_FEDORA);
    // Removal needs no answer: the row is gone as soon as the event is handled, and the store goes
    // from four rows to three.
    daemon.emit("TorrentRemovedEvent", List{ID_FEDORA});
    EXPECT_FALSE(view->find_row(ID_FEDORA));
    EXPECT_EQ(view->liststore()->children().size(), 3u);
}

TEST_F(TorrentViewTest, ABurstOfAddsIsListedWithOneRequestNamingOnlyTheNewTorrents)
{
    // Under a filter every status request reaches the daemon.
    view->set_filter(Map{{"state", List{"Downloading"}}});
    ASSERT_TRUE(loop.run_until([&] { return shown_names() == std::vector<std::string>{"ubuntu.iso"}; }));
    const auto requests_before = status_requests().size();

    std::set<Value> added;
    std::vector<std::string> shown{"ubuntu.iso"};
    // Even i are Downloading and pass the filter; odd i are Paused. Names start at new-10 so the
    // two-digit suffixes sort the same as text and as numbers, and with all names lowercase
    // std::sort's byte order matches the view's order.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "new-" + std::to_string(10 + i);
        const bool downloading = i % 2 == 0;
        torrents[new_id(i)] = status(name, downloading ? "Downloading" : "Paused", i, 0.0);
        added.insert(Value(new_id(i)));
        if (downloading) shown.push_back(name);
    }
    for (int i = 0; i < 20; ++i) daemon.emit("TorrentAddedEvent", List{new_id(i), false});
    // 23 rows: the three fixture torrents plus the twenty added, shown or hidden.
    ASSERT_TRUE(loop.run_until([&] { return view->liststore()->children().size() == 23; }));
    drain();

    const auto requests = status_requests();
    // The twenty events go out as one request that names only the new ids and carries the view's
    // state filter.
    ASSERT_EQ(requests.size(), requests_before + 1);
    EXPECT_EQ(id_set(requests.back()), added);
    EXPECT_EQ(requests.back().at("state"), Value(List{"Downloading"}));
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown_names(), shown);
    EXPECT_EQ(view->get_torrent_status(new_id(0)).at("name"), Value("new-10"));
    // new_id(1) is Paused, so the filtered answer left it out and no status is kept for it.
    EXPECT_TRUE(view->get_torrent_status(new_id(1)).empty());
}

TEST_F(TorrentViewTest, ATorrentRemovedWhileItsStatusIsOnTheWayGetsNoRow)
{
    std::vector<test::ScriptedDaemon::Call> held;
    // Holds every status request whose filter names ids, which are the requests that list added
    // torrents; all other calls are answered from the torrents map.
    daemon.responder = [&](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_torrents_status" && call.args.at(0).as_map().find_string("id")) {
            held.push_back(call);
            return std::nullopt;
        }
        return respond(call);
    };
    torrents[new_id(1)] = status("arch.iso", "Downloading", 3, 0.0);
    torrents[new_id(2)] = status("gentoo", "Downloading", 4, 0.0);
    daemon.emit("TorrentAddedEvent", List{new_id(1), false});
    daemon.emit("TorrentAddedEvent", List{new_id(2), false});
    ASSERT_TRUE(loop.run_until([&] { return !held.empty(); }));

    // The torrent is removed while the request that names it is still unanswered.
    torrents.erase(new_id(1));
    daemon.emit("TorrentRemovedEvent", List{new_id(1)});
    // The daemon answers as it saw the torrents when it was asked.
    Map answer;
    answer.set(new_id(1), status("arch.iso", "Downloading", 3, 0.0));
    answer.set(new_id(2), torrents[new_id(2)]);
    // The answer still carries new_id(1); the view must not make a row for a torrent removed since
    // it asked.
    held.front().result.resolve(Value(answer));
    drain();
    // Any later held requests get their normal answers, so every add is settled.
    for (std::size_t i = 1; i < held.size(); ++i) held[i].result.resolve(respond(held[i]).value());
    drain();

    EXPECT_FALSE(view->find_row(new_id(1)));
    EXPECT_TRUE(view->find_row(new_id(2)));
    // gentoo sorts between Fedora and ubuntu.iso, and arch.iso is absent.
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"debian.iso", "Fedora", "gentoo", "ubuntu.iso"}));
}

// While the status of added torrents is on its way, later adds wait for it
// and go out together in one request; state changes meanwhile reach the rows
// already listed, and each new row shows the values its answer gave.
TEST_F(TorrentViewTest, AddsAnnouncedWhileAnAddRequestIsAnsweredGoOutTogetherAfterIt)
{
    std::vector<test::ScriptedDaemon::Call> held;
    daemon.responder = [&](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
        // Only status requests with an id filter and a non-empty second argument, the add
        // listings, are held; other status calls pass through.
        const bool list_request = call.method == "core.get_torrents_status" &&
                                  call.args.at(0).as_map().find_string("id") && !call.args.at(1).as_list().empty();
        if (list_request) {
            held.push_back(call);
            return std::nullopt;
        }
        return respond(call);
    };
    // Answers the i-th held request from the torrents map as it stands now, then lets the view
    // handle the answer.
    const auto answer = [&](std::size_t i) {
        held.at(i).result.resolve(respond(held.at(i)).value());
        drain();
    };
    torrents[new_id(1)] = status("arch.iso", "Downloading", 3, 5.0);
    daemon.emit("TorrentAddedEvent", List{new_id(1), false});
    ASSERT_TRUE(loop.run_until([&] { return held.size() == 1; }));

    struct Added {
        int id;
        const char* name;
        const char* state;
        double progress;
    };
    const Added later[] = {{2, "gentoo", "Checking", 0.0}, {3, "mint", "Seeding", 100.0}, {4, "alpine", "Paused", 7.5}};
    for (const auto& a : later) {
        torrents[new_id(a.id)] = status(a.name, a.state, a.id, a.progress);
        daemon.emit("TorrentAddedEvent", List{new_id(a.id), false});
    }
    // Not listed yet: nothing to write, and the answer tells the state.
    daemon.emit("TorrentStateChangedEvent", List{new_id(2), "Downloading"});
    // The map changes after the event, so the later request's answer carries the new state.
    torrents[new_id(2)].set("state", "Downloading");
    // Ubuntu is already listed, so this state change is written into its row at once.
    daemon.emit("TorrentStateChangedEvent", List{ID_UBUNTU, "Paused"});
    drain();
    // While the first listing is unanswered, the three later adds only wait, so one request is
    // still held and it names just new_id(1).
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(id_set(held.front().args.at(0).as_map()), std::set<Value>{Value(new_id(1))});

    answer(0);
    // Answering the first listing sends the waiting adds together in one new request for new_id(2)
    // to new_id(4).
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(id_set(held.back().args.at(0).as_map()),
              (std::set<Value>{Value(new_id(2)), Value(new_id(3)), Value(new_id(4))}));
    EXPECT_TRUE(view->find_row(new_id(1)));
    // Rows appear only from their own answer, so new_id(2) has none yet.
    EXPECT_FALSE(view->find_row(new_id(2)));

    answer(1);
    // No further request follows once no adds are waiting.
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(shown_names(),
              (std::vector<std::string>{"alpine", "arch.iso", "debian.iso", "Fedora", "gentoo", "mint", "ubuntu.iso"}));
    const int state = view->get_column_index("Name").at(0);
    const int progress = view->get_column_index("Progress").at(0);
    struct Expected {
        std::string id;
        std::string state;
        double progress;
    };
    // Each new row shows its answer's state and progress. new_id(2) shows Downloading because the
    // map changed before its request went out, and ubuntu keeps its fixture progress of 42.7 with
    // the Paused state from the event.
    const Expected rows[] = {{new_id(1), "Downloading", 5.0},
                             {new_id(2), "Downloading", 0.0},
                             {new_id(3), "Seeding", 100.0},
                             {new_id(4), "Paused", 7.5},
                             {ID_UBUNTU, "Paused", 42.7}};
    for (const auto& r : rows) {
        const auto row = view->find_row(r.id);
        EXPECT_EQ(cell_text(row, state), r.state) << r.id;
        EXPECT_NEAR(cell_value(row, progress).as_float(), r.progress, 1e-4) << r.id;
    }
}

// A state change the row already shows writes nothing (each write moves the
// row in a sorted view and has it measured again); a real change still
// moves the row where the sort wants it.
TEST_F(TorrentViewTest, AStateChangeWritesTheRowOnlyWhenItChangesAndMovesItInASortedView)
{
    const int id_column = view->get_column_index("torrent_id").at(0);
    std::vector<std::string> changed;
    auto counting = view->liststore()->signal_row_changed().connect(
        [&](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator& row) {
            changed.push_back(cell_text(row, id_column));
        });
    struct Case {
        std::string id;
        std::string state;
        bool written;
    };
    // The first three cases repeat each torrent's current state and must write nothing. Ubuntu to
    // Paused writes, the same change again does not, and Fedora to Checking writes.
    const Case cases[] = {
        {ID_UBUNTU, "Downloading", false}, {ID_DEBIAN, "Paused", false}, {ID_FEDORA, "Seeding", false},
        {ID_UBUNTU, "Paused", true},       {ID_UBUNTU, "Paused", false}, {ID_FEDORA, "Checking", true},
    };
    for (const auto& c : cases) {
        changed.clear();
        daemon.emit("TorrentStateChangedEvent", List{c.id, c.state});
        drain();
        EXPECT_EQ(changed, c.written ? std::vector<std::string>{c.id} : std::vector<std::string>{})
            << c.id << " " << c.state;
    }
    counting.disconnect();

    // Equal progress: the Progress sort orders by state text.
    for (auto& [id, torrent] : torrents) torrent.set("progress", 0.0);
    torrents[ID_UBUNTU].set("state", "Paused");
    torrents[ID_FEDORA].set("state", "Checking");
    refresh();
    // With every progress equal, the state text decides: Checking sorts before Paused, so Fedora
    // comes first, and debian and ubuntu, both Paused, follow.
    view->treeview_sort_model()->set_sort_column(view->get_column_index("Progress").at(0), Gtk::SORT_ASCENDING);
    drain();
    ASSERT_EQ(shown_names(), (std::vector<std::string>{"Fedora", "debian.iso", "ubuntu.iso"}));
    // Seeding sorts after Paused, so this event alone must move Fedora to the end.
    daemon.emit("TorrentStateChangedEvent", List{ID_FEDORA, "Seeding"});
    drain();
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"debian.iso", "ubuntu.iso", "Fedora"}));
}

// A refresh asked for before a torrent was added cannot list it: its answer
// must not hide the torrent's row, which an add burst listed meanwhile.
// Hidden, the rows of a long burst went on disappearing and coming back, and
// the list never filled.
TEST_F(TorrentViewTest, ARefreshAskedBeforeATorrentWasAddedLeavesItsRowShown)
{
    std::vector<test::ScriptedDaemon::Call> held;
    // std::exchange makes only the first status request held; every later one is answered at once.
    bool hold_next = true;
    daemon.responder = [&](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
        if (call.method == "core.get_torrents_status" && std::exchange(hold_next, false)) {
            held.push_back(call);
            return std::nullopt;
        }
        return respond(call);
    };
    age_cache();
    // The refresh is asked for before arch.iso exists, so its held answer will not list it.
    const auto refreshed = view->update(false);
    ASSERT_TRUE(loop.run_until([&] { return !held.empty(); }));

    torrents[new_id(1)] = status("arch.iso", "Downloading", 3, 0.0);
    daemon.emit("TorrentAddedEvent", List{new_id(1), false});
    // The add listing has its own answer and shows the row while the refresh is still held.
    ASSERT_TRUE(loop.run_until([&] { return view->find_row(new_id(1)) && shown_names().size() == 4; }));

    // The refresh answer arrives without arch.iso; the row must stay shown.
    held.front().result.resolve(respond(held.front()).value());
    ASSERT_TRUE(loop.run_until([&] { return refreshed.is_ready(); }));
    drain();
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"arch.iso", "debian.iso", "Fedora", "ubuntu.iso"}));

    // A refresh asked for after the add judges the row like any other.
    view->set_filter(Map{{"state", List{"Paused"}}});
    // On failure the names shown are printed.
    ASSERT_TRUE(loop.run_until([&] { return shown_names() == std::vector<std::string>{"debian.iso"}; }))
        << testing::PrintToString(shown_names());
}

TEST_F(TorrentViewTest, TheThirdHeaderClickListsTorrentsInTheOrderTheyWereAdded)
{
    // Added in the order ubuntu, debian, Fedora; the "Added" column is not
    // shown.
    torrents[ID_UBUNTU].set("time_added", 100);
    torrents[ID_DEBIAN].set("time_added", 200);
    torrents[ID_FEDORA].set("time_added", 300);
    refresh();
    // The column is hidden yet still drives the added-order sort.
    ASSERT_FALSE(view->column("Added")->column->get_visible());
    Gtk::TreeViewColumn& name = *view->column("Name")->column;
    struct Case {
        std::vector<std::string> names;
        bool arrow;
    };
    // The list starts sorted by name ascending. Click 1 sorts by name descending with an arrow,
    // click 2 uses time_added order (100, 200, 300) with no arrow, and click 3 returns to name
    // ascending with an arrow.
    const Case clicks[] = {
        {{"ubuntu.iso", "Fedora", "debian.iso"}, true},
        {{"ubuntu.iso", "debian.iso", "Fedora"}, false},
        {{"debian.iso", "Fedora", "ubuntu.iso"}, true},
    };
    int click = 0;
    for (const auto& c : clicks) {
        name.clicked();
        drain();
        ++click;
        EXPECT_EQ(shown_names(), c.names) << "click " << click;
        EXPECT_EQ(name.get_sort_indicator(), c.arrow) << "click " << click;
    }
}

TEST_F(TorrentViewTest, SelectionReadersFollowViewOrder)
{
    // Selected as ubuntu then debian; the readers return view order, where debian.iso sorts first.
    select({ID_UBUNTU, ID_DEBIAN});
    EXPECT_EQ(view->get_selected_torrents(), (std::vector<std::string>{ID_DEBIAN, ID_UBUNTU}));
    EXPECT_EQ(view->get_selected_torrent(), ID_DEBIAN);
    view->treeview().get_selection()->unselect_all();
    EXPECT_TRUE(view->get_selected_torrents().empty());
    // With nothing selected, the single reader gives nullopt, not an empty id.
    EXPECT_EQ(view->get_selected_torrent(), std::nullopt);
}

TEST_F(TorrentViewTest, DirtyFlagsAreSetPerRowOrForAll)
{
    const int dirty = view->get_column_index("dirty").at(0);
    // Every dirty flag is cleared first, so the check below sees only what mark_dirty sets.
    for (const auto& row : view->liststore()->children())
        set_cell(view->liststore()->gobj(), const_cast<GtkTreeIter*>(row->gobj()), dirty, false);
    view->mark_dirty(ID_FEDORA);
    for (const auto& id : {ID_UBUNTU, ID_DEBIAN, ID_FEDORA})
        EXPECT_EQ(cell_value(view->find_row(id), dirty), Value(id == ID_FEDORA)) << id;
    // A session-wide event marks every row dirty.
    daemon.emit("SessionPausedEvent", List{});
    for (const auto& id : {ID_UBUNTU, ID_DEBIAN, ID_FEDORA})
        EXPECT_EQ(cell_value(view->find_row(id), dirty), Value(true));
}

// A key as the window system delivers it: a press, then a release.
void press_and_release(Gtk::Widget& widget, guint keyval, guint state)
{
    GdkDisplay* display = gtk_widget_get_display(widget.gobj());
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops the event's reference to its window, so a reference is taken for
        // each event.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget.gobj())));
        event->key.keyval = keyval;
        event->key.state = state;
        gdk_event_set_device(event, keyboard);
        gtk_widget_event(widget.gobj(), event);
        gdk_event_free(event);
    }
}

TEST_F(TorrentViewTest, QueueKeysSendOneCallPerPress)
{
    select({ID_UBUNTU});
    struct Case {
        guint keyval;
        guint state;
        const char* method;
    };
    // Each modifier set maps to one queue method; ubuntu is the only selected row, so each call
    // names only it.
    const Case cases[] = {
        {GDK_KEY_Up, GDK_CONTROL_MASK, "core.queue_up"},
        {GDK_KEY_Up, GDK_MOD1_MASK | GDK_SHIFT_MASK, "core.queue_top"},
        {GDK_KEY_Down, GDK_CONTROL_MASK, "core.queue_down"},
        {GDK_KEY_Down, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "core.queue_bottom"},
    };
    for (const auto& c : cases) {
        press_and_release(view->treeview(), c.keyval, c.state);
        drain();
        // The methods are all different, so one call per method shows that the release sent
        // nothing extra.
        const auto calls = daemon.calls_to(c.method);
        ASSERT_EQ(calls.size(), 1u) << c.method;
        EXPECT_EQ(calls[0].args, List{Value(List{ID_UBUNTU})}) << c.method;
    }

    const auto sent = daemon.calls.size();
    // Up without a modifier must send no call, and Ctrl+Up with nothing selected must send none
    // either.
    press_and_release(view->treeview(), GDK_KEY_Up, 0);
    view->treeview().get_selection()->unselect_all();
    press_and_release(view->treeview(), GDK_KEY_Up, GDK_CONTROL_MASK);
    drain();
    EXPECT_EQ(daemon.calls.size(), sent);
}

TEST_F(TorrentViewTest, RightClickOnAnUnselectedRowSelectsOnlyThatRow)
{
    select({ID_UBUNTU, ID_DEBIAN});
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    Gdk::Rectangle area;
    // Fedora is not selected; its cell area gives the point to click.
    view->treeview().get_cell_area(view_path(ID_FEDORA), *view->treeview().get_column(0), area);
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // Button events on a tree view are read in bin-window coordinates, so the event targets that
    // window.
    event->button.window = GDK_WINDOW(g_object_ref(view->treeview().get_bin_window()->gobj()));
    event->button.button = 3;
    event->button.x = area.get_x() + 1;
    event->button.y = area.get_y() + area.get_height() / 2.0;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // The press is reported handled and replaces the two-row selection with the clicked row.
    EXPECT_TRUE(view->on_button_press(event->button));
    gdk_event_free(event);
    EXPECT_EQ(view->get_selected_torrents(), std::vector<std::string>{ID_FEDORA});
    // Popped down so the menu does not outlive the test.
    menubar->torrentmenu().popdown();
}

TEST_F(TorrentViewTest, StopClearsTheRowsAndForgetsTheFilterButKeepsTheSort)
{
    view->set_filter(Map{{"state", List{"Paused"}}});
    const int progress = view->get_column_index("Progress").at(0);
    view->treeview_sort_model()->set_sort_column(progress, Gtk::SORT_DESCENDING);
    // The stop answers asynchronously; drain lets it finish.
    const auto stopped = component_registry().stop(std::string("TorrentView"));
    drain();
    ASSERT_TRUE(stopped.is_ready());
    EXPECT_EQ(view->liststore()->children().size(), 0u);
    EXPECT_FALSE(view->filter());
    // The column state saved while stopped (a hidden window, a column
    // moved) names the sort the next list comes back with.
    int sort_id = -1;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    ASSERT_TRUE(view->treeview_sort_model());
    // The sort column and order set before the stop survive it.
    ASSERT_TRUE(view->treeview_sort_model()->get_sort_column_id(sort_id, order));
    EXPECT_EQ(sort_id, progress);
    EXPECT_EQ(order, Gtk::SORT_DESCENDING);
    ASSERT_TRUE(view->treeview().get_model());
    // The tree view still shows the sort model, not the bare store.
    EXPECT_EQ(view->treeview().get_model()->gobj(), GTK_TREE_MODEL(view->treeview_sort_model()->gobj()));
}

}  // namespace
}  // namespace ostrel::gtkui
