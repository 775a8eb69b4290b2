/*
 * Checks setting values against rules. Each rule's kind picks a row of KIND_CHECKS, which gives a
 * test for the sort of value, a range test and a description of what is wanted. setting_problem
 * applies that row and walks into map members through members_problem. check_client_setting adds
 * limits for keys no rule names (key size, nesting depth, values a JSON settings file cannot keep)
 * and for serialized size, and throws invalid_argument. replace_unfit_settings instead swaps each
 * stored value that fails its rule for the default and logs a warning. with_range false checks
 * only the sort of value, skipping ranges and unknown map members.
 */
#include "ostrel/files/setting_rules.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/files/config.hpp"

namespace ostrel {

namespace {

using K = SettingKind;

// How each kind is checked: its sort of value, its range (for a value of
// that sort) and what a refusal says is wanted. Indexed by SettingKind.
struct KindCheck {
    // Must equal the row's index; in_kind_order checks this at compile time.
    SettingKind kind;
    // Always tested before in_range, which calls as_int or as_float on the assumption that this
    // test passed.
    bool (*fits_kind)(const Value& value);
    bool (*in_range)(const SettingRule& rule, const Value& value);
    std::string (*wanted)(const SettingRule& rule);
};

bool within(const SettingRule& rule, double number)
{
    // isfinite refuses NaN and infinities, which would otherwise pass against an infinite bound.
    return std::isfinite(number) && number >= rule.low && number <= rule.high;
}

bool is_port_pair(const Value& v)
{
    // Only the shape is tested here; the ports' range belongs to in_range.
    return v.is_list() && v.as_list().size() == 2 && v.as_list()[0].is_int() && v.as_list()[1].is_int();
}

bool is_text_list(const Value& v)
{
    // An empty list passes, since all_of over no items is true.
    return v.is_list() &&
           std::all_of(v.as_list().begin(), v.as_list().end(), [](const Value& i) { return i.is_string(); });
}

bool any_range(const SettingRule&, const Value&)
{
    return true;
}

std::string choices(const SettingRule& rule)
{
    std::vector<long long> values;
    // Lists every whole value from low to high: low 0 and high 2 give "one of 0, 1, 2". The casts
    // truncate the bounds toward zero.
    for (auto v = static_cast<long long>(rule.low); v <= static_cast<long long>(rule.high); ++v) values.push_back(v);
    return fmt::format("one of {}", fmt::join(values, ", "));
}

std::string number_range(const SettingRule& rule)
{
    if (rule.low == ANY_LOW && rule.high == ANY_HIGH) return "a finite number";
    if (rule.low == ANY_LOW) return fmt::format("a finite number up to {}", rule.high);
    return fmt::format("a finite number from {} to {}", rule.low, rule.high);
}

// Built once at startup because fmt::format is not constexpr; the port rows return copies of it.
const std::string PORT_WANTED = fmt::format("a port from 0 to {}", MAX_PORT);

// Rows follow SettingKind's order. In the flag row, as_int is reached only for a non-bool value,
// which fits_kind has already shown to be an int, and only 0 and 1 pass.
constexpr KindCheck KIND_CHECKS[] = {
    {K::flag, [](const Value& v) { return v.is_bool() || v.is_int(); },
     [](const SettingRule&, const Value& v) { return v.is_bool() || v.as_int() == 0 || v.as_int() == 1; },
     [](const SettingRule&) { return std::string("true or false"); }},
    {K::whole, [](const Value& v) { return v.is_int(); },
     [](const SettingRule& r, const Value& v) { return within(r, static_cast<double>(v.as_int())); },
     [](const SettingRule& r) { return fmt::format("a whole number from {} to {}", r.low, r.high); }},
    {K::number, [](const Value& v) { return v.is_int() || v.is_float(); },
     [](const SettingRule& r, const Value& v) { return within(r, v.as_float()); }, number_range},
    {K::text, [](const Value& v) { return v.is_string(); }, any_range,
     [](const SettingRule&) { return std::string("text"); }},
    {K::texts, is_text_list, any_range, [](const SettingRule&) { return std::string("a list of texts"); }},
    {K::port, [](const Value& v) { return v.is_int(); },
     [](const SettingRule&, const Value& v) { return is_port_number(v); },
     [](const SettingRule&) { return PORT_WANTED; }},
    {K::port_or_none, [](const Value& v) { return v.is_none() || v.is_int(); },
     [](const SettingRule&, const Value& v) { return v.is_none() || is_port_number(v); },
     [](const SettingRule&) { return PORT_WANTED + ", or none"; }},
    {K::port_range, is_port_pair,
     [](const SettingRule&, const Value& v) {
         const List& ports = v.as_list();
         // Equal ends are allowed: [80, 80] is a range of one port.
         return is_port_number(ports[0]) && is_port_number(ports[1]) && ports[0].as_int() <= ports[1].as_int();
     },
     [](const SettingRule&) {
         return fmt::format("a first and a last port, each from 0 to {}, the first not above the last", MAX_PORT);
     }},
    {K::choice, [](const Value& v) { return v.is_int(); },
     [](const SettingRule& r, const Value& v) { return within(r, static_cast<double>(v.as_int())); }, choices},
    // The members of a map are checked one by one.
    {K::map, [](const Value& v) { return v.is_map(); }, any_range,
     [](const SettingRule&) { return std::string("a map"); }},
};

constexpr bool in_kind_order()
{
    for (std::size_t i = 0; i < std::size(KIND_CHECKS); ++i)
        if (KIND_CHECKS[i].kind != static_cast<SettingKind>(i)) return false;
    // The size check ties the table's length to map's value, so every kind up to map has a row.
    return std::size(KIND_CHECKS) == static_cast<std::size_t>(SettingKind::map) + 1;
}
// A table out of order fails the build instead of checking values against the wrong kind.
static_assert(in_kind_order());

// The value as a refusal shows it: secrets hidden, long values cut.
std::string shown(std::string_view name, const Value& value)
{
    constexpr std::size_t MAX_SHOWN = 80;
    // A repr longer than 80 bytes shows its first 80 followed by "...".
    std::string text = masked_setting(name, value).repr();
    if (text.size() > MAX_SHOWN) text = text.substr(0, MAX_SHOWN) + "...";
    return text;
}

// A member missing from the map keeps its default; one the map should not
// hold is refused only where the range is checked.
std::optional<std::string> members_problem(const std::string& name, const SettingRule& rule, const Map& map,
                                           bool with_range)
{
    for (const auto& [key, value] : map) {
        // A key that is not text can match no rule.
        const SettingRule* member = key.is_string() ? find_setting_rule(rule.members, key.as_string()) : nullptr;
        if (!member) {
            // With ranges checked, the first unknown member is refused; otherwise it is skipped.
            if (with_range) return fmt::format("{} has no setting {}", name, key.repr());
            continue;
        }
        // A member is named after its map, as in "<map> <member>". The first wrong member ends the
        // walk.
        if (auto wrong = setting_problem(fmt::format("{} {}", name, member->key), *member, value, with_range))
            return wrong;
    }
    return std::nullopt;
}

// Levels of lists and maps, counted up to `limit` + 1.
std::size_t nesting(const Value& value, std::size_t limit)
{
    // At limit zero a container counts as one level without looking inside, so the result is at
    // most limit + 1. For example, [[1]] gives 2 with limit 5 and 1 with limit 0; a scalar gives
    // 0.
    if (limit == 0 || !(value.is_list() || value.is_map())) return value.is_list() || value.is_map() ? 1 : 0;
    std::size_t deepest = 0;
    if (value.is_list())
        for (const auto& item : value.as_list()) deepest = std::max(deepest, nesting(item, limit - 1));
    else
        for (const auto& [key, item] : value.as_map()) deepest = std::max(deepest, nesting(item, limit - 1));
    return deepest + 1;
}

// Whether a settings file reads back what it writes: it writes whole
// numbers beyond 64 bits as text, NaN and infinities as null and map keys
// other than text as their JSON text.
bool file_keeps(const Value& value)
{
    switch (value.kind()) {
        // Every big integer is refused, and a real number only when it is not finite.
        case Value::Kind::big_integer:
            return false;
        case Value::Kind::real:
            return std::isfinite(value.as_float());
        case Value::Kind::list:
            return std::all_of(value.as_list().begin(), value.as_list().end(), file_keeps);
        case Value::Kind::map:
            // A map must have only text keys, and every value it holds must pass too.
            return std::all_of(value.as_map().begin(), value.as_map().end(),
                               [](const Map::Entry& e) { return e.first.is_string() && file_keeps(e.second); });
        default:
            return true;
    }
}

}  // namespace

std::size_t serialized_size(const Value& value)
{
    // Compact output; the replace handler substitutes invalid UTF-8 instead of throwing, so a size
    // is always found.
    return to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

namespace {

// Why a client may not store `value` under a key no rule names.
std::optional<std::string> client_key_problem(std::string_view file, std::string_view key, const Value& value)
{
    // The limit counts bytes, not characters.
    if (key.size() > MAX_CLIENT_KEY_SIZE)
        return fmt::format("a config key may be at most {} bytes long, not {}", MAX_CLIENT_KEY_SIZE, key.size());
    // Since nesting counts at most one level past the limit, a result above it means too deep
    // without walking the whole value.
    if (nesting(value, MAX_CLIENT_VALUE_DEPTH) > MAX_CLIENT_VALUE_DEPTH)
        return fmt::format("{} nests lists and maps more than {} deep", key, MAX_CLIENT_VALUE_DEPTH);
    if (!file_keeps(value))
        return fmt::format(
            "{} holds what {} cannot keep (a whole number beyond 64 bits, NaN, an infinity or a map key that is not "
            "text): {}",
            key, file, shown(key, value));
    return std::nullopt;
}

}  // namespace

bool is_port_number(const Value& value)
{
    // Both ends are inclusive, and a value that is not an int fails.
    return value.is_int() && value.as_int() >= 0 && value.as_int() <= MAX_PORT;
}

const SettingRule* find_setting_rule(std::span<const SettingRule> rules, std::string_view key)
{
    // Linear search in which the first rule with a matching key wins.
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const SettingRule& r) { return r.key == key; });
    return it == rules.end() ? nullptr : &*it;
}

