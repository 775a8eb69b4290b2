/*
 * Converts a buffer line's markup into the escaped text kept in a history file, and converts a
 * stored line back. encode_history_text walks the markup one UTF-8 sequence, or one
 * brace-and-joiner pair, at a time. decode_history_line undoes each backslash escape it meets. The
 * decoder depends on the encoder doubling every backslash, so that a single backslash in the file
 * always starts an escape.
 */
#include "ostrel/ui/console/modes/history_text.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {

namespace {

// The joiner escape_markup puts into text to keep it from forming markup.
constexpr std::string_view JOINER = "\u2060";

// The length of the UTF-8 sequence at `at` and its code point; nothing
// when the bytes there are no valid UTF-8.
struct Utf8Char {
    std::size_t length;
    char32_t code;
};

// Follows the UTF-8 rules: the lead byte gives the length and the top bits, and each continuation
// byte adds six more bits. For example, bytes C3 A9 give length 2 and start code 0x03, so the
// result is (0x03 << 6) | 0x29 = 0xE9. The caller must pass at < text.size().
std::optional<Utf8Char> utf8_char_at(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return Utf8Char{1, lead};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code = lead & 0x1f;
        least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code = lead & 0x0f;
        least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut short by the end of the text counts as invalid, so the encoder escapes its
    // lead byte on its own.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values past U+10FFFF and
    // UTF-16 surrogates.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
    return Utf8Char{length, code};
}

bool is_control(char32_t code)
{
    // Tab and line break are left out because the file keeps them as they are.
    return (code < 0x20 && code != '\t' && code != '\n') || (code >= 0x7f && code <= 0x9f);
}

// The value of `digits` hexadecimal digits at `at`; nothing when they are
// not all there.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits)
{
    // Callers ask for at most four digits, so value cannot overflow.
    if (at + digits > text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        const char c = text[i];
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

}  // namespace

std::string encode_history_text(std::string_view markup)
{
    std::string out;
    out.reserve(markup.size());
    for (std::size_t i = 0; i < markup.size();) {
        // The backslash test comes first, so every literal backslash is doubled and can never be
        // read back as the start of an escape.
        if (markup[i] == '\\') {
            out += "\\\\";
            ++i;
        } else if (markup[i] == '{' && markup.substr(i + 1).starts_with(JOINER)) {
            out += "\\{";
            i += 1 + JOINER.size();
        } else if (markup.substr(i).starts_with(JOINER) && i + JOINER.size() < markup.size() &&
                   markup[i + JOINER.size()] == '}') {
            out += "\\}";
            i += JOINER.size() + 1;
        } else if (const auto c = utf8_char_at(markup, i); !c) {
            // Invalid input is escaped one byte at a time, and the next byte is tried again as a
            // fresh sequence.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(markup[i]));
            ++i;
        } else {
            if (!is_control(c->code))
                out.append(markup.substr(i, c->length));
            else if (c->code < 0x80)
                out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c->code));
            else
                out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c->code));
            i += c->length;
        }
    }
    return out;
}

std::string decode_history_line(std::string_view stored)
{
    std::string out;
    out.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // A backslash as the last character is copied as it is.
        if (stored[i] != '\\' || i + 1 == stored.size()) {
            out += stored[i];
            continue;
        }
        const char kind = stored[i + 1];
        if (kind == '\\') {
            out += '\\';
            ++i;
        } else if (kind == '{') {
            out += '{';
            out += JOINER;
            ++i;
        } else if (kind == '}') {
            out += JOINER;
            out += '}';
            ++i;
        } else if (const auto byte = kind == 'x' ? hex_at(stored, i + 2, 2) : std::nullopt) {
            // Restores a single raw byte, which may be one the encoder found invalid.
            out += static_cast<char>(*byte);
            i += 3;
        } else if (const auto code = kind == 'u' ? hex_at(stored, i + 2, 4) : std::nullopt) {
            out += to_utf8(std::u32string(1, static_cast<char32_t>(*code)));
            i += 5;
        } else {
            // An unknown kind, or missing hex digits, keeps the backslash, and the next character
            // is then read normally.
            out += '\\';
        }
    }
    return out;
}

}  // namespace ostrel::console
