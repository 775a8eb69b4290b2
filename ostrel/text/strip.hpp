// Removing characters around a text: ASCII white space, or a set of the
// caller's.
#pragma once

#include <string_view>

namespace ostrel {

// Space, tab, line feed, carriage return, form feed and vertical tab.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\r\f\v";

// `text` without the leading characters that are in `chars`.
constexpr std::string_view lstrip_chars(std::string_view text, std::string_view chars)
{
    const auto first = text.find_first_not_of(chars);
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// `text` without the trailing characters that are in `chars`.
constexpr std::string_view rstrip_chars(std::string_view text, std::string_view chars)
{
    const auto last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// `text` without the leading and trailing characters that are in `chars`.
constexpr std::string_view strip_chars(std::string_view text, std::string_view chars)
{
    return rstrip_chars(lstrip_chars(text, chars), chars);
}

// `text` without its leading and trailing ASCII white space.
constexpr std::string_view strip_blanks(std::string_view text)
{
    return strip_chars(text, ASCII_BLANKS);
}

// `text` without its trailing ASCII white space.
constexpr std::string_view rstrip_blanks(std::string_view text)
{
    return rstrip_chars(text, ASCII_BLANKS);
}

}  // namespace ostrel
