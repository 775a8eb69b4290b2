// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/text_input.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/field_support.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {

using field_support::at_col;
using field_support::is_backspace;

namespace {
OSTREL_LOGGER(field_support::LOGGER_NAME);
}  // namespace

namespace {

namespace fs = std::filesystem;

// Counts char32_t elements, so every cursor and offset in this file is in code points, not bytes
// or screen cells.
int length(const std::u32string& text)
{
    return static_cast<int>(text.size());
}

}  // namespace

// --- TextInput --------------------------------------------------------------

TextInput::TextInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor, int width,
                     std::string value, TextInputOptions input, FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)),
      move_cursor_(move_cursor ? std::move(move_cursor)
                               : CursorCallback([&parent](int row, int col) { parent.move(row, col); })),
      width_(width),
      initial_value_(to_u32(value)),
      text_(initial_value_),
      cursor_(length(text_)),
      complete_(input.complete),
      activate_input_(input.activate_input),
      input_active_(!input.activate_input),
      password_(input.password),
      read_byte_([]() -> std::optional<int> {
          // Without a curses screen there is nothing to read, so a multi-byte sequence or an Esc
          // sequence simply ends here.
          if (::stdscr == nullptr) return std::nullopt;
          // The screen reads without waiting already; a byte that is not
          // there yet is not waited for either.
          nodelay(::stdscr, TRUE);
          // With nodelay set, wgetch returns ERR at once when no byte is queued, and that becomes
          // "nothing".
          const int c = wgetch(::stdscr);
          if (c == ERR) return std::nullopt;
          return c;
      }),
      unread_key_([](int key) { ungetch(key); })
{
}

// The text is stored as code points and converted back to UTF-8 on each call.
std::string TextInput::text() const
{
    return to_utf8(text_);
}

std::string TextInput::completion_line() const
{
    return to_utf8(completion_line_);
}

void TextInput::set_value(const Value& value)
{
    // A none value clears the text; the cursor goes to the end, and the scroll offset is fixed up
    // by update_scroll on the next render.
    text_ = to_u32(value.is_none() ? std::string() : value.str());
    cursor_ = length(text_);
}

// Keeps the cursor inside a window of w cells whose last cell is kept for a cursor past the end.
// Example: w 10, cursor 15 gives offset 6, so the cursor sits in cell 9; moving back to cursor 3
// pulls the offset down to 3; a text of at most 9 characters always resets it to 0.
void TextInput::update_scroll(int width)
{
    const int w = std::max(1, width);
    if (cursor_ > w - 1) {
        scroll_offset_ = cursor_ - w + 1;
    } else {
        scroll_offset_ = std::min(scroll_offset_, cursor_);
        if (length(text_) <= w - 1) scroll_offset_ = 0;
    }
}

// The message, if any, takes the first row and the text the next one, matching height(); the
// candidate line, when shown, goes one row below the text.
int TextInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // A field left empty while not active gets its initial value back, with the cursor at the end.
    if (text_.empty() && !options.active && !initial_value_.empty()) {
        text_ = initial_value_;
        cursor_ = length(text_);
    }
    if (!message_.empty()) parent().add_string(row++, message_, screen, at_col(options.col));
    const int width = std::max(1, options.width);
    update_scroll(width);
    // The visible slice starts at the scroll offset and is at most width code points long; the min
    // keeps substr from throwing if the offset passed the end.
    std::u32string shown = text_.substr(static_cast<std::size_t>(std::min(scroll_offset_, length(text_))),
                                        static_cast<std::size_t>(width));
    // Masking happens after slicing, so the cursor position and the padding below still count the
    // real characters.
    if (password_) shown.assign(shown.size(), to_u32(PASSWORD_MASK).front());
    // Only the part before the cursor is measured, so the terminal cursor lands after it; the
    // column is capped at the last cell of the field.
    const std::u32string before_cursor = shown.substr(0, static_cast<std::size_t>(cursor_ - scroll_offset_));
    // Padding with blanks to the full width makes the coloured bar span the field and overwrites
    // what was drawn there before.
    shown.resize(static_cast<std::size_t>(width), U' ');

    if (options.active) {
        if (!completion_line_.empty()) {
            // The candidate line is shown from the current page offset, clamped so an offset past
            // its end shows nothing rather than throwing.
            const std::u32string page = completion_line_.substr(
                static_cast<std::size_t>(std::min(completion_offset_, length(completion_line_))));
            parent().add_string(row + 1, escape_markup(to_utf8(page)), screen, at_col(options.col));
        }
        if (options.focused && input_active_) {
            safe_curs_set(Curser::NORMAL);
            move_cursor_(row, options.col + std::min(strwidth(to_utf8(before_cursor)), width - 1));
        }
    }
    // A field that needs activation and is focused but not yet editing is drawn in inverted
    // colours to show it is waiting.
    const bool waiting = options.active && options.focused && !input_active_;
    const std::string color = waiting ? "{!black,white,bold!}" : "{!white,grey,bold!}";
    parent().add_string(row, color + escape_markup(to_utf8(shown)), screen, at_col(options.col, false));
    return height();
}

