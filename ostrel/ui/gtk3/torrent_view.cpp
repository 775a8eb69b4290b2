#include "ostrel/ui/gtk3/torrent_view.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/search_box.hpp"
#include "ostrel/ui/gtk3/store_values.hpp"
#include "ostrel/ui/gtk3/torrent_details.hpp"
#include "ostrel/ui/gtk3/torrent_view_data_funcs.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/ui/services/ui_tables.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view TORRENT_VIEW = "torrent_view";
constexpr std::string_view MENU_COLUMNS = "menu_columns";
constexpr std::string_view TORRENT_VIEW_MAIN_FILE = "main_window.ui";

OSTREL_LOGGER("ostrel.ui.gtk3.torrent_view");

enum class Kind { text, boolean, func, progress, texticon };

// How the list draws and sorts one of the shared torrent columns; the
// column's status keys and title come from ui::TORRENT_DATA_FIELD.
struct TorrentColumn {
    std::string_view field;
    Kind kind;
    std::vector<GType> types;
    CellDataFunc formatter;
    SortFunc sort;
    bool default_visible;
    // The list's own title where it differs from the shared one: saved
    // column layouts name the column by it.
    std::string_view own_title = {};
};

// One row per column of the list, in declaration order.
const std::vector<TorrentColumn>& torrent_view_columns()
{
    const GType INT = G_TYPE_INT, U64 = G_TYPE_UINT64, FRACTION = G_TYPE_FLOAT;
    static const std::vector<TorrentColumn> COLUMNS{
        {"queue", Kind::func, {INT}, cell_data_queue, queue_column_sort, true},
        {"name", Kind::texticon, {}, cell_data_statusicon, str_nocase_sort, true},
        {"size", Kind::func, {U64}, cell_data_size, {}, true},
        {"downloaded", Kind::func, {U64}, cell_data_size, {}, false},
        {"uploaded", Kind::func, {U64}, cell_data_size, {}, false},
        {"remaining", Kind::func, {U64}, cell_data_size, {}, false},
        {"progress_state", Kind::progress, {}, cell_data_progress, progress_sort, true},
        {"seeds", Kind::func, {INT, INT}, cell_data_peer, seed_peer_column_sort, false},
        {"peers", Kind::func, {INT, INT}, cell_data_peer, seed_peer_column_sort, false},
        {"seeds_peers_ratio", Kind::func, {FRACTION}, cell_data_ratio_seeds_peers, {}, false},
        {"download_speed", Kind::func, {INT}, cell_data_speed_down, {}, true},
        {"upload_speed", Kind::func, {INT}, cell_data_speed_up, {}, true},
        {"max_download_speed", Kind::func, {FRACTION}, cell_data_speed_limit_down, {}, false},
        {"max_upload_speed", Kind::func, {FRACTION}, cell_data_speed_limit_up, {}, false},
        {"eta", Kind::func, {INT}, cell_data_time, eta_column_sort, true},
        {"ratio", Kind::func, {FRACTION}, cell_data_ratio_ratio, {}, false},
        {"avail", Kind::func, {FRACTION}, cell_data_ratio_avail, {}, false},
        {"time_added", Kind::func, {INT}, cell_data_date_added, {}, false},
        {"completed_time", Kind::func, {INT}, cell_data_date_completed, {}, false},
        {"last_seen_complete", Kind::func, {INT}, cell_data_date_or_never, {}, false},
        {"time_since_transfer", Kind::func, {INT}, cell_data_time, {}, false, "Last Transfer"},
        // Drawn with the interface's icon cache (declare_columns).
        {"tracker", Kind::texticon, {}, {}, {}, false},
        {"download_location", Kind::text, {}, {}, {}, false},
        {"owner", Kind::text, {}, {}, {}, false},
        {"shared", Kind::boolean, {}, {}, {}, false},
    };
    return COLUMNS;
}

const ui::TorrentDataField& shared_field(std::string_view key)
{
    const ui::TorrentDataField* field = ui::find_torrent_data_field(key);
    if (!field) throw std::logic_error("no torrent column " + std::string(key));
    return *field;
}

// The icon cache of `parts`, read at each draw: null in an interface without
// one.
CellDataFunc tracker_icon_formatter(const Parts& parts)
{
    return [&parts](Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices) {
        cell_data_trackericon(parts.tracker_icons, cell, row, indices);
    };
}

constexpr const char* TORRENT_ID = "torrent_id";
constexpr const char* DIRTY = "dirty";

}  // namespace

