// How the command line's history files hold their lines.
//
// A buffer line is markup text, and the text in it may come from anywhere:
// torrent names, tracker messages, what the user typed. Kept byte for byte,
// a name's control characters would act on the terminal of whoever prints
// the file, and the invisible joiners that keep a name's "{!" from opening
// markup would sit in the file unseen. So the file holds each line in a
// plain form that reads back to exactly the same markup:
//
//   a backslash               \\
//   "{" + joiner (escaped {)  \{
//   joiner + "}" (escaped })  \}
//   a control character       \xHH (U+0000 to U+001F but tab and line
//                             break, U+007F), \uHHHH (U+0080 to U+009F)
//   a byte that is no UTF-8   \xHH
//
// Line breaks stay line breaks (a text of several lines is one write of
// several file lines), tabs stay tabs. A backslash before anything else
// reads as itself, so lines of older files read as they were written.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::console {

std::string encode_history_text(std::string_view markup);
std::string decode_history_line(std::string_view stored);

}  // namespace ostrel::console
