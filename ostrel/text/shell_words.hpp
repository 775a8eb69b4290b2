// Shell-like word splitting as a POSIX shell does it, without any expansion:
// blanks separate words; single quotes keep everything; double quotes keep
// everything but a backslash before $ ` " \ or a line break; outside quotes
// a backslash keeps the next character (a backslash-line break vanishes).
// Nothing else is special, so ";" is an ordinary character to shell_split.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// An unclosed quote or a backslash at the very end.
class ShellSplitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The words of `text`, quotes and escapes removed. "''" gives an empty word.
std::vector<std::string> shell_split(std::string_view text);

// `text` cut at every `separator` that stands outside quotes and is not
// escaped; the pieces are returned raw (quotes and backslashes kept) for
// shell_split. An unclosed quote throws ShellSplitError.
std::vector<std::string> split_unquoted(std::string_view text, char separator);

// What shell_escape puts a backslash before; a line break is quoted instead
// (a backslash before it would join lines).
inline constexpr std::string_view SHELL_ESCAPED_CHARACTERS = " \t\r'\"\\;";

// The inverse for one word: shell_split(shell_escape(w)) == {w}. Blanks,
// quotes, backslashes and ";" get a backslash; a line break is quoted; an
// empty word becomes "''".
std::string shell_escape(std::string_view word);

}  // namespace ostrel
