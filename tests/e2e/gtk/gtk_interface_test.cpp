// The desktop interface as a person uses it: the real GtkUI built in this
// process on a private X server, driven through its widgets (found by their
// builder ids) against a real ostreld on loopback, or with the daemon inside
// it. What the clicks should have done is checked on the daemon through the
// administrator's client; each test keeps a picture of the main window in
// <build>/artefacts/gtk/<test>.png.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/gtk_ui.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "tests/support/byte_units.hpp"
#include "tests/support/gtk_ui_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using gtkui::GtkUI;
using gtkui::MainWindow;
using gtkui::TorrentView;
using test::await_value;
using test::client_loop;
using test::run_loop_until;
using test::TorrentFile;

using test::KIB;

enum class Start { SEEDING, WAITING };

struct Planned {
    const char* name;
    std::int64_t size;
    Start start;
};

// Their orders by name (letter case ignored), by size and by queue differ.
const std::vector<Planned> PLANNED{
    {"alpha-notes", 96 * KIB, Start::SEEDING},
    {"Bravo-tracks", 320 * KIB, Start::SEEDING},
    {"delta-maps", 256 * KIB, Start::WAITING},
    {"charlie-photos", 192 * KIB, Start::WAITING},
};
// The peer serves this one slowly, so that its progress is seen moving.
const std::string FED = "delta-maps";

class GtkInterface : public test::GtkUITest {
protected:
    std::map<std::string, TorrentFile> files;

    // ----- the torrents -----

    TorrentFile make(const Planned& planned, unsigned seed)
    {
        return make_planned_torrent(planned.name, planned.size, seed, planned.start == Start::SEEDING);
    }

    void make_all(const std::vector<Planned>& planned, bool with_peer)
    {
        unsigned seed = 1;
        for (const Planned& p : planned) files.emplace(p.name, make(p, seed++));
        if (!with_peer) return;
        // 256 KiB at 8 KiB/s: half a minute of visible progress.
        peer = std::make_unique<test::LibtorrentSeeder>(std::vector{std::pair{files.at(FED).path, source}},
                                                        dir / "peer.txt", 8 * 1024);
        tracker.set_peers({peer->port()});
    }

    // A real daemon holding the planned torrents, each settled.
    void prepare_daemon(const std::vector<Planned>& planned, bool with_peer = false)
    {
        make_all(planned, with_peer);
        start_daemon();
        create_ui_account();
        for (const Planned& p : planned) ids[p.name] = add_torrent_file(files.at(p.name));
        for (const Planned& p : planned)
            ASSERT_TRUE(await_state(ids.at(p.name), p.start == Start::SEEDING ? "Seeding" : "Downloading"));
    }

    bool shows_all(const std::vector<Planned>& planned)
    {
        return std::all_of(planned.begin(), planned.end(), [&](const Planned& p) {
            const auto row = shown_row(ids.at(p.name));
            return row && test::cell_text(tree(), "Name", *row) == p.name;
        });
    }

    void right_click(const std::string& name)
    {
        const auto row = shown_row(ids.at(name));
        ASSERT_TRUE(row) << name << " is not in the list";
        test::right_click_row(tree(), tree().get_model()->get_path(*row));
    }

    // ----- acting -----

    void click_torrent_menu(const std::string& id)
    {
        auto& item = test::widget_by_id<Gtk::MenuItem>(menubar().torrentmenu(), id);
        test::click_menu_item(item);
    }

    void click_tool(const std::string& id) { test::click_tool_button(main_widget<Gtk::ToolButton>(id)); }

    // The queue position as the interface's own connection sees it after
    // every call it sent before: the daemon answers one connection in order,
    // so a second call sent by one click would show here.
    std::int64_t queue_seen_by_interface(const std::string& name)
    {
        const Value answer = await_value(ui::client().call("core.get_torrent_status", {ids.at(name), List{"queue"}}));
        return answer.as_map().at("queue").as_int();
    }
};

