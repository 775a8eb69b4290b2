/*
 * Reads values typed for settings and converts them to the type a setting already holds. json_eval
 * turns a command line's text into a Value, mending a few spellings before the JSON parser sees it
 * and falling back to plain text. convert_to_kind_of then matches that Value to an existing one
 * through truth, to_integer and to_real, which rely on strict text-to-number readers that reject
 * anything left over.
 */
#include "ostrel/ui/console/cmds/command_values.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "ostrel/text/strip.hpp"

namespace ostrel::console {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Accepts blanks around the text and one leading '+', which from_chars alone refuses; "+42 " gives
// 42, while "4x", "", "+" and out-of-range numbers throw.
std::int64_t whole_number_from(const std::string& text)
{
    const std::string_view t = strip_blanks(text);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw std::invalid_argument("invalid literal for a whole number: '" + text + "'");
    return number;
}

double real_number_from(const std::string& text)
{
    const std::string t(strip_blanks(text));
    std::size_t used = 0;
    double number = 0;
    try {
        // stod throws when there are no digits or the number is out of range; both cases set used
        // to 0 so that one message covers every failure, and "1.5x" fails because used stops
        // short.
        number = std::stod(t, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (t.empty() || used != t.size())
        throw std::invalid_argument("could not convert text to a number: '" + text + "'");
    return number;
}

bool truth(const Value& value)
{
    switch (value.kind()) {
        case Value::Kind::none:
            return false;
        case Value::Kind::boolean:
            return value.as_bool();
        case Value::Kind::integer:
            return value.as_int() != 0;
        case Value::Kind::big_integer:
            return true;
        case Value::Kind::real:
            return value.as_float() != 0.0;
        case Value::Kind::string:
            return !value.as_string().empty();
        case Value::Kind::list:
            return !value.as_list().empty();
        case Value::Kind::map:
            return !value.as_map().empty();
    }
    return false;
}

// A fraction is no whole number: cutting it would store another value than
// the one typed.
std::int64_t whole_number_of(double number)
{
    // 2^63, the first value past the range; its negation is the range's
    // first value.
    constexpr double LIMIT = 9223372036854775808.0;
    // Example: 3.0 gives 3 and 2.5 throws; 2^63 throws, while -2^63 is accepted because it is
    // exactly the lowest int64.
    if (!std::isfinite(number) || number != std::trunc(number) || number < -LIMIT || number >= LIMIT)
        throw std::invalid_argument(fmt::format("{} is not a whole number", number));
    return static_cast<std::int64_t>(number);
}

std::optional<Value> to_integer(const Value& value)
{
    // Booleans become 1 or 0; big integers pass through unchanged, so an integer target may
    // receive a big integer.
    if (value.is_bool()) return Value(value.as_bool() ? 1 : 0);
    if (value.is_int() || value.is_big_int()) return value;
    if (value.is_float()) return Value(whole_number_of(value.as_float()));
    if (value.is_string()) return Value(whole_number_from(value.as_string()));
    return std::nullopt;
}

std::optional<Value> to_real(const Value& value)
{
    if (value.is_bool()) return Value(value.as_bool() ? 1.0 : 0.0);
    if (value.is_number()) return Value(value.as_float());
    if (value.is_string()) return Value(real_number_from(value.as_string()));
    return std::nullopt;
}

}  // namespace

Value json_eval(std::string_view text)
{
    if (text.empty()) return Value("");
    // Only the first line is read; anything after a newline is dropped.
    std::string line(text.substr(0, text.find('\n')));
    // Example: "(1, 2)" becomes "[1, 2]" and parses as a two-item list; "(x)" becomes "[x]", which
    // fails to parse and is kept as the text "[x]", not as typed.
    if (line.size() >= 2 && line.front() == '(' && line.back() == ')') {
        line.front() = '[';
        line.back() = ']';
    }
    const std::string folded = lower(line);
    // Only whole words change: "TRUE" becomes "true" and "None" becomes "null", but "True1" is
    // left as typed.
    if (folded == "true" || folded == "false") line = folded;
    if (folded == "none") line = "null";
    try {
        return from_json(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception&) {
        return Value(line);
    }
}

std::optional<Value> convert_to_kind_of(const Value& value, const Value& target)
{
    // A none target accepts anything, and a value already of the target's kind is returned
    // unchanged, with no conversion.
    if (target.is_none() || value.kind() == target.kind()) return value;
    // List and map targets fall to default and give nullopt.
    switch (target.kind()) {
        case Value::Kind::boolean:
            return Value(truth(value));
        case Value::Kind::integer:
        case Value::Kind::big_integer:
            return to_integer(value);
        case Value::Kind::real:
            return to_real(value);
        case Value::Kind::string:
            return Value(value_text(value));
        default:
            return std::nullopt;
    }
}

std::string value_text(const Value& value)
{
    return value.str();
}

}  // namespace ostrel::console
