/*
 * Tests base64_encode and base64_decode on the RFC 4648 vectors in both directions, and on a round
 * trip of every byte value. It also checks that characters outside the alphabet are ignored, and
 * that wrong lengths or padding throw std::invalid_argument with exact messages.
 */
#include "ostrel/text/base64.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ostrel {
namespace {

// RFC 4648, section 10.
TEST(Base64, RfcVectorsBothWays)
{
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // 256 bytes make 85 groups of three plus one leftover byte, so the last group is two
    // characters and two '=' signs.
    const std::string text = base64_encode(bytes);
    EXPECT_TRUE(text.starts_with("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEy"));
    EXPECT_TRUE(text.ends_with("+/w=="));
    EXPECT_EQ(base64_decode(text), bytes);
}

TEST(Base64, CharactersOutsideTheAlphabetAreSkipped)
{
    // Line breaks between groups are ignored.
    EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n"), "foobar");
    // Spaces, '-' and '_' are all skipped, even among the padding, so this text reads as
    // "Zm9vYg==".
    EXPECT_EQ(base64_decode(" Zm 9v-Y_g = = "), "foob");
    // Text made only of skipped characters decodes to an empty string.
    EXPECT_EQ(base64_decode("\n"), "");
}

TEST(Base64, WrongLengthOrPaddingIsRefused)
{
    // "Zg" lacks its two '=', while "Zg===" has one too many. Five data characters leave one
    // character over, which cannot hold a whole byte, and the message gives the count.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Zg", "Invalid base64 text: incorrect padding"},
        {"Zm9vYg=", "Invalid base64 text: incorrect padding"},
        {"Zg===", "Invalid base64 text: incorrect padding"},
        {"Zm9v====", "Invalid base64 text: incorrect padding"},
        {"=", "Invalid base64 text: incorrect padding"},
        {"Zm9vY", "Invalid base64 text: the number of data characters (5) cannot be 1 more than a multiple of 4"},
        {"Zg==Zg==", "Invalid base64 text: \"=\" padding before the end of the data"},
        {"Z=g=", "Invalid base64 text: \"=\" padding before the end of the data"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE names the failing text in every expectation below.
        SCOPED_TRACE(c.text);
        try {
            base64_decode(c.text);
            ADD_FAILURE() << "decoded";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace ostrel
