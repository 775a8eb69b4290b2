// Curses is included without its function-like macros: they would replace
// method names such as refresh() and erase().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/cmdline.hpp"

#include <curses.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <functional>
#include <system_error>

#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/unique_fd.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/cmds/connect.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/history_text.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {
namespace {

// Logger for the debug, warning and error messages written below.
OSTREL_LOGGER("ostrel.ui.console.modes.cmdline");

// The longest UTF-8 sequence; a character's bytes are gathered up to this.
constexpr std::size_t MAX_CHAR_BYTES = 4;

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t pos = 0;
    // The search resumes just past the previous match, so inserted text is never searched again.
    for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, pos)) {
        out.append(text.substr(pos, found - pos)).append(to);
        pos = found + from.size();
    }
    // The tail after the last match, or the whole text when nothing matched, is kept.
    out.append(text.substr(pos));
    return out;
}

std::string escape_blanks(std::string_view text)
{
    return replace_all(text, " ", "\\ ");
}

// Inverse of escape_blanks, used where text is matched or shown rather than typed.
std::string unescape_blanks(std::string_view text)
{
    return replace_all(text, "\\ ", " ");
}

// Lower-cases one code point by the C library's wide-character rules, which follow the current
// locale; used for case-blind prefix matching.
char32_t fold_case(char32_t c)
{
    return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
}

// Both sides are decoded first so the compare goes by whole code points; a prefix with more code
// points than the text fails at once.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    const std::u32string t = to_u32(text);
    const std::u32string p = to_u32(prefix);
    if (p.size() > t.size()) return false;
    return std::equal(p.begin(), p.end(), t.begin(),
                      [](char32_t a, char32_t b) { return fold_case(a) == fold_case(b); });
}

// --- UTF-8 gathering ---------------------------------------------------------

enum class Utf8State { COMPLETE, INCOMPLETE, INVALID };

// Whether the bytes are exactly one well-formed character, the start of one,
// or can never become one (overlong forms and surrogates included).
Utf8State utf8_state(std::string_view bytes)
{
    // An empty buffer could still become a character, so it counts as incomplete.
    if (bytes.empty()) return Utf8State::INCOMPLETE;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    // low and high bound only the second byte; every later continuation byte must lie in
    // 0x80..0xbf.
    unsigned char low = 0x80, high = 0xbf;
    // Leads 0x80..0xc1 fall through to INVALID: they are stray continuation bytes or would start
    // overlong two-byte forms.
    if (lead < 0x80)
        length = 1;
    else if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Lead 0xe0 raises the second byte's floor to rule out overlong three-byte forms; lead
        // 0xed caps it to rule out surrogates.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // Lead 0xf0 rules out overlong four-byte forms; lead 0xf4 caps the second byte so the code
        // point stays within the Unicode range.
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else
        return Utf8State::INVALID;
    // More bytes than the lead announces can never form one character.
    if (bytes.size() > length) return Utf8State::INVALID;
    // Only the bytes present are checked, so a valid start reports INCOMPLETE: "\xe2\x82" is
    // incomplete and adding "\xac" makes it complete.
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xbf;
        if (c < lo || c > hi) return Utf8State::INVALID;
    }
    return bytes.size() == length ? Utf8State::COMPLETE : Utf8State::INCOMPLETE;
}

// --- command-line words ------------------------------------------------------

// The line split at blanks that no backslash escapes, empty words kept.
std::vector<std::string> split_unescaped(std::string_view line)
{
    // Starting with one empty word keeps the result non-empty, and each unescaped blank opens a
    // new word; "add  x" gives "add", "" and "x", and a trailing blank gives an empty last word.
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ' && (i == 0 || line[i - 1] != '\\')) {
            words.emplace_back();
            continue;
        }
        words.back() += line[i];
    }
    return words;
}

// --- history files -----------------------------------------------------------

std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    // A missing or unreadable file yields no lines, because the stream simply fails; each line is
    // decoded by decode_history_line.
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(decode_history_line(line));
    return lines;
}

// History files hold what the user typed: private to the user, whatever
// mode an older file was left with.
void write_private(const std::filesystem::path& path, std::string_view data, bool append)
{
    // New history lines are appended; truncating is how the other file is emptied.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // The mode given to open applies only when the file is created.
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    // Each failure throws a system_error carrying the errno of the failed call and the step and
    // path in its message.
    const auto fail = [&path](const char* step) {
        throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", step, path.string()));
    };
    if (fd.get() < 0) fail("Cannot open");
    // fchmod also tightens a file that already existed with a looser mode.
    if (::fchmod(fd.get(), 0600) != 0) fail("Cannot make private");
    // A write may take fewer bytes than asked, so the loop runs until all are written; EINTR
    // retries, and any other error or a zero-byte write throws.
    while (!data.empty()) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Cannot write");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Errors reported only at close are treated as write failures too.
    if (fd.close() != 0) fail("Cannot write");
}

