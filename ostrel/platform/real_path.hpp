// Where a path really leads on this host, also when its end does not exist
// yet, and whether one path lies in a folder by that measure.
//
// A folder named by a client is checked before anything is written there:
// what counts is the place the system would reach, through every symbolic
// link (dangling ones included: a write through one creates its target)
// and every "..", not the text of the path.
#pragma once

#include <filesystem>

namespace ostrel {

// The path as the system would reach it now. Its existing start is
// resolved name by name like the system's own lookup (symbolic links
// followed, ".." taken from the folder reached); the names that do not
// exist yet are appended as they are, except that a ".." after one of them
// steps back over it and resolving goes on from the existing folder. A
// relative path starts from the current folder. Throws std::system_error
// when a name cannot be examined (no permission) or links lead in a circle.
std::filesystem::path real_path(const std::filesystem::path& path);

// real_path of `base` / `relative` for a `base` that real_path answered:
// only the names of `relative` are looked up. A ".." of `relative` may
// lead out of `base`, as it would for the system.
std::filesystem::path real_path_below(const std::filesystem::path& base, const std::filesystem::path& relative);

// Whether `path` is `folder` or lies below it, by whole names ("/x/conf2"
// is not in "/x/conf"); a trailing separator changes nothing. Compares the
// texts only: give it real paths.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace ostrel