const BuilderUsage& torrentview_builder_usage()
{
    static const BuilderUsage usage{
        {TORRENT_VIEW_MAIN_FILE},
        {TORRENT_VIEW, MENU_COLUMNS, search_box_ids::BOX, search_box_ids::ENTRY, search_box_ids::CLOSE_BUTTON,
         search_box_ids::MATCH},
        SearchBox::handler_names(),
    };
    return usage;
}

TorrentView::TorrentView(const Parts& parts)
    : TorrentView(parts, required_part(parts.main_window, "MainWindow").get_builder(),
                  [&parts](const HandlerMap& handlers) { parts.main_window->connect_signals(handlers); })
{
}

TorrentView::TorrentView(const Parts& parts, const Glib::RefPtr<Gtk::Builder>& main_builder,
                         const std::function<void(const HandlerMap&)>& register_handlers)
    : ListView(builder_widget<Gtk::TreeView>(main_builder, TORRENT_VIEW), std::string(STATE_FILE)),
      Component("TorrentView", Duration(2), {"SessionProxy"}),
      parts_(parts),
      proxy_(required_part(parts.session_proxy, "SessionProxy")),
      alive_(this)
{
    declare_columns();
    restore_columns_order_from_state();
    register_checklist_menu(*builder_widget<Gtk::MenuItem>(main_builder, MENU_COLUMNS));
    search_box_ = std::make_unique<SearchBox>(*this, main_builder);
    if (register_handlers) register_handlers(search_box_->handlers());
    connect_view_signals();
}

TorrentView::~TorrentView()
{
    alive_.revoke();
    for (auto& c : connections_) c.disconnect();
    deregister_event_handlers();
}

void TorrentView::declare_columns()
{
    ColumnOptions id_options;
    id_options.hidden = true;
    id_options.unique = true;
    add_text_column(TORRENT_ID, id_options);
    ColumnOptions dirty_options;
    dirty_options.hidden = true;
    add_bool_column(DIRTY, dirty_options);

    for (const TorrentColumn& col : torrent_view_columns()) {
        const ui::TorrentDataField& field = shared_field(col.field);
        const std::string header = col.own_title.empty() ? field.display_title() : _(col.own_title);
        ColumnOptions options;
        std::vector<std::string> keys = field.status_keys();
        // An icon and a text drawn from one key read it twice.
        if (col.kind == Kind::texticon && keys.size() == 1) keys.push_back(keys.front());
        options.status_field = std::move(keys);
        options.sort_func = col.sort;
        options.default_visible = col.default_visible;
        switch (col.kind) {
            case Kind::func:
                add_func_column(header, col.formatter, col.types, options);
                break;
            case Kind::progress:
                add_progress_column(header, options, col.formatter);
                break;
            case Kind::texticon:
                options.default_sort = col.field == "name";
                add_texticon_column(header, options,
                                    col.field == "tracker" ? tracker_icon_formatter(parts_) : col.formatter);
                break;
            case Kind::text:
                add_text_column(header, options);
                break;
            case Kind::boolean:
                options.tooltip = Glib::Markup::escape_text(_("Torrent is shared between other Ostrel users or not."));
                add_bool_column(header, options);
                break;
        }
    }
}

void TorrentView::connect_view_signals()
{
    Gtk::TreeView& view = treeview();
    // Before the view's own handlers, so a right-click can fix the selection
    // before the default handler moves the cursor.
    connections_.push_back(view.signal_button_press_event().connect(
        [this](GdkEventButton* event) { return on_button_press(*event); }, false));
    // Only presses: acting on the release too would move the queue twice.
    connections_.push_back(
        view.signal_key_press_event().connect([this](GdkEventKey* event) { return on_key_press(*event); }, false));
    connections_.push_back(view.get_selection()->signal_changed().connect([this] { on_selection_changed(); }));
    connections_.push_back(view.signal_columns_changed().connect([this] { save_state(); }));
    // Rows scrolled into an unfiltered list may hold values of the last
    // refresh of every row: they are asked for at once. A filtered list
    // refreshes every row each time.
    if (const auto adjustment = view.get_vadjustment())
        connections_.push_back(adjustment->signal_value_changed().connect([this] {
            if (!filter_ || filter_->empty()) schedule_refresh(false, false);
        }));
    // The main window takes drops; the list would otherwise accept them as
    // row moves of its own.
    connections_.push_back(view.signal_drag_drop().connect(
        [&view](const Glib::RefPtr<Gdk::DragContext>&, int, int, guint) {
            g_signal_stop_emission_by_name(view.gobj(), "drag-drop");
            return false;
        },
        false));
    connections_.push_back(view.signal_drag_data_received().connect(
        [&view](const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData&, guint, guint) {
            g_signal_stop_emission_by_name(view.gobj(), "drag-data-received");
        },
        false));
}

