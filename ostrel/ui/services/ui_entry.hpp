// The entry routine the interfaces' programs share: how a start that ends
// in an error becomes the process's exit status.
#pragma once

#include <functional>
#include <iosfwd>
#include <string_view>

namespace ostrel::ui {

// Runs `run`, which builds an interface from the process's arguments and
// starts it, and answers its exit status. A parse that ends the program
// (--help, --version, bad options) answers the parser's status; any other
// error is written to `errors` as "<program>: <message>" and answers 1.
int run_program(std::string_view program, const std::function<int()>& run);
int run_program(std::string_view program, const std::function<int()>& run, std::ostream& errors);

}  // namespace ostrel::ui
