/*
 * Serves static files from folders keyed by URL sub-path. add_directory and remove_directory
 * maintain a map from a normalised sub-path to an ordered list of folders. render splits the
 * remaining segments into a sub-path, which picks the list, and a file name, which is tried in
 * each of those folders in turn.
 */
#include "ostrel/ui/web/resources/lookup_resource.hpp"

#include <utility>

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

// Only slashes at the ends are removed: "/a/b/" gives "a/b", and "/" gives "".
std::string normal_sub_path(std::string_view sub_path)
{
    while (sub_path.starts_with('/')) sub_path.remove_prefix(1);
    while (sub_path.ends_with('/')) sub_path.remove_suffix(1);
    return std::string(sub_path);
}

}  // namespace

LookupResource::LookupResource(std::string name, std::vector<fs::path> folders, bool compress_css)
    : Component(std::move(name)), compress_css_(compress_css)
{
    for (auto& folder : folders) add_directory(std::move(folder));
}

void LookupResource::add_directory(fs::path folder, std::string_view sub_path)
{
    folders_[normal_sub_path(sub_path)].push_back(std::move(folder));
}

void LookupResource::remove_directory(const fs::path& folder, std::string_view sub_path)
{
    const auto found = folders_.find(normal_sub_path(sub_path));
    if (found == folders_.end()) return;
    // Every entry equal to the folder is removed. A list left empty is dropped, so requests under
    // that sub-path then get the not-found page.
    std::erase(found->second, folder);
    if (found->second.empty()) folders_.erase(found);
}

Pending<WebResponse> LookupResource::render(const WebRequestPtr& request, std::span<const std::string> rest)
{
    // Requests with no segments, or with a path check_plain_path rejects, get the not-found page.
    if (rest.empty() || !check_plain_path(rest, component_name()))
        return make_ready(not_found_response(not_found_page_));
    // The sub-path only selects folders by name and never reaches the file
    // system; the file name alone is looked up in each of them.
    const auto sub_path = folders_.find(join_segments(rest.first(rest.size() - 1)));
    if (sub_path == folders_.end()) return make_ready(not_found_response(not_found_page_));
    for (const auto& folder : sub_path->second) {
        const auto file = contained_file(folder, rest.last(1));
        // A missing or unreadable file falls through to the next folder, so a folder added earlier
        // shadows a later one holding the same name.
        if (!file) continue;
        auto response = file_response(*file);
        if (!response) continue;
        // The request path is tested, not the file, so a path ending in "css" is compressible only
        // when the resource was built with compress_css.
        response->compressible = compress_css_ && request->path.ends_with("css");
        return make_ready(std::move(*response));
    }
    return make_ready(not_found_response(not_found_page_));
}

}  // namespace ostrel::web
