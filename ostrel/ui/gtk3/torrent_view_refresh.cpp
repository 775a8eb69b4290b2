// The torrent list's refreshes: the status requests the timer and other
// components ask for, and the rows their answers change.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/search_box.hpp"
#include "ostrel/ui/gtk3/store_values.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/session_proxy.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.torrent_view_refresh");

}  // namespace

Pending<void> TorrentView::update()
{
    // Timer refreshes are skipped until a state has arrived and while the search box has its own
    // refresh pending. A call whose counter, before the increment, is a multiple of
    // FULL_REFRESH_EVERY asks for every row.
    if (got_state_ && !search_box_->refresh_pending())
        schedule_refresh(false, periodic_refreshes_++ % FULL_REFRESH_EVERY == 0);
    // The timer path resolves at once and never waits for the answer.
    return make_ready();
}

Pending<void> TorrentView::update(bool select_row)
{
    // Asks for every row; the result resolves when that refresh's answer or failure comes in.
    return schedule_refresh(select_row, true);
}

Pending<void> TorrentView::schedule_refresh(bool select_row, bool every_row)
{
    if (!got_state_ || search_box_->refresh_pending()) return make_ready();
    // Nothing listed, and the daemon's start-up load will list what it
    // loads: a refresh would only have it gather the status of thousands
    // of torrents while it is busy loading them.
    if (!loading_.empty() && liststore()->children().empty()) return make_ready();
    Pending<void> done;
    // Calls made before the idle callback runs share one request. Each caller gets its own
    // pending, and the flags are OR-ed: a call with select_row and one without give a single
    // request with select_row set.
    update_waiters_.push_back(done);
    scheduled_select_row_ = scheduled_select_row_ || select_row;
    scheduled_every_row_ = scheduled_every_row_ || every_row;
    // An idle callback is already queued, so this call only joins its batch.
    if (update_scheduled_) return done;
    update_scheduled_ = true;
    // The weak watch makes a callback that runs after the view is destroyed do nothing.
    auto weak = alive_.watch();
    Glib::signal_idle().connect_once([weak]() {
        auto* const alive = weak.get();
        if (!alive) return;
        // Cleared before sending, so a call made while the request is being sent queues a fresh
        // idle callback.
        alive->update_scheduled_ = false;
        // The waiters and both flags are taken and reset together, so later calls start a new
        // batch.
        auto waiters = std::exchange(alive->update_waiters_, {});
        Pending<void> all;
        // Settling `all` resolves every batched waiter; failures are swallowed.
        all.add_callbacks(
            [waiters]() mutable {
                for (auto& waiter : waiters) waiter.resolve();
            },
            [](const Failure&) {});
        alive->send_status_request(std::exchange(alive->scheduled_select_row_, false),
                                   std::exchange(alive->scheduled_every_row_, false), all);
    });
    return done;
}

