/*
 * Turns "{!...!}" colour markup into drawable segments, keeps a process-wide table from
 * (foreground, background) names to terminal pair numbers, and strips, escapes and measures
 * markup. parse_color_string checks that the tags balance, splits the text at each tag, and
 * resolves each tag through tag_color as a named scheme, an explicit "fg,bg,attrs" list, or "+/-"
 * modifiers of the previous tag's colour; it then removes the escape joiners. Until init_colors or
 * init_color_pairs runs, the table holds only white on black, so other colour names fall back to
 * the default pair. escape_markup and unescape_markup are inverses built around a word joiner, and
 * format_colors wraps parts of help text in tags by regex rules.
 */
#include "ostrel/ui/console/widgets/colors.hpp"

#include <curses.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.widgets.colors");

// An invisible character, matched as a byte sequence by joiner_at.
constexpr std::string_view WORD_JOINER = "\u2060";

using PairTable = std::map<std::pair<std::string, std::string>, int>;

PairTable initial_pairs()
{
    // The state before start-up and after reset_color_pairs: only white on black, as pair 0.
    return {{{"white", "black"}, 0}};
}

PairTable& pair_table()
{
    // A function-local static, created on first use and shared by every lookup and by the init and
    // reset functions.
    static PairTable table = initial_pairs();
    return table;
}

struct AttributeName {
    std::string_view name;
    std::uint32_t bits;
};

const std::vector<AttributeName>& attribute_names()
{
    static const std::vector<AttributeName> names = {
        {"normal", A_NORMAL},     {"standout", A_STANDOUT}, {"underline", A_UNDERLINE}, {"reverse", A_REVERSE},
        {"blink", A_BLINK},       {"dim", A_DIM},           {"bold", A_BOLD},           {"altcharset", A_ALTCHARSET},
        {"invis", A_INVIS},       {"protect", A_PROTECT},   {"italic", A_ITALIC},       {"horizontal", A_HORIZONTAL},
        {"left", A_LEFT},         {"low", A_LOW},           {"right", A_RIGHT},         {"top", A_TOP},
        {"vertical", A_VERTICAL},
    };
    return names;
}

// The attributes a modifier tag ("+bold", "-underline") may name.
constexpr std::array<std::string_view, 6> MODIFIER_NAMES = {"blink", "bold", "dim", "reverse", "standout", "underline"};

struct ColorNumber {
    std::string_view name;
    int number;
};

// The fg loop is outer and the bg loop inner, so with nothing refused (black,black) is 1,
// (black,blue) is 2 and (blue,black) is 9.
const std::array<ColorNumber, 8>& color_numbers()
{
    static const std::array<ColorNumber, 8> numbers = {{
        {"black", COLOR_BLACK},
        {"blue", COLOR_BLUE},
        {"cyan", COLOR_CYAN},
        {"green", COLOR_GREEN},
        {"magenta", COLOR_MAGENTA},
        {"red", COLOR_RED},
        {"white", COLOR_WHITE},
        {"yellow", COLOR_YELLOW},
    }};
    return numbers;
}

// Empty elements are kept: "a,,b" gives {"a","","b"} and "" gives {""}. The result is therefore
// never empty, and callers read elements[0] freely.
std::vector<std::string> split_elements(std::string_view content)
{
    std::vector<std::string> elements;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = content.find(',', start);
        // With comma at npos, substr takes the rest of the content.
        elements.emplace_back(content.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) return elements;
        start = comma + 1;
    }
}

std::optional<int> lookup_pair(std::string_view fg, std::string_view bg)
{
    const auto& table = pair_table();
    const auto it = table.find({std::string(fg), std::string(bg)});
    if (it == table.end()) return std::nullopt;
    return it->second;
}

int default_pair()
{
    // After init_color_pairs, white on black gets a new number. With nothing refused that is 49
    // (white is the seventh colour and black the first), so the default pair is 49 and not 0.
    return lookup_pair("white", "black").value_or(0);
}

