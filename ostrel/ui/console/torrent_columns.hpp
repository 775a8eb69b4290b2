// The console's torrent columns: for each column its display name, the
// status keys it needs and the formatter that turns their values into the
// cell text, and the columns the torrent list offers with their default
// width, order and visibility.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel::console {

// Called with the column's status values in the order of its status keys.
using ColumnFormatter = std::string (*)(std::span<const Value> values);

struct ConsoleColumn {
    std::string_view key;
    // Untranslated display name.
    std::string_view name;
    std::vector<std::string> status;
    ColumnFormatter formatter;
};

// Every column of the shared column table, each with its formatter.
const std::vector<ConsoleColumn>& torrent_data_fields();
// The column of that key; nullptr when there is none.
const ConsoleColumn* find_console_column(std::string_view key);

// The cell text of a column for a torrent's status map. Throws
// std::out_of_range for an unknown column or a status map that lacks one of
// the column's keys, and std::invalid_argument for a value of the wrong
// kind.
std::string get_column_value(std::string_view column, const Map& status);

// Every status key of the columns, in column order and key order (a key
// two columns share is listed twice). Throws std::out_of_range for an
// unknown column.
std::vector<std::string> get_required_fields(std::span<const std::string> columns);

struct ColumnDefault {
    std::string_view key;
    int width;
    bool visible;
};

// The columns the torrent list offers, in their default order. A width of
// -1 takes the room the other columns leave.
inline constexpr std::array<ColumnDefault, 29> column_pref_names = {{
    {"queue", 4, true},
    {"name", -1, true},
    {"size", 8, true},
    {"downloaded", 13, false},
    {"uploaded", 7, false},
    {"remaining", 13, false},
    {"state", 13, false},
    {"progress", 7, true},
    {"seeds", 10, false},
    {"peers", 10, false},
    {"seeds_peers_ratio", 10, false},
    {"download_speed", 7, true},
    {"upload_speed", 7, true},
    {"max_download_speed", 10, false},
    {"max_upload_speed", 7, false},
    {"eta", 8, true},
    {"ratio", 10, false},
    {"avail", 10, false},
    {"time_added", 15, false},
    {"completed_time", 15, false},
    {"last_seen_complete", 15, false},
    {"tracker", 15, false},
    {"download_location", 15, false},
    {"active_time", 10, false},
    {"seeding_time", 10, false},
    {"finished_time", 10, false},
    {"time_since_transfer", 10, false},
    {"shared", 10, false},
    {"owner", 10, false},
}};

// The position of a column among column_pref_names; -1 when it is none.
int default_column_order(std::string_view key);

// Column key -> {"width", "order", "visible"} for every column of
// column_pref_names, as the `columns` setting starts.
Map default_columns();

}  // namespace ostrel::console