std::vector<std::string> TorrentView::status_keys(const std::vector<std::string>& columns)
{
    std::vector<std::string> keys;
    // Side effect: columns_to_update_ becomes the columns this key list serves, and cells_to_keys
    // reads it later.
    columns_to_update_.clear();
    for (const std::string& name : columns.empty() ? column_names() : columns) {
        const Column* c = column(name);
        if (!c || c->hidden || !c->column || !c->column->get_visible() || !c->status_field) continue;
        columns_to_update_.push_back(name);
        // Keys are collected once each, in column order: fields [a, b] and [b, c] give [a, b, c].
        for (const std::string& key : *c->status_field)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // The unsorted state of the list (a header's third click) orders rows
    // by the time they were added, so that column is kept filled even while
    // it is not shown; its value never changes, so a difference answer
    // carries it once.
    const std::string added = _("Added");
    // The column is looked up by its translated title.
    const Column* added_column = column(added);
    if (!keys.empty() && added_column && added_column->status_field &&
        std::find(columns_to_update_.begin(), columns_to_update_.end(), added) == columns_to_update_.end()) {
        columns_to_update_.push_back(added);
        for (const std::string& key : *added_column->status_field)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // PERMANENT_KEY is added to any non-empty list. An empty list stays empty, so
    // send_status_request sends nothing.
    if (!keys.empty() && std::find(keys.begin(), keys.end(), PERMANENT_KEY) == keys.end())
        keys.emplace_back(PERMANENT_KEY);
    return keys;
}

void TorrentView::send_status_request(bool select_row, bool every_row, Pending<void> done)
{
    const auto keys = status_keys();
    // No shown column needs status, so waiters are released without a request.
    if (keys.empty()) {
        done.resolve();
        return;
    }
    // Unfiltered, every torrent is listed whatever its values, and values
    // nobody sees need no refresh: thousands of unchanged statuses every
    // 2 s were most of an idle list's cost, and its daemon's. A filter
    // decides which rows show, so filtered refreshes ask for every row.
    const bool filtered = filter_ && !filter_->empty();
    // The cheap path applies only to periodic refreshes that are unfiltered and don't select a
    // row.
    if (!every_row && !filtered && !select_row) {
        if (auto ids = rows_in_view()) {
            // One request covers the selected and visible rows with every key. A second asks all
            // rows for only the sort column's changing keys, so rows out of view still sort
            // correctly. done resolves after both settle.
            std::vector<Pending<void>> answers{refresh_rows(*ids, keys)};
            if (auto sort_keys = changing_sort_keys(); !sort_keys.empty())
                answers.push_back(refresh_rows(std::nullopt, sort_keys));
            all_settled(std::move(answers))
                .add_callbacks([done](const auto&) mutable { done.resolve(); }, [](const Failure&) {});
            return;
        }
    }
    auto& proxy = proxy_;
    auto weak = alive_.watch();
    // The request number goes with the answer, so update_view can tell which rows this request
    // could not have known.
    const std::uint64_t request = ++requests_sent_;
    proxy.get_torrents_status(filter_.value_or(Map{}), keys)
        .add_callbacks(
            [weak, select_row, done, request](const Map& status) mutable {
                // done resolves whether or not the view still exists, and also on failure, so
                // batched waiters never wait forever.
                if (auto* const alive = weak.get()) alive->on_get_torrents_status(status, select_row, request);
                done.resolve();
            },
            [done](const Failure& failure) mutable {
                logger().debug("Unable to get the torrents' status: {}", failure.message());
                done.resolve();
            });
}

std::optional<std::vector<std::string>> TorrentView::rows_in_view()
{
    Gtk::TreeModel::Path first, last;
    const auto& model = treeview_sort_model();
    // No model or no visible range returns nullopt, and the caller falls back to a request for
    // every row.
    if (!model || !treeview().get_visible_range(first, last)) return std::nullopt;
    std::vector<std::string> ids = get_selected_torrents();
    // Selected ids come first. Visible rows are added only if absent from that selected prefix.
    const std::size_t selected = ids.size();
    // A flat list: the paths are row numbers.
    const int count = last.back() - first.back() + 1;
    auto row = model->get_iter(first);
    for (int i = 0; i < count && row; ++i, ++row) {
        const auto store_row = store_iter(row);
        // Rows that can't be mapped back to the store are skipped.
        if (!store_row) continue;
        std::string id = row_id(store_row);
        if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(selected), id) ==
            ids.begin() + static_cast<std::ptrdiff_t>(selected))
            ids.push_back(std::move(id));
    }
    return ids;
}

std::vector<std::string> TorrentView::changing_sort_keys() const
{
    // Changes of these reach the list as events (state, queue), never come
    // (time added) or come with a user's rename (name), which the refresh
    // of every row catches.
    static const std::vector<std::string> KEPT_BY_EVENTS{"state", "queue", "time_added", "name"};
    int sort_id = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    const auto& model = treeview_sort_model();
    // A negative id means the list is unsorted, so no extra keys are needed.
    if (!model || !model->get_sort_column_id(sort_id, order) || sort_id < 0) return {};
    const Column* sorted = column(get_column_name(sort_id));
    if (!sorted || !sorted->status_field) return {};
    std::vector<std::string> keys;
    // Keys kept current by events are dropped, and so are duplicates: fields ["queue", "x"] give
    // ["x"].
    for (const std::string& key : *sorted->status_field)
        if (std::ranges::find(KEPT_BY_EVENTS, key) == KEPT_BY_EVENTS.end() &&
            std::ranges::find(keys, key) == keys.end())
            keys.push_back(key);
    return keys;
}

Pending<void> TorrentView::refresh_rows(const std::optional<std::vector<std::string>>& torrent_ids,
                                        const std::vector<std::string>& keys)
{
    Map filter;
    // With ids, the filter is {"id": [...]}; without, the filter is empty and every torrent
    // answers.
    if (torrent_ids) filter.set("id", List(torrent_ids->begin(), torrent_ids->end()));
    auto weak = alive_.watch();
    return proxy_.get_torrents_status(filter, keys)
        .then([weak](const Map& answer) {
            if (auto* const alive = weak.get()) alive->on_rows_status(answer);
        })
        .on_error([](const Failure& failure) {
            logger().debug("Unable to get the torrents' status: {}", failure.message());
        });
}

void TorrentView::on_rows_status(const Map& answer)
{
    // The answer may carry only some keys. Only those are compared with the cached status and
    // merged into it, so the cache keeps the other keys.
    const auto cells = cells_to_keys();
    bool written = false;
    treeview().freeze_child_notify();
    // Selection changes during the writes are deferred, and release_selection replays them once.
    selection_held_ = true;
    for (const auto& [id, status] : answer) {
        if (!status.is_map()) continue;
        const auto row = find_row(id.str());
        // Announced and not listed yet: the add's answer fills it.
        if (!row) continue;
        Value& known = status_.try_emplace(id).first;
        if (!known.is_map()) known = Map{};
        Map& values = known.as_map();
        const bool changed = std::ranges::any_of(status.as_map(), [&](const Map::Entry& entry) {
            const Value* before = values.find(entry.first);
            return !before || *before != entry.second;
        });
        if (!changed) continue;
        // show is false: a partial answer never changes which rows the filter shows.
        written = write_row(const_cast<GtkTreeIter*>(row->gobj()), id.str(), status, cells, false) || written;
        for (const auto& [key, value] : status.as_map()) values.set(key, value);
    }
    treeview().thaw_child_notify();
    release_selection();
    // The menu is rebuilt only when some cell actually changed.
    if (auto* menubar = parts_.menubar; menubar && written) menubar->update_menu();
}

