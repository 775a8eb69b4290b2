/*
 * GoogleTest cases for the GTK3 ListView, driven with a small torrent-like set of columns and
 * rows. The fixture creates the state directory and holds a temporary config dir and a real
 * window. make_list declares the columns, then adds the rows (add_torrent looks up their store
 * indices), and calls create_model_filter last. The tests read results through the sort model and
 * the tree view, and check column indices, filtering, stable sorting, saving and restoring column
 * state, fixed row height, column removal, the column menu and interactive search. show() and
 * pump_until drive the main loop wherever layout, widths or idle work matter.
 */
#include "ostrel/ui/gtk3/list_view.hpp"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/support/gtk_pump.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// One state file name, used both to build each ListView and as the file the tests write and read
// under gtkui_state_dir().
const std::string STATE_FILE = "listview_test.state";

using test::pump_until;

// Cell data function for a column bound to one store column: it appends " B" to the value, so a
// size of 20 renders as "20 B".
void render_size(Gtk::CellRenderer& renderer, const Gtk::TreeModel::const_iterator& row, std::span<const int> indices)
{
    renderer.set_property("text", cell_value(row, indices[0]).str() + " B");
}

// Reads two bound store columns and renders "first (second)"; with peers 4 and 40 stored, the text
// is "4 (40)".
void render_peers(Gtk::CellRenderer& renderer, const Gtk::TreeModel::const_iterator& row, std::span<const int> indices)
{
    renderer.set_property("text", cell_value(row, indices[0]).str() + " (" + cell_value(row, indices[1]).str() + ")");
}

// Even numbers before odd ones; numbers of one parity are equal.
int parity_order(const Value& a, const Value& b)
{
    // Parity is as_int() % 2, so 3 against 2 compares 1 with 0 and returns 1, which puts the even
    // row first.
    const auto parity = [](const Value& v) { return v.as_int() % 2; };
    return parity(a) < parity(b) ? -1 : (parity(b) < parity(a) ? 1 : 0);
}

// One row's source data; peers defaults to 0, so the three-field initializers used by most tests
// leave both Peers cells at 0.
struct Torrent {
    std::string id;
    std::string name;
    int size;
    int peers = 0;
};

// The torrent list's shape in small: a unique hidden id, a name with an
// icon, numeric columns and one column that is not shown by default.
void declare_columns(ListView& list)
{
    // With the filter flag at store column 0, these declarations give torrent_id 1, Name 2–3, Size
    // 4, Progress 5–6, Peers 7–8 and Owner 9, as DeclaredColumnsOwnConsecutiveStoreColumns
    // expects.
    list.add_text_column("torrent_id", {.hidden = true, .unique = true});
    // Name owns two store columns, filled by add_torrent with a state text and the name. Because
    // of default_sort, the initial sort is on Name's second index, the name text.
    list.add_texticon_column("Name", {.status_field = std::vector<std::string>{"state", "name"}, .default_sort = true});
    list.add_func_column("Size", render_size, {G_TYPE_UINT64});
    list.add_progress_column("Progress");
    // default_visible = false hides Peers until the user or the saved state shows it; several
    // tests rely on it starting hidden.
    list.add_func_column("Peers", render_peers, {G_TYPE_INT, G_TYPE_INT}, {.default_visible = false});
    list.add_text_column("Owner");
}

void add_torrent(ListView& list, const Torrent& t)
{
    // Each cell pairs a store index with a value. The filter flag true keeps the row visible, and
    // the second Peers cell is ten times the first (peers 4 stores 40).
    const std::vector<CellValue> cells = {
        {ListView::FILTER_INDEX, Value(true)},
        {list.get_column_index("torrent_id")[0], Value(t.id)},
        {list.get_column_index("Name")[0], Value("Seeding")},
        {list.get_column_index("Name")[1], Value(t.name)},
        {list.get_column_index("Size")[0], Value(t.size)},
        {list.get_column_index("Progress")[0], Value(50.0)},
        {list.get_column_index("Progress")[1], Value("Seeding")},
        {list.get_column_index("Peers")[0], Value(t.peers)},
        {list.get_column_index("Peers")[1], Value(t.peers * 10)},
        {list.get_column_index("Owner")[0], Value("owner-" + t.id)},
    };
    // Rows go into the list store; add_torrent is also called after create_model_filter, so a
    // newcomer must pass through the existing filter and sort models.
    list.add_row(cells);
}

