#include "ostrel/text/text_decode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ostrel {
namespace {

TEST(TextDecode, DecodeBytes)
{
    const struct {
        std::string bytes;
        const char* encoding;
        std::string expected;
    } cases[] = {
        {"", "utf8", ""},
        {"plain", "utf8", "plain"},
        {"caf\xC3\xA9", "utf8", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "utf8", "\xF0\x9F\x98\x80"},
        // Not UTF-8: read as Latin-1.
        {"\xE9", "utf8", "\xC3\xA9"},
        {"\xE9", "UTF-8", "\xC3\xA9"},
        {"\xE9", "Utf8", "\xC3\xA9"},
        // Overlong form, surrogate, beyond U+10FFFF, cut short: not UTF-8.
        {"\xC0\xAF", "utf8", "\xC3\x80\xC2\xAF"},
        {"\xED\xA0\x80", "utf8", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"\xF4\x90\x80\x80", "utf8", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"\xE2\x82", "utf8", "\xC3\xA2\xC2\x82"},
        // The given encoding comes first, even when UTF-8 would fit too.
        {"\x80", "cp1252", "\xE2\x82\xAC"},
        {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
        {"\xC3\xA9", "latin1", "\xC3\x83\xC2\xA9"},
        // The given encoding fails: UTF-8, then Latin-1.
        {"\xC3\xA9", "ascii", "\xC3\xA9"},
        {"\xE9", "ascii", "\xC3\xA9"},
        {std::string("\xFF\xFE\x41\x00", 4), "utf-16", "A"},
        // Cut short in the given encoding.
        {"\x41", "utf-16", "A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_bytes(c.bytes, c.encoding), c.expected) << c.encoding << " " << c.bytes;
    }
}

TEST(TextDecode, UnknownEncodingIsCallersError)
{
    EXPECT_THROW(decode_bytes("x", "no-such-encoding"), std::invalid_argument);
    // iconv options would make decoding lossy instead of strict.
    EXPECT_THROW(decode_bytes("\xE9", "ascii//IGNORE"), std::invalid_argument);
    EXPECT_THROW(decode_bytes("x", std::string("ascii\0x", 7)), std::invalid_argument);
    // Empty input is answered before the encoding is looked at.
    EXPECT_EQ(decode_bytes("", "no-such-encoding"), "");
}

TEST(TextDecode, ReplaceInvalidUtf8)
{
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // One replacement per longest valid beginning of a sequence.
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_invalid_utf8(c.bytes), c.expected);
        EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.bytes)));
    }
}

}  // namespace
}  // namespace ostrel
