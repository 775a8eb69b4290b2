// Sizes, free space, the download folder, environment variables,
// folder-name completion and path patterns.
//
// The walks (path size, pattern matching, completion) may be asked about
// any folder of the host, /proc included: each is bounded in depth, entries
// and time, and never enters a folder that is already on its way down, so
// that links in circles cannot hold it. A walk that meets a bound answers
// what it found so far and logs a warning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel {

// Folders more than this many levels below the start are not entered.
inline constexpr std::size_t MAX_WALK_DEPTH = 64;
// Folder entries looked at, in all.
inline constexpr std::size_t MAX_WALK_ENTRIES = 100'000;
inline constexpr std::chrono::steady_clock::duration MAX_WALK_TIME = std::chrono::seconds(10);

struct WalkLimits {
    std::size_t max_depth = MAX_WALK_DEPTH;
    std::size_t max_entries = MAX_WALK_ENTRIES;
    std::chrono::steady_clock::duration max_time = MAX_WALK_TIME;
    // Runs on the walking thread before the walk begins; a test holds a walk
    // there to see what the event loop does meanwhile.
    std::function<void()> before_walk = {};
};

// -1 when nothing is at `path`; a file's size; for a folder the sum of the
// sizes of the regular files below it (symbolic links to folders are not
// followed).
std::int64_t get_path_size(const std::filesystem::path& path, const WalkLimits& limits = {});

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
Map get_completion_paths(Map args, const WalkLimits& limits = {});

// The paths matching a pattern of "*", "?" and "[...]" (each within one
// path component), unsorted; a name beginning with "." matches only a
// pattern part that begins with ".". Separators stay as the pattern wrote
// them.
std::vector<std::string> glob_paths(const std::string& pattern, const WalkLimits& limits = {});

}  // namespace ostrel