// The ids as the view shows them.
std::vector<std::string> view_order(const ListView& list)
{
    // The sort model sits on top of the filter, so walking its children skips rows whose filter
    // flag is false and follows the current sort.
    std::vector<std::string> ids;
    const int id_column = list.get_column_index("torrent_id")[0];
    for (const auto& row : list.treeview_sort_model()->children()) {
        ids.push_back(cell_value(row, id_column).str());
    }
    return ids;
}

// Titles come in the tree view's display order and include hidden columns such as "filter", so
// they reflect reordering, not visibility.
std::vector<std::string> view_titles(ListView& list)
{
    std::vector<std::string> titles;
    for (const Gtk::TreeViewColumn* column : list.treeview().get_columns()) {
        titles.push_back(column->get_title());
    }
    return titles;
}

bool column_visible(const ListView& list, const std::string& name)
{
    // Returns the tree view column's own visibility flag, which the menu toggles and the saved
    // state set.
    return list.column(name)->column->get_visible();
}

std::string rendered_text(ListView& list, const std::string& column, const Gtk::TreeModel::iterator& row)
{
    // The row must come from the sort model, since that is the model passed to the cell data call
    // below; store or filter iterators would not match it.
    ListViewColumn& view_column = *list.column(column)->column;
    // Runs the column's cell data functions for that row, which call render_size or render_peers,
    // so the renderer's text is filled without drawing. The C API takes a non-const iterator,
    // hence the const_cast.
    gtk_tree_view_column_cell_set_cell_data(view_column.gobj(), GTK_TREE_MODEL(list.treeview_sort_model()->gobj()),
                                            const_cast<GtkTreeIter*>(row.gobj()), FALSE, FALSE);
    Glib::ustring text;
    // The text is read from the last renderer, which for these columns holds the rendered value.
    list.column(column)->renderers.back()->get_property("text", text);
    return text;
}

// Depth-first search through containers; returns the first Gtk::Entry found, or nullptr when the
// subtree has none.
Gtk::Entry* find_entry(Gtk::Widget& widget)
{
    if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) {
        return entry;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        for (Gtk::Widget* child : container->get_children()) {
            if (Gtk::Entry* entry = find_entry(*child)) {
                return entry;
            }
        }
    }
    return nullptr;
}

class ListViewTest : public ::testing::Test {
protected:
    // The state directory must exist before a ListView saves or loads, so it is created in the
    // fixture's constructor.
    ListViewTest() { make_gtkui_state_dir(); }

    // Lays the view out in a real window, so its columns get widths.
    void show(ListView& list)
    {
        // The default size gives the columns room, so Name's width is above zero once layout runs.
        window_.set_default_size(700, 300);
        window_.add(list.treeview());
        window_.show_all();
        // ASSERT_TRUE in a void helper ends only the helper on failure, so the calling test goes
        // on and reports its own failures.
        ASSERT_TRUE(pump_until([&] { return list.column("Name")->column->get_width() > 0; }));
    }

    std::unique_ptr<ListView> make_list(const std::vector<Torrent>& torrents)
    {
        // The state file is read here, before any column is declared, which is why a saved
        // position or sort is applied while the columns are added.
        auto list = std::make_unique<ListView>(nullptr, STATE_FILE);
        declare_columns(*list);
        for (const Torrent& t : torrents) {
            add_torrent(*list, t);
        }
        // Built after the rows; the tests read the filtered and sorted view only through
        // treeview_sort_model().
        list->create_model_filter();
        return list;
    }

    // The temporary config directory for the test's lifetime, under which the state directory
    // sits.
    test::TempConfigDir config_;
    Gtk::Window window_;
};

TEST_F(ListViewTest, AViewThatWasNeverLaidOutSavesNoState)
{
    // The view is never put in a window, so its columns never get a width.
    const auto list = make_list({{"a", "alpha", 1}});
    // Without a layout, save_state writes no file and leaves state() empty.
    list->save_state(STATE_FILE);
    EXPECT_FALSE(std::filesystem::exists(gtkui_state_dir() / STATE_FILE));
    EXPECT_FALSE(list->state().has_value());
}

