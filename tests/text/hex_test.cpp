#include "ostrel/text/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {
namespace {

using namespace std::string_literals;

TEST(HexValue, DigitsOfBothCasesAndTheirNeighbours)
{
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},
        {'9', 9},
        {'a', 10},
        {'f', 15},
        {'A', 10},
        {'F', 15},
        // The characters just outside each digit range.
        {'/', -1},
        {':', -1},
        {'`', -1},
        {'g', -1},
        {'@', -1},
        {'G', -1},
        {'\0', -1},
        {'\xff', -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_value(c.c), c.value) << static_cast<int>(c.c);
        EXPECT_EQ(is_hex_digit(c.c), c.value >= 0) << static_cast<int>(c.c);
    }
}

// Stored files and peers compare these as text: lower case, two digits a
// byte, the high half first.
TEST(ToHex, LowerCaseTwoDigitsPerByte)
{
    EXPECT_EQ(to_hex(""), "");
    EXPECT_EQ(to_hex("\x00\x01\x0f\x10\x7f\x80\xab\xff"s), "00010f107f80abff");
    const std::array<unsigned char, 3> bytes{0xde, 0xad, 0x0b};
    EXPECT_EQ(to_hex(bytes), "dead0b");
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    EXPECT_EQ(from_hex(to_hex(every_byte)), every_byte);
}

TEST(FromHex, ReadsEitherCaseAndRefusesWithTheReason)
{
    const struct {
        std::string hex;
        std::optional<std::string> bytes;
        std::string reason;
    } cases[] = {
        {"", ""s, ""},
        {"00ff", "\x00\xff"s, ""},
        {"DeAdBeEf", "\xde\xad\xbe\xef"s, ""},
        {"f", std::nullopt, "odd number of hexadecimal digits (1)"},
        {"abc", std::nullopt, "odd number of hexadecimal digits (3)"},
        {"zz", std::nullopt, "not a hexadecimal digit at position 0"},
        {"00 1", std::nullopt, "not a hexadecimal digit at position 2: byte 0x20"},
        {"00-1", std::nullopt, "not a hexadecimal digit at position 2: byte 0x2d"},
        // Neither signs nor prefixes, which number parsers take.
        {"+1", std::nullopt, "not a hexadecimal digit at position 0"},
        {"0x", std::nullopt, "not a hexadecimal digit at position 1"},
        {"a\0"s, std::nullopt, "not a hexadecimal digit at position 1: byte 0x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(try_from_hex(c.hex), c.bytes);
        if (c.bytes) {
            EXPECT_EQ(from_hex(c.hex), *c.bytes);
            continue;
        }
        try {
            from_hex(c.hex);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find(c.reason), 0u) << e.what();
        }
    }
}

TEST(FromHex, FillsAnyContainerOfBytes)
{
    EXPECT_EQ(try_from_hex<std::vector<unsigned char>>("01fE"), (std::vector<unsigned char>{0x01, 0xfe}));
    EXPECT_EQ(try_from_hex<std::vector<unsigned char>>("01fg"), std::nullopt);
}

}  // namespace
}  // namespace ostrel
