/*
 * Wraps a GtkTreeView, either given or owned, together with a list store whose store columns are
 * declared one header at a time. Each header takes a contiguous run of store indices appended to
 * types_. Every kind except store-only columns also gets a ListViewColumn in the view, with
 * renderers bound to those indices. Adding or removing a header rebuilds the store and copies the
 * existing rows through a map from new to old index, then re-points every stored index. Column
 * width, visibility, position and sort are saved as six-field records and applied, by title, to
 * columns as they are added. The checklist menu of visible columns is rebuilt lazily, either on
 * idle or on first use.
 */
#include "ostrel/ui/gtk3/list_view.hpp"

#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrendererprogress.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/cellrenderertoggle.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.list_view");

// One row per column kind: the store types it takes when none are given, and which of those types
// it sorts by, as an index into that list.
struct KindDefaults {
    ColumnKind kind;
    std::vector<GType> types;
    int sort_position;
};

// The store types a kind of column takes and which of them it sorts by.
const KindDefaults& kind_defaults(ColumnKind kind)
{
    // func has no default types, so a func column must get them from the caller or from options,
    // or add_column throws. texticon sorts by its second store column, the text, rather than the
    // icon.
    static const std::vector<KindDefaults> table = {
        {ColumnKind::text, {G_TYPE_STRING}, 0},
        {ColumnKind::boolean, {G_TYPE_BOOLEAN}, 0},
        {ColumnKind::func, {}, 0},
        {ColumnKind::progress, {G_TYPE_DOUBLE, G_TYPE_STRING}, 0},
        {ColumnKind::texticon, {G_TYPE_STRING, G_TYPE_STRING}, 1},
    };
    return *std::find_if(table.begin(), table.end(), [kind](const KindDefaults& d) { return d.kind == kind; });
}

// Stands in for the list's comparisons once the list is gone, as a sort
// model may outlive it.
int compare_nothing(GtkTreeModel*, GtkTreeIter*, GtkTreeIter*, gpointer)
{
    // Reports every pair as equal and reads no user data, which the destructor passes as null.
    return 0;
}

}  // namespace

// gtk_tree_model_get hands back a newly allocated copy that must be g_free'd. An unset cell gives
// null and so nothing. The column must hold strings; search_by_name checks this before it calls.
std::optional<std::string> ListView::unique_text(GtkTreeModel* model, GtkTreeIter* iter, int column)
{
    gchar* text = nullptr;
    gtk_tree_model_get(model, iter, column, &text, -1);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string result(text);
    g_free(text);
    return result;
}

// ---- ListViewColumnState ----

Value ListViewColumnState::to_value() const
{
    // The field order here is the order from_value reads: name, position, width, visible, sort
    // (none when this column is not the sorted one), sort_order.
    return Value(List{Value(name), Value(position), Value(width), Value(visible), sort ? Value(*sort) : Value(),
                      Value(sort_order)});
}

// Anything other than exactly six items of the expected types is refused. For example, ["Name", 2,
// 150, true, None, 0] gives a state with no sort. The integers are narrowed to int with
// static_cast.
std::optional<ListViewColumnState> ListViewColumnState::from_value(const Value& value)
{
    if (!value.is_list() || value.as_list().size() != 6) {
        return std::nullopt;
    }
    const List& f = value.as_list();
    const bool shaped = f[0].is_string() && f[1].is_int() && f[2].is_int() && f[3].is_bool() &&
                        (f[4].is_none() || f[4].is_int()) && f[5].is_int();
    if (!shaped) {
        return std::nullopt;
    }
    return ListViewColumnState{
        .name = f[0].as_string(),
        .position = static_cast<int>(f[1].as_int()),
        .width = static_cast<int>(f[2].as_int()),
        .visible = f[3].as_bool(),
        .sort = f[4].is_none() ? std::nullopt : std::optional<int>(static_cast<int>(f[4].as_int())),
        .sort_order = static_cast<int>(f[5].as_int()),
    };
}

// ---- ListViewColumn ----

ListViewColumn::ListViewColumn(const Glib::ustring& title) : label_(Gtk::make_managed<Gtk::Label>(title))
{
    // The title is still set even though the label replaces it in the header: columns are matched
    // by get_title in save_state, column_by_title and restore_columns_order_from_state.
    set_title(title);
    label_->show();
    set_widget(*label_);
    // The header button exists only once the view has built the header, which
    // is also when the label gets realized.
    label_->signal_realize().connect(sigc::mem_fun(*this, &ListViewColumn::on_label_realized));
}