TEST_F(ListViewTest, DeclaredColumnsOwnConsecutiveStoreColumns)
{
    const auto list = make_list({});
    // The filter flag is a named column of its own, "filter", at store index 0.
    EXPECT_EQ(list->get_column_index("filter"), std::vector<int>{0});
    EXPECT_EQ(list->get_column_index("torrent_id"), std::vector<int>{1});
    EXPECT_EQ(list->get_column_index("Name"), (std::vector<int>{2, 3}));
    EXPECT_EQ(list->get_column_index("Peers"), (std::vector<int>{7, 8}));
    EXPECT_EQ(list->get_column_index("Owner"), std::vector<int>{9});
    EXPECT_EQ(list->get_column_name(8), "Peers");
    // An unknown store index gives an empty name, and an unknown name gives an empty index list
    // rather than an error.
    EXPECT_EQ(list->get_column_name(42), "");
    EXPECT_TRUE(list->get_column_index("Nope").empty());
    EXPECT_EQ(list->liststore()->get_n_columns(), 10);
    // A duplicate name is refused with false, and nothing is added.
    EXPECT_FALSE(list->add_text_column("Owner"));
    // A name placed at a position goes there in the names and in the view.
    list->add_text_column("Tracker", {.position = 2});
    EXPECT_EQ(list->column_names()[2], "Tracker");
    EXPECT_EQ(view_titles(*list)[2], "Tracker");
    // The position affects only the name list and the view; the new store column is appended at
    // index 10.
    EXPECT_EQ(list->get_column_index("Tracker"), std::vector<int>{10});
}

TEST_F(ListViewTest, FilterFlagHidesRows)
{
    const auto list = make_list({{"a", "alpha", 1}, {"b", "beta", 2}});
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"a", "b"}));
    const auto first = list->liststore()->children().begin();
    // Clearing the flag in the store alone drops the row from the filtered view without any call
    // to the list.
    set_cell(list->liststore()->gobj(), const_cast<GtkTreeIter*>(first.gobj()), ListView::FILTER_INDEX, Value(false));
    EXPECT_EQ(view_order(*list), std::vector<std::string>{"b"});
    const auto shown = list->treeview_sort_model()->children().begin();
    // store_iter maps a sort-model iterator back to the list store; store column 1 is torrent_id,
    // so the only row left is "b".
    EXPECT_EQ(cell_value(list->store_iter(shown), 1), Value("b"));
}

TEST_F(ListViewTest, EqualValuesKeepTheirOrderAndNewRowsFollowThem)
{
    // Sorted by name first (the default sort), then by a size most rows share.
    const auto list =
        make_list({{"d", "delta", 5}, {"b", "bravo", 5}, {"e", "echo", 1}, {"c", "charlie", 5}, {"a", "alpha", 9}});
    // The default sort on the name gives alpha, bravo, charlie, delta, echo, which is ids a to e.
    ASSERT_EQ(view_order(*list), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    list->treeview_sort_model()->set_sort_column(list->get_column_index("Size")[0], Gtk::SORT_ASCENDING);
    // e (1) first, then the three size-5 rows b, c, d in their previous name order, then a (9).
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"e", "b", "c", "d", "a"}));
    // A newcomer with the same size (and an id that would sort first) goes
    // after the rows that were there.
    add_torrent(*list, {"0", "zulu", 5});
    // "0" sorts first by id and last by name, but it lands after d among the size-5 rows.
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"e", "b", "c", "d", "0", "a"}));

    list->treeview_sort_model()->set_sort_column(list->get_column_index("Size")[0], Gtk::SORT_DESCENDING);
    // Descending reverses only the distinct sizes: a (9), then the size-5 group still as b, c, d,
    // 0, then e.
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"a", "b", "c", "d", "0", "e"}));
}

TEST_F(ListViewTest, SortFunctionsAreWrappedInTheTieBreak)
{
    // Built without a state file, so no saved sort or layout interferes with this sort.
    auto list = std::make_unique<ListView>();
    list->add_text_column("torrent_id", {.hidden = true, .unique = true});
    int calls = 0;
    // Orders by parity only, so rows of one parity tie.
    list->add_func_column("Num", render_size, {G_TYPE_INT},
                          {.sort_func = [&](GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id) {
                              ++calls;
                              return parity_order(cell_value(model, a, sort_id), cell_value(model, b, sort_id));
                          }});
    for (const auto& [id, num] : std::vector<std::pair<std::string, int>>{{"x", 3}, {"w", 2}, {"v", 1}, {"u", 4}}) {
        // Store columns 0–2 are the filter flag, torrent_id and Num, in declaration order.
        list->add_row(std::vector<CellValue>{{0, Value(true)}, {1, Value(id)}, {2, Value(num)}});
    }
    list->create_model_filter();
    list->treeview_sort_model()->set_sort_column(2, Gtk::SORT_ASCENDING);
    // The user function was called, so it is in use and not replaced by a built-in compare.
    EXPECT_GT(calls, 0);
    // Evens w (2) and u (4) come before odds x (3) and v (1); within each parity, rows keep their
    // insertion order.
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"w", "u", "x", "v"}));
}

