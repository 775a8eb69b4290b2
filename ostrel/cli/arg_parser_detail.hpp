// Helpers the argument parser and its help layout both use. Internal to
// arg_parser.cpp and arg_parser_help.cpp; nothing else includes this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct Action;

namespace arg_parser_detail {

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The names of a sub-command argument's sub-commands, in the order added.
std::vector<std::string> subcommand_names(const Action& a);
// How the help and messages show an argument's value: its metavar, else
// "{a,b}" for its sub-commands or choices, else `fallback`.
std::string metavar_of(const Action& a, const std::string& fallback);

}  // namespace arg_parser_detail

}  // namespace ostrel