// Walks up from the label to the nearest Gtk::Button ancestor, the header button, and forwards its
// presses through button_press_.
void ListViewColumn::on_label_realized()
{
    Gtk::Widget* widget = label_->get_parent();
    while (widget != nullptr && dynamic_cast<Gtk::Button*>(widget) == nullptr) {
        widget = widget->get_parent();
    }
    // With no button ancestor nothing is connected, and a later realize tries again.
    if (widget == nullptr) {
        return;
    }
    // Realized again after the view is re-parented: one connection only.
    button_connection_.disconnect();
    // Connected before the default handler. Returning false lets the button's own handling, such
    // as the sort click, still run.
    button_connection_ = widget->signal_button_press_event().connect(
        [this](GdkEventButton* event) {
            button_press_.emit(event);
            return false;
        },
        false);
}

// ---- ListView ----

ListView::ListView(Gtk::TreeView* treeview, std::optional<std::string> state_file)
    : own_treeview_(treeview != nullptr ? nullptr : std::make_unique<Gtk::TreeView>()),
      treeview_(treeview != nullptr ? treeview : own_treeview_.get()),
      menu_(std::make_unique<Gtk::Menu>())
{
    // own_treeview_ is set only when no view is passed in, and treeview_ points at whichever view
    // is used.
    GtkTreeView* view = treeview_->gobj();
    gtk_tree_view_set_enable_search(view, TRUE);
    // The search starts only with a search column set; the equality test
    // below looks at the "Name" column whatever this says.
    gtk_tree_view_set_search_column(view, FILTER_INDEX);
    // The list is passed as user data with no destroy notify, so the destructor must replace this
    // function before the list goes away.
    gtk_tree_view_set_search_equal_func(view, &ListView::search_trampoline, this, nullptr);
    // The state is loaded before any column is added, so apply_loaded_state finds the saved record
    // of each column as it is declared.
    if (state_file) {
        load_state(*state_file);
    }
    treeview_->set_reorderable(false);
    treeview_->set_rubber_banding(true);
    treeview_->get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
    // Declared first, so it takes store column 0. Because it is hidden, its view column starts
    // invisible and the checklist menu leaves it out.
    add_bool_column("filter", {.hidden = true});
}

ListView::~ListView()
{
    // The idle callback and the sort connections capture this, so they are cut before the members
    // go.
    checklist_idle_.disconnect();
    for (auto& connection : sort_model_connections_) {
        connection.disconnect();
    }
    GtkTreeView* view = treeview_->gobj();
    // GTK takes no empty test; a view that outlives the list matches nothing.
    gtk_tree_view_set_search_equal_func(
        view, [](GtkTreeModel*, int, const char*, GtkTreeIter*, gpointer) -> gboolean { return TRUE; }, nullptr,
        nullptr);
    // Each sort function registered with this list as data is swapped for one that needs no data,
    // since the sort model may live on.
    if (sort_model_) {
        auto* sortable = GTK_TREE_SORTABLE(sort_model_->gobj());
        for (const auto& [sort_id, binding] : sort_bindings_) {
            gtk_tree_sortable_set_sort_func(sortable, sort_id, &compare_nothing, nullptr, nullptr);
        }
        gtk_tree_sortable_set_default_sort_func(sortable, &compare_nothing, nullptr, nullptr);
    }
    // A view from a builder outlives the list, and the view columns are
    // owned here: take back what was put in it.
    treeview_->unset_model();
    // Store-only headers have no view column. The get_tree_view check skips a view column that is
    // no longer in a view.
    for (auto& [name, column] : columns_) {
        if (column.column && column.column->get_tree_view() != nullptr) {
            treeview_->remove_column(*column.column);
        }
    }
}

bool ListView::add_text_column(const std::string& header, ColumnOptions options)
{
    // add_text_column and the adders below only fix the kind, the explicit types and the data
    // function, and leave the rest to add_column.
    return add_column(header, ColumnKind::text, {}, {}, std::move(options));
}

bool ListView::add_bool_column(const std::string& header, ColumnOptions options)
{
    return add_column(header, ColumnKind::boolean, {}, {}, std::move(options));
}

bool ListView::add_func_column(const std::string& header, CellDataFunc function, std::vector<GType> types,
                               ColumnOptions options)
{
    // The types are passed explicitly, since a func column has no defaults.
    return add_column(header, ColumnKind::func, std::move(types), std::move(function), std::move(options));
}

bool ListView::add_progress_column(const std::string& header, ColumnOptions options, CellDataFunc function)
{
    // The function is optional here: without it the column binds its two store columns directly.
    return add_column(header, ColumnKind::progress, {}, std::move(function), std::move(options));
}

bool ListView::add_texticon_column(const std::string& header, ColumnOptions options, CellDataFunc function)
{
    return add_column(header, ColumnKind::texticon, {}, std::move(function), std::move(options));
}

