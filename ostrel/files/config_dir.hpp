// The configuration directory every file of a process lives in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel {

// Makes `directory` (made absolute, created with mode 0700 when missing)
// the configuration directory of the process; open Configs are saved and
// forgotten and the directory's logging.conf is applied. False when it
// cannot be used.
bool set_config_dir(const std::string& directory);
// The configuration directory, or that directory joined with `filename`.
std::filesystem::path get_config_dir(std::string_view filename = {});
// "ostrel" under the XDG configuration home (created with its parents, mode
// 0700), joined with `filename` when given. Ends the process with status 1
// when it cannot be determined or created.
std::filesystem::path get_default_config_dir(std::string_view filename = {});

// Creates the folder and its missing parents with mode 0700: configuration
// folders hold secrets. True when it is a folder afterwards.
bool create_private_directories(const std::filesystem::path& directory, std::error_code& ec);

}  // namespace ostrel
