#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/field_support.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ostrel::console {
namespace field_support {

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
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.*f", std::max(0, precision), number);
    return std::string(buffer.data(), static_cast<std::size_t>(std::clamp(n, 0, int(buffer.size()) - 1)));
}

std::string apply_format(std::string_view format, const Value& value)
{
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        const char next = format[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
        } else if (next == 's') {
            out += value.str();
            ++i;
        } else if (next == 'd' || next == 'i') {
            if (value.is_int()) {
                out += std::to_string(value.as_int());
            } else {
                out += value.is_number() ? std::to_string(std::llround(value.as_float())) : value.str();
            }
            ++i;
        } else if (next == 'f' || next == '.') {
            std::size_t end = i + 1;
            int precision = 6;
            if (next == '.') {
                std::size_t digits = end + 1;
                while (digits < format.size() && std::isdigit(static_cast<unsigned char>(format[digits]))) ++digits;
                if (digits >= format.size() || format[digits] != 'f') {
                    out += '%';
                    continue;
                }
                precision = std::atoi(std::string(format.substr(end + 1, digits - end - 1)).c_str());
                end = digits;
            }
            out += value.is_number() ? fixed(value.as_float(), precision) : value.str();
            i = end;
        } else {
            out += '%';
        }
    }
    return out;
}

std::string format_text(std::string_view format, std::string_view text)
{
    std::string out(format);
    const std::size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}

bool is_backspace(int c)
{
    return c == KEY_BACKSPACE || c == KEY_BACKSPACE2;
}

}  // namespace field_support
}  // namespace ostrel::console