TEST_F(ListViewTest, TheSavedSortIsAppliedElseTheDefaultSortAscending)
{
    const std::vector<Torrent> torrents = {{"a", "bravo", 2}, {"b", "alpha", 3}, {"c", "charlie", 1}};
    {
        // The first list lives only in this block, so it is gone before the state file is written.
        const auto list = make_list(torrents);
        int sort_id = -1;
        Gtk::SortType order = Gtk::SORT_DESCENDING;
        ASSERT_TRUE(list->treeview_sort_model()->get_sort_column_id(sort_id, order));
        EXPECT_EQ(sort_id, list->get_column_index("Name")[1]);
        EXPECT_EQ(order, Gtk::SORT_ASCENDING);
        // Names bravo, alpha and charlie for ids a, b and c give b, a, c in ascending name order.
        EXPECT_EQ(view_order(*list), (std::vector<std::string>{"b", "a", "c"}));
    }
    const int size_id = 4;
    // A single record for Size with sort id 4 and sort_order 1, which the list reads as
    // descending.
    save_pickled_state_file(
        STATE_FILE,
        Value(List{ListViewColumnState{.name = "Size", .position = 3, .width = 60, .sort = size_id, .sort_order = 1}
                       .to_value()}));
    const auto list = make_list(torrents);
    int sort_id = -1;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    ASSERT_TRUE(list->treeview_sort_model()->get_sort_column_id(sort_id, order));
    EXPECT_EQ(sort_id, size_id);
    EXPECT_EQ(order, Gtk::SORT_DESCENDING);
    // Sizes a 2, b 3 and c 1 sorted descending also give b, a, c; the sort id and order checked
    // above tell the two sorts apart.
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"b", "a", "c"}));
    // The saved width becomes the column's fixed width.
    EXPECT_EQ(list->column("Size")->column->get_fixed_width(), 60);
}

TEST_F(ListViewTest, ColumnNotShownByDefaultIsHiddenFirstThenRemembered)
{
    {
        const auto list = make_list({{"a", "alpha", 1}});
        EXPECT_FALSE(column_visible(*list, "Peers"));
        EXPECT_TRUE(column_visible(*list, "Size"));
        // The view has to be laid out, or save_state would write nothing.
        show(*list);
        list->column("Peers")->column->set_visible(true);
        list->column("Size")->column->set_visible(false);
        list->save_state(STATE_FILE);
        // Takes the tree view out of the window before the list that owns it is destroyed at the
        // end of the block.
        window_.remove();
    }
    const auto list = make_list({{"a", "alpha", 1}});
    EXPECT_TRUE(column_visible(*list, "Peers"));
    EXPECT_FALSE(column_visible(*list, "Size"));
}

