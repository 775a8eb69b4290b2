/*
 * Keeps and draws the torrent table. update asks the session proxy for the needed status fields of
 * the torrents matching the current filter. update_state stores the answer, sorts the ids by the
 * configured columns, keeps the selection, offset and marks within the new row count and may
 * redraw. on_config_changed turns the "columns" settings into the shown columns, their status
 * fields and the header text, and update_torrents draws the visible rows through a per-row text
 * cache that each new state clears. handle_read moves the selection and the marks, reports which
 * rows changed so TorrentList can redraw only those, and hands marked ids to the torrent actions.
 * Rows and marks are positions in sorted_ids_, not torrent ids.
 */
#include "ostrel/ui/console/modes/torrentlist/torrent_view.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <exception>

#include "ostrel/files/config.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_actions.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/torrent_columns.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.torrentlist.torrent_view");

// Column names and status keys whose rows list the largest value first.
constexpr std::array<std::string_view, 14> REVERSE_SORT_FIELDS = {
    "size",         "download_speed", "upload_speed",      "num_seeds",       "num_peers", "distributed_copies",
    "time_added",   "total_uploaded", "all_time_download", "total_remaining", "progress",  "ratio",
    "seeding_time", "active_time",
};

struct StateColor {
    std::string_view state;
    std::string_view color;
};
// A row's foreground colour by its torrent state; it overrides the selection's foreground, and
// other states keep whatever colour the row had.
constexpr std::array<StateColor, 6> STATE_FG_COLORS = {{
    {torrent_state::DOWNLOADING, "green"},
    {torrent_state::SEEDING, "cyan"},
    {torrent_state::ERROR, "red"},
    {torrent_state::QUEUED, "yellow"},
    {torrent_state::CHECKING, "blue"},
    {torrent_state::MOVING, "green"},
}};

// Gives back a shared empty Value when the torrent is missing, its entry is not a map or the key
// is absent, so sorting and comparing need no null checks.
const Value& status_value(const Map& state, const std::string& id, const std::string& key)
{
    static const Value none;
    const Value* status = state.find_string(id);
    if (!status || !status->is_map()) return none;
    const Value* v = status->as_map().find_string(key);
    return v ? *v : none;
}

// Lowers each code point with towlower, which follows the current C locale; "Alpha" and "alpha"
// fold equal.
std::u32string folded(const std::string& text)
{
    std::u32string out = to_u32(text);
    for (char32_t& c : out) c = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// Text compares without regard to letter case; everything else by value.
bool sort_value_less(const Value& a, const Value& b)
{
    if (a.is_string() && b.is_string()) return folded(a.as_string()) < folded(b.as_string());
    return (a <=> b) < 0;
}

// One stable sort step by a column; nothing when the first torrent lacks
// the column's sort key.
void sort_by_column(std::vector<std::string>& ids, const Map& state, std::string_view column)
{
    // Unknown columns, columns without status keys and empty lists leave the order unchanged.
    const ConsoleColumn* info = find_console_column(column);
    if (!info || info->status.empty() || ids.empty()) return;
    // The name column always sorts by the "name" key, whatever its first status key is.
    const std::string key = column == "name" ? std::string("name") : info->status.front();
    const Value* first = state.find_string(ids.front());
    // Only the first torrent is checked for the key; the other torrents fall back to the empty
    // Value from status_value.
    if (!first || !first->is_map() || !first->as_map().find_string(key)) return;
    // Either the column or its key can ask for descending order, so a progress column puts 100
    // before 50.
    const bool descending = sorts_descending(column) || sorts_descending(key);
    std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
        const Value& va = status_value(state, a, key);
        const Value& vb = status_value(state, b, key);
        // Swapping the arguments gives descending order, while stable_sort keeps tied torrents in
        // their previous order; sort_torrent_ids relies on that.
        return descending ? sort_value_less(vb, va) : sort_value_less(va, vb);
    });
    if (column == "eta") {
        // An ETA of 0 means none is known: those go last.
        std::stable_partition(ids.begin(), ids.end(),
                              [&](const std::string& id) { return status_value(state, id, key) != Value(0); });
    }
}

