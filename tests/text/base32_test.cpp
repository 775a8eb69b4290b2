/*
 * Tests base32_encode and base32_decode on the RFC 4648 vectors in both directions. It also checks
 * a round trip of every byte value, and checks that malformed text throws std::invalid_argument
 * with an exact message.
 */
#include "ostrel/text/base32.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ostrel {
namespace {

// RFC 4648, section 10.
TEST(Base32, RfcVectorsBothWays)
{
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "MY======"},
        {"fo", "MZXQ===="},
        {"foo", "MZXW6==="},
        {"foob", "MZXW6YQ="},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI======"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base32_encode(c.bytes), c.text);
        EXPECT_EQ(base32_decode(c.text), c.bytes);
    }
}

TEST(Base32, EveryByteValueRoundTrips)
{
    std::string bytes;
    // 256 bytes make 51 groups of five plus one leftover byte, so the text is 52 groups of eight
    // characters.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    const std::string text = base32_encode(bytes);
    EXPECT_TRUE(text.starts_with("AAAQEAYEAUDAOCAJBIFQ"));
    EXPECT_EQ(base32_decode(text), bytes);
}

TEST(Base32, RejectsMalformedText)
{
    // Lowercase letters count as non-digits. A length that is not a multiple of 8 is a padding
    // error. An '=' followed by more data is reported as a digit error.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"MZXW6YT", "Incorrect padding"},       {"MZX=====", "Incorrect padding"},
        {"M=======", "Incorrect padding"},      {"========", "Incorrect padding"},
        {"MZXW6YQ1", "Non-base32 digit found"}, {"mzxw6ytb", "Non-base32 digit found"},
        {"M=XW6YTB", "Non-base32 digit found"}, {"MY======MZXW6YTB", "Non-base32 digit found"},
    };
    for (const auto& c : cases) {
        try {
            base32_decode(c.text);
            // Reached only when decoding returned; any other exception type escapes and fails the
            // test.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace ostrel