// --- buffer lines ------------------------------------------------------------

struct Chunk {
    // The full colour tag text with its delimiters, or empty for the text before the first tag.
    std::string tag;
    std::string text;
};

// (colour tag, text) pieces of a markup line; none for an empty line or one
// with unbalanced tags.
std::vector<Chunk> color_chunks(std::string_view line)
{
    // For a line a<tag1>b<tag2>c the result is ("", a), (<tag1>, b), (<tag2>, c).
    std::vector<Chunk> chunks;
    if (line.empty()) return chunks;
    try {
        // Unbalanced tags throw BadColorString; returning no chunks then makes wrap_chunks produce
        // no lines.
        check_tag_count(line);
    } catch (const BadColorString&) {
        return chunks;
    }
    std::size_t pos = line.find(TAG_OPEN);
    // The text before the first tag, or the whole line when there is none, is a tagless first
    // chunk that may be empty.
    chunks.push_back({"", std::string(line.substr(0, pos))});
    while (pos != std::string_view::npos) {
        const std::size_t close = line.find(TAG_CLOSE, pos + TAG_OPEN.size());
        // An opener with no closer is kept as plain text at the end of the previous chunk.
        if (close == std::string_view::npos) {
            chunks.back().text.append(line.substr(pos));
            break;
        }
        const std::size_t tag_end = close + TAG_CLOSE.size();
        const std::size_t next = line.find(TAG_OPEN, tag_end);
        // Each chunk runs from its tag to the next opener, or to the end of the line.
        chunks.push_back({std::string(line.substr(pos, tag_end - pos)),
                          std::string(line.substr(tag_end, next == std::string_view::npos ? next : next - tag_end))});
        pos = next;
    }
    return chunks;
}

// A line wider than `max_width` - 1 cells cut into lines that are not, each
// continuation starting with the colour of the text it continues.
std::vector<std::string> wrap_chunks(const std::vector<Chunk>& chunks, int max_width)
{
    std::vector<std::string> out;
    std::string current;
    int width = 0;
    bool has_text = false;
    for (const Chunk& chunk : chunks) {
        // Tags take no width, so each is added before the chunk's text is measured.
        current += chunk.tag;
        std::u32string rest = to_u32(chunk.text);
        while (!rest.empty()) {
            const int rest_width = strwidth(to_utf8(rest));
            // The rest fits only when strictly narrower than what is left, keeping the last column
            // free; with max_width 79 and an empty line a 78-cell rest fits and a 79-cell one is
            // cut.
            if (width + rest_width < max_width) {
                current += to_utf8(rest);
                width += rest_width;
                has_text = true;
                break;
            }
            // Whole characters are taken while they fit, each measured by its display width, so a
            // double-width character is never split across lines.
            std::size_t take = 0;
            while (take < rest.size() && width + char_width(rest[take]) < max_width) width += char_width(rest[take++]);
            // A character wider than the whole line still takes a line of
            // its own, so the wrapping always moves on.
            if (take == 0 && !has_text) take = 1;
            // With take 0 and text already on the line, the line is closed unchanged and the same
            // rest is retried on an empty one.
            current += to_utf8(rest.substr(0, take));
            out.push_back(std::move(current));
            rest.erase(0, take);
            // The continuation starts with the current chunk's tag, so the cut text keeps its
            // colour on the next line.
            current = chunk.tag;
            width = 0;
            has_text = false;
        }
    }
    // A final line holding only tags is dropped.
    if (has_text) out.push_back(std::move(current));
    return out;
}

}  // namespace

// --- module functions --------------------------------------------------------

std::string complete_line(std::string_view word, const std::vector<std::string>& candidates)
{
    // With no candidates the word comes back unchanged.
    if (candidates.empty()) return std::string(word);
    // Candidates are compared as plain text with blanks unescaped, so markup and escapes do not
    // cut the shared prefix short.
    std::u32string common = to_u32(unescape_blanks(plain_text(candidates.front())));
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::u32string other = to_u32(unescape_blanks(plain_text(candidates[i])));
        std::size_t n = 0;
        while (n < common.size() && n < other.size() && fold_case(common[n]) == fold_case(other[n])) ++n;
        // The prefix shrinks to the part shared case-blind, keeping the first candidate's casing;
        // "Alpha" and "alps" give "Alp".
        common.resize(n);
    }
    // Blanks are escaped again so the completed text stays one word on the command line.
    return escape_blanks(to_utf8(common));
}

