// RFC 4648 Base32 with the standard upper-case alphabet and "=" padding:
// the second form of info-hashes in magnet URIs.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

std::string base32_encode(std::string_view bytes);

// Strict: the length must be a multiple of 8, padding only at the end and
// of a length some input could produce, and only upper-case letters and
// the digits 2-7. Throws std::invalid_argument saying what is wrong.
std::string base32_decode(std::string_view text);

}  // namespace ostrel
