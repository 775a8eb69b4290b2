/*
 * Implements the search minor mode of the torrent list. handle_read turns each key into an edit of
 * the search string, a move among matches, or leaving the mode. Appending text runs do_search from
 * the first row again, unless the selected row still matches at the same place. state_ picks the
 * bottom bar's colour and suffix from STATE_BARS. update_colors highlights matching rows other
 * than the selection. Matching lower-cases code points with towlower, so which letters fold
 * depends on the locale. A multi-byte UTF-8 character is assembled from its lead byte and the
 * bytes pulled from read_byte_.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/torrentlist/search_mode.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel/ui/console/modes/torrentlist/torrent_actions.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {

namespace {

// update_cursor places the cursor this many columns from the left. The text is ASCII, so its byte
// count is its width, and it must match the visible prompt in each STATE_BARS prefix.
constexpr std::string_view SEARCH_PROMPT = "Search torrents: ";

// Bottom bar per state; the search string goes between prefix and suffix.
struct StateBar {
    std::string_view prefix;
    std::string_view suffix;
};
// Indexed by the numeric value of SearchState (empty 0 to end_reached 4), so the order here must
// follow that enum.
constexpr std::array<StateBar, 5> STATE_BARS{{
    {"{!black,white!}Search torrents: ", "{!black,white!}"},
    {"{!black,white!}Search torrents: {!black,red!}", "{!black,white!}"},
    {"{!black,white!}Search torrents: {!black,green!}", "{!black,white!}"},
    {"{!black,white!}Search torrents: {!black,yellow!}", "{!black,white!} (start reached)"},
    {"{!black,white!}Search torrents: {!black,yellow!}", "{!black,white!} (end reached)"},
}};

// Lower case per character, so that a match can be found without regard to
// case for letters beyond ASCII too; the positions of the characters stay.
std::u32string fold_case(std::string_view text)
{
    // Positions from find on the result count code points, not bytes. append_bytes compares such
    // positions, before and after, on the same name.
    std::u32string folded = to_u32(text);
    for (char32_t& c : folded) c = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    return folded;
}

std::optional<std::size_t> find_ignoring_case(std::string_view name, std::string_view needle)
{
    // An empty needle is found at position 0 of any name, even an empty one. So with an empty
    // search string every row matches.
    const std::size_t at = fold_case(name).find(fold_case(needle));
    if (at == std::u32string::npos) return std::nullopt;
    return at;
}

// A UTF-8 lead byte's sequence length; 0 for a byte that cannot lead.
int utf8_length(unsigned char lead)
{
    // 0xF0 to 0xF4 lead 4 bytes and 0xE0 to 0xEF lead 3. 0xF5 to 0xFF fall to the 0 of the next
    // line. 0xC2 to 0xDF lead 2, and 0x80 to 0xC1 return 0.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 0;
    if (lead >= 0xC2) return 2;
    return 0;
}

}  // namespace

bool contains_ignoring_case(std::string_view name, std::string_view needle)
{
    return find_ignoring_case(name, needle).has_value();
}

SearchMode::SearchMode(TorrentList& list, ByteReader read_byte) : list_(list), read_byte_(std::move(read_byte))
{
    // Only when the caller gave no reader; the default reads the list's window.
    if (!read_byte_)
        read_byte_ = [&list]() -> std::optional<int> {
            // The list's window does not wait for keys.
            const int c = wgetch(list.stdscr());
            return c == ERR ? std::nullopt : std::optional<int>(c);
        };
}

void SearchMode::set_statusbar_args(StatusBarsLayout& layout)
{
    const StateBar& bar = STATE_BARS[static_cast<std::size_t>(state_)];
    // Escaped so that braces typed into the search are shown as text, not read as colour markup.
    layout.bottombar = std::string(bar.prefix) + escape_markup(search_string_) + std::string(bar.suffix);
    layout.help = false;
}

void SearchMode::update_cursor()
{
    safe_curs_set(Curser::VERY_VISIBLE);
    // Row count minus one is the bottom bar. strwidth gives display columns, so wide characters
    // move the cursor further than one column.
    move_cursor(list_.stdscr(), list_.rows() - 1, static_cast<int>(SEARCH_PROMPT.size()) + strwidth(search_string_));
}

void SearchMode::update_colors(int row, RowColors& colors)
{
    // No highlighting until the string has two or more characters. char_count counts characters,
    // so one multi-byte character still counts as one.
    if (char_count(search_string_) <= 1) return;
    const auto& names = list_.torrentview().torrent_names();
    if (row < 0 || row >= static_cast<int>(names.size())) return;
    if (!contains_ignoring_case(names[static_cast<std::size_t>(row)], search_string_)) return;
    const TorrentView& view = list_.torrentview();
    // The selected row keeps its own colours; a missing selection equals no row.
    if (view.cursel() == row) return;
    const auto& marked = view.marked();
    // Marked matches only change background, keeping fg and attr. Unmarked matches get green and
    // bold, with a green foreground turned black so it stays readable.
    if (std::find(marked.begin(), marked.end(), row) != marked.end()) {
        colors.bg = "magenta";
        return;
    }
    colors.bg = "green";
    if (colors.fg == "green") colors.fg = "black";
    colors.attr = "bold";
}

void SearchMode::do_search(SearchDirection direction)
{
    TorrentView& view = list_.torrentview();
    const auto& names = view.torrent_names();
    const int count = static_cast<int>(names.size());
    // With no selection, next starts at row 0. Previous starts at -2, which the loop rejects at
    // once, giving start_reached.
    const int selected = view.cursel().value_or(-1);
    // The candidate rows, in the order they are tried.
    int begin = 0;
    int end = count;
    int step = 1;
    switch (direction) {
        case SearchDirection::first:
            break;
        case SearchDirection::last:
            begin = count - 1, end = -1, step = -1;
            break;
        case SearchDirection::next:
            begin = selected + 1;
            break;
        case SearchDirection::previous:
            begin = selected - 1, end = -1, step = -1;
            break;
    }
    // The range checks also stop a start outside the list. For example, next from the last row
    // begins at count, tries nothing, and ends in end_reached.
    for (int row = begin; row != end && row >= 0 && row < count; row += step) {
        if (!contains_ignoring_case(names[static_cast<std::size_t>(row)], search_string_)) continue;
        view.set_cursel(row);
        const int rows = view.torrent_rows();
        // A match lying past the second-last visible row becomes the last visible row. With 10
        // rows, offset 0 and a match at 15, the offset becomes 6. A match at or above the offset
        // becomes the top row.
        if (view.curoff() + rows - 2 < row)
            view.set_curoff(row - rows + 1);
        else if (row <= view.curoff())
            view.set_curoff(row);
        state_ = SearchState::success;
        return;
    }
    // No match leaves the selection where it was and only changes the state, and so the bar.
    switch (direction) {
        case SearchDirection::first:
        case SearchDirection::last:
            state_ = SearchState::failing;
            break;
        case SearchDirection::next:
            state_ = SearchState::end_reached;
            break;
        case SearchDirection::previous:
            state_ = SearchState::start_reached;
            break;
    }
}

std::string SearchMode::current_name() const
{
    const TorrentView& view = list_.torrentview();
    const auto selected = view.cursel();
    // An empty name for no selection or a stale index. With a non-empty search it then never
    // matches.
    if (!selected || *selected >= static_cast<int>(view.torrent_names().size())) return {};
    return view.torrent_names()[static_cast<std::size_t>(*selected)];
}

void SearchMode::leave()
{
    state_ = SearchState::empty;
    list_.set_minor_mode(nullptr);
}

void SearchMode::append_bytes(std::string_view bytes)
{
    const std::string name = current_name();
    // Worked case: the selected name is "abcd" and the string is empty, so before is 0. Typing 'a'
    // finds position 0 again, so the selection stays. Typing 'c' gives 2, not 0, so the search
    // starts over from the first row.
    const std::optional<std::size_t> before = find_ignoring_case(name, search_string_);
    search_string_ += bytes;
    const std::optional<std::size_t> after = find_ignoring_case(name, search_string_);
    // The selected row still matches where it matched before: stay on it.
    if (before && after == before)
        state_ = SearchState::success;
    else
        do_search(SearchDirection::first);
}

ReadState SearchMode::handle_read(int c)
{
    bool redraw = true;
    // Esc or Ctrl+G leaves the mode, whatever the string holds.
    if (c == KEY_ESC || c == 7) {  // 7: Ctrl+G
        leave();
    } else if (c == KEY_BACKSPACE || c == KEY_BACKSPACE2) {
        if (!search_string_.empty()) {
            // char_substr cuts by characters, so a multi-byte character goes whole. The state
            // turns to success only if the selected row matches the shorter string; otherwise the
            // old state stays.
            search_string_ = char_substr(search_string_, 0, char_count(search_string_) - 1);
            if (contains_ignoring_case(current_name(), search_string_)) state_ = SearchState::success;
        } else {
            // Backspace on an empty string leaves the mode.
            leave();
        }
    } else if (c == KEY_DC) {
        // Clearing leads to the empty state through the check after the branches.
        search_string_.clear();
    } else if (c == KEY_UP) {
        do_search(SearchDirection::previous);
    } else if (c == KEY_DOWN) {
        do_search(SearchDirection::next);
    } else if (c == KEY_LEFT || c == '/') {
        leave();
    } else if (c == KEY_RIGHT) {
        // The details screen replaces the list, so no redraw of the list here.
        redraw = false;
        if (auto id = list_.torrentview().current_torrent_id()) list_.show_torrent_details(*id);
    } else if (c == KEY_HOME) {
        do_search(SearchDirection::first);
    } else if (c == KEY_END) {
        do_search(SearchDirection::last);
    } else if (is_enter_key(c)) {
        // The list draws the popup with the redraw below.
        if (auto id = list_.torrentview().current_torrent_id()) torrent_actions_popup(list_, {*id}, true);
    } else if (c >= 32 && c <= 127 && c != KEY_BACKSPACE2) {
        // Printable ASCII goes in as a one-byte string.
        append_bytes(std::string(1, static_cast<char>(c)));
    } else if (c >= 128 && c <= 255) {
        // The terminal sends the further bytes of the character together with
        // the first, so they are there already; a byte missing or out of
        // place drops the whole character.
        std::string bytes(1, static_cast<char>(c));
        // Worked case: lead 0xC3 gives length 2, so one more byte is read. A byte in 0x80 to 0xBF
        // makes size 2 and the character is appended. A lead with length 0 appends nothing.
        const int length = utf8_length(static_cast<unsigned char>(c));
        while (length > 0 && static_cast<int>(bytes.size()) < length) {
            const std::optional<int> next = read_byte_();
            // A missing byte or a non-continuation byte ends the read. A byte read this way is
            // consumed and lost with the character.
            if (!next || *next < 0x80 || *next > 0xBF) break;
            bytes += static_cast<char>(*next);
        }
        if (length > 0 && static_cast<int>(bytes.size()) == length) append_bytes(bytes);
    } else {
        redraw = false;
    }
    // Whatever the key did, an empty string shows the plain bar.
    if (search_string_.empty()) state_ = SearchState::empty;
    if (redraw) list_.refresh();
    // Every key is taken by this mode while it is active.
    return ReadState::READ;
}

}  // namespace ostrel::console
