// The console's torrent columns: each column's cell text from a torrent's
// status values, the status keys a set of columns needs, and the default
// layout of the torrent list.
#include "ostrel/ui/console/torrent_columns.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/services/ui_tables.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

// Each case gives a column and just the status keys it reads. The queue cell shows the zero-based
// position plus one, so 0 becomes "1" and -1 becomes empty. A zero rate, ETA or completed time
// shows "-", a zero last_seen_complete shows "Never", and a -1 ratio shows "-". The avail cell has
// three decimals, so 1.25 becomes "1.250". The pieces cell is the count followed by the formatted
// piece size in brackets.
TEST(GetColumnValue, FormatsEachKindOfColumn)
{
    struct Case {
        const char* column;
        Map status;
        std::string expected;
    };
    const Case cases[] = {
        {"seeds", {{"num_seeds", 3}, {"total_seeds", 10}}, "3 (10)"},
        {"peers", {{"num_peers", 0}, {"total_peers", -1}}, "0 (-1)"},
        {"queue", {{"queue", -1}}, ""},
        {"queue", {{"queue", 0}}, "1"},
        // The name column is also given the state; the cell is the name.
        {"name", {{"state", "Seeding"}, {"name", "ubuntu.iso"}}, "ubuntu.iso"},
        {"state", {{"state", "Paused"}}, "Paused"},
        {"tracker", {{"tracker_host", "example.org"}}, "example.org"},
        {"progress", {{"progress", 50.5}}, "50.5%"},
        {"progress_state", {{"progress", 100.0}, {"state", "Seeding"}}, "100%"},
        {"size", {{"total_wanted", 1536}}, fsize(1536, 1, true)},
        {"download_speed", {{"download_payload_rate", 0}}, "-"},
        {"upload_speed", {{"upload_payload_rate", 2048}}, fspeed(2048, 1, true)},
        {"ratio", {{"ratio", -1.0}}, "-"},
        {"avail", {{"distributed_copies", 1.25}}, "1.250"},
        {"eta", {{"eta", 0}}, "-"},
        // Durations, not dates, even for the columns named like times.
        {"time_since_transfer", {{"time_since_transfer", 3700}}, ftime(3700)},
        {"finished_time", {{"finished_time", 3700}}, ftime(3700)},
        {"completed_time", {{"completed_time", 0}}, "-"},
        {"last_seen_complete", {{"last_seen_complete", 0}}, "Never"},
        {"time_added", {{"time_added", 1700000000}}, fdate(1700000000)},
        {"pieces", {{"num_pieces", 12}, {"piece_length", 16384}}, "12 (" + fsize(16384, 1, true) + ")"},
        // Columns without a formatter show the value's text form.
        {"max_connections", {{"max_connections", 30}}, "30"},
        {"shared", {{"shared", true}}, Value(true).str()},
    };
    // The column name is streamed with each check so that a failure names the case that broke.
    for (const Case& c : cases) EXPECT_EQ(get_column_value(c.column, c.status), c.expected) << c.column;
}

// Status values are looked up strictly, so a missing key is not read as zero.
TEST(GetColumnValue, RefusesUnknownColumnsAndIncompleteStatus)
{
    // An unknown column throws std::out_of_range rather than giving an empty cell.
    EXPECT_THROW(get_column_value("no_such_column", Map{}), std::out_of_range);
    // The seeds column needs both counts.
    EXPECT_THROW(get_column_value("seeds", Map{{"num_seeds", 3}}), std::out_of_range);
    // A key that holds the wrong kind of value, here text where the size column needs a number,
    // throws std::invalid_argument instead.
    EXPECT_THROW(get_column_value("size", Map{{"total_wanted", "big"}}), std::invalid_argument);
}

// Keys are collected column by column and never deduplicated.
TEST(GetRequiredFields, ListsEveryKeyInColumnOrderWithRepeats)
{
    const std::vector<std::string> columns{"name", "state"};
    // The name column asks for state before name, so the columns "name" and "state" yield state
    // twice.
    EXPECT_EQ(get_required_fields(columns), (std::vector<std::string>{"state", "name", "state"}));
    const std::vector<std::string> more{"peers", "queue"};
    EXPECT_EQ(get_required_fields(more), (std::vector<std::string>{"num_peers", "total_peers", "queue"}));
    const std::vector<std::string> unknown{"queue", "nonsense"};
    // One unknown column makes the whole call throw; it is not skipped.
    EXPECT_THROW(get_required_fields(unknown), std::out_of_range);
}

// Keeps the console's column table in step with the shared UI table, checked entry by entry.
TEST(TorrentDataFields, CoverTheSharedColumnTable)
{
    // The counts must match, so a column added to only one of the two tables fails here.
    EXPECT_EQ(torrent_data_fields().size(), ui::TORRENT_DATA_FIELD.size());
    for (const ui::TorrentDataField& shared : ui::TORRENT_DATA_FIELD) {
        // Each shared key must be found under the same key, with the same title and the same
        // status keys in the same order.
        const ConsoleColumn* column = find_console_column(shared.key);
        ASSERT_NE(column, nullptr) << shared.key;
        EXPECT_EQ(column->name, shared.title);
        EXPECT_EQ(column->status, shared.status_keys());
    }
}

// Checks the default torrent list layout as stored in the configuration map.
TEST(DefaultColumns, EveryListColumnIsKnownWithItsOrderWidthAndVisibility)
{
    const Map columns = default_columns();
    // 29 columns in total; any added or removed column changes this count.
    ASSERT_EQ(columns.size(), 29u);
    std::set<std::string> seen;
    for (const auto& [key, settings] : columns) {
        EXPECT_NE(find_console_column(key.as_string()), nullptr) << key.str();
        EXPECT_TRUE(seen.insert(key.as_string()).second) << key.str();
        // The stored order of each column agrees with default_column_order for that column.
        EXPECT_EQ(settings[Value("order")], Value(default_column_order(key.as_string())));
    }
    struct Case {
        const char* column;
        Map settings;
    };
    // A sample of full settings. The name column's width is -1, and state and owner are hidden by
    // default.
    const Case cases[] = {
        {"queue", {{"width", 4}, {"order", 0}, {"visible", true}}},
        {"name", {{"width", -1}, {"order", 1}, {"visible", true}}},
        {"download_speed", {{"width", 7}, {"order", 11}, {"visible", true}}},
        {"eta", {{"width", 8}, {"order", 15}, {"visible", true}}},
        {"state", {{"width", 13}, {"order", 6}, {"visible", false}}},
        {"owner", {{"width", 10}, {"order", 28}, {"visible", false}}},
    };
    for (const Case& c : cases) EXPECT_EQ(columns.at(Value(c.column)), Value(c.settings)) << c.column;
    // Pieces is a known column but has no place in the default order, so it gives -1.
    EXPECT_EQ(default_column_order("pieces"), -1);
}

}  // namespace
}  // namespace ostrel::console