std::optional<std::string> setting_problem(const std::string& name, const SettingRule& rule, const Value& value,
                                           bool with_range)
{
    // Indexing by kind relies on the table order proved by the static_assert.
    const KindCheck& check = KIND_CHECKS[static_cast<std::size_t>(rule.kind)];
    // With with_range false, only the sort of value is checked.
    if (!check.fits_kind(value) || (with_range && !check.in_range(rule, value)))
        return fmt::format("{} must be {}, not {}", name, check.wanted(rule), shown(name, value));
    // Only a map that passed its own check goes on to have its members checked.
    if (value.is_map()) return members_problem(name, rule, value.as_map(), with_range);
    return std::nullopt;
}

void check_client_setting(std::string_view file, std::span<const SettingRule> rules, std::string_view key,
                          const Value& value)
{
    // An empty key is refused before any lookup.
    if (key.empty()) throw std::invalid_argument("a config key may not be empty");
    const SettingRule* rule = find_setting_rule(rules, key);
    // A key with a rule answers to that rule; any other key answers to the client limits.
    const auto wrong =
        rule ? setting_problem(std::string(key), *rule, value, true) : client_key_problem(file, key, value);
    if (wrong) throw std::invalid_argument(*wrong);
    // The size limit applies to every key, after the other checks have passed.
    if (const std::size_t size = serialized_size(value); size > MAX_CLIENT_VALUE_SIZE)
        throw std::invalid_argument(
            fmt::format("{} may hold at most {} bytes as JSON, not {}", key, MAX_CLIENT_VALUE_SIZE, size));
}

void replace_unfit_settings(Map& data, std::span<const SettingRule> rules, bool with_range,
                            const std::function<Value(std::string_view key)>& default_of, std::string_view file,
                            const log::Logger& logger)
{
    for (const auto& rule : rules) {
        Value* stored = data.find(Value(rule.key));
        // Rules for settings absent from the map are skipped; those keep their defaults elsewhere.
        if (!stored) continue;
        const auto wrong = setting_problem(std::string(rule.key), rule, *stored, with_range);
        if (!wrong) continue;
        // The default is asked for only when the stored value fails.
        Value fallback = default_of(rule.key);
        // The default is masked the same way refused values are.
        logger.warning("{}: {}; read as the default {}", file, *wrong, masked_setting(rule.key, fallback).repr());
        *stored = std::move(fallback);
    }
}

}  // namespace ostrel
