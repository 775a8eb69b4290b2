// Removing the ASCII white space around a text.
#pragma once

#include <string_view>

namespace ostrel {

// Space, tab, line feed, carriage return, form feed and vertical tab.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\r\f\v";

// `text` without its leading and trailing ASCII white space.
constexpr std::string_view strip_blanks(std::string_view text)
{
    const auto first = text.find_first_not_of(ASCII_BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(ASCII_BLANKS) - first + 1);
}

}  // namespace ostrel
