// Values typed on the console's command line, as `config --set` and
// `manage --set` read them and as the reporting commands print them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/wire/value.hpp"

namespace ostrel::console {

// The first line of `text` read as JSON after a few friendly spellings are
// mended: "(a, b)" is read as a list, True/FALSE/None in any letter case as
// JSON's words. Text that is no JSON is the value itself; "" stays "".
Value json_eval(std::string_view text);

// `value` converted to the kind of `target`. Numbers come from their text,
// text from any value's text form, booleans are true for anything non-empty
// or non-zero. Nothing when there is no such conversion (a list to a
// number); throws std::invalid_argument for text that is no number, and for
// a fraction (or a number beyond 64 bits) where a whole number is wanted.
std::optional<Value> convert_to_kind_of(const Value& value, const Value& target);

// One line of a value for the reporting commands: text as it stands,
// anything else in its short form.
std::string value_text(const Value& value);

}  // namespace ostrel::console
