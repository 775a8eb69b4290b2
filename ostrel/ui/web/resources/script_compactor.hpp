// Compacting the browser application's scripts for the normal set: comments,
// indentation, trailing blanks and blank lines go; everything else, line
// breaks included, stays as written.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::web {

// A script the compactor cannot read to its end: an unterminated string,
// template literal, comment or regular expression. The message names the
// line where it began.
class ScriptSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The script without comments, leading and trailing blanks of its lines and
// empty lines. Strings, template literals (with nested substitutions) and
// regular expression literals are copied unchanged. Line breaks between
// code are kept, and a block comment that spans lines leaves one, because
// automatic semicolon insertion depends on them; a comment inside a line
// leaves a space so that the tokens beside it stay apart. A "/" starts a
// regular expression where an expression may begin (after an operator, an
// opening bracket, a separator or a keyword such as `return`), otherwise it
// is a division. Throws ScriptSyntaxError.
std::string compact_script(std::string_view source);

}  // namespace ostrel::web
