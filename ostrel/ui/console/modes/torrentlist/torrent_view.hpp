// The torrent table of the torrent list: which columns it shows and how
// wide, the last status answer sorted for display, the selected row, the
// marked rows and the cached row texts.
//
// Rows are positions in the sorted list, not torrent ids: when the order
// changes, the selection and the marks stay on their rows. An empty list has
// no selected row.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/minor_mode.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::console {

class TorrentList;

// Columns whose rows sort largest first, by column name or first status key.
bool sorts_descending(std::string_view column_or_key);

// The text colour of a state shown in the table, or none.
std::optional<std::string_view> state_fg_color(std::string_view state);

// Column widths for a window of `window_width` cells: when the fixed
// (non-negative) widths do not fit, every column gets an equal share;
// otherwise the room left goes in equal shares to the columns of width -1.
std::vector<int> compute_column_widths(const std::vector<int>& configured, int window_width);

// The ids of `state` (torrent id -> status map) in display order (see
// TorrentView::sort_torrents).
std::vector<std::string> sort_torrent_ids(const Map& state, std::string_view sort_primary,
                                          std::string_view sort_secondary, bool separate_complete);

// The colour tag of a table row.
std::string row_color_tag(const RowColors& colors);

class TorrentView : public InputKeyHandler {
public:
    // The changed rows a key leaves as its input result, or none for all.
    using ChangedRows = std::optional<std::vector<int>>;

    TorrentView(TorrentList& torrentlist, Config& config);

    // Asks the SessionProxy for the filtered status; the answer goes to
    // update_state. Skipped while not connected.
    Pending<void> update(bool redraw = false);
    // Stores an answer (torrent id -> status map), sorts it and keeps the
    // selection and the marks within the new row count.
    void update_state(const Map& state, bool redraw);

    // "All" clears the filter. Moves the view to the top and updates at once.
    bool set_torrent_filter(std::string_view state);
    const std::optional<std::string>& curr_filter() const { return curr_filter_; }
    const Map& filter_dict() const { return filter_dict_; }

    // The id of the selected row; none without torrents.
    std::optional<std::string> current_torrent_id() const;
    // The ids of the marked rows in marking order; empty without torrents.
    std::vector<std::string> selected_torrent_ids() const;

    void clear_marked();
    void mark_unmark(int index);
    void add_marked(const std::vector<int>& indices, std::optional<int> last);
    // Marks an unmarked row (clearing the others first when asked) and
    // answers true; answers false for a row marked already.
    bool update_marked(int index, bool set_last_mark = true, bool clear = false);
    const std::vector<int>& marked() const { return marked_; }
    // Rows past the last torrent are dropped.
    void set_marked(std::vector<int> marked);
    std::optional<int> last_mark() const { return last_mark_; }

    // Reads the column settings of console.conf (adding missing columns).
    void on_config_changed();
    // Widths and header for the table window's width.
    void update_columns();
    // Draws the given rows (none: every visible row) into the table window.
    void update_torrents(const ChangedRows& changed_rows = std::nullopt);
    void clear_row_cache() { cached_rows_.clear(); }

    // Table keys; the changed rows are left as the input result (a list of
    // row indices; absent for the whole table).
    ReadState handle_read(int c) override;
    // The changed rows of the last handled key.
    ChangedRows take_changed_rows();

    // The selected row; none without torrents.
    std::optional<int> cursel() const { return cursel_; }
    // Clamped to the rows; ignored without torrents.
    void set_cursel(int index);
    // Index of the first row shown.
    int curoff() const { return curoff_; }
    void set_curoff(int offset);
    // Selection and view on the first row (none without torrents).
    void go_top();
    // Rows for torrents: the screen's rows - 3.
    int torrent_rows() const;
    // Moves the selection by n rows and scrolls; answers the changed rows
    // (none when the view scrolled).
    ChangedRows move_selection_up(int n);
    ChangedRows move_selection_down(int n);

    // Torrents in the last answer; -1 before the first.
    int numtorrents() const { return numtorrents_; }
    const Map& curstate() const { return curstate_; }
    const std::vector<std::string>& sorted_ids() const { return sorted_ids_; }
    const std::vector<std::string>& torrent_names() const { return torrent_names_; }
    const std::vector<std::string>& cols_to_show() const { return cols_to_show_; }
    const std::vector<std::string>& status_fields() const { return status_fields_; }
    const std::vector<int>& column_widths() const { return column_widths_; }
    const std::string& column_string() const { return column_string_; }

private:
    Config& config_;
    const Map& view_config() const;
    Map& view_config();
    void sort_torrents();
    void change_sort_column(bool next);
    std::string row_text(int index);
    ReadState handle_enter();

    TorrentList& torrentlist_;
    Map filter_dict_;
    std::optional<std::string> curr_filter_;
    Map curstate_;
    std::map<int, std::pair<std::string, std::string>> cached_rows_;
    std::vector<std::string> sorted_ids_;
    std::vector<std::string> torrent_names_;
    int numtorrents_ = -1;
    std::string column_string_;
    int curoff_ = 0;
    std::optional<int> cursel_;
    std::vector<int> marked_;
    std::optional<int> last_mark_;
    std::vector<std::string> cols_to_show_;
    std::vector<std::string> status_fields_;
    std::vector<int> column_widths_;
    ChangedRows changed_rows_;
};

}  // namespace ostrel::console
