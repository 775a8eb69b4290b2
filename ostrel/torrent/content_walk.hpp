// Finding the files of torrent content given as a folder.
//
// Both walks read through links to files (the torrent holds the bytes the
// link points to) but never enter a link to a folder, so a link cycle cannot
// make a walk endless. Dangling links and special files (FIFOs, sockets,
// devices) are left out: they have no bytes to share, and reading a FIFO
// would block the walk for good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct ContentFile {
    // Relative to the content folder; for single-file content, its name.
    std::vector<std::string> components;
    // Where its bytes are read from.
    std::filesystem::path source;
    std::int64_t length = 0;
};

// The name of the content at `path`: the last component of its absolute
// path (a trailing separator does not count).
std::string content_name(const std::filesystem::path& path);

// Names no torrent made by make_meta_file_content holds: version-control and
// desktop leftovers, core dumps, and hidden names (beginning with ".").
bool is_excluded_content_name(std::string_view name);

// Depth first with a stack: the last entry pushed is taken first and a
// folder pushes its entries (excluded names left out) in listing order.
// The result is therefore in the reverse of listing order at each level.
std::vector<ContentFile> walk_content_stack(const std::filesystem::path& folder);

// Top down, nothing excluded: a folder's files in listing order, then the
// same for each of its subfolders in listing order. The files of one folder
// stay together.
std::vector<ContentFile> walk_content_top_down(const std::filesystem::path& folder);

}  // namespace ostrel
