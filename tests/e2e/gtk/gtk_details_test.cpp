// The parts of the desktop interface around the torrent list, as a person
// uses them against a real ostreld on loopback (or with the daemon inside
// the interface): the status bar, the sidebar's filter tree, and the
// details notebook with its tabs, the pieces bar and the folder field of
// the options tab. What the interface shows is checked against what the
// daemon answers its administrator; what the clicks should have done is
// read back from the daemon. Pictures of the window go to
// <build>/artefacts/gtk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/files_tab.hpp"
#include "ostrel/ui/gtk3/filter_tree_view.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/options_tab.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/peers_tab.hpp"
#include "ostrel/ui/gtk3/pieces_bar.hpp"
#include "ostrel/ui/gtk3/status_bar.hpp"
#include "ostrel/ui/gtk3/status_tab.hpp"
#include "ostrel/ui/gtk3/tab_formatters.hpp"
#include "ostrel/ui/gtk3/torrent_details.hpp"
#include "tests/support/byte_units.hpp"
#include "tests/support/gtk_ui_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::await_value;
using test::run_loop_until;
using test::TorrentFile;

using test::KIB;
// The peer feeds the album this slowly: its ~300 KiB take over a minute, so
// the peer stays connected while a test looks.
constexpr int SLOW_RATE = 4 * 1024;
// One look at a changing value: the interface refreshes every 2 to 3 s.
constexpr std::chrono::milliseconds ONE_LOOK{4000};

// The album's name serves as its torrent's name, as its key in `files` and `ids`, and as its top
// folder: file rows are looked up as ALBUM + "/", and make_album copies source/ALBUM into the
// downloads.
const std::string ALBUM = "echo-album";

// Pairs (value, count) of each category of a filter tree, as a set of
// (category, value, count).
using FilterRows = std::set<std::tuple<std::string, std::string, std::int64_t>>;

// Flattens a core.get_filter_tree answer, a map from category to a list of [value, count] pairs.
// For example {"state": [["Seeding", 3], ["All", 4]]} gives ("state", "Seeding", 3) and ("state",
// "All", 4). Because the result is a set, comparing it with the rows read from the sidebar ignores
// the order of rows.
FilterRows filter_rows_of(const Value& tree)
{
    FilterRows rows;
    // Each pair must hold a string at index 0 and an integer at index 1; as_list, as_string and
    // as_int are used without any check of the shape.
    for (const auto& [category, pairs] : tree.as_map())
        for (const Value& pair : pairs.as_list())
            rows.emplace(category.as_string(), pair.as_list()[0].as_string(), pair.as_list()[1].as_int());
    return rows;
}

// Used only in failure messages: every row becomes `(category "value" count) ` with a trailing
// space, in the set's sorted order, so two texts of the same rows always match.
std::string rows_text(const FilterRows& rows)
{
    std::string out;
    for (const auto& [category, value, count] : rows) out += fmt::format("({} \"{}\" {}) ", category, value, count);
    return out;
}

// Extends the GtkUITest fixture with the torrents this suite makes, and with helpers that reach
// the status bar, the sidebar and the details notebook through the component registry. It uses
// `ids`, `peer`, `tracker`, `source` and `downloads` from the base fixture.
class GtkDetails : public test::GtkUITest {
protected:
    // Torrent name to the torrent file made for it. make_album, feed_album and add look entries up
    // with `at`, so a torrent must be made before it is fed or added; a name that was never made
    // throws std::out_of_range.
    std::map<std::string, TorrentFile> files;

    // ----- torrents and daemon -----

    // The album torrent, with its content in the daemon's downloads when
    // `placed`.
    void make_album(bool placed, const std::string& tracker_url = {})
    {
        // emplace does nothing when ALBUM is already present, so a second call keeps the first
        // torrent and its tracker URL.
        files.emplace(ALBUM, make_album_torrent(ALBUM, 41, tracker_url));
        // With the album's data already in the downloads, the daemon finds every piece when the
        // torrent is added, and the filter and pieces tests depend on that. The copy is recursive
        // so that the "sub" folder is copied too.
        if (placed) fs::copy(source / ALBUM, downloads / ALBUM, fs::copy_options::recursive);
    }

    // A peer that feeds the album slowly.
    void feed_album()
    {
        // The seeder serves the album's torrent from `source` at SLOW_RATE, so the download stays
        // in progress for as long as the test looks at it.
        peer = std::make_unique<test::LibtorrentSeeder>(std::vector{std::pair{files.at(ALBUM).path, source}},
                                                        dir / "peer.txt", SLOW_RATE);
        // The tracker hands out only this peer's port, so the album gets exactly one peer; the
        // status bar and peers tab tests expect that.
        tracker.set_peers({peer->port()});
    }

    // Stores the daemon's id under `name`, then waits for the daemon to report `state`. Since the
    // ASSERTs sit inside a void helper, callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // the test when it fails.
    void add(const std::string& name, const std::string& state)
    {
        ids[name] = add_torrent_file(files.at(name));
        ASSERT_TRUE(await_state(ids.at(name), state));
    }

    // Every thin-client test here calls this before configure_thin_client and open_ui, so the
    // account the interface logs in with exists by the time it connects.
    void start_daemon_for_ui()
    {
        start_daemon();
        create_ui_account();
    }

    // Reads the status through the interface's own connection, so it shows what the UI's user is
    // allowed to see; status() gives the answer an administrator gets.
    Map status_seen_by_interface(const std::string& name, const List& keys)
    {
        return seen_by_interface("core.get_torrent_status", {ids.at(name), keys}).as_map();
    }

    // The interface, in a window large enough for the pictures to show the
    // notebook's pages whole.
    void open_ui()
    {
        // The window is resized to a fixed 1000x900 before the tests look at it, so each test's
        // pictures show the notebook's pages at the same size.
        ASSERT_NO_FATAL_FAILURE(start_ui());
        Gtk::Window& window = main_window().window();
        window.resize(1000, 900);
        // Under an X server a resize takes effect only after the loop has run, so the code waits
        // until the window reports exactly the asked size. If the size never matches, the
        // assertion fails.
        ASSERT_TRUE(run_loop_until([&] {
            int width = 0;
            int height = 0;
            window.get_size(width, height);
            return width == 1000 && height == 900;
        }));
        // The list gets a third of the height, the notebook the rest.
        main_widget<Gtk::Paned>("tabsbar_pane").set_position(260);
    }