// Extra room goes to the right: text 24 wide in width 30 gives 3 spaces on each side, in width 31
// it gives 3 on the left and 4 on the right; text wider than the width gets no padding.
std::string centered(std::string_view text, int width)
{
    const int room = std::max(0, width - strwidth(text));
    return std::string(room / 2, ' ') + std::string(text) + std::string(room - room / 2, ' ');
}

bool contains(const std::vector<std::string>& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool sorts_descending(std::string_view column_or_key)
{
    return std::find(REVERSE_SORT_FIELDS.begin(), REVERSE_SORT_FIELDS.end(), column_or_key) !=
           REVERSE_SORT_FIELDS.end();
}

std::optional<std::string_view> state_fg_color(std::string_view state)
{
    for (const auto& entry : STATE_FG_COLORS)
        if (entry.state == state) return entry.color;
    return std::nullopt;
}

// A negative width means "share the rest". Example: {10, -1, 20, -1} in 100 columns gives fixed
// 30, two shared columns and a share of 35, so {10, 35, 20, 35}. When the fixed widths exceed the
// window, every column gets an equal part: {60, 60} in 100 gives {50, 50}. Columns left over from
// integer division stay unused.
std::vector<int> compute_column_widths(const std::vector<int>& configured, int window_width)
{
    std::vector<int> widths = configured;
    if (widths.empty()) return widths;
    int fixed = 0;
    int variable = 0;
    for (int w : widths) (w >= 0 ? fixed += w : ++variable);
    if (fixed > window_width) {
        std::fill(widths.begin(), widths.end(), window_width / static_cast<int>(widths.size()));
    } else if (variable > 0) {
        const int share = (window_width - fixed) / variable;
        for (int& w : widths)
            if (w < 0) w = share;
    }
    return widths;
}

// Applies the sorts from the lowest priority to the highest, each stable: queue, then the
// secondary column, then the primary one. The primary column therefore wins, and ties fall back to
// the secondary column and then to the queue position.
std::vector<std::string> sort_torrent_ids(const Map& state, std::string_view sort_primary,
                                          std::string_view sort_secondary, bool separate_complete)
{
    std::vector<std::string> ids;
    ids.reserve(state.size());
    // Entries whose key is not a string are not rows.
    for (const auto& [id, status] : state)
        if (id.is_string()) ids.push_back(id.as_string());
    if (ids.empty()) return ids;
    if (sort_primary != "queue" && sort_secondary != "queue") sort_by_column(ids, state, "queue");
    if (sort_secondary != sort_primary) sort_by_column(ids, state, sort_secondary);
    sort_by_column(ids, state, sort_primary);
    // Torrents at a progress of exactly 100 move to the end and keep their sorted order among
    // themselves.
    if (separate_complete) {
        std::stable_partition(ids.begin(), ids.end(), [&](const std::string& id) {
            const Value& progress = status_value(state, id, "progress");
            return !(progress.is_number() && progress.as_float() == 100.0);
        });
    }
    return ids;
}

// Example: fg "black", bg "white" and attr "bold" give "{!black,white,bold!}"; without attr it is
// "{!black,white!}".
std::string row_color_tag(const RowColors& colors)
{
    if (colors.attr.empty()) return "{!" + colors.fg + "," + colors.bg + "!}";
    return "{!" + colors.fg + "," + colors.bg + "," + colors.attr + "!}";
}

// --- TorrentView -----------------------------------------------------------

TorrentView::TorrentView(TorrentList& torrentlist, Config& config) : config_(config), torrentlist_(torrentlist) {}

const Map& TorrentView::view_config() const
{
    return config_.config().at("torrentview").as_map();
}

Map& TorrentView::view_config()
{
    return config_.config()["torrentview"].as_map();
}

// Without a connection or a session proxy nothing is asked for and the returned Pending is ready
// at once.
Pending<void> TorrentView::update(bool redraw)
{
    if (!ui::client().connected()) return make_ready();
    ui::SessionProxy* const proxy = torrentlist_.session_proxy();
    if (!proxy) return make_ready();
    // The answer may come after the list is gone; the lifetime token is checked before the view's
    // state is touched.
    const CursesStdIO::Lifetime alive = torrentlist_.lifetime();
    Pending<void> done;
    proxy->get_torrents_status(filter_dict_, status_fields_)
        .add_callbacks(
            [this, alive, redraw, done](const Map& state) mutable {
                if (alive) update_state(state, redraw);
                done.resolve();
            },
            [done](const Failure& failure) mutable {
                // Both callbacks resolve done, so a failed request is only logged and the returned
                // Pending completes normally.
                logger().debug("Torrent status request failed: {}", failure.describe());
                done.resolve();
            });
    return done;
}

void TorrentView::update_state(const Map& state, bool redraw)
{
    curstate_ = state;
    // The same row index now may hold another torrent, so every cached row text is dropped.
    cached_rows_.clear();
    sort_torrents();
    numtorrents_ = static_cast<int>(sorted_ids_.size());
    torrent_names_.clear();
    for (const auto& id : sorted_ids_) {
        const Value& name = status_value(curstate_, id, "name");
        torrent_names_.push_back(name.is_string() ? name.as_string() : std::string());
    }
    // An empty answer drops the selection, the offset and all marks.
    if (numtorrents_ == 0) {
        cursel_.reset();
        curoff_ = 0;
        marked_.clear();
        last_mark_.reset();
    } else {
        // Keeps the selection inside the list: a selection on row 9 with 5 torrents left moves to
        // row 4, and a list that had no selection gets row 0.
        cursel_ = std::min(cursel_.value_or(0), numtorrents_ - 1);
        // Marks stay row positions; only rows past the new end are dropped.
        std::erase_if(marked_, [this](int row) { return row >= numtorrents_; });
        if (last_mark_ && *last_mark_ >= numtorrents_) last_mark_.reset();
        // The offset is never past the selection: an offset of 10 with the selection on row 4
        // becomes 4.
        curoff_ = std::clamp(curoff_, 0, *cursel_);
    }
    if (redraw) torrentlist_.refresh();
}

void TorrentView::sort_torrents()
{
    const Map& view = view_config();
    const Value* primary = view.find_string("sort_primary");
    const Value* secondary = view.find_string("sort_secondary");
    const Value* separate = view.find_string("separate_complete");
    // Missing or non-string sort settings become empty names, and a missing separate_complete
    // reads as false.
    sorted_ids_ = sort_torrent_ids(curstate_, primary && primary->is_string() ? primary->as_string() : "",
                                   secondary && secondary->is_string() ? secondary->as_string() : "",
                                   separate && separate->is_bool() && separate->as_bool());
}

bool TorrentView::set_torrent_filter(std::string_view state)
{
    // "All" removes the filter; any other name becomes a state filter, {"state": [name]}, sent
    // with the next request.
    if (state == "All") {
        curr_filter_.reset();
        filter_dict_ = Map{};
    } else {
        curr_filter_ = std::string(state);
        filter_dict_ = Map{{"state", List{Value(state)}}};
    }
    // Set before the request so the refresh after the answer puts the selection on the first row.
    torrentlist_.set_go_top();
    update(true).on_error(
        [](const Failure& failure) { logger().warning("Could not filter the torrents: {}", failure.message()); });
    return true;
}

std::optional<std::string> TorrentView::current_torrent_id() const
{
    // The selection can point past the ids when no rows have been sorted yet.
    if (!cursel_ || *cursel_ >= static_cast<int>(sorted_ids_.size())) return std::nullopt;
    return sorted_ids_[static_cast<std::size_t>(*cursel_)];
}

// Ids come in the order the rows were marked, not in row order; rows outside the list are skipped.
std::vector<std::string> TorrentView::selected_torrent_ids() const
{
    std::vector<std::string> ids;
    for (int row : marked_)
        if (row >= 0 && row < static_cast<int>(sorted_ids_.size())) ids.push_back(sorted_ids_[row]);
    return ids;
}

void TorrentView::clear_marked()
{
    marked_.clear();
    last_mark_.reset();
}

// Toggles the row's mark. Unmarking clears the last mark even when another row was marked last.
void TorrentView::mark_unmark(int index)
{
    if (auto found = std::find(marked_.begin(), marked_.end(), index); found != marked_.end()) {
        marked_.erase(found);
        last_mark_.reset();
    } else {
        marked_.push_back(index);
        last_mark_ = index;
    }
}

// Rows already marked are not added twice, and the last mark is set as given even when it is not
// in the list.
void TorrentView::add_marked(const std::vector<int>& indices, std::optional<int> last)
{
    for (int index : indices)
        if (std::find(marked_.begin(), marked_.end(), index) == marked_.end()) marked_.push_back(index);
    last_mark_ = last;
}

// A row that is already marked leaves the marks and the last mark untouched and answers false, so
// a caller can tell whether it added the mark.
bool TorrentView::update_marked(int index, bool set_last_mark, bool clear)
{
    if (std::find(marked_.begin(), marked_.end(), index) != marked_.end()) return false;
    if (clear) clear_marked();
    marked_.push_back(index);
    if (set_last_mark) last_mark_ = index;
    return true;
}

void TorrentView::set_marked(std::vector<int> marked)
{
    // Before the first answer the count is negative, so max(..., 0) drops every given row.
    std::erase_if(marked, [this](int row) { return row < 0 || row >= std::max(numtorrents_, 0); });
    marked_ = std::move(marked);
}

void TorrentView::on_config_changed()
{
    // First adds each default column missing from the settings, saving only when one was added.
    Map& view = view_config();
    Value& columns_value = view["columns"];
    if (!columns_value.is_map()) columns_value = Map{};
    Map& columns = columns_value.as_map();
    bool added = false;
    for (const auto& [key, entry] : default_columns()) {
        if (columns.contains(key)) continue;
        columns[key] = entry;
        added = true;
    }
    if (added) config_.save();

    struct Shown {
        std::string name;
        std::int64_t order;
    };
    std::vector<Shown> shown;
    // A column is shown only when it is known and its "visible" is true; a missing "order" counts
    // as 0.
    for (const auto& [key, entry] : columns) {
        if (!key.is_string() || !entry.is_map() || !find_console_column(key.as_string())) continue;
        const Value* visible = entry.as_map().find_string("visible");
        const Value* order = entry.as_map().find_string("order");
        if (!visible || !visible->is_bool() || !visible->as_bool()) continue;
        shown.push_back({key.as_string(), order && order->is_int() ? order->as_int() : 0});
    }
    // Stable, so columns with the same order keep the settings' iteration order.
    std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.order < b.order; });
    cols_to_show_.clear();
    for (auto& column : shown) cols_to_show_.push_back(std::move(column.name));

    status_fields_ = get_required_fields(cols_to_show_);
    auto add_field = [this](const std::string& key) {
        if (!contains(status_fields_, key)) status_fields_.push_back(key);
    };
    // Always asked for, whatever the shown columns: state for row colours, name for the name list,
    // queue for the base sort and progress for separate_complete.
    for (const char* key : {"state", "name", "queue", "progress"}) add_field(key);
    // The sort keys of hidden sort columns are asked for too, so that the
    // order does not depend on which columns are shown.
    for (const char* setting : {"sort_primary", "sort_secondary"}) {
        const Value* column = view.find_string(setting);
        if (!column || !column->is_string() || !find_console_column(column->as_string())) continue;
        for (const auto& key : get_required_fields(std::vector<std::string>{column->as_string()})) add_field(key);
    }
    // The new column list needs new widths and a new header.
    update_columns();
}

