/*
 * Builds one table of saved-record fields and their option keys, each with a converter in both
 * directions. option_field generates the two converters from a member pointer. Two extra rows
 * derive pre_allocate_storage and add_paused from the storage mode and the pause, and take nothing
 * back. options_of walks the table to make an option map. take_options walks it again, skipping
 * rows without a reader.
 */
#include "ostrel/core/torrent_state_options.hpp"

#include <string>
#include <vector>

#include "ostrel/core/torrent_options.hpp"

namespace ostrel::core {

namespace {

// The default a non-number entry of file_priorities reads as.
constexpr int NORMAL_FILE_PRIORITY = 4;

// One overload per field type lets option_field convert any member without naming its type; the
// priority vector becomes a List of the same ints.
Value option_value(bool flag)
{
    return flag;
}
Value option_value(int number)
{
    return number;
}
Value option_value(double number)
{
    return number;
}
Value option_value(const std::string& text)
{
    return text;
}
Value option_value(const std::vector<int>& priorities)
{
    return List(priorities.begin(), priorities.end());
}

// Options set through core.conf or the RPC may hold a flag as a whole
// number and a whole number as a fraction.
void read_option(const Value& value, bool& field)
{
    // A whole number counts as a flag: nonzero reads as true, 0 as false; any other kind leaves
    // the field unchanged.
    if (value.is_bool()) field = value.as_bool();
    if (value.is_int()) field = value.as_int() != 0;
}
void read_option(const Value& value, int& field)
{
    if (value.is_int()) field = static_cast<int>(value.as_int());
    // A fraction is truncated toward zero, so 3.7 reads as 3 and -1.5 as -1.
    if (value.is_float()) field = static_cast<int>(value.as_float());
}
void read_option(const Value& value, double& field)
{
    // Either number kind is taken, both through as_float.
    if (value.is_int() || value.is_float()) field = value.as_float();
}
void read_option(const Value& value, std::string& field)
{
    if (value.is_string()) field = value.as_string();
}
void read_option(const Value& value, std::vector<int>& field)
{
    // A non-list keeps the old priorities; a list replaces them all, a non-number entry reading as
    // normal, so [1, "x", 7] becomes [1, 4, 7].
    if (!value.is_list()) return;
    field.clear();
    for (const Value& priority : value.as_list()) {
        int number = NORMAL_FILE_PRIORITY;
        read_option(priority, number);
        field.push_back(number);
    }
}

// Both lambdas capture nothing, so they convert to the plain function pointers TorrentStateOption
// holds.
template <auto Member>
constexpr TorrentStateOption option_field(std::string_view option)
{
    return {option, [](const TorrentState& s) { return option_value(s.*Member); },
            [](TorrentState& s, const Value& v) { read_option(v, s.*Member); }};
}

}  // namespace

// The two computed rows have null readers: pre_allocate_storage is true only for storage mode
// "allocate".
const std::array<TorrentStateOption, 20> TORRENT_STATE_OPTIONS{{
    option_field<&TorrentState::save_path>("download_location"),
    option_field<&TorrentState::max_connections>("max_connections"),
    option_field<&TorrentState::max_upload_slots>("max_upload_slots"),
    option_field<&TorrentState::max_upload_speed>("max_upload_speed"),
    option_field<&TorrentState::max_download_speed>("max_download_speed"),
    option_field<&TorrentState::prioritize_first_last>("prioritize_first_last_pieces"),
    option_field<&TorrentState::sequential_download>("sequential_download"),
    option_field<&TorrentState::file_priorities>("file_priorities"),
    option_field<&TorrentState::auto_managed>("auto_managed"),
    option_field<&TorrentState::stop_ratio>("stop_ratio"),
    option_field<&TorrentState::stop_at_ratio>("stop_at_ratio"),
    option_field<&TorrentState::remove_at_ratio>("remove_at_ratio"),
    option_field<&TorrentState::move_completed>("move_completed"),
    option_field<&TorrentState::move_completed_path>("move_completed_path"),
    option_field<&TorrentState::owner>("owner"),
    option_field<&TorrentState::shared>("shared"),
    option_field<&TorrentState::super_seeding>("super_seeding"),
    option_field<&TorrentState::name>("name"),
    {"pre_allocate_storage", [](const TorrentState& s) { return Value(s.storage_mode == "allocate"); }, nullptr},
    {"add_paused", [](const TorrentState& s) { return Value(s.paused); }, nullptr},
}};

Map options_of(const TorrentState& state)
{
    Map options;
    options.reserve(TORRENT_STATE_OPTIONS.size());
    for (const auto& row : TORRENT_STATE_OPTIONS) options.set(Value(row.option), row.to_option(state));
    return options;
}

void take_options(TorrentState& state, const Map& options)
{
    // Null readers are skipped, so storage mode and pause never come from options.
    for (const auto& row : TORRENT_STATE_OPTIONS)
        if (row.from_option) row.from_option(state, option_of(options, row.option));
}

}  // namespace ostrel::core
