/*
 * Checks the console torrent list's sorting, column width sharing and row colour tags through
 * sort_torrent_ids, compute_column_widths and row_color_tag. Each sort test builds a Map of
 * torrent id to status map with the status helper, which starts every status with a queue position
 * and a progress of 50.0. It then compares the ids returned for a primary column, a secondary
 * column and the separate-complete flag. The width layouts run as one parameterised test named by
 * each case's name field. The colour test compares the markup tags made from a filled and a
 * default RowColors.
 */
#include "ostrel/ui/console/modes/torrentlist/torrent_view.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostrel/ui/console/torrent_columns.hpp"

namespace ostrel::console {
namespace {

using Ids = std::vector<std::string>;

// The columns whose rows list the largest value first.
const std::set<std::string, std::less<>> DESCENDING = {
    "size",     "download_speed", "upload_speed", "seeds",    "peers", "avail",        "time_added",
    "uploaded", "downloaded",     "remaining",    "progress", "ratio", "seeding_time", "active_time",
};
// Columns whose values are texts.
const std::set<std::string, std::less<>> TEXT_COLUMNS = {"state", "tracker", "download_location", "owner"};

// A torrent's status with `key` set and the queue position given.
Map status(std::int64_t queue, std::initializer_list<Map::Entry> more = {})
{
    // Every status starts with the same progress, so that key gives no order of its own unless
    // `more` sets it.
    Map m{{"queue", queue}, {"progress", 50.0}};
    // Entries in `more` are applied after the defaults, so a queue or progress key there replaces
    // the default value.
    for (const auto& [key, value] : more) m[key] = value;
    return m;
}

TEST(TorrentSortTest, EveryOfferedColumnSortsInItsDirection)
{
    // Walks every column offered in the preferences; name and queue are skipped here and checked
    // by the next test.
    for (const auto& column : column_pref_names) {
        const std::string name(column.key);
        if (name == "name" || name == "queue") continue;
        SCOPED_TRACE(name);
        // The value is stored under the column's first status key, which need not be the column
        // name: the separate-complete test sorts by size through total_wanted.
        const std::string key = find_console_column(name)->status.front();
        const bool text = TEXT_COLUMNS.contains(name);
        // Queue order is the reverse of every value order, so only the
        // column's own order can produce the expected lists.
        const Value low = text ? Value("apple") : Value(1);
        // Banana is capitalised so text columns pass only when comparison ignores case; a
        // byte-wise order would put 'B' before 'a' and Banana ahead of apple.
        const Value mid = text ? Value("Banana") : Value(2);
        const Value high = text ? Value("cherry") : Value(3);
        // Queue positions 0, 1 and 2 go to mid, high and low, so the queue order matches neither
        // the ascending nor the descending list.
        Map state{
            {"mid", status(0, {{key, mid}})}, {"high", status(1, {{key, high}})}, {"low", status(2, {{key, low}})}};
        const Ids expected = DESCENDING.contains(name) ? Ids{"high", "mid", "low"} : Ids{"low", "mid", "high"};
        // Primary and secondary are both the column itself and separate-complete is off, so only
        // the column's order and the queue tie-break can decide.
        EXPECT_EQ(sort_torrent_ids(state, name, name, false), expected);
    }
}

TEST(TorrentSortTest, NamesSortWithoutRegardToCaseAndQueueAscending)
{
    // The queue order (a 0, c 1, b 2) equals the case-insensitive name order Alpha, alpha two,
    // beta, so all three calls expect the same list.
    const Map state{{"b", status(2, {{"name", "beta"}})},
                    {"a", status(0, {{"name", "Alpha"}})},
                    {"c", status(1, {{"name", "alpha two"}})}};
    EXPECT_EQ(sort_torrent_ids(state, "name", "name", false), (Ids{"a", "c", "b"}));
    // With queue as primary the queue positions are all distinct, so the name secondary never has
    // a tie to break.
    EXPECT_EQ(sort_torrent_ids(state, "queue", "name", false), (Ids{"a", "c", "b"}));
    EXPECT_EQ(sort_torrent_ids(state, "queue", "queue", false), (Ids{"a", "c", "b"}));
}

TEST(TorrentSortTest, SecondaryThenQueueOrderTheTiesOfThePrimary)
{
    // Traced for state then name: the Paused rows p3 (a, queue 0), p1 (a, queue 1) and p2 (b) come
    // before Seeding s1; name puts a before b, and queue puts 0 before 1.
    const Map state{{"p2", status(3, {{"state", "Paused"}, {"name", "b"}})},
                    {"s1", status(2, {{"state", "Seeding"}, {"name", "z"}})},
                    {"p1", status(1, {{"state", "Paused"}, {"name", "a"}})},
                    {"p3", status(0, {{"state", "Paused"}, {"name", "a"}})}};
    // p1 and p3 tie on state and name: queue decides.
    EXPECT_EQ(sort_torrent_ids(state, "state", "name", false), (Ids{"p3", "p1", "p2", "s1"}));
    // Without a secondary step the queue alone orders the paused ones.
    EXPECT_EQ(sort_torrent_ids(state, "state", "state", false), (Ids{"p3", "p1", "p2", "s1"}));
}

TEST(TorrentSortTest, SeparateCompleteListsFinishedTorrentsAfterTheOthers)
{
    // done is at 100 percent and small at 99.9, so only done counts as finished when complete
    // torrents are separated.
    const Map state{{"done", status(0, {{"total_wanted", 900}, {"progress", 100.0}})},
                    {"small", status(1, {{"total_wanted", 10}, {"progress", 99.9}})},
                    {"big", status(2, {{"total_wanted", 500}, {"progress", 0.0}})}};
    // Size descends among the unfinished ones (big 500, then small 10), and the finished done
    // follows despite its 900.
    EXPECT_EQ(sort_torrent_ids(state, "size", "size", true), (Ids{"big", "small", "done"}));
    // Without separation the plain descending order 900, 500, 10 holds.
    EXPECT_EQ(sort_torrent_ids(state, "size", "size", false), (Ids{"done", "big", "small"}));
}

TEST(TorrentSortTest, UnknownEtaGoesLast)
{
    // An eta of 0 sorts after 300 and 5, although an ascending order of the plain numbers would
    // put it first.
    const Map state{
        {"none", status(0, {{"eta", 0}})}, {"long", status(1, {{"eta", 300}})}, {"short", status(2, {{"eta", 5}})}};
    EXPECT_EQ(sort_torrent_ids(state, "eta", "eta", false), (Ids{"short", "long", "none"}));
}

TEST(TorrentSortTest, ASortKeyMissingFromTheAnswerLeavesThatStepOut)
{
    const Map state{{"y", status(1, {{"ratio", 2.0}})}, {"x", status(0)}};
    // The first torrent in queue order has no ratio: the queue order stands.
    EXPECT_EQ(sort_torrent_ids(state, "ratio", "ratio", false), (Ids{"x", "y"}));
    // An empty state gives an empty list, whatever the columns or the separate-complete flag.
    EXPECT_TRUE(sort_torrent_ids(Map{}, "name", "queue", true).empty());
}

// One layout case: configured widths, where -1 marks a flexible column, the window width, and the
// widths expected back.
struct WidthCase {
    // Becomes the test's name suffix through the naming lambda of the instantiation.
    const char* name;
    std::vector<int> configured;
    int window;
    std::vector<int> expected;
};

class ColumnWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ColumnWidthTest, SharesTheWindowWidth)
{
    EXPECT_EQ(compute_column_widths(GetParam().configured, GetParam().window), GetParam().expected);
}

// Worked shares: 40 minus the fixed 4 and 8 leaves 28 for the one flexible column; 41 minus 4
// leaves 37, and 37 / 2 rounds down to 18 each; 30 + 20 already exceeds 40, so 40 / 3 rounds down
// to 13 for every column.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ColumnWidthTest,
    ::testing::Values(WidthCase{"OneFlexibleColumnTakesTheRest", {4, -1, 8}, 40, {4, 28, 8}},
                      WidthCase{"FlexibleColumnsShareTheRestRoundedDown", {4, -1, -1}, 41, {4, 18, 18}},
                      WidthCase{"FixedColumnsThatFitStay", {4, 8}, 40, {4, 8}},
                      WidthCase{"TooWideGivesEveryColumnAnEqualShare", {30, -1, 20}, 40, {13, 13, 13}},
                      WidthCase{"NoColumns", {}, 40, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RowColorTest, TagCarriesTheAttributeOnlyWhenSet)
{
    // The attribute is a third comma-separated part; the default RowColors gives white on black
    // with no third part.
    EXPECT_EQ(row_color_tag(RowColors{"cyan", "blue", "bold"}), "{!cyan,blue,bold!}");
    EXPECT_EQ(row_color_tag(RowColors{}), "{!white,black!}");
}

}  // namespace
}  // namespace ostrel::console