// --- CmdLine -----------------------------------------------------------------

struct CmdLine::Settings {
    // These defaults hold when the config section or a key is missing or of the wrong type.
    bool ignore_duplicate_lines = false;
    bool third_tab_lists_all = false;
    // How many matches each tab press from the second on lists.
    int torrents_per_tab_press = 15;
    bool save_command_history = true;
};

// History is loaded before the first refresh so the restored lines show at once; refresh draws
// only while this mode is the screen's active reader.
CmdLine::CmdLine(CursesScreen& screen, StatusBars& statusbars, ConsoleUI& console, Config& console_config,
                 std::string encoding)
    : BaseMode(screen, statusbars, std::move(encoding), false, std::string(COMPONENT_NAME), {"SessionProxy"}),
      Commander(console.commands(), true),
      console_(console),
      console_config_(console_config),
      history_file_{get_config_dir(HISTORY_FILE_NAMES[0]), get_config_dir(HISTORY_FILE_NAMES[1])}
{
    if (settings().save_command_history) load_history();
    safe_curs_set(Curser::VERY_VISIBLE);
    refresh();
}

CmdLine::~CmdLine() = default;

// Settings are read from the config on every call, so a changed value takes effect on the next
// use.
CmdLine::Settings CmdLine::settings() const
{
    Settings s;
    const Value section = console_config_.get("cmdline");
    // A section that is not a map leaves every setting at its default.
    if (!section.is_map()) return s;
    const Map& map = section.as_map();
    // A key that is present but not a boolean also falls back to the default.
    const auto flag = [&map](std::string_view key, bool fallback) {
        const Value* v = map.find_string(key);
        return v && v->is_bool() ? v->as_bool() : fallback;
    };
    s.ignore_duplicate_lines = flag("ignore_duplicate_lines", s.ignore_duplicate_lines);
    s.third_tab_lists_all = flag("third_tab_lists_all", s.third_tab_lists_all);
    s.save_command_history = flag("save_command_history", s.save_command_history);
    if (const Value* v = map.find_string("torrents_per_tab_press"); v && v->is_int())
        s.torrents_per_tab_press = static_cast<int>(std::clamp<std::int64_t>(v->as_int(), 1, 10000));
    return s;
}

// This mode is active while the screen reads its keys through this object's CursesStdIO base.
bool CmdLine::active() const
{
    return screen().reader() == static_cast<const CursesStdIO*>(this);
}

void CmdLine::load_history()
{
    // Missing files read as empty.
    std::array<std::vector<std::string>, 2> files = {read_lines(history_file_[0]), read_lines(history_file_[1])};
    // hf_lines_ keeps each file's line count so append_to_history_file knows when a file has
    // filled.
    for (std::size_t i = 0; i < 2; ++i) hf_lines_[i] = static_cast<std::int64_t>(files[i].size());
    // The full file holds the older lines; with equal counts the second.
    const std::size_t older = files[0].size() > files[1].size() ? 0 : 1;
    lines_ = std::move(files[older]);
    lines_.insert(lines_.end(), files[1 - older].begin(), files[1 - older].end());
    // Only the newest MAX_HISTFILE_SIZE lines are kept in the buffer.
    if (lines_.size() > static_cast<std::size_t>(MAX_HISTFILE_SIZE))
        lines_.erase(lines_.begin(), lines_.end() - MAX_HISTFILE_SIZE);

    const bool ignore_duplicates = settings().ignore_duplicate_lines;
    // Only lines that start with the prompt were typed commands; other output lines stay in the
    // buffer but not in the input history.
    const std::string prompt = plain_text(INPUT_PROMPT);
    for (std::string& line : lines_) {
        const std::string plain = plain_text(line);
        if (!plain.starts_with(prompt)) continue;
        // Files left by older versions may hold a password in clear.
        std::string entry = mask_connect_passwords(plain.substr(prompt.size()));
        // The shown line is rebuilt, with markup escaped, only when masking changed it; the files
        // themselves are left as they are.
        if (entry != plain.substr(prompt.size())) line = std::string(INPUT_PROMPT) + escape_markup(entry);
        add_history_entry(std::move(entry), ignore_duplicates);
    }
    // An index equal to the history size means no history entry is being browsed.
    input_history_index_ = input_history_.size();
}

