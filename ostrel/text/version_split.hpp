// Version texts made comparable: release numbers, then pre-release, then
// development builds, so that "1.2.0rc1" < "1.2.0" and "2.0.0.dev5" <
// "2.0.0". Used for the new-release check and plugin requirements.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class VersionSplit {
public:
    explicit VersionSplit(std::string_view text);

    // The release numbers; pieces that are not numbers are left out, and a
    // number too large for 64 bits counts as the largest one.
    std::vector<std::uint64_t> version;
    // Pre-release tag with its number ("rc1", "b2"), when there is one.
    std::optional<std::string> suffix;
    // Development build number, when there is one.
    std::optional<std::uint64_t> dev;

    friend std::strong_ordering operator<=>(const VersionSplit& a, const VersionSplit& b);
    friend bool operator==(const VersionSplit& a, const VersionSplit& b);
};

}  // namespace ostrel