    // ----- components -----

    gtkui::TorrentDetails& details() { return component_registry().get_as<gtkui::TorrentDetails>("TorrentDetails"); }
    // Components are fetched from the registry by name every time, so each call returns the
    // instance the running interface holds.
    gtkui::StatusBar& statusbar() { return component_registry().get_as<gtkui::StatusBar>("StatusBar"); }
    gtkui::FilterTreeView& filtertree() { return component_registry().get_as<gtkui::FilterTreeView>("FilterTreeView"); }

    // Looks a notebook tab up by its name and casts it to its concrete type. A name with no tab
    // throws std::runtime_error; a wrong T makes the reference dynamic_cast throw std::bad_cast.
    template <class T>
    T& tab(const std::string& name)
    {
        auto* found = details().tab(name);
        if (!found) throw std::runtime_error("no tab " + name);
        return dynamic_cast<T&>(*found);
    }

    // Brings the tab's page to the front, as a click on its label does.
    void show_tab(const std::string& name)
    {
        // The tab has to exist and be marked visible: a hidden tab has no page for its position to
        // bring forward.
        auto* shown = details().tab(name);
        ASSERT_TRUE(shown) << name;
        ASSERT_TRUE(shown->is_visible) << name;
        // Brings the page forward by the tab's position in the notebook, the same thing a click on
        // its label does; the next line checks that the notebook took that page.
        details().notebook().set_current_page(shown->position);
        ASSERT_EQ(details().notebook().get_current_page(), shown->position);
        // Waits until the page's widget is mapped, so that later reads and pictures see the page
        // on screen and not one still being switched in.
        ASSERT_TRUE(run_loop_until([&] { return shown->get_child_widget()->get_mapped(); })) << name;
    }

    // Text of a label from the main window's builder, looked up by its id; the summary_* ids
    // belong to the Status, Details and Trackers pages.
    std::string label(const std::string& id) { return main_widget<Gtk::Label>(id).get_text(); }

    // Waits until `shown` reads `expected`; the expectation is asked again
    // at every look, for values the daemon changes meanwhile.
    ::testing::AssertionResult shows(const std::function<std::string()>& shown,
                                     const std::function<std::string()>& expected)
    {
        // Keeps the last expectation so the failure message can report it next to what was last
        // shown.
        std::string want;
        const auto until = std::chrono::steady_clock::now() + test::E2E_TIMEOUT;
        // Loops for up to E2E_TIMEOUT and gives each round ONE_LOOK to match. For example, if the
        // daemon's upload rate moves from 0 to 1.2 KiB/s during the first 4 s look, the next round
        // asks the daemon again and waits for the new text.
        while (std::chrono::steady_clock::now() < until) {
            want = expected();
            if (run_loop_until([&] { return shown() == want; }, ONE_LOOK)) return ::testing::AssertionSuccess();
        }
        // Reached only once the timeout has passed with no round matching, so both strings in the
        // message come from the final attempt.
        return ::testing::AssertionFailure() << "shows \"" << shown() << "\", expected \"" << want << "\"";
    }
    ::testing::AssertionResult shows(const std::function<std::string()>& shown, const std::string& expected)
    {
        // Turns a fixed text into an expectation that never changes. The lambda captures
        // `expected` by reference, which stays valid because the call finishes before this
        // function returns.
        return shows(shown, [&] { return expected; });
    }

    // ----- the status bar -----

    // The bar's item with that tooltip; nullptr when it is not in the bar.
    gtkui::StatusBarItem* item(const std::string& tooltip)
    {
        // Compares tooltips to find items because the tooltip names an item's kind; when two items
        // share a tooltip, the first one in the bar is returned.
        for (const auto& shown : statusbar().items())
            if (shown->get_tooltip() == tooltip) return shown.get();
        return nullptr;
    }
    // The connections item's text for `count` connections under the limit
    // of a core.get_config_values answer.
    static std::string connections_text(int count, const Value& answer)
    {
        // Reads the daemon's global limit from the answer map; a missing key throws
        // std::out_of_range.
        const std::int64_t limit = answer.as_map().at("max_connections_global").as_int();
        // A negative limit means the item shows only the count: 1 connection under -1 gives "1",
        // and under a limit of 200 gives "1 (200)".
        return limit < 0 ? std::to_string(count) : fmt::format("{} ({})", count, limit);
    }
    std::string item_text(const std::string& tooltip)
    {
        // When no item has that tooltip this returns "<no item>", a text that never equals a real
        // reading; tests compare against it.
        auto* found = item(tooltip);
        return found ? found->get_text() : "<no item>";
    }

    // ----- the files tab -----

    gtkui::FilesTab& files_tab() { return tab<gtkui::FilesTab>("Files"); }

    // A path absent from the tab's tree converts to false.
    bool has_row(const std::string& path) { return static_cast<bool>(files_tab().tree().find_row(path)); }

    // Returns the text shown in `column` for the row at `path`. A path without a row gives "<no
    // row path>", so a failed comparison names the path that was not found.
    std::string files_cell(const std::string& path, const std::string& column)
    {
        const auto row = files_tab().tree().find_row(path);
        return row ? test::cell_text(files_tab().treeview(), column, row) : "<no row " + path + ">";
    }