void CmdLine::add_history_entry(std::string entry, bool ignore_duplicates)
{
    // Only a repeat of the newest entry is skipped; older duplicates are kept.
    if (ignore_duplicates && !input_history_.empty() && input_history_.back() == entry) return;
    while (input_history_.size() >= INPUT_HISTORY_SIZE) input_history_.erase(input_history_.begin());
    input_history_.push_back(std::move(entry));
}

void CmdLine::append_to_history_file(std::string_view text)
{
    // The files take turns: the one that just filled up keeps the older
    // lines while the other, emptied, takes the new ones.
    const std::size_t target = hf_lines_[0] >= MAX_HISTFILE_SIZE && hf_lines_[1] < MAX_HISTFILE_SIZE ? 1 : 0;
    // Each call counts as one line, whatever the text holds, and is encoded by
    // encode_history_text, the counterpart of decode_history_line in read_lines.
    write_private(history_file_[target], encode_history_text(text) + "\n", true);
    if (++hf_lines_[target] >= MAX_HISTFILE_SIZE) {
        write_private(history_file_[1 - target], "", false);
        hf_lines_[1 - target] = 0;
    }
}

void CmdLine::add_wrapped(std::string_view line)
{
    int width = 0;
    try {
        // A line with bad markup is logged and dropped rather than shown.
        width = get_line_width(line);
    } catch (const BadColorString&) {
        logger().warning("Passed a bad colored line: {}", line);
        return;
    }
    // The last column is kept free, matching wrap_chunks.
    const int max_width = cols() - 1;
    if (width < max_width) {
        lines_.emplace_back(line);
        return;
    }
    for (auto& wrapped : wrap_chunks(color_chunks(line), max_width)) lines_.push_back(std::move(wrapped));
}