TEST_F(ListViewTest, StateRoundTripKeepsLayoutSortAndRemovedColumns)
{
    std::vector<ListViewColumnState> saved;
    {
        const auto list = make_list({{"a", "alpha", 1}, {"b", "beta", 2}});
        show(*list);
        // Owner now follows torrent_id in the view.
        list->treeview().move_column_after(*list->column("Owner")->column, *list->column("torrent_id")->column);
        // Removing a column rebuilds the models, which take their sort from
        // the loaded state again: the user's sort comes after it.
        list->remove_column("Progress");
        // The model's sort is set first, then the header's sort arrow is set to match.
        list->treeview_sort_model()->set_sort_column(list->get_column_index("Size")[0], Gtk::SORT_DESCENDING);
        list->column("Size")->column->set_sort_order(Gtk::SORT_DESCENDING);
        // The new models reset the widths until the view is laid out again.
        ASSERT_TRUE(pump_until([&] { return list->column("Name")->column->get_width() > 0; }));
        list->save_state(STATE_FILE);
        ASSERT_TRUE(list->state().has_value());
        saved = *list->state();
        window_.remove();
    }
    // Expected record order: the display order after the move, with the removed Progress column
    // last.
    const std::vector<std::string> order = {"filter", "torrent_id", "Owner", "Name", "Size", "Peers", "Progress"};
    ASSERT_EQ(saved.size(), order.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(saved[i].name);
        EXPECT_EQ(saved[i].name, order[i]);
        // The last record is Progress, the removed column, so its position is not checked.
        if (i + 1 < saved.size()) {
            EXPECT_EQ(saved[i].position, static_cast<int>(i));
        }
    }
    // Record 0 is the filter column, which is never shown.
    EXPECT_FALSE(saved[0].visible);
    EXPECT_GT(saved[3].width, 0);
    // Only the sort column's record names the sort.
    EXPECT_EQ(saved[4].sort, std::optional<int>(4));
    EXPECT_EQ(saved[4].sort_order, 1);
    EXPECT_EQ(saved[3].sort, std::nullopt);

    // The file on disk must decode to the same records that state() held.
    const auto loaded = load_pickled_state_file(STATE_FILE);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->as_list().size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(ListViewColumnState::from_value(loaded->as_list()[i]), saved[i]);
    }

    const auto list = make_list({{"a", "alpha", 1}, {"b", "beta", 2}});
    // Progress comes back before Peers, and Owner stays after torrent_id.
    list->restore_columns_order_from_state();
    EXPECT_EQ(view_titles(*list),
              (std::vector<std::string>{"filter", "torrent_id", "Owner", "Name", "Size", "Progress", "Peers"}));
    // Size descending: b (2) before a (1).
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(list->column("Name")->column->get_fixed_width(), saved[3].width);
}

// The saved layout of the columns declare_columns shows by default, Owner at
// `owner_width` (0: never laid out); no state file when `saved` is false.
void save_layout(bool saved, int owner_width)
{
    // Removes both the state file and its ".bak" copy, so an unsaved case starts with no state to
    // fall back on.
    for (const char* name : {"", ".bak"}) {
        std::filesystem::remove(gtkui_state_dir() / (STATE_FILE + name));
    }
    if (!saved) {
        return;
    }
    // Name, Size, Progress and Owner at positions 2–5; the hidden Peers and torrent_id get no
    // record.
    save_pickled_state_file(
        STATE_FILE, Value(List{ListViewColumnState{.name = "Name", .position = 2, .width = 100}.to_value(),
                               ListViewColumnState{.name = "Size", .position = 3, .width = 60}.to_value(),
                               ListViewColumnState{.name = "Progress", .position = 4, .width = 80}.to_value(),
                               ListViewColumnState{.name = "Owner", .position = 5, .width = owner_width}.to_value()}));
}

TEST_F(ListViewTest, RowsTakeOneHeightOnlyWhileEveryShownColumnHasASavedWidth)
{
    struct Case {
        const char* what;
        bool saved;
        int owner_width;
        bool one_height;
    };
    // One height needs every shown column saved with a width; Owner at width 0 breaks that in the
    // second case.
    for (const Case& c : {Case{"no saved layout: the columns fit their rows", false, 0, false},
                          Case{"a shown column saved without a width", true, 0, false},
                          Case{"every shown column at a saved width", true, 70, true}}) {
        SCOPED_TRACE(c.what);
        save_layout(c.saved, c.owner_width);
        const auto list = make_list({{"a", "alpha", 1}});
        EXPECT_EQ(list->treeview().get_fixed_height_mode(), c.one_height);
        // Any saved layout puts a shown column at a fixed width, even when fixed-height mode stays
        // off.
        EXPECT_EQ(list->column("Size")->column->get_sizing(),
                  c.saved ? Gtk::TREE_VIEW_COLUMN_FIXED : Gtk::TREE_VIEW_COLUMN_GROW_ONLY);
        // The columns not shown size themselves as before.
        EXPECT_EQ(list->column("Peers")->column->get_sizing() == Gtk::TREE_VIEW_COLUMN_FIXED, c.one_height);
    }
}

