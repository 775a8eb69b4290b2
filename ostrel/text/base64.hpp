// Base64 (RFC 4648) with the standard alphabet and "=" padding: torrent
// files and metadata travel over RPC as this text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

std::string base64_encode(std::string_view bytes);

// Lenient about what surrounds the data, strict about the data: characters
// outside the alphabet and "=" (line breaks, blanks, the URL-safe "-" and
// "_") are skipped; what remains must be whole groups of four, "=" only as
// the padding of the last group. Throws std::invalid_argument saying what
// is wrong.
std::string base64_decode(std::string_view text);

}  // namespace ostrel
