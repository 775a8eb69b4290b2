// Values as JSON: the one place where values and JSON meet, in two forms.
//
// Plain, for JSON that other programs read (settings files, the web API):
// big integers become JSON numbers when nlohmann can hold them, else
// decimal text; map keys that are not strings are written as their JSON
// text; NaN, infinities and text that is not UTF-8 are left to the writer
// (nlohmann writes null for the first, and refuses or replaces the last).
//
// Exact, for files that must give back every value as it was, its kind
// included, yet stay readable and repairable by hand (torrents.state).
// What plain JSON cannot hold is escaped:
//  - text that is not valid UTF-8 (Linux paths are bytes) as
//    {"~bytes": "<hex>"};
//  - whole numbers beyond 64 bits as {"~int": "<digits>"};
//  - NaN and infinities as {"~float": "nan"} ("inf", "-inf");
//  - maps whose keys are not all UTF-8 text, or whose only key begins
//    with "~", as {"~map": [[key, value], ...]}.
// An object with exactly one key that begins with "~" is always such an
// escape, never a map, so the reading is unambiguous. Fractions are
// written in their shortest exact decimal form (-1.0, 2.0, 1.5) and read
// back bit for bit, and maps keep their order.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

namespace ostrel {

class Value;

// The plain form, to_json and from_json, is declared with the value tree
// (value.hpp), which nearly every user of it includes already.

// Why JSON is not a value of the exact form, or a value cannot be written
// in it.
class ExactJSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ExactJSONError ("value nested too deep") when lists and maps nest
// more than `max_depth` levels below `v`: the reader recurses per level, so
// a file that could hold more would be refused.
nlohmann::ordered_json to_exact_json(const Value& v, int max_depth);
// Throws ExactJSONError saying what is wrong, also for more than
// `max_depth` levels.
Value from_exact_json(const nlohmann::ordered_json& j, int max_depth);

// The exact form of typed values, for records whose fields are not Values.
nlohmann::ordered_json exact_json_text(const std::string& text);
std::string text_from_exact_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json exact_json_real(double d);
// A fraction, a whole number or the escape of NaN or an infinity.
double real_from_exact_json(const nlohmann::ordered_json& j);
// A whole number within 64 bits.
std::int64_t whole_from_exact_json(const nlohmann::ordered_json& j);

}  // namespace ostrel