bool ListView::add_store_column(const std::string& header, std::vector<GType> types, ColumnOptions options)
{
    // No kind means only store columns: no view column, no renderer and no menu item.
    return add_column(header, std::nullopt, std::move(types), {}, std::move(options));
}

bool ListView::add_column(const std::string& header, std::optional<ColumnKind> kind, std::vector<GType> types,
                          CellDataFunc function, ColumnOptions options)
{
    // A repeated header changes nothing and returns false.
    if (columns_.contains(header)) {
        logger().warning("Column \"{}\" is already declared", header);
        return false;
    }
    // The types come from the explicit argument first, then from options.types, then from the
    // kind's defaults. For example, add_text_column without option types gets {G_TYPE_STRING},
    // while a store column with no types at all is left empty and throws.
    if (types.empty()) {
        types = options.types.empty() && kind ? kind_defaults(*kind).types : options.types;
    }
    if (types.empty() || !std::all_of(types.begin(), types.end(), is_store_type)) {
        throw std::invalid_argument("column \"" + header + "\" needs store types a list store can hold");
    }
    // options.sort_id is a position within this column's own types, not a store index. A func
    // column with three types and a sort_id of 3 throws.
    const int sort_position = options.sort_id.value_or(kind ? kind_defaults(*kind).sort_position : 0);
    if (sort_position < 0 || sort_position >= static_cast<int>(types.size())) {
        throw std::invalid_argument("column \"" + header + "\" sorts by a store column it does not have");
    }

    Column column;
    column.name = header;
    // New store columns always go at the end of the store, whatever the display position. With 4
    // store columns already declared, a progress column gets {4, 5}.
    const int first = static_cast<int>(types_.size());
    column.column_indices.resize(types.size());
    std::iota(column.column_indices.begin(), column.column_indices.end(), first);
    types_.insert(types_.end(), types.begin(), types.end());
    // names_ gives the menu order. The position is clamped to the range from 0 to the count of
    // names: -3 becomes 0, and 99 with 5 names becomes 5.
    const auto at =
        options.position ? std::min<std::size_t>(std::max(*options.position, 0), names_.size()) : names_.size();
    names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(at), header);

    column.status_field = options.status_field;
    column.hidden = options.hidden;
    column.sort_func = options.sort_func;
    // This turns the position within the column into an absolute store index: {4, 5} with sort
    // position 0 gives 4.
    column.sort_id = column.column_indices[sort_position];
    column.column_type = kind;
    column.data_func = std::move(function);
    // A later unique or default_sort column replaces the index set by an earlier one.
    if (options.unique) {
        unique_column_id_ = column.sort_id;
    }
    if (options.default_sort) {
        default_sort_column_id_ = column.sort_id;
    }

    // carried[i] is the old store column whose values new column i takes, or -1 for none. With
    // first at 4 and 6 types this gives {0, 1, 2, 3, -1, -1}, so existing rows keep their values
    // and the new cells start unset.
    std::vector<int> carried(types_.size(), -1);
    std::iota(carried.begin(), carried.begin() + first, 0);
    Column& stored = columns_.emplace(header, std::move(column)).first->second;
    rebuild_store(carried);
    // Store-only columns stop here, with no view column, loaded state or menu entry.
    if (!kind) {
        return true;
    }
    stored.column = std::make_unique<ListViewColumn>(header);
    configure_view_column(stored, options);
    std::optional<int> position = options.position;
    // A saved record replaces the requested position with the saved one, and may also set the
    // width and visibility.
    apply_loaded_state(stored, options.default_visible, position);
    // The column is inserted only after the loaded state is applied, so a saved width has already
    // made it fixed when fixed-height mode is checked.
    insert_view_column(stored, position);
    // Showing a column that was made fixed only while hidden ends fixed row heights; see
    // on_column_visibility_changed.
    stored.column->property_visible().signal_changed().connect(
        [this, &stored] { on_column_visibility_changed(stored); });
    // The menu rebuild is deferred, so several columns added in a row cause one rebuild.
    checklist_changed();
    return true;
}

