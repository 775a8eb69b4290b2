/*
 * Encodes Value trees into the vexpack byte format and decodes them back. Writer appends each
 * value to a caller's string behind a lead byte. The lead byte picks the kind and, for small
 * items, holds a small integer, a string length or a container count itself; larger containers end
 * with a terminator byte. Decoder walks the input once with a forward cursor and reads the same
 * lead-byte ranges. Before building any part, it charges that part to a memory budget and checks
 * each container against a depth limit, so bad or oversized input fails with VexpackError,
 * VexpackDepthError or VexpackMemoryError. heap_block_size estimates allocator block sizes for
 * that budget.
 */
#include "ostrel/wire/vexpack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "ostrel/text/text_decode.hpp"

namespace ostrel::vexpack {

namespace {

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "fractions travel as IEEE 754 bits");

// Most wire strings are ASCII keys and names: settle those eight bytes at a
// time before the full UTF-8 check.
bool is_ascii(std::string_view s)
{
    // memcpy loads eight bytes into one word without alignment needs, and any byte with its top
    // bit set makes the masked word nonzero; the tail of fewer than eight bytes is checked one
    // byte at a time.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) & 0x80) return false;
    return true;
}

bool is_utf8(std::string_view s)
{
    // ASCII is valid UTF-8, so the full check runs only when some byte is 0x80 or above.
    return is_ascii(s) || is_valid_utf8(s);
}

[[noreturn]] void throw_too_deep(std::size_t max_depth)
{
    throw VexpackDepthError(fmt::format("nesting deeper than {} levels", max_depth));
}

// Strings up to this length live inside the Value itself.
const std::size_t IN_PLACE_STRING = std::string().capacity();

// depth counts the containers around this one.
void enter_for_encoding(std::size_t depth)
{
    // Writer uses the fixed MAX_DEPTH, not the limit given to loads. A throw from deeper down
    // leaves the bytes already appended in the caller's string.
    if (depth >= MAX_DEPTH) throw_too_deep(MAX_DEPTH);
}

// These overloads let Writer::list walk either a List of values or a span of pointers with one
// template.
const Value& deref(const Value& v)
{
    return v;
}
const Value& deref(const Value* v)
{
    return *v;
}

// ----- decoding ---------------------------------------------------------------

// Each part of the tree is charged against the memory budget before it is
// allocated, so a refused input never costs more than the budget.
class Decoder {
public:
    // The input is read as unsigned bytes so that lead-byte ranges compare as 0 to 255. The
    // Decoder keeps only pointers into the view, so the viewed bytes must outlive it.
    Decoder(std::string_view in, bool decode_utf8, std::size_t max_depth, std::size_t max_memory)
        : begin_(reinterpret_cast<const std::uint8_t*>(in.data())),
          at_(begin_),
          end_(begin_ + in.size()),
          decode_utf8_(decode_utf8),
          max_depth_(max_depth),
          max_memory_(max_memory),
          memory_left_(max_memory)
    {
    }

    Value whole()
    {
        // The root Value is charged here because no enclosing array pays for its slot.
        if (at_ == end_) throw VexpackError("cannot decode empty input");
        charge(sizeof(Value));
        Value v = value(0);
        // The input must hold exactly one value; any bytes after it are an error.
        if (at_ != end_) fail("{} bytes of trailing data after the value", end_ - at_);
        return v;
    }

private:
    template <typename... Args>
    [[noreturn]] void fail(fmt::format_string<Args...> text, Args&&... args) const
    {
        throw VexpackError(fmt::format(text, std::forward<Args>(args)...));
    }

    std::size_t offset(const std::uint8_t* p) const { return static_cast<std::size_t>(p - begin_); }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

    void need(std::size_t n) const
    {
        // Every read goes through need, so truncated input fails here instead of reading past
        // end_; the offset reported is the input's length.
        if (remaining() < n) fail("input ends inside a value at offset {}", offset(end_));
    }

    std::uint8_t next()
    {
        need(1);
        return *at_++;
    }

