/*
 * Tests the vexpack encoder and decoder (`dumps`, `loads` and the list helpers) against byte-exact
 * expectations in both directions. Small helpers build expected encodings from byte values, so
 * each golden case checks the bytes produced, the value decoded and that value's kind. Further
 * suites check malformed input, float widths, UTF-8 checking and repair, nesting limits and the
 * memory budget, which is measured against the real heap where glibc is present. Round-trip tests
 * check that decoding then encoding reproduces the same bytes.
 */
#include "ostrel/wire/vexpack.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace ostrel::vexpack {
namespace {

// Narrows each int to a char, so values from 0 to 255 become raw bytes; this lets expected
// encodings hold NULs and bytes above 127 that a string literal would cut short or make awkward.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// Prints each byte as two lowercase hex digits and a space, so a failed comparison shows readable
// bytes: {62, 44} becomes "3e 2c ".
std::string hex(const std::string& s)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // Reading through unsigned char keeps bytes of 128 and above positive, so `c >> 4` stays
    // within the 16 digits.
    for (unsigned char c : s) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
        out += ' ';
    }
    return out;
}

// The list 0 to count - 1, whose encoding `int_items(count)` gives.
List ints(int count)
{
    List items;
    for (int i = 0; i < count; ++i) items.emplace_back(i);
    return items;
}

// Keys 0 to count - 1, each mapped to true in insertion order; `int_true_pairs(count)` gives the
// matching bytes.
Map pairs(int count)
{
    Map m;
    for (int i = 0; i < count; ++i) m.set(Value(i), Value(true));
    return m;
}

// The encodings of 0 to count - 1, each followed by `after`.
std::string int_items(int count, const std::string& after = "")
{
    std::string out;
    // Values below 44 take one byte equal to the value and larger ones take CHR_INT1 and the byte,
    // as the golden rows 43 and 44 show; from 128 on a wider form is needed, so count must stay at
    // most 128.
    for (int i = 0; i < count; ++i) out += (i < 44 ? bytes({i}) : bytes({CHR_INT1, i})) + after;
    return out;
}

// Each key's bytes followed by CHR_TRUE, the body that `pairs(count)` encodes to.
std::string int_true_pairs(int count)
{
    return int_items(count, bytes({CHR_TRUE}));
}

// One golden case: a label for failure messages, the value, and its exact expected bytes.
struct Golden {
    const char* name;
    Value value;
    std::string encoded;
};