// Picks the renderers for the kind and records which renderer shows the text, the value or the
// icon. A func column uses a text renderer whose content comes only from its data function.
void ListView::configure_view_column(Column& column, const ColumnOptions& options)
{
    ListViewColumn& view_column = *column.column;
    switch (*column.column_type) {
        case ColumnKind::text:
        case ColumnKind::func:
            column.renderers = {Gtk::make_managed<Gtk::CellRendererText>()};
            column.text_index = 0;
            break;
        case ColumnKind::boolean:
            column.renderers = {Gtk::make_managed<Gtk::CellRendererToggle>()};
            column.value_index = 0;
            break;
        case ColumnKind::progress:
            column.renderers = {Gtk::make_managed<Gtk::CellRendererProgress>()};
            column.value_index = 0;
            column.text_index = 1;
            break;
        case ColumnKind::texticon:
            column.renderers = {Gtk::make_managed<Gtk::CellRendererPixbuf>(),
                                Gtk::make_managed<Gtk::CellRendererText>()};
            column.pixbuf_index = 0;
            column.text_index = 1;
            break;
    }
    // Only the last renderer expands.
    for (std::size_t i = 0; i < column.renderers.size(); ++i) {
        // The text of a texticon column takes the room the icon leaves.
        view_column.pack_start(*column.renderers[i], i + 1 == column.renderers.size());
    }
    bind_renderers(column);

    // Clicking the header sorts by the absolute store index chosen in add_column.
    view_column.set_sort_column(column.sort_id);
    view_column.set_clickable(true);
    view_column.set_resizable(true);
    view_column.set_expand(false);
    view_column.set_min_width(20);
    view_column.set_reorderable(true);
    view_column.set_visible(!column.hidden);
    // A right click shows the checklist menu. checklist_menu() first rebuilds the menu if it is
    // stale.
    view_column.signal_button_press_event().connect([this](GdkEventButton* event) {
        if (event->button == 3) {
            checklist_menu().popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
        }
    });
    if (options.tooltip) {
        view_column.label().set_tooltip_markup(*options.tooltip);
    }
}

// The old attributes are cleared first, so this can run again after remove_column shifts the store
// indices. Each data function captures its own copy of the function and indices, so a rebind
// replaces the stale ones.
void ListView::bind_renderers(Column& column)
{
    ListViewColumn& view_column = *column.column;
    const std::vector<int>& indices = column.column_indices;
    for (Gtk::CellRenderer* renderer : column.renderers) {
        view_column.clear_attributes(*renderer);
    }
    auto bind_function = [&view_column, &column](Gtk::CellRenderer& renderer, std::vector<int> given) {
        view_column.set_cell_data_func(renderer, [function = column.data_func, given = std::move(given)](
                                                     Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
            function(*cell, row, given);
        });
    };
    Gtk::CellRenderer& first = *column.renderers.front();
    switch (*column.column_type) {
        case ColumnKind::text:
            // The text comes straight from the first store column.
            view_column.add_attribute(first, "text", indices[0]);
            break;
        case ColumnKind::boolean:
            view_column.add_attribute(first, "active", indices[0]);
            break;
        case ColumnKind::func:
            // The function receives every store index of the column.
            bind_function(first, indices);
            break;
        case ColumnKind::progress:
            // With a data function, the function fills both the bar and its text. Otherwise the
            // value comes from the double column and the text from the string column.
            if (column.data_func) {
                bind_function(first, indices);
            } else {
                view_column.add_attribute(first, "value", indices[0]);
                view_column.add_attribute(first, "text", indices[1]);
            }
            break;
        case ColumnKind::texticon:
            // The text is always bound to the second store column. The icon is drawn only by a
            // data function, which gets the first index, so without one the pixbuf renderer has no
            // binding.
            view_column.add_attribute(*column.renderers[1], "text", indices[1]);
            if (column.data_func) {
                bind_function(first, {indices[0]});
            }
            break;
    }
}

// Records are matched by name, and the first match wins. A saved width of 0 keeps the default
// sizing. With no record, a column added with default_visible false starts hidden; hidden columns
// are already invisible.
void ListView::apply_loaded_state(Column& column, bool default_visible, std::optional<int>& position)
{
    ListViewColumn& view_column = *column.column;
    const ListViewColumnState* record = nullptr;
    if (state_) {
        const auto found = std::find_if(state_->begin(), state_->end(),
                                        [&](const ListViewColumnState& s) { return s.name == column.name; });
        record = found != state_->end() ? &*found : nullptr;
    }
    if (record != nullptr) {
        if (record->width > 0) {
            view_column.set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
            view_column.set_fixed_width(record->width);
        }
        view_column.set_visible(record->visible);
        position = record->position;
    } else if (!default_visible && !column.hidden) {
        view_column.set_visible(false);
    }
}

// A position of -1 appends the column. A hidden column that does not fit the mode is made fixed
// and flagged, so it can return to GROW_ONLY later.
void ListView::insert_view_column(Column& column, std::optional<int> position)
{
    // The view refuses a column of its own width while it takes rows at
    // one height.
    if (gtk_tree_view_get_fixed_height_mode(treeview_->gobj()) &&
        column.column->get_sizing() != Gtk::TREE_VIEW_COLUMN_FIXED) {
        if (column.column->get_visible()) {
            end_fixed_row_heights();
        } else {
            column.column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
            column.fixed_while_hidden = true;
        }
    }
    gtk_tree_view_insert_column(treeview_->gobj(), column.column->gobj(), position.value_or(-1));
}