    // Edits the name of the row at `path` as a person does: the cell's
    // editor opens on the row, takes the new text and Enter.
    void edit_name(const std::string& path, const std::string& text)
    {
        // The row and the "Filename" column both have to exist before the editor is opened on
        // them.
        auto& view = files_tab().treeview();
        const auto row = files_tab().tree().find_row(path);
        ASSERT_TRUE(row) << path;
        auto* column = test::column_titled(view, "Filename");
        ASSERT_TRUE(column);
        // set_cursor with start_editing true opens the cell's editor on the row, the same way a
        // person's double click does.
        view.set_cursor(view.get_model()->get_path(row), *column, true);
        Gtk::Entry* editor = nullptr;
        // The editor entry becomes a child of the view only once the loop has run, so the children
        // are polled until an Entry appears among them.
        ASSERT_TRUE(run_loop_until([&] {
            for (Gtk::Widget* child : view.get_children())
                if ((editor = dynamic_cast<Gtk::Entry*>(child)) != nullptr) return true;
            return false;
        })) << "no editor opened on "
            << path;
        // activate sends the Enter that ends the edit; the tab treats the new text as the finished
        // name from there.
        editor->set_text(text);
        editor->activate();
    }

    // Returns the paths in the daemon's order. That order matches the indices of file_priorities,
    // which the files-tab test relies on.
    std::vector<std::string> daemon_file_paths(const std::string& name)
    {
        std::vector<std::string> paths;
        const Map answer = status(ids.at(name), {"files"});
        for (const Value& file : answer.at("files").as_list()) paths.push_back(file.as_map().at("path").as_string());
        return paths;
    }
};

// ----- the status bar ---------------------------------------------------------

TEST_F(GtkDetails, StatusBarFollowsTheSessionSetsTheDownloadLimitAndShowsNotConnected)
{
    // The torrent and its slow peer are both set up before the daemon starts, so the tracker
    // already hands out the peer when the download begins.
    make_album(false);
    feed_album();
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add(ALBUM, "Downloading"));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(open_ui());

    // The one peer feeding the album, and the daemon's connection limit.
    EXPECT_TRUE(shows([&] { return item_text("Connections (Limit)"); },
                      connections_text(1, call("core.get_config_values", {List{"max_connections_global"}}))));
    // Checks on the daemon itself that exactly one peer is connected, the count the connections
    // item was expected to show.
    EXPECT_EQ(call("core.get_session_status", {List{"peer.num_peers_connected"}})
                  .as_map()
                  .at("peer.num_peers_connected")
                  .as_int(),
              1);
    // Data comes in; nothing goes out to a seed.
    const std::string still = fspeed(0, 0, true);
    // The download item should differ from its text at zero speed, and it must be present, as "<no
    // item>" also differs from the still text.
    EXPECT_TRUE(run_loop_until([&] {
        const std::string text = item_text("Download Speed (Limit)");
        return text != still && text != "<no item>";
    })) << item_text("Download Speed (Limit)");
    // Whatever the daemon reports as payload upload rate, read again at each look; with only a
    // seed as peer this should stay near zero.
    EXPECT_TRUE(shows([&] { return item_text("Upload Speed (Limit)"); },
                      [&] {
                          return fspeed(call("core.get_session_status", {List{"payload_upload_rate"}})
                                            .as_map()
                                            .at("payload_upload_rate")
                                            .as_float(),
                                        0, true);
                      }));
    EXPECT_TRUE(shows([&] { return item_text("Free Disk Space"); },
                      [&] { return fsize(call("core.get_free_space").as_float(), 1, true); }));
    // A missing or empty external address shows as "IP n/a".
    EXPECT_TRUE(shows([&] { return item_text("External IP Address"); },
                      [&] {
                          const Value address = call("core.get_external_ip");
                          return "IP " +
                                 (address.is_string() && !address.as_string().empty() ? address.as_string() : "n/a");
                      }));
    // This daemon runs without DHT: no item counts its nodes.
    ASSERT_EQ(call("core.get_config_values", {List{"dht"}}), Value(Map{{"dht", false}}));
    // When DHT is off the bar has no DHT item; the protocol traffic item is still there.
    EXPECT_EQ(item("DHT Nodes"), nullptr);
    EXPECT_TRUE(item("Protocol Traffic (Down:Up)"));
    screenshot("connected");

    // A click on the download item opens the preset menu; a preset sets the
    // daemon's limit, which the item then shows.
    auto* download = item("Download Speed (Limit)");
    ASSERT_TRUE(download);
    // Button 1, the left button, pressed on the item's event box opens the limit menu.
    test::press_button(download->get_eventbox(), 1);
    ASSERT_TRUE(statusbar().limit_menu());
    // A preset's label is its number and the unit.
    Gtk::MenuItem* preset = nullptr;
    // A preset's label begins with its number and ends with the unit. stod reads only the leading
    // number, so "30 K/s" gives 30. The digit check skips labels that have no number, and when
    // several labels read as 30 the last one wins.
    for (Gtk::Widget* child : statusbar().limit_menu()->get_children()) {
        auto* entry = dynamic_cast<Gtk::MenuItem*>(child);
        const std::string text = entry ? std::string(entry->get_label()) : "";
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && std::stod(text) == 30) preset = entry;
    }
    ASSERT_TRUE(preset) << "no preset of 30 in the menu";
    test::click_menu_item(*preset);
    // The limit that the interface's connection reads back from the daemon after the preset was
    // clicked.
    EXPECT_EQ(seen_by_interface("core.get_config_values", {List{"max_download_speed"}})
                  .as_map()
                  .at("max_download_speed")
                  .as_float(),
              30.0);
    // The item shows the new limit in brackets after the speed, for example "1.2 K/s (30 K/s)".
    EXPECT_TRUE(run_loop_until([&] { return item_text("Download Speed (Limit)").ends_with("(30 K/s)"); }))
        << item_text("Download Speed (Limit)");

    // The connection goes: one item says so.
    const auto gone = ui::client().disconnect();
    ASSERT_TRUE(run_loop_until([&] { return gone.is_ready(); }));
    EXPECT_TRUE(run_loop_until([&] {
        const auto left = statusbar().items();
        return left.size() == 1 && left.front()->get_text() == "Not Connected";
    }));
    // After the disconnect, the download item and its limit are no longer in the bar.
    EXPECT_EQ(item("Download Speed (Limit)"), nullptr);
}

// ----- the sidebar ------------------------------------------------------------