    void charge(std::size_t bytes)
    {
        // An over-budget charge throws before anything is allocated, so memory_left_ never wraps
        // below zero.
        if (bytes > memory_left_) too_large();
        memory_left_ -= bytes;
    }

    [[noreturn]] void too_large() const
    {
        throw VexpackMemoryError(fmt::format("a decoded tree of more than {} bytes in memory", max_memory_));
    }

    void charge_string(std::size_t length)
    {
        // Strings that fit std::string's in-place buffer cost nothing beyond their Value; longer
        // ones are charged a heap block of length + 1 bytes, which covers the terminating null.
        if (length > IN_PLACE_STRING) charge(heap_block_size(length + 1));
    }

    // Items are held in arrays of `count` slots of T.
    template <typename T>
    void charge_array(std::size_t count)
    {
        // Dividing first keeps count * sizeof(T) from overflowing: a count above what the
        // remaining budget could hold fails before the multiply.
        if (count > memory_left_ / sizeof(T)) too_large();
        charge(heap_block_size(count * sizeof(T)));
    }

    // Adds an item to an array whose length was not announced, growing it
    // by doubling as std::vector would, but charging each larger array
    // before it is made. While the items move both arrays are held, and
    // both are charged until the smaller one is gone.
    template <typename T>
    void append(std::vector<T>& items, T item)
    {
        // For example, at a full capacity of 8, a 16-slot block is charged and reserved, and then
        // the 8-slot block is refunded. The first growth, from capacity 0, refunds
        // heap_block_size(0), which is 0.
        if (items.size() == items.capacity()) {
            const std::size_t capacity = items.capacity();
            const std::size_t larger = std::max<std::size_t>(8, capacity * 2);
            charge_array<T>(larger);
            items.reserve(larger);
            memory_left_ += heap_block_size(capacity * sizeof(T));
        }
        items.push_back(std::move(item));
    }