// Applies "+name" / "name" (set) or "-name" (toggle) to `attrs`.
void apply_attribute(std::uint32_t& attrs, std::string_view element, std::string_view name, bool toggle)
{
    const auto bits = find_attribute(name);
    // The whole element, sign included, goes into the error message.
    if (!bits) throw BadColorString("Bad attribute value!: " + std::string(element));
    // "-" flips the bits with XOR, so "-bold" on a colour that is not bold turns bold on.
    attrs = toggle ? attrs ^ *bits : attrs | *bits;
}

TextColor scheme_color(const ColorScheme& scheme)
{
    const auto pair = lookup_pair(scheme.fg, scheme.bg);
    // Scheme colours are names in the pair table too, so before initialisation every scheme other
    // than white on black is drawn in the default pair.
    if (!pair) logger().debug("Colour scheme {} has no colour pair, using white on black", scheme.name);
    return {pair.value_or(default_pair()), scheme.attrs};
}

TextColor modified_color(const std::vector<std::string>& elements, const std::optional<TextColor>& last)
{
    // Every element is checked before the missing earlier colour is
    // reported, so a bad element is named even in a first tag.
    for (const auto& element : elements) {
        // min(1, size) keeps substr in range for an empty element, which the check below then
        // rejects.
        const std::string_view name = std::string_view(element).substr(std::min<std::size_t>(1, element.size()));
        const bool signed_element = !element.empty() && (element[0] == '+' || element[0] == '-');
        if (!signed_element || std::find(MODIFIER_NAMES.begin(), MODIFIER_NAMES.end(), name) == MODIFIER_NAMES.end()) {
            throw BadColorString("Bad attribute value!: " + element);
        }
    }
    // A modifier-only tag needs an earlier tag's colour, so a first tag such as "{!+bold!}" throws
    // here.
    if (!last) throw BadColorString("No color value given when no previous color was used!: " + elements.front());
    TextColor color = *last;
    for (const auto& element : elements) {
        // Every element was checked above to start with '+' or '-', so element[0] and substr(1)
        // are in range.
        apply_attribute(color.attrs, element, std::string_view(element).substr(1), element[0] == '-');
    }
    return color;
}

TextColor explicit_color(std::vector<std::string> elements)
{
    const std::string fg = elements[0];
    // A missing background means black: "{!red!}" is red on black.
    const std::string bg = elements.size() > 1 ? elements[1] : "black";
    TextColor color;
    if (const auto pair = lookup_pair(fg, bg)) {
        color.pair = *pair;
    } else {
        logger().debug("No colour pair for {} on {}, using white on black", fg, bg);
        color.pair = default_pair();
        // Black text on white is still told apart on a terminal that only
        // has the default pair.
        if (bg == "white") {
            // "ignore" in the attribute slot becomes "reverse"; otherwise "reverse" is appended.
            // So "black,white" without its pair is drawn in the default pair, reversed.
            if (elements.size() > 2 && elements[2] == "ignore") {
                elements[2] = "reverse";
            } else {
                elements.emplace_back("reverse");
            }
        }
    }
    // Elements from the third one on are attributes. Unsigned names set their bits, "+" sets them
    // and "-" toggles them.
    for (std::size_t i = 2; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        // "ignore" lets a tag hold a third element that adds nothing.
        if (element == "ignore") continue;
        if (!element.empty() && (element[0] == '+' || element[0] == '-')) {
            apply_attribute(color.attrs, element, std::string_view(element).substr(1), element[0] == '-');
        } else {
            apply_attribute(color.attrs, element, element, false);
        }
    }
    return color;
}

TextColor tag_color(std::string_view content, const std::optional<TextColor>& last)
{
    std::vector<std::string> elements = split_elements(content);
    // "{!!}" gives content "" and elements {""}, which holds no non-blank character and so throws.
    if (elements.size() == 1 && elements[0].find_first_not_of(' ') == std::string::npos) {
        throw BadColorString("No description in {! !}");
    }
    // Scheme names are tried first, then modifiers, then explicit colours. Elements after a scheme
    // name are not read.
    if (const ColorScheme* scheme = find_scheme(elements[0])) return scheme_color(*scheme);
    if (!elements[0].empty() && (elements[0][0] == '+' || elements[0][0] == '-')) {
        return modified_color(elements, last);
    }
    return explicit_color(std::move(elements));
}

