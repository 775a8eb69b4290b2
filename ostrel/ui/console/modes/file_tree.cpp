/*
 * Builds and maintains a torrent's file tree. torrent_files reads the daemon's file list, and
 * build_file_tree turns the slash-separated paths into nested entries with folder sizes summed.
 * The update functions then rewrite progress texts and folder priorities in place from per-file
 * lists indexed by file index. visible_rows flattens the expanded part for drawing, while
 * index_entries, path_to and for_each_file locate entries. Entries live inside vectors, so the
 * FileEntry pointers these hand out last only until the tree is rebuilt or its vectors change.
 */
#include "ostrel/ui/console/modes/file_tree.hpp"

#include <algorithm>

#include "ostrel/text/split.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {

namespace {

// Bytes done and size below an entry; the mean fraction of its files for
// a folder of empty files.
struct Done {
    double bytes = 0;
    double size = 0;
    // The sum of the files' fractions, used only when the folder's total size is zero.
    double fractions = 0;
    int files = 0;
};

Done progress_below(const FileEntry& entry, const std::vector<double>& progress, std::string& out)
{
    if (!entry.is_folder()) {
        // A file counts as its fraction weighted by its size; an index outside the list counts as
        // 0.
        const double fraction = at_index(progress, entry.index).value_or(0.0);
        out = format_progress(fraction * 100);
        return {fraction * static_cast<double>(entry.size), static_cast<double>(entry.size), fraction, 1};
    }
    Done done;
    for (const FileEntry& child : entry.children) {
        // Each child's own text is discarded here; update_progress_texts writes those on its own
        // walk.
        std::string ignored;
        const Done below = progress_below(child, progress, ignored);
        done.bytes += below.bytes;
        done.size += below.size;
        done.fractions += below.fractions;
        done.files += below.files;
    }
    // Files of 100 and 300 bytes at 1.0 and 0.5 give 250 of 400 bytes, so 62.5%. Two empty files
    // at 1.0 and 0.0 give 50% from the fractions.
    const double percent =
        done.size > 0 ? done.bytes / done.size * 100 : (done.files > 0 ? done.fractions / done.files * 100 : 0.0);
    out = format_progress(percent);
    return done;
}

int folder_priority(FileEntry& entry)
{
    if (!entry.is_folder()) return entry.priority;
    std::optional<int> shared;
    bool mixed = false;
    for (FileEntry& child : entry.children) {
        const int priority = folder_priority(child);
        // A mixed subfolder returns -2, so one next to a priority-1 file makes the parent mixed,
        // and files 1, 1, 1 give 1.
        if (shared && *shared != priority) mixed = true;
        shared = priority;
    }
    entry.priority = mixed ? MIXED_PRIORITY : shared.value_or(MIXED_PRIORITY);
    return entry.priority;
}

std::int64_t sum_sizes(FileEntry& entry)
{
    if (!entry.is_folder()) return entry.size;
    // A folder's size, set to -1 when it is built, is recomputed here bottom up.
    entry.size = 0;
    for (FileEntry& child : entry.children) entry.size += sum_sizes(child);
    return entry.size;
}

void collect_visible(std::vector<FileEntry>& level, int depth, std::vector<VisibleRow>& rows)
{
    for (FileEntry& entry : level) {
        rows.push_back({&entry, depth});
        // A collapsed folder hides its whole subtree, however its children are set.
        if (entry.is_folder() && entry.expanded) collect_visible(entry.children, depth + 1, rows);
    }
}

}  // namespace

std::vector<TorrentFile> torrent_files(const Map& status)
{
    std::vector<TorrentFile> files;
    const Value* value = status.find_string("files");
    if (!value || !value->is_list()) return files;
    for (const Value& item : value->as_list()) {
        if (!item.is_map()) continue;
        const Map& file = item.as_map();
        const Value* index = file.find_string("index");
        const Value* path = file.find_string("path");
        const Value* size = file.find_string("size");
        if (!index || !index->is_int() || !path || !path->is_string()) continue;
        // A missing or non-integer size becomes 0.
        files.push_back(
            {static_cast<int>(index->as_int()), path->as_string(), size && size->is_int() ? size->as_int() : 0});
    }
    return files;
}

