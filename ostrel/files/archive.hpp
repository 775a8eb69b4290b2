// The `archive` folder of the configuration directory: xz-compressed tar
// copies of state files, kept before risky rewrites.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Writes "<name>-<local time, ':' as '-'>.tar.xz" into the archive folder
// holding each of `filepaths` that is an existing regular file (under its
// base name) and, with a message, a member "archive_message.txt". When
// `rotate` or more entries of the folder already begin with `name`, the one
// sorting first is deleted first. The archive's path, or none after a
// file-system failure (logged).
std::optional<std::filesystem::path> archive_files(std::string_view name,
                                                   const std::vector<std::filesystem::path>& filepaths,
                                                   const std::optional<std::string>& message = std::nullopt,
                                                   int rotate = 10);

}  // namespace ostrel
