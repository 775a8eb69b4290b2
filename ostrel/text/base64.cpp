/*
 * Encoding turns each 3 bytes into 4 six-bit digits, padding a short final group. Decoding first
 * keeps only alphabet characters and '=', then checks that they form whole padded groups. After
 * that it shifts six bits per digit into an accumulator and emits a byte whenever 8 or more bits
 * are held.
 */
#include "ostrel/text/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace ostrel {

namespace {

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr int SKIPPED = -1;

constexpr std::array<int, 256> make_values()
{
    std::array<int, 256> values{};
    // '=' maps to SKIPPED as well; kept_characters keeps it by testing for PAD first.
    values.fill(SKIPPED);
    for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i)
        values[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<int>(i);
    return values;
}

constexpr std::array<int, 256> VALUES = make_values();

int value_of(char c)
{
    return VALUES[static_cast<unsigned char>(c)];
}

// The data characters and the padding, without what is skipped.
std::string kept_characters(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text)
        if (c == PAD || value_of(c) != SKIPPED) kept += c;
    return kept;
}

void check_groups(std::string_view kept)
{
    // data is the count of characters before the first '=', or all of them when there is none.
    const std::size_t data = kept.find(PAD) == std::string_view::npos ? kept.size() : kept.find(PAD);
    const std::size_t padding = kept.size() - data;
    if (kept.find_first_not_of(PAD, data) != std::string_view::npos)
        throw std::invalid_argument("Invalid base64 text: \"=\" padding before the end of the data");
    // A lone digit in a group carries only 6 bits, too few for a byte.
    if (data % 4 == 1)
        throw std::invalid_argument(fmt::format(
            "Invalid base64 text: the number of data characters ({}) cannot be 1 more than a multiple of 4", data));
    // Padding is required: "QQ" alone fails here, while "QQ==" passes with 2 padding characters.
    if (kept.size() % 4 != 0 || padding > 2) throw std::invalid_argument("Invalid base64 text: incorrect padding");
}

}  // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = (group << 8) | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        // n bytes need n + 1 digits, so one byte gives 2 digits and "==".
        for (std::size_t i = 0; i < 4; ++i) out += i <= n ? BASE64_ALPHABET[(group >> (18 - 6 * i)) & 0x3f] : PAD;
    }
    return out;
}

std::string base64_decode(std::string_view text)
{
    const std::string kept = kept_characters(text);
    check_groups(kept);
    std::string out;
    out.reserve(kept.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : kept) {
        // check_groups has already made sure that only padding follows.
        if (c == PAD) break;
        bits = (bits << 6) | static_cast<std::uint32_t>(value_of(c));
        count += 6;
        // Only the low count bits are still needed, so older bits shifted out of the 32-bit
        // accumulator do no harm. For "QQ==", 12 bits yield one byte and the 4 leftover bits are
        // dropped.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

}  // namespace ostrel