ColorSegment segment(TextColor color, std::string_view text, bool expand_tabs)
{
    // Tabs are expanded only in text that follows a tag. Text before the first tag, or in an
    // untagged string, keeps its tabs.
    return {color, unescape_markup(expand_tabs ? replace_tabs(text) : std::string(text))};
}

}  // namespace

const std::vector<ColorScheme>& schemes()
{
    // The fg and bg names are looked up in the pair table only when a scheme is used, so they
    // follow whatever numbering the table then holds.
    static const std::vector<ColorScheme> table = {
        {"input", "white", "black", 0},        {"normal", "white", "black", 0},
        {"status", "yellow", "blue", A_BOLD},  {"info", "white", "black", A_BOLD},
        {"error", "red", "black", A_BOLD},     {"success", "green", "black", A_BOLD},
        {"event", "magenta", "black", A_BOLD}, {"selected", "black", "white", A_BOLD},
        {"marked", "white", "blue", A_BOLD},   {"selectedmarked", "blue", "white", A_BOLD},
        {"header", "green", "black", A_BOLD},  {"filterstatus", "green", "blue", A_BOLD},
    };
    return table;
}

const ColorScheme* find_scheme(std::string_view name)
{
    const auto& table = schemes();
    // Names are matched exactly, with case, by linear search.
    const auto it = std::find_if(table.begin(), table.end(), [&](const ColorScheme& s) { return s.name == name; });
    return it == table.end() ? nullptr : &*it;
}

std::string_view state_color(std::string_view state)
{
    struct StateColor {
        std::string_view state;
        std::string_view prefix;
    };
    // The prefixes are complete tags, put in front of the state text they colour.
    static constexpr std::array<StateColor, 7> TABLE = {{
        {torrent_state::SEEDING, "{!blue,black,bold!}"},
        {torrent_state::DOWNLOADING, "{!green,black,bold!}"},
        {torrent_state::PAUSED, "{!white,black!}"},
        {torrent_state::CHECKING, "{!green,black!}"},
        {torrent_state::QUEUED, "{!yellow,black!}"},
        {torrent_state::ERROR, "{!red,black,bold!}"},
        {torrent_state::MOVING, "{!green,black,bold!}"},
    }};
    for (const auto& row : TABLE) {
        if (row.state == state) return row.prefix;
    }
    // An unknown state adds no markup.
    return "";
}