// Each value's encoding, which must also decode back to the value.
std::vector<Golden> golden_table()
{
    // Strings on both sides of the short-form limit: a short string's lead is 128 plus its length
    // (3 bytes gives 131), so 63 bytes gives 191 and 64 bytes switches to the decimal "length:"
    // form.
    const std::string s63(63, 'x');
    const std::string s64(64, 'y');
    const std::string s1000(1000, 'z');
    // Neighbouring rows sit on each width boundary: 43/44, 127/128, 32767/32768, 2^31-1/2^31, and
    // the int64 limits against the decimal "=digits" form ended by 0x7f. Wider integers are
    // big-endian two's complement, so -129 is FF 7F. Lists switch from the fixed to the open form
    // between 63 and 64 items, and maps between 24 and 25 pairs.
    return {
        {"zero", 0, bytes({0})},
        {"largest fixed positive", 43, bytes({43})},
        {"44 needs a byte", 44, bytes({62, 44})},
        {"-1", -1, bytes({70})},
        {"-32", -32, bytes({101})},
        {"-33", -33, bytes({62, 223})},
        {"127", 127, bytes({62, 127})},
        {"-128", -128, bytes({62, 0x80})},
        {"128", 128, bytes({63, 0, 128})},
        {"-129", -129, bytes({63, 0xFF, 0x7F})},
        {"32767", 32767, bytes({63, 0x7F, 0xFF})},
        {"32768", 32768, bytes({64, 0, 0, 0x80, 0})},
        {"-32769", -32769, bytes({64, 0xFF, 0xFF, 0x7F, 0xFF})},
        {"2^31-1", 2147483647, bytes({64, 0x7F, 0xFF, 0xFF, 0xFF})},
        {"2^31", 2147483648LL, bytes({65, 0, 0, 0, 0, 0x80, 0, 0, 0})},
        {"-2^31-1", -2147483649LL, bytes({65, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF})},
        {"int64 max", std::numeric_limits<std::int64_t>::max(),
         bytes({65, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"int64 min", std::numeric_limits<std::int64_t>::min(), bytes({65, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"2^63", Value(BigInt{"9223372036854775808"}), "=9223372036854775808\x7f"},
        {"-2^63-1", Value(BigInt{"-9223372036854775809"}), "=-9223372036854775809\x7f"},
        {"63-digit integer", Value(BigInt{std::string(63, '9')}), "=" + std::string(63, '9') + "\x7f"},
        {"true", true, bytes({67})},
        {"false", false, bytes({68})},
        {"none", Value(), bytes({69})},
        {"empty string", "", bytes({128})},
        {"short string", "abc", bytes({131, 'a', 'b', 'c'})},
        {"63-byte string", s63, bytes({191}) + s63},
        {"64-byte string", s64, "64:" + s64},
        {"1000-byte string", s1000, "1000:" + s1000},
        {"bytes stay bytes", std::string("\x00\xff\x7f", 3), bytes({131, 0, 0xFF, 0x7F})},
        {"empty list", List{}, bytes({192})},
        {"short list", List{1, "a"}, bytes({194, 1, 129, 'a'})},
        {"63 items", ints(63), bytes({255}) + int_items(63)},
        {"64 items", ints(64), bytes({CHR_LIST}) + int_items(64) + bytes({CHR_TERM})},
        {"empty map", Map{}, bytes({102})},
        {"map keeps its order", Map{{"b", 1}, {"a", 2}}, bytes({104, 129, 'b', 1, 129, 'a', 2})},
        {"non-string key", Map{{1, List{true}}}, bytes({103, 1, 193, 67})},
        {"list as key", Map{{List{1, 2}, Value()}}, bytes({103, 194, 1, 2, 69})},
        {"24 pairs", pairs(24), bytes({126}) + int_true_pairs(24)},
        {"25 pairs", pairs(25), bytes({CHR_DICT}) + int_true_pairs(25) + bytes({CHR_TERM})},
        {"fraction, single precision", 0.5, bytes({66, 0x3F, 0, 0, 0})},
        {"nested", List{Map{{"k", List{}}}, -1}, bytes({194, 103, 129, 'k', 192, 70})},
    };
}

TEST(VexpackEncoding, GoldenBytesBothWays)
{
    for (const auto& c : golden_table()) {
        // Comparing hex renderings rather than raw strings makes a mismatch print as bytes.
        EXPECT_EQ(hex(dumps(c.value)), hex(c.encoded)) << c.name;
        const Value back = loads(c.encoded);
        EXPECT_EQ(back, c.value) << c.name;
        // Numbers of equal value compare equal across kinds: check the kind.
        EXPECT_EQ(back.kind(), c.value.kind()) << c.name;
    }
}

TEST(VexpackEncoding, BooleansAreNeverIntegers)
{
    // True has a lead byte of its own (67), distinct from the integer 1, which encodes as the byte
    // 1.
    EXPECT_EQ(dumps(true), bytes({67}));
    EXPECT_TRUE(loads(bytes({67})).is_bool());
    EXPECT_TRUE(loads(bytes({1})).is_int());
    EXPECT_EQ(loads(bytes({196, 67, 1, 68, 0})), Value(List{true, 1, false, 0}));
}

// The limit counts the sign: 64 nines and a minus with 63 nines both overflow, while the golden
// 63-digit integer is the longest accepted.
TEST(VexpackEncoding, IntegerTextOfSixtyFourCharactersOverflows)
{
    for (const std::string& digits : {std::string(64, '9'), "-" + std::string(63, '9')}) {
        try {
            dumps(Value(BigInt{digits}));
            // Reached only when dumps did not throw.
            ADD_FAILURE() << digits;
        } catch (const VexpackError& e) {
            EXPECT_STREQ(e.what(), "overflow");
        }
    }
}

TEST(VexpackEncoding, DecimalIntegerWithinSixtyFourBitsDecodesAsInteger)
{
    // Another encoder may use the decimal form for any integer.
    const Value v = loads("=-42\x7f");
    // -42 fits in 64 bits, so the decimal form yields an int rather than a BigInt, while a value
    // one below the int64 minimum stays a BigInt.
    EXPECT_TRUE(v.is_int());
    EXPECT_EQ(v.as_int(), -42);
    EXPECT_EQ(loads("=0\x7f").as_int(), 0);
    EXPECT_TRUE(loads("=-9223372036854775809\x7f").is_big_int());
}

TEST(VexpackFloats, WidthDecidesPrecision)
{
    // The default width is 32 bits: one lead byte and four bytes of the single-precision value, so
    // 0.1 comes back as 0.1f widened, which differs from the double 0.1.
    const Value single = loads(dumps(0.1));
    EXPECT_EQ(dumps(0.1).size(), 5u);
    EXPECT_EQ(single.as_float(), static_cast<double>(0.1f));
    EXPECT_NE(single.as_float(), 0.1);

    // At 64 bits the lead byte is 44 followed by the eight big-endian bytes of the double, so 0.1
    // decodes exactly.
    const std::string wide = dumps(0.1, 64);
    EXPECT_EQ(hex(wide), hex(bytes({44, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A})));
    EXPECT_EQ(loads(wide).as_float(), 0.1);
}

TEST(VexpackFloats, SpecialValuesKeepTheirBits)
{
    // NaN is tested with isnan because NaN never compares equal, and -0.0 with signbit because
    // -0.0 equals 0.0.
    for (int bits : {32, 64}) {
        EXPECT_TRUE(std::isnan(loads(dumps(std::nan(""), bits)).as_float())) << bits;
        EXPECT_EQ(loads(dumps(-INFINITY, bits)).as_float(), -INFINITY) << bits;
        EXPECT_TRUE(std::signbit(loads(dumps(-0.0, bits)).as_float())) << bits;
    }
    // Beyond single precision's range the 32-bit form is infinite.
    EXPECT_EQ(loads(dumps(1e300)).as_float(), INFINITY);
}

TEST(VexpackFloats, OtherWidthsAreRefused)
{
    // Only 32 and 64 are accepted; the message repeats whatever width was given, negatives
    // included.
    for (int bits : {0, 16, 31, 33, 128, -32}) {
        try {
            dumps(1.5, bits);
            ADD_FAILURE() << bits;
        } catch (const VexpackError& e) {
            EXPECT_EQ(std::string(e.what()), "Float bits (" + std::to_string(bits) + ") is not 32 or 64");
        }
    }
}

TEST(VexpackDecoding, MalformedInputFails)
{
    // Each case names the input and a fragment that the error message must contain; matching is by
    // substring, so "canonical" or "ends inside" covers any wording around it.
    const struct {
        const char* name;
        std::string input;
        const char* error;
    } cases[] = {
        {"empty input", "", "empty input"},
        {"INT1 without its byte", bytes({62}), "ends inside"},
        {"INT8 cut short", bytes({65, 0, 0, 0}), "ends inside"},
        {"FLOAT32 cut short", bytes({66, 0x3F}), "ends inside"},
        {"FLOAT64 cut short", bytes({44, 0, 0, 0, 0, 0, 0, 0}), "ends inside"},
        {"trailing byte", bytes({5, 0}), "trailing"},
        {"trailing after a list", bytes({193, 1, 2}), "trailing"},
        {"lead byte 45", bytes({45}), "invalid lead byte 45"},
        {"lead byte 46", bytes({46}), "invalid lead byte 46"},
        {"lead byte 47", bytes({47}), "invalid lead byte 47"},
        {"lead byte 58", bytes({58}), "invalid lead byte 58"},
        {"terminator as value", bytes({127}), "invalid lead byte 127"},
        {"terminator inside a fixed list", bytes({194, 1, 127}), "invalid lead byte 127"},
        {"terminator as map value", bytes({CHR_DICT, 1, 127}), "invalid lead byte 127"},
        {"length with leading zero", "05:hello", "canonical"},
        {"length 00", "00:", "canonical"},
        {"length with a letter", "1x:a", "canonical"},
        {"length without colon", "12", "ends inside"},
        {"string shorter than its length", "5:abc", "ends inside"},
        {"fixed string cut short", bytes({131, 'a'}), "ends inside"},
        {"length far beyond the input", "99999999999999999999999999:", "ends inside"},
        {"integer -0", "=-0\x7f", "canonical"},
        {"integer with leading zero", "=007\x7f", "canonical"},
        {"empty integer", "=\x7f", "canonical"},
        {"lone minus", "=-\x7f", "canonical"},
        {"plus sign", "=+5\x7f", "canonical"},
        {"letter in integer", "=1a\x7f", "canonical"},
        {"integer without terminator", "=123", "ends inside"},
        {"64-character integer", "=" + std::string(64, '1') + "\x7f", "overflow"},
        {"long integer without terminator", "=" + std::string(80, '1'), "overflow"},
        {"fixed list cut short", bytes({194, 1}), "ends inside"},
        {"open list without terminator", bytes({CHR_LIST, 1, 2}), "ends inside"},
        {"open map key without value", bytes({CHR_DICT, 1}), "ends inside"},
        {"fixed map cut short", bytes({103, 1}), "ends inside"},
        {"map as key", bytes({103, 102, 1}), "map key"},
        {"open map as key", bytes({CHR_DICT, CHR_DICT, 127, 1, 127}), "map key"},
    };
    // A length of 26 nines is reported as ending inside the input, not as an overflow, because the
    // bytes it claims are not there.
    for (const auto& c : cases) {
        try {
            const Value v = loads(c.input);
            // The repr shows what a wrongly accepted input decoded to.
            ADD_FAILURE() << c.name << ": decoded as " << v.repr();
        } catch (const VexpackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(VexpackDecoding, ZeroLengthLongStringIsCanonical)
{
    // A lone "0" is the canonical zero length, unlike "00".
    EXPECT_EQ(loads("0:"), Value(""));
}

TEST(VexpackDecoding, RepeatedKeyKeepsFirstPlaceAndLastValue)
{
    // A fixed map of three pairs (105 is 102 plus 3) with "a" twice: "a" keeps the place of its
    // first occurrence and takes the value 3 of its last, leaving 2 entries.
    const Value v = loads(bytes({105, 129, 'a', 1, 129, 'b', 2, 129, 'a', 3}));
    ASSERT_EQ(v.as_map().size(), 2u);
    EXPECT_EQ(v.as_map().begin()->first, Value("a"));
    EXPECT_EQ(v["a"], Value(3));
}

// Each entry as "kind:key=value" in iteration order; the kind shows which
// of two equal keys of unlike kinds was kept.
std::vector<std::string> listing(const Value& v)
{
    std::vector<std::string> out;
    for (const auto& [k, item] : v.as_map())
        out.push_back(std::string(Value::kind_name(k.kind())) + ":" + k.repr() + "=" + item.repr());
    return out;
}

// A map's bytes from the given pairs, repeats and all, in the fixed form
// when it fits and the open form otherwise, as the encoder chooses.
std::string map_bytes(const std::vector<std::pair<Value, Value>>& pairs)
{
    // The fixed form's lead byte is DICT_FIXED_START plus the pair count, repeats included, so
    // three pairs with one repeat still take a lead of 3 pairs.
    const bool fixed = pairs.size() < static_cast<std::size_t>(DICT_FIXED_COUNT);
    std::string out = fixed ? bytes({DICT_FIXED_START + static_cast<int>(pairs.size())}) : bytes({CHR_DICT});
    for (const auto& [k, v] : pairs) out += dumps(k) + dumps(v);
    // Only the open form needs CHR_TERM to end it.
    return fixed ? out : out + bytes({CHR_TERM});
}

TEST(VexpackDecoding, RepeatedKeysResolveAsSetWould)
{
    using Pairs = std::vector<std::pair<Value, Value>>;
    // Round r gives each of the keys 0 to distinct - 1 the value r, so the last round wins:
    // rounds(1, 30) leaves the single pair 0=29.
    const auto rounds = [](int distinct, int count) {
        Pairs pairs;
        for (int r = 0; r < count; ++r)
            for (int i = 0; i < distinct; ++i) pairs.emplace_back(Value(i), Value(r));
        return pairs;
    };
    struct Case {
        const char* name;
        Pairs pairs;
        std::vector<std::string> expected;  // empty: only compare with set()
    };
    const Case cases[] = {
        {"fixed map", {{"a", 1}, {"b", 2}, {"a", 3}}, {"string:'a'=3", "string:'b'=2"}},
        {"three times", {{"a", 1}, {"a", 2}, {"b", 4}, {"a", 3}}, {"string:'a'=3", "string:'b'=4"}},
        // The float arrives after the int: the int key stays.
        {"equal numbers of unlike kinds",
         {{1, "int"}, {0.5, "half"}, {1.0, "float"}},
         {"int:1='float'", "float:0.5='half'"}},
        {"open map, repeats past the index size", rounds(20, 2), {}},
        {"open map, one key thirty times", rounds(1, 30), {"int:0=29"}},
        {"open map, many repeats", rounds(100, 3), {}},
    };
    for (const auto& c : cases) {
        const std::string input = map_bytes(c.pairs);
        Map by_set;
        // Map::set is the reference: decoding repeated keys must give the same order, kinds and
        // values as setting the pairs one by one.
        for (const auto& [k, v] : c.pairs) by_set.set(k, v);
        const Value decoded = loads(input);
        EXPECT_EQ(listing(decoded), listing(Value(by_set))) << c.name;
        if (!c.expected.empty()) {
            EXPECT_EQ(listing(decoded), c.expected) << c.name;
        }
        // Every key finds its value, and the repeats are gone from the bytes.
        for (const auto& [k, v] : by_set) EXPECT_EQ(decoded.as_map().at(k), v) << c.name;
        // Equal bytes on re-encoding show the decoded map holds no leftover duplicate pairs.
        EXPECT_EQ(dumps(decoded), dumps(Value(by_set))) << c.name;
        // Nested inside a large map, the same holds.
        Pairs outer;
        // 40 keys plus "inner" make 41 pairs, enough for the open form.
        for (int i = 0; i < 40; ++i) outer.emplace_back("k" + std::to_string(i), i);
        outer.emplace_back("inner", Value());
        const std::string nested = map_bytes(outer);
        // The open map's bytes end with none's one byte and CHR_TERM; dropping those two,
        // inserting the inner map and ending with CHR_TERM again puts the map where none was.
        const std::string with_inner =
            nested.substr(0, nested.size() - 2) + input + bytes({CHR_TERM});  // replaces the none
        const Value outer_decoded = loads(with_inner);
        EXPECT_EQ(listing(outer_decoded["inner"]), listing(Value(by_set))) << c.name;
        // The last outer key still decodes to its value, so the inner map's repeats did not
        // disturb the outer map.
        EXPECT_EQ(outer_decoded["k39"], 39) << c.name;
    }
}

TEST(VexpackDecoding, LargeMapsStayEditable)
{
    Map m;
    // 1000 pairs take the open map form.
    for (int i = 0; i < 1000; ++i) m.set("torrent " + std::to_string(i), i);
    Value decoded = loads(dumps(m));
    Map& back = decoded.as_map();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(back.at("torrent " + std::to_string(i)), i);
    EXPECT_FALSE(back.contains("torrent 1000"));
    // set on an existing key replaces its value in place, erase removes the first key and
    // operator[] adds a new one at the end, so the size is 999 + 1 = 1000 and "torrent 1" becomes
    // first.
    back.set("torrent 5", "replaced");
    EXPECT_TRUE(back.erase("torrent 0"));
    back["torrent 1000"] = 1000;
    EXPECT_EQ(back.size(), 1000u);
    EXPECT_EQ(back.begin()->first, "torrent 1");
    EXPECT_EQ(back.at("torrent 5"), "replaced");
    EXPECT_EQ(back.at("torrent 999"), 999);
    EXPECT_EQ(back.at("torrent 1000"), 1000);
}

TEST(VexpackUtf8, DecodingToTextChecksEveryString)
{
    const struct {
        const char* name;
        std::string input;
        bool valid;
    } cases[] = {
        {"ascii", bytes({131, 'a', 'b', 'c'}), true},
        {"two-byte sequence", bytes({130, 0xC3, 0xA9}), true},
        {"four-byte sequence", bytes({132, 0xF0, 0x9F, 0x98, 0x80}), true},
        {"stray continuation byte", bytes({129, 0x80}), false},
        {"0xFF", bytes({130, 'a', 0xFF}), false},
        {"overlong NUL", bytes({130, 0xC0, 0x80}), false},
        {"surrogate", bytes({131, 0xED, 0xA0, 0x80}), false},
        {"beyond U+10FFFF", bytes({132, 0xF4, 0x90, 0x80, 0x80}), false},
        {"cut sequence", bytes({130, 'a', 0xE2}), false},
        {"invalid long string", "64:" + std::string(63, 'a') + "\xff", false},
        {"invalid map key", bytes({103, 129, 0xFF, 1}), false},
        {"invalid string in a list", bytes({194, 1, 129, 0xFE}), false},
    };
    for (const auto& c : cases) {
        // Without the check every string passes as bytes.
        EXPECT_NO_THROW(loads(c.input)) << c.name;
        if (c.valid) {
            // Valid strings decode to the same values with or without the check.
            EXPECT_EQ(loads(c.input, true), loads(c.input)) << c.name;
        } else {
            try {
                loads(c.input, true);
                ADD_FAILURE() << c.name;
            } catch (const VexpackError& e) {
                EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << c.name;
            }
        }
    }
}

TEST(VexpackUtf8, ReplaceModeRepairsOnlyIllFormedStrings)
{
    // The bad bytes sit in a map key, in a short string in a list, and in a 71-byte string that
    // takes the long form.
    const Value tree = Map{{"name", "ok \xC3\xA9"},
                           {"bad\xFF", List{"a\xFF\xFE"
                                            "b",
                                            std::string(70, 'x') + "\x80"}}};
    const std::string kept = dumps(tree);
    EXPECT_EQ(loads(kept), tree);
    EXPECT_THROW(loads(kept, true), VexpackError);

    // With InvalidUtf8::replace the encoder writes EF BF BD, U+FFFD, for each invalid byte, so
    // "a\xFF\xFE" gets two of them, and the result then passes the checked decode.
    const Value repaired = loads(dumps(tree, 32, InvalidUtf8::replace), true);
    const Value expected = Map{{"name", "ok \xC3\xA9"},
                               {"bad\xEF\xBF\xBD", List{"a\xEF\xBF\xBD\xEF\xBF\xBD"
                                                        "b",
                                                        std::string(70, 'x') + "\xEF\xBF\xBD"}}};
    EXPECT_EQ(repaired, expected);
    // Valid text is not touched.
    const Value valid = Map{{"k", "\xE2\x82\xAC"}};
    EXPECT_EQ(dumps(valid, 32, InvalidUtf8::replace), dumps(valid));
}

// Depth counts the innermost empty list as one: depth 3 gives [[[]]].
Value nested_lists(std::size_t depth)
{
    Value v = List{};
    for (std::size_t i = 1; i < depth; ++i) v = List{std::move(v)};
    return v;
}

TEST(VexpackNesting, LimitHoldsBothWays)
{
    const std::string deepest = dumps(nested_lists(MAX_DEPTH));
    // The deepest allowed tree is MAX_DEPTH - 1 one-item fixed lists (193) around an empty list
    // (192).
    EXPECT_EQ(deepest, std::string(MAX_DEPTH - 1, static_cast<char>(193)) + static_cast<char>(192));
    EXPECT_EQ(loads(deepest), nested_lists(MAX_DEPTH));
    EXPECT_THROW(dumps(nested_lists(MAX_DEPTH + 1)), VexpackDepthError);
    // One more 193 in front goes one level past the limit.
    EXPECT_THROW(loads(std::string(1, static_cast<char>(193)) + deepest), VexpackDepthError);
    // Maps and open forms count alike.
    Value maps = Map{};
    // The loop wraps the empty map MAX_DEPTH times, giving MAX_DEPTH + 1 levels.
    for (std::size_t i = 1; i <= MAX_DEPTH; ++i) maps = Map{{"k", std::move(maps)}};
    EXPECT_THROW(dumps(maps), VexpackDepthError);
    // The openers are never closed, yet the depth error comes before the input runs out, so depth
    // is checked as each level opens.
    EXPECT_THROW(loads(std::string(MAX_DEPTH + 1, static_cast<char>(CHR_LIST))), VexpackDepthError);
}

TEST(VexpackNesting, HostileDepthFailsWithoutExhaustingTheStack)
{
    for (char opener : {static_cast<char>(193), static_cast<char>(CHR_LIST), static_cast<char>(103)}) {
        // A million openers of each kind (a one-item list, an open list, a one-pair map) must end
        // in the depth error; the test passes only if decoding stops at the limit rather than
        // following every level.
        EXPECT_THROW(loads(std::string(1'000'000, opener)), VexpackDepthError);
    }
}

TEST(VexpackNesting, CallerMayLowerTheLimit)
{
    const std::string three = dumps(nested_lists(3));
    EXPECT_NO_THROW(loads(three, false, 3));
    EXPECT_THROW(loads(three, false, 2), VexpackDepthError);
    // A limit of 0 still accepts a lone integer, since a value that opens no container adds no
    // depth.
    EXPECT_NO_THROW(loads(bytes({5}), false, 0));
}

// ----- memory budget ---------------------------------------------------------

// `count` copies of `item` in an open list.
std::string open_list_of(std::size_t count, const std::string& item)
{
    // Opens with CHR_LIST and ends with CHR_TERM, so any count fits, however many items.
    std::string out(1, static_cast<char>(CHR_LIST));
    for (std::size_t i = 0; i < count; ++i) out += item;
    return out + static_cast<char>(CHR_TERM);
}

// Fixed lists of `width` items nested `depth` deep, one-byte integers at
// the bottom: width to the power depth values from a few bytes of input.
std::string fixed_lists(int width, int depth)
{
    // Depth 0 is a single integer; width 63 at depth 3 gives 63^3 = 250,047 integers from about
    // 254,000 input bytes.
    if (depth == 0) return bytes({1});
    std::string inner = fixed_lists(width, depth - 1);
    std::string out(1, static_cast<char>(LIST_FIXED_START + width));
    for (int i = 0; i < width; ++i) out += inner;
    return out;
}

// An open map of `count` pairs; distinct keys when `distinct`, else the
// same key every time.
std::string open_map_of(std::size_t count, bool distinct)
{
    std::string out(1, static_cast<char>(CHR_DICT));
    for (std::size_t i = 0; i < count; ++i)
        out += dumps(distinct ? Value(static_cast<std::int64_t>(i)) : Value(0)) + '\x01';
    return out + static_cast<char>(CHR_TERM);
}

std::string long_string(std::size_t length)
{
    // The decimal length, a colon, then that many bytes.
    return std::to_string(length) + ":" + std::string(length, 'x');
}

// What the peers of a daemon could send. Each value is counted at its
// size in memory, whatever its size on the wire: one byte of input may be
// a Value of 40 bytes.
TEST(VexpackMemoryBudget, HostileShapesAreRefusedBeyondTheBudget)
{
    // 1 MiB, the 1048576 that the refusal message names.
    constexpr std::size_t BUDGET = 1024 * 1024;
    const std::string seventeen = dumps(std::string(17, 's'));
    const std::string big_integer = "=" + std::string(30, '9') + static_cast<char>(CHR_TERM);
    struct Case {
        std::string name;
        std::string encoded;
        bool fits;
    };
    const Case cases[] = {
        {"5,000 one-byte integers", open_list_of(5'000, bytes({1})), true},
        {"100,000 one-byte integers", open_list_of(100'000, bytes({1})), false},
        {"100,000 empty lists", open_list_of(100'000, bytes({LIST_FIXED_START})), false},
        {"63 x 63 fixed lists", fixed_lists(63, 2), true},
        {"63 x 63 x 63 fixed lists", fixed_lists(63, 3), false},
        {"map of 2,000 pairs", open_map_of(2'000, true), true},
        {"map of 50,000 pairs", open_map_of(50'000, true), false},
        // The pairs are held until the map is built of them.
        {"one key repeated 50,000 times", open_map_of(50'000, false), false},
        {"5,000 strings of 17 bytes", open_list_of(5'000, seventeen), true},
        {"40,000 strings of 17 bytes", open_list_of(40'000, seventeen), false},
        {"30,000 big integers", open_list_of(30'000, big_integer), false},
        {"string of 512 KiB", long_string(512 * 1024), true},
        {"string of 2 MiB", long_string(2 * 1024 * 1024), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fits) {
            // The fourth argument of loads is the budget; a decode that fits must equal the one
            // under the default budget.
            const Value decoded = loads(c.encoded, true, MAX_DEPTH, BUDGET);
            EXPECT_EQ(decoded, loads(c.encoded));
        } else {
            // At the 40 bytes a Value may take, 100,000 one-byte integers would need about 4 MB
            // against the 1 MiB budget, while 5,000 need about 200 KB.
            EXPECT_THROW(loads(c.encoded, true, MAX_DEPTH, BUDGET), VexpackMemoryError);
            // Within the default budget the same input decodes.
            EXPECT_NO_THROW(loads(c.encoded));
        }
    }
    // The refusal is a limit, as deep nesting is, and names the budget.
    try {
        // Catching VexpackLimitError requires VexpackMemoryError to derive from it.
        loads(open_list_of(100'000, bytes({1})), false, MAX_DEPTH, BUDGET);
        ADD_FAILURE() << "no refusal";
    } catch (const VexpackLimitError& e) {
        EXPECT_STREQ(e.what(), "a decoded tree of more than 1048576 bytes in memory");
    }
}

#ifdef __GLIBC__
std::size_t heap_in_use()
{
    // glibc's mallinfo2: uordblks counts bytes in use in the heap arenas and hblkhd bytes in
    // mmapped blocks, so the sum covers both kinds of allocation.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The smallest budget the input decodes within.
std::size_t charged(const std::string& encoded)
{
    // Binary search between a budget known to fail (0) and one taken to succeed
    // (MAX_DECODED_MEMORY); each decode halves the gap until they are adjacent, which relies on
    // the charge not depending on the budget.
    std::size_t refused = 0;
    std::size_t accepted = MAX_DECODED_MEMORY;
    while (accepted - refused > 1) {
        const std::size_t middle = refused + (accepted - refused) / 2;
        try {
            loads(encoded, true, MAX_DEPTH, middle);
            accepted = middle;
        } catch (const VexpackMemoryError&) {
            refused = middle;
        }
    }
    return accepted;
}

// The budget is worth only as much as the charges follow the memory that
// decoding really takes: what the allocator hands out for a decoded tree
// must stay within what was charged for it, and the charge not much above.
TEST(VexpackMemoryBudget, ChargesCoverWhatTheAllocatorGives)
{
    // 2,000 maps of 30 keys each, mixing floats and short strings, under 41-character keys: a
    // shape like many status replies.
    Map status_like;
    for (int i = 0; i < 2'000; ++i) {
        Map status;
        for (int k = 0; k < 30; ++k) status.set("key_number_" + std::to_string(k), k % 3 ? Value(k * 1.5) : Value("v"));
        status_like.set(std::string(40, 'a') + std::to_string(i), std::move(status));
    }
    struct Case {
        std::string name;
        std::string encoded;
    };
    const Case cases[] = {
        {"one-byte integers", open_list_of(100'000, bytes({1}))},
        {"strings of 17 bytes", open_list_of(30'000, dumps(std::string(17, 's')))},
        {"fixed lists", fixed_lists(63, 3)},
        {"large map", open_map_of(50'000, true)},
        {"status maps", dumps(status_like)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t charge = charged(c.encoded);
        // The heap is read before and after decoding while `decoded` is still alive, so the
        // difference is what the tree holds.
        const std::size_t before = heap_in_use();
        const Value decoded = loads(c.encoded, true);
        const std::size_t held = heap_in_use() - before;
        // A little room for what the allocator caches of the decoder's
        // own short-lived blocks.
        EXPECT_LE(held, charge + 64 * 1024) << held << " held, " << charge << " charged";
        // Open lists are charged both arrays while they grow.
        EXPECT_LE(charge, 2 * held) << held << " held, " << charge << " charged";
    }
}
#endif

// A status answer as the daemon sends it, with every kind in it.
Value status_tree()
{
    // Thirty entries with every kind: sizes past 32 bits, floats, bools, a list holding a map,
    // lists of up to 87 items that pass the 63-item limit, a BigInt, long-form strings and none.
    // The i extra keys make maps of 9 + i pairs, so the later ones take the open form.
    Map torrents;
    for (int i = 0; i < 30; ++i) {
        Map status{
            {"name", "torrent " + std::to_string(i) + " \xC3\xA9t\xC3\xA9"},
            {"total_size", static_cast<long long>(i) << 33},
            {"progress", 12.25 * i},
            {"paused", i % 2 == 0},
            {"trackers", List{Map{{"url", "http://tracker.example/announce"}, {"tier", i}}}},
            {"files", ints(i * 3)},
            {"huge", Value(BigInt{"-" + std::string(40, '7')})},
            {"comment", std::string(100 + i, 'c')},
            {"none", Value()},
        };
        for (int k = 0; k < i; ++k) status.set("extra" + std::to_string(k), -k * 1000);
        torrents.set(std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i), std::move(status));
    }
    return torrents;
}

TEST(VexpackRoundTrip, NestedTreeSurvivesAndReencodesToTheSameBytes)
{
    const Value tree = status_tree();
    // The 64-bit width keeps every float exact, so the decoded tree must equal the original.
    const std::string wide = dumps(tree, 64);
    const Value back = loads(wide, true);
    EXPECT_EQ(back, tree);
    EXPECT_EQ(dumps(back, 64), wide);
    // Decoding then encoding gives the same bytes in the default width too.
    const std::string narrow = dumps(tree);
    EXPECT_EQ(dumps(loads(narrow)), narrow);
}

TEST(VexpackRoundTrip, ListOfBorrowedItemsEncodesAsTheListWould)
{
    const Value tree = status_tree();
    List long_list;
    // 70 items, past the 63 a fixed list holds.
    for (int i = 0; i < 70; ++i) long_list.emplace_back(i);
    // Short lists take the fixed form, 64 items and more the open one.
    const std::vector<std::vector<Value>> cases = {
        {},
        {Value(1), Value(7), tree},
        {Value(1), Value("id"), Value(), Value(List{0.1, true})},
        std::vector<Value>(long_list.begin(), long_list.end()),
    };
    for (const auto& items : cases) {
        std::vector<const Value*> borrowed;
        for (const Value& item : items) borrowed.push_back(&item);
        // Copying into a List gives the reference encoding that the borrowed form must match.
        const List copy(items.begin(), items.end());
        EXPECT_EQ(dumps_list(borrowed), dumps(copy)) << items.size() << " items";
        EXPECT_EQ(dumps_list(borrowed, 64), dumps(copy, 64)) << items.size() << " items";
        std::string appended = "x";
        // dump_list_into appends to what the string already holds rather than replacing it.
        dump_list_into(appended, borrowed);
        EXPECT_EQ(appended, "x" + dumps(copy));
    }
    const Value item = 1.0;
    const Value* one[] = {&item};
    // The borrowed form refuses a width of 16 just as dumps does.
    EXPECT_THROW(dumps_list(one, 16), VexpackError);
}

}  // namespace
}  // namespace ostrel::vexpack
