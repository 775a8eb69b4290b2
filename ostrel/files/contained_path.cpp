#include "ostrel/files/contained_path.hpp"

#include <system_error>

namespace ostrel {

namespace fs = std::filesystem;

ResolvedPath resolve_within(const fs::path& folder, const fs::path& path)
{
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return {};
    // Resolving the whole path follows links in the folders on the way as
    // well as the last one, so a linked sub-folder cannot lead out either.
    ResolvedPath resolved{fs::canonical(path, error)};
    if (error) return {};
    resolved.inside = is_within(resolved.real, root);
    return resolved;
}

}  // namespace ostrel