// Turns the mode on only when every visible column already has a fixed width. Hidden columns of
// this list are then fixed and flagged. View columns this list did not add are not converted, so
// the final test can still fail.
void ListView::use_fixed_row_heights()
{
    // Without a saved layout the shown columns size themselves to their
    // rows, which needs every row measured.
    GtkTreeView* view = treeview_->gobj();
    if (!state_ || gtk_tree_view_get_fixed_height_mode(view)) {
        return;
    }
    const auto fixed = [](Gtk::TreeViewColumn* c) { return c->get_sizing() == Gtk::TREE_VIEW_COLUMN_FIXED; };
    const auto view_columns = treeview_->get_columns();
    if (!std::all_of(view_columns.begin(), view_columns.end(),
                     [&](Gtk::TreeViewColumn* c) { return !c->get_visible() || fixed(c); })) {
        return;
    }
    for (auto& [name, column] : columns_) {
        if (column.column && !column.column->get_visible() && !fixed(column.column.get())) {
            column.column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
            column.fixed_while_hidden = true;
        }
    }
    if (std::all_of(view_columns.begin(), view_columns.end(), fixed)) {
        gtk_tree_view_set_fixed_height_mode(view, TRUE);
    }
}

// Only columns fixed for this mode go back to GROW_ONLY. Columns fixed by a saved width keep their
// width.
void ListView::end_fixed_row_heights()
{
    gtk_tree_view_set_fixed_height_mode(treeview_->gobj(), FALSE);
    for (auto& [name, column] : columns_) {
        if (column.fixed_while_hidden) {
            column.column->set_sizing(Gtk::TREE_VIEW_COLUMN_GROW_ONLY);
            column.fixed_while_hidden = false;
        }
    }
}

// Showing a column fixed by a saved width keeps the mode on.
void ListView::on_column_visibility_changed(Column& column)
{
    if (column.fixed_while_hidden && column.column->get_visible()) {
        end_fixed_row_heights();
    }
}

// An unknown header is ignored. The column's current state is kept in removed_columns_state_ so
// save_state still writes it. A view column not found in the view is recorded at a position equal
// to the column count.
void ListView::remove_column(const std::string& header)
{
    const auto found = columns_.find(header);
    if (found == columns_.end()) {
        return;
    }
    Column& column = found->second;
    if (column.column) {
        const auto view_columns = treeview_->get_columns();
        const auto at = std::find(view_columns.begin(), view_columns.end(), column.column.get());
        removed_columns_state_.push_back(column_state(column, static_cast<int>(at - view_columns.begin())));
        if (at != view_columns.end()) {
            treeview_->remove_column(*column.column);
        }
    }
    // A column's store indices are contiguous, as add_column assigns them with iota, so first and
    // count describe the whole run.
    const int first = column.column_indices.front();
    const int count = static_cast<int>(column.column_indices.size());
    columns_.erase(found);
    names_.erase(std::find(names_.begin(), names_.end(), header));

    // Indices above the removed run move down by its length. Removing {4, 5} turns 7 into 5 and
    // leaves 3 alone.
    auto lower = [first, count](int& index) {
        if (index >= first + count) {
            index -= count;
        }
    };
    for (auto& [name, other] : columns_) {
        // Runs never overlap, so a run that starts before the removed one lies entirely below it.
        if (other.column_indices.front() <= first) {
            continue;
        }
        std::for_each(other.column_indices.begin(), other.column_indices.end(), lower);
        lower(other.sort_id);
        // Renderer bindings and the sort column name store indices, so they must follow the shift.
        if (other.column) {
            other.column->set_sort_column(other.sort_id);
            bind_renderers(other);
        }
    }
    // The unique and default-sort indices are cleared when they pointed into the removed run, and
    // shifted otherwise.
    auto lower_optional = [&](std::optional<int>& index) {
        if (index && *index >= first && *index < first + count) {
            index.reset();
        } else if (index) {
            lower(*index);
        }
    };
    lower_optional(unique_column_id_);
    lower_optional(default_sort_column_id_);

    // New column i takes from old i below first and from old i + count above it. With first 4,
    // count 2 and 8 old columns, carried is {0, 1, 2, 3, 6, 7}.
    types_.erase(types_.begin() + first, types_.begin() + first + count);
    std::vector<int> carried(types_.size());
    std::iota(carried.begin(), carried.end(), 0);
    std::for_each(carried.begin() + first, carried.end(), [count](int& i) { i += count; });
    // The rows' tie-break positions were keyed for the old layout's sort.
    last_sort_order_.clear();
    rebuild_store(carried);
    checklist_changed();
}

