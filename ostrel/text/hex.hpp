// Bytes as hexadecimal text, two digits per byte: torrent ids, password
// salts and digests, bytes in the state file that are not text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

// Lower-case digits: what torrent ids, stored password records and state
// files hold, and what their readers compare as text.
std::string to_hex(std::string_view bytes);
std::string to_hex(std::span<const unsigned char> bytes);

// The value 0-15 of a hex digit of either case, -1 for any other character.
int hex_value(char c);
bool is_hex_digit(char c);

// The bytes `hex` stands for; digits of either case. Throws
// std::invalid_argument beginning with "odd number of hexadecimal digits"
// or "not a hexadecimal digit", saying where.
std::string from_hex(std::string_view hex);

namespace detail {
// Writes the hex.size() / 2 bytes of `hex` to `out`; false, having written
// some of them, when a character is no hex digit. `hex` has an even size.
bool decode_hex_into(std::string_view hex, unsigned char* out);
// Writes the 2 * size lower-case digits of the bytes to `out`.
void encode_hex_into(const unsigned char* data, std::size_t size, char* out);
}  // namespace detail

// The same as from_hex, none for text that is not hex; into any container
// of bytes (std::string, std::vector<unsigned char>).
template <typename Bytes = std::string>
std::optional<Bytes> try_from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2, {});
    if (!detail::decode_hex_into(hex, reinterpret_cast<unsigned char*>(out.data()))) return std::nullopt;
    return out;
}

}  // namespace ostrel
