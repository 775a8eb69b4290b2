/*
 * Tests the console's colour markup: how colour pairs are numbered against a terminal that may
 * refuse some, how "{!...!}" tags parse into segments of pair, attribute bits and text, and how
 * malformed tags are either reported or drawn as plain text. Daemon text is escaped so that its
 * own marks stay literal, and that text must not disturb the surrounding tags or the indent code.
 * The fixture resets the pair table after each test. A fixture test that calls neither
 * init_color_pairs nor accept_all therefore sees only the default pair 0. Tests written with plain
 * TEST check the strip, measure, tab and help-text helpers, which do not need pairs.
 */
#include "ostrel/ui/console/widgets/colors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {
namespace {

// Looks up attribute bits by name through the library, so the expectations below use its own
// values instead of fixed numbers.
std::uint32_t attr(std::string_view name)
{
    return find_attribute(name).value();
}

const std::uint32_t BOLD = attr("bold");
const std::uint32_t UNDERLINE = attr("underline");
const std::uint32_t REVERSE = attr("reverse");

// Pair numbers of a terminal that accepts every pair.
int full_pair(std::string_view fg, std::string_view bg)
{
    // A name that is not in COLOR_NAMES keeps index 0, the same index as black.
    int i = 0;
    int j = 0;
    for (std::size_t k = 0; k < COLOR_NAMES.size(); ++k) {
        if (COLOR_NAMES[k] == fg) i = static_cast<int>(k);
        if (COLOR_NAMES[k] == bg) j = static_cast<int>(k);
    }
    // Each foreground has eight backgrounds after the default pair 0. Black on black is 1 + 0 + 0
    // = 1, and white (index 6, from the black-on-white case) on black is 1 + 48 + 0 = 49. Only the
    // first eight names fit this formula; the grey pairs come after 64 and the tests write them as
    // numbers.
    return 1 + 8 * i + j;
}

class ColorPairsTest : public ::testing::Test {
protected:
    // Clears the pair table so that one test's numbering never depends on another's.
    void TearDown() override { reset_color_pairs(); }

