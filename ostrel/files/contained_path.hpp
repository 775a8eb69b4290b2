// Whether a path stays inside a folder once every symbolic link on the way
// is resolved: what serves or loads the files of a folder must not follow a
// link placed there out of it. The folder itself may be a link (a data
// folder linked to where the system keeps the files): its real path is the
// boundary.
#pragma once

#include <filesystem>

#include "ostrel/platform/real_path.hpp"

namespace ostrel {

struct ResolvedPath {
    // Every link resolved; empty when the path or the folder does not exist.
    std::filesystem::path real;
    // Whether `real` lies inside the folder's real path.
    bool inside = false;
};

// Where `path` really is, and whether that is inside `folder`.
ResolvedPath resolve_within(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace ostrel
