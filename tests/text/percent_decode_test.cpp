#include "ostrel/text/percent_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, StrictAndLenient)
{
    const std::optional<std::string> FAILS;
    const struct {
        std::string text;
        bool plus_is_space;
        std::optional<std::string> strict;
        std::string lenient;
    } cases[] = {
        {"", false, "", ""},
        {"plain", false, "plain", "plain"},
        {"a%20b%2fc%2F", false, "a b/c/", "a b/c/"},
        {"%41", false, "A", "A"},
        {"%ff%C3%A9", false, "\xff\xc3\xa9", "\xff\xc3\xa9"},
        // A decoded escape is not decoded again.
        {"%2541", false, "%41", "%41"},
        // "+" is a blank only in form data, and an escaped "+" stays a "+".
        {"a+b", false, "a+b", "a+b"},
        {"a+b%2B", true, "a b+", "a b+"},
        // Truncated escapes.
        {"%", false, FAILS, "%"},
        {"x%4", false, FAILS, "x%4"},
        {"100%", false, FAILS, "100%"},
        // Escapes without two hex digits; the lenient decoder goes on right
        // after the "%".
        {"%zz", false, FAILS, "%zz"},
        {"%g1", false, FAILS, "%g1"},
        {"%1g", false, FAILS, "%1g"},
        {"%%41", false, FAILS, "%A"},
        {"%+1", true, FAILS, "% 1"},
        // NUL, decoded or written, only passes the lenient decoder.
        {"a%00b", false, FAILS, "a\0b"s},
        {"a\0b"s, false, FAILS, "a\0b"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_decode(c.text, {.strict = true, .plus_is_space = c.plus_is_space}), c.strict);
        EXPECT_EQ(percent_decode(c.text, {.strict = false, .plus_is_space = c.plus_is_space}), c.lenient);
    }
}

}  // namespace
}  // namespace ostrel
