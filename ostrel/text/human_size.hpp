// Parsing of sizes written for humans ("2M", "1.5 MiB", "10"), as given on
// command lines.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel {

// A whole number, a fraction or a word.
using SizeToken = std::variant<std::int64_t, double, std::string>;

// Raised for text that is not a number optionally followed by a unit.
// Not part of the wire error family: it only reaches command-line parsing.
class InvalidSize : public std::invalid_argument {
public:
    InvalidSize(std::string_view input, const std::vector<SizeToken>& tokens);
};

// Runs of digits (with an optional "." and more digits) become numbers, the
// text between them, stripped of blanks, becomes words. A "-" is never part
// of a number. A run of digits too large for a whole number becomes a
// fraction.
std::vector<SizeToken> tokenize(std::string_view text);

// Bytes: a number alone, or a number and a unit word. Only units ending in
// "iB" are powers of 1024; "M", "MB" and anything else beginning with "m"
// mean 10^6. Throws InvalidSize otherwise, and when the result does not fit
// a signed 64-bit number.
std::int64_t parse_human_size(std::string_view text);

}  // namespace ostrel
