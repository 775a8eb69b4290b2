/*
 * Converts Value trees to and from nlohmann JSON in two forms, using one pair of recursive walks,
 * encode and decode, templated on Form. The plain form works on nlohmann::json. The exact form
 * works on nlohmann::ordered_json and adds one-key "~" escapes for non-UTF-8 bytes, big integers,
 * non-finite fractions and maps that cannot be JSON objects. Both walks carry a depth counter that
 * is checked against max_depth on every call. The public plain functions pass the largest int, so
 * only the exact ones can refuse a value for depth. The typed helpers at the end use the same
 * escapes, so records whose fields are not Values can write single fields in the exact form.
 */
#include "ostrel/wire/value_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/text/hex.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

namespace {

using Exact = nlohmann::ordered_json;
using Plain = nlohmann::json;

// Both forms share one walk over the value; they differ only in what they
// do with what plain JSON cannot hold.
enum class Form { plain, exact };

// Reading the exact form treats any one-key object whose key starts with this prefix as an escape,
// so a one-key map with such a key can never be written as an object.
constexpr std::string_view ESCAPE_PREFIX = "~";
constexpr std::string_view BYTES_ESCAPE = "~bytes";
constexpr std::string_view INT_ESCAPE = "~int";
constexpr std::string_view FLOAT_ESCAPE = "~float";
constexpr std::string_view MAP_ESCAPE = "~map";
// The whole numbers of ostrel's values stay below this many characters.
constexpr std::size_t MAX_INT_DIGITS = 64;
// The plain form has no limit of its own: nlohmann's parser bounds what it
// reads, and a value built in memory was nested by the program itself.
constexpr int NO_DEPTH_LIMIT = std::numeric_limits<int>::max();

[[noreturn]] void exact_error(std::string message)
{
    throw ExactJSONError(std::move(message));
}

// Gives nlohmann's name for the JSON type, such as "object" or "array", for error messages; it is
// a template so it serves both tree types.
template <typename JSONTree>
std::string_view kind_of(const JSONTree& j)
{
    return j.type_name();
}

// ----- escapes ---------------------------------------------------------------

Exact escape(std::string_view tag, Exact payload)
{
    // An escape is always a one-key object, which is the shape as_escape looks for when reading.
    Exact out = Exact::object();
    out[std::string(tag)] = std::move(payload);
    return out;
}

// The tag and payload when `j` is an escape.
std::optional<std::pair<std::string_view, const Exact*>> as_escape(const Exact& j)
{
    // An object with two or more keys is an ordinary map even if every key starts with "~"; so is
    // a one-key object whose key lacks the prefix.
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    const auto it = j.begin();
    const std::string_view key = it.key();
    if (!key.starts_with(ESCAPE_PREFIX)) return std::nullopt;
    // The key view and payload pointer refer into `j`, so they are valid only while `j` stays
    // alive and unchanged.
    return std::pair{key, &it.value()};
}

const std::string& escape_text(const Exact& payload, std::string_view tag)
{
    // Every escape except ~map carries a JSON string; anything else is refused, naming the tag and
    // the type found.
    if (!payload.is_string()) exact_error(fmt::format("{} holds {}, not text", tag, kind_of(payload)));
    return payload.get_ref<const std::string&>();
}

std::string bytes_of_escape(const Exact& payload)
{
    // Bad hex, which from_hex reports as std::invalid_argument, is rethrown as ExactJSONError so
    // readers of the exact form catch one type.
    try {
        return from_hex(escape_text(payload, BYTES_ESCAPE));
    } catch (const std::invalid_argument& e) {
        exact_error(e.what());
    }
}

double special_real(const std::string& text)
{
    // Only the three spellings that exact_json_real writes are accepted; "NaN" or "+inf" is
    // refused.
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    exact_error(fmt::format("unknown fraction \"{}\"", text));
}

BigInt big_int_of(const std::string& digits)
{
    // The magnitude is the text after an optional minus sign; "-" alone leaves it empty and fails.
    const std::string_view magnitude = std::string_view(digits).substr(digits.starts_with('-') ? 1 : 0);
    // Canonical means fewer than MAX_INT_DIGITS characters with the sign included, decimal digits
    // only, and no leading zero, with "0" as the only spelling of zero. "007" fails for its
    // leading zero; "-0" fails because its magnitude "0" differs from the whole text.
    const bool canonical = !magnitude.empty() && digits.size() < MAX_INT_DIGITS &&
                           magnitude.find_first_not_of("0123456789") == std::string_view::npos &&
                           (magnitude[0] != '0' || (magnitude.size() == 1 && magnitude == digits));
    if (!canonical) exact_error(fmt::format("\"{}\" is not a whole number", digits));
    return BigInt{digits};
}

// ----- writing ---------------------------------------------------------------

template <Form F>
using JSONOf = std::conditional_t<F == Form::exact, Exact, Plain>;

// nlohmann holds unsigned 64-bit numbers; beyond them the digits go as text.
Plain plain_big_int(const std::string& digits)
{
    // std::stoull would accept a leading minus and wrap it, and nlohmann's signed kind cannot hold
    // a negative value this far out, so negative digits always go as text.
    if (digits[0] != '-') {
        try {
            std::size_t used = 0;
            // stoull throws std::out_of_range above 2^64-1, and `used` short of the length means
            // trailing characters; both cases fall through to text. "18446744073709551615" becomes
            // a number, while "18446744073709551616" stays text.
            const unsigned long long u = std::stoull(digits, &used);
            if (used == digits.size()) return u;
        } catch (const std::exception&) {
        }
    }
    return digits;
}

template <Form F>
JSONOf<F> encode(const Value& v, int depth, int max_depth);

// JSON object keys are text, and the exact form must give back the same bytes, so every key must
// be valid UTF-8 text. A one-key map whose key starts with "~" would read back as an escape, so it
// also takes the ~map form.
bool map_fits_json_object(const Map& m)
{
    for (const auto& [key, value] : m)
        if (!key.is_string() || !is_valid_utf8(key.as_string())) return false;
    return !(m.size() == 1 && m.begin()->first.as_string().starts_with(ESCAPE_PREFIX));
}

Exact encode_escaped_map(const Map& m, int depth, int max_depth)
{
    // Each pair becomes a two-element array. This keeps the order and allows keys of any kind; a
    // key that is non-UTF-8 text gets its own ~bytes escape.
    Exact pairs = Exact::array();
    for (const auto& [key, value] : m)
        pairs.push_back(Exact::array(
            {encode<Form::exact>(key, depth + 1, max_depth), encode<Form::exact>(value, depth + 1, max_depth)}));
    return escape(MAP_ESCAPE, std::move(pairs));
}

template <Form F>
JSONOf<F> encode_map(const Map& m, int depth, int max_depth)
{
    if constexpr (F == Form::exact)
        if (!map_fits_json_object(m)) return encode_escaped_map(m, depth, max_depth);
    // nlohmann::json keeps object keys sorted, so the plain form loses insertion order; the exact
    // form's ordered_json keeps it.
    JSONOf<F> out = JSONOf<F>::object();
    for (const auto& [key, value] : m) {
        // Only the plain form meets keys that are not text here.
        std::string name = key.is_string() ? key.as_string() : encode<F>(key, depth + 1, max_depth).dump();
        out[std::move(name)] = encode<F>(value, depth + 1, max_depth);
    }
    return out;
}

template <Form F>
JSONOf<F> encode(const Value& v, int depth, int max_depth)
{
    using JSONTree = JSONOf<F>;
    // Depth counts the lists and maps around `v`. The root is at 0, a list's items are one deeper,
    // and maps pass their own depth on so that keys and values are one deeper. With max_depth 1,
    // [[1]] fails at the 1, which sits at depth 2.
    if (depth > max_depth) exact_error("value nested too deep");
    switch (v.kind()) {
        case Value::Kind::none:
            return nullptr;
        case Value::Kind::boolean:
            return v.as_bool();
        case Value::Kind::integer:
            return v.as_int();
        case Value::Kind::big_integer:
            // The exact form keeps every big integer as ~int text, so it reads back as a big
            // integer; the plain form may turn it into a JSON number.
            if constexpr (F == Form::exact)
                return escape(INT_ESCAPE, v.as_big_int().digits);
            else
                return plain_big_int(v.as_big_int().digits);
        case Value::Kind::real:
            // Non-finite fractions become ~float escapes in the exact form; the plain form hands
            // them to nlohmann as they are.
            if constexpr (F == Form::exact)
                return exact_json_real(v.as_float());
            else
                return v.as_float();
        case Value::Kind::string:
            if constexpr (F == Form::exact)
                return exact_json_text(v.as_string());
            else
                return v.as_string();
        case Value::Kind::list: {
            JSONTree out = JSONTree::array();
            for (const auto& item : v.as_list()) out.push_back(encode<F>(item, depth + 1, max_depth));
            return out;
        }
        case Value::Kind::map:
            return encode_map<F>(v.as_map(), depth, max_depth);
    }
    // Reached only for a kind outside the switch: the exact form refuses it, and the plain form
    // writes null.
    if constexpr (F == Form::exact) exact_error("unknown value kind");
    return nullptr;
}

// ----- reading ---------------------------------------------------------------

template <Form F>
Value decode(const JSONOf<F>& j, int depth, int max_depth);

Value decode_escaped_map(const Exact& payload, int depth, int max_depth)
{
    // The payload must be an array of two-element [key, value] arrays, as encode_escaped_map
    // writes it.
    if (!payload.is_array()) exact_error("~map holds no list of pairs");
    std::vector<Map::Entry> entries;
    entries.reserve(payload.size());
    for (const auto& pair : payload) {
        if (!pair.is_array() || pair.size() != 2) exact_error("~map holds something other than a pair");
        Value key = decode<Form::exact>(pair[0], depth + 1, max_depth);
        if (key.is_map()) exact_error("a map key is a map");
        entries.emplace_back(std::move(key), decode<Form::exact>(pair[1], depth + 1, max_depth));
    }
    // Map's vector constructor resolves repeated keys the way set() does: the first place and the
    // last value.
    return Map(std::move(entries));
}

Value decode_escape(std::string_view tag, const Exact& payload, int depth, int max_depth)
{
    // Tags are compared in full. {"~other": ...} has the shape of an escape but is unknown, so it
    // is refused rather than read as a map.
    if (tag == BYTES_ESCAPE) return bytes_of_escape(payload);
    if (tag == INT_ESCAPE) return big_int_of(escape_text(payload, tag));
    if (tag == FLOAT_ESCAPE) return special_real(escape_text(payload, tag));
    if (tag == MAP_ESCAPE) return decode_escaped_map(payload, depth, max_depth);
    exact_error(fmt::format("unknown escape \"{}\"", tag));
}

template <Form F>
Value decode(const JSONOf<F>& j, int depth, int max_depth)
{
    using T = nlohmann::json::value_t;
    if (depth > max_depth) exact_error("value nested too deep");
    switch (j.type()) {
        case T::null:
            return Value();
        case T::boolean:
            return Value(j.template get<bool>());
        case T::number_integer:
            // nlohmann's parser stores non-negative integers as number_unsigned, so parsed input
            // reaches this branch only with negative numbers.
            return Value(static_cast<long long>(j.template get<std::int64_t>()));
        case T::number_unsigned:
            // Values above the signed 64-bit range become big integers through Value's unsigned
            // long long constructor.
            return Value(static_cast<unsigned long long>(j.template get<std::uint64_t>()));
        case T::number_float:
            return Value(j.template get<double>());
        case T::string:
            return Value(j.template get<std::string>());
        case T::array: {
            List out;
            out.reserve(j.size());
            for (const auto& item : j) out.push_back(decode<F>(item, depth + 1, max_depth));
            return Value(std::move(out));
        }
        case T::object: {
            if constexpr (F == Form::exact)
                if (const auto e = as_escape(j)) return decode_escape(e->first, *e->second, depth, max_depth);
            std::vector<Map::Entry> entries;
            entries.reserve(j.size());
            for (const auto& [key, value] : j.items())
                entries.emplace_back(Value(key), decode<F>(value, depth + 1, max_depth));
            return Value(Map(std::move(entries)));
        }
        // Neither comes out of a parse; only a JSON value built in memory
        // holds them.
        case T::binary:
            // The plain form reads a binary value as a byte string; the exact form has no such
            // value and refuses it below.
            if constexpr (F == Form::plain) {
                const auto& bin = j.get_binary();
                return Value(std::string(bin.begin(), bin.end()));
            }
            break;
        case T::discarded:
            // The plain form reads a discarded value as none.
            if constexpr (F == Form::plain) return Value();
            break;
    }
    // Only the exact form reaches this point, for binary and discarded values.
    exact_error(fmt::format("unexpected {}", kind_of(j)));
}

}  // namespace

