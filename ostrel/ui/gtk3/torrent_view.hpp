// The torrent list of the main window: one row per torrent of the connected
// daemon, columns bound to torrent status keys, rows shown or hidden as the
// daemon's filtered answer and the search box decide, refreshed every 2 s
// through the session status cache. Unfiltered, a periodic refresh asks only
// for the rows in view, the selected ones and the sort column's values; the
// other rows follow every FULL_REFRESH_EVERY refreshes, or when scrolled in.
#pragma once

#include <gdk/gdk.h>
#include <glibmm/refptr.h>
#include <gtkmm/builder.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/list_view.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

class SearchBox;

// The main builder's ids the list and its search box read, and the handlers
// the search box registers.
const BuilderUsage& torrentview_builder_usage();

class TorrentView : public ListView, public Component {
public:
    static constexpr std::string_view STATE_FILE = "torrentview.state";
    // Always requested: other components read it from get_torrent_status.
    static constexpr std::string_view PERMANENT_KEY = "owner";
    // Every this many periodic refreshes asks for every row.
    static constexpr unsigned FULL_REFRESH_EVERY = 15;

    // Takes "torrent_view" and "menu_columns" from the builder of the main
    // window of `parts` and registers the search box's handlers with it.
    // Needs the session proxy of `parts`; the menu bar, details and tracker
    // icons it finds there at each use.
    explicit TorrentView(const Parts& parts);
    // The same from a given builder; `register_handlers` receives the "on_"
    // handlers (MainWindow::connect_signals in the program).
    TorrentView(const Parts& parts, const Glib::RefPtr<Gtk::Builder>& main_builder,
                const std::function<void(const HandlerMap&)>& register_handlers);
    ~TorrentView() override;

    Pending<void> start() override;
    Pending<void> stop() override;
    // The timer's hook does not wait for the answer: a daemon that never
    // answers must not stop the refreshes that follow. Refreshes the rows in
    // view (see above).
    Pending<void> update() override;
    // Schedules a status request for every row on the idle queue once the
    // first list has arrived and no search refresh is waiting; answers when
    // the answer has been applied, or at once when nothing was scheduled.
    // Never fails.
    Pending<void> update(bool select_row);

    // Written only while the main window is visible.
    void save_state();
    // Saves the column state first, then removes the column.
    void remove_column(const std::string& header);
    // A copy of `filter` becomes the daemon's filter; the search text is kept
    // when the new filter names none.
    void set_filter(const Map& filter);
    const std::optional<Map>& filter() const { return filter_; }
    std::optional<Map>& filter() { return filter_; }

    // Ids of the selected rows in view order.
    std::vector<std::string> get_selected_torrents() const;
    std::optional<std::string> get_selected_torrent() const;
    // The last status received for the torrent; {} when unknown.
    Map get_torrent_status(const std::string& torrent_id) const;
    // The ids of the last answer for every row, with those listed since.
    std::vector<std::string> get_visible_torrents() const;
    // One row's dirty flag, or every row's.
    void mark_dirty(const std::optional<std::string>& torrent_id = std::nullopt);

    using ListView::treeview;
    SearchBox& search_box() { return *search_box_; }
    bool got_state() const { return got_state_; }

    // The store row of a torrent; invalid when it has none.
    Gtk::TreeModel::iterator find_row(const std::string& torrent_id) const;
    // The text of the "Name" column of a store row.
    std::string row_name(const Gtk::TreeModel::iterator& store_row) const;
    // Flips a store row's visibility flag.
    void set_row_shown(const Gtk::TreeModel::iterator& store_row, bool shown);
    bool row_shown(const Gtk::TreeModel::iterator& store_row) const;
    std::string row_id(const Gtk::TreeModel::iterator& store_row) const;

    // Key and button handling of the list (public for the toolkit-free paths
    // of tests). Answer whether the event was handled.
    bool on_key_press(const GdkEventKey& event);
    bool on_button_press(const GdkEventButton& event);