TEST_F(ListViewTest, AColumnShownOrAddedWithoutAWidthEndsTheOneRowHeight)
{
    save_layout(true, 70);
    const auto list = make_list({{"a", "alpha", 1}, {"b", "beta", 2}});
    ASSERT_TRUE(list->treeview().get_fixed_height_mode());
    show(*list);
    Gdk::Rectangle first, second;
    // Row 0 and row 1 are measured in the Size column to compare their heights and offsets.
    list->treeview().get_background_area(Gtk::TreePath("0"), *list->column("Size")->column, first);
    list->treeview().get_background_area(Gtk::TreePath("1"), *list->column("Size")->column, second);
    EXPECT_GT(first.get_height(), 0);
    // Each row starts where the one before it ends.
    EXPECT_EQ(second.get_y(), first.get_y() + first.get_height());
    // A column added but not shown takes part.
    list->add_text_column("Label", {.default_visible = false});
    // Label is hidden, so fixed-height mode stays on and the column goes last in the view.
    EXPECT_TRUE(list->treeview().get_fixed_height_mode());
    EXPECT_EQ(view_titles(*list).back(), "Label");

    list->column("Peers")->column->set_visible(true);
    // Peers has no saved width, so showing it turns one-height mode off.
    EXPECT_FALSE(list->treeview().get_fixed_height_mode());
    for (const char* name : {"Peers", "Label", "torrent_id"}) {
        // Leaving that mode, the columns without a saved width grow with their content, hidden
        // ones included.
        EXPECT_EQ(list->column(name)->column->get_sizing(), Gtk::TREE_VIEW_COLUMN_GROW_ONLY) << name;
    }
    EXPECT_EQ(list->column("Size")->column->get_sizing(), Gtk::TREE_VIEW_COLUMN_FIXED);
    // A column with a saved width keeps it.
    EXPECT_EQ(list->column("Size")->column->get_fixed_width(), 60);
    window_.remove();

    // A shown column added while rows take one height.
    const auto other = make_list({{"a", "alpha", 1}});
    ASSERT_TRUE(other->treeview().get_fixed_height_mode());
    ASSERT_TRUE(other->add_text_column("Tracker"));
    EXPECT_FALSE(other->treeview().get_fixed_height_mode());
    EXPECT_EQ(view_titles(*other).back(), "Tracker");
    EXPECT_EQ(other->column("Tracker")->column->get_sizing(), Gtk::TREE_VIEW_COLUMN_GROW_ONLY);
}

TEST_F(ListViewTest, RestoringTheOrderMovesColumnsTheLayoutDidNotPlace)
{
    // Ghost names no column; restoring the order must pass over it.
    save_pickled_state_file(STATE_FILE,
                            Value(List{ListViewColumnState{.name = "Owner", .position = 2, .width = 0}.to_value(),
                                       ListViewColumnState{.name = "Ghost", .position = 3, .width = 0}.to_value()}));
    const auto list = make_list({});
    // Declared in order, Owner went to position 2 at once.
    EXPECT_EQ(view_titles(*list)[2], "Owner");
    // Moves Owner out of the place the layout gave it.
    list->treeview().move_column_after(*list->column("Owner")->column, *list->column("Peers")->column);
    // Owner goes back to position 2, and the other columns keep their relative order.
    list->restore_columns_order_from_state();
    EXPECT_EQ(view_titles(*list),
              (std::vector<std::string>{"filter", "torrent_id", "Name", "Owner", "Size", "Progress", "Peers"}));
}

TEST_F(ListViewTest, RemovingAColumnKeepsTheOtherValuesAndBindings)
{
    // The fourth field sets peers, so row b stores 4 and 40.
    const auto list = make_list({{"a", "alpha", 10, 3}, {"b", "beta", 20, 4}});
    // Progress (two store columns) and Name (two) are removed, so the later columns move down to
    // close the gaps.
    list->remove_column("Progress");
    list->remove_column("Name");
    EXPECT_EQ(list->column("Name"), nullptr);
    // Size goes from 4 to 2, Peers from 7–8 to 3–4, and Owner from 9 to 5, leaving 6 store
    // columns.
    EXPECT_EQ(list->get_column_index("Size"), std::vector<int>{2});
    EXPECT_EQ(list->get_column_index("Peers"), (std::vector<int>{3, 4}));
    EXPECT_EQ(list->get_column_index("Owner"), std::vector<int>{5});
    EXPECT_EQ(list->liststore()->get_n_columns(), 6);

    const auto rows = list->treeview_sort_model()->children();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"a", "b"}));
    const auto second = *std::next(rows.begin());
    // Values move with their columns: row b keeps its size 20, peers 4 and 40, and "owner-b".
    EXPECT_EQ(cell_value(second, 2), Value(20));
    EXPECT_EQ(cell_value(second, 3), Value(4));
    EXPECT_EQ(cell_value(second, 4), Value(40));
    EXPECT_EQ(cell_value(second, 5), Value("owner-b"));
    // The renderers read the new indices.
    EXPECT_EQ(rendered_text(*list, "Size", second), "20 B");
    EXPECT_EQ(rendered_text(*list, "Peers", second), "4 (40)");
    EXPECT_EQ(rendered_text(*list, "Owner", second), "owner-b");
    // And the sorts use them.
    list->treeview_sort_model()->set_sort_column(list->get_column_index("Size")[0], Gtk::SORT_DESCENDING);
    // Size descending puts b (20) before a (10), read from the new store index 2.
    EXPECT_EQ(view_order(*list), (std::vector<std::string>{"b", "a"}));
}