void TorrentView::update_columns()
{
    const Value* columns = view_config().find_string("columns");
    std::vector<int> configured;
    for (const auto& name : cols_to_show_) {
        const Value* entry = columns && columns->is_map() ? columns->as_map().find_string(name) : nullptr;
        const Value* width = entry && entry->is_map() ? entry->as_map().find_string("width") : nullptr;
        // A column without an integer width gets -1 and shares the room left by the others.
        configured.push_back(width && width->is_int() ? static_cast<int>(width->as_int()) : -1);
    }
    // One width per shown column, so column_widths_ and cols_to_show_ stay the same length.
    column_widths_ = compute_column_widths(configured, torrentlist_.torrentview_columns());

    const Value* primary = view_config().find_string("sort_primary");
    const std::string sort_primary = primary && primary->is_string() ? primary->as_string() : "";
    column_string_ = "{!header!}";
    for (std::size_t i = 0; i < cols_to_show_.size(); ++i) {
        const int width = column_widths_[i];
        // Never null: on_config_changed keeps only columns find_console_column knows.
        std::string text(find_console_column(cols_to_show_[i])->name);
        // A name too wide is cut to width - 1 characters and padded back: "Download Speed" in
        // width 10 becomes its first 9 characters and a space.
        if (strwidth(text) > width) text = char_substr(text, 0, static_cast<std::size_t>(std::max(width - 1, 0)));
        text = pad_string(text, width);
        // The sort column's title is highlighted and the header colour restored after it; when it
        // is the last column, its text loses its final character and no restore follows.
        if (cols_to_show_[i] == sort_primary) {
            if (i + 1 == cols_to_show_.size())
                text = "{!black,green,bold!}" + char_substr(text, 0, std::max<std::size_t>(char_count(text), 1) - 1);
            else
                text = "{!black,green,bold!}" + text + "{!header!}";
        }
        column_string_ += text;
    }
}

