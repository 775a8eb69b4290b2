/*
 * Decodes %XX escapes, and "+" for form data, in one left-to-right pass; the output never outgrows
 * the input.
 */
#include "ostrel/text/percent_decode.hpp"

#include "ostrel/text/hex.hpp"

namespace ostrel {

std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                // "%41" gives 4*16+1 = 65, that is "A"; i += 2 and the loop's ++i step past both
                // digits.
                c = static_cast<char>(high * 16 + low);
                i += 2;
            } else if (how.strict) {
                return std::nullopt;
            }
        } else if (c == '+' && how.plus_is_space) {
            c = ' ';
        }
        // This is checked after decoding, so both a literal NUL and "%00" fail strict mode.
        if (c == '\0' && how.strict) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

}  // namespace ostrel
