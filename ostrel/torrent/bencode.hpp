// Bencoding (BEP 3) of the wire's values: the interfaces read and write
// torrent files with it, and torrent creation writes its metainfo with it.
// The daemon uses the engine's own bencoding; this one accepts and refuses
// exactly what the engine's decoder does, so a file an interface accepts is
// one the daemon can load.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel {

// Bytes that are not bencoding, or a value bencoding cannot hold. For
// decoding, what() names the fault and the byte it was found at.
class BencodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine's bounds for torrent files: a hostile file cannot make the
// decoder allocate or recurse without limit.
struct BdecodeLimits {
    // Containers open at once, at most one less than this.
    int max_depth = 100;
    // Items (integers, strings, lists, dictionaries and their ends).
    int max_tokens = 3'000'000;
};

// The value the bytes begin with: strings as strings (bytes), dictionaries
// as maps in the order of the input, keeping the first of repeated keys.
// Bytes after the value are ignored, as the engine ignores them. Throws
// BencodeError for anything else, and for integers beyond 64 bits.
Value bdecode(std::string_view bytes, const BdecodeLimits& limits = {});

// The bytes of the value under `key` in the dictionary that `bytes` begins
// with (the first of repeated keys), exactly as the input holds them: a
// hash over a part of a file (the info dictionary) must see those very
// bytes, which re-encoding could change. Nothing when the value is not a
// dictionary or has no such key. `bytes` must have decoded with bdecode.
std::optional<std::string_view> bencoded_entry(std::string_view bytes, std::string_view key);

// The bencoding of integers, strings, lists and maps with string keys (in
// byte order, as BEP 3 wants). Throws BencodeError for any other value.
std::string bencode(const Value& value);

// Texts as the list value a metainfo file holds them in.
List text_list(const std::vector<std::string>& texts);

}  // namespace ostrel