    Value value(std::size_t depth)
    {
        // Error messages report the offset of the bad lead byte, so it is captured before next()
        // moves past it.
        const std::uint8_t* const lead_at = at_;
        const std::uint8_t lead = next();
        // Ranges are tested from the top down. The fixed-string test has no upper bound, so the
        // list range above it must be taken first.
        if (lead < INT_POS_FIXED_START + INT_POS_FIXED_COUNT) return Value(static_cast<std::int64_t>(lead));
        if (lead >= LIST_FIXED_START) return fixed_list(lead - LIST_FIXED_START, depth);
        if (lead >= STR_FIXED_START) return string(lead - STR_FIXED_START);
        if (lead >= DICT_FIXED_START && lead < DICT_FIXED_START + DICT_FIXED_COUNT)
            return fixed_map(lead - DICT_FIXED_START, depth);
        if (lead >= INT_NEG_FIXED_START && lead < INT_NEG_FIXED_START + INT_NEG_FIXED_COUNT)
            return Value(static_cast<std::int64_t>(INT_NEG_FIXED_START - 1 - lead));
        // An ASCII digit starts a length-prefixed string: the decimal length, then ':', then the
        // bytes.
        if (lead >= '0' && lead <= '9') return long_string(lead);
        switch (lead) {
            case CHR_FLOAT64:
                return Value(std::bit_cast<double>(big_endian<std::uint64_t>()));
            case CHR_FLOAT32:
                // A 32-bit fraction is widened to double, which keeps its value exactly.
                return Value(static_cast<double>(std::bit_cast<float>(big_endian<std::uint32_t>())));
            case CHR_LIST:
                return open_list(depth);
            case CHR_DICT:
                return open_map(depth);
            case CHR_INT:
                return decimal_integer();
            case CHR_INT1:
                // Fixed-width integers are signed, so CHR_INT1 followed by 0xFF reads back as -1.
                return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(big_endian<std::uint8_t>())));
            case CHR_INT2:
                return Value(static_cast<std::int64_t>(static_cast<std::int16_t>(big_endian<std::uint16_t>())));
            case CHR_INT4:
                return Value(static_cast<std::int64_t>(static_cast<std::int32_t>(big_endian<std::uint32_t>())));
            case CHR_INT8:
                return Value(static_cast<std::int64_t>(big_endian<std::uint64_t>()));
            case CHR_TRUE:
                return Value(true);
            case CHR_FALSE:
                return Value(false);
            case CHR_NONE:
                return Value();
            default:
                fail("invalid lead byte {} at offset {}", lead, offset(lead_at));
        }
    }

    template <typename U>
    U big_endian()
    {
        need(sizeof(U));
        U u = 0;
        // Bytes are assembled most significant first, as Writer::big_endian writes them; FF FE
        // read as uint16 gives 0xFFFE, which the caller narrows to -2.
        for (std::size_t i = 0; i < sizeof(U); ++i) u = static_cast<U>(u << 8 | *at_++);
        return u;
    }

    Value string(std::size_t length)
    {
        need(length);
        std::string_view s(reinterpret_cast<const char*>(at_), length);
        // The UTF-8 check runs only when the caller asked for text; otherwise the bytes are kept
        // as they stand. The check comes before anything is charged or copied, and the error
        // offset is that of the string's first byte, not its lead.
        if (decode_utf8_ && !is_utf8(s)) fail("string at offset {} is not valid UTF-8", offset(at_));
        charge_string(length);
        at_ += length;
        return Value(std::string(s));
    }

    Value long_string(std::uint8_t first_digit)
    {
        const std::uint8_t* const start = at_ - 1;
        std::size_t length = first_digit - '0';
        while (true) {
            const std::uint8_t c = next();
            if (c == ':') break;
            // A non-digit before ':' fails, and so does any digit after a leading 0: "05:" is
            // refused, while "0:" reads as an empty string.
            if (c < '0' || c > '9' || length == 0)
                fail("string length at offset {} is not a canonical decimal number", offset(start));
            // A length beyond the rest of the input fails here, before the
            // arithmetic could overflow.
            if (length > remaining() / 10) fail("input ends inside a value at offset {}", offset(end_));
            length = length * 10 + (c - '0');
        }
        return string(length);
    }

    Value decimal_integer()
    {
        const std::uint8_t* const start = at_;
        // The digits and their CHR_TERM must fit in MAX_INT_LENGTH bytes, which matches
        // Writer::big_integer's limit. Searching only that window keeps a long run of digits from
        // being scanned to the end of the input.
        const std::size_t window = std::min(remaining(), MAX_INT_LENGTH);
        const auto* term = static_cast<const std::uint8_t*>(std::memchr(at_, CHR_TERM, window));
        if (!term) {
            // A full window with no terminator means the number is too long, which is reported as
            // overflow; a shorter window means the input ran out.
            if (window == MAX_INT_LENGTH) throw VexpackError("overflow");
            fail("input ends inside a value at offset {}", offset(end_));
        }
        const std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(term - start));
        at_ = term + 1;
        const std::string_view magnitude = text.substr(!text.empty() && text[0] == '-');
        // Digits must follow an optional '-', with no leading zero except in "0" itself, so "-0"
        // and "007" fail. The offset reported is that of the CHR_INT lead byte.
        const bool canonical = !magnitude.empty() &&
                               magnitude.find_first_not_of("0123456789") == std::string_view::npos &&
                               (magnitude[0] != '0' || text == "0");
        if (!canonical) fail("integer at offset {} is not a canonical decimal number", offset(start) - 1);
        std::int64_t x = 0;
        // Since the text is already checked, from_chars fails here only when the number is out of
        // range. Such a number, for example 9223372036854775808, becomes a BigInt, and only its
        // text needs charging.
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
        if (ec == std::errc()) return Value(x);
        charge_string(text.size());
        return Value(BigInt{std::string(text)});
    }

    void enter(std::size_t depth) const
    {
        // depth counts the containers around this one, so max_depth 2 lets a list hold a list but
        // refuses a third level inside; scalars never reach this check.
        if (depth >= max_depth_) throw_too_deep(max_depth_);
    }

    bool at_terminator()
    {
        // A truncated open list or map fails here, because either the terminator or the next item
        // needs at least one byte.
        need(1);
        if (*at_ != CHR_TERM) return false;
        ++at_;
        return true;
    }

    Value fixed_list(std::size_t count, std::size_t depth)
    {
        enter(depth);
        // The lead byte gives the count, so the slots are charged and reserved up front; each
        // item's own heap content is charged as it is decoded.
        charge_array<Value>(count);
        List items;
        items.reserve(count);
        for (std::size_t i = 0; i < count; ++i) items.push_back(value(depth + 1));
        return Value(std::move(items));
    }

    Value open_list(std::size_t depth)
    {
        enter(depth);
        List items;
        while (!at_terminator()) append(items, value(depth + 1));
        return Value(std::move(items));
    }

    Map::Entry pair(std::size_t depth)
    {
        const std::uint8_t* const key_at = at_;
        Value key = value(depth + 1);
        // The key is decoded in full before it is refused, so any error inside it is reported
        // first.
        if (key.is_map()) fail("map at offset {} cannot be a map key", offset(key_at));
        Value item = value(depth + 1);
        return {std::move(key), std::move(item)};
    }

    Value map_of(std::vector<Map::Entry> pairs)
    {
        // The pairs were charged as they were read, which leaves only the hash index; index_bytes
        // is 0 for small maps, and heap_block_size charges 0 for it.
        charge(heap_block_size(Map::index_bytes(pairs.size())));
        return Value(Map(std::move(pairs)));
    }

    // Maps are built whole from their pairs: Map's vector constructor sorts
    // out repeated keys exactly as set() would (first place, last value)
    // and indexes a large map in the same pass.
    Value fixed_map(std::size_t count, std::size_t depth)
    {
        enter(depth);
        charge_array<Map::Entry>(count);
        std::vector<Map::Entry> pairs;
        pairs.reserve(count);
        for (std::size_t i = 0; i < count; ++i) pairs.push_back(pair(depth));
        return map_of(std::move(pairs));
    }

    Value open_map(std::size_t depth)
    {
        enter(depth);
        std::vector<Map::Entry> pairs;
        while (!at_terminator()) append(pairs, pair(depth));
        return map_of(std::move(pairs));
    }

    const std::uint8_t* const begin_;
    const std::uint8_t* at_;
    const std::uint8_t* const end_;
    const bool decode_utf8_;
    const std::size_t max_depth_;
    const std::size_t max_memory_;
    // memory_left_ starts at max_memory_ and falls with each charge; append is the only place that
    // gives memory back.
    std::size_t memory_left_;
};