std::string_view type_color(ValueKind kind)
{
    switch (kind) {
        case ValueKind::BOOLEAN:
            return "{!yellow,black,bold!}";
        case ValueKind::INTEGER:
        case ValueKind::REAL:
            return "{!green,black,bold!}";
        case ValueKind::TEXT:
            return "{!cyan,black,bold!}";
        case ValueKind::LIST:
            return "{!magenta,black,bold!}";
        case ValueKind::MAP:
            return "{!white,black,bold!}";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

void init_color_pairs(const PairDefiner& define_pair)
{
    PairTable& table = pair_table();
    // The table is rebuilt from the start, so a second call does not keep numbers from the first.
    table = initial_pairs();
    int counter = 1;
    // A refused pair keeps the counter, so the numbers stay dense and the
    // next pair takes the refused one's number.
    const auto define = [&](std::string_view fg_name, int fg, std::string_view bg_name, int bg) {
        std::string error;
        if (define_pair(counter, fg, bg, error)) {
            // The counter advances only on success. With COLOR_PAIRS at 64, pairs 1 to 63 are
            // accepted, then 64 is refused, and every later define is refused at 64 as well.
            table[{std::string(fg_name), std::string(bg_name)}] = counter++;
        } else {
            logger().debug("Colour pair ({}, {}) refused: {}", fg_name, bg_name, error);
        }
    };
    for (const auto& fg : color_numbers()) {
        for (const auto& bg : color_numbers()) define(fg.name, fg.number, bg.name, bg.number);
    }
    // The extended pairs come after the 64 base pairs. On an 8-colour terminal init_colors refuses
    // them, because 241 ≥ COLORS.
    define("white", COLOR_WHITE, "grey", GREY_COLOR);
    define("black", COLOR_BLACK, "whitegrey", WHITEGREY_COLOR);
    define("magentadark", MAGENTADARK_COLOR, "white", COLOR_WHITE);
}

void init_colors()
{
    // COLORS and COLOR_PAIRS are set by start_color, so it must run before the definer reads them.
    start_color();
    init_color_pairs([](int pair, int fg, int bg, std::string& error) {
        // Out-of-range numbers are refused before init_pair, so they are never narrowed to short.
        if (pair >= COLOR_PAIRS || fg >= COLORS || bg >= COLORS) {
            error = "value out of range (" + std::to_string(COLORS) + " colours, " + std::to_string(COLOR_PAIRS) +
                    " pairs)";
            return false;
        }
        if (init_pair(static_cast<short>(pair), static_cast<short>(fg), static_cast<short>(bg)) == ERR) {
            error = "init_pair failed";
            return false;
        }
        return true;
    });
}

void reset_color_pairs()
{
    pair_table() = initial_pairs();
}

int get_color_pair(std::string_view fg, std::string_view bg)
{
    const auto pair = lookup_pair(fg, bg);
    // This throws instead of falling back to the default pair, unlike tag parsing.
    if (!pair) throw std::out_of_range("No colour pair " + std::string(fg) + " on " + std::string(bg));
    return *pair;
}

const std::map<std::pair<std::string, std::string>, int>& color_pairs()
{
    return pair_table();
}

std::optional<std::uint32_t> find_attribute(std::string_view name)
{
    std::string lower(name);
    // Names are compared in lower case, so "BOLD" and "Bold" both give A_BOLD.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& attribute : attribute_names()) {
        if (attribute.name == lower) return attribute.bits;
    }
    return std::nullopt;
}

std::vector<ColorSegment> parse_color_string(std::string_view text)
{
    // Unequal counts of "{!" and "!}" are rejected before any segment is built.
    check_tag_count(text);
    std::vector<ColorSegment> segments;
    std::size_t begin = text.find(TAG_OPEN);
    // Text without a tag gives one segment with a zero colour: pair 0 and no attributes.
    if (begin == std::string_view::npos) return {segment({}, text, false)};
    // Text before the first tag is drawn in the default pair.
    if (begin > 0) segments.push_back(segment({default_pair(), 0}, text.substr(0, begin), false));
    std::optional<TextColor> last;
    while (begin != std::string_view::npos) {
        const std::size_t end = text.find(TAG_CLOSE, begin + TAG_OPEN.size());
        if (end == std::string_view::npos) throw BadColorString("Missing closing \"!}\"");
        // The content between the marks, e.g. "red,black,bold" from "{!red,black,bold!}x".
        const TextColor color = tag_color(text.substr(begin + TAG_OPEN.size(), end - begin - TAG_OPEN.size()), last);
        // The next tag's "+name" or "-name" modifiers start from this colour.
        last = color;
        const std::size_t text_start = end + TAG_CLOSE.size();
        begin = text.find(TAG_OPEN, text_start);
        // A segment runs to the next tag or to the end. Two adjacent tags give an empty segment.
        const std::size_t length = begin == std::string_view::npos ? std::string_view::npos : begin - text_start;
        segments.push_back(segment(color, text.substr(text_start, length), true));
    }
    return segments;
}

std::vector<ColorSegment> parse_color_string_or_plain(std::string_view text)
{
    try {
        return parse_color_string(text);
    } catch (const BadColorString& e) {
        logger().debug("Drawing text without its bad markup ({})", e.what());
        // The fallback segment has pair 0 and no attributes; remove_formatting needs no balance.
        return {ColorSegment{{}, unescape_markup(remove_formatting(text))}};
    }
}

void check_tag_count(std::string_view text)
{
    const auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        // Searching on from two past each hit counts non-overlapping marks, since both marks are
        // two characters long.
        for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 2)) ++n;
        return n;
    };
    if (count(TAG_OPEN) != count(TAG_CLOSE)) throw BadColorString("Number of {! is not equal to number of !}");
}

