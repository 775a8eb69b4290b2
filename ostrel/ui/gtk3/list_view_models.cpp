// The filter and sort models of a ListView over its store, and the sort
// with its stable tie-break.
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/list_view.hpp"

namespace ostrel::gtkui {

void ListView::create_model_filter()
{
    build_models();
    // A stale state may name a store index that no column sorts by any more.
    const auto sortable_id = [this](int id) {
        return std::any_of(columns_.begin(), columns_.end(),
                           [id](const auto& entry) { return entry.second.sort_id == id; });
    };
    const ListViewColumnState* sorted = nullptr;
    if (state_) {
        for (const ListViewColumnState& record : *state_) {
            if (record.sort && *record.sort >= 0) {
                sorted = &record;
                break;
            }
        }
    }
    if (sorted != nullptr && sortable_id(*sorted->sort)) {
        sort_model_->set_sort_column(*sorted->sort,
                                     sorted->sort_order == 1 ? Gtk::SORT_DESCENDING : Gtk::SORT_ASCENDING);
    } else if (default_sort_column_id_ && sortable_id(*default_sort_column_id_)) {
        sort_model_->set_sort_column(*default_sort_column_id_, Gtk::SORT_ASCENDING);
    }
    use_fixed_row_heights();
    treeview_->set_model(sort_model_);
}

void ListView::add_rows_detached(const std::function<void()>& add)
{
    if (!sort_model_) {
        add();
        return;
    }
    auto* sortable = GTK_TREE_SORTABLE(sort_model_->gobj());
    int sort_id = GTK_TREE_SORTABLE_UNSORTED_SORT_COLUMN_ID;
    GtkSortType order = GTK_SORT_ASCENDING;
    gtk_tree_sortable_get_sort_column_id(sortable, &sort_id, &order);
    std::unordered_map<std::string, int> positions = std::exchange(last_sort_order_, {});
    drop_models();
    add();
    build_models();
    // Rows equal under the sort keep the order they were shown in; the new
    // ones come after them in the order they were added, as they would
    // have one by one.
    if (unique_column_id_) {
        int next = 0;
        for (const auto& entry : positions) {
            next = std::max(next, entry.second + 1);
        }
        auto* store = GTK_TREE_MODEL(liststore_->gobj());
        GtkTreeIter iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(store, &iter); ok;
             ok = gtk_tree_model_iter_next(store, &iter)) {
            if (auto key = unique_text(store, &iter, *unique_column_id_); key && !positions.contains(*key)) {
                positions.emplace(std::move(*key), next++);
            }
        }
    }
    last_sort_order_ = std::move(positions);
    sortable = GTK_TREE_SORTABLE(sort_model_->gobj());
    keep_sort_positions_ = true;
    gtk_tree_sortable_set_sort_column_id(sortable, sort_id, order);
    keep_sort_positions_ = false;
    treeview_->set_model(sort_model_);
}

void ListView::build_models()
{
    for (auto& connection : sort_model_connections_) {
        connection.disconnect();
    }
    sort_model_connections_.clear();
    // GTK's own model types, wrapped: the C++ binding's create() makes
    // subclasses whose every row and cell access (each comparison of a
    // sort, each row the view measures) goes through its virtual function
    // hooks first, and nothing here overrides them.
    model_filter_ = Glib::wrap(
        GTK_TREE_MODEL_FILTER(gtk_tree_model_filter_new(GTK_TREE_MODEL(liststore_->gobj()), nullptr)), false);
    gtk_tree_model_filter_set_visible_column(model_filter_->gobj(), FILTER_INDEX);
    sort_model_ = Glib::wrap(
        GTK_TREE_MODEL_SORT(gtk_tree_model_sort_new_with_model(GTK_TREE_MODEL(model_filter_->gobj()))), false);
    sort_model_connections_.push_back(
        sort_model_->signal_sort_column_changed().connect(sigc::mem_fun(*this, &ListView::on_sort_column_changed)));
    sort_model_connections_.push_back(sort_model_->signal_row_inserted().connect(
        [this](const Gtk::TreeModel::Path& path, const Gtk::TreeModel::iterator&) { on_sort_row_inserted(path); }));
    auto* sortable = GTK_TREE_SORTABLE(sort_model_->gobj());
    for (const std::string& name : names_) {
        const Column& column = columns_.find(name)->second;
        auto& binding = sort_bindings_[column.sort_id];
        if (!binding) {
            binding = std::make_unique<SortBinding>(SortBinding{this, column.sort_id, {}});
        }
        binding->func = column.sort_func;
        gtk_tree_sortable_set_sort_func(sortable, column.sort_id, &ListView::sort_trampoline, binding.get(), nullptr);
    }
    if (column_by_title(_("Added")) != nullptr) {
        gtk_tree_sortable_set_default_sort_func(sortable, &ListView::default_sort_trampoline, this, nullptr);
    }
}