// The text goes to the history file before the buffer changes, so a write failure throws with the
// buffer untouched; on_enter relies on that when it catches the error.
void CmdLine::add_line(std::string_view text, bool refresh_screen)
{
    if (settings().save_command_history) append_to_history_file(text);
    std::size_t start = 0;
    // Each newline-separated piece is wrapped on its own; "a\nb" gives two lines and a trailing
    // newline gives an empty last line.
    for (std::size_t end = text.find('\n');; end = text.find('\n', start)) {
        add_wrapped(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The buffer is trimmed to the newest LINES_BUFFER_SIZE lines.
    if (lines_.size() > LINES_BUFFER_SIZE) lines_.erase(lines_.begin(), lines_.end() - LINES_BUFFER_SIZE);
    if (refresh_screen) refresh();
}

void CmdLine::write(std::string_view line)
{
    // In batch mode lines are only buffered; leaving batch mode redraws once.
    add_line(line, !batch_write_);
}

void CmdLine::set_batch_write(bool batch)
{
    batch_write_ = batch;
    // Leaving batch mode draws everything written during the batch at once.
    if (!batch) refresh();
}

// --- drawing -------------------------------------------------------------------

void CmdLine::refresh()
{
    // Nothing is drawn while another mode holds the screen.
    if (!active()) return;
    WINDOW* win = stdscr();
    werase(win);
    draw_statusbars({.top_row = 0, .bottom_row = -2, .help = false});

    // Three rows are kept for the top bar, the bar above the input and the input itself; buffered
    // lines start at row 1.
    const int area = std::max(0, rows() - 3);
    const int count = static_cast<int>(lines_.size());
    const int offset = std::clamp(display_lines_offset_, 0, std::max(0, count - area));
    const int last = count - offset;
    const int first = std::max(0, last - area);
    // Fewer lines than rows: they sit at the bottom, right above the bar.
    int row = 1 + area - (last - first);
    for (int i = first; i < last; ++i) add_string(row++, lines_[static_cast<std::size_t>(i)]);

    // The input is escaped so markup the user types shows literally.
    add_string(rows() - 1, escape_markup(input_), nullptr, {.pad = false, .trim = ""});
    // The cursor column is the display width of the characters before the cursor, clamped to the
    // last column.
    const int col = strwidth(char_substr(input_, 0, static_cast<std::size_t>(input_cursor_)));
    move_cursor(win, rows() - 1, std::min(col, std::max(0, cols() - 1)));
    // redrawwin makes curses repaint the whole window, not just the cells it believes changed.
    redrawwin(win);
    wrefresh(win);
}

// Only the bars and the cursor are redrawn; the buffered lines stay as drawn.
Pending<void> CmdLine::update()
{
    if (active()) {
        draw_statusbars({.top_row = 0, .bottom_row = -2, .help = false});
        const int col = strwidth(char_substr(input_, 0, static_cast<std::size_t>(input_cursor_)));
        move_cursor(stdscr(), rows() - 1, std::min(col, std::max(0, cols() - 1)));
        wrefresh(stdscr());
    }
    return make_ready();
}

Pending<void> CmdLine::pause()
{
    // With leaveok off, curses leaves the terminal cursor at the window's cursor position after
    // each refresh.
    leaveok(stdscr(), FALSE);
    return BaseMode::pause();
}

Pending<void> CmdLine::resume()
{
    // The cursor is made very visible again when this mode takes the screen back.
    safe_curs_set(Curser::VERY_VISIBLE);
    return BaseMode::resume();
}

void CmdLine::on_resize(int rows, int cols)
{
    BaseMode::on_resize(rows, cols);
    // Lines are redrawn for the new size; wrapped lines keep the width they were cut to.
    refresh();
}

// --- keys ----------------------------------------------------------------------

void CmdLine::read_input()
{
    // Curses may hold several keys from one read of the terminal: all of
    // them are handled now, as no new readiness would come for them. A
    // command that switched screens leaves the rest to the new screen.
    for (int c = wgetch(stdscr()); c != ERR; c = wgetch(stdscr())) {
        handle_key(c);
        // The remaining keys stay queued in curses for the mode that now reads them.
        if (!active()) return;
    }
    refresh();
}

void CmdLine::handle_key(int c)
{
    // Any other key resets the count, so only consecutive tabs page through matches.
    if (c != KEY_TAB) tab_count_ = 0;
    if (c == KEY_ESC) {
        // Alt+Backspace arrives as Esc followed by a backspace; any other key read after Esc is
        // consumed and ignored.
        const int next = wgetch(stdscr());
        if (next == KEY_BACKSPACE || next == KEY_BACKSPACE2) {
            const auto [text, cursor] = delete_alt_backspace(input_, input_cursor_);
            input_ = text;
            input_cursor_ = cursor;
        }
        return;
    }
    switch (c) {
        case KEY_ENTER:
        case KEY_ENTER2:
            on_enter();
            return;
        case KEY_TAB:
            on_tab();
            return;
        case KEY_UP:
            history_up();
            return;
        case KEY_DOWN:
            history_down();
            return;
        case KEY_LEFT:
            // The cursor counts characters, not bytes.
            input_cursor_ = std::max(0, input_cursor_ - 1);
            return;
        case KEY_RIGHT:
            input_cursor_ = std::min(static_cast<int>(char_count(input_)), input_cursor_ + 1);
            return;
        case KEY_HOME:
            input_cursor_ = 0;
            return;
        case KEY_END:
            input_cursor_ = static_cast<int>(char_count(input_));
            return;
        case KEY_PPAGE:
            // A positive direction scrolls back towards older lines.
            page(1);
            return;
        case KEY_NPAGE:
            page(-1);
            return;
        case KEY_BACKSPACE:
        case KEY_BACKSPACE2:
            if (input_cursor_ > 0) {
                // Byte offsets of the character before the cursor are found so a multibyte
                // character is erased whole.
                const std::size_t from = char_offset(input_, static_cast<std::size_t>(input_cursor_ - 1));
                input_.erase(from, char_offset(input_, static_cast<std::size_t>(input_cursor_)) - from);
                --input_cursor_;
            }
            return;
        case KEY_DC:
            if (input_cursor_ < static_cast<int>(char_count(input_))) {
                const std::size_t from = char_offset(input_, static_cast<std::size_t>(input_cursor_));
                input_.erase(from, char_offset(input_, static_cast<std::size_t>(input_cursor_ + 1)) - from);
            }
            return;
        default:
            break;
    }
    // Printable ASCII is inserted as is and bytes 128..255 start a multibyte character; other
    // codes, such as unhandled function keys and control characters, are ignored.
    if (c >= KEY_SPACE && c < 128)
        insert_text(std::string(1, static_cast<char>(c)));
    else if (c >= 128 && c <= 255)
        insert_text(read_multibyte(c));
}

// The rest of a character the terminal sent as several bytes. Only what is
// already there is read, at most a whole character's worth: a cut or
// invalid sequence is dropped instead of waited for.
std::string CmdLine::read_multibyte(int first)
{
    // For example 0xc3 followed by 0xa9 becomes complete after one more read.
    std::string bytes(1, static_cast<char>(first));
    Utf8State state = utf8_state(bytes);
    // At most MAX_CHAR_BYTES bytes are gathered, so the loop ends even on endless continuation
    // bytes.
    while (state == Utf8State::INCOMPLETE && bytes.size() < MAX_CHAR_BYTES) {
        const int next = wgetch(stdscr());
        // A key that cannot continue the character is pushed back for the next wgetch in
        // read_input; ERR means nothing more is ready.
        if (next < 128 || next > 255) {
            if (next != ERR) ungetch(next);
            break;
        }
        bytes += static_cast<char>(next);
        state = utf8_state(bytes);
    }
    if (state == Utf8State::COMPLETE) return bytes;
    logger().debug("Dropped an invalid or incomplete character of {} bytes", bytes.size());
    return {};
}

void CmdLine::insert_text(std::string_view text)
{
    if (text.empty()) return;
    // The text goes in at the byte offset of the cursor's character, and the cursor moves past it
    // by its character count.
    input_.insert(char_offset(input_, static_cast<std::size_t>(input_cursor_)), text);
    input_cursor_ += static_cast<int>(char_count(text));
}

void CmdLine::on_enter()
{
    // Enter on an empty line does nothing.
    if (input_.empty()) return;
    std::string command = input_;
    // A single trailing backslash, escaping nothing, is dropped before the command runs.
    if (command.ends_with('\\')) command.pop_back();
    // The masked text is what is shown, saved and recalled; the unmasked command is what runs.
    const std::string kept = mask_connect_passwords(command);
    try {
        // The echo is buffered without a redraw; read_input redraws after the keys are handled.
        add_line(std::string(INPUT_PROMPT) + escape_markup(kept), false);
    } catch (const std::exception& e) {
        // The command still runs: a full disk must not lock the user out.
        logger().error("Cannot keep the command line history: {}", e.what());
    }
    // The masked text goes into the input history, so a password is not recalled with the up key.
    add_history_entry(kept, settings().ignore_duplicate_lines);
    input_history_index_ = input_history_.size();
    input_.clear();
    input_incomplete_.clear();
    input_cursor_ = 0;
    // A failing command is only logged at debug level, and the error is turned into an empty
    // value.
    do_command(command).on_error([](const Failure& failure) {
        logger().debug("Command failed: {}", failure.message());
        return Value();
    });
}

void CmdLine::on_tab()
{
    ++tab_count_;
    const auto cursor = static_cast<std::size_t>(input_cursor_);
    // Completion works only with the cursor at the end or just before a blank; otherwise the press
    // only counts.
    if (cursor != char_count(input_) && char_substr(input_, cursor, 1) != " ") return;
    // The press count lets second and later presses list matches instead of completing.
    auto [line, new_cursor] = tab_completer(input_, input_cursor_, tab_count_);
    input_ = std::move(line);
    input_cursor_ = new_cursor;
}

void CmdLine::history_up()
{
    if (input_history_index_ == 0) return;
    // The partly typed line is saved when leaving the end of the history so history_down can bring
    // it back.
    if (input_history_index_ == input_history_.size()) input_incomplete_ = input_;
    input_ = input_history_[--input_history_index_];
    input_cursor_ = static_cast<int>(char_count(input_));
}

void CmdLine::history_down()
{
    if (input_history_index_ >= input_history_.size()) return;
    ++input_history_index_;
    // Stepping past the newest entry restores the saved partly typed line.
    input_ = input_history_index_ == input_history_.size() ? input_incomplete_ : input_history_[input_history_index_];
    input_cursor_ = static_cast<int>(char_count(input_));
}

void CmdLine::page(int direction)
{
    // The area is at least one row so a page step never stays zero in a tiny window.
    const int area = std::max(1, rows() - 3);
    // Up to the first buffered line at the top of the view, no further.
    const int top = std::max(0, static_cast<int>(lines_.size()) - area);
    // With 100 lines and a 20-row area the offset moves through 0, 20, 40, 60 and 80.
    display_lines_offset_ = std::clamp(display_lines_offset_ + direction * area, 0, top);
}

// --- completion ----------------------------------------------------------------

std::pair<std::string, int> CmdLine::tab_completer(std::string_view line, int cursor, int presses)
{
    std::vector<std::string> candidates;
    std::string prefix;
    std::string last(line);
    // Without a blank the line is a command name, matched case-sensitively against the known
    // commands.
    if (line.find(' ') == std::string_view::npos) {
        for (const auto& [name, command] : commands())
            if (name.starts_with(line)) candidates.push_back(name);
    } else {
        // Otherwise the first word picks the command, whose complete() is asked for the last word.
        std::vector<std::string> words = split_unescaped(line);
        const auto command = commands().find(words.front());
        // An unknown command leaves the line and cursor unchanged.
        if (command == commands().end()) return {std::string(line), cursor};
        last = words.back();
        candidates = command->second->complete(last);
        words.pop_back();
        // The other words are rejoined with one blank each; empty words from double blanks survive
        // as extra blanks.
        for (const auto& word : words) prefix += word + " ";
    }
    // No candidates leave the line and cursor unchanged.
    if (candidates.empty()) return {std::string(line), cursor};

    // A single candidate replaces the last word and gets a trailing blank, unless it ends with a
    // slash or two backslashes so completing can go on.
    if (candidates.size() == 1) {
        std::string completed = prefix + plain_text(candidates.front());
        if (!completed.ends_with('/') && !completed.ends_with("\\\\")) completed += ' ';
        return {completed, static_cast<int>(char_count(completed))};
    }
    // The first press extends the line to the shared prefix, but only if that makes it longer.
    if (presses <= 1) {
        std::string completed = prefix + complete_line(last, candidates);
        if (char_count(completed) > char_count(line)) return {completed, static_cast<int>(char_count(completed))};
        return {std::string(line), cursor};
    }
    const Settings s = settings();
    write_matches(candidates, presses, s.torrents_per_tab_press, s.third_tab_lists_all);
    // After listing matches the cursor moves to the end of the line.
    return {std::string(line), static_cast<int>(char_count(line))};
}

void CmdLine::write_matches(const std::vector<std::string>& candidates, int presses, int per_press,
                            bool third_lists_all)
{
    const int n = static_cast<int>(candidates.size());
    // Matches already listed by earlier presses: press 2 starts at 0, press 3 at per_press.
    const int listed = (presses - 2) * per_press;
    // Pages round up: 40 matches at 15 per press make 3 pages.
    const int pages = (n - 1) / per_press + 1;
    const int left = n - listed;
    const bool batch = batch_write_;
    // Lines are buffered without redraws while listing, and the earlier batch state is restored at
    // the end.
    batch_write_ = true;
    const auto emit = [&](int count) {
        for (int i = listed; i < std::min(n, listed + count); ++i)
            write(unescape_blanks(candidates[static_cast<std::size_t>(i)]));
    };
    if (presses == 2) {
        write(" ");
        if (n >= 4) write("{!green!}Autocompletion matches:");
    }
    // Nothing is left to list, so the next tab starts over.
    if (left <= 0) {
        tab_count_ = 0;
    } else if (third_lists_all) {
        // Here the second press shows one page and the third lists all the rest at once.
        if (presses == 2 && left > per_press) {
            emit(per_press);
            write(fmt::format("{{!error!}}And {} more. Press <tab> to list them", left - per_press));
        } else {
            emit(left);
            tab_count_ = 0;
        }
    } else if (left > per_press) {
        emit(per_press);
        write(fmt::format("{{!error!}}And {} more ({}/{}). Press <tab> to view more", left - per_press, presses - 1,
                          pages));
    } else {
        emit(left);
        // Resetting the count makes the next tab start over.
        tab_count_ = 0;
        if (presses >= 3) write(fmt::format("{{!green!}}Finished listing {} torrents ({}/{})", n, presses - 1, pages));
    }
    batch_write_ = batch;
}

std::vector<std::string> CmdLine::tab_complete_torrent(std::string_view line)
{
    std::string text(line);
    // A trailing backslash is ignored for matching.
    if (text.ends_with('\\')) text.pop_back();
    // The length of the text as typed, escapes included, marks how much of each escaped id or name
    // is highlighted.
    const std::size_t raw_length = char_count(text);
    // Matching uses the text with blanks unescaped.
    const std::string match = unescape_blanks(text);

    // Hits are counted for every id and name; only the display entries of
    // ids are left out for an empty text, which every id matches.
    int exact_hits = 0;
    int loose_hits = 0;
    std::string single_exact;
    std::string single_loose;
    std::vector<std::string> exact;
    std::vector<std::string> loose;
    // An entry shows the typed part of the escaped name in the info colour, the rest in the input
    // colour and the id in cyan.
    const auto name_entry = [raw_length](const std::string& id, const std::string& name) {
        const std::string escaped = escape_blanks(name);
        return "{!info!}" + escape_markup(char_substr(escaped, 0, raw_length)) + "{!input!}" +
               escape_markup(char_substr(escaped, raw_length)) + " ({!cyan!}" + escape_markup(id) + "{!input!})";
    };
    for (const auto& [id, name] : console_.torrents()) {
        // Ids match by case-sensitive prefix.
        if (id.starts_with(match)) {
            ++exact_hits;
            single_exact = escape_markup(id);
            if (!match.empty())
                exact.push_back("{!info!}" + escape_markup(char_substr(id, 0, raw_length)) + "{!input!}" +
                                escape_markup(char_substr(id, raw_length)) + " - \"" + escape_markup(name) + "\"");
        }
        // A name matching case-sensitively is exact; otherwise a case-blind match is loose.
        if (name.starts_with(match)) {
            ++exact_hits;
            single_exact = escape_markup(escape_blanks(name));
            exact.push_back(name_entry(id, name));
        } else if (starts_with_nocase(name, match)) {
            ++loose_hits;
            single_loose = escape_markup(escape_blanks(name));
            loose.push_back(name_entry(id, name));
        }
    }
    // A single exact hit returns just its completion text, which tab_completer then puts in the
    // line; a torrent whose id and name both match counts as two hits.
    if (exact_hits == 1) return {single_exact};
    // A loose match completes alone only when nothing matched exactly.
    if (exact_hits == 0 && loose_hits == 1) return {single_loose};
    // Otherwise exact entries are listed first, then loose ones.
    exact.insert(exact.end(), loose.begin(), loose.end());
    return exact;
}

std::vector<std::string> CmdLine::tab_complete_path(std::string_view line, std::string_view path_type,
                                                    std::string_view ext, std::string_view sort, DirsFirst dirs_first)
{
    namespace fs = std::filesystem;
    std::string text = unescape_blanks(line);
    // A tilde expands from HOME only alone or before a slash; when HOME is unset the text stays as
    // typed.
    if (text.starts_with('~') && (text.size() == 1 || text[1] == '/'))
        if (const char* home = std::getenv("HOME")) text = home + text.substr(1);
    std::error_code ec;
    // A relative path is resolved against the working directory; a failure gives no candidates.
    const fs::path path = fs::absolute(fs::path(text), ec);
    if (ec) return {};

    struct Entry {
        std::string path;
        bool folder;
        fs::file_time_type modified;
    };
    std::vector<Entry> entries;
    // A path_type of "dir" keeps only folders.
    const bool folders_only = path_type == "dir";
    const auto list = [&](const fs::path& folder, const std::function<bool(const std::string&)>& keep,
                          bool filter_ext) {
        std::error_code list_error;
        // Listing stops at the first error, which is reported once the loop ends.
        for (fs::directory_iterator it(folder, list_error), end; !list_error && it != end; it.increment(list_error)) {
            const std::string name = it->path().filename().string();
            std::error_code stat_error;
            // An entry whose type cannot be read is treated as a file.
            const bool folder_entry = it->is_directory(stat_error);
            if (!keep(name) || (folders_only && !folder_entry)) continue;
            // The extension filter applies only to files and only when listing a folder's
            // contents.
            if (!folder_entry && filter_ext && !name.ends_with(ext)) continue;
            entries.push_back(
                {(folder / name).string() + (folder_entry ? "/" : ""), folder_entry, it->last_write_time(stat_error)});
        }
        if (list_error) write("{!error!}Permission denied: {!info!}" + escape_markup(folder.string()));
    };
    // A path naming a folder lists its entries without dot-files; otherwise the parent's entries
    // starting with the last part are listed, dot-files included.
    if (fs::is_directory(path, ec)) {
        list(
            path, [](const std::string& name) { return !name.starts_with('.'); }, true);
    } else if (const fs::path parent = path.parent_path(); fs::is_directory(parent, ec)) {
        const std::string base = path.filename().string();
        list(
            parent, [&base](const std::string& name) { return name.starts_with(base); }, false);
    }

    // Sorting by date puts the newest first; the sort is stable, so equal times keep their listing
    // order.
    if (sort == "date")
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    // The stable partition moves folders or files to the front, keeping the order set before.
    if (dirs_first != DirsFirst::UNSORTED) {
        const bool folders = dirs_first == DirsFirst::FOLDERS_FIRST;
        std::stable_partition(entries.begin(), entries.end(),
                              [folders](const Entry& e) { return e.folder == folders; });
    }
    std::vector<std::string> candidates;
    candidates.reserve(entries.size());
    for (const Entry& e : entries)
        candidates.push_back((e.folder ? "{!cyan!}" : "") + escape_markup(escape_blanks(e.path)));
    return candidates;
}

}  // namespace ostrel::console