std::string strip_colors(std::string_view line)
{
    check_tag_count(line);
    std::string out(line);
    // The search resumes at open, because the erase moved the following text to that position.
    for (std::size_t open = out.find(TAG_OPEN); open != std::string::npos; open = out.find(TAG_OPEN, open)) {
        // The close is looked for after the open: a "!}" before it would
        // otherwise splice the string back onto itself.
        const std::size_t close = out.find(TAG_CLOSE, open + TAG_OPEN.size());
        // An open with no close after it is left in the text.
        if (close == std::string::npos) break;
        out.erase(open, close + TAG_CLOSE.size() - open);
    }
    return out;
}

std::string remove_formatting(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, TAG_OPEN.size(), TAG_OPEN) == 0) {
            const std::size_t close = text.find(TAG_CLOSE, pos + TAG_OPEN.size());
            const std::size_t newline = text.find('\n', pos + TAG_OPEN.size());
            // A tag is dropped only when its close comes before the next line break, so
            // "{!red\n!}" is kept as text.
            if (close != std::string_view::npos && (newline == std::string_view::npos || newline > close)) {
                pos = close + TAG_CLOSE.size();
                continue;
            }
        }
        // Text that is not part of a tag is copied one byte at a time.
        out += text[pos++];
    }
    return out;
}

std::string plain_text(std::string_view markup)
{
    try {
        // Tags are stripped first; only when the marks do not balance is the looser
        // remove_formatting used.
        return unescape_markup(strip_colors(markup));
    } catch (const BadColorString&) {
        return unescape_markup(remove_formatting(markup));
    }
}

namespace {

// The second character of a mark that opens a tag ("{!") or an indent code
// ("{|"), and the first of one that closes them ("!}", "|}").
bool is_mark_inner(char c)
{
    return c == '!' || c == '|';
}

bool joiner_at(std::string_view text, std::size_t at)
{
    return text.compare(at, WORD_JOINER.size(), WORD_JOINER) == 0;
}

// Whether `text` from `at` on is joiners up to a mark's inner character:
// a "{" there would open markup, whatever joiners the text itself holds.
bool opens_after(std::string_view text, std::size_t at)
{
    while (joiner_at(text, at)) at += WORD_JOINER.size();
    // The first character that is not a joiner decides, so "{" followed by joiners and then "!"
    // still counts as an opening.
    return at < text.size() && is_mark_inner(text[at]);
}

// Whether `text` before `at` ends in a mark's inner character and joiners:
// a "}" at `at` would close markup.
bool closes_before(std::string_view text, std::size_t at)
{
    while (at >= WORD_JOINER.size() && joiner_at(text, at - WORD_JOINER.size())) at -= WORD_JOINER.size();
    // The same test as opens_after, looking backwards from at.
    return at > 0 && is_mark_inner(text[at - 1]);
}

}  // namespace

std::string escape_markup(std::string_view text)
{
    // One joiner goes right after every "{" and right before every "}" that
    // would form a mark; unescape_markup takes out exactly those, so even
    // joiners of the text itself come back as they were.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "!}" becomes "!", joiner, "}", and "{!" becomes "{", joiner, "!".
        if (c == '}' && closes_before(text, i)) out += WORD_JOINER;
        out += c;
        if (c == '{' && opens_after(text, i + 1)) out += WORD_JOINER;
    }
    return out;
}