    // Event handlers, registered with the client while started.
    void on_torrentadded_event(const std::string& torrent_id, bool from_state);
    void on_torrentremoved_event(const std::string& torrent_id);
    void on_torrentstatechanged_event(const std::string& torrent_id, const std::string& state);
    // The daemon has loaded its saved torrents.
    void on_sessionstarted_event();
    void on_sessionpaused_event();
    void on_sessionresumed_event();
    void on_torrentqueuechanged_event();

private:
    void declare_columns();
    void connect_view_signals();
    void remove_row(const std::string& torrent_id);
    // Torrent id -> a state announced after its status in the answer was
    // read, which the row is listed with instead.
    using NewerStates = std::unordered_map<std::string, Value>;
    // Appends a row for each id not listed yet, its cells filled from
    // `status` (a row whose torrent the answer left out starts hidden).
    void insert_rows(const std::vector<std::string>& torrent_ids, const Map& status, const NewerStates& newer_states);
    // insert_rows, with the models off the store while the new rows
    // outnumber the listed ones; the sort and the selection are kept.
    void list_rows(const std::vector<std::string>& torrent_ids, const Map& status, const NewerStates& newer_states);
    // The (store index, status key) pairs of the columns to update.
    std::vector<std::pair<int, std::string>> cells_to_keys() const;
    // Fetches the status of the torrents added since the last call and
    // lists them.
    void add_announced_rows();
    // Runs add_announced_rows on the idle queue, once for a burst.
    void schedule_added_rows();
    // Lists the torrents of an answered request for added torrents (their
    // statuses in `status`, none when it failed) and sends the next one.
    // A state announced for an awaited torrent since its request went out
    // replaces the state in `answer`.
    void list_added(const std::vector<std::string>& ids, const Map& answer, std::uint64_t request);
    void index_rows() const;
    int id_index() const;
    std::vector<std::string> status_keys(const std::vector<std::string>& columns = {});
    Pending<void> schedule_refresh(bool select_row, bool every_row);
    void send_status_request(bool select_row, bool every_row, Pending<void> done);
    // The ids of the rows in view and of the selected rows; none while the
    // view shows no rows.
    std::optional<std::vector<std::string>> rows_in_view();
    // The status keys of the sort column whose values change with no event
    // telling the list.
    std::vector<std::string> changing_sort_keys() const;
    // Asks for `keys` of `torrent_ids` (all: every row) and writes the
    // answer into the rows it names, leaving the others as they are.
    Pending<void> refresh_rows(const std::optional<std::vector<std::string>>& torrent_ids,
                               const std::vector<std::string>& keys);
    void on_rows_status(const Map& answer);
    // Ends a hold of the selection (selection_held_), answering a change
    // made meanwhile once.
    void release_selection();
    // `request` is the number of the status request answered.
    void on_get_torrents_status(const Map& status, bool select_row, std::uint64_t request);
    void update_view(const Map& status, bool load_new_list, std::uint64_t request);
    // Writes the cells of `cells_to_keys` whose values `status` changes,
    // showing the row when `show` and it is hidden; whether it wrote.
    bool write_row(GtkTreeIter* iter, const std::string& id, const Value& status,
                   std::span<const std::pair<int, std::string>> cells_to_keys, bool show);
    void select_first_row();
    void on_selection_changed();
    void popup_torrentmenu(const GdkEvent* event);
    void queue_move(std::string_view method);
    void remove_selected(bool delete_files);
    void register_event_handlers();
    void deregister_event_handlers();

    const Parts& parts_;
    ui::SessionProxy& proxy_;
    std::unique_ptr<SearchBox> search_box_;
    bool got_state_ = false;
    // The last answer for every row, with later answers for some rows and
    // the rows listed since merged in.
    Map status_;
    std::optional<Map> filter_;
    std::vector<std::string> columns_to_update_;
    std::vector<std::pair<std::string, ui::EventHandler>> handlers_;
    struct IndexedRow {
        GtkTreeIter iter;
        // Status requests sent before the row was listed: an answer to a
        // later one leaves the row out only when the torrent is filtered
        // out or gone, while an earlier one was asked before the torrent
        // was known and says nothing about it.
        std::uint64_t requests_before = 0;
    };
    // Torrent id -> store row. List store rows keep their iterators until
    // removed; the index is rebuilt when the store was replaced (a column
    // declared or removed).
    mutable std::unordered_map<std::string, IndexedRow> rows_;
    std::uint64_t requests_sent_ = 0;
    // While rows are shown and hidden in bulk, the selection's changes are
    // answered once afterwards: hiding the cursor's row moves the cursor
    // and the selection to the next row, so hiding a run of rows would
    // otherwise refresh the details and the menu once per row.
    bool selection_held_ = false;
    bool selection_changed_while_held_ = false;
    mutable GtkListStore* indexed_store_ = nullptr;
    // Torrents announced by add events: a burst of adds is listed with one
    // status request for just those ids, not one full refresh per add.
    std::vector<std::string> announced_;
    // Torrents of the daemon's start-up load, announced while it runs and
    // listed when it ends (SessionStartedEvent).
    std::vector<std::string> loading_;
    std::unordered_set<std::string> awaiting_rows_;
    // The last state announced for an awaited torrent since its status was
    // asked for (or since it was announced, while not asked for yet).
    std::unordered_map<std::string, std::string> awaited_states_;
    bool add_scheduled_ = false;
    // The request for added torrents being answered (0: none); an answer
    // to an older one, made before a stop, lists what it can but sends no
    // further request.
    std::uint64_t add_request_ = 0;
    std::uint64_t add_requests_sent_ = 0;
    // Callers of update while a status request waits on the idle queue
    // share that request.
    bool update_scheduled_ = false;
    bool scheduled_select_row_ = false;
    bool scheduled_every_row_ = false;
    unsigned periodic_refreshes_ = 0;
    std::vector<Pending<void>> update_waiters_;
    std::vector<sigc::connection> connections_;
    // Callbacks waiting on the daemon or the idle queue hold it weakly.
    Liveness<TorrentView> alive_;
};

}  // namespace ostrel::gtkui
