#include "ostrel/text/human_size.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "ostrel/wire/error.hpp"

namespace ostrel {
namespace {

static_assert(std::is_base_of_v<std::invalid_argument, InvalidSize>);
static_assert(!std::is_base_of_v<OstrelError, InvalidSize>);

using Tokens = std::vector<SizeToken>;

TEST(HumanSize, Tokenize)
{
    const struct {
        const char* text;
        Tokens expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"10", {std::int64_t{10}}},
        {"2M", {std::int64_t{2}, std::string("M")}},
        {" 1.5  MiB ", {1.5, std::string("MiB")}},
        {"-5", {std::string("-"), std::int64_t{5}}},
        {"1..2", {std::int64_t{1}, std::string(".."), std::int64_t{2}}},
        {"1.2.3", {1.2, std::string("."), std::int64_t{3}}},
        {"1.", {std::int64_t{1}, std::string(".")}},
        {"a 1 b", {std::string("a"), std::int64_t{1}, std::string("b")}},
        {"99999999999999999999", {1e20}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenize(c.text), c.expected) << c.text;
    }
}

TEST(HumanSize, ParsesNumbersWithUnits)
{
    const struct {
        const char* text;
        std::int64_t expected;
    } cases[] = {
        {"10", 10},
        {"10.7", 10},
        {"2M", 2000000},
        {"2 MB", 2000000},
        {"2 mega", 2000000},
        {"1.5 MiB", 1572864},
        {"1 KiB", 1024},
        {"1 kib", 1024},
        {"1 K", 1000},
        {"1 kb", 1000},
        {"3 GiB", 3221225472},
        {"3 G", 3000000000},
        {"2 TiB", 2199023255552},
        {"1 PiB", 1125899906842624},
        {"1 p", 1000000000000000},
        {"7 bytes", 7},
        // The word only has to begin with a unit.
        {"1 MiB extra", 1048576},
        {"0.5 k", 500},
        {"8191 PiB", 9222246136947933184},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_human_size(c.text), c.expected) << c.text;
    }
}

TEST(HumanSize, RejectsAnythingElse)
{
    const char* cases[] = {
        "",
        "MiB",
        "1 2",
        "-5",
        "1 x",
        "1M2",
        "1 MiB 2",
        // Results beyond a signed 64-bit number.
        "99999999999999999999",
        "8192 PiB",
        "8192.0 PiB",
    };
    for (const char* text : cases) {
        EXPECT_THROW(parse_human_size(text), InvalidSize) << text;
    }
}

TEST(HumanSize, ErrorNamesInputAndTokens)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"abc", "Failed to parse size! (input 'abc' was tokenized as ['abc'])"},
        {"1.5 x 2", "Failed to parse size! (input '1.5 x 2' was tokenized as [1.5, 'x', 2])"},
        {"2.0 zz", "Failed to parse size! (input '2.0 zz' was tokenized as [2.0, 'zz'])"},
        {"", "Failed to parse size! (input '' was tokenized as [])"},
        {"it's", "Failed to parse size! (input 'it\\'s' was tokenized as ['it\\'s'])"},
    };
    for (const auto& c : cases) {
        try {
            parse_human_size(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const InvalidSize& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace ostrel
