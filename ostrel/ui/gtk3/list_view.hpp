// The column list framework under the torrent list: a tree view whose
// columns are declared one by one over a list store with run-time column
// types, a filter model (hidden rows) and a sort model with a stable
// tie-break, a check-item menu of columns, and the column layout saved to
// and restored from a state file.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/cellrenderer.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/treemodelfilter.h>
#include <gtkmm/treemodelsort.h>
#include <gtkmm/treeview.h>
#include <gtkmm/treeviewcolumn.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/ui/gtk3/store_values.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// The saved layout of one view column. `sort` is the store index the list
// was sorted by when this column was the sort column; `sort_order` is 0
// ascending, 1 descending.
struct ListViewColumnState {
    std::string name{};
    int position = 0;
    int width = 0;
    bool visible = true;
    std::optional<int> sort{};
    int sort_order = 0;

    // As stored in the state file: a list in field order.
    Value to_value() const;
    // std::nullopt for a record of another shape.
    static std::optional<ListViewColumnState> from_value(const Value& value);
    friend bool operator==(const ListViewColumnState&, const ListViewColumnState&) = default;
};

// A view column whose header button reports presses, which a plain tree
// view column keeps to itself.
class ListViewColumn : public Gtk::TreeViewColumn {
public:
    explicit ListViewColumn(const Glib::ustring& title);
    // The title label (the tooltip goes on it).
    Gtk::Label& label() { return *label_; }
    // "button-press-event" of the header button.
    sigc::signal<void(GdkEventButton*)>& signal_button_press_event() { return button_press_; }

private:
    void on_label_realized();

    Gtk::Label* label_;
    sigc::signal<void(GdkEventButton*)> button_press_;
    sigc::connection button_connection_;
};

// Fills a renderer for one row; `row` belongs to the view's (sorted) model,
// which exposes the store's columns; `indices` are the column's store
// indices (one, or all of them where the column's kind says so).
using CellDataFunc = std::function<void(Gtk::CellRenderer& renderer, const Gtk::TreeModel::const_iterator& row,
                                        std::span<const int> indices)>;
// Compares two rows of `model` (-1, 0, 1); `sort_id` is the store index the
// list is sorted by. Runs inside the sort model's comparisons, so it should
// read cells directly (store_values.hpp).
using SortFunc = std::function<int(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id)>;

enum class ColumnKind { text, boolean, func, progress, texticon };

struct ColumnOptions {
    // Never shown and not offered in the column menu.
    bool hidden = false;
    // Insert position in the view and in the name list; appended when unset.
    std::optional<int> position{};
    // The status keys that fill the column, one per store column.
    std::optional<std::vector<std::string>> status_field{};
    // Replaces the plain comparison of the sort id's values.
    SortFunc sort_func{};
    // Pango markup shown on the header.
    std::optional<std::string> tooltip{};
    // Shown when no saved state mentions the column.
    bool default_visible = true;
    // Text columns: this column's values identify rows (the sort tie-break).
    bool unique = false;
    // Text and texticon columns: sort by it when no saved state chooses a sort.
    bool default_sort = false;
    // Which of the column's store columns it sorts by; the kind's default
    // when unset (the second, the text, for texticon; the first otherwise).
    std::optional<int> sort_id{};
    // Overrides the kind's default store types (same count).
    std::vector<GType> types{};
};

class ListView {
public:
    struct Column {
        std::string name;
        std::vector<int> column_indices;
        // Null for a store-only column.
        std::unique_ptr<ListViewColumn> column;
        std::optional<std::vector<std::string>> status_field;
        bool hidden = false;
        SortFunc sort_func;
        int sort_id = 0;
        std::optional<ColumnKind> column_type;
        // One renderer; for texticon the image, then the text.
        std::vector<Gtk::CellRenderer*> renderers;
        // Positions within column_indices.
        std::optional<int> text_index;
        std::optional<int> value_index;
        std::optional<int> pixbuf_index;
        CellDataFunc data_func;
        // Made fixed-width while not shown, only so that the view could
        // take every row at one height (see use_fixed_row_heights).
        bool fixed_while_hidden = false;
    };

