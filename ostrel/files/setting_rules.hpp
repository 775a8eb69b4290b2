// What the keys of a settings file accept: one table of rules per file,
// each naming a key, the sort of value it holds and its range. The daemon
// checks core.conf with its table and the web server web.conf with its own,
// so that both refuse a client's value, and treat a hand-edited file, the
// same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

// The sorts of value a settings key holds.
enum class SettingKind {
    flag,    // true or false (or 1 and 0, as older files hold them)
    whole,   // a 64-bit whole number
    number,  // a whole or fractional number
    text,
    texts,  // a list of texts
    port,   // 0 to 65535
    port_or_none,
    port_range,  // [first, last], both ports, first <= last
    choice,      // one whole number of low..high
    map,         // a map of the members' keys
};

// What one key accepts. Bounds are inclusive.
struct SettingRule {
    std::string_view key;
    SettingKind kind;
    double low = 0;
    double high = 0;
    std::span<const SettingRule> members = {};
};

inline constexpr std::int64_t MAX_PORT = 65535;
// Bounds that let every finite number through.
inline constexpr double ANY_LOW = std::numeric_limits<double>::lowest();
inline constexpr double ANY_HIGH = std::numeric_limits<double>::max();

// Bounds of the keys clients store beside a table's: a settings file is
// read whole at every start, and a file nested deeper than its reader takes
// is lost.
inline constexpr std::size_t MAX_CLIENT_KEY_SIZE = 255;
inline constexpr std::size_t MAX_CLIENT_VALUE_SIZE = 64 * 1024;
inline constexpr std::size_t MAX_CLIENT_VALUE_DEPTH = 32;

// A whole number from 0 to MAX_PORT.
bool is_port_number(const Value& value);

// The room `value` takes in a settings file: the length of its JSON text.
std::size_t serialized_size(const Value& value);

// The rule of `key`, or null.
const SettingRule* find_setting_rule(std::span<const SettingRule> rules, std::string_view key);

// What keeps `value` from being the value of the rule's key, `name` in the
// text: its kind, and with `with_range` its range. A map's members are
// checked by the members' rules; a member without a rule is refused only
// with `with_range`. Nothing when the value fits.
std::optional<std::string> setting_problem(const std::string& name, const SettingRule& rule, const Value& value,
                                           bool with_range);

// Throws std::invalid_argument naming the key when a client may not store
// `value` (as the settings file `file` would store it) under `key`: a key
// of `rules` takes only a value of its kind within its range; any other key
// needs a name and a value the file keeps as they are, within the
// MAX_CLIENT_* bounds.
void check_client_setting(std::string_view file, std::span<const SettingRule> rules, std::string_view key,
                          const Value& value);

// Replaces every value of `data` that its rule refuses (its kind, and with
// `with_range` its range) by `default_of` the key, each with the warning
// "<file>: <what is wrong>; read as the default <default>". Keys without a
// rule are left as they are.
void replace_unfit_settings(Map& data, std::span<const SettingRule> rules, bool with_range,
                            const std::function<Value(std::string_view key)>& default_of, std::string_view file,
                            const log::Logger& logger);

}  // namespace ostrel