TEST_F(ListViewTest, TheColumnMenuListsShownColumnsAndTogglesThem)
{
    const auto list = make_list({});
    Gtk::MenuItem item("Columns");
    list->register_checklist_menu(item);
    // register_checklist_menu sets the list's checklist menu as the item's submenu.
    ASSERT_EQ(item.get_submenu(), &list->checklist_menu());
    std::vector<std::string> labels;
    Gtk::CheckMenuItem* peers = nullptr;
    for (Gtk::Widget* child : list->checklist_menu().get_children()) {
        auto* check = dynamic_cast<Gtk::CheckMenuItem*>(child);
        ASSERT_NE(check, nullptr);
        labels.push_back(check->get_label());
        if (check->get_label() == "Peers") {
            peers = check;
            EXPECT_FALSE(check->get_active());
        }
    }
    // Only the user-facing columns are listed, in declaration order; filter and torrent_id are
    // hidden and are left out.
    EXPECT_EQ(labels, (std::vector<std::string>{"Name", "Size", "Progress", "Peers", "Owner"}));
    ASSERT_NE(peers, nullptr);
    // Each toggle sets the column's visibility at once.
    peers->set_active(true);
    EXPECT_TRUE(column_visible(*list, "Peers"));
    peers->set_active(false);
    EXPECT_FALSE(column_visible(*list, "Peers"));

    list->remove_column("Size");
    EXPECT_EQ(list->checklist_menu().get_children().size(), 4u);
    // After a removal the menu has one item fewer and is still the item's submenu.
    EXPECT_EQ(item.get_submenu(), &list->checklist_menu());
}

// The menu is built again after the columns change, once the loop is idle,
// or at once when it is asked for; the items it replaces are released.
TEST_F(ListViewTest, TheColumnMenuFollowsColumnChangesAndReleasesOldItems)
{
    // Before the list: the items it still holds at its end clear these.
    std::vector<gpointer> old_items;
    // Declared after old_items, so the list is destroyed first and its items can clear their weak
    // pointers while old_items still exists.
    const auto list = make_list({});
    Gtk::MenuItem item("Columns");
    list->register_checklist_menu(item);
    const auto titles = [](Gtk::Menu& menu) {
        std::vector<std::string> labels;
        for (Gtk::Widget* child : menu.get_children())
            labels.push_back(dynamic_cast<Gtk::MenuItem&>(*child).get_label());
        return labels;
    };
    // The five items built at registration, one per listed column.
    for (Gtk::Widget* child : list->checklist_menu().get_children()) old_items.push_back(child->gobj());
    ASSERT_EQ(old_items.size(), 5u);
    // GLib sets each pointer to null when its object is finalized, so the later check shows that
    // every old item was released.
    for (gpointer& old : old_items) g_object_add_weak_pointer(G_OBJECT(old), &old);

    struct Case {
        std::function<void()> change;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {[&] { list->add_text_column("Tracker"); }, {"Name", "Size", "Progress", "Peers", "Owner", "Tracker"}},
        {[&] { list->remove_column("Size"); }, {"Name", "Progress", "Peers", "Owner", "Tracker"}},
        {[&] {
             list->add_text_column("Label");
             list->remove_column("Owner");
         },
         {"Name", "Progress", "Peers", "Tracker", "Label"}},
    };
    for (const Case& c : cases) {
        c.change();
        // The menu shown from the menu bar, read without asking the list.
        EXPECT_TRUE(pump_until([&] { return titles(*item.get_submenu()) == c.labels; }));
        EXPECT_EQ(titles(list->checklist_menu()), c.labels);
    }
    // Asked for at once, the menu lists the change before the loop runs.
    list->add_text_column("Ratio");
    // checklist_menu() rebuilds at once when asked, before any idle work runs.
    EXPECT_EQ(titles(list->checklist_menu()).back(), "Ratio");
    // Lets pending idle work run and the replaced items be released before the weak pointers are
    // checked.
    test::pump();
    for (gpointer old : old_items) EXPECT_EQ(old, nullptr);
}

