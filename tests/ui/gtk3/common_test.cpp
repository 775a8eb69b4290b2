/*
 * Tests helpers shared by the GTK 3 interface: ordering values with cmp, parsing an address with
 * its port, building radio-list menus, moving tree rows, the scope that detaches a tree store from
 * its view, state files with backups, bundled images and the window icon, the windowing check and
 * reading the clipboard. Small helpers turn a built menu or tree store into plain strings and
 * vectors, so each expectation is a single comparison. State-file tests run inside a temporary
 * config folder held by their fixture, and the clipboard test runs the GLib main loop from the
 * program's own Loop.
 */
#include "ostrel/ui/gtk3/common.hpp"

#include <gtest/gtest.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/radiomenuitem.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// ----- cmp ------------------------------------------------------------------

TEST(Cmp, OrdersValuesAndPutsMissingFirst)
{
    // Two values and the result cmp must give for them: -1, 0 or 1.
    struct Case {
        Value x, y;
        int expected;
    };
    // Missing (nullptr) sorts before anything else, numbers compare across int, float and bool,
    // strings compare by characters, and lists compare element by element with a shorter prefix
    // first; {1, nullptr} against {1, 0} gives -1 because the missing second element sorts first.
    const Case cases[] = {
        {nullptr, 3, -1},
        {3, nullptr, 1},
        {nullptr, nullptr, 0},
        {nullptr, "a", -1},
        {1, 2.5, -1},
        {2.0, 2, 0},
        {true, 0, 1},
        {"abc", "abd", -1},
        {"b", "a", 1},
        {List{1, 2}, List{1, 3}, -1},
        {List{1, 2}, List{1}, 1},
        {List{1, nullptr}, List{1, 0}, -1},
    };
    // repr() of both values names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(cmp(c.x, c.y), c.expected) << c.x.repr() << " vs " << c.y.repr();
}

TEST(Cmp, UnlikeKindsThatAreNotMissingThrow)
{
    // A string against a number, a list against a string, or two maps have no order, so cmp throws
    // instead of giving a sign.
    EXPECT_THROW(cmp("1", 1), std::invalid_argument);
    EXPECT_THROW(cmp(List{}, "x"), std::invalid_argument);
    EXPECT_THROW(cmp(Map{}, Map{}), std::invalid_argument);
}

// ----- parse_ip_port --------------------------------------------------------

TEST(ParseIpPort, AcceptsOnlyAnIpAddressWithADecimalPort)
{
    using Result = std::optional<std::pair<std::string, int>>;
    // An IPv6 address needs its brackets, which the result drops; a host name, an absent or
    // non-decimal port, a sign, an oversized port such as 99999 or empty brackets give nullopt,
    // while port 0 is accepted.
    const std::pair<std::string_view, Result> cases[] = {
        {"10.0.0.1:6881", std::pair{std::string("10.0.0.1"), 6881}},
        {"[::1]:6881", std::pair{std::string("::1"), 6881}},
        {"[fe80::1]:0", std::pair{std::string("fe80::1"), 0}},
        {"10.0.0.1", std::nullopt},
        {"10.0.0.1:", std::nullopt},
        {"example.com:6881", std::nullopt},
        {"10.0.0.1:abc", std::nullopt},
        {"10.0.0.1:+80", std::nullopt},
        {"10.0.0.1:99999", std::nullopt},
        {"::1:6881", std::nullopt},
        {"[::1]6881", std::nullopt},
        {"[]:6881", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ip_port(text), expected) << text;
}

// ----- build_menu_radio_list ------------------------------------------------

struct MenuItemView {
    std::string label;
    std::string name;
    bool active;
};

// Reduces a menu to its visible items in order, leaving out separators, and records each label,
// widget name and whether it is an active check or radio item.
std::vector<MenuItemView> visible_items(Gtk::Menu& menu)
{
    std::vector<MenuItemView> out;
    for (auto* child : menu.get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        if (!item || !item->get_visible() || dynamic_cast<Gtk::SeparatorMenuItem*>(item)) continue;
        auto* check = dynamic_cast<Gtk::CheckMenuItem*>(item);
        out.push_back({item->get_label(), item->get_name(), check && check->get_active()});
    }
    return out;
}

std::vector<std::string> labels(const std::vector<MenuItemView>& items)
{
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.label);
    return out;
}