    // Uses `treeview` (from a builder) or a new view it owns; loads the
    // column states from `state_file` (a name in the state folder) when given.
    explicit ListView(Gtk::TreeView* treeview = nullptr, std::optional<std::string> state_file = std::nullopt);
    virtual ~ListView();
    ListView(const ListView&) = delete;
    ListView& operator=(const ListView&) = delete;

    // Declaring columns. Each rebuilds the store, carrying the rows over, so
    // declare columns before loading rows. Returns false (nothing declared)
    // when the name is already declared.
    bool add_text_column(const std::string& header, ColumnOptions options = {});
    bool add_bool_column(const std::string& header, ColumnOptions options = {});
    // Calls `function` with the store index when there is one type, with all
    // of them otherwise.
    bool add_func_column(const std::string& header, CellDataFunc function, std::vector<GType> types,
                         ColumnOptions options = {});
    // Store types (fraction, text). Without a function, "value" comes from
    // the first and "text" from the second.
    bool add_progress_column(const std::string& header, ColumnOptions options = {}, CellDataFunc function = {});
    // Store types (text, text): an image from the first (through `function`,
    // called with the first index only) and a text from the second.
    bool add_texticon_column(const std::string& header, ColumnOptions options = {}, CellDataFunc function = {});
    // Store columns without a view column.
    bool add_store_column(const std::string& header, std::vector<GType> types, ColumnOptions options = {});

    void remove_column(const std::string& header);

    // `save_state` writes nothing while the view was never laid out (all
    // widths 0).
    void save_state(const std::string& filename);
    void load_state(const std::string& filename);
    // Run once the rows are loaded: builds the filter and sort models over
    // the store, installs the sort functions and applies the saved or
    // default sort.
    void create_model_filter();
    // Takes the filter and sort models off the view and the store, so that
    // loading many rows places none of them in a sorted view;
    // create_model_filter puts new ones back.
    void drop_models();
    // Runs `add`, which appends rows (or empties the store), with the models
    // taken off the store, then puts them back with the sort the view had:
    // the rows are sorted once instead of each being placed in the sorted
    // view, which walks every row of both models. Rows the sort finds equal keep the order
    // they were shown in, the new ones after them in the order they came.
    // The view's selection is not kept. Without models `add` just runs.
    void add_rows_detached(const std::function<void()>& add);
    void register_checklist_menu(Gtk::MenuItem& item);
    void restore_columns_order_from_state();

    // Empty when the name is not declared.
    std::vector<int> get_column_index(std::string_view header) const;
    // Empty when no column owns the index.
    std::string get_column_name(int store_index) const;

    // Appends a row with the given cells set in one update (the others keep
    // their type's default; "filter" false hides the row). A value its
    // column cannot hold throws std::invalid_argument (as make_gvalue), or,
    // given `refused`, is reported to it and the cell left at its default.
    using RefusedCell = std::function<void(int index, const std::invalid_argument& error)>;
    Gtk::TreeModel::iterator add_row(std::span<const CellValue> cells);
    // The same with the values read in place: a fill of thousands of rows
    // copies none of them before the store does.
    using CellRef = std::pair<int, const Value*>;
    Gtk::TreeModel::iterator add_row(std::span<const CellRef> cells, const RefusedCell& refused = {});

    Gtk::TreeView& treeview() { return *treeview_; }
    const Glib::RefPtr<Gtk::ListStore>& liststore() const { return liststore_; }
    // Null until create_model_filter.
    const Glib::RefPtr<Gtk::TreeModelFilter>& model_filter() const { return model_filter_; }
    const Glib::RefPtr<Gtk::TreeModelSort>& treeview_sort_model() const { return sort_model_; }
    // A row of the view's model (sorted) as a row of the store; an invalid
    // iterator when it cannot be converted.
    Gtk::TreeModel::iterator store_iter(const Gtk::TreeModel::iterator& view_row) const;
    Gtk::TreeModel::iterator store_iter(const Gtk::TreeModel::Path& view_path) const;