void TorrentView::release_selection()
{
    selection_held_ = false;
    // At most one deferred selection change is replayed, however many happened while held.
    if (std::exchange(selection_changed_while_held_, false)) on_selection_changed();
}

void TorrentView::on_get_torrents_status(const Map& status, bool select_row, std::uint64_t request)
{
    // Unlike on_rows_status, this path replaces status_ entirely with the answer, so ids missing
    // from it leave the cache.
    search_box_->forget_prefiltered();
    if (status != status_ || status_.empty()) {
        // Runs while status_ still holds the previous answer, which update_view compares against
        // to skip unchanged rows.
        update_view(status, false, request);
        // The answer becomes the last status of every row. A refresh of
        // every row at thousands of torrents changes few of them: the
        // unchanged ones are moved over, not copied again.
        std::vector<Map::Entry> kept;
        kept.reserve(status.size());
        for (const auto& [id, torrent] : status) {
            Value* before = status_.find(id);
            if (before && *before == torrent)
                kept.emplace_back(id, std::move(*before));
            else
                kept.emplace_back(id, torrent);
        }
        status_ = Map::from_distinct(std::move(kept));
    }
    // The first row is selected even when the answer changed nothing.
    if (select_row) select_first_row();
}

bool TorrentView::write_row(GtkTreeIter* iter, const std::string& id, const Value& status,
                            std::span<const std::pair<int, std::string>> cells_to_keys, bool show)
{
    GtkTreeModel* model = GTK_TREE_MODEL(liststore()->gobj());
    std::vector<CellValue> cells;
    // A row hidden by the filter is shown again because its torrent is in the answer.
    if (show && !row_shown(Gtk::TreeModel::iterator(model, iter))) cells.emplace_back(FILTER_INDEX, true);
    for (const auto& [index, key] : cells_to_keys) {
        const Value* value = status.is_map() ? status.as_map().find_string(key) : nullptr;
        if (!value) continue;
        try {
            // A value that doesn't fit its column is logged and skipped, and the row's other cells
            // are still written.
            if (cell_differs(model, iter, index, *value)) cells.emplace_back(index, *value);
        } catch (const std::invalid_argument& e) {
            logger().debug("Ignoring {} of {}: {}", key, id, e.what());
        }
    }
    if (cells.empty()) return false;
    // All changed cells go in one call, and the return value reports whether anything was written.
    set_cells(liststore()->gobj(), iter, cells);
    return true;
}

void TorrentView::update_view(const Map& status, bool load_new_list, std::uint64_t request)
{
    // Loading a new list builds the filter afterwards instead of freezing and thawing
    // notifications.
    if (!load_new_list) treeview().freeze_child_notify();
    selection_held_ = true;

    std::vector<std::pair<int, std::string>> cells_to_keys;
    if (!status.empty()) {
        // The first torrent's entry decides which cells are written for every row.
        const Value& first = status.begin()->second;
        for (auto& cell : this->cells_to_keys())
            if (first.is_map() && first.as_map().find_string(cell.second)) cells_to_keys.push_back(std::move(cell));
    }

    const int id_column = id_index();
    for (const auto& row : liststore()->children()) {
        const std::string id = cell_text(row, id_column);
        const Value* torrent = status.find_string(id);
        if (!torrent) {
            const auto indexed = rows_.find(id);
            // A row missing from the answer is hidden, unless rows_ records its requests_before as
            // at least this request's number (7 against request 7), meaning the request could not
            // have included it. Rows absent from rows_ count as asked.
            const bool asked = indexed == rows_.end() || indexed->second.requests_before < request;
            if (asked && row_shown(row)) set_row_shown(row, false);
            continue;
        }
        const Value* previous = status_.find_string(id);
        // Rows whose status equals the previous answer are skipped.
        if (previous && *previous == *torrent) continue;
        write_row(const_cast<GtkTreeIter*>(row->gobj()), id, *torrent, cells_to_keys, true);
    }

    if (load_new_list)
        create_model_filter();
    else
        treeview().thaw_child_notify();
    release_selection();
    if (auto* menubar = parts_.menubar) menubar->update_menu();
}

std::vector<std::pair<int, std::string>> TorrentView::cells_to_keys() const
{
    std::vector<std::pair<int, std::string>> cells;
    for (const std::string& name : columns_to_update_) {
        const Column* c = column(name);
        if (!c || !c->status_field) continue;
        // The i-th status field fills the i-th column index; the shorter list decides how many
        // pairs are made.
        for (std::size_t i = 0; i < c->status_field->size() && i < c->column_indices.size(); ++i)
            cells.emplace_back(c->column_indices[i], (*c->status_field)[i]);
    }
    return cells;
}

}  // namespace ostrel::gtkui