// --- Lifecycle ---

Pending<void> TorrentView::start()
{
    const auto keys = status_keys();
    auto& proxy = proxy_;
    auto weak = alive_.watch();
    // Listening before asking: a torrent the daemon adds while the first
    // list is on its way is then either in that list or announced.
    register_event_handlers();
    return proxy.get_torrents_status(Map{}, keys).then([weak](const Map& status) {
        auto* const alive = weak.get();
        if (!alive) return;
        TorrentView& self = *alive;
        self.got_state_ = true;
        self.status_ = status;
        self.status_keys();
        // The rows go in with their values and without models over the
        // store: thousands of rows are then one sort, not one placement in
        // a sorted view each.
        self.drop_models();
        std::vector<std::string> ids;
        ids.reserve(status.size());
        for (const auto& [id, _] : status) ids.push_back(id.str());
        self.insert_rows(ids, status, {});
        self.create_model_filter();
        if (auto* menubar = self.parts_.menubar) menubar->update_menu();
        self.select_first_row();
    });
}

Pending<void> TorrentView::stop()
{
    deregister_event_handlers();
    treeview().get_selection()->unselect_all();
    save_state();
    // Emptied with the models off the store: each row removed under the
    // filter and sort models walks every row of both, which at 10,000
    // torrents kept a close busy for seconds. They come back with the
    // view's sort, which a later save of the column state records.
    add_rows_detached([this] { liststore()->clear(); });
    rows_.clear();
    announced_.clear();
    loading_.clear();
    awaiting_rows_.clear();
    awaited_states_.clear();
    add_request_ = 0;
    filter_.reset();
    search_box_->hide();
    return make_ready();
}

// --- Rows ---

void TorrentView::insert_rows(const std::vector<std::string>& torrent_ids, const Map& status,
                              const NewerStates& newer_states)
{
    const auto keyed_cells = cells_to_keys();
    const int id_column = id_index();
    const int dirty = get_column_index(DIRTY).at(0);
    const Value shown(true);
    std::vector<CellRef> cells;
    for (const std::string& id : torrent_ids) {
        if (find_row(id)) continue;
        const Value* torrent = status.find_string(id);
        const auto newer = newer_states.find(id);
        const Value* newer_state = newer != newer_states.end() ? &newer->second : nullptr;
        const Value id_value(id);
        cells.clear();
        cells.emplace_back(id_column, &id_value);
        cells.emplace_back(dirty, &shown);
        if (torrent && torrent->is_map()) {
            cells.emplace_back(FILTER_INDEX, &shown);
            for (const auto& [index, key] : keyed_cells) {
                const Value* value = newer_state && key == "state" ? newer_state : torrent->as_map().find_string(key);
                if (value) cells.emplace_back(index, value);
            }
        }
        // A value the column cannot hold is left at the default, as a
        // refresh leaves it.
        const auto row = ListView::add_row(cells, [&](int index, const std::invalid_argument& e) {
            logger().debug("Ignoring {} of {}: {}", get_column_name(index), id, e.what());
        });
        rows_.emplace(id, IndexedRow{*row.gobj(), requests_sent_});
    }
}

void TorrentView::list_rows(const std::vector<std::string>& torrent_ids, const Map& status,
                            const NewerStates& newer_states)
{
    // Placed one by one, each row walks every row of the sorted view; more
    // new rows than listed ones are cheaper sorted once.
    if (torrent_ids.size() < liststore()->children().size() || torrent_ids.empty()) {
        insert_rows(torrent_ids, status, newer_states);
        return;
    }
    // Taking the models off the view drops the selection: it is put back,
    // and its readers hear of it only if it did change.
    const auto selected = get_selected_torrents();
    selection_held_ = true;
    add_rows_detached([&] { insert_rows(torrent_ids, status, newer_states); });
    auto selection = treeview().get_selection();
    for (const std::string& id : selected) {
        const auto row = find_row(id);
        if (!row) continue;
        const auto filtered = model_filter()->convert_child_iter_to_iter(row);
        if (filtered) selection->select(treeview_sort_model()->convert_child_iter_to_iter(filtered));
    }
    selection_held_ = false;
    if (std::exchange(selection_changed_while_held_, false) && get_selected_torrents() != selected)
        on_selection_changed();
}