void check_float_bits(int float_bits)
{
    if (float_bits != 32 && float_bits != 64)
        throw VexpackError(fmt::format("Float bits ({}) is not 32 or 64", float_bits));
}

}  // namespace

// ----- encoding ---------------------------------------------------------------

Writer::Writer(std::string& out, int float_bits, InvalidUtf8 invalid_utf8)
    : out_(out), float64_(float_bits == 64), repair_utf8_(invalid_utf8 == InvalidUtf8::replace)
{
    // The members are set before this check runs, but an invalid bit count throws before anything
    // is written.
    check_float_bits(float_bits);
}

void Writer::value(const Value& v)
{
    value(v, 0);
}

void Writer::value(const Value& v, std::size_t depth)
{
    switch (v.kind()) {
        case Value::Kind::none:
            byte(CHR_NONE);
            break;
        case Value::Kind::boolean:
            byte(v.as_bool() ? CHR_TRUE : CHR_FALSE);
            break;
        case Value::Kind::integer:
            integer(std::get<std::int64_t>(v.storage()));
            break;
        case Value::Kind::big_integer:
            big_integer(std::get<BigInt>(v.storage()).digits);
            break;
        case Value::Kind::real:
            real(std::get<double>(v.storage()));
            break;
        case Value::Kind::string:
            string(std::get<std::string>(v.storage()));
            break;
        case Value::Kind::list:
            list(std::get<List>(v.storage()), depth);
            break;
        case Value::Kind::map:
            map(std::get<Map>(v.storage()), depth);
            break;
    }
}