// Built once per row and state: a hit returns the cached text, a miss formats the shown columns
// into fixed-width cells and stores the text together with the row's state.
std::string TorrentView::row_text(int index)
{
    if (auto cached = cached_rows_.find(index); cached != cached_rows_.end()) return cached->second.first;
    const std::string& id = sorted_ids_[static_cast<std::size_t>(index)];
    const Value* status = curstate_.find_string(id);
    static const Map empty;
    const Map& status_map = status && status->is_map() ? status->as_map() : empty;
    std::vector<std::string> cells;
    for (const auto& column : cols_to_show_) {
        try {
            cells.push_back(get_column_value(column, status_map));
        } catch (const std::exception&) {
            // The daemon answered without a key this column needs.
            cells.emplace_back();
        }
    }
    const Value& state = status_value(curstate_, id, "state");
    // The formatted row is escaped, so text from the daemon is not read as markup when the colour
    // tag is put in front of it.
    std::string text = escape_markup(format_row(cells, column_widths_));
    // The state is cached with the text because update_torrents picks the row's colour from it.
    cached_rows_[index] = {text, state.is_string() ? state.as_string() : std::string()};
    return text;
}

void TorrentView::update_torrents(const ChangedRows& changed_rows)
{
    WINDOW* window = torrentlist_.torrentview_window();
    if (!window) return;
    // A negative count means the daemon has not answered yet.
    if (numtorrents_ < 0) {
        torrentlist_.add_string(TorrentList::table_row(1), "Waiting for torrents from core...", window);
        return;
    }
    if (numtorrents_ == 0) {
        // Screen row 3 is the second table row, just below the header.
        torrentlist_.add_string(TorrentList::table_row(3),
                                "{!info!}" + centered("No torrents match filter", torrentlist_.torrentview_columns()),
                                window);
        return;
    }
    // Example: 40 terminal rows give 37 table rows, so with an offset of 10 rows 10 to 46 are
    // visible.
    const int last_visible = curoff_ + torrent_rows() - 1;
    std::vector<int> rows;
    // Changed rows above the offset are skipped, and the scan stops at the first row past the
    // window or the list.
    if (changed_rows && !changed_rows->empty()) {
        for (int row : *changed_rows) {
            if (row < curoff_) continue;
            if (row > last_visible || row >= numtorrents_) break;
            rows.push_back(row);
        }
    } else {
        for (int row = curoff_; row <= last_visible && row < numtorrents_; ++row) rows.push_back(row);
    }
    DrawOptions options;
    options.trim = "";
    for (int row : rows) {
        const std::string text = row_text(row);
        const std::string& state = cached_rows_[row].second;
        RowColors colors;
        const bool marked = std::find(marked_.begin(), marked_.end(), row) != marked_.end();
        // Marked rows get a bold blue background, and the selected row a white one with blue text
        // when it is also marked.
        if (marked) {
            colors.bg = "blue";
            colors.attr = "bold";
        }
        if (cursel_ && row == *cursel_) {
            colors.bg = "white";
            colors.fg = marked ? "blue" : "black";
            colors.attr = "bold";
        }
        // The state colour comes after the selection's colours, so a selected seeding row gets a
        // white background with cyan text.
        if (auto color = state_fg_color(state)) colors.fg = std::string(*color);
        // The minor mode has the last word, for example to highlight search matches.
        if (MinorMode* mode = torrentlist_.minor_mode()) mode->update_colors(row, colors);
        // With an offset of 10, row 12 goes to screen row 4, which is window row 3.
        torrentlist_.add_string(TorrentList::table_row(row - curoff_ + 2), row_color_tag(colors) + text, window,
                                options);
    }
}