TEST_F(GtkDetails, FilterTreeCountsMatchTheDaemonAndFilterTheList)
{
    // Two seeds and one download without a peer behind the loopback
    // tracker's address, and the album seeding behind its name.
    for (const auto& [name, seeding] : std::initializer_list<std::pair<const char*, bool>>{
             {"foxtrot-seed", true}, {"golf-seed", true}, {"hotel-wait", false}})
        files.emplace(name, make_planned_torrent(name, 64 * KIB, static_cast<unsigned>(files.size() + 1), seeding));
    // The album announces to the same tracker but under the name "localhost", so its tracker_host
    // is different from the other torrents'.
    std::string by_name = tracker.announce_url();
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    // The album is placed in the downloads, so it is added already seeding.
    make_album(true, by_name);
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    for (const auto* name : {"foxtrot-seed", "golf-seed"}) ASSERT_NO_FATAL_FAILURE(add(name, "Seeding"));
    ASSERT_NO_FATAL_FAILURE(add("hotel-wait", "Downloading"));
    ASSERT_NO_FATAL_FAILURE(add(ALBUM, "Seeding"));
    // Checks on the daemon that the album is the only torrent counted under the "localhost"
    // tracker host.
    ASSERT_EQ(status(ids.at(ALBUM), {"tracker_host"}).at("tracker_host"), Value("localhost"));

    // With sidebar_show_zero off, the sidebar should show the same rows as core.get_filter_tree
    // called with false.
    ASSERT_NO_FATAL_FAILURE(configure_thin_client({{"sidebar_show_zero", false}}));
    ASSERT_NO_FATAL_FAILURE(open_ui());
    // All four torrents are listed before the sidebar is read, so its counts include every
    // torrent.
    ASSERT_TRUE(run_loop_until([&] { return shown_ids().size() == 4; }));

    // The rows shown, as (category, value, count).
    auto& filters = filtertree();
    // Walks the filter model, not the store: headers are its top-level rows and the values are
    // their children, so only rows the sidebar actually shows are collected.
    const auto shown_rows = [&] {
        FilterRows rows;
        for (auto header = filters.model_filter()->children().begin(); header; ++header)
            for (auto row = header->children().begin(); row; ++row)
                rows.emplace(Glib::ustring((*row)[filters.columns().cat]),
                             Glib::ustring((*row)[filters.columns().value]), (*row)[filters.columns().count]);
        return rows;
    };
    // The daemon's tree with zero counts left out, fetched once and used as the expectation for
    // the rest of the test.
    const FilterRows without_zero = filter_rows_of(call("core.get_filter_tree", {false, List{}}));
    EXPECT_TRUE(run_loop_until([&] { return shown_rows() == without_zero; }))
        << "shown " << rows_text(shown_rows()) << "\ndaemon " << rows_text(without_zero);
    // Three torrents are seeding: foxtrot, golf and the placed album. hotel-wait has no peer and
    // stays downloading.
    EXPECT_TRUE(without_zero.contains({"state", "Seeding", 3})) << rows_text(without_zero);
    EXPECT_TRUE(without_zero.contains({"tracker_host", "localhost", 1})) << rows_text(without_zero);

    // A click on a filter row: the list keeps the torrents it counts.
    const auto choose = [&](const std::string& category, const std::string& value) {
        // find_row searches the underlying tree store, so a row that is hidden can still be found.
        const auto row = filters.find_row(category, value);
        ASSERT_TRUE(row) << category << " " << value;
        // The store's path is converted into the filter model's path. An empty result means the
        // filter hides the row, and then it cannot be clicked.
        const auto path = filters.model_filter()->convert_child_path_to_path(filters.treestore()->get_path(row));
        ASSERT_FALSE(path.empty()) << category << " " << value << " is hidden";
        // Selecting the row has the effect of a click on it: the torrent list is filtered by that
        // category and value.
        filters.treeview().get_selection()->select(path);
    };
    // shown_ids is compared with a sorted vector, so the expected ids are sorted before the
    // comparison.
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    ASSERT_NO_FATAL_FAILURE(choose("state", "Seeding"));
    EXPECT_TRUE(run_loop_until([&] {
        return shown_ids() == sorted({ids.at("foxtrot-seed"), ids.at("golf-seed"), ids.at(ALBUM)});
    })) << testing::PrintToString(shown_names());
    screenshot("seeding");
    ASSERT_NO_FATAL_FAILURE(choose("tracker_host", "localhost"));
    // Only the album announces under "localhost".
    EXPECT_TRUE(run_loop_until([&] { return shown_ids() == std::vector<std::string>{ids.at(ALBUM)}; }))
        << testing::PrintToString(shown_names());
    // "All" in the state category brings all four torrents back.
    ASSERT_NO_FATAL_FAILURE(choose("state", "All"));
    EXPECT_TRUE(run_loop_until([&] { return shown_ids().size() == 4; })) << testing::PrintToString(shown_names());

    // The sidebar option "show zero" brings the empty states in, and out.
    auto& show_zero = main_widget<Gtk::CheckMenuItem>("sidebar_show_zero");
    // Starts off, matching the setting configure_thin_client was given above.
    ASSERT_FALSE(show_zero.get_active());
    test::click_menu_item(show_zero);
    // With zero counts requested, the daemon also lists empty states; Paused has a count of 0
    // because no torrent here is paused.
    const FilterRows with_zero = filter_rows_of(call("core.get_filter_tree", {true, List{}}));
    EXPECT_TRUE(with_zero.contains({"state", "Paused", 0})) << rows_text(with_zero);
    EXPECT_TRUE(run_loop_until([&] { return shown_rows() == with_zero; }))
        << "shown " << rows_text(shown_rows()) << "\ndaemon " << rows_text(with_zero);
    // A second click turns the option off again, and the rows go back to the tree without zeros.
    test::click_menu_item(show_zero);
    EXPECT_TRUE(run_loop_until([&] { return shown_rows() == without_zero; }))
        << "shown " << rows_text(shown_rows()) << "\ndaemon " << rows_text(without_zero);
}

// ----- the details notebook ---------------------------------------------------