// Any key the editor does not take drops the candidate line and the Tab count, so the next Tab
// starts completion afresh.
ReadState TextInput::ignore_key()
{
    completion_line_.clear();
    completion_offset_ = 0;
    tab_count_ = 0;
    return ReadState::IGNORED;
}

// While waiting for activation only the listed keys are taken, and they only switch editing on;
// every other key, Esc and Tab included, is left to the form.
ReadState TextInput::handle_read(int c)
{
    if (activate_input_ && !input_active_) {
        constexpr std::array ACTIVATORS = {KEY_LEFT, KEY_RIGHT, KEY_HOME, KEY_END, KEY_ENTER, KEY_ENTER2};
        if (std::find(ACTIVATORS.begin(), ACTIVATORS.end(), c) == ACTIVATORS.end()) return ReadState::IGNORED;
        input_active_ = true;
        return ReadState::READ;
    }
    if (c == KEY_ESC) return handle_escape();
    if (c == KEY_TAB) {
        if (!complete_) return ignore_key();
        // The count goes 1 on the first Tab and 2 on the next, which marks a second hit and resets
        // it to 0; ignore_key and a single completion also reset it.
        const bool second_hit = ++tab_count_ > 1;
        if (second_hit) tab_count_ = 0;
        // Completion runs only with the cursor at the end or on a blank, though it always works on
        // the whole text.
        if (cursor_ == length(text_) || text_[static_cast<std::size_t>(cursor_)] == U' ') complete(second_hit);
        return ReadState::READ;
    }
    return handle_edit_key(c);
}

ReadState TextInput::handle_escape()
{
    // Alt+Backspace arrives as Esc with Backspace right behind it; any
    // other key behind the Esc is given back to be read on its own.
    const std::optional<int> next = read_byte_ ? read_byte_() : std::nullopt;
    if (next && is_backspace(*next)) {
        // The cursor from delete_alt_backspace is clamped to the new text so later substr and
        // erase calls stay in range.
        auto [text, cursor] = delete_alt_backspace(to_utf8(text_), cursor_);
        text_ = to_u32(text);
        cursor_ = std::clamp(cursor, 0, length(text_));
        return ReadState::READ;
    }
    // The key read ahead is handed back only when it was not the Backspace of Alt+Backspace.
    if (next && unread_key_) unread_key_(*next);
    // With activation, Esc leaves editing mode and is consumed; otherwise it is ignored so the
    // form can act on it.
    if (activate_input_) {
        input_active_ = false;
        return ReadState::READ;
    }
    return ignore_key();
}

ReadState TextInput::handle_edit_key(int c)
{
    if (c == KEY_LEFT) {
        cursor_ = std::max(0, cursor_ - 1);
    } else if (c == KEY_RIGHT) {
        cursor_ = std::min(length(text_), cursor_ + 1);
    } else if (c == KEY_HOME) {
        cursor_ = 0;
    } else if (c == KEY_END) {
        cursor_ = length(text_);
    } else if (is_backspace(c)) {
        // Backspace removes the character before the cursor and moves left; at position 0 it does
        // nothing but is still counted as read.
        if (cursor_ > 0) text_.erase(static_cast<std::size_t>(--cursor_), 1);
    } else if (c == KEY_DC) {
        if (cursor_ < length(text_)) text_.erase(static_cast<std::size_t>(cursor_), 1);
    } else if (c >= 32 && c < 128) {
        insert_char(static_cast<char32_t>(c));
    } else if (c >= 128 && c <= 255) {
        insert_multibyte(c);
    } else {
        return ignore_key();
    }
    return ReadState::READ;
}