TEST_F(GtkInterface, ThinClientListsUpdatesSortsAndSearchesTheDaemonsTorrents)
{
    ASSERT_NO_FATAL_FAILURE(prepare_daemon(PLANNED, true));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    EXPECT_FALSE(ui::client().is_standalone());
    ASSERT_TRUE(run_loop_until([&] { return shows_all(PLANNED); })) << testing::PrintToString(shown_names());

    for (const Planned& p : PLANNED) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(drawn(p.name, "Size"), fsize(static_cast<double>(p.size), 1, true));
        const std::string state = status(ids.at(p.name), {"state"}).at("state").as_string();
        EXPECT_TRUE(run_loop_until([&] { return drawn(p.name, "Progress").starts_with(state); }))
            << drawn(p.name, "Progress") << " for the state " << state;
    }

    // The fed torrent's bar moves while the peer serves it.
    const auto progress_of = [&] {
        const auto row = shown_row(ids.at(FED));
        return row ? test::cell_progress(tree(), "Progress", *row) : -1;
    };
    const int first = progress_of();
    ASSERT_GE(first, 0);
    EXPECT_TRUE(run_loop_until([&] { return progress_of() > first; }))
        << "stayed at " << first << "; " << Value(describe(ids.at(FED))).repr();

    // A click on the Size header: smallest first.
    test::click_column_header(tree(), "Size");
    std::vector<Planned> by_size = PLANNED;
    std::ranges::sort(by_size, {}, &Planned::size);
    std::vector<std::string> expected;
    for (const Planned& p : by_size) expected.emplace_back(p.name);
    EXPECT_TRUE(run_loop_until([&] { return shown_names() == expected; })) << testing::PrintToString(shown_names());

    // Typing into the search entry leaves the matching rows only.
    click_tool("toolbutton_filter");
    main_widget<Gtk::Entry>("search_torrents_entry").set_text("ta-");
    EXPECT_TRUE(run_loop_until([&] { return shown_names() == std::vector<std::string>{"delta-maps"}; }))
        << testing::PrintToString(shown_names());
    main_widget<Gtk::Entry>("search_torrents_entry").set_text("");
    EXPECT_TRUE(run_loop_until([&] { return shown_names() == expected; })) << testing::PrintToString(shown_names());
}

// Unfinished torrents: only they have queue positions.
const std::vector<Planned> QUEUED{
    {"echo-one", 64 * KIB, Start::WAITING},
    {"foxtrot-two", 64 * KIB, Start::WAITING},
    {"golf-three", 64 * KIB, Start::WAITING},
};

TEST_F(GtkInterface, TorrentMenuToolbarAndContextMenuReachTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(prepare_daemon(QUEUED));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    ASSERT_TRUE(run_loop_until([&] { return shows_all(QUEUED); })) << testing::PrintToString(shown_names());
    const std::string first = QUEUED[0].name;
    ASSERT_EQ(queue_seen_by_interface(first), 0);

    // The menu bar's Torrent menu opens once a row is selected.
    ASSERT_NO_FATAL_FAILURE(select_only(first));
    EXPECT_TRUE(main_widget<Gtk::MenuItem>("menu_torrent").is_sensitive());
    test::click_menu_item(
        test::widget_by_id<Gtk::MenuItem>(main_widget<Gtk::MenuItem>("menu_torrent"), "menuitem_pause"));
    EXPECT_TRUE(await_state(ids.at(first), "Paused"));
    EXPECT_TRUE(run_loop_until([&] { return drawn(first, "Progress").starts_with("Paused"); }));

    click_tool("toolbutton_resume");
    EXPECT_TRUE(await_state(ids.at(first), "Downloading"));

    // One click, one step.
    click_tool("toolbutton_queue_down");
    EXPECT_EQ(queue_seen_by_interface(first), 1);
    EXPECT_EQ(status(ids.at(QUEUED[1].name), {"queue"}).at("queue").as_int(), 0);

    // The context menu acts on the row clicked, whatever was selected.
    ASSERT_NO_FATAL_FAILURE(select_only(QUEUED[2].name));
    ASSERT_NO_FATAL_FAILURE(right_click(first));
    EXPECT_EQ(view().get_selected_torrents(), std::vector<std::string>{ids.at(first)});
    click_torrent_menu("menuitem_queue_up");
    EXPECT_EQ(queue_seen_by_interface(first), 0);

    ASSERT_NO_FATAL_FAILURE(right_click(first));
    click_torrent_menu("menuitem_pause");
    EXPECT_TRUE(await_state(ids.at(first), "Paused"));

    // Remove from the context menu, confirmed in its dialog.
    const std::string gone = QUEUED[1].name;
    ASSERT_NO_FATAL_FAILURE(right_click(gone));
    click_torrent_menu("menuitem_remove");
    Gtk::Window* dialog = nullptr;
    ASSERT_TRUE(
        run_loop_until([&] { return (dialog = test::visible_window_with("remove_torrent_dialog")) != nullptr; }));
    gtk_button_clicked(test::widget_by_id<Gtk::Button>(*dialog, "button_ok").gobj());
    EXPECT_TRUE(events->await("TorrentRemovedEvent", {ids.at(gone)})) << events->describe();
    EXPECT_TRUE(run_loop_until([&] { return !shown_row(ids.at(gone)); }));
    const Value left = call("core.get_session_state");
    EXPECT_EQ(std::ranges::count(left.as_list(), Value(ids.at(gone))), 0);
    EXPECT_EQ(left.as_list().size(), 2u);
}