int TorrentView::torrent_rows() const
{
    // The terminal's rows minus the top bar, the header and the bottom bar, and at least 1.
    return std::max(torrentlist_.rows() - 3, 1);
}

void TorrentView::set_cursel(int index)
{
    // Without rows there is nothing to select.
    if (numtorrents_ <= 0) return;
    cursel_ = std::clamp(index, 0, numtorrents_ - 1);
}

void TorrentView::set_curoff(int offset)
{
    // Only the lower bound is enforced here; update_state keeps the offset at or below the
    // selection.
    curoff_ = std::max(offset, 0);
}

void TorrentView::go_top()
{
    curoff_ = 0;
    if (numtorrents_ > 0)
        cursel_ = 0;
    else
        cursel_.reset();
}

// Answers the two rows to redraw, or none for a full redraw when the view scrolled. With the
// selection on 5 and an offset of 3, moving 1 gives {5, 4}; moving 3 puts the selection on 2, the
// offset follows to 2 and the answer is none.
TorrentView::ChangedRows TorrentView::move_selection_up(int n)
{
    if (!cursel_) return std::vector<int>{};
    const int previous = *cursel_;
    const int previous_off = curoff_;
    cursel_ = std::max(previous - n, 0);
    if (*cursel_ < curoff_) curoff_ = *cursel_;
    if (curoff_ != previous_off) return std::nullopt;
    return std::vector<int>{previous, *cursel_};
}