void TextInput::insert_char(char32_t c)
{
    // Inserts at the cursor and steps past the new character, so typing always appends after the
    // last insertion.
    text_.insert(static_cast<std::size_t>(cursor_), 1, c);
    ++cursor_;
}

void TextInput::insert_multibyte(int first)
{
    // The encoding name is compared in lower case, so any spelling containing "8859-1" or "latin"
    // takes each byte as one character.
    std::string encoding = parent().encoding();
    std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (encoding.find("8859-1") != std::string::npos || encoding.find("latin") != std::string::npos) {
        insert_char(static_cast<char32_t>(first));
        return;
    }
    // UTF-8: the lead byte fixes the length (at most 4); the rest must be
    // continuation bytes that are already there. Anything else is dropped,
    // so a broken or cut-off sequence never blocks the editor.
    struct Lead {
        int low, high, size;
        char32_t bits;
        int second_low, second_high;
    };
    constexpr std::array<Lead, 7> LEADS = {{
        {0xC2, 0xDF, 2, 0x1F, 0x80, 0xBF},
        {0xE0, 0xE0, 3, 0x0F, 0xA0, 0xBF},
        {0xE1, 0xEC, 3, 0x0F, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x0F, 0x80, 0x9F},
        {0xEE, 0xEF, 3, 0x0F, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x07, 0x90, 0xBF},
        {0xF1, 0xF4, 4, 0x07, 0x80, 0xBF},
    }};
    // The lead byte picks the first row whose range holds it; bytes no row covers are dropped
    // here.
    const auto lead =
        std::find_if(LEADS.begin(), LEADS.end(), [first](const Lead& l) { return first >= l.low && first <= l.high; });
    if (lead == LEADS.end()) {
        logger().debug("Dropped the invalid input byte {:#x}", first);
        return;
    }
    // Only the low bits the row allows are kept. Example: lead 0xC3 falls in the first row, size
    // 2, and keeps 0xC3 & 0x1F = 0x03; a next byte 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t decoded = static_cast<char32_t>(first) & lead->bits;
    for (int i = 1; i < lead->size; ++i) {
        const std::optional<int> next = read_byte_ ? read_byte_() : std::nullopt;
        // The second byte has the row's own range; every later byte must lie in 0x80 to 0xBF.
        const int low = i == 1 ? lead->second_low : 0x80;
        const int high = i == 1 ? lead->second_high : 0xBF;
        if (!next || *next < low || *next > high) {
            // A byte outside the continuation range is given back to be read as its own key; a
            // continuation byte in the wrong place is dropped with the sequence.
            if (next && unread_key_ && (*next < 0x80 || *next > 0xBF)) unread_key_(*next);
            logger().debug("Dropped an incomplete multi-byte character");
            return;
        }
        decoded = (decoded << 6) | (static_cast<char32_t>(*next) & 0x3F);
    }
    // A decoded value above 0x10FFFF is dropped without inserting anything.
    if (first == 0xF4 && decoded > 0x10FFFF) return;
    insert_char(decoded);
}