// Builds a fresh store from types_ and copies every row in order, leaving columns marked -1 unset.
// Iterators from earlier add_row calls belong to the old store, which is released when liststore_
// is replaced. An existing filter is rebuilt over the new store.
void ListView::rebuild_store(const std::vector<int>& carried)
{
    auto* fresh = gtk_list_store_newv(static_cast<int>(types_.size()), const_cast<GType*>(types_.data()));
    Glib::RefPtr<Gtk::ListStore> store = Glib::wrap(fresh, false);
    if (liststore_) {
        auto* old_model = GTK_TREE_MODEL(liststore_->gobj());
        std::vector<int> columns;
        std::vector<int> sources;
        for (std::size_t i = 0; i < carried.size(); ++i) {
            if (carried[i] >= 0) {
                columns.push_back(static_cast<int>(i));
                sources.push_back(carried[i]);
            }
        }
        // gtk_tree_model_get_value needs an unset GValue, so each value is unset after its row is
        // inserted and is then ready for the next row.
        std::vector<GValue> values(columns.size(), GValue G_VALUE_INIT);
        GtkTreeIter old_iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(old_model, &old_iter); ok;
             ok = gtk_tree_model_iter_next(old_model, &old_iter)) {
            for (std::size_t i = 0; i < sources.size(); ++i) {
                gtk_tree_model_get_value(old_model, &old_iter, sources[i], &values[i]);
            }
            GtkTreeIter new_iter;
            gtk_list_store_insert_with_valuesv(fresh, &new_iter, -1, columns.data(), values.data(),
                                               static_cast<int>(columns.size()));
            for (GValue& value : values) {
                g_value_unset(&value);
            }
        }
    }
    liststore_ = std::move(store);
    if (model_filter_) {
        create_model_filter();
    }
}

gboolean ListView::search_trampoline(GtkTreeModel* model, int, const char* key, GtkTreeIter* iter, gpointer data)
{
    // GTK asks whether the row does NOT match.
    return static_cast<const ListView*>(data)->search_by_name(model, key, iter) ? FALSE : TRUE;
}

// Always searches the column titled with the translated "Name", whatever the search column says.
// It uses the second store column when there are several, as with a texticon's text, and returns
// false unless that column holds strings. The match is a case-insensitive prefix test, so "ab"
// matches "Abc".
bool ListView::search_by_name(GtkTreeModel* model, const char* key, GtkTreeIter* iter) const
{
    const Column* name = column_by_title(_("Name"));
    if (name == nullptr || key == nullptr) {
        return false;
    }
    const auto& indices = name->column_indices;
    const int text_column = indices.size() > 1 ? indices[1] : indices[0];
    if (types_[text_column] != G_TYPE_STRING) {
        return false;
    }
    const auto text = unique_text(model, iter, text_column);
    if (!text) {
        return false;
    }
    const std::string typed = Glib::ustring(key).lowercase();
    return Glib::ustring(*text).lowercase().raw().starts_with(typed);
}

// sort is filled only when the sort model's current column, which must be zero or more, belongs to
// this column's header. The width is the width the view currently gives the column.
ListViewColumnState ListView::column_state(const Column& column, int position) const
{
    ListViewColumn& view_column = *column.column;
    std::optional<int> sort;
    int sort_id = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    if (sort_model_ && sort_model_->get_sort_column_id(sort_id, order) && sort_id >= 0) {
        const std::string owner = get_column_name(sort_id);
        if (!owner.empty() && owner == view_column.get_title().raw()) {
            sort = sort_id;
        }
    }
    return ListViewColumnState{
        .name = view_column.get_title(),
        .position = position,
        .width = view_column.get_width(),
        .visible = view_column.get_visible(),
        .sort = sort,
        .sort_order = static_cast<int>(view_column.get_sort_order()),
    };
}

// Nothing is written while every width is 0, so a view that has not been laid out does not
// overwrite the saved widths. Records follow the view order and include only view columns that
// belong to this list. Removed columns come after them. state_ is replaced, so columns added later
// take these values; a re-added name finds its view record first.
void ListView::save_state(const std::string& filename)
{
    const auto view_columns = treeview_->get_columns();
    const bool laid_out = std::any_of(view_columns.begin(), view_columns.end(),
                                      [](const Gtk::TreeViewColumn* c) { return c->get_width() != 0; });
    if (!laid_out) {
        return;
    }
    std::vector<ListViewColumnState> states;
    for (std::size_t i = 0; i < view_columns.size(); ++i) {
        const Column* column = column_by_title(view_columns[i]->get_title());
        if (column != nullptr && column->column.get() == view_columns[i]) {
            states.push_back(column_state(*column, static_cast<int>(i)));
        }
    }
    states.insert(states.end(), removed_columns_state_.begin(), removed_columns_state_.end());
    List records;
    for (const ListViewColumnState& s : states) {
        records.push_back(s.to_value());
    }
    state_ = std::move(states);
    save_pickled_state_file(filename, Value(std::move(records)));
}

