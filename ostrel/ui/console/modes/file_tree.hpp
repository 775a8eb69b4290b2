// The file tree of the torrent detail screen: a torrent's files as
// folders and files with size, progress and priority per row, built from
// the daemon's "files" status and kept current from its per-file lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel::console {

// A priority shared by no two children of a folder.
inline constexpr int MIXED_PRIORITY = -2;

// One row of the file tree: a file (no children) or a folder. Files keep
// their index in the torrent; folders are numbered from the file count up
// (past the highest file index when padding files leave gaps), in the
// order they were made.
struct FileEntry {
    std::string name;
    int index = 0;
    std::int64_t size = 0;
    std::vector<FileEntry> children;
    bool expanded = false;
    std::string progress;
    int priority = 0;

    bool is_folder() const { return !children.empty(); }
};

// A file of the torrent as the daemon's "files" status lists it.
struct TorrentFile {
    int index = 0;
    std::string path;
    std::int64_t size = 0;
};

// The tree of the files in list order. Path parts are matched only against
// the last entry of their level, so a folder groups only files that follow
// each other. Folder sizes are the sums below them; progress and priority
// come from the per-file lists (by file index) when they cover the file.
std::vector<FileEntry> build_file_tree(const std::vector<TorrentFile>& files, const std::vector<double>& progress,
                                       const std::vector<int>& priorities);
// Progress texts from per-file fractions (by file index); a folder shows
// the share of its bytes done.
void update_progress_texts(std::vector<FileEntry>& tree, const std::vector<double>& progress);
// A folder takes its children's priority when they all agree, else MIXED.
void update_folder_priorities(std::vector<FileEntry>& tree);

// A visible row: the entry and its depth (0 at the top level).
struct VisibleRow {
    FileEntry* entry = nullptr;
    int depth = 0;
};
// The top level and the children of expanded folders, depth first.
std::vector<VisibleRow> visible_rows(std::vector<FileEntry>& tree);

// The files of a status map's "files" list; entries without an index or
// a path are left out.
std::vector<TorrentFile> torrent_files(const Map& status);

// The value at `index`, none outside the list.
template <class T>
std::optional<T> at_index(const std::vector<T>& values, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= values.size()) return std::nullopt;
    return values[static_cast<std::size_t>(index)];
}

// Calls `fn` on the entry when it is a file, else on every file below it.
void for_each_file(FileEntry& entry, const std::function<void(FileEntry&)>& fn);
// Every entry of the tree by its index.
void index_entries(std::vector<FileEntry>& tree, std::map<int, FileEntry*>& by_index);
// The chain of entries from the top down to the entry with that index;
// false when there is none.
bool path_to(std::vector<FileEntry>& tree, int index, std::vector<FileEntry*>& chain);

}  // namespace ostrel::console