nlohmann::json to_json(const Value& v)
{
    // Because max_depth is the largest int here, the depth check in the plain walk never fires.
    return encode<Form::plain>(v, 0, NO_DEPTH_LIMIT);
}

Value from_json(const nlohmann::json& j)
{
    return decode<Form::plain>(j, 0, NO_DEPTH_LIMIT);
}

nlohmann::ordered_json to_exact_json(const Value& v, int max_depth)
{
    return encode<Form::exact>(v, 0, max_depth);
}

Value from_exact_json(const nlohmann::ordered_json& j, int max_depth)
{
    return decode<Form::exact>(j, 0, max_depth);
}

nlohmann::ordered_json exact_json_text(const std::string& text)
{
    // Valid UTF-8 goes out as a JSON string; any other bytes go out as hex in a ~bytes escape,
    // which text_from_exact_json reverses.
    if (is_valid_utf8(text)) return text;
    return escape(BYTES_ESCAPE, to_hex(text));
}

std::string text_from_exact_json(const nlohmann::ordered_json& j)
{
    if (j.is_string()) return j.get<std::string>();
    if (const auto e = as_escape(j); e && e->first == BYTES_ESCAPE) return bytes_of_escape(*e->second);
    exact_error(fmt::format("expected text, found {}", kind_of(j)));
}

nlohmann::ordered_json exact_json_real(double d)
{
    if (std::isfinite(d)) return d;
    // NaN is tested first because it is neither above nor below zero; the infinities are then told
    // apart by sign.
    return escape(FLOAT_ESCAPE, std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf");
}

double real_from_exact_json(const nlohmann::ordered_json& j)
{
    if (j.is_number_float()) return j.get<double>();
    // nlohmann's is_number_integer is also true for unsigned numbers, so whole_from_exact_json
    // handles both kinds before the result is widened.
    if (j.is_number_integer()) return static_cast<double>(whole_from_exact_json(j));
    if (const auto e = as_escape(j); e && e->first == FLOAT_ESCAPE)
        return special_real(escape_text(*e->second, e->first));
    exact_error(fmt::format("expected a number, found {}", kind_of(j)));
}

std::int64_t whole_from_exact_json(const nlohmann::ordered_json& j)
{
    // A non-negative parsed number is unsigned in nlohmann. One above INT64_MAX, such as
    // 9223372036854775808, is refused rather than wrapped to a negative value.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            exact_error("whole number out of range");
        return static_cast<std::int64_t>(u);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    exact_error(fmt::format("expected a whole number, found {}", kind_of(j)));
}

}  // namespace ostrel