TEST_F(GtkDetails, EachTabShowsTheSelectedMultiFileTorrent)
{
    make_album(false);
    files.emplace("india-other", make_planned_torrent("india-other", 48 * KIB, 5, true));
    feed_album();
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add("india-other", "Seeding"));
    ASSERT_NO_FATAL_FAILURE(add(ALBUM, "Downloading"));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(open_ui());
    ASSERT_NO_FATAL_FAILURE(select_only(ALBUM));
    const std::string id = ids.at(ALBUM);
    // Values that do not change while the album downloads, read once and compared to several
    // pages.
    const Map fixed =
        status(id, {"name", "total_size", "num_files", "hash", "download_location", "tracker_host", "files"});

    // Status: the progress between the daemon's readings before and after,
    // and the share ratio.
    ASSERT_NO_FATAL_FAILURE(show_tab("Status"));
    auto& progress = main_widget<Gtk::ProgressBar>("progressbar");
    // Parses texts such as "Downloading 12.34%". 12 is the length of "Downloading " and 13 adds
    // the "%", so substr(12, 18 - 13) gives "12.34". Any other text, such as one that only names
    // the state, gives nullopt.
    const auto percent_shown = [&]() -> std::optional<double> {
        const std::string text = progress.get_text();
        if (!text.starts_with("Downloading ") || !text.ends_with("%")) return std::nullopt;
        return std::stod(text.substr(12, text.size() - 13));
    };
    // The shown percentage has to lie between the daemon's readings taken before and after, each
    // with 0.005 of slack, because the download keeps going while the bar is read.
    const double before = status(id, {"progress"}).at("progress").as_float();
    EXPECT_TRUE(run_loop_until([&] { return percent_shown() && *percent_shown() >= before - 0.005; }))
        << progress.get_text() << " before " << before;
    const double after = status(id, {"progress"}).at("progress").as_float();
    ASSERT_TRUE(percent_shown()) << progress.get_text();
    EXPECT_LE(*percent_shown(), after + 0.005) << progress.get_text();
    // The bar's fill has to agree with its text to within 1 %: 12.34 % shown means a fraction near
    // 0.1234.
    EXPECT_NEAR(progress.get_fraction(), *percent_shown() / 100, 0.01);
    // The ratio is compared against the daemon's current ratio, formatted by the interface's own
    // formatter, and re-read at each look.
    EXPECT_TRUE(shows([&] { return label("summary_share_ratio"); },
                      [&] { return gtkui::fratio(status(id, {"ratio"}).at("ratio")); }));
    screenshot("Status");

    ASSERT_NO_FATAL_FAILURE(show_tab("Details"));
    EXPECT_TRUE(shows([&] { return label("summary_name"); }, ALBUM));
    EXPECT_EQ(fixed.at("name"), Value(ALBUM));
    EXPECT_EQ(label("summary_total_size"), fsize(fixed.at("total_size").as_float()));
    // The album holds three files: a.bin, sub/b.bin and c.txt.
    EXPECT_EQ(label("summary_num_files"), "3");
    EXPECT_EQ(label("summary_hash"), fixed.at("hash").as_string());
    // The hash shown is also the id the daemon returned when the torrent was added.
    EXPECT_EQ(label("summary_hash"), id);
    EXPECT_EQ(label("summary_torrent_path"), fixed.at("download_location").as_string());
    screenshot("Details");

    ASSERT_NO_FATAL_FAILURE(show_tab("Trackers"));
    // The album announces to the loopback tracker, which the daemon reports by its IP address.
    EXPECT_EQ(fixed.at("tracker_host"), Value("127.0.0.1"));
    EXPECT_TRUE(shows([&] { return label("summary_tracker"); }, "127.0.0.1"));
    screenshot("Trackers");

    // Files: the album's folder, its files and the sub-folder, with sizes.
    ASSERT_NO_FATAL_FAILURE(show_tab("Files"));
    const std::string top = ALBUM + "/";
    // The deepest file must have a row before the tree is read; its row being there shows that the
    // whole tree was built.
    EXPECT_TRUE(run_loop_until([&] { return has_row(top + "sub/b.bin"); }));
    EXPECT_EQ(files_cell(top, "Filename"), top);
    // The top folder's size is the total size of the torrent.
    EXPECT_EQ(files_cell(top, "Size"), fsize(fixed.at("total_size").as_float(), 1, true));
    EXPECT_EQ(files_cell(top + "sub/", "Filename"), "sub/");
    const List& daemon_files = fixed.at("files").as_list();
    ASSERT_EQ(daemon_files.size(), 3u);
    for (const Value& file : daemon_files) {
        const std::string path = file.as_map().at("path").as_string();
        SCOPED_TRACE(path);
        // A file's row shows only the last part of its path: "echo-album/sub/b.bin" shows as
        // "b.bin".
        EXPECT_EQ(files_cell(path, "Filename"), fs::path(path).filename().string());
        EXPECT_EQ(files_cell(path, "Size"), fsize(file.as_map().at("size").as_float(), 1, true));
    }
    // The top folder starts out expanded, so its files show without a click.
    EXPECT_TRUE(files_tab().treeview().row_expanded(
        files_tab().treeview().get_model()->get_path(files_tab().tree().find_row(top))));
    screenshot("Files");

    // Peers: the peer that feeds the album, by the address it listens on.
    ASSERT_NO_FATAL_FAILURE(show_tab("Peers"));
    // The seeder is listed by the port it listens on, with the loopback address.
    const std::string address = fmt::format("127.0.0.1:{}", peer->port());
    auto& peers = tab<gtkui::PeersTab>("Peers").listview();
    const auto addresses = [&] {
        std::vector<std::string> out;
        for (const auto& row : test::view_rows(peers)) out.push_back(test::cell_text(peers, "Address", row));
        return out;
    };
    EXPECT_TRUE(run_loop_until([&] { return addresses() == std::vector<std::string>{address}; }))
        << testing::PrintToString(addresses());
    const List daemon_peers = status(id, {"peers"}).at("peers").as_list();
    ASSERT_EQ(daemon_peers.size(), 1u);
    // The daemon reports the same single peer, by the same address.
    EXPECT_EQ(daemon_peers[0].as_map().at("ip"), Value(address));
    // It has every piece: its bar is full once the daemon knows.
    EXPECT_TRUE(run_loop_until([&] {
        // A progress of 100 on the peer's row means it has every piece.
        const auto rows = test::view_rows(peers);
        return rows.size() == 1 && test::cell_progress(peers, "Progress", rows.front()) == 100;
    })) << Value(status(id, {"peers"})).repr();
    screenshot("Peers");

    // Options: the torrent's limits and switches.
    ASSERT_NO_FATAL_FAILURE(show_tab("Options"));
    // The torrent's own limits and switches, read once. Nothing in this test changes them.
    const Map options = status(id, {"max_download_speed", "max_upload_speed", "max_connections", "max_upload_slots",
                                    "sequential_download", "auto_managed"});
    const auto spin = [&](const std::string& spin_id) { return main_widget<Gtk::SpinButton>(spin_id).get_value(); };
    // Waits until the tab has taken the torrent and its download spin button matches, so the other
    // widgets are read only after they were filled.
    EXPECT_TRUE(run_loop_until([&] {
        return tab<gtkui::OptionsTab>("Options").shown().has_value() &&
               spin("spin_max_download") == options.at("max_download_speed").as_float();
    })) << spin("spin_max_download");
    EXPECT_EQ(spin("spin_max_upload"), options.at("max_upload_speed").as_float());
    EXPECT_EQ(spin("spin_max_connections"), options.at("max_connections").as_float());
    EXPECT_EQ(spin("spin_max_upload_slots"), options.at("max_upload_slots").as_float());
    EXPECT_EQ(main_widget<Gtk::CheckButton>("chk_sequential_download").get_active(),
              options.at("sequential_download").as_bool());
    EXPECT_EQ(main_widget<Gtk::CheckButton>("chk_auto_managed").get_active(), options.at("auto_managed").as_bool());
    // Apply stays insensitive as long as nothing on the page has been changed.
    EXPECT_FALSE(main_widget<Gtk::Button>("button_apply").is_sensitive());
    screenshot("Options");
}

