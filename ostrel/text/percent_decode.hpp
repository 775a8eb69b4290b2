// "%XX" escapes, as found in URLs, form data and magnet URIs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct PercentDecoding {
    // Strict: a "%" without two hex digits after it, or a NUL byte (written
    // or decoded), makes the whole text unusable. Lenient: such a "%" stays
    // as it is, and NUL bytes pass through.
    bool strict = false;
    // Form data: "+" stands for a blank.
    bool plus_is_space = false;
};

// `text` with its escapes decoded; nothing only in strict mode, when the
// text breaks its rules.
std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how);

}  // namespace ostrel