// A missing or unreadable file, or one that does not hold a list, leaves no state, which also
// turns off use_fixed_row_heights and restore_columns_order_from_state. Records of the wrong shape
// are skipped with a warning.
void ListView::load_state(const std::string& filename)
{
    const std::optional<Value> loaded = load_pickled_state_file(filename);
    if (!loaded || !loaded->is_list()) {
        state_.reset();
        return;
    }
    std::vector<ListViewColumnState> states;
    for (const Value& record : loaded->as_list()) {
        if (auto s = ListViewColumnState::from_value(record)) {
            states.push_back(std::move(*s));
        } else {
            logger().warning("Skipping a column state of unknown shape in {}: {}", filename, record.repr());
        }
    }
    state_ = std::move(states);
}

// Records are taken in saved order, and only visible ones whose saved position holds a different
// title are used. The columns are read again each round because every move changes them, and each
// name is applied at most once.
void ListView::restore_columns_order_from_state()
{
    if (!state_) {
        return;
    }
    std::set<std::string> applied;
    for (const ListViewColumnState& record : *state_) {
        const auto view_columns = treeview_->get_columns();
        if (applied.contains(record.name) || !record.visible || record.position < 0 ||
            record.position >= static_cast<int>(view_columns.size()) ||
            view_columns[record.position]->get_title() == record.name) {
            continue;
        }
        const auto found = std::find_if(view_columns.begin(), view_columns.end(),
                                        [&](const Gtk::TreeViewColumn* c) { return c->get_title() == record.name; });
        if (found == view_columns.end()) {
            logger().debug("Could not find column matching \"{}\"", record.name);
            continue;
        }
        // The column is placed after the column now at the saved position.
        treeview_->move_column_after(**found, *view_columns[record.position]);
        applied.insert(record.name);
    }
    // The store is then rebuilt with the same layout: every row is copied and any filter is
    // recreated.
    std::vector<int> carried(types_.size());
    std::iota(carried.begin(), carried.end(), 0);
    rebuild_store(carried);
}

// Marks the menu stale and schedules one idle rebuild. Further calls before that idle runs are
// merged into it. Returning false makes the idle run once.
void ListView::checklist_changed()
{
    checklist_stale_ = true;
    if (!checklist_idle_.connected()) {
        checklist_idle_ = Glib::signal_idle().connect([this] {
            checklist_menu();
            return false;
        });
    }
}

// A stale menu is rebuilt here on demand and the pending idle is cancelled, so a menu shown right
// after a change lists the current columns.
Gtk::Menu& ListView::checklist_menu()
{
    if (checklist_stale_) {
        checklist_stale_ = false;
        checklist_idle_.disconnect();
        create_checklist_menu();
    }
    return *menu_;
}

void ListView::create_checklist_menu()
{
    for (Gtk::Widget* child : menu_->get_children()) {
        // Deleting a managed item takes it out of the menu and destroys it;
        // only removed, it would live on with its label and accessible.
        delete child;
    }
    // Items follow the names_ order and skip hidden and store-only columns. Each label is the
    // header, which on_menuitem_toggled uses to find the column again.
    for (const std::string& name : names_) {
        // names_ and columns_ are kept in step by add_column and remove_column, so the lookup
        // finds the entry.
        const Column& column = columns_.find(name)->second;
        if (column.hidden || !column.column) {
            continue;
        }
        auto* item = Gtk::make_managed<Gtk::CheckMenuItem>(name);
        item->set_active(column.column->get_visible());
        item->signal_toggled().connect([this, item] { on_menuitem_toggled(*item); });
        menu_->append(*item);
    }
    menu_->show_all();
    // Every registered item is given the menu as its submenu, in case it does not have it yet.
    for (Gtk::MenuItem* item : checklist_menus_) {
        if (item->get_submenu() != menu_.get()) {
            item->set_submenu(*menu_);
        }
    }
}

void ListView::on_menuitem_toggled(Gtk::CheckMenuItem& item)
{
    // The item's label is the column header, so it works as the lookup key.
    if (Column* column = find_column(item.get_label().raw()); column != nullptr && column->column) {
        column->column->set_visible(item.get_active());
    }
}

