/*
 * Parsing first splits the text into number and word tokens, then accepts either a lone number or
 * a number followed by one word. The word is matched against SIZE_UNITS by case-insensitive
 * prefix, and the number is multiplied by that unit's divider with an overflow check. Any other
 * shape, an unknown word or an out-of-range product throws InvalidSize, whose message shows the
 * input and its tokens.
 */
#include "ostrel/text/human_size.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "ostrel/text/strip.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

namespace {

struct SizeUnit {
    std::string_view prefix;
    std::int64_t divider;
};

// Order matters: the first prefix that begins the word wins, so the binary
// units must come before the single letters that would also match them.
constexpr std::array<SizeUnit, 16> SIZE_UNITS = {{
    {"b", 1},
    {"KiB", 1024},
    {"MiB", 1048576},
    {"GiB", 1073741824},
    {"TiB", 1099511627776},
    {"PiB", 1125899906842624},
    {"k", 1000},
    {"m", 1000000},
    {"g", 1000000000},
    {"t", 1000000000000},
    {"p", 1000000000000000},
    {"KB", 1000},
    {"MB", 1000000},
    {"GB", 1000000000},
    {"TB", 1000000000000},
    {"PB", 1000000000000000},
}};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

double to_double(std::string_view digits)
{
    double value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

SizeToken number_token(std::string_view digits, bool fraction)
{
    if (!fraction) {
        std::int64_t whole = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
        // A run of digits too long for int64 fails here and is read as a double, so 20 nines
        // becomes about 1e20.
        if (ec == std::errc{}) return whole;
    }
    return to_double(digits);
}

// Python-like repr, so the message reads the same in every front end.
std::string token_repr(const SizeToken& token)
{
    if (const auto* whole = std::get_if<std::int64_t>(&token)) return std::to_string(*whole);
    if (const auto* fraction = std::get_if<double>(&token)) {
        std::string text = fmt::format("{}", *fraction);
        // Whole values format without a point ("2"), so ".0" is added to read "2.0".
        if (text.find_first_not_of("0123456789-") == std::string::npos) text += ".0";
        return text;
    }
    return Value(std::get<std::string>(token)).repr();
}

std::string tokens_repr(const std::vector<SizeToken>& tokens)
{
    std::string out = "[";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += ", ";
        out += token_repr(tokens[i]);
    }
    return out + "]";
}

bool starts_with_no_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::optional<std::int64_t> divider_of(std::string_view word)
{
    for (const auto& unit : SIZE_UNITS) {
        // For example, "MiB" matches "MiB" before "m"; "megabytes" and "mb" both fall to "m"
        // (10^6); "Kb" is too short for "KiB" and gets "k".
        if (starts_with_no_case(word, unit.prefix)) return unit.divider;
    }
    return std::nullopt;
}

// Whole bytes of number * divider, or nothing when out of range.
std::optional<std::int64_t> scaled(const SizeToken& number, std::int64_t divider)
{
    if (const auto* whole = std::get_if<std::int64_t>(&number)) {
        std::int64_t result = 0;
        // A GCC/Clang builtin that returns true when the product does not fit in int64.
        if (__builtin_mul_overflow(*whole, divider, &result)) return std::nullopt;
        return result;
    }
    // The fractional part of the byte count is dropped: 1.5 with the KiB divider gives 1536, and
    // 0.3 with "b" gives 0.
    const double value = std::trunc(std::get<double>(number) * static_cast<double>(divider));
    // 2^63 itself is out of range; NaN fails both tests.
    if (!(value < 9223372036854775808.0 && value >= -9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

bool is_number(const SizeToken& token)
{
    return !std::holds_alternative<std::string>(token);
}

}  // namespace

InvalidSize::InvalidSize(std::string_view input, const std::vector<SizeToken>& tokens)
    : std::invalid_argument(
          fmt::format("Failed to parse size! (input {} was tokenized as {})", Value(input).repr(), tokens_repr(tokens)))
{
}

std::vector<SizeToken> tokenize(std::string_view text)
{
    std::vector<SizeToken> tokens;
    std::size_t word_start = 0;
    auto flush_word = [&](std::size_t end) {
        // Blanks around a word are dropped, and a word of only blanks adds no token.
        const auto word = strip_blanks(text.substr(word_start, end - word_start));
        if (!word.empty()) tokens.emplace_back(std::string(word));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // Non-digits are left for the current word, which is collected when the next number or the
        // end arrives.
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        flush_word(i);
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        // A '.' joins the number only with a digit after it, so "1." ends the number at 1 and '.'
        // starts the next word.
        const bool fraction = i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1]);
        if (fraction) {
            ++i;
            while (i < text.size() && is_digit(text[i])) ++i;
        }
        tokens.push_back(number_token(text.substr(start, i - start), fraction));
        // The next word starts right after the number.
        word_start = i;
    }
    // Collects any text after the last number.
    flush_word(text.size());
    return tokens;
}

std::int64_t parse_human_size(std::string_view text)
{
    const auto tokens = tokenize(text);
    std::optional<std::int64_t> bytes;
    // For example, "10" gives 10 bytes, and "1.5" truncates to 1.
    if (tokens.size() == 1 && is_number(tokens[0])) {
        bytes = scaled(tokens[0], 1);
    } else if (tokens.size() == 2 && is_number(tokens[0]) && !is_number(tokens[1])) {
        // For example, "1.5 MiB" tokenizes to [1.5, "MiB"] and gives 1572864; an unmatched word
        // such as "x" leaves bytes empty.
        if (const auto divider = divider_of(std::get<std::string>(tokens[1]))) bytes = scaled(tokens[0], *divider);
    }
    // Also reached for empty text (no tokens), for a word that comes first, and for a third token.
    if (!bytes) throw InvalidSize(text, tokens);
    return *bytes;
}

}  // namespace ostrel
