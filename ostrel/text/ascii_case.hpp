// Lower-casing of protocol and configuration text (header names, MIME
// types, option names, plugin names): ASCII letters only, so the result
// never depends on the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace ostrel