std::vector<std::string> active_labels(const std::vector<MenuItemView>& items)
{
    std::vector<std::string> out;
    for (const auto& i : items)
        if (i.active) out.push_back(i.label);
    return out;
}

// Presets are floats, so their labels print with one decimal, as in 5.0.
const List SPEEDS{5.0, 10.0, 30.0, 80.0, 300.0};

TEST(RadioMenu, CurrentValueOutsideThePresetsIsShownAndTheListKept)
{
    // A copy, so the last check can tell whether the builder changed the caller's list.
    List stored = SPEEDS;
    // 50.0 is not a preset, so it is shown in sorted place between 30.0 and 80.0 and made the
    // active item; the suffix follows every label.
    auto menu = build_menu_radio_list(stored, {}, 50.0, {.suffix = "KiB/s"});
    const auto items = visible_items(*menu);
    EXPECT_EQ(labels(items), (std::vector<std::string>{"5.0 KiB/s", "10.0 KiB/s", "30.0 KiB/s", "50.0 KiB/s",
                                                       "80.0 KiB/s", "300.0 KiB/s"}));
    EXPECT_EQ(active_labels(items), (std::vector<std::string>{"50.0 KiB/s"}));
    // The extra value lives only in the menu; the list passed in is unchanged.
    EXPECT_EQ(stored, SPEEDS);
}

TEST(RadioMenu, WhichItemIsActive)
{
    struct Case {
        Value pref;
        std::vector<std::string> active;
    };
    // 30 as an int matches the preset 30.0; 0 activates nothing; -1 activates the unlimited item
    // labelled with the infinity sign.
    const Case cases[] = {
        {30.0, {"30.0"}}, {30, {"30.0"}}, {0, {}}, {0.0, {}}, {-1, {"∞"}}, {-1.0, {"∞"}},
    };
    for (const auto& c : cases) {
        // A new menu per case, so only this case's value decides the active item.
        auto menu = build_menu_radio_list(SPEEDS, {}, c.pref, {.show_notset = true, .show_other = true});
        const auto items = visible_items(*menu);
        EXPECT_EQ(active_labels(items), c.active) << c.pref.repr();
        // The presets only: zero and unlimited are not values to keep.
        EXPECT_EQ(items.size(), SPEEDS.size() + 2) << c.pref.repr();
    }
}

TEST(RadioMenu, WholeNumbersAndNamedItems)
{
    // Whole-number presets are labelled without decimals; notset_label renames the unlimited item
    // while its widget name stays "unlimited".
    auto menu = build_menu_radio_list(List{50, 100, 200}, {}, 100,
                                      {.show_notset = true, .notset_label = "Unlimited", .show_other = true});
    const auto items = visible_items(*menu);
    // Three presets plus the unlimited and Other... items; visible_items drops any separator.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(labels(items), (std::vector<std::string>{"50", "100", "200", "Unlimited", "Other..."}));
    EXPECT_EQ(items[3].name, "unlimited");
    EXPECT_EQ(items[4].name, "other");
    EXPECT_EQ(active_labels(items), (std::vector<std::string>{"100"}));
}

TEST(RadioMenu, CallbackHearsTheItemsThatChange)
{
    std::vector<std::string> heard;
    auto menu = build_menu_radio_list(List{1, 2}, [&](Gtk::MenuItem& item) { heard.push_back(item.get_label()); }, 1,
                                      {.show_other = true});
    // Gathered without visible_items so the separator keeps its place and the indexes match the
    // comment below.
    std::vector<Gtk::MenuItem*> items;
    for (auto* child : menu->get_children())
        if (auto* item = dynamic_cast<Gtk::MenuItem*>(child); item && item->get_visible()) items.push_back(item);
    ASSERT_EQ(items.size(), 4u);  // 1, 2, separator, Other...
    EXPECT_TRUE(heard.empty());
    // Activating item 2 clears item 1 in the same radio group, and the callback hears both
    // changes, item 1 first.
    static_cast<Gtk::CheckMenuItem*>(items[1])->set_active(true);
    EXPECT_EQ(heard, (std::vector<std::string>{"1", "2"}));
    heard.clear();
    // Other... is a plain item, so its activation is heard once.
    items[3]->activate();
    EXPECT_EQ(heard, (std::vector<std::string>{"Other..."}));
}

// ----- reparent_iter --------------------------------------------------------

