/*
 * Encoding packs up to 5 bytes into a 40-bit group and writes it as 8 five-bit digits, with '='
 * for the digits a short final group does not fill. Decoding checks the length and the padding
 * count against CHARS_FOR_BYTES before reading anything. It then rebuilds each 40-bit group and
 * keeps only as many bytes of the final group as its padding allows.
 */
#include "ostrel/text/base32.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace ostrel {

namespace {

constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t GROUP_BYTES = 5;
constexpr std::size_t GROUP_CHARS = 8;

// Characters that carry data in a final group of 1 to 5 bytes. Any other
// count of padding characters cannot come from an encoder.
constexpr std::array<std::size_t, 6> CHARS_FOR_BYTES = {0, 2, 4, 5, 7, 8};

int digit_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

std::string base32_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + GROUP_BYTES - 1) / GROUP_BYTES * GROUP_CHARS);
    for (std::size_t pos = 0; pos < bytes.size(); pos += GROUP_BYTES) {
        const std::size_t n = std::min(GROUP_BYTES, bytes.size() - pos);
        std::uint64_t group = 0;
        for (std::size_t i = 0; i < GROUP_BYTES; ++i) {
            // A short final group is zero-filled on the right, so its bytes stay in the top bits.
            group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[pos + i]) : 0U);
        }
        for (std::size_t i = 0; i < GROUP_CHARS; ++i) {
            // Digit i is bits 35-5i up to 39-5i of the group; one byte (n=1) gives 2 digits and 6
            // '='.
            out += i < CHARS_FOR_BYTES[n] ? BASE32_ALPHABET[group >> (35 - 5 * i) & 0x1f] : '=';
        }
    }
    return out;
}

std::string base32_decode(std::string_view text)
{
    if (text.size() % GROUP_CHARS != 0) throw std::invalid_argument("Incorrect padding");
    // For text of only '=', find_last_not_of gives npos, and npos + 1 wraps to 0, so all of it
    // counts as padding.
    const std::size_t data_end = text.find_last_not_of('=') + 1;
    const std::size_t padding = text.size() - data_end;
    std::size_t last_group_bytes = GROUP_BYTES;
    if (padding > 0) {
        const std::size_t chars = GROUP_CHARS - padding;
        last_group_bytes = 0;
        for (std::size_t n = 1; n < CHARS_FOR_BYTES.size(); ++n) {
            // For example, 6 '=' leave 2 data characters, which match 1 byte; 2 '=' leave 6, which
            // match nothing and throw.
            if (CHARS_FOR_BYTES[n] == chars) last_group_bytes = n;
        }
        if (last_group_bytes == 0) throw std::invalid_argument("Incorrect padding");
    }

    std::string out;
    out.reserve(text.size() / GROUP_CHARS * GROUP_BYTES);
    for (std::size_t pos = 0; pos < text.size(); pos += GROUP_CHARS) {
        std::uint64_t group = 0;
        for (std::size_t i = 0; i < GROUP_CHARS; ++i) {
            const std::size_t at = pos + i;
            // An '=' before the trailing run lies below data_end and fails here as a non-digit.
            const int value = at < data_end ? digit_value(text[at]) : 0;
            if (value < 0) throw std::invalid_argument("Non-base32 digit found");
            group = group << 5 | static_cast<std::uint64_t>(value);
        }
        const bool last = pos + GROUP_CHARS == text.size();
        const std::size_t n = last ? last_group_bytes : GROUP_BYTES;
        // Byte i is bits 32-8i up to 39-8i of the 40-bit group.
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(group >> (32 - 8 * i) & 0xff);
    }
    return out;
}

}  // namespace ostrel