void ListView::register_checklist_menu(Gtk::MenuItem& item)
{
    // The item is kept for later rebuilds and is not taken off this list here.
    checklist_menus_.push_back(&item);
    item.set_submenu(checklist_menu());
}

std::vector<int> ListView::get_column_index(std::string_view header) const
{
    // Returns absolute store indices, or an empty list for an unknown header.
    const Column* found = column(header);
    return found != nullptr ? found->column_indices : std::vector<int>{};
}

std::string ListView::get_column_name(int store_index) const
{
    // Returns the header owning a store index, or an empty text when no column owns it.
    for (const auto& [name, column] : columns_) {
        const auto& indices = column.column_indices;
        if (std::find(indices.begin(), indices.end(), store_index) != indices.end()) {
            return name;
        }
    }
    return {};
}

Gtk::TreeModel::iterator ListView::add_row(std::span<const CellValue> cells)
{
    // The references point into cells, which last for the whole call.
    std::vector<CellRef> refs;
    refs.reserve(cells.size());
    for (const auto& [index, value] : cells) {
        refs.emplace_back(index, &value);
    }
    return add_row(refs);
}

Gtk::TreeModel::iterator ListView::add_row(std::span<const CellRef> cells, const RefusedCell& refused)
{
    // One insertion with every value, so the sort model places the row and
    // records its tie-break position with its real values. The values are
    // made in place, and a text is lent to its GValue rather than copied:
    // the store makes the one copy it keeps, and the cells outlive the
    // insertion.
    std::vector<int> columns;
    // Every index is checked, and an out_of_range error is thrown before anything is inserted. A
    // value the column type refuses raises invalid_argument. With a refused callback that cell is
    // skipped and the row is still inserted. Store columns not given keep their defaults.
    std::vector<GValue> raw;
    columns.reserve(cells.size());
    raw.reserve(cells.size());
    // Unsets every collected GValue both on return and when an exception leaves, so no value
    // leaks.
    struct Unset {
        std::vector<GValue>& values;
        ~Unset()
        {
            for (GValue& value : values) {
                g_value_unset(&value);
            }
        }
    } unset{raw};
    for (const auto& [index, value] : cells) {
        if (index < 0 || index >= static_cast<int>(types_.size())) {
            throw std::out_of_range("no store column " + std::to_string(index));
        }
        GValue made = G_VALUE_INIT;
        g_value_init(&made, types_[index]);
        try {
            if (G_TYPE_FUNDAMENTAL(types_[index]) == G_TYPE_STRING && value->is_string()) {
                g_value_set_static_string(&made, value->as_string().c_str());
            } else {
                assign_gvalue(&made, *value);
            }
        } catch (const std::invalid_argument& e) {
            // made is not in raw yet, so the guard would not unset it.
            g_value_unset(&made);
            if (!refused) {
                throw;
            }
            refused(index, e);
            continue;
        }
        columns.push_back(index);
        raw.push_back(made);
    }
    GtkTreeIter iter;
    gtk_list_store_insert_with_valuesv(liststore_->gobj(), &iter, -1, columns.data(), raw.data(),
                                       static_cast<int>(columns.size()));
    // The iterator points into the list store, not into the sorted or filtered view.
    return Gtk::TreeModel::iterator(GTK_TREE_MODEL(liststore_->gobj()), &iter);
}

// Maps a row of the sort model back through model_filter_ to the list store. It gives an empty
// iterator when there is no sort model, no valid row, or no filter row.
Gtk::TreeModel::iterator ListView::store_iter(const Gtk::TreeModel::iterator& view_row) const
{
    if (!sort_model_ || !view_row) {
        return {};
    }
    const auto filter_row = sort_model_->convert_iter_to_child_iter(view_row);
    return filter_row ? model_filter_->convert_iter_to_child_iter(filter_row) : Gtk::TreeModel::iterator();
}

Gtk::TreeModel::iterator ListView::store_iter(const Gtk::TreeModel::Path& view_path) const
{
    if (!sort_model_) {
        return {};
    }
    // The path is read in the sort model's order, which is what the view shows.
    return store_iter(sort_model_->get_iter(view_path));
}

const ListView::Column* ListView::column(std::string_view header) const
{
    const auto found = columns_.find(header);
    return found != columns_.end() ? &found->second : nullptr;
}

ListView::Column* ListView::find_column(std::string_view header)
{
    const auto found = columns_.find(header);
    return found != columns_.end() ? &found->second : nullptr;
}

// Titles are the headers as set in ListViewColumn's constructor, so the raw UTF-8 text is the map
// key.
const ListView::Column* ListView::column_by_title(const Glib::ustring& title) const
{
    return column(title.raw());
}

}  // namespace ostrel::gtkui