struct Columns : Gtk::TreeModelColumnRecord {
    // Added in this order, so name is column 0 and size column 1.
    Columns()
    {
        add(name);
        add(size);
    }
    Gtk::TreeModelColumn<Glib::ustring> name;
    Gtk::TreeModelColumn<int> size;
};

// Writes each row as name=size with its children in parentheses and a space after every row; a row
// a=1 with one child a1=11 gives "a=1(a1=11 ) ".
std::string dump(const Gtk::TreeNodeChildren& rows, const Columns& c)
{
    std::string out;
    for (const auto& row : rows) {
        out += Glib::ustring(row[c.name]).raw() + "=" + std::to_string(int(row[c.size]));
        if (!row.children().empty()) out += "(" + dump(row.children(), c) + ")";
        out += " ";
    }
    return out;
}

TEST(ReparentIter, MovesRowsWithTheirChildren)
{
    struct Case {
        bool siblings;
        std::string expected;
    };
    // With siblings false only a moves under p, taking its whole subtree; with siblings true the
    // rows after a on its level, b and c, move too.
    const Case cases[] = {
        {false, "p=9(a=1(a1=11(a11=111 ) ) ) b=2 c=3 "},
        {true, "p=9(a=1(a1=11(a11=111 ) ) b=2 c=3 ) "},
    };
    for (const auto& c : cases) {
        Columns cols;
        auto store = Gtk::TreeStore::create(cols);
        auto add = [&](const Gtk::TreeIter& parent, const char* name, int size) {
            // An empty parent iterator appends at the top level.
            auto row = parent ? store->append(parent->children()) : store->append();
            (*row)[cols.name] = name;
            (*row)[cols.size] = size;
            return row;
        };
        auto p = add({}, "p", 9);
        auto a = add({}, "a", 1);
        add(add(a, "a1", 11), "a11", 111);
        add({}, "b", 2);
        add({}, "c", 3);
        // a carries a1 and a11 with it wherever it lands.
        reparent_iter(store, a, p, c.siblings);
        EXPECT_EQ(dump(store->children(), cols), c.expected) << c.siblings;
    }
}

// ----- ListViewReplaceTreestore ---------------------------------------------

TEST(ListViewReplaceTreestore, DetachesClearsAndRestoresSorting)
{
    Columns cols;
    auto store = Gtk::TreeStore::create(cols);
    for (const char* n : {"x", "y"}) (*store->append())[cols.name] = n;
    store->set_sort_column(cols.size, Gtk::SORT_DESCENDING);
    // The view holds the store as its model before the scope begins.
    Gtk::TreeView view(store);
    {
        // While the scope lives, the view has no model, the store is empty and its sort column is
        // the default one.
        ListViewReplaceTreestore scope(view);
        EXPECT_FALSE(view.get_model());
        EXPECT_EQ(store->children().size(), 0u);
        int column = 0;
        Gtk::SortType order;
        store->get_sort_column_id(column, order);
        EXPECT_EQ(column, GTK_TREE_SORTABLE_DEFAULT_SORT_COLUMN_ID);
        (*store->append())[cols.name] = "z";
    }
    // Leaving the scope gives the store back to the view and restores the descending sort on size;
    // the row added inside the scope stays.
    EXPECT_EQ(view.get_model(), Glib::RefPtr<Gtk::TreeModel>(store));
    int column = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    EXPECT_TRUE(store->get_sort_column_id(column, order));
    EXPECT_EQ(column, cols.size.index());
    EXPECT_EQ(order, Gtk::SORT_DESCENDING);
    EXPECT_EQ(store->children().size(), 1u);
}

// ----- state files ----------------------------------------------------------

class StateFileTest : public ::testing::Test {
protected:
    // Runs after config_dir is constructed, so the state folder is made inside the temporary
    // config folder.
    StateFileTest() { make_gtkui_state_dir(); }
    // The path of a state file, so tests can damage or remove it directly.
    std::filesystem::path file(std::string_view name) const { return gtkui_state_dir() / name; }

    test::TempConfigDir config_dir;
};

