/*
 * Shared helpers for the console fields: column-only draw options, fixed-point number text, and a
 * printf-like formatter that reads the format itself. It never hands a caller's format to the C
 * library. apply_format walks the format once. At each '%' it asks parse_conversion for the flags,
 * width, precision and type, renders the value with convert, and then jumps past the type letter.
 * Conversions it cannot read are copied out as literal text.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/field_support.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace ostrel::console {
namespace field_support {

// Returns options that place text at column `col` with no padding. Passing `trim` as false empties
// the trim set, so the text's ends are kept as they are.
DrawOptions at_col(int col, bool trim)
{
    DrawOptions options;
    options.col = col;
    options.pad = false;
    if (!trim) options.trim.clear();
    return options;
}

std::string fixed(double number, int precision)
{
    std::array<char, 512> buffer{};
    // snprintf returns the length it wanted to write. Clamping that length to 0..511 gives an
    // empty string on an error and cuts a longer result at the buffer's end. A negative precision
    // counts as 0.
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.*f", std::max(0, precision), number);
    return std::string(buffer.data(), static_cast<std::size_t>(std::clamp(n, 0, int(buffer.size()) - 1)));
}

namespace {

// One conversion of a format: %[flags][width][.precision]type.
struct Conversion {
    bool left = false;
    bool zeros = false;
    bool plus = false;
    bool space = false;
    std::size_t width = 0;
    std::optional<int> precision;
    char type = 0;
    // Index of the type letter in the format.
    std::size_t end = 0;
};

// The conversion that starts with the '%' at `at`, when it is one of the
// supported types.
std::optional<Conversion> parse_conversion(std::string_view format, std::size_t at)
{
    Conversion conv;
    // Flags may come in any order and may repeat. Each flag only turns its switch on.
    std::size_t i = at + 1;
    for (; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '-')
            conv.left = true;
        else if (c == '0')
            conv.zeros = true;
        else if (c == '+')
            conv.plus = true;
        else if (c == ' ')
            conv.space = true;
        else
            break;
    }
    // Widths past a screen's are no use and would only cost memory.
    constexpr std::size_t MAX_WIDTH = 999;
    for (; i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])); ++i)
        conv.width = std::min(MAX_WIDTH, conv.width * 10 + static_cast<std::size_t>(format[i] - '0'));
    // A '.' with no digits after it gives precision 0, as in printf.
    if (i < format.size() && format[i] == '.') {
        int precision = 0;
        for (++i; i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])); ++i)
            precision = std::min(static_cast<int>(MAX_WIDTH), precision * 10 + (format[i] - '0'));
        conv.precision = precision;
    }
    // A format that ends inside a conversion is not a conversion. The caller then writes the '%'
    // and copies the rest of the format as literal text.
    if (i >= format.size()) return std::nullopt;
    conv.type = format[i];
    conv.end = i;
    if (conv.type != 'd' && conv.type != 'i' && conv.type != 's' && conv.type != 'f') return std::nullopt;
    return conv;
}

std::string convert(const Conversion& conv, const Value& value)
{
    // Example: "%+05d" with -3 gives body "-3". The minus moves into the sign, leaving length 2
    // and a fill of 3. The zeros flag applies because the value is numeric, so the result is
    // "-0003".
    std::string body;
    bool numeric = value.is_number();
    if (conv.type == 's') {
        body = value.str();
        // For 's' the precision truncates the text, and sign or zero flags never apply.
        if (conv.precision) body = body.substr(0, static_cast<std::size_t>(*conv.precision));
        numeric = false;
    } else if (conv.type == 'f') {
        body = numeric ? fixed(value.as_float(), conv.precision.value_or(6)) : value.str();
    } else if (value.is_int()) {
        body = std::to_string(value.as_int());
    } else {
        // A float given to 'd' or 'i' is rounded half away from zero, so 2.5 becomes "3". A value
        // that is not a number is printed as its text.
        body = numeric ? std::to_string(std::llround(value.as_float())) : value.str();
    }
    std::string sign;
    if (numeric) {
        if (!body.empty() && body.front() == '-') {
            sign = "-";
            body.erase(0, 1);
        } else if (conv.plus) {
            sign = "+";
        } else if (conv.space) {
            sign = " ";
        }
    }
    const std::size_t length = sign.size() + body.size();
    const std::size_t fill = conv.width > length ? conv.width - length : 0;
    // The '-' flag takes priority over '0'. Zero fill goes between the sign and the digits.
    if (conv.left) return sign + body + std::string(fill, ' ');
    if (conv.zeros && numeric) return sign + std::string(fill, '0') + body;
    return std::string(fill, ' ') + sign + body;
}

}  // namespace

std::string apply_format(std::string_view format, const Value& value)
{
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A '%' as the very last character is copied out as it is.
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        const auto conv = parse_conversion(format, i);
        if (!conv) {
            out += '%';
            continue;
        }
        out += convert(*conv, value);
        // The loop's ++i then moves to the first character after the type letter.
        i = conv->end;
    }
    return out;
}

std::string format_text(std::string_view format, std::string_view text)
{
    std::string out(format);
    const std::size_t at = out.find("%s");
    // Only the first "%s" is replaced. A format without one is returned unchanged.
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}

bool is_backspace(int c)
{
    return c == KEY_BACKSPACE || c == KEY_BACKSPACE2;
}

}  // namespace field_support
}  // namespace ostrel::console
