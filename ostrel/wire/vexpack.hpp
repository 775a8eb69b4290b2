// vexpack: the compact typed binary encoding of every value that crosses a
// process boundary (RPC messages, the desktop single-instance channel).
//
// Each value begins with one lead byte naming its kind and, for small
// values, the value or size itself, so the many small numbers, short
// strings and small maps of RPC traffic take few bytes. Multi-byte numbers
// are big-endian.
//
// Both functions keep no state between calls and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrel/wire/value.hpp"

namespace ostrel::vexpack {

// Lead bytes with a name; the ranges of fixed forms follow below.
inline constexpr std::uint8_t CHR_FLOAT64 = 44;
inline constexpr std::uint8_t CHR_LIST = 59;
inline constexpr std::uint8_t CHR_DICT = 60;
inline constexpr std::uint8_t CHR_INT = 61;
inline constexpr std::uint8_t CHR_INT1 = 62;
inline constexpr std::uint8_t CHR_INT2 = 63;
inline constexpr std::uint8_t CHR_INT4 = 64;
inline constexpr std::uint8_t CHR_INT8 = 65;
inline constexpr std::uint8_t CHR_FLOAT32 = 66;
inline constexpr std::uint8_t CHR_TRUE = 67;
inline constexpr std::uint8_t CHR_FALSE = 68;
inline constexpr std::uint8_t CHR_NONE = 69;
inline constexpr std::uint8_t CHR_TERM = 127;

// Fixed forms: the lead byte holds the value or the size.
inline constexpr std::uint8_t INT_POS_FIXED_START = 0;
inline constexpr int INT_POS_FIXED_COUNT = 44;
inline constexpr std::uint8_t INT_NEG_FIXED_START = 70;
inline constexpr int INT_NEG_FIXED_COUNT = 32;
inline constexpr std::uint8_t DICT_FIXED_START = 102;
inline constexpr int DICT_FIXED_COUNT = 25;
inline constexpr std::uint8_t STR_FIXED_START = 128;
inline constexpr int STR_FIXED_COUNT = 64;
inline constexpr std::uint8_t LIST_FIXED_START = STR_FIXED_START + STR_FIXED_COUNT;
inline constexpr int LIST_FIXED_COUNT = 64;

// CHR_INT's decimal text must be shorter than this.
inline constexpr std::size_t MAX_INT_LENGTH = 64;

// Lists and maps nested deeper than this are refused both ways: decoding
// recurses once per level, so a peer could otherwise exhaust the stack
// with a few kilobytes of list openers.
inline constexpr std::size_t MAX_DEPTH = 512;

// Memory one decoded value may take unless the caller says otherwise. An
// input byte can decode to a whole Value (a one-byte integer is 40 bytes
// in memory), and zlib packs a thousand such bytes into one: without a
// bound of its own, a small message decodes to gigabytes.
inline constexpr std::size_t MAX_DECODED_MEMORY = std::size_t{1024} * 1024 * 1024;

// loads charges a decoded tree sizeof(Value) for its root and the heap
// block of each array that a list or map keeps its items in (at its
// allocated capacity), of each string too long to be kept in place, and of
// each large map's hash index. This is the size of such a block of `bytes`
// as the allocator rounds it (0 for none).
std::size_t heap_block_size(std::size_t bytes);

// Every failure of dumps and loads: a value error, as callers that only
// know std::invalid_argument expect.
class VexpackError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A value beyond a decoding limit. Separate because no honest peer sends
// one: the framing closes the connection on it instead of dropping a frame.
class VexpackLimitError : public VexpackError {
public:
    using VexpackError::VexpackError;
};

// Nesting beyond the depth limit.
class VexpackDepthError : public VexpackLimitError {
public:
    using VexpackLimitError::VexpackLimitError;
};

// A tree that would take more memory than the decoder may spend on it.
class VexpackMemoryError : public VexpackLimitError {
public:
    using VexpackLimitError::VexpackLimitError;
};

// What dumps does with a string that is not valid UTF-8.
enum class InvalidUtf8 {
    // The bytes as they are: byte strings survive exactly.
    keep,
    // Each ill-formed part replaced by U+FFFD. For peers that decode every
    // string as text, which would otherwise drop the whole message.
    replace,
};

// The encoding of the value, in the shortest form that fits. Fractions go
// in single precision when float_bits is 32 (every wire user does this)
// and in double precision when it is 64. Throws VexpackError for another
// float width ("Float bits (N) is not 32 or 64"), for an integer whose
// decimal text has MAX_INT_LENGTH characters or more ("overflow") and for
// nesting deeper than MAX_DEPTH.
std::string dumps(const Value& value, int float_bits = 32, InvalidUtf8 invalid_utf8 = InvalidUtf8::keep);

// The bytes dumps gives for a List of these values, without copying them
// into one: a message is often a short list around one large value.
std::string dumps_list(std::span<const Value* const> items, int float_bits = 32,
                       InvalidUtf8 invalid_utf8 = InvalidUtf8::keep);

// dumps and dumps_list appending to `out`, for callers that keep one
// buffer for many messages. On a failure `out` holds a partial encoding.
void dump_into(std::string& out, const Value& value, int float_bits = 32, InvalidUtf8 invalid_utf8 = InvalidUtf8::keep);
void dump_list_into(std::string& out, std::span<const Value* const> items, int float_bits = 32,
                    InvalidUtf8 invalid_utf8 = InvalidUtf8::keep);

// Writes one value piece by piece into `out`, for builders that encode a
// large answer straight from their own data instead of first building it
// as a Value tree. The bytes are those dumps gives for the tree the same
// calls describe. A map or list is opened with its item count (pairs for a
// map) and closed with the same count after exactly that many items.
class Writer {
public:
    Writer(std::string& out, int float_bits = 32, InvalidUtf8 invalid_utf8 = InvalidUtf8::keep);

    void value(const Value& v);
    void string(std::string_view s);
    void open_map(std::size_t pairs);
    void close_map(std::size_t pairs);
    void open_list(std::size_t items);
    void close_list(std::size_t items);
    // Bytes that already hold an encoding, such as a key written once for
    // many maps.
    void encoded(std::string_view bytes) { out_.append(bytes); }

private:
    friend void dump_into(std::string&, const Value&, int, InvalidUtf8);
    friend void dump_list_into(std::string&, std::span<const Value* const>, int, InvalidUtf8);

    // depth counts the containers around the value; past MAX_DEPTH
    // VexpackDepthError.
    void value(const Value& v, std::size_t depth);
    template <typename Items>
    void list(const Items& items, std::size_t depth);
    void map(const Map& pairs, std::size_t depth);
    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    template <typename T>
    void big_endian(std::uint8_t lead, T x);
    void integer(std::int64_t x);
    void big_integer(const std::string& digits);
    void real(double d);
    void string_bytes(std::string_view s);

    std::string& out_;
    bool float64_;
    bool repair_utf8_;
};

// The value encoded in the bytes, which must hold exactly one value. With
// decode_utf8 every string, map keys included, must be valid UTF-8 (it
// stays in the string kind either way). Sequences come back as lists.
// Throws VexpackError on any malformed input, VexpackDepthError for
// nesting deeper than max_depth and VexpackMemoryError as soon as the tree
// would take more than max_memory bytes (each part is charged before it is
// allocated, so a refused input never costs more than that); nothing is
// returned in part.
Value loads(std::string_view bytes, bool decode_utf8 = false, std::size_t max_depth = MAX_DEPTH,
            std::size_t max_memory = MAX_DECODED_MEMORY);

}  // namespace ostrel::vexpack
