/*
 * Tests for the console's text helpers: UTF-8 decoding and character-based offsets, terminal cell
 * widths, padding, trimming and column layout, hash shortening, wrapping with colour tags and
 * indent codes, word deletion, value formatters and daemon error messages. Most tests fill a table
 * of cases and check each one, streaming the input (or index) on failure so the failing row is
 * named.
 */
#include "ostrel/ui/console/widgets/format_utils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/text/display_format.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {
namespace {

using Lines = std::vector<std::string>;

// Here input holds an already formatted result, computed while the table is built, so the check
// compares two strings and prints the case index.
struct TextCase {
    std::string input;
    std::string expected;
};

TEST(FormatUtf8, DecodesReplacingInvalidBytes)
{
    // The string is split after the invalid byte so the hex escape cannot swallow the following
    // "b"; each bad byte becomes one U+FFFD.
    EXPECT_EQ(to_u32("a\xff"
                     "b"),
              U"a\uFFFDb");
    EXPECT_EQ(to_u32("\xc0\xaf"), U"\uFFFD\uFFFD");            // overlong "/"
    EXPECT_EQ(to_u32("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_EQ(to_u32("x\xe4\xb8"), U"x\uFFFD\uFFFD");          // cut short
    EXPECT_EQ(to_utf8(to_u32("ünï 名前 😀")), "ünï 名前 😀");
    // Counts code points, not bytes: these two CJK characters are three bytes each, so the string
    // is 7 bytes but 3 characters.
    EXPECT_EQ(char_count("名前x"), 3U);
    // Character 2 starts at byte 6 (two three-byte characters); asking for character 9 clamps to
    // the byte length 7.
    EXPECT_EQ(char_offset("名前x", 2), 6U);
    EXPECT_EQ(char_offset("名前x", 9), 7U);
    EXPECT_EQ(char_substr("ünï cödé", 4, 2), "cö");
    EXPECT_EQ(char_substr("ünï cödé", 6), "dé");
    // A start past the end gives an empty string rather than failing.
    EXPECT_EQ(char_substr("ab", 5, 1), "");
    // The decomposed "e" plus combining acute composes to the single precomposed code point.
    EXPECT_EQ(normalize_nfc("e\u0301"), "\u00e9");
}

TEST(FormatWidths, Strwidth)
{
    struct Case {
        const char* text;
        int width;
    };
    // Widths are in terminal cells: CJK and full-width forms take 2, combining marks and the word
    // joiner take 0, and a conjoining jamo pair counts as one 2-cell syllable.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"名前", 4},
        {"ＡＢ", 4},          // full-width Latin
        {"e\u0301", 1},       // combining acute
        {"a\u2060b", 2},      // word joiner
        {"한국어", 6},        // Hangul syllables
        {"\u1100\u1161", 2},  // conjoining jamo make one syllable
        {"😀", 2},
        {"ｱ", 1},  // half-width katakana
    };
    for (const auto& c : cases) EXPECT_EQ(strwidth(c.text), c.width) << c.text;
}

TEST(FormatWidths, PadString)
{
    // Padding counts cells, so "名前" (4 cells) needs one space for 5; text already at or over the
    // width comes back unchanged.
    EXPECT_EQ(pad_string("ab", 5), "ab   ");
    EXPECT_EQ(pad_string("ab", 5, "-", PadSide::LEFT), "---ab");
    EXPECT_EQ(pad_string("名前", 5), "名前 ");
    EXPECT_EQ(pad_string("ab", 4, "·"), "ab··");
    EXPECT_EQ(pad_string("abcdef", 3), "abcdef");
    EXPECT_EQ(pad_string("abc", 3, "x", PadSide::LEFT), "abc");
}

TEST(FormatWidths, TrimString)
{
    struct Case {
        std::string text;
        int width;
        bool wide;
        std::string expected;
    };
    // With wide set, 10 cells leave at most 7 for text and 6 leave 3. When a two-cell character
    // would overshoot the limit, "." fills the spare cell instead, as in "a名前. ".
    const Case cases[] = {
        {"abcdef", 0, false, ""},     {"abcdef", -3, true, ""},          {"abcdef", 1, false, " "},
        {"abcdef", 4, false, "abc "}, {"名前名前", 10, true, "名前名 "}, {"a名前名前", 10, true, "a名前. "},
        {"名前名前", 6, true, "名 "},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_string(c.text, c.width, c.wide), c.expected) << c.text << c.width;
    // Every offset of narrow characters among wide ones must still land on exactly 7 cells.
    for (const char* text : {"名前名前名前", "a名前名前名前", "ab名前名前名前", "abc名前名前名前", "名a前b名c前d"}) {
        EXPECT_EQ(strwidth(trim_string(text, 10, true)), 7) << text;
    }
}

TEST(FormatWidths, FormatColumnAndRow)
{
    struct Case {
        std::string cell;
        int width;
        std::string expected;
    };
    // A cell always ends with at least one blank: "abcdef" in 6 keeps 5 characters plus a space.
    // Wide text that does not fit, "名前名前" (8 cells) in 9, is trimmed to "名前. ".
    const Case cases[] = {
        {"abcdef", 6, "abcde "},
        {"abcd", 6, "abcd  "},
        {"abcde", 6, "abcde "},
        {"", 3, "   "},
        {"", 1, " "},
        {"名前", 6, "名前  "},
        {"名前名前", 10, "名前名前  "},
        {"名前名前", 9, "名前. "},
        {"e\u0301x", 6, "\u00e9x    "},  // normalised, and the accent takes no cell
    };
    for (const auto& c : cases) EXPECT_EQ(format_column(c.cell, c.width), c.expected) << c.cell << c.width;
    // Each cell is laid out by its own width and the results are joined, 4 + 7 + 4 = 15 cells.
    EXPECT_EQ(format_row({"ab", "名前x", "abcdef"}, {4, 7, 4}), "ab  名前x  abc ");
    EXPECT_EQ(format_row({}, {}), "");
}

TEST(FormatWidths, ShortenHash)
{
    // A 40-character hex id, long enough that every space up to 39 needs shortening.
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    // Head, "..." and tail fill the space exactly: 9 + 3 + 8 = 20; surrounding whitespace is
    // stripped first.
    EXPECT_EQ(shorten_hash(id, 20), "012345678...01234567");
    EXPECT_EQ(shorten_hash("  " + id + " \n", 20), "012345678...01234567");
    EXPECT_EQ(shorten_hash(id, 13), "01234...34567");
    EXPECT_EQ(shorten_hash(id, 21, 13, "~"), "0123456789~ef01234567");
    // At 12 the id is no longer shortened: 12 spaces come before the whole id, while 0 gives the
    // id alone.
    EXPECT_EQ(shorten_hash(id, 12), std::string(12, ' ') + id);
    EXPECT_EQ(shorten_hash(id, 0), id);
    // Every space from 13 to 39 yields exactly that many bytes.
    for (int space = 13; space < 40; ++space) EXPECT_EQ(shorten_hash(id, space).size(), std::size_t(space)) << space;
}

struct WrapCase {
    std::string text;
    int width;
    Lines expected;
};

TEST(FormatWrap, WrapsAtBlanksOrCutsHard)
{
    // A break keeps the blank at the end of the earlier line, a word longer than the width is cut
    // hard, and an empty text still gives one line. Colour tags take no cells and the active
    // colour is restated on each following line. An indent code's text prefixes continuation
    // lines, while indent_pos indents by the cells before it ("key: " is 5).
    const WrapCase cases[] = {
        {"aaaa bbbb cccc", 10, {"aaaa ", "bbbb cccc"}},
        {"abcdefghijkl", 10, {"abcdefghij", "kl"}},
        {"abcd efghi", 10, {"abcd ", "efghi"}},
        {"abcdefghij", 10, {"abcdefghij"}},
        {"short", 10, {"short"}},
        {"", 10, {""}},
        {"a\n\nb", 10, {"a", "", "b"}},
        {"{!red!}aaaa bbbb cccc dddd", 10, {"{!red!}aaaa ", "{!red!}bbbb ", "{!red!}cccc dddd"}},
        // A tag on the boundary stays with the earlier piece.
        {"aaaa {!red!}bbbb cccc", 10, {"aaaa {!red!}", "{!red!}bbbb cccc"}},
        {"{!red!}a{!info!}aaa bbbb cccc", 10, {"{!red!}a{!info!}aaa ", "{!info!}bbbb cccc"}},
        // Colours carry over source lines too, and a line without tags
        // passes the earlier colour on.
        {"{!green!}one\ntwo\nthree", 10, {"{!green!}one", "{!green!}two", "{!green!}three"}},
        {"{|indent:  |}aaaa bbbb cccc dddd", 10, {"aaaa ", "  bbbb ", "  cccc ", "  dddd"}},
        {"key: {|indent_pos:|}aaaa bbbb cccc", 12, {"key: aaaa ", "     bbbb ", "     cccc"}},
        {"{!info!}key: {|indent_pos:|}aaaa bbbb cccc",
         12,
         {"{!info!}key: aaaa ", "{!info!}     bbbb ", "{!info!}     cccc"}},
        // The indent code is found in the visible text: a tag inside it or
        // splitting its marks stays, whole, where the code was.
        {"{|indent:{!red!}  |}aaaa bbbb cccc", 10, {"{!red!}aaaa ", "{!red!}  bbbb ", "{!red!}  cccc"}},
        {"{{!red!}|indent: |}aaaa bbbb cccc", 10, {"{!red!}aaaa ", "{!red!} bbbb ", "{!red!} cccc"}},
        // "{!" inside a tag's text is no colour to carry on.
        {"{!{!red!}aaaa bbbb cccc", 10, {"{!{!red!}aaaa ", "bbbb cccc"}},
        // Wide characters are wrapped by the cells they take.
        {"名前名前名前", 6, {"名前名", "前名前"}},
        {"名前 名前名", 8, {"名前 ", "名前名"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_string(c.text, c.width), c.expected) << c.text;
}

TEST(FormatWrap, FillsUpToTheMinimumLines)
{
    // Extra lines are single blanks and carry the colour still active.
    EXPECT_EQ(wrap_string("a", 10, 3), (Lines{"a", " ", " "}));
    EXPECT_EQ(wrap_string("{!red!}a", 10, 2), (Lines{"{!red!}a", "{!red!} "}));
    // A minimum below the lines already needed changes nothing.
    EXPECT_EQ(wrap_string("aaaa bbbb cccc", 10, 1), (Lines{"aaaa ", "bbbb cccc"}));
}

TEST(FormatWrap, UnstrippedTagsAreMeasuredAsText)
{
    // With stripping off, the 7 tag characters count toward the width, so only "aaa" fits on the
    // first line; the colour is still restated on the next.
    EXPECT_EQ(wrap_string("{!red!}aaaa bbbb", 10, 0, false), (Lines{"{!red!}aaa", "{!red!}a bbbb"}));
    EXPECT_EQ(wrap_string("{!red!}aaaa bbbb", 10, 0, true), (Lines{"{!red!}aaaa bbbb"}));
}

struct AltBackspaceCase {
    std::string text;
    int cursor;
    std::string expected;
    int expected_cursor;
};

TEST(FormatEditing, DeleteAltBackspace)
{
    // The cursor is a character index. Blanks before the cursor go first, then the word, and a
    // delimiter such as "." or "/" ends the word; text after the cursor stays.
    const AltBackspaceCase cases[] = {
        {"foo bar", 7, "foo ", 4},
        {"foo   ", 6, "", 0},
        {"a.b", 3, "a.", 2},
        {" x", 2, " ", 1},
        {"foo   bar", 9, "foo ", 4},
        {"foo bar", 3, " bar", 0},
        {"foo", 0, "foo", 0},
        {"", 0, "", 0},
        {"/tmp/some/dir", 13, "/tmp/some/", 10},
        {"/tmp/some/", 10, "/tmp/", 5},
        {"ünï cödé", 8, "ünï ", 4},
        {"名前 テスト", 6, "名前 ", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(delete_alt_backspace(c.text, c.cursor), std::make_pair(c.expected, c.expected_cursor))
            << c.text << " @" << c.cursor;
    }
    // The third argument replaces the delimiters, so here only "," ends a word.
    EXPECT_EQ(delete_alt_backspace("a,b,c", 5, ","), std::make_pair(std::string("a,b,"), 4));
}

TEST(FormatValues, Formatters)
{
    // Time and date cases compare against ftime and fdate from display_format, so the console's
    // output must agree with those. Zero or negative values mostly show "-", while time -1 shows
    // infinity. Progress keeps up to two decimals, drops trailing zeros and rounds 99.999 up to
    // 100%. A progress bar of 12 leaves 10 slots inside the brackets: 25% gives 2 and 35% gives 4,
    // so halves go to the even count. Queue positions are shown from 1, with -1 as empty.
    const TextCase cases[] = {
        {format_size(512), "512 B"},
        {format_size(1536), "1.5 K"},
        {format_speed(0), "-"},
        {format_speed(-5), "-"},
        {format_speed(1536), "1.5 K/s"},
        {format_time(0), "-"},
        {format_time(-1), "∞"},
        {format_time(3900), ftime(3900)},
        {format_date_dash(0), "-"},
        {format_date_dash(-1), "-"},
        {format_date_dash(86400 * 400), fdate(86400 * 400, true)},
        {format_date_never(0), "Never"},
        {format_date_never(86400 * 400), fdate(86400 * 400, true)},
        {format_float(-0.5), "-"},
        {format_float(0), "0.000"},
        {format_float(1.23456), "1.235"},
        {format_seeds_peers(3, 10), "3 (10)"},
        {format_progress(100), "100%"},
        {format_progress(0.5), "0.5%"},
        {format_progress(33.333), "33.33%"},
        {format_progress(50.5), "50.5%"},
        {format_progress(0), "0%"},
        {format_progress(10), "10%"},
        {format_progress(99.999), "100%"},
        {f_progressbar(50, 12), "[#####-----]"},
        {f_progressbar(25, 12), "[##--------]"},
        {f_progressbar(35, 12), "[####------]"},
        {f_progressbar(100, 12), "[##########]"},
        {f_progressbar(0, 2), "[]"},
        {f_seedrank_dash(2500, 10), "2k"},
        {f_seedrank_dash(1000, 1), "1k"},
        {f_seedrank_dash(999, 1), "999"},
        {f_seedrank_dash(5000, 0), "-"},
        {f_seedrank_dash(5, -1), "-"},
        {ftotal_sized(1536, 2048), "1.5 K (2.0 K)"},
        {format_pieces(100, 262144), "100 (256.0 K)"},
        {format_priority(-2), "[Mixed]"},
        {format_priority(-1), "-"},
        {format_priority(0), "Skip"},
        {format_priority(1), "Low"},
        {format_priority(4), "Normal"},
        {format_priority(7), "High"},
        {format_queue(-1), ""},
        {format_queue(0), "1"},
        {format_queue(4), "5"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].input, cases[i].expected) << "case " << i;
}

// A daemon's error as the console shows it: the message alone, also of an
// error wrapped with its traceback on the daemon's side.
TEST(FormatErrors, FailureReasonIsTheMessageWithoutTraceback)
{
    // The three cases cover a daemon error holding a Value, an exception wrapped on the daemon
    // side whose full text carries a type prefix, and a plain std::runtime_error.
    struct Case {
        Failure failure;
        std::string reason;
    };
    const Case cases[] = {
        {Failure(OstrelError(Value("Only an administrator may change x"))), "Only an administrator may change x"},
        {Failure(WrappedException("port must be a port", "invalid_argument", "invalid_argument: port must be a port")),
         "port must be a port"},
        {Failure(std::runtime_error("not connected")), "not connected"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_reason(c.failure), c.reason);
}

}  // namespace
}  // namespace ostrel::console
