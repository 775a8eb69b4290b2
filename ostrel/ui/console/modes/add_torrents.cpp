/*
 * Browses local folders for torrent files, lets the user mark some, and sends them to the daemon.
 * The folder path is path_stack_, and path_stack_pos_ counts how many elements make up the current
 * folder, so after going up the child stays on the stack. list_folder reads entries into
 * raw_rows_, sort_rows orders them and saves the sort, and format_rows builds the text that
 * draw_rows paints. Enter opens a popup for folder and paused options. add_marked then reads the
 * files, returns to the torrent list and sends them, with an AddBatch gathering the answers into
 * one report.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/add_torrents.hpp"

#include <curses.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrentlist/add_popups.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/fields.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/torrent_info.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.add_torrents");

// Config section holding last_path, sort_column, reverse_sort, show_misc_files and
// show_hidden_folders.
constexpr std::string_view SECTION = "addtorrents";
constexpr std::string_view ADD_POPUP_TITLE = "Add Torrents (Esc to cancel)";
constexpr int ADD_POPUP_HEIGHT = 17;
constexpr std::size_t MAX_NAMES_SHOWN = 6;
// The engine refuses larger metainfo files; reading one whole would only
// hold the console up.
constexpr std::uintmax_t MAX_TORRENT_FILE_SIZE = 64 * 1024 * 1024;

std::string lower(std::string_view text)
{
    std::string out(text);
    // The unsigned char cast keeps bytes above 127 out of the negative range tolower does not
    // accept; the result orders names without regard to ASCII case.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

double mtime_of(const fs::path& path)
{
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    // An unreadable time becomes 0, which sorts as the oldest.
    if (ec) return 0;
    // Converted to system-clock seconds so it can be compared and passed to fdate.
    const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

// The number of entries of a folder, -1 when it cannot be listed. Only the
// folder itself is read, so a link pointing back up is never walked.
std::int64_t count_entries(const fs::path& path)
{
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return -1;
    std::int64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error while advancing also gives -1, so a partly read folder never shows a partial
        // count.
        if (ec) return -1;
        ++count;
    }
    return ec ? -1 : count;
}

bool listable(const fs::path& path)
{
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    // Opening the iterator is enough to learn whether the folder can be read; no entry is read.
    return !ec;
}

std::string home_folder()
{
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the root.
    return home && *home ? home : "/";
}

// The remembered folder as path elements: "/" and the parts, "~" expanded,
// made absolute and cleaned of "." and ".." lexically (never through links).
std::vector<std::string> split_path(std::string text)
{
    if (text.empty()) text = "~";
    // Only "~" or a leading "~/" is expanded: with HOME=/home/u, "~/dl" becomes "/home/u/dl".
    // "~user" stays a relative name.
    if (text[0] == '~' && (text.size() == 1 || text[1] == '/')) text = home_folder() + text.substr(1);
    fs::path path(text);
    if (!path.is_absolute()) {
        std::error_code ec;
        // If the current folder cannot be found, the path stays relative, and its parts are still
        // placed under "/" below.
        path = fs::current_path(ec) / path;
    }
    std::vector<std::string> stack{"/"};
    // Example: "/home/u/../v/./t" normalises to "/home/v/t" and gives {"/", "home", "v", "t"}. A
    // trailing slash yields an empty last part, which is skipped.
    for (const fs::path& part : path.lexically_normal().relative_path())
        if (!part.empty()) stack.push_back(part.string());
    return stack;
}

const Value* section_value(const Config& config, std::string_view key)
{
    // A missing section, a non-map section and a missing key all give null.
    const Value* section = config.config().find_string(SECTION);
    return section && section->is_map() ? section->as_map().find_string(key) : nullptr;
}

bool section_flag(const Config& config, std::string_view key)
{
    const Value* value = section_value(config, key);
    return value && value->is_bool() && value->as_bool();
}

void set_section_value(Config& config, std::string_view key, Value value)
{
    Value& section = config.config()[std::string(SECTION)];
    // A section that is absent or not a map is replaced by an empty map before the key is set.
    if (!section.is_map()) section = Value(Map{});
    section.as_map()[std::string(key)] = std::move(value);
}

// The value of a form field in the values map of a form popup.
Value form_value(const Value& values, std::string_view name)
{
    // Each form field is a map whose "value" entry holds the input; anything else gives an empty
    // Value.
    const Value* field = values.is_map() ? values.as_map().find_string(name) : nullptr;
    const Value* value = field && field->is_map() ? field->as_map().find_string("value") : nullptr;
    return value ? *value : Value();
}

// A marked file read for sending: its bytes and, when it parses as a
// torrent, its name and id (so a duplicate can be named).
struct MarkedTorrentFile {
    std::string bytes;
    std::string name;
    std::string id;
    std::string error;
};

MarkedTorrentFile read_torrent_file(const fs::path& path)
{
    // Failures are stored in error rather than thrown, so one bad file is reported without
    // stopping the others.
    MarkedTorrentFile file;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
        file.error = ec.message();
        return file;
    }
    // The size is checked first, so an oversized file is never loaded.
    if (size > MAX_TORRENT_FILE_SIZE) {
        file.error = "File too large for a torrent file";
        return file;
    }
    try {
        file.bytes = read_whole_file(path);
    } catch (const std::filesystem::filesystem_error&) {
        file.error = "Could not read the file";
        return file;
    }
    try {
        // Only for naming; the daemon decides whether the file is a torrent.
        const ui::TorrentInfo info(path.string());
        // If parsing throws, name and id stay empty and the bytes are still sent.
        file.name = info.name();
        file.id = info.info_hash();
    } catch (const std::exception& e) {
        logger().debug("{} does not read as a torrent file: {}", path.string(), e.what());
    }
    return file;
}

bool is_duplicate_failure(const Failure& failure)
{
    // Matching on both the error type and the message prefix lets the report name the torrent
    // already in the session instead of showing the daemon's text.
    return failure.is<AddTorrentError>() && failure.message().starts_with("Torrent already");
}

std::string failure_line(const std::string& filename, std::string_view message)
{
    return "{!input!} * " + escape_markup(filename) + ": {!error!}" + escape_markup(message);
}

const std::vector<std::string> HELP_LINES = {
    "This screen lets you browse the torrent files on the local disk and add them. The highlighted file has a "
    "white background.",
    "",
    "Up/Down or Page Up/Page Down move the selection; Home/End go to the first and the last file.",
    "Press 'm' to select a file, 'M' to select several, and Enter to add the selected files.",
    "",
    "{!info!}'h'{!normal!} - Show this help",
    "",
    "{!info!}'<'{!normal!} and {!info!}'>'{!normal!} - Change the sort column and/or the sort order",
    "",
    "{!info!}'m'{!normal!} - Mark or unmark the highlighted file",
    "{!info!}'M'{!normal!} - Mark all files between the current file and the last selection",
    "{!info!}'c'{!normal!} - Clear the selection",
    "",
    "{!info!}Left Arrow{!normal!} - Go up one folder",
    "{!info!}Right Arrow{!normal!} - Enter the highlighted folder",
    "",
    "{!info!}Enter{!normal!} - Enter the highlighted folder or add the selected torrents",
    "{!info!}'q'{!normal!} - Go back to the torrent overview",
};

}  // namespace

std::string add_torrents_help_text()
{
    return fmt::format("{}", fmt::join(HELP_LINES, "\n"));
}

// The results of one add, counted as the daemon's answers arrive; the
// report goes to the torrent list once every file has answered.
struct AddTorrents::AddBatch {
    // The report target; list_alive tells whether it still exists when the last answer arrives.
    TorrentList* list = nullptr;
    CursesStdIO::Lifetime list_alive;
    // total is the number of marked files; added plus failed counts both read failures and daemon
    // answers.
    std::size_t total = 0;
    int added = 0;
    int failed = 0;
    std::vector<std::string> failures;

    void succeed()
    {
        ++added;
        finish_one();
    }
    void fail(const std::string& filename, std::string_view message)
    {
        logger().debug("Failed to add {}: {}", filename, message);
        ++failed;
        failures.push_back(failure_line(filename, message));
        finish_one();
    }
    void finish_one()
    {
        // Reports once, on the result that brings the count to total. With three files, the third
        // result, success or failure, sends the report.
        if (static_cast<std::size_t>(added + failed) < total) return;
        // If the torrent list is gone by then, the results are dropped.
        if (!list_alive) return;
        report_add_status(*list, added, failed, failures);
    }
};

AddTorrents::AddTorrents(TorrentList& parent_mode, CursesScreen& screen, ui::CoreConfig& core_config, Config& config,
                         std::string encoding)
    : BaseMode(screen, parent_mode.statusbars(), std::move(encoding), false, std::string(COMPONENT_NAME)),
      parent_mode_(parent_mode),
      core_config_(core_config),
      config_(config)
{
    const Value* last_path = section_value(config_, "last_path");
    // Reopens the last folder used; setting the position to the stack size makes the deepest
    // element the current folder.
    path_stack_ = split_path(last_path && last_path->is_string() ? last_path->as_string() : "~");
    path_stack_pos_ = static_cast<int>(path_stack_.size());
    const Value* column = section_value(config_, "sort_column");
    // Only "name" and "date" are accepted; any other saved value keeps the default column.
    if (column && column->is_string() && (column->as_string() == "name" || column->as_string() == "date"))
        sort_column_ = column->as_string();
    reverse_sort_ = section_flag(config_, "reverse_sort");
    list_folder();
    refresh();
}

AddTorrents::~AddTorrents() = default;

ConsoleUI* AddTorrents::consoleui() const
{
    return parent_mode_.consoleui();
}

bool AddTorrents::is_active() const
{
    // Asks the console when there is one; otherwise this screen is active when the curses screen
    // feeds keys to it.
    if (const ConsoleUI* ui = consoleui()) return ui->is_active_mode(*this);
    return screen().reader() == static_cast<const CursesStdIO*>(this);
}

void AddTorrents::back_to_overview()
{
    if (ConsoleUI* ui = consoleui()) ui->set_mode(parent_mode_.mode_name(), true);
}

std::string AddTorrents::current_path() const
{
    fs::path path("/");
    // Element 0 is the root, so elements 1 up to pos-1 are joined. With {"/", "home", "u"} and pos
    // 2, the result is /home.
    for (int i = 1; i < path_stack_pos_; ++i) path /= path_stack_[static_cast<std::size_t>(i)];
    return path.string();
}

// --- listing -----------------------------------------------------------------

void AddTorrents::list_folder()
{
    // Rebuilt from scratch on every listing, and the error is cleared.
    raw_rows_.clear();
    listing_error_.clear();
    const fs::path folder(current_path());
    const bool show_misc = section_flag(config_, "show_misc_files");
    const bool show_hidden = section_flag(config_, "show_hidden_folders");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        std::error_code status_ec;
        // fs::status follows links, so a link to a folder is listed as a folder.
        const fs::file_status status = fs::status(path, status_ec);
        // A link that loops or points nowhere has no target to tell its kind
        // by; it is shown as a folder that cannot be listed.
        const bool is_dir = status_ec || fs::is_directory(status);
        if (is_dir) {
            // Hidden folders are skipped unless show_hidden_folders is set; files are filtered
            // only by the .torrent test.
            if (!show_hidden && name.starts_with(".")) continue;
            // For folders the size field holds the entry count, or -1 when the folder cannot be
            // listed; draw_rows shows -1 in red and format_rows shows it as unknown.
            raw_rows_.push_back({name, status_ec ? -1 : count_entries(path), mtime_of(path), path.string(), true});
        } else {
            // Unless show_misc_files is set, only names ending in ".torrent" are listed, and the
            // match is case-sensitive.
            if (!show_misc && !name.ends_with(".torrent")) continue;
            std::error_code size_ec;
            const auto size = fs::file_size(path, size_ec);
            raw_rows_.push_back(
                {name, size_ec ? 0 : static_cast<std::int64_t>(size), mtime_of(path), path.string(), false});
        }
    }
    // An iteration error discards what was read, so draw_rows shows the error line instead of a
    // partial listing.
    if (ec) {
        listing_error_ = ec.message();
        raw_rows_.clear();
    }
    sort_rows();
    // Coming up from a child folder: it stays highlighted.
    if (path_stack_pos_ < static_cast<int>(path_stack_.size())) {
        // With pos below the stack size, the element at pos is the folder just left.
        const std::string& child = path_stack_[static_cast<std::size_t>(path_stack_pos_)];
        const auto found = std::find_if(raw_rows_.begin(), raw_rows_.end(),
                                        [&](const Row& row) { return row.is_dir && row.name == child; });
        if (found != raw_rows_.end()) {
            cursel_ = static_cast<int>(found - raw_rows_.begin());
            // Scrolls the found row into view: cursel_ 30 with 20 lines of space gives
            // view_offset_ 11.
            if (cursel_ + 1 >= view_offset_ + listing_space())
                view_offset_ = std::max(0, cursel_ - listing_space() + 1);
        }
    }
}

void AddTorrents::sort_rows()
{
    // Every sort, including the one at each listing, saves the column and direction to the config
    // file.
    set_section_value(config_, "sort_column", sort_column_);
    set_section_value(config_, "reverse_sort", reverse_sort_);
    config_.save();

    // Folders come first, keeping their relative order, and are then sorted by name from A to Z
    // whatever the chosen column and direction.
    const auto dirs_end =
        std::stable_partition(raw_rows_.begin(), raw_rows_.end(), [](const Row& r) { return r.is_dir; });
    std::sort(raw_rows_.begin(), dirs_end, [](const Row& a, const Row& b) { return lower(a.name) < lower(b.name); });
    const bool by_date = sort_column_ == "date";
    const bool reverse = reverse_sort_;
    // Only files follow the chosen column; by date, a reversed sort puts the newest first.
    std::sort(dirs_end, raw_rows_.end(), [by_date, reverse](const Row& a, const Row& b) {
        if (by_date) return reverse ? a.mtime > b.mtime : a.mtime < b.mtime;
        const std::string la = lower(a.name);
        const std::string lb = lower(b.name);
        return reverse ? la > lb : la < lb;
    });
    format_rows();
}

void AddTorrents::format_rows()
{
    formatted_rows_.clear();
    for (const Row& row : raw_rows_) {
        const std::string name = escape_markup(row.name);
        if (row.is_dir) {
            const std::string contents = row.size < 0 ? " unknown" : fmt::format("{} items", row.size);
            // The widths match draw_heading: the name takes all but 35 columns, contents 12, time
            // 23. Files have no contents column, so their name takes all but 23.
            formatted_rows_.push_back(format_row({name, contents, fdate(row.mtime)}, {cols() - 35, 12, 23}));
        } else {
            formatted_rows_.push_back(format_row({name, fdate(row.mtime)}, {cols() - 23, 23}));
        }
    }
}

Pending<void> AddTorrents::resume()
{
    list_folder();
    const int count = static_cast<int>(raw_rows_.size());
    // Relists, since files may have changed while another screen was shown, then clamps the cursor
    // to the new row count. With 4 rows now, a cursel_ of 7 becomes 3. The view start is kept no
    // later than the cursor.
    cursel_ = std::clamp(cursel_, 0, std::max(0, count - 1));
    view_offset_ = std::clamp(view_offset_, 0, cursel_);
    return BaseMode::resume();
}

// --- drawing -----------------------------------------------------------------

void AddTorrents::refresh()
{
    // The screens share the terminal's window: one that is not shown must
    // not draw over the one that is.
    if (paused_ || !is_active()) return;
    // Draws into the window and stages it with wnoutrefresh; the popup stages on top, and doupdate
    // sends both to the terminal in one update.
    werase(stdscr());
    draw_statusbars();
    draw_location();
    draw_heading();
    draw_rows();
    wnoutrefresh(stdscr());
    refresh_popup();
    doupdate();
}

void AddTorrents::draw_location()
{
    // The path as it is written, "/" first: a root shown by a name would
    // read as a folder of that name ("root/root" for /root).
    std::string line = "{!white,black!}Location: ";
    for (std::size_t i = 0; i < path_stack_.size(); ++i) {
        const bool current = static_cast<int>(i) + 1 == path_stack_pos_;
        // Example: with {"/", "home", "u"} and pos 3, the line reads "/home/u" with "u"
        // highlighted. No separator follows the root, because "/" already ends it.
        if (i == 0)
            line += current ? "{!black,red,bold!}/" : "{!red,black,bold!}/";
        else
            line += (current ? "{!black,white,bold!}" : "{!white,black,bold!}") + escape_markup(path_stack_[i]);
        if (i > 0 && i + 1 < path_stack_.size()) line += "{!white,black!}/";
    }
    add_string(1, line);
}

void AddTorrents::draw_heading()
{
    struct Heading {
        std::string_view title;
        std::string_view column;
        int width;
    };
    const Heading headings[] = {{"Name", "name", cols() - 35}, {"Contents", "", 12}, {"Modification time", "date", 23}};
    std::string line;
    for (const Heading& heading : headings) {
        // The sorted column's title is shortened by two to make room for the direction sign;
        // Contents has no column and is never marked.
        if (!heading.column.empty() && heading.column == sort_column_)
            line +=
                "{!black,green,bold!}" + pad_string(heading.title, heading.width - 2) + (reverse_sort_ ? "^ " : "v ");
        else
            line += "{!green,black,bold!}" + pad_string(heading.title, heading.width);
    }
    add_string(2, line);
}

void AddTorrents::draw_rows()
{
    if (!listing_error_.empty()) {
        add_string(3, "{!error!}Cannot list this folder: " + escape_markup(listing_error_));
        return;
    }
    int screen_row = 3;
    for (int i = view_offset_; i < static_cast<int>(raw_rows_.size()) && screen_row < rows() - 2; ++i, ++screen_row) {
        const Row& row = raw_rows_[static_cast<std::size_t>(i)];
        const bool highlighted = i == cursel_;
        std::string color;
        // Unlistable folders are red, other folders cyan, marked files blue, and the highlighted
        // row is shown inverted.
        if (row.is_dir && row.size < 0)
            color = highlighted ? "{!black,red,bold!}" : "{!red,black!}";
        else if (row.is_dir)
            color = highlighted ? "{!black,cyan,bold!}" : "{!cyan,black!}";
        else if (is_mark(row.name))
            color = highlighted ? "{!blue,white,bold!}" : "{!white,blue,bold!}";
        else if (highlighted)
            color = "{!black,white,bold!}";
        add_string(screen_row, color + formatted_rows_[static_cast<std::size_t>(i)]);
    }
}

void AddTorrents::on_resize(int rows, int cols)
{
    BaseMode::on_resize(rows, cols);
    // Column widths depend on cols(), so rows are formatted again for the new width.
    format_rows();
    if (Popup* top = popup()) top->handle_resize();
    refresh();
}

// --- keys --------------------------------------------------------------------

void AddTorrents::read_input()
{
    // Reads until wgetch reports ERR, which the non-blocking screen returns once no key is
    // waiting, so one readiness handles every buffered key.
    for (int c = wgetch(stdscr()); c != ERR; c = wgetch(stdscr())) {
        handle_key(c);
        // Q, q and an add leave the screen; later keys are the next one's.
        if (!is_active()) return;
    }
}

void AddTorrents::handle_key(int c)
{
    // Every key goes to the popup, so letters that are keys of this screen
    // are typed into the download folder editor.
    if (popup()) {
        popup_handle_read(c);
        refresh();
        return;
    }
    // An empty folder has no row under cursel_ 0; have_row keeps row-based keys from indexing past
    // raw_rows_.
    const bool have_row = cursel_ < static_cast<int>(raw_rows_.size());
    const bool on_dir = have_row && raw_rows_[static_cast<std::size_t>(cursel_)].is_dir;
    const bool on_file = have_row && !on_dir;
    switch (c) {
        case 'Q':
            if (ConsoleUI* ui = consoleui()) ui->quit_from_key();
            return;
        case 'q':
        case KEY_ESC:
            back_to_overview();
            return;
        case KEY_UP:
        case 'k':
            scroll_up(1);
            break;
        case KEY_DOWN:
        case 'j':
            scroll_down(1);
            break;
        case KEY_PPAGE:
            // Page keys move half a screen.
            scroll_up(rows() / 2);
            break;
        case KEY_NPAGE:
            scroll_down(rows() / 2);
            break;
        case KEY_HOME:
            // Moving by the row count reaches the first or last row from anywhere.
            scroll_up(static_cast<int>(raw_rows_.size()));
            break;
        case KEY_END:
            scroll_down(static_cast<int>(raw_rows_.size()));
            break;
        case KEY_RIGHT:
            if (on_dir) enter_folder();
            break;
        case KEY_LEFT:
            go_up();
            break;
        case KEY_ENTER:
        case KEY_ENTER2:
            // Enter opens a folder, or on a file opens the add popup.
            if (on_dir)
                enter_folder();
            else if (on_file)
                show_add_popup();
            break;
        case 'h':
            show_help();
            break;
        case '>':
            set_sort("date");
            break;
        case '<':
            set_sort("name");
            break;
        case 'm':
            if (on_file) toggle_mark();
            break;
        case 'M':
            if (have_row) mark_range();
            break;
        case 'c':
            // Clears the marks but keeps last_mark_, so a later M still ranges from it.
            marked_.clear();
            break;
        default:
            break;
    }
    refresh();
}

void AddTorrents::scroll_up(int by)
{
    cursel_ = std::max(0, cursel_ - by);
    // Keeps one row above the cursor in view: cursel_ 5 at view_offset_ 5 moves the view to 4.
    if (cursel_ < view_offset_ + 1) view_offset_ = std::max(0, cursel_ - 1);
}

void AddTorrents::scroll_down(int by)
{
    const int last = std::max(0, static_cast<int>(raw_rows_.size()) - 1);
    cursel_ = std::min(last, cursel_ + by);
    // Keeps the cursor above the last listed line: with 20 lines and cursel_ 25, view_offset_
    // becomes 6.
    if (cursel_ + 1 >= view_offset_ + listing_space()) view_offset_ = std::max(0, cursel_ - listing_space() + 1);
}

void AddTorrents::reset_position()
{
    cursel_ = 0;
    view_offset_ = 0;
    marked_.clear();
    last_mark_ = -1;
}

void AddTorrents::enter_folder()
{
    const std::string& name = raw_rows_[static_cast<std::size_t>(cursel_)].name;
    const auto pos = static_cast<std::size_t>(path_stack_pos_);
    // If the stack already holds this name at the next position, as after going up, the deeper
    // path is kept for the location line. Otherwise the stack is cut here and the name appended.
    if (path_stack_.size() <= pos || path_stack_[pos] != name) {
        path_stack_.resize(pos);
        path_stack_.push_back(name);
    }
    const std::string target = (fs::path(current_path()) / name).string();
    // For a folder that cannot be read, the position is not moved and a message is shown.
    if (!listable(target)) {
        path_stack_.pop_back();
        report_message("Error", "{!error!}Access denied: " + escape_markup(target));
        return;
    }
    ++path_stack_pos_;
    // Marks are bare file names, so every folder change clears them.
    reset_position();
    list_folder();
}

void AddTorrents::go_up()
{
    // At the root (pos 1) there is nothing above.
    if (path_stack_pos_ <= 1) return;
    --path_stack_pos_;
    reset_position();
    list_folder();
}

// --- marks -------------------------------------------------------------------

bool AddTorrents::is_mark(const std::string& name) const
{
    return std::find(marked_.begin(), marked_.end(), name) != marked_.end();
}

void AddTorrents::toggle_mark()
{
    const std::string& name = raw_rows_[static_cast<std::size_t>(cursel_)].name;
    const auto found = std::find(marked_.begin(), marked_.end(), name);
    if (found == marked_.end())
        marked_.push_back(name);
    else
        marked_.erase(found);
    // last_mark_ records the row for M even when this toggle unmarks it.
    last_mark_ = cursel_;
}

void AddTorrents::mark_range()
{
    // Without a previous mark, M does nothing.
    if (last_mark_ < 0) return;
    const int count = static_cast<int>(raw_rows_.size());
    // The last mark itself is already marked when it lies below.
    const int first = std::min(last_mark_, cursel_);
    // With last mark 2 and cursor 6, rows 2 to 6 are marked; with last mark 8 and cursor 3, rows 3
    // to 7 are marked. Folders and names already marked are skipped.
    const int stop = last_mark_ > cursel_ ? last_mark_ : cursel_ + 1;
    for (int i = first; i < std::min(stop, count); ++i) {
        const Row& row = raw_rows_[static_cast<std::size_t>(i)];
        if (!row.is_dir && !is_mark(row.name)) marked_.push_back(row.name);
    }
}

void AddTorrents::set_sort(std::string_view column)
{
    if (sort_column_ == column) {
        reverse_sort_ = !reverse_sort_;
    } else {
        sort_column_ = std::string(column);
        // A new date sort shows the newest first; a new name sort runs A to Z.
        reverse_sort_ = column == "date";
    }
    // Re-sorts without rereading the folder; cursel_ keeps its index, so it may now sit on another
    // row.
    sort_rows();
}

// --- adding ------------------------------------------------------------------

void AddTorrents::show_add_popup()
{
    const std::string& name = raw_rows_[static_cast<std::size_t>(cursel_)].name;
    // The highlighted file is marked if it is not already, so the add always includes it along
    // with earlier marks.
    if (!is_mark(name)) {
        marked_.push_back(name);
        last_mark_ = cursel_;
    }

    std::string text = "Adding torrent files:";
    // Shows at most six names; with nine marks the popup lists six and "And 3 more". The doubled
    // braces give literal markup braces through fmt.
    for (std::size_t i = 0; i < marked_.size() && i < MAX_NAMES_SHOWN; ++i)
        text += "\n * {!input!}" + escape_markup(marked_[i]);
    if (marked_.size() > MAX_NAMES_SHOWN)
        text += fmt::format("\n  {{!red!}}And {} more", marked_.size() - MAX_NAMES_SHOWN);

    // Defaults come from the daemon config as the client holds it: an empty folder and not paused
    // when absent.
    const Value location = core_config_.get("download_location", "");
    const Value paused = core_config_.get("add_paused", false);

    PopupOptions options;
    options.height_req = ADD_POPUP_HEIGHT;
    options.close_cb = [this](const PopupResult& result) {
        // A non-map result does nothing; a close request pops this popup only while it is still
        // the top one.
        if (!result.data.is_map()) return;
        if (result.close) {
            if (result.base_popup && popup() == result.base_popup) pop_popup();
            return;
        }
        const Value location_value = form_value(result.data, "location");
        const Value paused_value = form_value(result.data, "add_paused");
        add_marked(location_value.is_string() ? location_value.as_string() : "",
                   paused_value.is_bool() && paused_value.as_bool());
    };
    auto popup = std::make_shared<InputPopup>(*this, std::string(ADD_POPUP_TITLE), std::move(options));
    popup->add_text(text);
    popup->add_spaces(1);
    TextInputOptions input;
    input.complete = true;
    popup->add_text_input("location", "Download Folder:", location.is_string() ? location.as_string() : "", input);
    SelectOptions select;
    // Index 0 is Yes (true) and index 1 is No (false), matching the value list.
    select.active_index = paused.is_bool() && paused.as_bool() ? 0 : 1;
    popup->add_select_input("add_paused", "Add Paused:", {"Yes", "No"}, {true, false}, select);
    push_popup(popup, true);
}

void AddTorrents::add_marked(const std::string& location, bool paused)
{
    Map options;
    // An empty folder leaves download_location out, so the daemon's own default applies.
    if (!location.empty()) options["download_location"] = location;
    options["add_paused"] = paused;

    const fs::path folder(current_path());
    auto batch = std::make_shared<AddBatch>();
    batch->list = &parent_mode_;
    batch->list_alive = parent_mode_.lifetime();
    batch->total = marked_.size();
    // Read before anything is sent: a file that fails to read is counted at
    // once, and the report waits for the answers of the others.
    std::vector<std::pair<std::string, MarkedTorrentFile>> files;
    for (const std::string& filename : marked_) files.emplace_back(filename, read_torrent_file(folder / filename));

    // The folder is saved as last_path, so the next visit opens here.
    set_section_value(config_, "last_path", folder.string());
    config_.save();
    // The popup closes and the torrent list shows before any answer arrives; the report reaches
    // the list later through the batch.
    pop_popup();
    back_to_overview();

    ConsoleUI* const ui = consoleui();
    for (const auto& [filename, file] : files) {
        if (!file.error.empty()) {
            batch->fail(filename, file.error);
            continue;
        }
        // The name the duplicate report uses: the session's, else the file's.
        std::string torrent_name = file.name.empty() ? filename : file.name;
        // A torrent the console already knows by this id is named as the console shows it.
        if (ui && !file.id.empty())
            if (auto known = ui->get_torrent_name(file.id)) torrent_name = *known;
        const std::string duplicate = fmt::format("Torrent already in session ({}).", torrent_name);
        // Sends the file name, the base64 content and the options; each callback holds a share of
        // the batch until it runs.
        ui::client()
            .call("core.add_torrent_file_async", List{filename, base64_encode(file.bytes), options})
            .add_callbacks(
                [batch, filename, duplicate](const Value& answer) {
                    // A non-empty string answer counts as added; any other answer is reported as a
                    // duplicate.
                    if (answer.is_string() && !answer.as_string().empty())
                        batch->succeed();
                    else
                        batch->fail(filename, duplicate);
                },
                [batch, filename, duplicate](const Failure& failure) {
                    // A duplicate failure gets the named duplicate message; other failures keep
                    // the daemon's message.
                    batch->fail(filename, is_duplicate_failure(failure) ? duplicate : failure.message());
                });
    }
}

void AddTorrents::show_help()
{
    // The help popup takes three quarters of the screen in each direction.
    push_popup(std::make_shared<MessagePopup>(*this, "Help", add_torrents_help_text(), ALIGN::DEFAULT, 0.75, 0.75),
               true);
}

}  // namespace ostrel::console
