/*
 * Shows one torrent's details on the console: a header of status fields above a collapsible file
 * tree, in which files can be marked, given priorities and renamed. update() asks the session
 * proxy for the torrent's status. set_state builds the file tree once per torrent id, and later
 * statuses only update its progress and priority values. refresh() redraws everything from that
 * cached state. handle_key drives scrolling, marks and popups. The priority and rename popups send
 * daemon calls without waiting; the daemon's rename and remove events then adjust the tree or
 * leave the screen. set_torrent_id drops all cached state, so the next status rebuilds the tree.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/torrent_detail.hpp"

#include <curses.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "ostrel/files/config.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/text/split.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_actions.hpp"
#include "ostrel/ui/console/torrent_columns.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.torrent_detail");

// Share of the screen width given to the help popup; handle_key passes it along with 0.75.
constexpr double HELP_WIDTH = 0.75;
// Sum of the Size, Progress and Priority widths (15 + 15 + 20); the filename column gets whatever
// remains.
constexpr int FIXED_COLUMNS_WIDTH = 50;
// The -1 for the filename column is never used as a width; detail_column_widths replaces it.
const std::vector<int> COLUMN_WIDTHS = {-1, 15, 15, 20};
const std::vector<std::string> COLUMN_NAMES = {"Filename", "Size", "Progress", "Priority"};

// The priority menu's lines: name, text, colour, value.
struct PriorityLine {
    std::string_view name;
    std::string_view text;
    std::optional<std::string> foreground;
    // Priority number sent to the daemon for this line: 0, 1, 4 or 7.
    int value;
};
// Built once as a function-local static and shared by every priority menu.
const std::vector<PriorityLine>& priority_lines()
{
    static const std::vector<PriorityLine> lines = {
        {"skip_priority", "_Skip", "red", 0},
        {"low_priority", "_Low", "yellow", 1},
        {"normal_priority", "_Normal", std::nullopt, 4},
        {"high_priority", "_High", "green", 7},
    };
    return lines;
}

// Maps a priority to the colour used by draw_files: 0 is red, 1 to 3 yellow, 5 to 7 green.
// Anything else is white, including 4 (normal) and any value outside 0 to 7.
std::string_view priority_foreground(int priority)
{
    if (priority == 0) return "red";
    if (priority >= 1 && priority <= 3) return "yellow";
    if (priority >= 5 && priority <= 7) return "green";
    return "white";
}

// Last non-empty segment of a path, so "a/b/" gives "b". A path with no segments, such as "" or
// "/", is returned as it is.
std::string last_part(std::string_view path)
{
    const std::vector<std::string> parts = split_nonempty(path, '/');
    return parts.empty() ? std::string(path) : parts.back();
}

// The folder part of a path, "" at the top level.
std::string parent_path(std::string_view path)
{
    // "a/b/c.txt" gives "a/b" and "c.txt" gives "". A trailing slash counts, so "a/b/" gives
    // "a/b"; the folder rename trims slashes first for that reason.
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string trim_slashes(std::string_view path)
{
    // Lets parent_path treat a folder path such as "top/sub/" as "top/sub", giving "top".
    return std::string(strip_chars(path, "/"));
}

// Returns 0.0 when the key is absent or not a number, so a missing field shows as zero instead of
// failing.
double number_of(const Map& state, std::string_view key)
{
    const Value* value = state.find_string(key);
    return value && value->is_number() ? value->as_float() : 0.0;
}

// Returns an empty string when the key is absent or not a string.
std::string text_of(const Map& state, std::string_view key)
{
    const Value* value = state.find_string(key);
    return value && value->is_string() ? value->as_string() : std::string();
}

// Reads a per-file list from the status. A missing key gives an empty vector.
template <class T>
std::vector<T> number_list(const Map& state, std::string_view key)
{
    std::vector<T> out;
    const Value* value = state.find_string(key);
    if (!value || !value->is_list()) return out;
    for (const Value& item : value->as_list()) {
        // Doubles accept any number, while other types accept only ints. A wrong-typed item
        // becomes zero, not skipped, so each position still matches its file index.
        if constexpr (std::is_same_v<T, double>)
            out.push_back(item.is_number() ? item.as_float() : 0.0);
        else
            out.push_back(item.is_int() ? static_cast<T>(item.as_int()) : T{});
    }
    return out;
}

// Formats a status column through the shared column table.
std::string field(std::string_view column, const Map& state)
{
    try {
        return get_column_value(column, state);
    } catch (const std::exception&) {
        // An older daemon may lack a key; the row shows no value.
        return "";
    }
}

// Falls back to the raw key as the title when no console column has that name.
std::string title_of(std::string_view column)
{
    const ConsoleColumn* found = find_console_column(column);
    return found ? std::string(found->name) : std::string(column);
}

// Only the value is escaped, so braces in a torrent name or path show literally and are not read
// as colour tags.
std::string info_row(std::string_view column, const Map& state)
{
    return "{!info!}" + title_of(column) + ": {!input!}" + escape_markup(field(column, state));
}

// Expects the popup data to map each input name to a map with a string "value". Any other shape
// yields "".
std::string value_of_form(const PopupResult& result, std::string_view name)
{
    if (!result.data.is_map()) return "";
    const Value* input = result.data.as_map().find_string(name);
    const Value* value = input && input->is_map() ? input->as_map().find_string("value") : nullptr;
    return value && value->is_string() ? value->as_string() : "";
}

// Daemon calls of this screen are not waited for: their effect shows when
// the daemon's events and the next status arrive.
void send_call(const std::string& method, List args)
{
    // Success is ignored; a failure is only logged with the method name.
    ui::client()
        .call(method, std::move(args))
        .add_callbacks(
            [](const Value&) {},
            [method](const Failure& failure) { logger().warning("{} failed: {}", method, failure.message()); });
}

}  // namespace

// For 120 columns this gives {70, 15, 15, 20}: the filename column takes 120 - 50.
std::vector<int> detail_column_widths(int cols)
{
    // Narrower than 50 columns, all four columns share the width equally; 40 columns gives 10
    // each.
    if (FIXED_COLUMNS_WIDTH > cols) return std::vector<int>(COLUMN_WIDTHS.size(), cols / 4);
    std::vector<int> widths = COLUMN_WIDTHS;
    widths[0] = cols - FIXED_COLUMNS_WIDTH;
    return widths;
}

std::string torrent_detail_help_text()
{
    struct KeyLine {
        std::string_view key;
        std::string_view text;
    };
    static const std::vector<KeyLine> keys = {
        {"'h'", "Show this help"},
        {"'a'",
         "Show torrent actions popup. Here you can do things like pause/resume, recheck, set torrent "
         "options and so on."},
        {"'r'",
         "Rename currently highlighted folder or a file. You can't rename multiple files at once so you "
         "need to first clear your selection with {!info!}'c'{!normal!}"},
        {"'m'", "Mark or unmark a file or a folder"},
        {"'c'", "Un-mark all files"},
        {"Space", "Expand/Collapse currently selected folder"},
        {"Enter", "Show priority popup in which you can set the download priority of selected files and folders."},
        {"Left Arrow", "Go back to torrent overview."},
    };
    std::string text =
        "This screen shows detailed information about a torrent, and also the information about the individual "
        "files in the torrent.\n\n"
        "You can navigate the file list with the Up/Down arrows and use space to collapse/expand the file "
        "tree.\n\n"
        "All popup windows can be closed/canceled by hitting the Esc key (you might need to wait a second for an "
        "Esc to register)\n\n"
        "The actions you can perform and the keys to perform them are as follows:\n\n";
    // Each key is drawn in the info colour, and its description in normal text.
    for (const KeyLine& line : keys)
        text += "{!info!}" + std::string(line.key) + "{!normal!} - " + std::string(line.text) + "\n";
    return text;
}

// --- the screen --------------------------------------------------------------

TorrentDetail::TorrentDetail(CursesScreen& screen, BaseMode& parent_mode, Config& config, std::string encoding,
                             ConsoleUI* console, ui::SessionProxy* session_proxy)
    : BaseMode(screen, parent_mode.statusbars(), std::move(encoding), false, std::string(COMPONENT_NAME),
               {"SessionProxy"}),
      parent_mode_(parent_mode),
      config_(config),
      console_(console),
      session_proxy_(session_proxy)
{
    // Registers the handler with the client and keeps the same handler object, so the destructor
    // can deregister exactly what was registered. The handler captures this and must not outlive
    // the screen.
    const auto add = [this](std::string event, void (TorrentDetail::*method)(const List&)) {
        ui::EventHandler handler = ui::make_event_handler([this, method](const List& args) { (this->*method)(args); });
        ui::client().register_event_handler(event, handler);
        handlers_.emplace_back(std::move(event), std::move(handler));
    };
    add("TorrentFileRenamedEvent", &TorrentDetail::on_file_renamed);
    add("TorrentFolderRenamedEvent", &TorrentDetail::on_folder_renamed);
    add("TorrentRemovedEvent", &TorrentDetail::on_torrent_removed);
    // Recomputed in on_resize whenever the terminal width changes.
    column_widths_ = detail_column_widths(cols());
    safe_curs_set(Curser::INVISIBLE);
    // No state exists yet, so this first draw shows the waiting or not-connected line.
    refresh();
}

TorrentDetail::~TorrentDetail()
{
    // Deregisters every handler added in the constructor, so no event reaches this object after it
    // is destroyed.
    for (const auto& [event, handler] : handlers_) ui::client().deregister_event_handler(event, handler);
}

const std::vector<std::string>& TorrentDetail::status_keys()
{
    // Fields requested on each update. file_progress and file_priorities feed the file tree and
    // are removed from the stored state in set_state.
    static const std::vector<std::string> keys = {"files",
                                                  "name",
                                                  "state",
                                                  "download_payload_rate",
                                                  "upload_payload_rate",
                                                  "progress",
                                                  "eta",
                                                  "all_time_download",
                                                  "total_uploaded",
                                                  "ratio",
                                                  "num_seeds",
                                                  "total_seeds",
                                                  "num_peers",
                                                  "total_peers",
                                                  "active_time",
                                                  "seeding_time",
                                                  "time_added",
                                                  "distributed_copies",
                                                  "num_pieces",
                                                  "piece_length",
                                                  "download_location",
                                                  "file_progress",
                                                  "file_priorities",
                                                  "message",
                                                  "total_wanted",
                                                  "tracker_host",
                                                  "owner",
                                                  "seed_rank",
                                                  "last_seen_complete",
                                                  "completed_time",
                                                  "time_since_transfer",
                                                  "super_seeding"};
    return keys;
}

bool TorrentDetail::is_active() const
{
    // With a console, asks it whether this is the active mode. Otherwise compares the screen's
    // current input reader with this object.
    if (console_) return console_->is_active_mode(*this);
    return screen().reader() == static_cast<const CursesStdIO*>(this);
}

// A given id first replaces the shown torrent and redraws with its state cleared. The returned
// pending resolves once the status answer or failure arrives. It is ready at once when there is no
// id, no connection or no proxy.
Pending<void> TorrentDetail::update(std::optional<std::string> torrent_id)
{
    if (torrent_id) {
        set_torrent_id(std::move(torrent_id));
        refresh();
    }
    if (!torrentid_ || !ui::client().connected()) return make_ready();
    ui::SessionProxy* const proxy = session_proxy_;
    if (!proxy) return make_ready();
    // Copied so the callback can compare against the id as it was when the request was sent.
    const std::string asked = *torrentid_;
    // The callback reads members only while this token says the screen still exists.
    const Lifetime alive = lifetime();
    Pending<void> done;
    proxy->get_torrent_status(asked, status_keys())
        .add_callbacks(
            [this, alive, asked, done](const Map& state) mutable {
                // An answer for a torrent no longer shown is dropped.
                if (alive && torrentid_ == asked) set_state(state);
                // Resolved on every path, including dropped answers, so nothing waiting on
                // update() hangs.
                done.resolve();
            },
            [done](const Failure& failure) mutable {
                logger().debug("Torrent status request failed: {}", failure.describe());
                done.resolve();
            });
    return done;
}

Pending<void> TorrentDetail::update()
{
    return update(std::nullopt);
}

Pending<void> TorrentDetail::start()
{
    return update(std::nullopt);
}

Pending<void> TorrentDetail::pause()
{
    // With the id cleared, status answers still in flight no longer match and are dropped.
    set_torrent_id(std::nullopt);
    return BaseMode::pause();
}

// Marks survive when the id is nullopt or names the torrent they belong to, so pausing and
// returning to the same torrent keeps them. The scroll position resets only when the id changes.
void TorrentDetail::set_torrent_id(std::optional<std::string> torrent_id)
{
    if (torrent_id && torrent_id != marks_torrent_) {
        marked_files_.clear();
        marked_.clear();
        marks_torrent_ = torrent_id;
    }
    if (torrent_id != torrentid_) {
        current_file_idx_ = 0;
        file_off_ = 0;
    }
    torrentid_ = std::move(torrent_id);
    // Always dropped, even for the same id, so the next status rebuilds the tree and separator
    // from scratch.
    torrent_state_.reset();
    file_list_.reset();
    file_dict_.clear();
    full_names_.clear();
    last_priorities_.clear();
    files_sep_.clear();
}

// The first status after a reset builds the tree; every status then refreshes progress texts and
// file priorities.
void TorrentDetail::set_state(Map state)
{
    const std::vector<TorrentFile> files = torrent_files(state);
    // Full paths are rewritten from every status, which also picks up renames made on the daemon.
    for (const TorrentFile& file : files) full_names_[file.index] = file.path;
    const std::vector<double> progress = number_list<double>(state, "file_progress");
    const std::vector<int> priorities = number_list<int>(state, "file_priorities");
    // An empty priority list keeps the previous one, which send_priorities still needs for files
    // missing from the tree.
    if (!priorities.empty()) last_priorities_ = priorities;

    bool need_prio_update = false;
    // When the status lists no files, file_list_ stays empty and this branch runs again on the
    // next status.
    if (!file_list_) {
        const std::string text = files.empty() ? std::string("Files (File list unknown)")
                                               : "Files (torrent has " + std::to_string(files.size()) + " files)";
        files_sep_ =
            "{!green,black,bold,underline!}" + pad_string(text, (cols() + strwidth(text)) / 2, " ", PadSide::LEFT);
        if (!files.empty()) {
            file_list_ = build_file_tree(files, progress, priorities);
            file_dict_.clear();
            index_entries(*file_list_, file_dict_);
            need_prio_update = true;
            // Marks kept across set_torrent_id are file indices only; the folder counts in marked_
            // must be rebuilt against the new tree.
            recount_marks();
        }
    }
    if (file_list_) {
        update_progress_texts(*file_list_, progress);
        for (auto& [index, entry] : file_dict_) {
            if (entry->is_folder()) continue;
            // A file with no priority at its index keeps its current value.
            const std::optional<int> priority = at_index(priorities, index);
            if (priority && *priority != entry->priority) {
                entry->priority = *priority;
                need_prio_update = true;
            }
        }
        // Folder priorities come from their children, so they are recomputed only when some file
        // changed.
        if (need_prio_update) update_folder_priorities(*file_list_);
    }
    // The per-file lists now live in the tree; the stored state keeps the other fields for the
    // header.
    state.erase("file_progress");
    state.erase("file_priorities");
    torrent_state_ = std::move(state);
    refresh();
}

// Does nothing without a console; a failed mode switch is logged and the screen stays.
void TorrentDetail::back_to_overview()
{
    if (console_) {
        try {
            console_->set_mode(parent_mode_.mode_name());
        } catch (const std::runtime_error& error) {
            logger().warning("Cannot go back to the torrent list: {}", error.what());
        }
    }
}

// Returns nullptr when no entry of the current tree has that index.
FileEntry* TorrentDetail::entry(int index)
{
    const auto found = file_dict_.find(index);
    return found == file_dict_.end() ? nullptr : found->second;
}

// Also clamps current_file_idx_ into the visible rows. After collapsing a folder, an index of 12
// with 5 rows left becomes 4.
FileEntry* TorrentDetail::current_entry()
{
    if (!file_list_) return nullptr;
    const std::vector<VisibleRow> rows = visible_rows(*file_list_);
    if (rows.empty()) return nullptr;
    current_file_idx_ = std::clamp(current_file_idx_, 0, static_cast<int>(rows.size()) - 1);
    return rows[static_cast<std::size_t>(current_file_idx_)].entry;
}

// --- marks -------------------------------------------------------------------

void TorrentDetail::set_marked(FileEntry& target, bool mark)
{
    // A folder target marks or unmarks every file beneath it. The set makes repeated marks
    // harmless.
    for_each_file(target, [&](FileEntry& file) {
        if (mark)
            marked_files_.insert(file.index);
        else
            marked_files_.erase(file.index);
    });
    recount_marks();
}

// Rebuilds marked_ as entry index mapped to the number of marked files at or below it. A file
// counts as 1, and a folder with 3 of its 5 files marked gets 3. Folders with no marked files are
// left out.
void TorrentDetail::recount_marks()
{
    marked_.clear();
    if (!file_list_) {
        // Without a tree, only the marked file indices can be listed, each with 1.
        for (const int index : marked_files_) marked_[index] = 1;
        return;
    }
    const std::function<int(FileEntry&)> count = [&](FileEntry& entry) {
        if (!entry.is_folder()) {
            const bool marked = marked_files_.count(entry.index) > 0;
            if (marked) marked_[entry.index] = 1;
            return marked ? 1 : 0;
        }
        int below = 0;
        // Recurses through subfolders, so a folder's count includes files at every depth.
        for (FileEntry& child : entry.children) below += count(child);
        if (below > 0) marked_[entry.index] = below;
        return below;
    };
    for (FileEntry& entry : *file_list_) count(entry);
}

void TorrentDetail::toggle_mark(int index)
{
    FileEntry* target = entry(index);
    if (!target) return;
    // Anything already in marked_, including a partly marked folder, is fully unmarked; anything
    // else is fully marked.
    set_marked(*target, marked_.count(index) == 0);
}

void TorrentDetail::clear_marks()
{
    marked_files_.clear();
    marked_.clear();
}

// --- drawing -----------------------------------------------------------------

void TorrentDetail::on_resize(int rows, int cols)
{
    BaseMode::on_resize(rows, cols);
    column_widths_ = detail_column_widths(cols);
    // An open popup is resized too before the redraw.
    if (Popup* top = popup()) top->handle_resize();
    refresh();
}

// Requires torrent_state_ to be set; refresh calls it only then. Each line moves the row by what
// add_string reports, or by one.
void TorrentDetail::render_header(int row)
{
    const Map& state = *torrent_state_;
    const auto draw = [&](const std::string& text) { row = add_string(row, text).value_or(row + 1); };

    draw(info_row("name", state));
    draw(info_row("state", state));

    const double down_rate = number_of(state, "download_payload_rate");
    const double up_rate = number_of(state, "upload_payload_rate");
    // The download and upload titles use the downloading colour while data is coming in, otherwise
    // the info colour.
    const std::string rate_color(down_rate > 0 ? state_color(torrent_state::DOWNLOADING)
                                               : std::string_view("{!info!}"));

    std::string downloaded = rate_color + title_of("downloaded") + ": {!input!}" + field("downloaded", state);
    // progress is compared as a percentage; the wanted total is shown only before completion.
    if (number_of(state, "progress") != 100.0) downloaded += "/" + fsize(number_of(state, "total_wanted"));
    if (down_rate > 0) downloaded += " {!yellow!}@ " + rate_color + fsize(down_rate) + " " + info_row("eta", state);
    draw(downloaded);

    std::string uploaded = rate_color + title_of("uploaded") + ": {!input!}" + field("uploaded", state);
    if (up_rate > 0) uploaded += " {!yellow!}@ " + std::string(state_color(torrent_state::SEEDING)) + fsize(up_rate);
    draw(uploaded + " " + info_row("ratio", state));

    const auto counts = [&](std::string_view column, std::string_view color, std::string_view num,
                            std::string_view total) {
        return "{!info!}" + title_of(column) + ":" + std::string(color) + " " +
               std::to_string(static_cast<std::int64_t>(number_of(state, num))) + " {!input!}(" +
               std::to_string(static_cast<std::int64_t>(number_of(state, total))) + ")";
    };
    draw(counts("seeds", "{!green!}", "num_seeds", "total_seeds"));
    draw(counts("peers", "{!red!}", "num_peers", "total_peers"));

    const std::string message = text_of(state, "message");
    draw("{!info!}" + title_of("tracker") + ": {!magenta!}" + escape_markup(text_of(state, "tracker_host")) +
         "{!input!} says \"" + (message == "OK" ? "{!green!}" : "{!red!}") + escape_markup(message) + "{!input!}\"");

    draw("{!info!}" + title_of("pieces") + ": {!yellow!}" +
         std::to_string(static_cast<std::int64_t>(number_of(state, "num_pieces"))) + " {!input!}x {!yellow!}" +
         fsize(number_of(state, "piece_length")));

    draw(info_row("time_added", state));
    draw(info_row("active_time", state));
    // Seeding time is shown only when it is non-zero.
    if (number_of(state, "seeding_time") != 0) draw(info_row("seeding_time", state));
    draw(info_row("download_location", state));
    draw(info_row("seed_rank", state));
    draw(info_row("super_seeding", state));
    draw(info_row("last_seen_complete", state));
    draw(info_row("time_since_transfer", state));
    // Owner is shown only when the daemon reports one.
    if (!text_of(state, "owner").empty()) draw(info_row("owner", state));
    // Tells refresh where the header ended, so the file listing can start below it.
    listing_start_ = row;
}

// Draws visible rows from file_off_ onward and returns the row after the last one drawn.
// more_to_draw_ records whether rows were cut off.
int TorrentDetail::draw_files(int row)
{
    more_to_draw_ = false;
    // Also clamps current_file_idx_ before it is compared below.
    if (!current_entry()) return row;
    const std::vector<VisibleRow> rows = visible_rows(*file_list_);
    DrawOptions options;
    options.trim = "";
    const int last_row = this->rows() - 1;
    for (int i = file_off_; i < static_cast<int>(rows.size()); ++i) {
        // Stops before the screen's final row.
        if (row >= last_row) {
            more_to_draw_ = true;
            break;
        }
        const VisibleRow& visible = rows[static_cast<std::size_t>(i)];
        FileEntry& entry = *visible.entry;
        // "v" marks an expanded folder, ">" a collapsed one and "-" a file; depth adds one space
        // of indent per level.
        const char* mark = entry.is_folder() ? (entry.expanded ? "v" : ">") : "-";
        const std::string name = std::string(static_cast<std::size_t>(visible.depth), ' ') + mark + " " + entry.name;
        const std::string text =
            format_row({name, fsize(static_cast<double>(entry.size)), entry.progress, format_priority(entry.priority)},
                       column_widths_);

        std::string fg(priority_foreground(entry.priority));
        std::string bg = "black";
        std::string attr;
        const auto marked = marked_.find(entry.index);
        bool partly = false;
        if (marked != marked_.end()) {
            int files = 0;
            for_each_file(entry, [&](FileEntry&) { ++files; });
            // A folder with 2 of its 5 files marked is partly marked and gets magenta; with all 5
            // marked it gets blue.
            partly = entry.is_folder() && marked->second < files;
            bg = partly ? "magenta" : "blue";
            attr = "bold";
        }
        // The highlighted row gets a white background. Marked rows keep their mark colour as text;
        // white text becomes black so it stays readable.
        if (i == current_file_idx_) {
            bg = "white";
            if (marked != marked_.end()) {
                fg = partly ? "magenta" : "blue";
            } else {
                if (fg == "white") fg = "black";
                attr = "bold";
            }
        }
        // Builds a tag such as "{!green,blue,bold!}"; the attribute is left out when empty.
        const std::string tag = "{!" + fg + "," + bg + (attr.empty() ? "" : "," + attr) + "!}";
        row = add_string(row, tag + escape_markup(text), nullptr, options).value_or(row + 1);
    }
    return row;
}

// Redraws in this order: the header or a waiting line, a blank row, the files separator, the
// column titles, then the files.
void TorrentDetail::refresh()
{
    werase(stdscr());
    draw_statusbars();
    int row = 1;
    if (torrent_state_) {
        render_header(row);
        row = listing_start_;
    } else {
        // Without a connection no state will come: waiting would never end.
        const std::string_view waiting = ui::client().connected()
                                             ? "Waiting for torrent state"
                                             : "{!error!}Not connected: the torrent's state cannot be fetched";
        row = add_string(row, waiting).value_or(row + 1);
    }
    // Leaves one blank row between the header and the files section.
    ++row;
    if (!files_sep_.empty()) row = add_string(row, files_sep_).value_or(row + 1);
    // From here on listing_start_ is the row of the column titles, which move_highlight and
    // handle_key use to count page space.
    listing_start_ = row;
    column_string_ = "{!green,black,bold!}";
    for (std::size_t i = 0; i < COLUMN_NAMES.size() && i < column_widths_.size(); ++i)
        column_string_ += pad_string(COLUMN_NAMES[i], column_widths_[i]);
    add_string(row, column_string_);
    draw_files(row + 1);

    // An inactive screen still draws into stdscr but sends nothing to the terminal.
    if (!is_active()) return;
    // A closed form popup may have left the cursor shown; an open one
    // shows it again when it is refreshed.
    safe_curs_set(Curser::INVISIBLE);
    wnoutrefresh(stdscr());
    // The popup is drawn after the main window so it appears on top, and doupdate pushes both at
    // once.
    refresh_popup();
    doupdate();
}

// --- keys --------------------------------------------------------------------

void TorrentDetail::read_input()
{
    // Handles keys until wgetch returns ERR.
    for (int c = wgetch(stdscr()); c != ERR; c = wgetch(stdscr())) {
        handle_key(c);
        // Leaving the screen: later keys belong to the next one.
        if (!is_active()) return;
    }
}

// Moves the highlight and scrolls so it stays within space - 3 rows of the offset. With space 20,
// moving to row 18 while the offset is 0 sets the offset to 1.
void TorrentDetail::move_highlight(int delta)
{
    if (!file_list_) return;
    const int count = static_cast<int>(visible_rows(*file_list_).size());
    const int space = rows() - listing_start_;
    // The upper bound stays at 0 for an empty list, so clamp still gets a valid range.
    current_file_idx_ = std::clamp(current_file_idx_ + delta, 0, std::max(count - 1, 0));
    if (current_file_idx_ < file_off_) file_off_ = current_file_idx_;
    if (current_file_idx_ > file_off_ + space - 3) file_off_ = current_file_idx_ - (space - 3);
    file_off_ = std::max(file_off_, 0);
}

void TorrentDetail::handle_key(int c)
{
    // While a popup is open, every key goes to it instead of the screen.
    if (popup()) {
        // The rename error says Enter closes it, as well as Esc.
        if (is_enter_key(c) && popup() == rename_error_.lock().get()) c = KEY_ESC;
        popup_handle_read(c);
        refresh();
        return;
    }
    // Leaving works even before any state has arrived.
    if (c == KEY_ESC || c == KEY_LEFT || c == 'q') {
        back_to_overview();
        return;
    }
    // Every other key needs the torrent's state and id.
    if (!torrent_state_ || !torrentid_) return;
    const int space = rows() - listing_start_;
    const std::vector<std::string> ids = {*torrentid_};
    switch (c) {
        case KEY_UP:
        case 'k':
            move_highlight(-1);
            break;
        case KEY_DOWN:
        case 'j':
            move_highlight(1);
            break;
        case KEY_PPAGE:
            // Pages move by space - 2 rows, keeping some overlap with the previous page.
            move_highlight(-(space - 2));
            break;
        case KEY_NPAGE:
            move_highlight(space - 2);
            break;
        case KEY_HOME:
            current_file_idx_ = 0;
            file_off_ = 0;
            break;
        case KEY_END:
            if (file_list_) {
                current_file_idx_ = std::max(static_cast<int>(visible_rows(*file_list_).size()) - 1, 0);
                // Scrolls so the last row sits space - 3 rows below the top of the listing.
                file_off_ = std::max(current_file_idx_ - (space - 3), 0);
            }
            break;
        case KEY_DC:
            // Opens the actions popup set to the remove action.
            torrent_actions_popup(actions_screen(), ids, false, Action::remove);
            break;
        case KEY_ENTER:
        case KEY_ENTER2:
            // current_entry is non-null only when the tree exists and has rows.
            if (current_entry()) priority_menu();
            break;
        case KEY_SPACE:
            if (FileEntry* current = current_entry(); current && current->is_folder())
                current->expanded = !current->expanded;
            break;
        case 'm':
            if (FileEntry* current = current_entry()) toggle_mark(current->index);
            break;
        case 'r':
            if (current_entry()) rename_popup();
            break;
        case 'c':
            clear_marks();
            break;
        case 'a':
            torrent_actions_popup(actions_screen(), ids);
            return;
        case 'o':
            torrent_actions_popup(actions_screen(), ids, false, Action::torrent_options);
            return;
        case 'h':
            push_popup(std::make_shared<MessagePopup>(static_cast<PopupsHandler&>(*this), "Help",
                                                      torrent_detail_help_text(), ALIGN::DEFAULT, 0.75, HELP_WIDTH));
            break;
        default:
            // Unknown keys cause no redraw.
            return;
    }
    refresh();
}

ActionsScreen TorrentDetail::actions_screen()
{
    return ActionsScreen{this, this, nullptr, {}, session_proxy_};
}

// --- priorities ----------------------------------------------------------------

void TorrentDetail::priority_menu()
{
    // Marks the highlighted entry so it is included in the change. had_marks lets the callback
    // undo that mark when it was the only one.
    FileEntry* current = current_entry();
    if (!current) return;
    const bool had_marks = !marked_.empty();
    set_marked(*current, true);

    PaneOptions pane;
    pane.border_off_north = 1;
    auto menu = std::make_shared<SelectablePopup>(
        static_cast<PopupsHandler&>(*this), "Set File Priority",
        [this, had_marks](const MenuSelection& selection) {
            // Each selection closes the menu, and a missing name or a non-int value sends nothing.
            if (!selection.name) return true;
            const Value* value = selection.popup ? selection.popup->line_args().find_string(*selection.name) : nullptr;
            if (!value || !value->is_int()) return true;
            send_priorities(static_cast<int>(value->as_int()));
            if (!had_marks) clear_marks();
            return true;
        },
        PopupOptions{}, InputCallback{}, pane);
    bool first = true;
    for (const PriorityLine& line : priority_lines()) {
        LineOptions options;
        // The priority value is stored as the line's argument and read back from line_args in the
        // callback.
        options.cb_arg = line.value;
        options.foreground = line.foreground;
        // The first line (Skip) starts selected.
        options.selected = first;
        first = false;
        menu->add_line(std::string(line.name), std::string(line.text), options);
    }
    push_popup(menu);
}

void TorrentDetail::send_priorities(int priority)
{
    // Sends one priority for every file. Files that are marked and present in the tree get the new
    // value; all others keep theirs. With current priorities [4, 0, 4, 4], marks {1, 2} and
    // priority 7, it sends [4, 7, 7, 4].
    if (!torrentid_) return;
    // Every file of the torrent in index order, padding files included
    // (they keep what the daemon last said).
    std::size_t count = last_priorities_.size();
    // Covers the highest known file index even when the last priority list is shorter.
    if (!full_names_.empty()) count = std::max(count, static_cast<std::size_t>(full_names_.rbegin()->first) + 1);
    List priorities;
    for (std::size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i);
        const FileEntry* file = full_names_.count(index) ? entry(index) : nullptr;
        // A file missing from the tree falls back to the daemon's last list, or 0 past its end.
        const int current = file ? file->priority : at_index(last_priorities_, index).value_or(0);
        priorities.emplace_back(file && marked_files_.count(index) ? priority : current);
    }
    // The daemon receives a list of torrent ids and a map of options.
    send_call("core.set_torrent_options",
              List{Value(List{*torrentid_}), Value(Map{{"file_priorities", Value(std::move(priorities))}})});
}

// --- renames -------------------------------------------------------------------

std::string TorrentDetail::full_folder_path(int index) const
{
    // Joins names from the top folder down, each followed by "/", so it gives "top/sub/". It gives
    // "" when the index is not found.
    std::vector<FileEntry*> chain;
    // path_to takes a non-const tree, so the const method casts; only names are read here.
    auto& tree = const_cast<std::vector<FileEntry>&>(*file_list_);
    if (!path_to(tree, index, chain)) return "";
    std::string path;
    for (const FileEntry* part : chain) path += part->name + "/";
    return path;
}

void TorrentDetail::rename_popup()
{
    // Renaming is refused while anything is marked. The error popup is remembered in rename_error_
    // so handle_key can close it on Enter.
    if (!marked_.empty()) {
        auto error = std::make_shared<MessagePopup>(
            static_cast<PopupsHandler&>(*this), "Error (Enter to close)",
            "Sorry, you cannot rename multiple files, please clear selection with {!info!}'c'{!normal!} key");
        rename_error_ = error;
        push_popup(error);
        return;
    }
    FileEntry* current = current_entry();
    if (!current || !torrentid_) return;
    // The id and index are copied so the form's callback acts on the torrent and entry shown when
    // it opened.
    const std::string id = *torrentid_;
    const int index = current->index;
    TextInputOptions input;
    input.complete = true;
    PopupOptions options;
    std::shared_ptr<InputPopup> form;
    if (current->is_folder()) {
        const std::string old_path = full_folder_path(index);
        options.close_cb = [id, old_path](const PopupResult& result) {
            // Nothing is sent when the form closes without confirming or when the new name is
            // empty.
            if (result.close) return;
            const std::string name = value_of_form(result, "new_foldername");
            if (name.empty()) return;
            // Renaming "top/sub/" to "new" gives parent "top" and new path "top/new/"; at the top
            // level "sub/" becomes "new/".
            const std::string parent = parent_path(trim_slashes(old_path));
            const std::string new_path = (parent.empty() ? "" : parent + "/") + name + "/";
            send_call("core.rename_folder", List{id, old_path, new_path});
            close_applied(result);
        };
        form = std::make_shared<InputPopup>(static_cast<PopupsHandler&>(*this), "Rename folder (Esc to cancel)",
                                            std::move(options));
        form->add_text_input("new_foldername", "Enter new folder name:", current->name, input);
    } else {
        // Uses the daemon's full path when known, else the displayed name.
        const std::string old_path = full_names_.count(index) ? full_names_.at(index) : current->name;
        options.close_cb = [id, index, old_path](const PopupResult& result) {
            if (result.close) return;
            const std::string name = value_of_form(result, "new_filename");
            if (name.empty()) return;
            const std::string parent = parent_path(old_path);
            // Renaming "dir/a.txt" to "b.txt" gives "dir/b.txt".
            const std::string new_path = (parent.empty() ? "" : parent + "/") + name;
            // The call takes the torrent id and a list of [index, new path] pairs; one pair is
            // sent.
            send_call("core.rename_files", List{id, Value(List{Value(List{index, new_path})})});
            close_applied(result);
        };
        form = std::make_shared<InputPopup>(static_cast<PopupsHandler&>(*this), " Rename file ", std::move(options));
        form->add_text_input("new_filename", "Enter new filename:", current->name, input);
    }
    push_popup(form);
}

// --- events --------------------------------------------------------------------

void TorrentDetail::on_torrent_removed(const List& args)
{
    // Only the removal of the shown torrent leaves the screen.
    if (args.empty() || !args[0].is_string() || args[0].as_string() != torrentid_) return;
    back_to_overview();
}

void TorrentDetail::on_file_renamed(const List& args)
{
    if (args.size() < 3 || !args[0].is_string() || args[0].as_string() != torrentid_) return;
    if (!args[1].is_int() || !args[2].is_string()) return;
    const int index = static_cast<int>(args[1].as_int());
    // The tree shows the last path segment, while full_names_ keeps the whole new path; the status
    // request then brings the rest up to date.
    if (FileEntry* file = entry(index)) file->name = last_part(args[2].as_string());
    full_names_[index] = args[2].as_string();
    // Requests a fresh status for the current id.
    update();
}

void TorrentDetail::on_folder_renamed(const List& args)
{
    if (args.size() < 3 || !args[0].is_string() || args[0].as_string() != torrentid_) return;
    if (!args[1].is_string() || !args[2].is_string() || !file_list_) return;
    // Walks the tree one path segment at a time, matching folders by name at each level. Any
    // segment that is not found drops the event.
    std::vector<FileEntry>* level = &*file_list_;
    FileEntry* found = nullptr;
    for (const std::string& part : split_nonempty(args[1].as_string(), '/')) {
        const auto it = std::find_if(level->begin(), level->end(),
                                     [&](const FileEntry& e) { return e.is_folder() && e.name == part; });
        if (it == level->end()) return;
        found = &*it;
        level = &it->children;
    }
    // A path with no segments finds nothing.
    if (!found) return;
    // Only the folder's own name changes here. Paths of files inside it are rewritten when the
    // requested status reaches set_state.
    found->name = last_part(args[2].as_string());
    update();
}

}  // namespace ostrel::console