void TorrentView::remove_row(const std::string& torrent_id)
{
    status_.erase(Value(torrent_id));
    if (auto row = find_row(torrent_id)) {
        rows_.erase(torrent_id);
        liststore()->erase(row);
    }
}

void TorrentView::index_rows() const
{
    if (indexed_store_ == liststore()->gobj()) return;
    rows_.clear();
    const int id_column = id_index();
    for (const auto& row : liststore()->children()) rows_.emplace(cell_text(row, id_column), IndexedRow{*row.gobj()});
    indexed_store_ = liststore()->gobj();
}

int TorrentView::id_index() const
{
    return get_column_index(TORRENT_ID).at(0);
}

Gtk::TreeModel::iterator TorrentView::find_row(const std::string& torrent_id) const
{
    index_rows();
    const auto found = rows_.find(torrent_id);
    if (found == rows_.end()) return {};
    GtkTreeIter iter = found->second.iter;
    return Gtk::TreeModel::iterator(GTK_TREE_MODEL(liststore()->gobj()), &iter);
}

std::string TorrentView::row_id(const Gtk::TreeModel::iterator& store_row) const
{
    return cell_text(store_row, id_index());
}

std::string TorrentView::row_name(const Gtk::TreeModel::iterator& store_row) const
{
    const auto indices = get_column_index(_("Name"));
    return indices.size() > 1 ? std::string(cell_text(store_row, indices[1])) : std::string();
}

bool TorrentView::row_shown(const Gtk::TreeModel::iterator& store_row) const
{
    const Value v = cell_value(store_row, FILTER_INDEX);
    return v.is_bool() && v.as_bool();
}

void TorrentView::set_row_shown(const Gtk::TreeModel::iterator& store_row, bool shown)
{
    set_cell(liststore()->gobj(), const_cast<GtkTreeIter*>(store_row->gobj()), FILTER_INDEX, shown);
}

void TorrentView::mark_dirty(const std::optional<std::string>& torrent_id)
{
    const int dirty = get_column_index(DIRTY).at(0);
    if (torrent_id) {
        if (const auto row = find_row(*torrent_id))
            set_cell(liststore()->gobj(), const_cast<GtkTreeIter*>(row->gobj()), dirty, true);
        return;
    }
    for (const auto& row : liststore()->children())
        set_cell(liststore()->gobj(), const_cast<GtkTreeIter*>(row->gobj()), dirty, true);
}

// --- Readers and operations for other components ---

void TorrentView::save_state()
{
    // A hidden window's list has no meaningful widths to keep.
    if (const auto* window = parts_.main_window; window && !window->visible()) return;
    ListView::save_state(std::string(STATE_FILE));
}

void TorrentView::remove_column(const std::string& header)
{
    save_state();
    ListView::remove_column(header);
}

void TorrentView::set_filter(const Map& filter)
{
    Map next = filter;
    if (filter_) {
        const Value* name = filter_->find_string("name");
        if (name && !next.find_string("name")) next.set("name", *name);
    }
    filter_ = std::move(next);
    update(true);
}

std::vector<std::string> TorrentView::get_selected_torrents() const
{
    std::vector<std::string> ids;
    auto* view = const_cast<TorrentView*>(this);
    for (const auto& path : view->treeview().get_selection()->get_selected_rows()) {
        const auto row = store_iter(path);
        if (!row) {
            logger().debug("Unable to get iter from path: {}", path.to_string().raw());
            continue;
        }
        ids.push_back(row_id(row));
    }
    return ids;
}

