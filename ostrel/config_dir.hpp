// The configuration directory every file of a process lives in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel {

// Makes `directory` (made absolute, created when missing) the
// configuration directory. False when it cannot be used.
bool set_config_dir(const std::string& directory);
// The configuration directory, or that directory joined with `filename`.
std::filesystem::path get_config_dir(std::string_view filename = {});
// "ostrel" under the XDG configuration home (created, mode 0700), joined
// with `filename` when given. Ends the process with status 1 when it cannot
// be determined or created.
std::filesystem::path get_default_config_dir(std::string_view filename = {});

}  // namespace ostrel
