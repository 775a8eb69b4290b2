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

// Replaces `path` by `content`: written to a new mode-0600 file in the same
// folder, synced, then renamed over `path`, so that a crash leaves either
// the old file or the new one. Throws std::filesystem::filesystem_error.
void replace_private_file(const std::filesystem::path& path, std::string_view content);

// The same through the given temporary file (the daemon's state files use
// their name with ".tmp" appended). A leftover file, or a link planted
// there, is removed first so the file written is a fresh one of ours.
void replace_private_file_via(const std::filesystem::path& temp, const std::filesystem::path& path,
                              std::string_view content);

// The whole file. Throws std::filesystem::filesystem_error.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace ostrel
