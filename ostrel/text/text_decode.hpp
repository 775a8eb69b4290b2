// Lenient decoding of byte strings of unknown quality (torrent metadata,
// file names, tracker messages) into UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The bytes as UTF-8 text. Tried in order, each strictly: the given
// encoding unless it is UTF-8 ("utf8" or "utf-8" in any case), UTF-8, then
// ISO-8859-1, which accepts any bytes. An encoding name the platform does
// not know throws std::invalid_argument ("unknown encoding: ...").
std::string decode_bytes(std::string_view bytes, std::string_view encoding = "utf8");

// The bytes read strictly in `encoding`, as UTF-8, with nothing guessed:
// none when they are not valid in it, with `bad_offset` (when given) set to
// the offset of the first byte that is not. Throws std::invalid_argument
// like decode_bytes for an encoding the platform does not know.
std::optional<std::string> decode_strictly(std::string_view bytes, std::string_view encoding,
                                           std::size_t* bad_offset = nullptr);

bool is_valid_utf8(std::string_view bytes);

// Each maximal ill-formed part of the bytes replaced by U+FFFD, as decoders
// that never fail do it; valid UTF-8 comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace ostrel
