/*
 * Builds the console's column table once by pairing each entry of the shared
 * ui::TORRENT_DATA_FIELD table with a formatter chosen by key, then serves lookups, cell texts and
 * the status keys a set of columns needs. get_column_value gathers a column's status values in key
 * order and hands them to its formatter. get_required_fields lists the same keys, so a caller can
 * request them before formatting. default_column_order and default_columns derive positions and
 * the starting `columns` setting from column_pref_names.
 */
#include "ostrel/ui/console/torrent_columns.hpp"

#include <algorithm>
#include <stdexcept>

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/console/cmds/command_values.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/ui_tables.hpp"

namespace ostrel::console {

namespace {

// For single-number columns: the first status value read as a float and passed to F, which the
// table picks per column as the template argument.
template <std::string (*F)(double)>
std::string first_number(std::span<const Value> values)
{
    return F(values[0].as_float());
}

// The first value's text as is; also the fallback for any column without a row in FORMATTERS.
std::string first_unchanged(std::span<const Value> values)
{
    return value_text(values[0]);
}

// The name column also carries the state (the list colours the name by
// it); the text is the name.
std::string second_unchanged(std::span<const Value> values)
{
    return value_text(values[1]);
}

std::string queue_text(std::span<const Value> values)
{
    return format_queue(values[0].as_int());
}

// Both the seeds and peers columns take two integers, in the order of the column's status keys.
std::string seeds_peers_text(std::span<const Value> values)
{
    return format_seeds_peers(values[0].as_int(), values[1].as_int());
}

// Reads the first value as an integer and the second as a float.
std::string pieces_text(std::span<const Value> values)
{
    return format_pieces(values[0].as_int(), values[1].as_float());
}

std::string date_text(std::span<const Value> values)
{
    return fdate(values[0].as_float());
}

std::string duration_text(std::span<const Value> values)
{
    return ftime(values[0].as_float());
}

struct FormatterRow {
    std::string_view column;
    ColumnFormatter formatter;
};

// Searched linearly by formatter_of; a column without a row here, such as "shared", gets
// first_unchanged.
constexpr std::array<FormatterRow, 30> FORMATTERS = {{
    {"queue", queue_text},
    {"name", second_unchanged},
    {"state", first_unchanged},
    {"tracker", first_unchanged},
    {"download_location", first_unchanged},
    {"owner", first_unchanged},
    {"progress_state", first_number<format_progress>},
    {"progress", first_number<format_progress>},
    {"size", first_number<format_size>},
    {"downloaded", first_number<format_size>},
    {"uploaded", first_number<format_size>},
    {"remaining", first_number<format_size>},
    {"ratio", first_number<format_float>},
    {"avail", first_number<format_float>},
    {"seeds_peers_ratio", first_number<format_float>},
    {"download_speed", first_number<format_speed>},
    {"upload_speed", first_number<format_speed>},
    {"max_download_speed", first_number<format_speed>},
    {"max_upload_speed", first_number<format_speed>},
    {"peers", seeds_peers_text},
    {"seeds", seeds_peers_text},
    {"time_added", date_text},
    {"seeding_time", first_number<format_time>},
    {"active_time", first_number<format_time>},
    {"eta", first_number<format_time>},
    {"time_since_transfer", first_number<format_time>},
    {"completed_time", first_number<format_date_dash>},
    {"finished_time", duration_text},
    {"last_seen_complete", first_number<format_date_never>},
    {"pieces", pieces_text},
}};

// The fallback means every built column has a non-null formatter, so get_column_value can always
// call it.
ColumnFormatter formatter_of(std::string_view column)
{
    const auto* row =
        std::find_if(FORMATTERS.begin(), FORMATTERS.end(), [&](const FormatterRow& r) { return r.column == column; });
    return row == FORMATTERS.end() ? first_unchanged : row->formatter;
}

// Throwing form of find_console_column for the functions whose contract is std::out_of_range on an
// unknown key.
const ConsoleColumn& column_of(std::string_view key)
{
    const ConsoleColumn* column = find_console_column(key);
    if (!column) throw std::out_of_range("unknown torrent column: " + std::string(key));
    return *column;
}

}  // namespace

const std::vector<ConsoleColumn>& torrent_data_fields()
{
    // A function-local static, so the table is built once on first use; it is never changed
    // afterwards, so pointers into it stay valid.
    static const std::vector<ConsoleColumn> fields = [] {
        std::vector<ConsoleColumn> out;
        out.reserve(ui::TORRENT_DATA_FIELD.size());
        for (const ui::TorrentDataField& field : ui::TORRENT_DATA_FIELD)
            out.push_back({field.key, field.title, field.status_keys(), formatter_of(field.key)});
        return out;
    }();
    return fields;
}

// Linear search; the pointer refers into the static table built by torrent_data_fields.
const ConsoleColumn* find_console_column(std::string_view key)
{
    const auto& fields = torrent_data_fields();
    const auto found =
        std::find_if(fields.begin(), fields.end(), [&](const ConsoleColumn& column) { return column.key == key; });
    return found == fields.end() ? nullptr : &*found;
}

std::string get_column_value(std::string_view column, const Map& status)
{
    const ConsoleColumn& field = column_of(column);
    std::vector<Value> values;
    values.reserve(field.status.size());
    // A missing key throws before the formatter runs, so the formatter always gets one value per
    // status key; for a column with keys a and b it receives {status[a], status[b]}.
    for (const std::string& key : field.status) {
        const Value* value = status.find_string(key);
        if (!value) throw std::out_of_range("the torrent status lacks the key " + key);
        values.push_back(*value);
    }
    return field.formatter(values);
}

std::vector<std::string> get_required_fields(std::span<const std::string> columns)
{
    std::vector<std::string> keys;
    // Duplicates are kept on purpose: two columns sharing a key list it twice. An unknown column
    // throws and nothing is returned.
    for (const std::string& column : columns) {
        const ConsoleColumn& field = column_of(column);
        keys.insert(keys.end(), field.status.begin(), field.status.end());
    }
    return keys;
}

int default_column_order(std::string_view key)
{
    const auto* found = std::find_if(column_pref_names.begin(), column_pref_names.end(),
                                     [&](const ColumnDefault& column) { return column.key == key; });
    // The index in column_pref_names: "queue" gives 0, "name" 1, "owner" 28, anything else -1.
    return found == column_pref_names.end() ? -1 : static_cast<int>(found - column_pref_names.begin());
}

Map default_columns()
{
    Map columns;
    int order = 0;
    // The order counter follows column_pref_names, so each "order" equals
    // default_column_order(key); "size" becomes {"width": 8, "order": 2, "visible": true}.
    for (const ColumnDefault& column : column_pref_names)
        columns.set(Value(column.key), Value(Map{
                                           {"width", column.width},
                                           {"order", order++},
                                           {"visible", column.visible},
                                       }));
    return columns;
}

}  // namespace ostrel::console
