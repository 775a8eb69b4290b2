/*
 * Decodes UTF-8 into code points, replacing each bad byte with U+FFFD, and measures terminal cells
 * with ICU character properties. On top of that it builds padding, column trimming, middle-cut ids
 * and markup-aware wrapping. Wrapping takes each newline-separated line and removes its indent
 * code. It then separates the "{!...!}" colour tags from the plain text, so pieces are measured on
 * plain characters only. Finally it puts the tags back and repeats the last colour at the start of
 * later lines. The remaining functions are word deletion for Alt+Backspace, short value formatters
 * over fsize, fspeed, ftime, fdate and the priority table, and the reading of a daemon failure.
 */
#include "ostrel/ui/console/widgets/format_utils.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "ostrel/text/display_format.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/services/ui_tables.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Length of the UTF-8 sequence starting with `lead`, 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out: they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    // Lead bytes from 0xF5 up would start values past U+10FFFF.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes one character at `pos`; invalid or truncated sequences take one
// byte and give U+FFFD, so every byte of the input is consumed exactly once.
char32_t decode_at(std::string_view text, std::size_t& pos)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = sequence_length(lead);
    if (length == 1) {
        ++pos;
        return lead;
    }
    // A truncated sequence at the end of the text also takes one byte, so the bytes that follow it
    // are decoded on their own.
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        // Only the lead byte is consumed, so the next call decodes the offending byte afresh.
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return REPLACEMENT_CHARACTER;
        }
        c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    constexpr char32_t MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000};
    // MINIMUM is indexed by sequence length. E0 80 80, for example, decodes to 0, which is below
    // 0x800, and is rejected.
    if (c < MINIMUM[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    pos += length;
    return c;
}

void append_utf8(std::string& out, char32_t c)
{
    // Values that UTF-8 cannot carry are written as U+FFFD instead.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHARACTER;
    // Branches by code point range. Example: U+00E9 becomes C3 A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

int u32_width(std::u32string_view text)
{
    int width = 0;
    for (const char32_t c : text) width += char_width(c);
    return width;
}

// Characters of `text` from `start` that fit in `cells`.
std::size_t fitting_chars(std::u32string_view text, std::size_t start, int cells)
{
    // Stops at the first character that would overflow. With widths 1, 2, 1 and cells 2, only the
    // first character fits, even though the third would fit by itself.
    std::size_t end = start;
    int used = 0;
    while (end < text.size() && used + char_width(text[end]) <= cells) used += char_width(text[end++]);
    return end - start;
}

}  // namespace

std::u32string to_u32(std::string_view text)
{
    std::u32string out;
    // The byte count is an upper bound, since each code point takes at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out += decode_at(text, pos);
    return out;
}

std::string to_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) append_utf8(out, c);
    return out;
}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    // decode_at advances at least one byte per call, so the loop ends and counts each U+FFFD as
    // one character.
    for (std::size_t pos = 0; pos < text.size(); ++count) decode_at(text, pos);
    return count;
}

std::size_t char_offset(std::string_view text, std::size_t index)
{
    std::size_t pos = 0;
    // An index past the end stops at the text size.
    for (std::size_t i = 0; i < index && pos < text.size(); ++i) decode_at(text, pos);
    return pos;
}

std::string char_substr(std::string_view text, std::size_t pos, std::size_t count)
{
    const std::size_t begin = char_offset(text, pos);
    const std::string_view rest = text.substr(begin);
    // The count is taken in characters of the remaining text. npos keeps everything to the end.
    return std::string(rest.substr(0, count == std::string_view::npos ? rest.size() : char_offset(rest, count)));
}