#ifdef OSTREL_GTK_PROGRAM
TEST_F(GtkInterface, SecondInstanceHandsItsTorrentToTheFirst)
{
    const Planned late{"hotel-late", 48 * KIB, Start::SEEDING};
    ASSERT_NO_FATAL_FAILURE(prepare_daemon({PLANNED[0]}));
    files.emplace(late.name, make(late, 9));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    ASSERT_TRUE(run_loop_until([&] { return shows_all({PLANNED[0]}); }));

    // A started interface makes itself the magnet-link handler when there
    // is none: in folders of the test's, not the user's.
    test::ScopedEnv desktop_folders("XDG_DATA_HOME", (dir / "xdg-data").string());
    desktop_folders.set("XDG_CONFIG_HOME", (dir / "xdg-config").string());
    test::Process second = test::spawn_process(
        {OSTREL_GTK_PROGRAM, "-c", client_config.string(), files.at(late.name).path.string()}, dir / "second.txt");
    // The first instance answers the second on this loop: it runs while
    // the second waits.
    ASSERT_TRUE(run_loop_until([&] {
        int raw = 0;
        if (::waitpid(second.pid, &raw, WNOHANG) != second.pid) return false;
        second.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return true;
    })) << second.output();
    EXPECT_EQ(second.status, 0) << second.output();

    ids[late.name] = files.at(late.name).v1_hash;
    EXPECT_TRUE(events->await("TorrentAddedEvent", {ids.at(late.name)})) << events->describe() << second.output();
    EXPECT_TRUE(run_loop_until([&] { return shows_all({PLANNED[0], late}); })) << testing::PrintToString(shown_names());
}
#endif

TEST_F(GtkInterface, StandaloneRunsTheDaemonInsideAndListsWhatIsAdded)
{
    const Planned planned{"india-inside", 80 * KIB, Start::SEEDING};
    files.emplace(planned.name, make(planned, 3));
    ASSERT_NO_FATAL_FAILURE(configure_standalone());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    ASSERT_TRUE(ui::client().is_standalone());
    EXPECT_FALSE(ui->thin_client_started());

    const TorrentFile& file = files.at(planned.name);
    const auto added =
        ui::client().call("core.add_torrent_file", {file.path.filename().string(), file.base64(), Map{}});
    ASSERT_TRUE(run_loop_until([&] { return added.is_ready(); }));
    ASSERT_TRUE(added.has_value()) << added.failure().message();
    ids[planned.name] = added.value().as_string();
    EXPECT_TRUE(run_loop_until([&] { return shows_all({planned}); })) << testing::PrintToString(shown_names());
    EXPECT_TRUE(run_loop_until([&] { return drawn(planned.name, "Progress") == "Seeding"; }))
        << drawn(planned.name, "Progress");
}

TEST_F(GtkInterface, RestartKeepsGeometryColumnsAndSort)
{
    ASSERT_NO_FATAL_FAILURE(configure_standalone());
    ASSERT_NO_FATAL_FAILURE(start_ui());

    Gtk::Window& window = main_window().window();
    window.move(60, 70);
    window.resize(820, 540);
    const auto placed = [&](Gtk::Window& w) {
        int x = 0, y = 0, width = 0, height = 0;
        w.get_position(x, y);
        w.get_size(width, height);
        return x == 60 && y == 70 && width == 820 && height == 540;
    };
    ASSERT_TRUE(run_loop_until([&] { return placed(window); }));

    // Hidden through the header's column menu.
    auto* eta = test::column_titled(tree(), "ETA");
    ASSERT_TRUE(eta && eta->get_visible());
    Gtk::CheckMenuItem* eta_item = nullptr;
    for (Gtk::Widget* child : view().checklist_menu().get_children())
        if (auto* item = dynamic_cast<Gtk::CheckMenuItem*>(child); item && item->get_label() == "ETA") eta_item = item;
    ASSERT_TRUE(eta_item);
    test::click_menu_item(*eta_item);
    EXPECT_FALSE(test::column_titled(tree(), "ETA")->get_visible());

    test::click_column_header(tree(), "Size");
    test::click_column_header(tree(), "Size");
    int sort_column = -1;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    ASSERT_TRUE(view().treeview_sort_model()->get_sort_column_id(sort_column, order));
    const std::string sorted_by = view().get_column_name(sort_column);
    EXPECT_EQ(sorted_by, "Size");
    EXPECT_EQ(order, Gtk::SORT_DESCENDING);

    close_ui();
    EXPECT_TRUE(loop_stopped);
    ASSERT_NO_FATAL_FAILURE(start_ui());
    EXPECT_TRUE(run_loop_until([&] { return placed(main_window().window()); }));
    ASSERT_TRUE(test::column_titled(tree(), "ETA"));
    EXPECT_FALSE(test::column_titled(tree(), "ETA")->get_visible());
    int sort_after = -1;
    Gtk::SortType order_after = Gtk::SORT_ASCENDING;
    ASSERT_TRUE(view().treeview_sort_model()->get_sort_column_id(sort_after, order_after));
    EXPECT_EQ(view().get_column_name(sort_after), "Size");
    EXPECT_EQ(order_after, Gtk::SORT_DESCENDING);
}

}  // namespace
}  // namespace ostrel