    const Column* column(std::string_view header) const;
    // Declared names in order (the insert positions honoured).
    const std::vector<std::string>& column_names() const { return names_; }
    const std::vector<GType>& column_types() const { return types_; }
    // The column menu, built again first when the columns changed since.
    Gtk::Menu& checklist_menu();
    // The list read from the state file (or kept by the last save).
    const std::optional<std::vector<ListViewColumnState>>& state() const { return state_; }

    // The store index of the hidden visibility column.
    static constexpr int FILTER_INDEX = 0;

private:
    // What the sort model calls back with for one sort id.
    struct SortBinding {
        ListView* view;
        int sort_id;
        SortFunc func;
    };

    bool add_column(const std::string& header, std::optional<ColumnKind> kind, std::vector<GType> types,
                    CellDataFunc function, ColumnOptions options);
    void bind_renderers(Column& column);
    void configure_view_column(Column& column, const ColumnOptions& options);
    void apply_loaded_state(Column& column, bool default_visible, std::optional<int>& position);
    void insert_view_column(Column& column, std::optional<int> position);
    // With every shown column at a saved width, the view takes all rows at
    // the first row's height instead of measuring each one (seconds of text
    // layout after a fill of 10,000 rows); the columns not shown are made
    // fixed-width for it (the view requires every column to be), and one of
    // them shown later gets its own sizing back and ends it.
    void use_fixed_row_heights();
    void end_fixed_row_heights();
    void on_column_visibility_changed(Column& column);
    // carried[new store index] = the old index it takes its values from, or -1.
    void rebuild_store(const std::vector<int>& carried);
    // The filter and sort models over the store, with the sort functions;
    // no sort chosen yet, and not on the view: the rows are sorted once,
    // when the view first reads them.
    void build_models();
    // The column menu is built again once per run of column changes: when
    // the loop is next idle, or when it is asked for before.
    void checklist_changed();
    void create_checklist_menu();
    void on_menuitem_toggled(Gtk::CheckMenuItem& item);
    void on_sort_column_changed();
    void on_sort_row_inserted(const Gtk::TreeModel::Path& path);
    int compare_rows(SortBinding& binding, GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b);
    int tie_break(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b) const;
    bool search_by_name(GtkTreeModel* model, const char* key, GtkTreeIter* iter) const;
    ListViewColumnState column_state(const Column& column, int position) const;
    Column* find_column(std::string_view header);
    const Column* column_by_title(const Glib::ustring& title) const;

    // The text of a string cell, none when unset.
    static std::optional<std::string> unique_text(GtkTreeModel* model, GtkTreeIter* iter, int column);
    static int sort_trampoline(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gpointer data);
    static int default_sort_trampoline(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gpointer data);
    static gboolean search_trampoline(GtkTreeModel* model, int column, const char* key, GtkTreeIter* iter,
                                      gpointer data);

    std::unique_ptr<Gtk::TreeView> own_treeview_;
    Gtk::TreeView* treeview_;
    Glib::RefPtr<Gtk::ListStore> liststore_;
    Glib::RefPtr<Gtk::TreeModelFilter> model_filter_;
    Glib::RefPtr<Gtk::TreeModelSort> sort_model_;
    std::vector<sigc::connection> sort_model_connections_;
    std::map<std::string, Column, std::less<>> columns_;
    std::vector<std::string> names_;
    std::vector<GType> types_;
    std::unique_ptr<Gtk::Menu> menu_;
    std::vector<Gtk::MenuItem*> checklist_menus_;
    bool checklist_stale_ = false;
    sigc::connection checklist_idle_;
    std::vector<ListViewColumnState> removed_columns_state_;
    std::optional<std::vector<ListViewColumnState>> state_;
    std::optional<int> unique_column_id_;
    std::optional<int> default_sort_column_id_;
    std::unordered_map<std::string, int> last_sort_order_;
    bool sort_descending_ = false;
    // While add_rows_detached sets back the sort, the positions it gave the
    // rows stand.
    bool keep_sort_positions_ = false;
    // One per sort id ever used; the sort model holds raw pointers to them,
    // so they live as long as the list.
    std::map<int, std::unique_ptr<SortBinding>> sort_bindings_;
};

}  // namespace ostrel::gtkui