std::string normalize_nfc(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU cannot give its normalizer, the text comes back unchanged.
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    const icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool is_wide_char(char32_t c)
{
    const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    // East Asian Ambiguous and Neutral characters count as narrow.
    return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH;
}

int char_width(char32_t c)
{
    const auto cp = static_cast<UChar32>(c);
    const auto category = u_charType(cp);
    // Marks that combine with the character before them, format characters
    // (joiners, direction marks) and conjoining Hangul vowels and finals
    // take no cell of their own on a terminal.
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    const auto hangul = u_getIntPropertyValue(cp, UCHAR_HANGUL_SYLLABLE_TYPE);
    if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
    // Leading Hangul jamo reach this line and take their width from the East Asian Width property.
    return is_wide_char(c) ? 2 : 1;
}

int strwidth(std::string_view text)
{
    return u32_width(to_u32(text));
}

std::string pad_string(std::string_view text, int length, std::string_view fill, PadSide side)
{
    // Each fill is added once per missing cell. Example: "ab" padded to 5 gets three fills. A fill
    // wider than one cell overshoots.
    const int missing = length - strwidth(text);
    if (missing <= 0) return std::string(text);
    std::string padding;
    for (int i = 0; i < missing; ++i) padding += fill;
    return side == PadSide::LEFT ? padding + std::string(text) : std::string(text) + padding;
}

std::string trim_string(std::string_view text, int width, bool have_dbls)
{
    // No room gives an empty cell, and one cell gives just the blank.
    if (width <= 0) return "";
    if (width == 1) return " ";
    const std::u32string chars = to_u32(text);
    if (!have_dbls) {
        // Keeps what fits in width - 1 cells, then adds the blank. Example: "abcdefg" at width 5
        // gives "abcd ".
        return to_utf8(std::u32string_view(chars).substr(0, fitting_chars(chars, 0, width - 1))) + " ";
    }
    // Starting at 4 leaves room that callers' layouts have always counted
    // on: the cell comes out three columns narrower than asked.
    int running = 4;
    std::u32string taken;
    // Characters are added while running < width, so the last one can push running past width.
    for (std::size_t i = 0; i < chars.size() && running < width; ++i) {
        taken += chars[i];
        running += char_width(chars[i]);
    }
    // A wide character that overshot by one is replaced with a one-cell '.'. Example: width 8 with
    // three narrow characters then a wide one takes running 4, 5, 6, 7, then 9.
    if (running == width + 1) taken.back() = U'.';
    return to_utf8(taken) + " ";
}

std::string format_column(std::string_view cell, int width)
{
    // Normalizing first makes a decomposed accent count as one composed character.
    const std::string normalized = normalize_nfc(cell);
    const std::u32string chars = to_u32(normalized);
    const int size = u32_width(chars);
    // Text that would not leave at least one trailing blank is trimmed instead of padded.
    if (size >= width - 1) {
        const bool have_dbls = std::any_of(chars.begin(), chars.end(), [](char32_t c) { return is_wide_char(c); });
        return trim_string(normalized, width, have_dbls);
    }
    // Otherwise the text is padded with width - size blanks, at least two. Example: "abc" at width
    // 10 gets seven.
    return normalized + std::string(static_cast<std::size_t>(width - size), ' ');
}

std::string format_row(const std::vector<std::string>& cells, const std::vector<int>& widths)
{
    std::string row;
    // Extra cells or extra widths are ignored.
    const std::size_t count = std::min(cells.size(), widths.size());
    for (std::size_t i = 0; i < count; ++i) row += format_column(cells[i], widths[i]);
    return row;
}

std::string shorten_hash(std::string_view torrent_id, int space_left, int min_width, std::string_view placeholder)
{
    const std::string_view id = strip_chars(torrent_id, " \t\r\n");
    const auto length = static_cast<int>(id.size());
    if (space_left < min_width)
        return std::string(static_cast<std::size_t>(std::max(space_left, 0)), ' ') + std::string(id);
    if (length <= space_left) return std::string(id);
    const int mid = length / 2;
    // excess is how many bytes must go, placeholder included. Half of it is cut on each side of
    // the middle, and an odd one goes from the tail. Example: a 40-byte id, space_left 20, "...":
    // mid 20, excess 23, head 9, tail 32, result 9 + 3 + 8 = 20.
    const int excess = length + static_cast<int>(placeholder.size()) - space_left;
    const int trim = excess / 2;
    const int remain = excess % 2;
    const int head = std::clamp(mid - trim, 0, length);
    const int tail = std::clamp(mid + trim + remain, head, length);
    return std::string(id.substr(0, static_cast<std::size_t>(head))) + std::string(placeholder) +
           std::string(id.substr(static_cast<std::size_t>(tail)));
}

namespace {

struct PlacedTag {
    std::size_t position;  // in characters of the tag-free line
    std::string tag;
};

// Colour tags of a markup line with their places in the tag-free text.
std::pair<std::u32string, std::vector<PlacedTag>> split_tags(std::string_view line)
{
    std::u32string plain;
    std::vector<PlacedTag> tags;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t open = line.find("{!", pos);
        // A "{!" with no "!}", or with a newline before its "!}", is plain text, and so is the
        // rest of the line after it.
        const std::size_t close = open == std::string_view::npos ? open : line.find("!}", open + 2);
        const std::size_t newline = open == std::string_view::npos ? open : line.find('\n', open + 2);
        if (close == std::string_view::npos || newline < close) {
            plain += to_u32(line.substr(pos));
            break;
        }
        plain += to_u32(line.substr(pos, open - pos));
        // The tag's place is the number of plain characters before it. Its bytes are kept whole,
        // braces included.
        tags.push_back({plain.size(), std::string(line.substr(open, close + 2 - open))});
        pos = close + 2;
    }
    return {plain, tags};
}

// The line without the characters [begin, end) of its tag-free text. Tags
// among them stay where the cut is, whole, so no colour is lost or split.
std::string cut_plain(std::string_view line, std::size_t begin, std::size_t end)
{
    std::string out;
    std::size_t index = 0;  // characters of the tag-free text passed
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t open = line.find("{!", pos);
        const std::size_t close = open == std::string_view::npos ? open : line.find("!}", open + 2);
        const std::size_t newline = open == std::string_view::npos ? open : line.find('\n', open + 2);
        // Uses the same tag rule as split_tags, so the character indices match take_indent_code's.
        const bool tag = close != std::string_view::npos && !(newline < close);
        const std::size_t text_end = tag ? open : line.size();
        // "{!" is ASCII, so no character runs into a tag.
        for (std::size_t p = pos; p < text_end; ++index) {
            const std::size_t start = p;
            decode_at(line, p);
            // Keeps the characters outside [begin, end).
            if (index < begin || index >= end) out.append(line.substr(start, p - start));
        }
        if (!tag) break;
        // Tags are always kept, even inside the cut range.
        out.append(line.substr(open, close + 2 - open));
        pos = close + 2;
    }
    return out;
}