// With 37 table rows, an offset of 0 and the selection on 36, moving 1 puts it on 37, the offset
// becomes 1 and the answer is none for a full redraw.
TorrentView::ChangedRows TorrentView::move_selection_down(int n)
{
    if (!cursel_) return std::vector<int>{};
    const int previous = *cursel_;
    const int previous_off = curoff_;
    cursel_ = std::min(previous + n, numtorrents_ - 1);
    if (*cursel_ > curoff_ + torrent_rows() - 1) curoff_ = *cursel_ - torrent_rows() + 1;
    if (curoff_ != previous_off) return std::nullopt;
    return std::vector<int>{previous, *cursel_};
}

TorrentView::ChangedRows TorrentView::take_changed_rows()
{
    // Hands the rows over and clears them, so a later key does not reuse them.
    return std::exchange(changed_rows_, std::nullopt);
}

// Moves the primary sort to the next or previous shown column, stopping at the ends. When the
// current sort column is not shown, '>' picks the last column and '<' the first. The setting is
// saved and the header rebuilt; the rows themselves are reordered by update_state's sort when the
// next status answer arrives.
void TorrentView::change_sort_column(bool next)
{
    if (cols_to_show_.empty()) return;
    Map& view = view_config();
    const Value* primary = view.find_string("sort_primary");
    const auto found = std::find(cols_to_show_.begin(), cols_to_show_.end(),
                                 primary && primary->is_string() ? primary->as_string() : std::string());
    const int count = static_cast<int>(cols_to_show_.size());
    int index = found != cols_to_show_.end() ? static_cast<int>(found - cols_to_show_.begin()) : (next ? count : -1);
    index = std::clamp(index + (next ? 1 : -1), 0, count - 1);
    view["sort_primary"] = cols_to_show_[static_cast<std::size_t>(index)];
    config_.save();
    on_config_changed();
}