template <typename T>
void Writer::big_endian(std::uint8_t lead, T x)
{
    // Shifting the unsigned form yields two's complement bytes, so int16 -2 is written as FF FE.
    const auto u = static_cast<std::make_unsigned_t<T>>(x);
    char buf[1 + sizeof(T)];
    buf[0] = static_cast<char>(lead);
    // Most significant byte first.
    for (std::size_t i = 0; i < sizeof(T); ++i) buf[1 + i] = static_cast<char>((u >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
    out_.append(buf, sizeof buf);
}

void Writer::integer(std::int64_t x)
{
    // The shortest encoding is chosen: the one-byte fixed ranges first, then 1, 2, 4 or 8 bytes
    // after a lead. For example, 40000 is above INT16_MAX (32767), so it is written as CHR_INT4
    // then 00 00 9C 40.
    if (x >= 0 && x < INT_POS_FIXED_COUNT) {
        byte(static_cast<std::uint8_t>(INT_POS_FIXED_START + x));
    } else if (x < 0 && x >= -INT_NEG_FIXED_COUNT) {
        byte(static_cast<std::uint8_t>(INT_NEG_FIXED_START - 1 - x));
    } else if (x >= INT8_MIN && x <= INT8_MAX) {
        big_endian(CHR_INT1, static_cast<std::int8_t>(x));
    } else if (x >= INT16_MIN && x <= INT16_MAX) {
        big_endian(CHR_INT2, static_cast<std::int16_t>(x));
    } else if (x >= INT32_MIN && x <= INT32_MAX) {
        big_endian(CHR_INT4, static_cast<std::int32_t>(x));
    } else {
        big_endian(CHR_INT8, x);
    }
}

// Value keeps big integers canonical and outside the 64-bit range, so only
// the length is left to check.
void Writer::big_integer(const std::string& digits)
{
    // The digits plus CHR_TERM must fit the decoder's MAX_INT_LENGTH window, so at most
    // MAX_INT_LENGTH - 1 characters are written, sign included.
    if (digits.size() >= MAX_INT_LENGTH) throw VexpackError("overflow");
    byte(CHR_INT);
    out_.append(digits);
    byte(CHR_TERM);
}

void Writer::real(double d)
{
    // The 32-bit form narrows to float and loses precision, and widening on decode does not
    // restore it.
    if (float64_)
        big_endian(CHR_FLOAT64, std::bit_cast<std::uint64_t>(d));
    else
        big_endian(CHR_FLOAT32, std::bit_cast<std::uint32_t>(static_cast<float>(d)));
}

void Writer::string(std::string_view s)
{
    // With replace, invalid UTF-8 is repaired before writing; otherwise the bytes go out
    // unchanged, and a decoder asked for UTF-8 will refuse them.
    if (repair_utf8_ && !is_utf8(s)) {
        string_bytes(replace_invalid_utf8(s));
        return;
    }
    string_bytes(s);
}

void Writer::string_bytes(std::string_view s)
{
    // Strings shorter than STR_FIXED_COUNT carry their length in the lead byte. Longer ones get a
    // decimal length and ':', so a 1000-byte string starts with "1000:"; the 24-byte buffer holds
    // the 20 digits of any 64-bit length.
    if (s.size() < static_cast<std::size_t>(STR_FIXED_COUNT)) {
        byte(static_cast<std::uint8_t>(STR_FIXED_START + s.size()));
    } else {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, s.size()).ptr;
        out_.append(digits, end);
        byte(':');
    }
    out_.append(s);
}

// Items are values or pointers to them.
template <typename Items>
void Writer::list(const Items& items, std::size_t depth)
{
    enter_for_encoding(depth);
    open_list(items.size());
    for (const auto& item : items) value(deref(item), depth + 1);
    close_list(items.size());
}

void Writer::open_list(std::size_t items)
{
    // Small lists carry their count in the lead byte and need no terminator. Larger ones open with
    // CHR_LIST, so close_list must get the same count in order to add the CHR_TERM that the
    // decoder reads up to.
    byte(items < static_cast<std::size_t>(LIST_FIXED_COUNT) ? static_cast<std::uint8_t>(LIST_FIXED_START + items)
                                                            : CHR_LIST);
}

void Writer::close_list(std::size_t items)
{
    if (items >= static_cast<std::size_t>(LIST_FIXED_COUNT)) byte(CHR_TERM);
}

void Writer::open_map(std::size_t pairs)
{
    // Maps follow the same rule with DICT_FIXED_COUNT, counting pairs; each pair is written as key
    // then value.
    byte(pairs < static_cast<std::size_t>(DICT_FIXED_COUNT) ? static_cast<std::uint8_t>(DICT_FIXED_START + pairs)
                                                            : CHR_DICT);
}

void Writer::close_map(std::size_t pairs)
{
    if (pairs >= static_cast<std::size_t>(DICT_FIXED_COUNT)) byte(CHR_TERM);
}

void Writer::map(const Map& pairs, std::size_t depth)
{
    enter_for_encoding(depth);
    open_map(pairs.size());
    for (const auto& [key, item] : pairs) {
        value(key, depth + 1);
        value(item, depth + 1);
    }
    close_map(pairs.size());
}

void dump_into(std::string& out, const Value& value, int float_bits, InvalidUtf8 invalid_utf8)
{
    // A temporary Writer appends to `out` and leaves the earlier contents of the string in front.
    Writer(out, float_bits, invalid_utf8).value(value, 0);
}

void dump_list_into(std::string& out, std::span<const Value* const> items, int float_bits, InvalidUtf8 invalid_utf8)
{
    // Writes the pointed-to values as one list without copying them into a List.
    Writer(out, float_bits, invalid_utf8).list(items, 0);
}

std::string dumps(const Value& value, int float_bits, InvalidUtf8 invalid_utf8)
{
    std::string out;
    out.reserve(256);
    dump_into(out, value, float_bits, invalid_utf8);
    return out;
}

std::string dumps_list(std::span<const Value* const> items, int float_bits, InvalidUtf8 invalid_utf8)
{
    std::string out;
    out.reserve(256);
    dump_list_into(out, items, float_bits, invalid_utf8);
    return out;
}

std::size_t heap_block_size(std::size_t bytes)
{
    // Zero bytes means no allocation, so empty arrays and maps without an index cost nothing.
    if (bytes == 0) return 0;
    // As glibc's malloc gives them: a size word in front, rounded to 16
    // bytes, 32 at least.
    constexpr std::size_t HEADER = sizeof(std::size_t);
    constexpr std::size_t ALIGN = 16;
    constexpr std::size_t SMALLEST = 32;
    // Near the top of size_t the rounding would wrap, so the largest size is returned and any
    // charge of it fails. On a 64-bit platform, 100 bytes plus the 8-byte header is 108, rounded
    // up to 112; 1 byte gives 16, which is raised to the 32-byte minimum.
    if (bytes > std::numeric_limits<std::size_t>::max() - HEADER - ALIGN)
        return std::numeric_limits<std::size_t>::max();
    return std::max(SMALLEST, (bytes + HEADER + ALIGN - 1) / ALIGN * ALIGN);
}

Value loads(std::string_view bytes, bool decode_utf8, std::size_t max_depth, std::size_t max_memory)
{
    // Each call builds a fresh Decoder, so the budget and depth limit apply to each call
    // separately.
    return Decoder(bytes, decode_utf8, max_depth, max_memory).whole();
}

}  // namespace ostrel::vexpack
