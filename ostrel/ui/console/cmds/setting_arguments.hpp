// The arguments config and manage share: "--set <key>" with the value's
// words, or the keys to show. Every word lands in `values` (the keys group
// only documents the second use), and at least one is required.
#pragma once

#include <string>
#include <vector>

#include "ostrel/cli/arg_parser.hpp"

namespace ostrel::console {

void add_setting_arguments(ArgParser& parser);

// The words joined by one blank, as a value typed on one line.
std::string joined_words(const std::vector<std::string>& words);

}  // namespace ostrel::console
