// Paths typed as arguments of console commands: the shell conventions a
// user expects ("~" for the home folder, relative to the working folder)
// applied by the console itself, since no shell sees these words.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::console {

// "~" or "~user" at the start replaced by that home folder (left alone
// when the user is unknown), then made absolute against the working folder
// and normalised; a trailing separator is dropped except on the root.
std::filesystem::path expand_path(std::string_view text);

}  // namespace ostrel::console