TEST_F(StateFileTest, SaveKeepsThePreviousContentAsBackup)
{
    const Value first = List{Map{{"name", "Name"}, {"width", 120}}};
    const Value second = List{Map{{"name", "Size"}, {"width", 80}}};
    save_pickled_state_file("torrentview.state", first);
    EXPECT_EQ(load_pickled_state_file("torrentview.state"), first);
    save_pickled_state_file("torrentview.state", second);
    EXPECT_EQ(load_pickled_state_file("torrentview.state"), second);
    // With the main file gone, loading falls back to the backup, which holds the content from
    // before the last save.
    std::filesystem::remove(file("torrentview.state"));
    EXPECT_EQ(load_pickled_state_file("torrentview.state"), first);
}

TEST_F(StateFileTest, DamagedFileFallsBackToBackupThenNothing)
{
    const Value good = Map{{"tab", "Files"}};
    save_pickled_state_file("tabs.state", good);
    save_pickled_state_file("tabs.state", Map{{"tab", "Peers"}});
    // A crash in the middle of an older writer's save.
    std::ofstream(file("tabs.state"), std::ios::trunc) << "{\"tab\": \"Pe";
    // The cut-off text does not parse, so loading returns the backup, which holds the content of
    // the save before last.
    EXPECT_EQ(load_pickled_state_file("tabs.state"), good);
    std::ofstream(file("tabs.state.bak"), std::ios::trunc) << "";
    // Main file damaged and backup empty: no usable copy, so nothing.
    EXPECT_EQ(load_pickled_state_file("tabs.state"), std::nullopt);
    // A name never saved also gives nullopt rather than throwing.
    EXPECT_EQ(load_pickled_state_file("missing.state"), std::nullopt);
}

TEST_F(StateFileTest, FailedBackupLeavesTheFileAsItWas)
{
    save_pickled_state_file("peers_tab.state", Value(1));
    // A folder in the backup's place cannot be replaced by a copy.
    std::filesystem::create_directory(file("peers_tab.state.bak"));
    // The backup copy cannot replace a folder, and the main file is left holding 1.
    save_pickled_state_file("peers_tab.state", Value(2));
    EXPECT_EQ(load_pickled_state_file("peers_tab.state"), Value(1));
}

// ----- images, windowing, clipboard -----------------------------------------

TEST(Images, StateIconsAndLogoHaveTheirSizesAndMissingFilesGiveBlanks)
{
    for (const auto& icon :
         {icon_downloading(), icon_seeding(), icon_inactive(), icon_alert(), icon_queued(), icon_checking()}) {
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->get_width(), 16);
        EXPECT_EQ(icon->get_height(), 16);
        // Drawn, not a blank stand-in: some pixel is opaque.
        const guint8* pixels = icon->get_pixels();
        bool opaque = false;
        // Reads every fourth byte, the alpha of a four-channel pixel, looking for full opacity.
        for (int i = 3; i < icon->get_rowstride() * 16; i += 4) opaque = opaque || pixels[i] == 255;
        EXPECT_TRUE(opaque);
    }
    // The same pointer on each call, so the icon is shared rather than loaded again.
    EXPECT_EQ(icon_seeding(), icon_seeding());
    EXPECT_EQ(get_logo(48)->get_width(), 48);
    EXPECT_EQ(get_ostrel_icon()->get_width(), 64);
    // A missing file gives a transparent image; size 0 falls back to 16 pixels.
    for (const auto& [size, expected] : {std::pair{0, 16}, std::pair{24, 24}}) {
        const auto blank = get_pixbuf("no-such-image.png", size);
        EXPECT_EQ(blank->get_width(), expected);
        EXPECT_EQ(blank->get_pixels()[3], 0);
    }
}

// Whether the SVG renderer's library is mapped into this process.
bool svg_renderer_loaded()
{
    // Lists the files mapped into this process; a line naming the SVG library means it has been
    // loaded.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("librsvg") != std::string::npos) return true;
    return false;
}

// The largest difference of one channel of one pixel of two images of
// the same size and layout.
int largest_difference(const Glib::RefPtr<Gdk::Pixbuf>& a, const Glib::RefPtr<Gdk::Pixbuf>& b)
{
    // Compares only width times channels bytes of each row, using each image's own rowstride, so
    // row padding is never read.
    int largest = 0;
    for (int y = 0; y < a->get_height(); ++y)
        for (int x = 0; x < a->get_width() * a->get_n_channels(); ++x)
            largest = std::max(largest, std::abs(a->get_pixels()[y * a->get_rowstride() + x] -
                                                 b->get_pixels()[y * b->get_rowstride() + x]));
    return largest;
}