TEST_F(GtkDetails, FilesTabSkipAndRenamesReachTheDaemonAndTheTreeFollows)
{
    make_album(false);
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add(ALBUM, "Downloading"));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(open_ui());
    ASSERT_NO_FATAL_FAILURE(select_only(ALBUM));
    ASSERT_NO_FATAL_FAILURE(show_tab("Files"));
    const std::string top = ALBUM + "/";
    // The row for c.txt has to exist before the tab's menu or editor act on it.
    ASSERT_TRUE(run_loop_until([&] { return has_row(top + "c.txt"); }));

    const std::vector<std::string> paths = daemon_file_paths(ALBUM);
    // Returns paths.size() when the path is not in the list, which is what the ASSERT_LT below
    // rules out.
    const auto index_of = [&](const std::string& path) {
        return static_cast<std::size_t>(std::find(paths.begin(), paths.end(), path) - paths.begin());
    };
    const std::size_t skipped = index_of(top + "c.txt");
    ASSERT_LT(skipped, paths.size());
    const List before = status(ids.at(ALBUM), {"file_priorities"}).at("file_priorities").as_list();
    ASSERT_EQ(before.size(), 3u);
    // c.txt must not be skipped yet, or the menu action below would change nothing.
    ASSERT_NE(before[skipped], Value(0));

    // Skip, from the tab's menu, for the selected file only.
    auto& view = files_tab().treeview();
    // Only c.txt is selected, so Skip should change that one file's priority.
    view.get_selection()->unselect_all();
    view.get_selection()->select(files_tab().tree().find_row(top + "c.txt"));
    test::click_menu_item(main_widget<Gtk::MenuItem>("menuitem_skip"));
    // The expected priorities are the old ones with only c.txt's index set to 0.
    List expected = before;
    expected[skipped] = Value(0);
    EXPECT_EQ(status_seen_by_interface(ALBUM, {"file_priorities"}).at("file_priorities"), Value(expected));
    // The Priority column shows "Skip" for priority 0, while untouched files stay "Normal".
    EXPECT_TRUE(run_loop_until([&] { return files_cell(top + "c.txt", "Priority") == "Skip"; }))
        << files_cell(top + "c.txt", "Priority");
    EXPECT_EQ(files_cell(top + "a.bin", "Priority"), "Normal");

    // A file renamed by editing its name: the daemon renames it, and its
    // event moves the row.
    ASSERT_NO_FATAL_FAILURE(edit_name(top + "c.txt", "notes.txt"));
    EXPECT_TRUE(run_loop_until([&] { return has_row(top + "notes.txt"); }));
    EXPECT_FALSE(has_row(top + "c.txt"));
    // A rename keeps the file's index in the daemon's list, so c.txt's old index now holds its new
    // path.
    EXPECT_EQ(daemon_file_paths(ALBUM)[skipped], top + "notes.txt");

    // A folder renamed the same way: its files go with it.
    ASSERT_NO_FATAL_FAILURE(edit_name(top + "sub/", "inner"));
    // The folder's files move with it on the daemon, and the tree rebuilds the row under its new
    // name.
    EXPECT_TRUE(run_loop_until([&] { return has_row(top + "inner/b.bin"); }));
    EXPECT_FALSE(has_row(top + "sub/"));
    const auto renamed = daemon_file_paths(ALBUM);
    // index_of still searches the paths read before any rename, so it gives b.bin's index from
    // then.
    EXPECT_EQ(renamed[index_of(top + "sub/b.bin")], top + "inner/b.bin") << testing::PrintToString(renamed);
    EXPECT_EQ(files_cell(top + "inner/", "Filename"), "inner/");
    screenshot("Files");
}

