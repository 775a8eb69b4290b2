// Files that hold secrets (the auth file, the daemon's TLS key): private to
// their owner from the first byte, and never seen half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel {

// Creates `path` empty with mode 0600 and syncs it; false when it already
// existed (left untouched). Throws std::filesystem::filesystem_error.
bool create_private_file(const std::filesystem::path& path);

// Replaces `path` by `content` through a new mode-0600 file in the same
// folder (safe_replace without a backup), so that a crash leaves either the
// old file or the new one. Throws std::filesystem::filesystem_error naming
// the step that failed.
void replace_private_file(const std::filesystem::path& path, std::string_view content);

// The whole file. Throws std::filesystem::filesystem_error.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace ostrel
