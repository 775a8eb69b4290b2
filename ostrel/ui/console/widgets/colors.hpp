// The console's colour markup: plain text with tags "{!...!}" that switch
// the colour and attributes of the text after them. Parsing into drawable
// segments, stripping and measuring markup, escaping text for it, the
// numbering of terminal colour pairs and the help-text colouriser.
//
// This header keeps curses out: a segment's colour is a pair number and an
// attribute word of the terminal library (its A_* bits, without the pair),
// which the drawing code hands to wattr_set / COLOR_PAIR.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::console {

// The eight terminal colours, in the order that fixes the pair numbers.
inline constexpr std::array<std::string_view, 8> COLOR_NAMES = {"black",   "blue", "cyan",  "green",
                                                                "magenta", "red",  "white", "yellow"};

// Extended colours: grey (241) and whitegrey (249) only as backgrounds,
// magentadark (99) only as a foreground.
inline constexpr int GREY_COLOR = 241;
inline constexpr int WHITEGREY_COLOR = 249;
inline constexpr int MAGENTADARK_COLOR = 99;

inline constexpr std::string_view TAG_OPEN = "{!";
inline constexpr std::string_view TAG_CLOSE = "!}";
inline constexpr int TAB_WIDTH = 8;

// A colour as it is drawn: terminal pair number and curses attribute bits
// (A_BOLD, A_REVERSE...; never the pair bits).
struct TextColor {
    int pair = 0;
    std::uint32_t attrs = 0;
    friend bool operator==(const TextColor&, const TextColor&) = default;
};

struct ColorSegment {
    TextColor color;
    std::string text;
    friend bool operator==(const ColorSegment&, const ColorSegment&) = default;
};

// Malformed markup. Not part of the wire error family.
class BadColorString : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ColorScheme {
    std::string_view name;
    std::string_view fg;
    std::string_view bg;
    std::uint32_t attrs;  // curses attribute bits
};

// Named schemes usable as a whole tag ("{!status!}").
const std::vector<ColorScheme>& schemes();
// nullptr when there is no scheme of that name.
const ColorScheme* find_scheme(std::string_view name);

// Markup put in front of a torrent state ("Seeding", "Paused"...); "" for a
// state without a colour.
std::string_view state_color(std::string_view state);

// Markup put in front of a configuration value, by its type.
enum class ValueKind { BOOLEAN, INTEGER, REAL, TEXT, LIST, MAP };
std::string_view type_color(ValueKind kind);

// --- colour pairs --------------------------------------------------------

// Defines terminal pair `pair` as (fg, bg) terminal colour numbers; false
// (with the reason in `error`) when the terminal refuses it.
using PairDefiner = std::function<bool(int pair, int fg, int bg, std::string& error)>;

// Starts the terminal's colours and fills the pair table. Call once, after
// the curses screen exists.
void init_colors();
// The numbering of init_colors with a caller-supplied definer; refused pairs
// keep the counter, so the next pair takes the same number.
void init_color_pairs(const PairDefiner& define_pair);
// Back to the state before start-up: only (white, black) → 0.
void reset_color_pairs();

// Pair number of (fg, bg); std::out_of_range when the pair is missing.
int get_color_pair(std::string_view fg, std::string_view bg);
// The whole table, (fg, bg) → pair.
const std::map<std::pair<std::string, std::string>, int>& color_pairs();

// --- markup --------------------------------------------------------------

// Segments in drawing order. Throws BadColorString.
std::vector<ColorSegment> parse_color_string(std::string_view text);
// As parse_color_string, but malformed markup gives one segment in the
// default pair holding the text without its tags, so nothing is lost.
std::vector<ColorSegment> parse_color_string_or_plain(std::string_view text);

// Throws BadColorString when the number of "{!" differs from that of "!}".
void check_tag_count(std::string_view text);
// The line without tags (checked by check_tag_count first).
std::string strip_colors(std::string_view line);
// Every shortest tag ("{!", no line break, "!}") removed; no balance check.
std::string remove_formatting(std::string_view text);
// strip_colors, or remove_formatting when the markup is malformed: the text
// for plain output that must never be lost.
std::string plain_text(std::string_view markup);

// Text (torrent names, tracker messages...) made safe to put into markup:
// it can neither open nor close a tag "{!...!}" nor an indent code
// "{|...|}". An invisible word joiner (U+2060) is put after each "{" before
// a "!" or "|" and before each "}" after one; parsing and stripping remove
// those joiners again, so the text is drawn and printed as it was.
std::string escape_markup(std::string_view text);

// The joiners of escape_markup taken out again: for the final plain text.
std::string unescape_markup(std::string_view text);

// Curses attribute bits of an attribute name ("bold", "underline"...; any
// A_* name of the terminal library, in any case); none for an unknown name.
std::optional<std::uint32_t> find_attribute(std::string_view name);

// Tabs expanded to the next multiple of 8 columns, counted in characters.
std::string replace_tabs(std::string_view line);
// Characters / display width after strip_colors and replace_tabs.
int get_line_length(std::string_view line);
int get_line_width(std::string_view line);

// Colours a command's help text (option names, placeholders, brackets...).
class ConsoleColorFormatter {
public:
    std::string format_colors(std::string_view text) const;
};

}  // namespace ostrel::console