TEST_F(ListViewTest, ARightClickOnAHeaderOpensTheColumnMenu)
{
    const auto list = make_list({{"a", "alpha", 1}});
    show(*list);
    int presses = 0;
    // Counts the header presses the column reports, to show the synthetic event reaches the
    // column.
    list->column("Size")->column->signal_button_press_event().connect([&](GdkEventButton*) { ++presses; });
    Gtk::Widget* button = list->column("Size")->column->get_button();
    ASSERT_NE(button, nullptr);

    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // The window gets an extra reference because gdk_event_free drops the event's window.
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(button->gobj())));
    // Button 3, the right mouse button.
    event->button.button = 3;
    event->button.time = GDK_CURRENT_TIME;
    // GTK needs the event to carry a device; the default seat's pointer is used.
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(button->gobj(), event);
    gdk_event_free(event);

    EXPECT_EQ(presses, 1);
    // The menu opens through the main loop, so the test waits until it is visible, then closes it.
    EXPECT_TRUE(pump_until([&] { return list->checklist_menu().get_visible(); }));
    list->checklist_menu().popdown();
}

TEST_F(ListViewTest, TypingSearchesNamesByPrefixIgnoringCase)
{
    const auto list = make_list({{"a", "Debian netinst", 1}, {"b", "ubuntu desktop", 2}, {"c", "Ubuntu server", 3}});
    show(*list);
    list->treeview().grab_focus();
    // The view starts a search only while it has the keyboard focus, and
    // without a window manager no window is ever given it: tell the window
    // it has it, as the X server would.
    GdkEvent* focus_in = gdk_event_new(GDK_FOCUS_CHANGE);
    // The same ref-then-free pairing as for the button event.
    focus_in->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_.gobj()))));
    focus_in->focus_change.in = TRUE;
    gtk_widget_send_focus_change(GTK_WIDGET(window_.gobj()), focus_in);
    gdk_event_free(focus_in);
    ASSERT_TRUE(list->treeview().has_focus());
    gboolean started = FALSE;
    // The signal returns TRUE through `started` only when a search popup was opened.
    g_signal_emit_by_name(list->treeview().gobj(), "start-interactive-search", &started);
    ASSERT_TRUE(started);
    // The view's own entry sits in a popup window of its own (GTK hands out
    // only an entry the caller supplied).
    Gtk::Entry* search = nullptr;
    // The search popup is the visible toplevel that is transient for the test window.
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        if (window != &window_ && window->get_visible() && window->get_transient_for() == &window_) {
            search = find_entry(*window);
        }
    }
    ASSERT_NE(search, nullptr);
    GtkEntry* entry = search->gobj();

    // Reads the cursor row from the sort model and returns its torrent_id (store column 1), or ""
    // when there is no cursor.
    const auto cursor_id = [&]() -> std::string {
        Gtk::TreeModel::Path path;
        Gtk::TreeViewColumn* focus = nullptr;
        list->treeview().get_cursor(path, focus);
        return path.empty() ? "" : cell_value(list->treeview_sort_model()->get_iter(path), 1).str();
    };
    // Matches "Ubuntu server" regardless of case and skips "ubuntu desktop", which lacks the " s"
    // after the prefix.
    gtk_entry_set_text(entry, "UBUNTU S");
    EXPECT_TRUE(pump_until([&] { return cursor_id() == "c"; }));
    // Matches the start of "Debian netinst", so the cursor moves to a.
    gtk_entry_set_text(entry, "deb");
    EXPECT_TRUE(pump_until([&] { return cursor_id() == "a"; }));
    // Not a prefix: the cursor stays where it was.
    gtk_entry_set_text(entry, "netinst");
    pump_until([] { return true; });
    // "netinst" is not the start of any name, so the cursor stays on a.
    EXPECT_EQ(cursor_id(), "a");
}

}  // namespace
}  // namespace ostrel::gtkui
