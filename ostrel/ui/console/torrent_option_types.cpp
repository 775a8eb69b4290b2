/*
 * Looks up the TORRENT_OPTIONS table by console name, renames an options map to the daemon's keys,
 * and converts a value to an option's type. to_daemon_options uses find_torrent_option for each
 * key; convert_option_value hands the work to convert_to_kind_of with a sample value of the target
 * kind.
 */
#include "ostrel/ui/console/torrent_option_types.hpp"

#include <algorithm>
#include <stdexcept>

#include "ostrel/ui/console/cmds/command_values.hpp"

namespace ostrel::console {

const TorrentOption* find_torrent_option(std::string_view name)
{
    const auto* found = std::find_if(TORRENT_OPTIONS.begin(), TORRENT_OPTIONS.end(),
                                     [&](const TorrentOption& option) { return option.name == name; });
    return found == TORRENT_OPTIONS.end() ? nullptr : found;
}

Map to_daemon_options(const Map& options)
{
    Map out;
    for (const auto& [key, value] : options) {
        // Non-string keys and unknown names are copied unchanged; "is_auto_managed" becomes
        // "auto_managed".
        const TorrentOption* option = key.is_string() ? find_torrent_option(key.as_string()) : nullptr;
        out.set(option ? Value(option->daemon_name) : key, value);
    }
    return out;
}

Value convert_option_value(OptionType type, const Value& value)
{
    // Only the kind of these samples matters: convert_to_kind_of converts `value` to match it.
    static const Value REAL(0.0), INTEGER(0), BOOLEAN(false), TEXT("");
    const Value* target = nullptr;
    switch (type) {
        case OptionType::real:
            target = &REAL;
            break;
        case OptionType::integer:
            target = &INTEGER;
            break;
        case OptionType::boolean:
            target = &BOOLEAN;
            break;
        case OptionType::text:
            target = &TEXT;
            break;
    }
    std::optional<Value> converted = convert_to_kind_of(value, *target);
    // An empty result from convert_to_kind_of means the value could not be converted.
    if (!converted) throw std::invalid_argument("cannot convert " + value.repr() + " to the option's type");
    return *std::move(converted);
}

}  // namespace ostrel::console