void TextInput::complete(bool second_hit)
{
    // With candidates already showing, Tab only pages through them. Example: width_ 20 and offset
    // 0 give advanced 17; a double blank found at 12 moves the offset to 14. With no blank found
    // the offset stays, and a second hit that leaves it unchanged wraps it to 0.
    if (!completion_line_.empty()) {
        const int previous = completion_offset_;
        const int advanced = completion_offset_ + std::max(1, width_ - 3);
        // Back to just after the last double blank before the new offset,
        // a page break between two candidates.
        const std::size_t blank = advanced >= 2 ? completion_line_.rfind(U"  ", static_cast<std::size_t>(advanced - 2))
                                                : std::u32string::npos;
        completion_offset_ = blank == std::u32string::npos ? previous : static_cast<int>(blank) + 2;
        if (second_hit && completion_offset_ == previous) completion_offset_ = 0;
        return;
    }
    const std::vector<std::string> candidates = complete_path(to_utf8(text_));
    // A single candidate replaces the whole text, including any ~ expanded to the home folder.
    if (candidates.size() == 1) {
        text_ = to_u32(candidates.front());
        cursor_ = length(text_);
        tab_count_ = 0;
        return;
    }
    // No candidates leaves the text as it is.
    if (candidates.size() < 2) return;
    std::vector<std::u32string> wide;
    for (const std::string& candidate : candidates) wide.push_back(to_u32(candidate));
    // The common prefix starts as the first candidate and shrinks to the first mismatch with each
    // other one. Example: "/tmp/ab1" and "/tmp/ab2/" give "/tmp/ab".
    std::size_t common = wide.front().size();
    for (const std::u32string& candidate : wide) {
        const auto [mismatch, unused] =
            std::mismatch(wide.front().begin(), wide.front().begin() + static_cast<std::ptrdiff_t>(common),
                          candidate.begin(), candidate.end());
        common = static_cast<std::size_t>(mismatch - wide.front().begin());
    }
    if (common > 0) {
        text_ = wide.front().substr(0, common);
        cursor_ = length(text_);
    }
    // Only a second hit builds the candidate line; the first just extends the text to the common
    // prefix.
    if (!second_hit) return;
    const std::size_t separator = text_.rfind(U'/');
    // Each candidate is shown from just after the last '/' in the current text. Example: text
    // "/tmp/ab" gives start 5 and the line "ab1  ab2/".
    const std::size_t start = separator == std::u32string::npos ? 0 : separator + 1;
    completion_line_.clear();
    for (const std::u32string& candidate : wide) {
        if (!completion_line_.empty()) completion_line_ += U"  ";
        completion_line_ += candidate.substr(std::min(start, candidate.size()));
    }
    completion_offset_ = 0;
}

std::vector<std::string> TextInput::complete_path(std::string_view text)
{
    std::string line(text);
    // A leading "~" or "~/" is replaced by HOME when that is set; "~name" is left as typed.
    if (!line.empty() && line.front() == '~' && (line.size() == 1 || line[1] == '/')) {
        if (const char* home = std::getenv("HOME")) line = home + line.substr(1);
    }
    std::error_code error;
    // Relative text is resolved against the working folder; if that fails, there are no
    // candidates.
    fs::path path = fs::absolute(fs::path(line), error).lexically_normal();
    if (error) return {};
    std::string normal = path.string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    path = normal;

    const auto listing = [](const fs::path& folder, const std::string& prefix, bool skip_hidden, bool mark_folders) {
        std::vector<std::string> found;
        std::error_code list_error;
        // Listing stops quietly at the first error and returns what it found up to then; the order
        // is the folder iterator's.
        for (fs::directory_iterator it(folder, list_error), end; !list_error && it != end; it.increment(list_error)) {
            const std::string name = it->path().filename().string();
            if (skip_hidden && name.starts_with('.')) continue;
            if (!name.starts_with(prefix)) continue;
            std::string full = (folder / name).string();
            std::error_code kind_error;
            if (mark_folders && fs::is_directory(folder / name, kind_error)) full += '/';
            found.push_back(std::move(full));
        }
        return found;
    };
    // An existing folder lists its entries, hidden ones skipped and folders marked; an existing
    // file lists the siblings that start with its name, unmarked and hidden ones included.
    if (fs::exists(path, error)) {
        if (fs::is_directory(path, error)) return listing(path, "", true, true);
        return listing(path.parent_path(), path.filename().string(), false, false);
    }
    // A partial name lists the entries of its parent folder that start with it, hidden ones
    // included so a typed dot can match them; folders are marked.
    if (fs::is_directory(path.parent_path(), error)) {
        return listing(path.parent_path(), path.filename().string(), false, true);
    }
    return {};
}

}  // namespace ostrel::console