// An indent code "{|...|}" (first "{|" to last "|}" of the tag-free text)
// of the line: the line without it and the continuation indent it asks for.
std::pair<std::string, std::string> take_indent_code(std::string_view line)
{
    const std::u32string plain = split_tags(line).first;
    const std::size_t open = plain.find(U"{|");
    const std::size_t close = plain.rfind(U"|}");
    // With no pair, or with a "|}" that overlaps the "{|" (as in "{|}"), the line stays as it is
    // and there is no indent.
    if (open == std::u32string::npos || close == std::u32string::npos || close < open + 2) {
        return {std::string(line), ""};
    }
    const std::string content = to_utf8(std::u32string_view(plain).substr(open + 2, close - open - 2));
    std::string indent;
    // "indent:" takes the rest as the literal indent string.
    if (content.rfind("indent:", 0) == 0) {
        indent = content.substr(std::string_view("indent:").size());
    } else if (content.rfind("indent_pos:", 0) == 0) {
        // "indent_pos:" indents by as many blanks as there are characters before the code.
        // Characters, not cells. Any other content just removes the code.
        indent = std::string(open, ' ');
    }
    // The code is cut by its place in the tag-free text: a tag may stand
    // inside it or split its marks, and "{|" or "|}" inside a tag are none.
    return {cut_plain(line, open, close + 2), indent};
}