    static void accept_all()
    {
        // Registers a callback that accepts every pair, modelling a terminal with enough colours.
        init_color_pairs([](int, int, int, std::string&) { return true; });
    }
};

TEST_F(ColorPairsTest, NumbersEveryPairInColourOrder)
{
    accept_all();
    EXPECT_EQ(get_color_pair("black", "black"), 1);
    EXPECT_EQ(get_color_pair("black", "white"), 7);
    EXPECT_EQ(get_color_pair("white", "black"), 49);
    EXPECT_EQ(get_color_pair("yellow", "yellow"), 64);
    // Pairs outside the 8 by 8 grid, such as those with grey, are numbered from 65 on; the 64 grid
    // pairs plus these three make 67.
    EXPECT_EQ(get_color_pair("white", "grey"), 65);
    EXPECT_EQ(get_color_pair("black", "whitegrey"), 66);
    EXPECT_EQ(get_color_pair("magentadark", "white"), 67);
    EXPECT_EQ(color_pairs().size(), 67U);
    // An unknown colour name throws instead of falling back to some other pair.
    EXPECT_THROW(get_color_pair("purple", "black"), std::out_of_range);
}

TEST_F(ColorPairsTest, RefusedPairsLeaveNoGapInTheNumbering)
{
    std::vector<int> asked;
    // A terminal with 8 colours that also refuses red on green.
    init_color_pairs([&](int pair, int fg, int bg, std::string& error) {
        // Every call is recorded, so the count and the last number show how refusals affect the
        // numbering.
        asked.push_back(pair);
        const bool red_on_green = fg == 1 && bg == 2;
        if (fg >= 8 || bg >= 8 || red_on_green) {
            error = "refused";
            return false;
        }
        return true;
    });
    // Refusing red on green moves every later pair down by one, so white on black is 48 here
    // against 49 in the full table.
    EXPECT_EQ(get_color_pair("red", "black"), 41);
    EXPECT_FALSE(color_pairs().contains({"red", "green"}));
    EXPECT_EQ(get_color_pair("red", "magenta"), 44);  // took the refused pair's number
    EXPECT_EQ(get_color_pair("white", "black"), 48);
    EXPECT_FALSE(color_pairs().contains({"white", "grey"}));
    // Each refused pair was asked again with the same number by the next.
    EXPECT_EQ(asked.back(), 64);
    // The 63 accepted grid pairs take 1 to 63, so each refused pair that uses a colour of 8 or
    // above is offered 64. There is one call per pair, giving 64 + 3 = 67 calls.
    EXPECT_EQ(asked.size(), 67U);
}

TEST_F(ColorPairsTest, RefusedWhiteOnBlackKeepsTheDefaultPair)
{
    init_color_pairs([](int, int fg, int bg, std::string&) { return !(fg == 7 && bg == 0); });
    // A refused white on black maps to the default pair 0 instead of using up a number, so white
    // on blue takes 49.
    EXPECT_EQ(get_color_pair("white", "black"), 0);
    EXPECT_EQ(get_color_pair("white", "blue"), 49);
    // Markup that names the refused pair is drawn with pair 0 and keeps its attributes.
    const auto segments = parse_color_string("{!white,black,bold!}x");
    EXPECT_EQ(segments, (std::vector<ColorSegment>{{{0, BOLD}, "x"}}));
}

// One markup string and the segments (pair number, attribute bits and text) that it must parse to.
struct ParseCase {
    const char* input;
    std::vector<ColorSegment> expected;
};

TEST_F(ColorPairsTest, ParsesMarkupIntoSegments)
{
    accept_all();
    // These numbers follow the full table because every pair is accepted.
    const int red = full_pair("red", "black");
    const int white = full_pair("white", "black");
    const int status = full_pair("yellow", "blue");
    const int blue_on_white = full_pair("blue", "white");
    // Text with no tag stays on pair 0, but text before a first tag takes the white pair. A "+" or
    // "-" attribute edits the current attributes. Unknown colours and empty fields fall back to
    // white, and "ignore" and upper-case attribute names are accepted. Named schemes such as info,
    // status and selectedmarked set the pair and the attributes together; an attribute added after
    // info does not appear in the result.
    const ParseCase cases[] = {
        {"abc", {{{0, 0}, "abc"}}},
        {"a\tb", {{{0, 0}, "a\tb"}}},
        {"abc{!red!}", {{{white, 0}, "abc"}, {{red, 0}, ""}}},
        {"{!red!}A{!+bold!}B", {{{red, 0}, "A"}, {{red, BOLD}, "B"}}},
        {"{!red,black,bold!}A{!-bold!}B", {{{red, BOLD}, "A"}, {{red, 0}, "B"}}},
        {"{!red!}A{!+bold,+underline!}B{!-underline!}C",
         {{{red, 0}, "A"}, {{red, BOLD | UNDERLINE}, "B"}, {{red, BOLD}, "C"}}},
        {"{!info,underline!}x", {{{white, BOLD}, "x"}}},
        {"{!status!}s{!normal!}n", {{{status, BOLD}, "s"}, {{white, 0}, "n"}}},
        {"{!selectedmarked!}m", {{{blue_on_white, BOLD}, "m"}}},
        {"{!blue,white,bold,underline!}x", {{{blue_on_white, BOLD | UNDERLINE}, "x"}}},
        {"{!blue,white,ignore,+bold!}x", {{{blue_on_white, BOLD}, "x"}}},
        {"{!red,black,BOLD!}x", {{{red, BOLD}, "x"}}},
        {"{!purple!}x", {{{white, 0}, "x"}}},
        {"{!,!}x", {{{white, 0}, "x"}}},
        {"{!white,grey!}g", {{{65, 0}, "g"}}},
        // A colour tag sets the whole colour: bold does not carry over.
        {"{!red,black,bold!}a{!red!}b", {{{red, BOLD}, "a"}, {{red, 0}, "b"}}},
        // Tabs are expanded after a tag, counted from the segment start.
        {"{!red!}ab\tc", {{{red, 0}, "ab      c"}}},
        {"lead\t{!red!}x", {{{white, 0}, "lead\t"}, {{red, 0}, "x"}}},
        {"{!red!}名前{!green!}ü", {{{red, 0}, "名前"}, {{full_pair("green", "black"), 0}, "ü"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_color_string(c.input), c.expected) << c.input;
}

TEST_F(ColorPairsTest, MissingPairFallsBackToWhiteOnBlackWithReverseForWhiteBackground)
{
    // Only the default pair: a terminal without colours.
    const ParseCase cases[] = {
        {"{!black,white!}x", {{{0, REVERSE}, "x"}}},
        {"{!black,white,ignore,bold!}x", {{{0, REVERSE | BOLD}, "x"}}},
        {"{!black,white,bold!}x", {{{0, BOLD | REVERSE}, "x"}}},
        {"{!red,blue!}x", {{{0, 0}, "x"}}},
        {"{!selected!}x", {{{0, BOLD}, "x"}}},
    };
    // With only pair 0 available, black on white is drawn in reverse, other colours lose their
    // colour, and bold is kept.
    for (const auto& c : cases) EXPECT_EQ(parse_color_string(c.input), c.expected) << c.input;
}

// Malformed markup and the exact what() text of the BadColorString it must raise.
struct BadCase {
    const char* input;
    const char* message;
};

TEST_F(ColorPairsTest, MalformedMarkupIsRefusedWithItsReason)
{
    accept_all();
    // The last three cases fail on the marks themselves. A missing "!}" leaves the counts unequal,
    // while "!}{!red" has equal counts but no close after its open.
    const BadCase cases[] = {
        {"{!+bold!}x", "No color value given when no previous color was used!: +bold"},
        {"{!+bold,underline!}", "Bad attribute value!: underline"},
        {"{!red!}a{!+italic!}b", "Bad attribute value!: +italic"},
        {"{!red!}a{!+bold,-nope!}b", "Bad attribute value!: -nope"},
        {"{!red,black,sparkle!}x", "Bad attribute value!: sparkle"},
        {"{!red,black,+sparkle!}x", "Bad attribute value!: +sparkle"},
        {"{!!}", "No description in {! !}"},
        {"{! !}", "No description in {! !}"},
        {"{!   !}x", "No description in {! !}"},
        {"{!red!", "Number of {! is not equal to number of !}"},
        {"red!}", "Number of {! is not equal to number of !}"},
        {"!}{!red", "Missing closing \"!}\""},
    };
    for (const auto& c : cases) {
        try {
            parse_color_string(c.input);
            // Reaching this line means the string was accepted. Any exception other than
            // BadColorString escapes the loop and fails the test.
            ADD_FAILURE() << "no error for " << c.input;
        } catch (const BadColorString& e) {
            EXPECT_STREQ(e.what(), c.message) << c.input;
        }
    }
}

TEST_F(ColorPairsTest, BadMarkupIsDrawnWithoutItsTagsRatherThanLost)
{
    accept_all();
    // On a parse error the line comes back as a single segment on pair 0 with attributes 0 and its
    // complete tags removed; a stray "{!" stays as text. Valid markup still parses normally.
    const ParseCase cases[] = {
        {"{!+bold!}keep", {{{0, 0}, "keep"}}},
        {"{!red!}half{!nope,black,blah!} open {!", {{{0, 0}, "half open {!"}}},
        {"{!red!}fine", {{{full_pair("red", "black"), 0}, "fine"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_color_string_or_plain(c.input), c.expected) << c.input;
}

// Torrent names, file names and tracker messages as a hostile daemon might
// send them: colour tags, indent codes, unbalanced and nested marks, and
// word joiners of their own next to the marks.
const char* const HOSTILE_NAMES[] = {
    "{!green!}fake",
    "oops!}",
    "{!",
    "{!}",
    "a{!!}b",
    "{!red!}{!info!}x!}{!",
    "{|indent:          |}wide",
    "{|indent_pos:|}x",
    "a |} b",
    "{|",
    "|}",
    "{||}",
    "{{||}}",
    "}{!|{",
    "{|indent:{!red!}  |}x",
    "{{!red!}|indent: |}x",
    "{!{|indent: |}!}",
    "{|{!red!}|}",
    "{\u2060!x!\u2060}",
    "{\u2060\u2060|indent: |\u2060}",
    "!\u2060}{\u2060",
    "plain 名前",
};

// Removes every U+2060 word joiner. The search restarts at the same offset because erase moves the
// following bytes there.
std::string without_joiners(std::string text)
{
    constexpr std::string_view JOINER = "\u2060";
    for (auto at = text.find(JOINER); at != std::string::npos; at = text.find(JOINER, at))
        text.erase(at, JOINER.size());
    return text;
}

// The text of each line as the console draws it: wrapped, then parsed.
std::vector<std::string> drawn_lines(std::string_view markup, int width)
{
    std::vector<std::string> lines;
    // Each wrapped line must be valid markup by itself; otherwise parse_color_string throws and
    // the test fails.
    for (const auto& line : wrap_string(markup, width)) {
        std::string text;
        for (const auto& segment : parse_color_string(line)) text += segment.text;
        lines.push_back(std::move(text));
    }
    return lines;
}

TEST_F(ColorPairsTest, EscapedDaemonTextIsDrawnAndPrintedAsTyped)
{
    accept_all();
    const int red = full_pair("red", "black");
    for (const char* name : HOSTILE_NAMES) {
        const std::string escaped = escape_markup(name);
        // None of the four marks may survive escaping, whatever the name contains.
        for (const std::string_view mark : {"{!", "!}", "{|", "|}"})
            EXPECT_EQ(escaped.find(mark), std::string::npos) << name << " keeps " << mark;
        // Drawn or stripped, the escaped text reads exactly as the name, including any joiners the
        // name carried itself.
        EXPECT_EQ(drawn_lines(escaped, 200), std::vector<std::string>{name});
        EXPECT_EQ(plain_text(escaped), name);

        // Escaped text between real tags must neither open nor close a segment, so the result is
        // the name on red and " done" on info.
        const std::string markup = "{!red!}" + escaped + "{!info!} done";
        const auto segments = parse_color_string(markup);
        ASSERT_EQ(segments.size(), 2U) << name;
        EXPECT_EQ(segments[0], (ColorSegment{{red, 0}, name}));
        EXPECT_EQ(drawn_lines(markup, 200), std::vector<std::string>{std::string(name) + " done"});
        EXPECT_EQ(plain_text(markup), std::string(name) + " done");
        // The joiners take no room on the screen.
        EXPECT_EQ(get_line_width(markup), strwidth(name) + 5) << name;
    }
    // Text without marks passes through unchanged, even when it contains lone braces, bars and
    // exclamation marks.
    EXPECT_EQ(escape_markup("no {marks} | here!"), "no {marks} | here!");
}

// A name after the program's own indent code neither moves nor replaces it:
// every continuation line keeps the indent, and the name is all there.
TEST_F(ColorPairsTest, EscapedDaemonTextLeavesTheIndentCodeAlone)
{
    accept_all();
    const std::string key = "key - ";
    const std::string indent(key.size(), ' ');
    for (const char* name : HOSTILE_NAMES) {
        const std::string tail = " and some words after it";
        // A width of 16 pushes the tail onto continuation lines, where indent_pos must indent them
        // by the six columns of "key - ".
        const auto lines = drawn_lines("{!info!}key{!normal!} - {|indent_pos:|}" + escape_markup(name) + tail, 16);
        ASSERT_GT(lines.size(), 1U) << name;
        std::string visible = lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            ASSERT_TRUE(lines[i].starts_with(indent)) << name << " line " << i << ": " << lines[i];
            visible += lines[i].substr(indent.size());
        }
        // A joiner of the escaping cut off from its mark by a line break is
        // left in, invisible.
        EXPECT_EQ(without_joiners(visible), without_joiners(key + name + tail)) << name;
    }
}

struct TextCase {
    const char* input;
    const char* expected;
};

TEST(ColorMarkup, StripColorsAndRemoveFormatting)
{
    const TextCase strip_cases[] = {
        {"plain", "plain"},
        {"{!red!}a{!info!}b", "ab"},
        {"{!red!}{!bold!}", ""},
        {"a!}b{!c", "a!}b{!c"},  // balanced count, but no close after the open: nothing spliced
    };
    for (const auto& c : strip_cases) EXPECT_EQ(strip_colors(c.input), c.expected) << c.input;
    // strip_colors throws when the counts differ. remove_formatting, below, leaves anything it
    // cannot match as text instead.
    EXPECT_THROW(strip_colors("{!red!}{!x"), BadColorString);

    // Only complete tags on one line are removed: "{!!}" goes, while "{!}" stays because its "!}"
    // shares the "!" of its "{!".
    const TextCase remove_cases[] = {
        {"{!red!}a{!info!}b", "ab"},
        {"{!red!}unclosed {!", "unclosed {!"},
        {"{!a\nb!}x", "{!a\nb!}x"},  // a tag never spans lines
        {"{!!}", ""},
        {"{!}", "{!}"},
        {"{!x!}!}", "!}"},
    };
    for (const auto& c : remove_cases) EXPECT_EQ(remove_formatting(c.input), c.expected) << c.input;
}

TEST(ColorMarkup, TabsAndLineMeasures)
{
    // Tab stops fall every 8 columns, counted in characters. "ab" takes 2 columns, so its tab adds
    // 6 spaces; eight characters before a tab get a full 8 more.
    const TextCase tab_cases[] = {
        {"ab\tc", "ab      c"},           {"\tx", "        x"},    {"12345678\tx", "12345678        x"},
        {"a\tb\tc", "a       b       c"}, {"名\tx", "名       x"},  // counted in characters
    };
    for (const auto& c : tab_cases) EXPECT_EQ(replace_tabs(c.input), c.expected) << c.input;

    struct MeasureCase {
        const char* line;
        int length;
        int width;
    };
    // Length counts characters after tags are removed and tabs expanded, while width counts screen
    // columns. 名前 is 2 characters but 4 columns, and e with a combining acute accent is 2 code
    // points in 1 column.
    const MeasureCase measures[] = {
        {"{!red!}abc{!info!}d", 4, 4},
        {"ab\t{!red!}c", 9, 9},
        {"{!red!}名前", 2, 4},
        {"e\u0301", 2, 1},
    };
    for (const auto& m : measures) {
        EXPECT_EQ(get_line_length(m.line), m.length) << m.line;
        EXPECT_EQ(get_line_width(m.line), m.width) << m.line;
    }
    // Both measures parse the markup, so both throw on an unclosed tag.
    EXPECT_THROW(get_line_length("{!red"), BadColorString);
    EXPECT_THROW(get_line_width("{!red"), BadColorString);
}

TEST_F(ColorPairsTest, StateAndTypePrefixesAreValidMarkup)
{
    accept_all();
    std::set<std::string_view> prefixes;
    // Every listed state needs a prefix; the set drops prefixes that states and value kinds share.
    for (const char* state : {"Seeding", "Downloading", "Paused", "Checking", "Queued", "Error", "Moving"}) {
        ASSERT_FALSE(state_color(state).empty()) << state;
        prefixes.insert(state_color(state));
    }
    // A state without a colour gets an empty prefix.
    EXPECT_EQ(state_color("Allocating"), "");
    EXPECT_EQ(parse_color_string(std::string(state_color("Seeding")) + "s"),
              (std::vector<ColorSegment>{{{full_pair("blue", "black"), BOLD}, "s"}}));
    for (const auto kind :
         {ValueKind::BOOLEAN, ValueKind::INTEGER, ValueKind::REAL, ValueKind::TEXT, ValueKind::LIST, ValueKind::MAP}) {
        prefixes.insert(type_color(kind));
    }
    // Each prefix must parse to a single segment, so appending text to it yields one coloured
    // segment.
    for (const auto prefix : prefixes) EXPECT_EQ(parse_color_string(prefix).size(), 1U) << prefix;
}

TEST(ColorMarkup, HelpTextColouring)
{
    const TextCase cases[] = {
        {"<torrent-id>", "{!green!}<torrent-id>{!input!}"},
        {"<torrent> <command> <state>",
         "{!green!}<torrent>{!input!} {!green!}<command>{!input!} {!yellow!}<state>{!input!}"},
        {"x...", "x{!yellow!}...{!input!}"},
        {"a * b", "a{!blue!} * {!input!}b"},
        {"-v", "{!red!}-v{!input!}"},
        {"use -s or A-b", "use {!red!}-s{!input!} or A{!red!}-b{!input!}"},
        {"add-torrent", "add-torrent"},
        {"--move-completed", "{!green!}--move-completed{!input!}"},
        {"[x]", "{!info!}[{!input!}x{!info!}]{!input!}"},
        {"<tab>", "{!white!}<tab>{!input!}"},
        {"SET ALL_ID AB", "{!cyan!}SET{!input!} {!cyan!}ALL_ID{!input!} AB"},
        {"<key> <value>", "{!cyan!}<key>{!input!} {!cyan!}<value>{!input!}"},
        {"usage: info", "{!info!}usage:{!input!} info"},
        {"<download-folder> <torrent-file>", "{!yellow!}<download-folder>{!input!} {!green!}<torrent-file>{!input!}"},
        {"usage: rm [-c] <torrent-id> [<torrent-id> ...]",
         "{!info!}usage:{!input!} rm {!info!}[{!input!}{!red!}-c{!input!}{!info!}]{!input!} "
         "{!green!}<torrent-id>{!input!} {!info!}[{!input!}{!green!}<torrent-id>{!input!} "
         "{!yellow!}...{!input!}{!info!}]{!input!}"},
    };
    // Each recognised token is wrapped in its colour tag and followed by {!input!} to return to
    // the input colour. A hyphen inside a lower-case word such as add-torrent is left alone.
    const ConsoleColorFormatter formatter;
    for (const auto& c : cases) EXPECT_EQ(formatter.format_colors(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace ostrel::console
