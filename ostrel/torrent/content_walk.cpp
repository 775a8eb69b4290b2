/*
 * Lists the regular files under a content folder as ContentFile records: the path components
 * relative to that folder, the path the bytes are read from, and the byte length. Both walks keep
 * an explicit stack of entries still to visit. classify sorts each directory entry into file,
 * folder or left out, and make_file reads the length from the file system when the record is made.
 * walk_content_stack drops excluded names, while walk_content_top_down keeps every name and pushes
 * its subfolders reversed so that they come off the stack in listing order.
 */
#include "ostrel/torrent/content_walk.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "ostrel/log/log.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.torrent.content_walk");

constexpr std::array<std::string_view, 4> EXCLUDED_NAMES = {"core", "CVS", "Thumbs.db", "desktop.ini"};

enum class EntryKind { file, folder, left_out };

// For a link, fs::status follows it, so a link to a regular file counts as a file; a link to a
// folder or to nothing is left out. Status errors reported through ec end up as left out rather
// than thrown.
EntryKind classify(const fs::directory_entry& entry)
{
    std::error_code ec;
    if (entry.is_symlink(ec)) {
        const auto target = fs::status(entry.path(), ec);
        if (fs::is_regular_file(target)) return EntryKind::file;
        if (fs::is_directory(target))
            logger().debug("Not following the link to a folder: {}", entry.path().string());
        else
            logger().warning("Leaving out the link that points to no file: {}", entry.path().string());
        return EntryKind::left_out;
    }
    if (entry.is_directory(ec)) return EntryKind::folder;
    if (entry.is_regular_file(ec)) return EntryKind::file;
    logger().debug("Leaving out the special file: {}", entry.path().string());
    return EntryKind::left_out;
}

ContentFile make_file(std::vector<std::string> components, const fs::path& source)
{
    // Without an error code, fs::file_size throws filesystem_error when the size cannot be read,
    // which ends the whole walk; for a link it gives the size of the target.
    return {std::move(components), source, static_cast<std::int64_t>(fs::file_size(source))};
}

std::vector<std::string> joined(const std::vector<std::string>& parent, std::string name)
{
    auto out = parent;
    out.push_back(std::move(name));
    return out;
}

}  // namespace

std::string content_name(const fs::path& path)
{
    auto absolute = fs::absolute(path).lexically_normal();
    // A trailing separator leaves an empty filename after normalizing: "/data/show/" falls back to
    // "/data/show", giving "show".
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    return absolute.filename().string();
}

bool is_excluded_content_name(std::string_view name)
{
    // The match is exact and case-sensitive, so "thumbs.db" is kept; any name starting with "." is
    // excluded, ".git" included.
    return name.starts_with('.') || std::ranges::find(EXCLUDED_NAMES, name) != EXCLUDED_NAMES.end();
}

std::vector<ContentFile> walk_content_stack(const fs::path& folder)
{
    struct Entry {
        fs::path path;
        std::vector<std::string> components;
        EntryKind kind;
    };
    // The top folder starts the stack with no components, so its own name never appears in a
    // file's components.
    std::vector<Entry> stack{{folder, {}, EntryKind::folder}};
    std::vector<ContentFile> files;
    while (!stack.empty()) {
        Entry entry = std::move(stack.back());
        stack.pop_back();
        if (entry.kind == EntryKind::file) {
            files.push_back(make_file(std::move(entry.components), entry.path));
            continue;
        }
        for (const auto& child : fs::directory_iterator(entry.path)) {
            auto name = child.path().filename().string();
            if (is_excluded_content_name(name)) continue;
            const auto kind = classify(child);
            if (kind != EntryKind::left_out) stack.push_back({child.path(), joined(entry.components, name), kind});
        }
    }
    return files;
}

std::vector<ContentFile> walk_content_top_down(const fs::path& folder)
{
    // A stack rather than recursion: depth is whatever the disk holds.
    std::vector<std::pair<fs::path, std::vector<std::string>>> stack{{folder, {}}};
    std::vector<ContentFile> files;
    while (!stack.empty()) {
        auto [path, components] = std::move(stack.back());
        stack.pop_back();
        std::vector<std::pair<fs::path, std::vector<std::string>>> subfolders;
        for (const auto& child : fs::directory_iterator(path)) {
            auto name = child.path().filename().string();
            switch (classify(child)) {
                case EntryKind::file:
                    files.push_back(make_file(joined(components, std::move(name)), child.path()));
                    break;
                case EntryKind::folder:
                    subfolders.emplace_back(child.path(), joined(components, std::move(name)));
                    break;
                case EntryKind::left_out:
                    break;
            }
        }
        // Example: subfolders listed a then b are pushed as b then a, so a is popped and walked
        // first.
        std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(stack));
    }
    return files;
}

}  // namespace ostrel
