// What the fields' files share: where a field draws its text, the
// printf-like formats of values, the Backspace keys and the fields' logger.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::console {

namespace field_support {

// Every field file names its logger this, so one logging line reaches them all.
inline constexpr std::string_view LOGGER_NAME = "ostrel.ui.console.widgets.field_support";
// Drawn from `col`, without padding; `trim` false keeps the text's ends.
DrawOptions at_col(int col, bool trim = true);
// The number with `precision` decimals.
std::string fixed(double number, int precision);
// The printf-style formats of value_fmt and the spinner's fmt, without
// handing a caller's format to printf: the types "s", "d"/"i" and "f"
// with the flags "-", "0", "+" and " ", a width and a precision, and "%%";
// anything else stays as written.
std::string apply_format(std::string_view format, const Value& value);
// The first "%s" of a format replaced by `text`.
std::string format_text(std::string_view format, std::string_view text);
bool is_backspace(int c);

}  // namespace field_support

}  // namespace ostrel::console