// A suite of its own, so that it runs in a process of its own, where no
// earlier case has drawn an SVG.
TEST(WindowIcon, TheLogoIconIsItsCopyDrawnBeforehandAndAThemesOwnIconStillWins)
{
    // Skipped rather than failed, since the check after the lookups needs the SVG library still
    // unloaded.
    if (svg_renderer_loaded()) GTEST_SKIP() << "an earlier case of this process drew an SVG";
    // As the window finds it: the image folder, with the logo, on the
    // theme's search path.
    const auto images = use_image_folder_in_icon_theme();
    // Neither lookup may load the SVG renderer, which the next check confirms.
    const auto icon = get_ostrel_icon();
    const auto logo = get_logo(64);
    EXPECT_FALSE(svg_renderer_loaded());

    // The copy looks as the SVG does at that size (a renderer of another
    // version may round some edge pixels otherwise).
    const auto drawn = Gdk::Pixbuf::create_from_file((images / "ostrel.svg").string(), 64, 64, true);
    // All three must be 64 by 64 with four channels for largest_difference to compare them byte
    // for byte.
    for (const auto& image : {icon, logo, drawn}) {
        ASSERT_EQ(image->get_width(), 64);
        ASSERT_EQ(image->get_height(), 64);
        ASSERT_EQ(image->get_n_channels(), 4);
    }
    // A fresh render may differ from the prepared copy by up to 8 in a channel; the logo and the
    // icon must match exactly.
    EXPECT_LE(largest_difference(icon, drawn), 8);
    EXPECT_EQ(largest_difference(logo, icon), 0);

    // A theme with an "ostrel" icon of its own gives that one.
    test::TempDir theme_dir;
    std::ofstream(theme_dir.path() / "ostrel.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
        << R"(<rect width="64" height="64" fill="#ff0000"/></svg>)";
    const auto theme = Gtk::IconTheme::get_default();
    const auto searched = theme->get_search_path();
    // Prepended so this folder is searched first; the old path is restored right after the lookup
    // so later cases see the usual search.
    theme->prepend_search_path(theme_dir.path().string());
    const auto themed = get_ostrel_icon();
    theme->set_search_path(searched);
    ASSERT_EQ(themed->get_width(), 64);
    // The centre pixel (32, 32) must be the rectangle's red.
    const guint8* red = themed->get_pixels() + 32 * themed->get_rowstride() + 32 * themed->get_n_channels();
    EXPECT_EQ(red[0], 255);
    EXPECT_EQ(red[1], 0);
    EXPECT_EQ(red[2], 0);
}

TEST(Windowing, MatchesTheDisplayTypeWithoutCase)
{
    // Case differs, result the same.
    EXPECT_TRUE(windowing("x11"));
    EXPECT_TRUE(windowing("X11"));
    EXPECT_FALSE(windowing("quartz"));
}

TEST(Clipboard, ClipboardThenPrimaryStrippedOrNothing)
{
    // The clipboard reply arrives through the GLib main loop, which GlibLoopScope runs from this
    // Loop.
    Loop loop;
    GlibLoopScope glib(loop);
    auto clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
    auto primary = Gtk::Clipboard::get(GDK_SELECTION_PRIMARY);
    // Runs the loop until get_clipboard_text answers; if it never does, got stays empty and
    // nullopt comes back.
    const auto read = [&] {
        auto pending = get_clipboard_text();
        std::optional<std::optional<std::string>> got;
        pending.add_callbacks([&](const std::optional<std::string>& text) { got = text; }, [](const Failure&) {});
        EXPECT_TRUE(loop.run_until([&] { return got.has_value(); }));
        return got.value_or(std::nullopt);
    };
    struct Case {
        std::string clip, prim;
        std::optional<std::string> expected;
    };
    // Text is trimmed; the clipboard wins unless it is only whitespace, then primary is read; both
    // empty gives nullopt.
    const Case cases[] = {
        {"  magnet:?xt=urn:btih:abc \n", "primary", "magnet:?xt=urn:btih:abc"},
        {" \t", "http://host/a.torrent ", "http://host/a.torrent"},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        clipboard->set_text(c.clip);
        primary->set_text(c.prim);
        EXPECT_EQ(read(), c.expected) << c.clip << "|" << c.prim;
    }
}

}  // namespace
}  // namespace ostrel::gtkui