std::string unescape_markup(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (joiner_at(text, i)) {
            const std::size_t after = i + WORD_JOINER.size();
            // A joiner is dropped only where escape_markup put one. "{", J, "!" is escaped to "{",
            // J, J, "!"; here the first J is removed, and the second is kept because it does not
            // follow "{".
            const bool after_open = i > 0 && text[i - 1] == '{' && opens_after(text, after);
            const bool before_close = after < text.size() && text[after] == '}' && closes_before(text, i);
            if (after_open || before_close) {
                i = after;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string replace_tabs(std::string_view line)
{
    const std::u32string chars = to_u32(line);
    std::u32string out;
    out.reserve(chars.size());
    for (const char32_t c : chars) {
        if (c != U'\t') {
            out += c;
            continue;
        }
        // The column is the number of code points output so far: "ab\t" gets 6 blanks to reach 8,
        // and a tab already at column 8 gets a full 8.
        const std::size_t blanks = TAB_WIDTH - out.size() % TAB_WIDTH;
        out.append(blanks, U' ');
    }
    return to_utf8(out);
}

int get_line_length(std::string_view line)
{
    // Length counts code points and width counts display cells. Both throw BadColorString on
    // unbalanced tags through strip_colors.
    return static_cast<int>(char_count(replace_tabs(strip_colors(line))));
}

int get_line_width(std::string_view line)
{
    return strwidth(replace_tabs(strip_colors(line)));
}

namespace {

struct HelpRule {
    std::regex pattern;
    std::string tag;
};

const std::vector<HelpRule>& help_rules_before_options()
{
    // The rules run in order, each on the result of the last: "<torrent>" becomes
    // "{!green!}<torrent>{!input!}".
    static const std::vector<HelpRule> rules = {
        {std::regex("<torrent-id>"), "{!green!}"}, {std::regex("<torrent>"), "{!green!}"},
        {std::regex("<command>"), "{!green!}"},    {std::regex("<state>"), "{!yellow!}"},
        {std::regex("\\.\\.\\."), "{!yellow!}"},   {std::regex("\\s\\*\\s"), "{!blue!}"},
    };
    return rules;
}

const std::vector<HelpRule>& help_rules_after_options()
{
    static const std::vector<HelpRule> rules = {
        {std::regex("--[_\\-a-zA-Z0-9]+"), "{!green!}"},
        {std::regex("[\\[\\]]"), "{!info!}"},
        {std::regex("<tab>"), "{!white!}"},
        {std::regex("[A-Z_]{3,}"), "{!cyan!}"},
        {std::regex("<key>"), "{!cyan!}"},
        {std::regex("<value>"), "{!cyan!}"},
        {std::regex("usage:"), "{!info!}"},
        {std::regex("<download-folder>"), "{!yellow!}"},
        {std::regex("<torrent-file>"), "{!green!}"},
    };
    return rules;
}

std::string apply_rule(const std::string& text, const HelpRule& rule)
{
    // "$&" is the whole match, so the matched text is kept between the tag and the return to
    // "input".
    return std::regex_replace(text, rule.pattern, rule.tag + "$&{!input!}");
}

// "-x" short options; std::regex has no look-behind for "not after a '-'
// or a lower-case letter", which keeps "--long" and "dash-words" out.
std::string color_short_options(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_option =
            text[i] == '-' && i + 1 < text.size() && std::isalnum(static_cast<unsigned char>(text[i + 1])) &&
            (i == 0 || (text[i - 1] != '-' && !std::islower(static_cast<unsigned char>(text[i - 1]))));
        if (!starts_option) {
            out += text[i];
            continue;
        }
        out += "{!red!}";
        // Only the dash and one character are coloured: "-abc" gives "{!red!}-a{!input!}bc".
        out += text.substr(i, 2);
        out += "{!input!}";
        // The coloured second character is skipped, since it was already copied.
        ++i;
    }
    return out;
}

}  // namespace

std::string ConsoleColorFormatter::format_colors(std::string_view text) const
{
    std::string result(text);
    for (const auto& rule : help_rules_before_options()) result = apply_rule(result, rule);
    // Short options are coloured before the "--long" rule adds its tags, and the long options
    // themselves never match this test.
    result = color_short_options(result);
    for (const auto& rule : help_rules_after_options()) result = apply_rule(result, rule);
    return result;
}

}  // namespace ostrel::console