std::vector<std::string> wrap_line(std::string_view source, int width, bool strip_colors)
{
    const auto [line, indent] = take_indent_code(source);
    // Without stripping, tags are measured and cut like any other text.
    const auto [plain, tags] = strip_colors ? split_tags(line) : std::make_pair(to_u32(line), std::vector<PlacedTag>{});
    const int indent_width = strwidth(indent);

    // Pieces as [begin, end) of the tag-free text.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = 0;
    while (start < plain.size()) {
        // The first piece gets the full width. Continuation lines lose the indent's width.
        const int room = pieces.empty() ? width : width - indent_width;
        const std::u32string_view rest = std::u32string_view(plain).substr(start);
        // A rest strictly narrower than the room goes whole as the last piece.
        if (u32_width(rest) < room) {
            pieces.emplace_back(start, plain.size());
            break;
        }
        // Looks for the last blank within room - 1 cells and breaks after it, so the blank ends
        // the piece. Example: width 10, "hello world foo" gives "hello " and then "world foo",
        // which at 9 cells fits.
        const std::size_t search = fitting_chars(plain, start, room - 1);
        const std::size_t blank = rest.substr(0, search).rfind(U' ');
        const std::size_t take = blank != std::u32string_view::npos
                                     ? blank + 1
                                     : std::max<std::size_t>(fitting_chars(plain, start, room), 1);
        pieces.emplace_back(start, start + take);
        start += take;
    }
    // An empty line still yields one empty piece, so blank lines are kept.
    if (pieces.empty()) pieces.emplace_back(0, 0);

    std::vector<std::string> out;
    // Tags are sorted by position, so one index runs across all pieces.
    std::size_t next_tag = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto [begin, end] = pieces[i];
        // Continuation lines start with the indent from the code.
        std::string text = i == 0 ? "" : indent;
        std::size_t at = begin;
        // A tag exactly at the boundary of two pieces stays with the first.
        for (; next_tag < tags.size() && tags[next_tag].position <= end; ++next_tag) {
            text += to_utf8(std::u32string_view(plain).substr(at, tags[next_tag].position - at));
            text += tags[next_tag].tag;
            at = tags[next_tag].position;
        }
        text += to_utf8(std::u32string_view(plain).substr(at, end - at));
        out.push_back(std::move(text));
    }
    return out;
}

// The last colour tag of a line: a tag whose content holds no "!". Tags are
// read as everywhere else ("{!" to the next "!}"), so a "{!" inside a tag's
// content never passes for a colour of its own.
std::optional<std::string> last_color_tag(std::string_view line)
{
    std::optional<std::string> last;
    for (const auto& placed : split_tags(line).second) {
        // The content between "{!" and "!}".
        const std::string_view content = std::string_view(placed.tag).substr(2, placed.tag.size() - 4);
        if (!content.empty() && content.find('!') == std::string_view::npos) last = placed.tag;
    }
    return last;
}

}  // namespace

std::vector<std::string> wrap_string(std::string_view text, int width, int min_lines, bool strip_colors)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (true) {
        const std::size_t newline = text.find('\n', pos);
        // Each newline-separated line is wrapped on its own.
        const std::string_view source = text.substr(pos, newline == std::string_view::npos ? newline : newline - pos);
        // A width below 1 is taken as 1.
        for (auto& piece : wrap_line(source, std::max(width, 1), strip_colors)) lines.push_back(std::move(piece));
        if (newline == std::string_view::npos) break;
        pos = newline + 1;
    }
    while (static_cast<int>(lines.size()) < min_lines) lines.emplace_back(" ");

    // The colour carries across source newlines too, not only across wrapped continuations.
    std::string carried;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line's own colour is read before the carried tag is prepended, so a line without a
        // tag passes on the earlier colour.
        const auto own = last_color_tag(lines[i]);
        if (i != 0) lines[i] = carried + lines[i];
        if (own) carried = *own;
    }
    return lines;
}

