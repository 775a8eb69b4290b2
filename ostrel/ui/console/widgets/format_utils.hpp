// Width-aware text layout for the console (measuring, padding, trimming,
// columns, wrapping), word deletion for input fields, UTF-8 character
// helpers, the short value formatters of the torrent columns, details
// and the info command, and the text of a daemon's refusal.
//
// All text is UTF-8. Widths are terminal cells: wide and full-width
// characters count 2, combining marks and other zero-width characters 0,
// every other character 1. Positions and counts "in characters" are
// Unicode code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {
class Failure;
}

namespace ostrel::console {

// --- UTF-8 characters ----------------------------------------------------

// Decoding replaces invalid bytes by U+FFFD.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
std::size_t char_count(std::string_view text);
// Byte offset of character `index` (the size when past the end).
std::size_t char_offset(std::string_view text, std::size_t index);
// Characters [pos, pos + count), clamped to the text.
std::string char_substr(std::string_view text, std::size_t pos, std::size_t count = std::string_view::npos);
// Unicode NFC.
std::string normalize_nfc(std::string_view text);

// --- widths and layout ---------------------------------------------------

// 2 for East Asian Wide/Full-width, 0 for combining and zero-width
// characters, else 1.
int char_width(char32_t c);
bool is_wide_char(char32_t c);
int strwidth(std::string_view text);

enum class PadSide { LEFT, RIGHT };
// `text` padded with `fill` (one character) on `side` up to `length` cells;
// unchanged when it is already as wide.
std::string pad_string(std::string_view text, int length, std::string_view fill = " ", PadSide side = PadSide::RIGHT);

// A cell cut to `width`, ending in a blank. With `have_dbls` (the text has
// wide characters) the result is width - 3 cells wide.
std::string trim_string(std::string_view text, int width, bool have_dbls);
// A cell in exactly `width` cells (trimmed, or padded with blanks); it
// always ends in at least one blank.
std::string format_column(std::string_view cell, int width);
// Cells formatted in their widths and joined.
std::string format_row(const std::vector<std::string>& cells, const std::vector<int>& widths);
// A torrent id cut in the middle to fit `space_left`; below `min_width` the
// whole id preceded by `space_left` blanks, so that wrapping moves it to the
// next line.
std::string shorten_hash(std::string_view torrent_id, int space_left, int min_width = 13,
                         std::string_view placeholder = "...");
// Markup text wrapped to `width` characters per line, tags kept in place and
// the current colour repeated at the start of every continuation line. An
// indent code "{|indent:...|}" or "{|indent_pos:|}" sets the indent of
// continuation lines. Lines of one blank are added up to `min_lines`.
std::vector<std::string> wrap_string(std::string_view text, int width, int min_lines = 0, bool strip_colors = true);

// --- editing -------------------------------------------------------------

inline constexpr std::string_view DEFAULT_WORD_SEPARATORS = " *?!._~-#$^;'\"/";
// Alt+Backspace: deletes the word left of `cursor` (in characters).
// Returns the new text and cursor.
std::pair<std::string, int> delete_alt_backspace(std::string_view text, int cursor,
                                                 std::string_view separators = DEFAULT_WORD_SEPARATORS);

// --- value formatters ----------------------------------------------------

std::string format_size(double size);
std::string format_speed(double speed);
std::string format_time(double seconds);
std::string format_date_dash(double time);
std::string format_date_never(double time);
std::string format_float(double number);
std::string format_seeds_peers(std::int64_t count, std::int64_t total);
std::string format_progress(double percent);
std::string f_progressbar(double percent, int width);
std::string f_seedrank_dash(double seed_rank, double seeding_time);
std::string ftotal_sized(double first, double second);
std::string format_pieces(std::int64_t count, double piece_size);
std::string format_priority(std::int64_t priority);
std::string format_queue(std::int64_t queue_position);

// --- errors ----------------------------------------------------------------

// Why the daemon refused a call, as a person reads it: the error's message,
// without the traceback an error wrapped on the daemon's side carries.
std::string failure_reason(const Failure& failure);

}  // namespace ostrel::console
