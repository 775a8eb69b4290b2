// The console's colour markup ("{!red,black,bold!}text"). Its texts mix the
// program's tags with torrent names, tracker messages and errors from the
// daemon. The first input byte sets a wrapping width and a minimum line
// count; the rest is the markup. Checked:
// - parsing gives segments or BadColorString, each segment in a known
//   colour pair, and (tabs and invalid UTF-8 aside) the segments hold
//   exactly the visible text the plain-output functions give, never more
//   than the input;
// - text escaped for markup can neither open nor close a tag or an indent
//   code: alone it is drawn and printed exactly as it was, and put between
//   two tags or after an indent code it is one segment each time, read back
//   as it was, and leaves the indent as the code asks;
// - wrapping keeps every tag whole (each output tag is an input tag, none
//   is lost), loses and adds no visible text, honours the minimum line
//   count and keeps lines within the width.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace {

namespace console = ostrel::console;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "console_markup: %s\n", what);
    std::abort();
}

// The pair table as on a terminal with every colour.
const std::set<int>& known_pairs()
{
    static const std::set<int> pairs = [] {
        console::init_color_pairs([](int, int, int, std::string&) { return true; });
        // Text before any tag is drawn in the terminal's own pair 0.
        std::set<int> numbers{0};
        for (const auto& [colours, pair] : console::color_pairs()) numbers.insert(pair);
        return numbers;
    }();
    return pairs;
}

std::string as_drawn(std::string_view text)
{
    return console::to_utf8(console::to_u32(text));
}

// Whether drawn text must equal the input bytes: tabs are expanded and
// invalid UTF-8 is drawn as U+FFFD after a tag.
bool drawn_as_is(std::string_view text)
{
    return text.find('\t') == std::string_view::npos && as_drawn(text) == text;
}

std::string without_joiners(std::string text)
{
    constexpr std::string_view JOINER = "\u2060";
    for (auto at = text.find(JOINER); at != std::string::npos; at = text.find(JOINER, at))
        text.erase(at, JOINER.size());
    return text;
}

std::string joined(const std::vector<console::ColorSegment>& segments)
{
    std::string text;
    for (const auto& segment : segments) text += segment.text;
    return text;
}

void check_parsing(std::string_view text)
{
    const std::string plain = console::plain_text(text);
    if (plain.size() > text.size() || console::remove_formatting(text).size() > text.size())
        fail("plain text longer than the markup");
    std::vector<console::ColorSegment> segments;
    try {
        segments = console::parse_color_string(text);
    } catch (const console::BadColorString&) {
        // Drawing falls back to the text without its tags. (Which "{!...!}"
        // count as tags may differ from plain_text: the fallback never
        // takes a tag across a line break.)
        segments = console::parse_color_string_or_plain(text);
        if (segments.size() != 1 || segments.front().text.size() > text.size())
            fail("fallback is not one segment of the text without tags");
        return;
    }
    for (const auto& segment : segments)
        if (!known_pairs().count(segment.color.pair)) fail("segment in an unknown colour pair");
    // What is drawn is what is printed. (The invisible word joiners of
    // escaped text are left out: drawing removes them within a segment,
    // printing within the whole line, and either way they take no cell.)
    if (drawn_as_is(text) && without_joiners(joined(segments)) != without_joiners(plain))
        fail("drawn text differs from the printed text");
    try {
        if (console::strip_colors(text).size() > text.size()) fail("stripped text longer than the markup");
        if (console::get_line_length(text) < 0 || console::get_line_width(text) < 0) fail("negative line length");
    } catch (const console::BadColorString&) {
        fail("parsed markup refused by the plain-text functions");
    }
}

void check_escaping(std::string_view text)
{
    const std::string escaped = console::escape_markup(text);
    for (const std::string_view mark : {"{!", "!}", "{|", "|}"})
        if (escaped.find(mark) != std::string::npos) fail("escaped text still holds a mark");
    if (console::unescape_markup(escaped) != text) fail("escaped text does not read back as it was");
    if (console::plain_text(escaped) != text) fail("escaped text prints differently");
    std::vector<console::ColorSegment> segments;
    try {
        segments = console::parse_color_string("{!info!}" + escaped + "{!error!}" + escaped);
    } catch (const console::BadColorString&) {
        fail("escaped text breaks the markup around it");
    }
    if (segments.size() != 2 || segments[0].color == segments[1].color)
        fail("escaped text changes the segments around it");
    for (const auto& segment : segments)
        if (segment.text.find('\t') != std::string::npos || (drawn_as_is(text) && segment.text != text))
            fail("escaped text draws differently");

    // Wide enough for one piece per line: each line is the escaped text's
    // own line, drawn as it was.
    const std::string_view line = text.substr(0, text.find('\n'));
    if (drawn_as_is(line)) {
        const std::string escaped_line = console::escape_markup(line);
        const auto lines = console::wrap_string(escaped_line, static_cast<int>(escaped_line.size()) + 1);
        if (lines.size() != 1) fail("escaped text wraps at a width it fits in");
        std::string drawn;
        for (const auto& segment : console::parse_color_string(lines.front())) drawn += segment.text;
        if (drawn != line) fail("escaped text drawn through wrapping differs");
        // After the program's own indent code, the code is the one taken out.
        const auto indented = console::wrap_string("ab{|indent_pos:|}" + escaped_line, 1 << 20);
        if (indented.size() != 1 || indented.front() != "ab" + escaped_line) fail("escaped text moves an indent code");
    }
}

