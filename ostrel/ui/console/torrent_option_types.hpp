// The per-torrent options the console shows and sets, with the type a typed
// value is converted to. The console's names are kept for display; two of
// them are status keys only, and the daemon takes the change under another
// name (daemon_name), without which it would drop it silently.
#pragma once

#include <array>
#include <string_view>

#include "ostrel/wire/value.hpp"

namespace ostrel::console {

enum class OptionType { real, integer, boolean, text };

struct TorrentOption {
    std::string_view name;
    OptionType type;
    // The key core.set_torrent_options knows.
    std::string_view daemon_name;
};

inline constexpr std::array<TorrentOption, 12> TORRENT_OPTIONS = {{
    {"max_download_speed", OptionType::real, "max_download_speed"},
    {"max_upload_speed", OptionType::real, "max_upload_speed"},
    {"max_connections", OptionType::integer, "max_connections"},
    {"max_upload_slots", OptionType::integer, "max_upload_slots"},
    {"prioritize_first_last", OptionType::boolean, "prioritize_first_last_pieces"},
    {"is_auto_managed", OptionType::boolean, "auto_managed"},
    {"stop_at_ratio", OptionType::boolean, "stop_at_ratio"},
    {"stop_ratio", OptionType::real, "stop_ratio"},
    {"remove_at_ratio", OptionType::boolean, "remove_at_ratio"},
    {"move_completed", OptionType::boolean, "move_completed"},
    {"move_completed_path", OptionType::text, "move_completed_path"},
    {"super_seeding", OptionType::boolean, "super_seeding"},
}};

// The option of that console name; nullptr when there is none.
const TorrentOption* find_torrent_option(std::string_view name);

// The options map as the daemon takes it: each console name replaced by its
// daemon name; keys that are no console option pass unchanged.
Map to_daemon_options(const Map& options);

// `value` converted to the option's type. Numbers come from their text (a
// text that is not one throws std::invalid_argument), text from any value's
// text form, booleans are true for anything non-empty or non-zero.
Value convert_option_value(OptionType type, const Value& value);

}  // namespace ostrel::console
