// The texts of the details notebook's widgets, from status values.
#include "ostrel/ui/gtk3/tab_formatters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/text/display_format.hpp"

namespace ostrel::gtkui {
namespace {

// INF holds the infinity sign U+221E, the text that both the ratio and the time formatters are
// expected to give for the value -1.
const std::string INF = "\u221e";

// One input value with the text expected back, for formatters that take a single argument. On a
// failure the value's repr() is streamed, so the message names the failing case.
struct OneCase {
    Value value;
    std::string expected;
};

TEST(TabFormatters, RatioKeepsThreeDecimalsWithoutTrailingZeros)
{
    // Ratios are rounded to three decimals and then lose trailing zeros: 1.23456 becomes "1.235",
    // 1.25 stays "1.25", and 2.0 and 10.0 drop the point entirely. Value(3) shows that an integer
    // input takes the same path, and -1 stands for an infinite ratio.
    const std::vector<OneCase> cases = {
        {1.25, "1.25"}, {2.0, "2"},      {0, "0"},           {0.5, "0.5"},
        {-1, INF},      {Value(3), "3"}, {1.23456, "1.235"}, {10.0, "10"},
    };
    for (const auto& c : cases) EXPECT_EQ(fratio(c.value), c.expected) << c.value.repr();
}

TEST(TabFormatters, TimeOrDash)
{
    // Zero and an empty Value both give "-". A value of 59 stays in seconds as "59s". A value of
    // 3600 gives "1h 0m", so a zero minute part is still written.
    const std::vector<OneCase> cases = {
        {0, "-"}, {-1, INF}, {59, "59s"}, {3600, "1h 0m"}, {Value(), "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(ftime_or_dash(c.value), c.expected) << c.value.repr();
}

TEST(TabFormatters, DatesFallBackToNeverOrDash)
{
    // Only values above zero are formatted: both 0 and -5 fall back to "Never".
    EXPECT_EQ(fdate_or_never(0), "Never");
    EXPECT_EQ(fdate_or_never(-5), "Never");
    // fdate_or_never passes true to fdate for the longer form, while fdate_or_dash uses fdate's
    // default. The check below expects the two texts to differ for the same time.
    EXPECT_EQ(fdate_or_never(1700000000), ostrel::fdate(1700000000, true));
    EXPECT_EQ(fdate_or_dash(0), "-");
    EXPECT_EQ(fdate_or_dash(1700000000), ostrel::fdate(1700000000));
    EXPECT_NE(fdate_or_dash(1700000000), fdate_or_never(1700000000)) << "date and time against date only";
}

TEST(TabFormatters, SeedRankOnlyWhileSeeding)
{
    struct Case {
        Value rank, seeding_time;
        std::string expected;
    };
    // A rank is shown only while seeding_time is above zero, so 12345 with 0 or 500 with -1 gives
    // "-". The switch to thousands happens at 1000: 999 stays plain, 1000 becomes "1 k" and 12345
    // becomes "12 k". A rank of 0 still shows "0".
    const std::vector<Case> cases = {
        {12345, 10, "12 k"}, {12345, 0, "-"}, {999, 5, "999"}, {1000, 5, "1 k"}, {0, 5, "0"}, {500, -1, "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fseed_rank_or_dash(c.rank, c.seeding_time), c.expected)
            << c.rank.repr() << " " << c.seeding_time.repr();
}

TEST(TabFormatters, ProgressTextByState)
{
    struct Case {
        Value progress;
        std::string state, message, expected;
    };
    // A percentage keeps at most two decimals and drops trailing zeros: 33.333 gives "33.33" and
    // 45.0 gives "45". At 100 only the state is shown. An Error puts ": " and the message in place
    // of the percentage, even when the message is empty. Seeding never shows a percentage.
    const std::vector<Case> cases = {
        {45.5, "Downloading", "", "Downloading 45.5%"},
        {45.0, "Downloading", "", "Downloading 45%"},
        {33.333, "Checking", "", "Checking 33.33%"},
        {0, "Paused", "", "Paused 0%"},
        {100.0, "Downloading", "", "Downloading"},
        {12.0, "Error", "disk full", "Error: disk full"},
        {100.0, "Error", "", "Error: "},
        {50.0, "Seeding", "", "Seeding"},
        {100.0, "Seeding", "", "Seeding"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fpcnt(c.progress, c.state, c.message), c.expected) << c.state << " " << c.progress.repr();
}

TEST(TabFormatters, SpeedWithLimit)
{
    struct Case {
        Value speed, limit;
        std::string expected;
    };
    // The speed is in bytes per second: 2048 gives "2.0 K/s" and 3145728 gives "3.0 M/s". The
    // limit is already in K/s and is written in parentheses as given, so 50.0 keeps ".0" and 50
    // does not. A limit of -1 or a missing limit is left out, but 0 is kept.
    const std::vector<Case> cases = {
        {2048, -1, "2.0 K/s"},     {2048, 50.0, "2.0 K/s (50.0 K/s)"}, {2048, 50, "2.0 K/s (50 K/s)"},
        {0, 0, "0.0 K/s (0 K/s)"}, {2048, Value(), "2.0 K/s"},         {3145728, 12.5, "3.0 M/s (12.5 K/s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fspeed_max(c.speed, c.limit), c.expected) << c.limit.repr();
    // The limit argument has a default that gives the same text as -1.
    EXPECT_EQ(fspeed_max(2048), "2.0 K/s");
}

TEST(TabFormatters, SizesCountsAndFlags)
{
    // 1610612736 is 1.5 × 1024³, giving "1.5 G", and 1503238553.6 is 1.4 × 1024³. Sizes under a
    // kilobyte are written in bytes with no decimals, as "0 B" and "512 B" show.
    EXPECT_EQ(ftotal_sized(1610612736, 1503238553.6), "1.5 G (1.4 G)");
    EXPECT_EQ(ftotal_sized(0, 512), "0 B (512 B)");
    // Piece sizes use binary units with no decimals: 262144 is 256 KiB, and 1572864 is 1.5 MiB,
    // shown rounded as "2 MiB".
    EXPECT_EQ(fpieces_num_size(1024, 262144), "1024 (256 KiB)");
    EXPECT_EQ(fpieces_num_size(3, 1572864), "3 (2 MiB)");
    // fcount gives the number of elements, with a missing value counting as "0". fyes_no treats a
    // missing value as false. fpeer_values leaves out a total of -1.
    EXPECT_EQ(fcount(List{Map{}, Map{}, Map{}}), "3");
    EXPECT_EQ(fcount(List{}), "0");
    EXPECT_EQ(fcount(Value()), "0");
    EXPECT_EQ(fyes_no(true), "Yes");
    EXPECT_EQ(fyes_no(false), "No");
    EXPECT_EQ(fyes_no(Value()), "No");
    EXPECT_EQ(fpeer_values(3, 10), "3 (10)");
    EXPECT_EQ(fpeer_values(3, -1), "3");
}

TEST(TabFormatters, TrackerStatusKeepsTheTrackersText)
{
    // Each tracker message comes back unchanged, and a missing value gives an empty string.
    const std::vector<OneCase> cases = {
        {"Announce OK", "Announce OK"},
        {"Error: timed out", "Error: timed out"},
        // The word stays in the replacement: the replacing must move on.
        {"Warning: Warning twice", "Warning: Warning twice"},
        {"", ""},
        {"something else", "something else"},
        {Value(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ftranslate(c.value), c.expected) << c.value.repr();
}

TEST(TabFormatters, AdaptersPassMissingValuesAsNone)
{
    // tab_formatter adapts a formatter to take a List. Arguments that are absent from the list
    // arrive as missing values: fspeed_max gets no limit, fpcnt gets no message, and fratio with
    // an empty list gives "0".
    EXPECT_EQ(tab_formatter(fspeed_max)(List{2048}), "2.0 K/s");
    EXPECT_EQ(tab_formatter(fpcnt)(List{45.5, "Downloading"}), "Downloading 45.5%");
    EXPECT_EQ(tab_formatter(fratio)(List{}), "0");
}

TEST(TabFormatters, MarkupEscapesAndLinksOnlyWebAddresses)
{
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"<b>bold</b> & more", "&lt;b&gt;bold&lt;/b&gt; &amp; more"},
        {"see http://a.org/?x=1&y=2 now",
         "see <a href=\"http://a.org/?x=1&amp;y=2\">http://a.org/?x=1&amp;y=2</a> now"},
        {"https://a.org", "<a href=\"https://a.org\">https://a.org</a>"},
        {"ftp://files.org/a", "<a href=\"ftp://files.org/a\">ftp://files.org/a</a>"},
        {"http://a.org/\"onclick=\"x",
         "<a href=\"http://a.org/&quot;onclick=&quot;x\">http://a.org/&quot;onclick=&quot;x</a>"},
        {"udp://tracker.org:80", "udp://tracker.org:80"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"http:// nothing", "http:// nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_and_link_urls(c.text), c.expected) << c.text;
    // escape_markup replaces <, >, & and the double quote with their entities.
    EXPECT_EQ(escape_markup("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;");
}

}  // namespace
}  // namespace ostrel::gtkui
