#include "ostrel/text/strip.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace ostrel {
namespace {

TEST(Strip, RemovesOnlyTheGivenCharactersAtEitherEnd)
{
    struct Case {
        std::string_view text;
        std::string_view chars;
        std::string_view left, right, both;
    };
    const Case cases[] = {
        {"--a-b--", "-", "a-b--", "--a-b", "a-b"},
        {"\"'name'\"", "'\"", "name'\"", "\"'name", "name"},
        {"----", "-", "", "", ""},
        {"", "-", "", "", ""},
        {"abc", "", "abc", "abc", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lstrip_chars(c.text, c.chars), c.left);
        EXPECT_EQ(rstrip_chars(c.text, c.chars), c.right);
        EXPECT_EQ(strip_chars(c.text, c.chars), c.both);
    }
}

TEST(Strip, BlanksAreTheSixAsciiWhiteSpaceCharacters)
{
    EXPECT_EQ(strip_blanks(" \t\n\r\f\va b\v\f\r\n\t "), "a b");
    EXPECT_EQ(rstrip_blanks(" a \t\r\n"), " a");
    EXPECT_EQ(strip_blanks("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0") << "no-break space is not ASCII";
    EXPECT_EQ(strip_blanks(" \t "), "");
}

}  // namespace
}  // namespace ostrel