void for_each_file(FileEntry& entry, const std::function<void(FileEntry&)>& fn)
{
    if (!entry.is_folder()) {
        fn(entry);
        return;
    }
    for (FileEntry& child : entry.children) for_each_file(child, fn);
}

void index_entries(std::vector<FileEntry>& tree, std::map<int, FileEntry*>& by_index)
{
    for (FileEntry& entry : tree) {
        // If two entries share an index, the one visited later wins.
        by_index[entry.index] = &entry;
        index_entries(entry.children, by_index);
    }
}

bool path_to(std::vector<FileEntry>& tree, int index, std::vector<FileEntry*>& chain)
{
    for (FileEntry& entry : tree) {
        chain.push_back(&entry);
        // The chain is extended before each descent and trimmed on a miss, so on true it runs from
        // the top entry down to the match.
        if (entry.index == index || path_to(entry.children, index, chain)) return true;
        chain.pop_back();
    }
    return false;
}

std::vector<FileEntry> build_file_tree(const std::vector<TorrentFile>& files, const std::vector<double>& progress,
                                       const std::vector<int>& priorities)
{
    std::vector<FileEntry> tree;
    // Padding files have indices but no row: folders start past the
    // highest file index, so the two never share one.
    int folder_index = static_cast<int>(files.size());
    // Files 0, 1 and 5 (2 to 4 being padding) number folders from 6, while three files 0 to 2
    // number them from 3.
    for (const TorrentFile& file : files) folder_index = std::max(folder_index, file.index + 1);
    for (const TorrentFile& file : files) {
        const std::vector<std::string> parts = split_nonempty(file.path, '/');
        std::vector<FileEntry>* level = &tree;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            // Only the last entry of the level is checked, so paths a/x, b/y, a/z give two
            // separate folders named a.
            if (!last && !level->empty() && level->back().name == parts[i] && level->back().is_folder()) {
                level = &level->back().children;
                continue;
            }
            FileEntry entry;
            entry.name = parts[i];
            if (last) {
                entry.index = file.index;
                entry.size = file.size;
                entry.progress = format_progress(at_index(progress, file.index).value_or(0.0) * 100);
                // A file outside the priority list gets 0.
                entry.priority = at_index(priorities, file.index).value_or(0);
                level->push_back(std::move(entry));
            } else {
                entry.index = folder_index++;
                // This is overwritten by sum_sizes once every file is in place.
                entry.size = -1;
                entry.progress = format_progress(0);
                // update_folder_priorities sets the real value later.
                entry.priority = -1;
                level->push_back(std::move(entry));
                level = &level->back().children;
            }
        }
    }
    for (FileEntry& entry : tree) sum_sizes(entry);
    return tree;
}

void update_progress_texts(std::vector<FileEntry>& tree, const std::vector<double>& progress)
{
    // An empty list leaves the texts as they are instead of zeroing them.
    if (progress.empty()) return;
    const std::function<void(std::vector<FileEntry>&)> walk = [&](std::vector<FileEntry>& level) {
        for (FileEntry& entry : level) {
            // Each entry reruns progress_below on its own subtree, so a file at depth d is summed
            // d + 1 times.
            progress_below(entry, progress, entry.progress);
            walk(entry.children);
        }
    };
    walk(tree);
}

void update_folder_priorities(std::vector<FileEntry>& tree)
{
    for (FileEntry& entry : tree) folder_priority(entry);
}

std::vector<VisibleRow> visible_rows(std::vector<FileEntry>& tree)
{
    std::vector<VisibleRow> rows;
    collect_visible(tree, 0, rows);
    return rows;
}

}  // namespace ostrel::console