std::optional<std::string> TorrentView::get_selected_torrent() const
{
    auto ids = get_selected_torrents();
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

Map TorrentView::get_torrent_status(const std::string& torrent_id) const
{
    const Value* status = status_.find_string(torrent_id);
    return status && status->is_map() ? status->as_map() : Map{};
}

std::vector<std::string> TorrentView::get_visible_torrents() const
{
    std::vector<std::string> ids;
    ids.reserve(status_.size());
    for (const auto& [id, _] : status_) ids.push_back(id.str());
    return ids;
}

void TorrentView::select_first_row()
{
    auto selection = treeview().get_selection();
    if (selection->count_selected_rows() > 0 || !treeview_sort_model()) return;
    if (const auto first = treeview_sort_model()->children().begin()) selection->select(first);
}

// --- Events ---

void TorrentView::register_event_handlers()
{
    if (!handlers_.empty()) return;
    auto weak = alive_.watch();
    const auto on = [&](const std::string& event, std::function<void(TorrentView&, const List&)> f) {
        auto handler = ui::make_event_handler([weak, f = std::move(f)](const List& args) {
            if (auto* const alive = weak.get()) f(*alive, args);
        });
        handlers_.emplace_back(event, handler);
        ui::client().register_event_handler(event, handler);
    };
    const auto text = [](const List& args, std::size_t i) { return i < args.size() ? args[i].str() : std::string(); };
    on("TorrentStateChangedEvent",
       [text](TorrentView& v, const List& a) { v.on_torrentstatechanged_event(text(a, 0), text(a, 1)); });
    on("TorrentAddedEvent", [text](TorrentView& v, const List& a) {
        v.on_torrentadded_event(text(a, 0), a.size() > 1 && a[1].is_bool() && a[1].as_bool());
    });
    on("TorrentRemovedEvent", [text](TorrentView& v, const List& a) { v.on_torrentremoved_event(text(a, 0)); });
    on("SessionStartedEvent", [](TorrentView& v, const List&) { v.on_sessionstarted_event(); });
    on("SessionPausedEvent", [](TorrentView& v, const List&) { v.on_sessionpaused_event(); });
    on("SessionResumedEvent", [](TorrentView& v, const List&) { v.on_sessionresumed_event(); });
    on("TorrentQueueChangedEvent", [](TorrentView& v, const List&) { v.on_torrentqueuechanged_event(); });
}

void TorrentView::deregister_event_handlers()
{
    for (const auto& [event, handler] : handlers_) ui::client().deregister_event_handler(event, handler);
    handlers_.clear();
}

void TorrentView::on_torrentadded_event(const std::string& torrent_id, bool from_state)
{
    if (find_row(torrent_id) || !awaiting_rows_.insert(torrent_id).second) return;
    // The torrents of the daemon's start-up load are listed together once
    // it has loaded them all: thousands of them come in bursts while the
    // daemon is busy, and each burst listed would cost a status update of
    // every changed torrent and a place in the sorted view for each row.
    if (from_state) {
        loading_.push_back(torrent_id);
        return;
    }
    announced_.push_back(torrent_id);
    schedule_added_rows();
}

void TorrentView::on_sessionstarted_event()
{
    if (loading_.empty()) return;
    // Those removed meanwhile are no longer awaited.
    for (std::string& id : std::exchange(loading_, {}))
        if (awaiting_rows_.contains(id)) announced_.push_back(std::move(id));
    schedule_added_rows();
}

void TorrentView::schedule_added_rows()
{
    if (add_scheduled_) return;
    add_scheduled_ = true;
    // The idle queue runs once the events already waiting are handled, so
    // the whole burst is in by then.
    Glib::signal_idle().connect_once([weak = alive_.watch()] {
        if (auto* const alive = weak.get()) alive->add_announced_rows();
    });
}

void TorrentView::add_announced_rows()
{
    add_scheduled_ = false;
    // One request for added torrents at a time: the adds announced while it
    // is answered wait for it and go out together. Each request costs the
    // daemon a status update of every torrent that changed, all of them
    // while a start loads thousands.
    if (add_request_ != 0 || announced_.empty()) return;
    std::vector<std::string> ids = std::exchange(announced_, {});
    const std::uint64_t request = ++add_requests_sent_;
    add_request_ = request;
    const auto keys = status_keys();
    // The daemon's filter decides whether the new rows are shown, as a
    // refresh would.
    Map filter = filter_.value_or(Map{});
    List id_list(ids.begin(), ids.end());
    filter.set("id", Value(std::move(id_list)));
    // The answer holds each state as it is from here on; the changes
    // announced from now until the rows are listed are put over it.
    for (const std::string& id : ids) awaited_states_.erase(id);
    auto weak = alive_.watch();
    if (keys.empty()) {
        list_added(ids, Map{}, request);
        return;
    }
    const auto answer = proxy_.get_torrents_status(filter, keys);
    auto listed = std::make_shared<const std::vector<std::string>>(std::move(ids));
    answer.add_callbacks(
        [weak, listed, request, answer](const Map&) {
            // Listed by a handler of its own rather than in the one that
            // answered: at a start, the status cache's merge of thousands of
            // statuses and the fill are then two waits of the window, with
            // a turn of GLib's events between them, instead of one as long
            // as both. The answer is read in place, not copied.
            Loop::current().call_soon([weak, listed, request, answer] {
                if (auto* const alive = weak.get()) alive->list_added(*listed, answer.value(), request);
            });
        },
        [weak, listed, request](const Failure& failure) {
            logger().warning("Unable to get the status of added torrents: {}", failure.message());
            // Listed without values: the next refresh fills them.
            if (auto* const alive = weak.get()) alive->list_added(*listed, Map{}, request);
        });
}

void TorrentView::list_added(const std::vector<std::string>& ids, const Map& answer, std::uint64_t request)
{
    const bool current = add_request_ == request;
    if (current) add_request_ = 0;
    // Torrents removed while their status was on its way get no row.
    std::vector<std::string> still_there;
    still_there.reserve(ids.size());
    for (const std::string& id : ids)
        if (awaiting_rows_.erase(id) > 0) still_there.push_back(id);
    // The states changed since the request go over the answer's row by row:
    // the answer itself, thousands of statuses at a start, is not copied.
    NewerStates newer_states;
    for (const std::string& id : still_there) {
        const auto changed = awaited_states_.find(id);
        if (changed == awaited_states_.end()) continue;
        newer_states.emplace(id, Value(std::move(changed->second)));
        awaited_states_.erase(changed);
    }
    list_rows(still_there, answer, newer_states);
    status_.reserve(status_.size() + still_there.size());
    for (const std::string& id : still_there) {
        const Value* torrent = answer.find_string(id);
        if (!torrent) continue;
        Value& kept = status_.try_emplace(Value(id)).first;
        kept = *torrent;
        const auto newer = newer_states.find(id);
        if (newer != newer_states.end() && kept.is_map()) kept.as_map().set("state", newer->second);
    }
    select_first_row();
    if (current) add_announced_rows();
}

void TorrentView::on_torrentremoved_event(const std::string& torrent_id)
{
    awaiting_rows_.erase(torrent_id);
    awaited_states_.erase(torrent_id);
    remove_row(torrent_id);
    update(true);
}

void TorrentView::on_torrentstatechanged_event(const std::string& torrent_id, const std::string& state)
{
    const auto row = find_row(torrent_id);
    if (!row) {
        // Its status is on its way or about to be asked for, and may be
        // read before this change: the row is listed with this state.
        if (awaiting_rows_.contains(torrent_id)) awaited_states_.insert_or_assign(torrent_id, state);
        return;
    }
    GtkTreeModel* model = GTK_TREE_MODEL(liststore()->gobj());
    GtkTreeIter* iter = const_cast<GtkTreeIter*>(row->gobj());
    const Value state_value(state);
    std::vector<CellValue> cells;
    for (const std::string& name : columns_to_update_) {
        const Column* c = column(name);
        if (!c || !c->status_field) continue;
        for (std::size_t i = 0; i < c->status_field->size() && i < c->column_indices.size(); ++i)
            if ((*c->status_field)[i] == "state" && cell_differs(model, iter, c->column_indices[i], state_value))
                cells.emplace_back(c->column_indices[i], state_value);
    }
    // The daemon would drop the torrent from a state-filtered answer anyway;
    // hiding it now spares the user a stale row until the next refresh.
    if (filter_ && filter_->find_string("state")) {
        const Value* status = status_.find_string(torrent_id);
        const Value* old_state = status && status->is_map() ? status->as_map().find_string("state") : nullptr;
        if (old_state && old_state->str() != state) {
            cells.emplace_back(FILTER_INDEX, false);
            status_.erase(Value(torrent_id));
        }
    }
    // One store write, and none when the row shows all this already: each
    // write moves the row in the sorted view and has the view measure it
    // again, and a start or a burst of adds brings thousands of these,
    // many repeating the state the row was listed with.
    const int dirty = get_column_index(DIRTY).at(0);
    if (cells.empty() && cell_value(model, iter, dirty) == Value(true)) return;
    cells.emplace_back(dirty, true);
    set_cells(liststore()->gobj(), iter, cells);
}

void TorrentView::on_sessionpaused_event()
{
    mark_dirty();
    update(false);
}

void TorrentView::on_sessionresumed_event()
{
    mark_dirty();
    update(true);
}

void TorrentView::on_torrentqueuechanged_event()
{
    mark_dirty();
    update(false);
}

// --- User input ---

void TorrentView::on_selection_changed()
{
    if (selection_held_) {
        selection_changed_while_held_ = true;
        return;
    }
    if (auto* details = parts_.torrentdetails) log_failure(details->update(), logger(), "Updating the details");
    if (auto* menubar = parts_.menubar) menubar->update_menu();
}

}  // namespace ostrel::gtkui