TEST_F(GtkDetails, PiecesBarShowsAndDrawsTheDaemonsPieces)
{
    // Half an album in the downloads and no peer: some pieces are done for
    // good, the others stay missing.
    make_album(true);
    // Without b.bin and with no peer, the pieces that cover it stay missing, while those of a.bin
    // are done from the start.
    fs::remove(downloads / ALBUM / "sub" / "b.bin");
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add(ALBUM, "Downloading"));
    const Map pieces = status(ids.at(ALBUM), {"pieces", "num_pieces", "progress"});
    ASSERT_TRUE(pieces.at("pieces").is_list()) << Value(pieces).repr();
    const List& states = pieces.at("pieces").as_list();
    ASSERT_GT(states.size(), 2u);
    // The first piece has to be done and the last missing, so that the colours checked at both
    // ends of the bar differ.
    ASSERT_NE(states.front(), states.back()) << "the album should start done and end missing";

    // show_piecesbar puts the pieces bar on the Status page in place of the progress bar.
    ASSERT_NO_FATAL_FAILURE(configure_thin_client({{"show_piecesbar", true}}));
    ASSERT_NO_FATAL_FAILURE(open_ui());
    ASSERT_NO_FATAL_FAILURE(select_only(ALBUM));
    ASSERT_NO_FATAL_FAILURE(show_tab("Status"));
    auto* bar = tab<gtkui::StatusTab>("Status").piecesbar();
    ASSERT_TRUE(bar);
    // The plain progress bar is hidden while the pieces bar is shown.
    EXPECT_FALSE(main_widget<Gtk::ProgressBar>("progressbar").get_visible());
    EXPECT_TRUE(run_loop_until([&] {
        // Waits until the bar is mapped and holds the daemon's piece states and count.
        return bar->get_mapped() && bar->get_pieces() == pieces.at("pieces") &&
               bar->get_num_pieces() == pieces.at("num_pieces").as_int();
    })) << bar->get_pieces().repr();
    EXPECT_EQ(bar->get_height(), gtkui::PiecesBar::HEIGHT);
    // The text on the bar starts with the torrent's state, just as the progress bar's does.
    EXPECT_TRUE(bar->get_text().starts_with("Downloading ")) << bar->get_text();

    // What the screen shows at both ends of the bar: the first piece's
    // colour under the darkened done part, the last piece's colour.
    ASSERT_TRUE(test::await_painted(main_window().window(),
                                    [](const std::function<bool()>& done) { return run_loop_until(done); }));
    // Pixels are read from a horizontal line through the middle of the bar.
    const int width = bar->get_width();
    const int middle = bar->get_height() / 2;
    // The daemon reports progress in percent; the fraction marks where the darkened done part
    // ends.
    const double fraction = pieces.at("progress").as_float() / 100;
    // Gives the colour expected at x. The piece is x*n/width, capped at n-1: with width 400 and 10
    // pieces, x = 3 gives piece 0 and x = 396 gives 3960/400 = 9. The piece's state picks the
    // pieces_color_<name> setting, whose three 16-bit channels are scaled to 0..255. Inside the
    // done part each channel becomes c*0.7 + 7.65, so 255 turns into 186.15.
    const auto colour_at = [&](int x) {
        const auto n = static_cast<std::int64_t>(states.size());
        const auto piece = std::min<std::int64_t>(n - 1, x * n / width);
        const auto state = static_cast<std::size_t>(states[static_cast<std::size_t>(piece)].as_int());
        const List rgb = gtkui::gtkui_config()
                             ->get(fmt::format("pieces_color_{}", gtkui::PiecesBar::COLOR_STATES.at(state)), List{})
                             .as_list();
        std::array<double, 3> out{};
        for (int i = 0; i < 3; ++i) {
            out[i] = rgb.at(i).as_float() / 65535 * 255;
            // The done part lies under a dark veil: 0.1 grey at alpha 0.3.
            if (x < width * fraction) out[i] = out[i] * 0.7 + 0.1 * 255 * 0.3;
        }
        return out;
    };
    // Pixels 3 from the left edge and 4 from the right are read, one near each end of the bar.
    for (const int x : {3, width - 4}) {
        SCOPED_TRACE(x);
        const auto seen = test::widget_pixel(*bar, x, middle);
        ASSERT_TRUE(seen);
        const auto want = colour_at(x);
        // Each channel may differ by up to 8 out of 255, to allow for rounding in scaling and
        // blending.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR((*seen)[i], want[i], 8) << "channel " << i;
    }
    screenshot("Status");
}

TEST_F(GtkDetails, OptionsTabAppliesMaxDownloadSpeedAndSequentialDownload)
{
    make_album(false);
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add(ALBUM, "Downloading"));
    const Map before = status(ids.at(ALBUM), {"max_download_speed", "max_upload_speed", "sequential_download"});
    // The limit has to start at something other than 42, or setting it would not be a change.
    ASSERT_NE(before.at("max_download_speed").as_float(), 42.0);
    ASSERT_EQ(before.at("sequential_download"), Value(false));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(open_ui());
    ASSERT_NO_FATAL_FAILURE(select_only(ALBUM));
    ASSERT_NO_FATAL_FAILURE(show_tab("Options"));
    auto& options = tab<gtkui::OptionsTab>("Options");
    ASSERT_TRUE(run_loop_until([&] { return options.shown().has_value(); }));

    auto& apply = main_widget<Gtk::Button>("button_apply");
    EXPECT_FALSE(apply.is_sensitive());
    // Changing the spin button and the check box has to make Apply sensitive.
    main_widget<Gtk::SpinButton>("spin_max_download").set_value(42);
    auto& sequential = main_widget<Gtk::CheckButton>("chk_sequential_download");
    ASSERT_FALSE(sequential.get_active());
    sequential.set_active(true);
    ASSERT_TRUE(apply.is_sensitive());
    // Emits the button's clicked signal directly, the same effect a press has.
    gtk_button_clicked(apply.gobj());
    // Once applied, the page holds nothing unapplied and Apply turns insensitive again.
    EXPECT_FALSE(apply.is_sensitive());

    const Map after =
        status_seen_by_interface(ALBUM, {"max_download_speed", "max_upload_speed", "sequential_download"});
    EXPECT_EQ(after.at("max_download_speed").as_float(), 42.0);
    EXPECT_EQ(after.at("sequential_download"), Value(true));
    // Applying writes only what was changed; the upload limit keeps its old value.
    EXPECT_EQ(after.at("max_upload_speed"), before.at("max_upload_speed"));
    screenshot("Options");
}

