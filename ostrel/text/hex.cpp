/*
 * Encoding writes two lower-case digits per byte into a string sized in advance. Decoding goes
 * through detail::decode_hex_into, which try_from_hex also uses, and from_hex adds the error
 * messages when it fails.
 */
#include "ostrel/text/hex.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel {

namespace {

std::string encode(const unsigned char* data, std::size_t size)
{
    std::string out(size * 2, '\0');
    detail::encode_hex_into(data, size, out.data());
    return out;
}

}  // namespace

void detail::encode_hex_into(const unsigned char* data, std::size_t size, char* out)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, so byte 0x3c gives '3' then 'c'.
        out[2 * i] = DIGITS[data[i] >> 4];
        out[2 * i + 1] = DIGITS[data[i] & 0xf];
    }
}

std::string to_hex(std::string_view bytes)
{
    return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string to_hex(std::span<const unsigned char> bytes)
{
    return encode(bytes.data(), bytes.size());
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex_digit(char c)
{
    return hex_value(c) >= 0;
}

bool detail::decode_hex_into(std::string_view hex, unsigned char* out)
{
    // The i + 1 bound keeps reads in range; with an odd size the last character would go unread.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

std::string from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument(fmt::format("odd number of hexadecimal digits ({})", hex.size()));
    // On failure the text has even length, so some character is no hex digit. The scan below finds
    // the first such character and stops there, within the text.
    if (auto bytes = try_from_hex(hex)) return std::move(*bytes);
    std::size_t at = 0;
    while (is_hex_digit(hex[at])) ++at;
    // For example, "abzz" reports position 2, byte 0x7a.
    throw std::invalid_argument(
        fmt::format("not a hexadecimal digit at position {}: byte 0x{:02x}", at, static_cast<unsigned char>(hex[at])));
}

}  // namespace ostrel