// Needs a selected row. The popup acts on all marked rows, the selected one included; when it
// closes, only a mark that Enter itself added is taken back, provided the list still exists.
ReadState TorrentView::handle_enter()
{
    const int row = *cursel_;
    const bool added = update_marked(row);
    const CursesStdIO::Lifetime alive = torrentlist_.lifetime();
    torrent_actions_popup(torrentlist_, selected_torrent_ids(), true, std::nullopt, [this, alive, row, added] {
        if (!added || !alive) return;
        // Only the mark Enter added is taken back; the user's own stay.
        std::erase(marked_, row);
        if (last_mark_ == row) last_mark_.reset();
    });
    return ReadState::READ;
}

ReadState TorrentView::handle_read(int c)
{
    // Keys that set no rows leave none, which makes TorrentList redraw the whole table.
    changed_rows_.reset();
    // Page keys move half a screen: 37 table rows give 18.
    const int half = torrent_rows() / 2;
    // Keys that need a selected row do nothing on an empty list.
    const bool have_rows = cursel_.has_value() && numtorrents_ > 0;
    switch (c) {
        case KEY_UP:
            if (have_rows && *cursel_ > 0) changed_rows_ = move_selection_up(1);
            return ReadState::READ;
        case 'k':
            if (have_rows) changed_rows_ = move_selection_up(1);
            return ReadState::READ;
        case KEY_DOWN:
        case 'j':
            if (have_rows) changed_rows_ = move_selection_down(1);
            return ReadState::READ;
        case KEY_PPAGE:
            if (have_rows) changed_rows_ = move_selection_up(half);
            return ReadState::READ;
        case KEY_NPAGE:
            if (have_rows) changed_rows_ = move_selection_down(half);
            return ReadState::READ;
        case KEY_HOME:
            // Moves up by the selection's own row number, which lands on row 0.
            if (have_rows) changed_rows_ = move_selection_up(*cursel_);
            return ReadState::READ;
        case KEY_END:
            if (have_rows) changed_rows_ = move_selection_down(numtorrents_ - 1 - *cursel_);
            return ReadState::READ;
        case KEY_DC:
            if (have_rows) {
                // Unlike Enter, the mark added here stays after the remove dialog.
                update_marked(*cursel_);
                show_remove_dialog(actions_screen(torrentlist_), selected_torrent_ids());
            }
            return ReadState::READ;
        case KEY_ENTER:
        case KEY_ENTER2:
            if (have_rows) return handle_enter();
            return ReadState::READ;
        case 'm':
            if (have_rows) {
                mark_unmark(*cursel_);
                changed_rows_ = std::vector<int>{*cursel_};
            }
            return ReadState::READ;
        case 'M':
            if (!have_rows) return ReadState::READ;
            if (last_mark_) {
                std::vector<int> range;
                // From the last mark to the selection. With the last mark on 2 and the selection
                // on 6, rows 2 to 6 are marked; with the last mark on 8 and the selection on 3,
                // rows 3 to 7 are (8 is marked already). The selection becomes the last mark.
                if (*last_mark_ > *cursel_)
                    for (int row = *cursel_; row < *last_mark_; ++row) range.push_back(row);
                else
                    for (int row = *last_mark_; row <= *cursel_; ++row) range.push_back(row);
                add_marked(range, *cursel_);
            } else {
                // Without a last mark, 'M' toggles the selected row like 'm'.
                mark_unmark(*cursel_);
            }
            return ReadState::READ;
        case 'c':
            clear_marked();
            return ReadState::READ;
        case 'o':
            if (!have_rows) return ReadState::READ;
            // With no marks the selected row alone is used; with marks, only the marked rows are
            // used and the selected row is not added.
            if (marked_.empty())
                mark_unmark(*cursel_);
            else
                last_mark_.reset();
            torrent_actions_popup(torrentlist_, selected_torrent_ids(), false, Action::torrent_options);
            return ReadState::READ;
        case '>':
        case '<':
            change_sort_column(c == '>');
            return ReadState::READ;
        default:
            // Ignored keys go on to TorrentList's own screen keys.
            return ReadState::IGNORED;
    }
}

}  // namespace ostrel::console