TEST_F(GtkDetails, MoveCompletedFolderFieldStoresFoldersAndCompletesOnTheDaemonsHost)
{
    make_album(false);
    const fs::path places = dir / "places";
    // The places folder has one sub-folder, so "on" can only complete to "only-child".
    fs::create_directories(places / "only-child");
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add(ALBUM, "Downloading"));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(open_ui());
    ASSERT_NO_FATAL_FAILURE(select_only(ALBUM));
    ASSERT_NO_FATAL_FAILURE(show_tab("Options"));
    auto& options = tab<gtkui::OptionsTab>("Options");
    // What the page shows belongs to the torrent before anything is changed.
    ASSERT_TRUE(run_loop_until([&] { return options.shown().has_value(); }));
    auto& chooser = options.path_chooser();
    // The settings came from the daemon: Tab completes.
    ASSERT_TRUE(run_loop_until([&] {
        // Completion is ready only once the handler has started and the chooser holds the daemon's
        // settings, including the accelerator key.
        const auto handler = gtkui::PathChoosersHandler::existing();
        return handler && handler->started() && chooser.config().contains("path_chooser_accelerator_string");
    }));
    EXPECT_EQ(chooser.get_accelerator_string(), "Tab");

    // Moving on completion ticked, the field takes a folder.
    auto& move_completed = main_widget<Gtk::CheckButton>("chk_move_completed");
    // The torrent starts with moving on completion off; ticking it makes the folder field
    // editable.
    ASSERT_FALSE(move_completed.get_active());
    move_completed.set_active(true);
    auto& entry = test::builder_widget<Gtk::Entry>(chooser.get_builder(), "entry_text");
    ASSERT_TRUE(entry.is_sensitive());
    // A realized entry can take the key events sent below.
    ASSERT_TRUE(entry.get_realized());
    EXPECT_TRUE(main_widget<Gtk::Button>("button_apply").is_sensitive());

    // Ctrl+S keeps the folder in the stored list, which the daemon keeps.
    const std::string kept = (places / "kept").string();
    // The text ends in "/", but Ctrl+S stores the folder without it, as `kept`. Position -1 puts
    // the cursor at the end.
    entry.set_text(kept + "/");
    entry.set_position(-1);
    EXPECT_TRUE(test::press_key(entry, GDK_KEY_s, GDK_CONTROL_MASK));
    EXPECT_EQ(chooser.get_values(), std::vector<std::string>{kept});
    // The daemon's list of stored move-completed folders now holds exactly this one folder.
    EXPECT_EQ(seen_by_interface("core.get_config_values", {List{"move_completed_paths_list"}}),
              Value(Map{{"move_completed_paths_list", List{kept}}}));

    // Tab completes the folder's only sub-folder, as the daemon's host has
    // it.
    entry.set_text((places / "on").string());
    // The cursor goes to the end, so Tab completes the last part of the path, "on".
    entry.set_position(-1);
    EXPECT_TRUE(test::press_key(entry, GDK_KEY_Tab));
    const std::string completed = (places / "only-child").string() + "/";
    // The completed text ends in "/" because the match is a folder.
    EXPECT_TRUE(run_loop_until([&] { return entry.get_text() == completed; })) << entry.get_text();
    EXPECT_EQ(chooser.get_text(), completed);
    // Nothing undid the changes not applied yet.
    EXPECT_TRUE(move_completed.get_active());
    EXPECT_TRUE(main_widget<Gtk::Button>("button_apply").is_sensitive());
    screenshot("Options");
}

// ----- standalone -------------------------------------------------------------

TEST_F(GtkDetails, StandaloneNotebookAndStatusBarWorkWithTheDaemonInside)
{
    // A torrent planned to seed, added to the daemon inside the interface once it is running.
    files.emplace("juliet-inside", make_planned_torrent("juliet-inside", 40 * KIB, 7, true));
    ASSERT_NO_FATAL_FAILURE(configure_standalone());
    ASSERT_NO_FATAL_FAILURE(open_ui());
    // Standalone mode is on: the client reaches the daemon inside the interface.
    ASSERT_TRUE(ui::client().is_standalone());

    const TorrentFile& file = files.at("juliet-inside");
    // Adds through the interface's client, with the file name, the file's contents in base64 and
    // no options.
    const auto added =
        ui::client().call("core.add_torrent_file", {file.path.filename().string(), file.base64(), Map{}});
    // The call is asynchronous; once it is ready, its value is the new torrent's id.
    ASSERT_TRUE(run_loop_until([&] { return added.is_ready(); }));
    ASSERT_TRUE(added.has_value()) << added.failure().message();
    ids["juliet-inside"] = added.value().as_string();
    ASSERT_NO_FATAL_FAILURE(select_only("juliet-inside"));

    ASSERT_NO_FATAL_FAILURE(show_tab("Status"));
    // The planned torrent's data is there already, so the Status page shows "Seeding".
    EXPECT_TRUE(run_loop_until([&] { return main_widget<Gtk::ProgressBar>("progressbar").get_text() == "Seeding"; }))
        << main_widget<Gtk::ProgressBar>("progressbar").get_text();
    ASSERT_NO_FATAL_FAILURE(show_tab("Details"));
    EXPECT_TRUE(run_loop_until([&] { return label("summary_name") == "juliet-inside"; })) << label("summary_name");
    EXPECT_EQ(label("summary_hash"), ids.at("juliet-inside"));

    // In standalone mode the bar shows no "Not Connected" item.
    for (const auto& shown : statusbar().items()) EXPECT_NE(shown->get_text(), "Not Connected");
    for (const auto* items : {"Connections (Limit)", "Download Speed (Limit)", "Free Disk Space"})
        EXPECT_TRUE(item(items)) << items;
    // The limit is read through the same client, so the expected text uses the daemon inside the
    // interface.
    const Value limit = await_value(ui::client().call("core.get_config_values", {List{"max_connections_global"}}));
    // No peer is connected, so the count is 0, followed by the limit unless the limit is negative.
    EXPECT_TRUE(run_loop_until([&] { return item_text("Connections (Limit)") == connections_text(0, limit); }))
        << item_text("Connections (Limit)");
}

}  // namespace
}  // namespace ostrel