// Whole tags of a line and its text without them, read as the wrapping
// reads them: "{!" up to the next "!}", with no line break between; each
// piece of text decoded on its own (invalid bytes become U+FFFD).
std::pair<std::vector<std::string>, std::string> split_tags(std::string_view line)
{
    std::vector<std::string> tags;
    std::string plain;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t open = line.find("{!", pos);
        const std::size_t close = open == std::string_view::npos ? open : line.find("!}", open + 2);
        if (close == std::string_view::npos || line.find('\n', open) < close) {
            plain += as_drawn(line.substr(pos));
            break;
        }
        plain += as_drawn(line.substr(pos, open - pos));
        tags.emplace_back(line.substr(open, close + 2 - open));
        pos = close + 2;
    }
    return {tags, plain};
}

// The indent code of a line ("{|...|}" from the first "{|" to the last "|}"
// of its visible text): the visible text without the code, and the indent
// of continuation lines.
std::pair<std::string, std::string> without_indent_code(const std::string& plain)
{
    const std::size_t open = plain.find("{|");
    const std::size_t close = plain.rfind("|}");
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return {plain, ""};
    const std::string content = plain.substr(open + 2, close - open - 2);
    std::string indent;
    if (content.rfind("indent:", 0) == 0) indent = content.substr(7);
    if (content.rfind("indent_pos:", 0) == 0) indent.assign(console::char_count(plain.substr(0, open)), ' ');
    return {plain.substr(0, open) + plain.substr(close + 2), indent};
}

void check_wrapping(std::string_view text, int width, int min_lines)
{
    const std::string_view line = text.substr(0, text.find('\n'));
    const auto [tags, plain] = split_tags(line);
    const auto lines = console::wrap_string(line, width);
    if (lines.empty()) fail("wrapping gave no line");

    // Lines added up to a minimum count hold one blank after the colour.
    const auto filled = console::wrap_string(line, width, min_lines);
    if (filled.size() != std::max(lines.size(), static_cast<std::size_t>(min_lines)))
        fail("minimum line count not met");
    for (std::size_t i = 0; i < filled.size(); ++i) {
        if (i < lines.size() ? filled[i] != lines[i] : split_tags(filled[i]).second != " ")
            fail("filler lines change the wrapped lines");
    }

    std::map<std::string, int> missing;
    for (const auto& tag : tags) ++missing[tag];
    const auto [visible, indent] = without_indent_code(plain);
    // Visible text that forms tag marks once tags are taken out would be
    // read differently within the wrapped lines.
    const bool plain_is_unambiguous = visible.find("{!") == std::string::npos &&
                                      visible.find("!}") == std::string::npos &&
                                      indent.find_first_of("{!}") == std::string::npos;
    std::string wrapped;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto [line_tags, line_plain] = split_tags(lines[i]);
        for (const auto& tag : line_tags) {
            // A cut tag would leave pieces that are no tag of the input
            // (unless the visible text itself makes tag marks).
            if (plain_is_unambiguous && std::find(tags.begin(), tags.end(), tag) == tags.end())
                fail("wrapped line holds a tag the input does not have");
            --missing[tag];
        }
        if (i > 0) {
            if (plain_is_unambiguous && !line_plain.starts_with(indent)) fail("continuation line without its indent");
            line_plain.erase(0, indent.size());
        }
        wrapped += line_plain;
        // Only the forced single character of a too narrow room is wider.
        if (indent.empty() && console::strwidth(line_plain) > width && console::char_count(line_plain) > 1)
            fail("wrapped line wider than the width");
    }
    for (const auto& [tag, count] : missing)
        if (plain_is_unambiguous && count > 0) fail("wrapping lost a tag");
    // Invalid UTF-8 is measured by the characters it decodes to, so bytes
    // around it may be regrouped; text from the daemon is always valid.
    if (plain_is_unambiguous && drawn_as_is(line) && wrapped != visible) fail("wrapping changed the visible text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    known_pairs();
    const int width = 1 + data[0] % 40;
    const int min_lines = data[0] / 40 % 4;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_parsing(text);
    check_escaping(text);
    check_wrapping(text, width, min_lines);
    return 0;
}
