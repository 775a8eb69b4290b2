// Splitting a text at a separator character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Every part between separators, empty ones included: "a::b" gives "a",
// "" and "b"; an empty text gives one empty part. The parts view `text`.
inline std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The non-empty parts, copied: the components of a "/"-separated path, say,
// where "a//b/" gives "a" and "b".
inline std::vector<std::string> split_nonempty(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    for (const auto part : split(text, separator))
        if (!part.empty()) parts.emplace_back(part);
    return parts;
}

}  // namespace ostrel
