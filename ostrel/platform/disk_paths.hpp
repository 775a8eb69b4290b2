// Sizes, free space, the download folder, environment variables and
// folder-name completion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ostrel/wire/value.hpp"

namespace ostrel {

// -1 when nothing is at `path`; a file's size; for a folder the sum of the
// sizes of the regular files below it (symbolic links to folders are not
// followed).
std::int64_t get_path_size(const std::filesystem::path& path);

// The bytes the user may still write on the file system holding `path`.
// Throws InvalidPathError "<path> is not a valid path" when `path` is empty
// or does not exist, std::system_error when the system cannot tell.
std::uint64_t free_space(const std::filesystem::path& path);

// XDG_DOWNLOAD_DIR from user-dirs.dirs in the XDG configuration home, else
// "Downloads" in the home folder.
std::filesystem::path get_default_download_dir();

// Sets the variable in the process environment. Throws std::system_error
// when the system refuses the name.
void set_env_variable(const std::string& name, const std::string& value);

// Whether the last name of `path` begins with ".".
bool is_hidden(const std::filesystem::path& path);

// `args` with the key `paths` added: the subfolders of the typed path's
// folder whose names begin with its last component, each with a trailing
// "/", sorted. `args` holds `completion_text` (text) and
// `show_hidden_files` (bool); hidden folders are left out only when the
// typed path ends with "/" and `show_hidden_files` is off. The typed path
// comes from a client: its folder is listed, nothing else.
Map get_completion_paths(Map args);

}  // namespace ostrel