std::pair<std::string, int> delete_alt_backspace(std::string_view text, int cursor, std::string_view separators)
{
    std::u32string chars = to_u32(text);
    const std::u32string seps = to_u32(separators);
    // The cursor is clamped to the text, and everything right of it is kept.
    const auto split = static_cast<std::size_t>(std::clamp(cursor, 0, static_cast<int>(chars.size())));
    std::u32string head = chars.substr(0, split);
    const std::u32string tail = chars.substr(split);
    int new_cursor = static_cast<int>(split);
    bool deleted_any = false;
    bool deleted_nonblank = false;
    while (!head.empty()) {
        const char32_t last = head.back();
        // The first character left of the cursor is always deleted, separator or not. After that,
        // a separator stops the deletion.
        if (deleted_any && seps.find(last) != std::u32string::npos) {
            const bool blank_before = head.size() >= 2 && head[head.size() - 2] == U' ';
            // A run of blanks goes up to its last one before the word, or
            // whole when only blanks were deleted so far.
            if (!(last == U' ' && (blank_before || !deleted_nonblank))) break;
        }
        // Latches once a non-blank character is deleted.
        if (!deleted_nonblank) deleted_nonblank = last != U' ';
        head.pop_back();
        --new_cursor;
        deleted_any = true;
    }
    return {to_utf8(head + tail), new_cursor};
}

std::string format_size(double size)
{
    return fsize(size, 1, true);
}

std::string format_speed(double speed)
{
    // Zero or negative speeds show a dash.
    return speed > 0 ? fspeed(speed, 1, true) : "-";
}

std::string format_time(double seconds)
{
    if (seconds > 0) return ftime(seconds);
    // Negative times show "∞".
    return seconds == 0 ? "-" : "∞";
}

std::string format_date_dash(double time)
{
    // Times of zero or below show a dash.
    return time > 0 ? fdate(time, true) : "-";
}

std::string format_date_never(double time)
{
    return time > 0 ? fdate(time, true) : "Never";
}

std::string format_float(double number)
{
    // Negative numbers show a dash, and others show three decimals.
    if (number < 0) return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", number);
    return buffer;
}

std::string format_seeds_peers(std::int64_t count, std::int64_t total)
{
    return std::to_string(count) + " (" + std::to_string(total) + ")";
}

std::string format_progress(double percent)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", percent);
    std::string text = buffer;
    // Trailing zeros and a bare point are stripped: 12.50 becomes "12.5%", and 100.00 becomes
    // "100%".
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text + "%";
}

std::string f_progressbar(double percent, int width)
{
    // Two cells go to the brackets. Example: 50% at width 12 gives 5 of 10 hashes, and 25% of 10
    // (2.5) gives 2.
    const int inner = std::max(width - 2, 0);
    // nearbyint in the default rounding mode takes halves to the even number.
    const double filled = std::nearbyint(percent / 100.0 * inner);
    // The clamp keeps values above 100% or below 0% inside the bar.
    const int hashes = static_cast<int>(std::clamp(filled, 0.0, static_cast<double>(inner)));
    return "[" + std::string(static_cast<std::size_t>(hashes), '#') +
           std::string(static_cast<std::size_t>(inner - hashes), '-') + "]";
}

std::string f_seedrank_dash(double seed_rank, double seeding_time)
{
    // No seeding time means no rank is shown.
    if (seeding_time <= 0) return "-";
    const auto rank = static_cast<std::int64_t>(seed_rank);
    // Thousands are truncated: 1500 shows "1k".
    if (rank >= 1000) return std::to_string(rank / 1000) + "k";
    return std::to_string(rank);
}

std::string ftotal_sized(double first, double second)
{
    return fsize(first, 1, true) + " (" + fsize(second, 1, true) + ")";
}

std::string format_pieces(std::int64_t count, double piece_size)
{
    return std::to_string(count) + " (" + fsize(piece_size, 1, true) + ")";
}

std::string format_priority(std::int64_t priority)
{
    // -2 shows "[Mixed]", and any other negative shows a dash.
    if (priority == -2) return "[Mixed]";
    if (priority < 0) return "-";
    const auto word = ui::file_priority_word(priority);
    // A priority with no word in the table is shown as its number.
    return word ? std::string(*word) : std::to_string(priority);
}

std::string format_queue(std::int64_t queue_position)
{
    // Zero-based positions are shown one-based. A negative position gives an empty cell.
    return queue_position < 0 ? "" : std::to_string(queue_position + 1);
}

std::string failure_reason(const Failure& failure)
{
    // An OstrelError with a string message gives that message. Any other failure gives its own
    // message.
    if (const auto* error = failure.get<OstrelError>(); error && error->message().is_string())
        return error->message().as_string();
    return failure.message();
}

}  // namespace ostrel::console