void ListView::drop_models()
{
    if (!sort_model_) {
        return;
    }
    for (auto& connection : sort_model_connections_) {
        connection.disconnect();
    }
    sort_model_connections_.clear();
    treeview_->unset_model();
    sort_model_.reset();
    model_filter_.reset();
}

int ListView::sort_trampoline(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gpointer data)
{
    auto& binding = *static_cast<SortBinding*>(data);
    return binding.view->compare_rows(binding, model, a, b);
}

int ListView::default_sort_trampoline(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gpointer data)
{
    const Column* added = static_cast<ListView*>(data)->column_by_title(_("Added"));
    const int result = added != nullptr ? compare_cells(model, a, b, added->column_indices.front()) : 0;
    if (result != 0) {
        return result;
    }
    // Rows added in the same second (or before their times are known) keep
    // the order they came in: the unsorted state must not keep the order of
    // the sort it replaces.
    GtkTreePath* pa = gtk_tree_model_get_path(model, a);
    GtkTreePath* pb = gtk_tree_model_get_path(model, b);
    const int order = gtk_tree_path_compare(pa, pb);
    gtk_tree_path_free(pa);
    gtk_tree_path_free(pb);
    return order;
}

int ListView::compare_rows(SortBinding& binding, GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b)
{
    const int result =
        binding.func ? binding.func(model, a, b, binding.sort_id) : compare_cells(model, a, b, binding.sort_id);
    return result != 0 ? result : tie_break(model, a, b);
}

int ListView::tie_break(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b) const
{
    if (!unique_column_id_) {
        return 0;
    }
    const auto x = unique_text(model, a, *unique_column_id_);
    const auto y = unique_text(model, b, *unique_column_id_);
    const auto position = [this](const std::optional<std::string>& key) -> std::optional<int> {
        if (!key) {
            return std::nullopt;
        }
        const auto found = last_sort_order_.find(*key);
        return found != last_sort_order_.end() ? std::optional<int>(found->second) : std::nullopt;
    };
    const auto px = position(x);
    const auto py = position(y);
    int result = 0;
    if (px && py) {
        result = three_way(*px, *py);
    } else if (px || py) {
        // A row that arrived after the sort was chosen goes after the rows
        // that were there, among its equals.
        result = px ? -1 : 1;
    }
    if (result == 0) {
        result = three_way(x, y);
    }
    // The sort model turns every answer round for a descending sort; the
    // previous order of equal rows should survive that too.
    return sort_descending_ ? -result : result;
}

void ListView::on_sort_column_changed()
{
    int sort_id = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    sort_model_->get_sort_column_id(sort_id, order);
    sort_descending_ = order == Gtk::SORT_DESCENDING;
    if (keep_sort_positions_) {
        return;
    }
    last_sort_order_.clear();
    if (!unique_column_id_) {
        return;
    }
    // The sort model announces the change before it re-sorts, so this walk
    // still sees the order the user was looking at. Models not shown yet
    // are read through the filter, in the store's order: a walk of the sort
    // model would have it sort the rows once more before the view does.
    const bool shown = gtk_tree_view_get_model(treeview_->gobj()) == GTK_TREE_MODEL(sort_model_->gobj());
    auto* model = shown ? GTK_TREE_MODEL(sort_model_->gobj()) : GTK_TREE_MODEL(model_filter_->gobj());
    GtkTreeIter iter;
    int position = 0;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
        if (auto key = unique_text(model, &iter, *unique_column_id_)) {
            last_sort_order_[*key] = position;
        }
        ++position;
    }
}

void ListView::on_sort_row_inserted(const Gtk::TreeModel::Path& path)
{
    if (!unique_column_id_) {
        return;
    }
    auto* model = GTK_TREE_MODEL(sort_model_->gobj());
    GtkTreeIter iter;
    if (!gtk_tree_model_get_iter(model, &iter, const_cast<GtkTreePath*>(path.gobj()))) {
        return;
    }
    if (auto key = unique_text(model, &iter, *unique_column_id_)) {
        last_sort_order_.try_emplace(*key, gtk_tree_model_iter_n_children(model, nullptr) - 1);
    }
}

}  // namespace ostrel::gtkui
