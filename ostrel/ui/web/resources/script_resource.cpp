/*
 * Maps URL paths below "js" to script files and folders in three sets and serves them. The
 * constructor registers the built-in entries, taking each generated script from the generated
 * folder and the rest from the data folder; plugins then add or remove entries through add_script
 * and remove_script. get_scripts expands a set's entries into the URLs the index page loads, using
 * folder_scripts for folder entries. render tries every entry of every set in SET_NAMES order and
 * serves the first that resolves to an existing file inside its folder. Each set keeps a flag that
 * turns false once any added path was missing.
 */
#include "ostrel/ui/web/resources/script_resource.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "ostrel/files/contained_path.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/throttled_log.hpp"
#include "ostrel/text/loggable.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/web/resources/script_bundle.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.resources.script_resource");

// Lines that any client can cause, one per request: a flood of bad
// requests must not fill the log.
log::ThrottledLogger& client_log()
{
    // Fetched once and kept by reference, so every line a client causes goes through the same
    // throttle.
    static log::ThrottledLogger& l = log::get_throttled_logger(logger());
    return l;
}

struct SetName {
    ScriptSetType type;
    std::string_view name;
};

// Also the order in which a request's path is matched against the sets.
constexpr std::array<SetName, 3> SET_NAMES{{
    {ScriptSetType::DEV, "dev"},
    {ScriptSetType::DEBUG, "debug"},
    {ScriptSetType::NORMAL, "normal"},
}};

// folder marks an entry whose path is a folder of scripts rather than one file; in the table below
// only development-set entries are folders.
struct BuiltinScript {
    ScriptSetType set;
    std::string_view url_path;
    std::string_view path;  // below the data folder, or the generated one
    bool folder;
};

// The same file can appear in several sets under one URL path: ext-base-debug.js is in both the
// development and the debug set.
constexpr std::array<BuiltinScript, 12> BUILTIN_SCRIPTS{{
    {ScriptSetType::DEV, "ext-base-debug.js", "js/extjs/ext-base-debug.js", false},
    {ScriptSetType::DEV, "ext-all-debug.js", "js/extjs/ext-all-debug.js", false},
    {ScriptSetType::DEV, "ext-extensions", "js/extjs/ext-extensions", true},
    {ScriptSetType::DEV, "ostrel-all", "js/ostrel-all", true},
    {ScriptSetType::DEBUG, "ext-base-debug.js", "js/extjs/ext-base-debug.js", false},
    {ScriptSetType::DEBUG, "ext-all-debug.js", "js/extjs/ext-all-debug.js", false},
    {ScriptSetType::DEBUG, "ext-extensions-debug.js", "js/extjs/ext-extensions-debug.js", false},
    {ScriptSetType::DEBUG, "ostrel-all-debug.js", "js/ostrel-all-debug.js", false},
    {ScriptSetType::NORMAL, "ext-base.js", "js/extjs/ext-base.js", false},
    {ScriptSetType::NORMAL, "ext-all.js", "js/extjs/ext-all.js", false},
    {ScriptSetType::NORMAL, "ext-extensions.js", "js/extjs/ext-extensions.js", false},
    {ScriptSetType::NORMAL, "ostrel-all.js", "js/ostrel-all.js", false},
}};

constexpr std::string_view ORDER_FILE = ".order";
constexpr std::string_view ORDER_MARK = "+ ";

// Each "+ name" line moves that file to the front, so the last such line
// ends up first. Names the folder does not hold are passed over.
void apply_order_file(const fs::path& folder, std::vector<std::string>& files)
{
    // Without an order file the stream is failed, so getline ends at once and the sorted order
    // stands.
    std::ifstream in(folder / ORDER_FILE);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(ORDER_MARK)) continue;
        const std::string name(strip_blanks(std::string_view(line).substr(ORDER_MARK.size())));
        const auto found = std::ranges::find(files, name);
        // Rotating the range up to and including the found name puts it first and moves the
        // earlier ones back one place; for example, [a, b, c] with "+ c" then "+ b" gives [c, a,
        // b], then [b, c, a].
        if (found != files.end()) std::rotate(files.begin(), found, std::next(found));
    }
}

// An error opening or advancing the listing ends it quietly with what was found so far, and an
// entry whose type cannot be read is skipped. Names are sorted bytewise before the order file is
// applied.
std::vector<std::string> ordered_scripts(const fs::path& folder)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_error;
        if (name.ends_with(".js") && it->is_regular_file(type_error)) files.push_back(name);
    }
    std::ranges::sort(files);
    apply_order_file(folder, files);
    return files;
}

// A folder that cannot be read counts as having no subfolder.
bool has_subfolder(const fs::path& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (it->is_directory(type_error)) return true;
    }
    return false;
}

// Only direct subfolders that have no subfolder of their own are kept; a subfolder that has
// children is skipped with all of them.
std::vector<std::string> leaf_subfolders(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (it->is_directory(type_error) && !has_subfolder(it->path())) names.push_back(it->path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

void append_urls(std::vector<std::string>& urls, const std::string& prefix, const std::vector<std::string>& files)
{
    for (const std::string& file : files) urls.push_back(prefix + file);
}

// An error while checking counts as the path not existing.
bool exists(const fs::path& path, bool folder)
{
    std::error_code ec;
    return folder ? fs::is_directory(path, ec) : fs::is_regular_file(path, ec);
}

// Whether the request's path lies at or below an entry's URL path, and the
// part below it.
std::optional<std::string> below(const std::string& request_path, const std::string& url_path)
{
    // A "/" must follow the prefix, so the entry "ostrel-all" matches "ostrel-all/a.js" (rest
    // "a.js") and itself (rest empty) but not "ostrel-all.js".
    if (request_path == url_path) return std::string();
    if (request_path.size() > url_path.size() && request_path.starts_with(url_path) &&
        request_path[url_path.size()] == '/')
        return request_path.substr(url_path.size() + 1);
    return std::nullopt;
}

}  // namespace

ScriptSetType script_set_type(std::string_view name)
{
    const auto found = std::ranges::find(SET_NAMES, name, &SetName::name);
    return found == SET_NAMES.end() ? ScriptSetType::NORMAL : found->type;
}

std::string_view script_set_name(ScriptSetType type)
{
    // Every ScriptSetType value has a row in SET_NAMES, so the lookup always finds one.
    return std::ranges::find(SET_NAMES, type, &SetName::type)->name;
}

std::vector<std::string> folder_scripts(const fs::path& folder, std::string_view url_path, bool recurse)
{
    std::vector<std::string> urls;
    // For example, url_path "ostrel-all" and a file x.js in a leaf subfolder "core" give
    // "js/ostrel-all/core/x.js"; file_of_url in the bundler cuts this prefix back off by its
    // length.
    const std::string prefix = "js/" + std::string(url_path) + "/";
    // The application's modules live in subfolders that its own files build
    // on, so they load first.
    if (recurse)
        for (const std::string& sub : leaf_subfolders(folder))
            append_urls(urls, prefix + sub + "/", ordered_scripts(folder / sub));
    append_urls(urls, prefix, ordered_scripts(folder));
    return urls;
}

ScriptResource::ScriptResource(const fs::path& data_folder, const fs::path& generated_folder)
{
    for (const BuiltinScript& script : BUILTIN_SCRIPTS) {
        const std::string set(script_set_name(script.set));
        // The choice is made per path, so a debug-set entry such as ext-base-debug.js, which the
        // build does not make, still comes from data_folder.
        const fs::path& folder = is_generated_script(script.path) ? generated_folder : data_folder;
        if (script.folder)
            add_script_folder(std::string(script.url_path), folder / script.path, set);
        else
            add_script(std::string(script.url_path), folder / script.path, set);
    }
}

ScriptResource::ScriptSet& ScriptResource::set_of(const std::string& name)
{
    // The enum value is the index: DEV, DEBUG and NORMAL are 0, 1 and 2, and sets_ has three
    // slots. An unknown name lands in the normal slot.
    return sets_[static_cast<std::size_t>(script_set_type(name))];
}

const ScriptResource::ScriptSet& ScriptResource::set_of(const std::string& name) const
{
    return sets_[static_cast<std::size_t>(script_set_type(name))];
}

void ScriptResource::add_entry(const std::string& set, Entry entry)
{
    ScriptSet& scripts = set_of(set);
    // The flag is only ever cleared, so replacing or removing the missing entry later still leaves
    // the set marked incomplete.
    if (!exists(entry.path, entry.folder)) scripts.files_exist = false;
    // Replacing in place keeps the entry's position, which is its place in the load order
    // get_scripts gives.
    const auto found = std::ranges::find(scripts.entries, entry.url_path, &Entry::url_path);
    if (found != scripts.entries.end())
        *found = std::move(entry);
    else
        scripts.entries.push_back(std::move(entry));
}

void ScriptResource::add_script(const std::string& url_path, const fs::path& file, const std::string& set)
{
    add_entry(set, {.url_path = url_path, .path = file, .folder = false});
}

void ScriptResource::add_script_folder(const std::string& url_path, const fs::path& folder, const std::string& set,
                                       bool recurse)
{
    add_entry(set, {.url_path = url_path, .path = folder, .folder = true, .recurse = recurse});
}

void ScriptResource::remove_script(const std::string& url_path, const std::string& set)
{
    std::erase_if(set_of(set).entries, [&](const Entry& entry) { return entry.url_path == url_path; });
}

std::vector<std::string> ScriptResource::get_scripts(const std::string& set) const
{
    std::vector<std::string> urls;
    // Folders are listed afresh on each call, so a script added to a registered folder shows up
    // without registering the folder again.
    for (const Entry& entry : set_of(set).entries) {
        if (entry.folder)
            append_urls(urls, "", folder_scripts(entry.path, entry.url_path, entry.recurse));
        else
            urls.push_back("js/" + entry.url_path);
    }
    return urls;
}

bool ScriptResource::has_script_type_files(const std::string& set) const
{
    return set_of(set).files_exist;
}

std::optional<fs::path> ScriptResource::file_for(const Entry& entry, const std::string& rest) const
{
    // A folder entry serves what lies inside its folder, a file entry only
    // its file, which must itself lie inside the folder it was registered
    // in. Links are resolved before the comparisons, so neither ".." steps
    // nor a link inside the folder can lead a request elsewhere; the folder
    // itself may be a link.
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(entry.path, ec);
    if (ec) return std::nullopt;
    if (!entry.folder) {
        // For a file entry, root is the resolved file and folder is its resolved parent, so a link
        // named as the file that points outside its parent fails this test.
        const fs::path folder = fs::weakly_canonical(fs::absolute(entry.path).parent_path(), ec);
        if (ec) return std::nullopt;
        if (!is_within(root, folder)) {
            client_log().warning("Script path {} traverses out of common dir {}", loggable(root.string()),
                                 folder.string());
            return std::nullopt;
        }
    }
    // A file entry normally matches with rest empty, making file the root itself; any non-empty
    // rest under a file entry names a child of a file, which is not a regular file and is refused
    // below.
    const fs::path file = fs::weakly_canonical(rest.empty() ? root : root / rest, ec);
    if (ec) return std::nullopt;
    if (!is_within(file, root)) {
        client_log().warning("Script path {} traverses out of common dir {}", loggable(file.string()), root.string());
        return std::nullopt;
    }
    if (!fs::is_regular_file(file, ec)) {
        client_log().warning("Unable to serve script which does not exist: {}", loggable(file.string()));
        return std::nullopt;
    }
    return file;
}

Pending<WebResponse> ScriptResource::render(const WebRequestPtr&, std::span<const std::string> rest)
{
    // The segments are joined without the plain-name check; containment comes from file_for
    // comparing resolved paths.
    const std::string path = join_segments(rest);
    // Sets go dev, debug, normal, and entries in the order they were added. An entry that matches
    // but gives no file or an unreadable one does not stop the search, so a later entry with the
    // same prefix can still serve; only when none does is the not-found page sent.
    for (const SetName& set : SET_NAMES) {
        for (const Entry& entry : sets_[static_cast<std::size_t>(set.type)].entries) {
            const auto below_entry = below(path, entry.url_path);
            if (!below_entry) continue;
            const auto file = file_for(entry, *below_entry);
            if (!file) continue;
            if (auto response = file_response(*file)) {
                response->compressible = true;
                return make_ready(std::move(*response));
            }
        }
    }
    return make_ready(not_found_response(not_found_page_));
}

}  // namespace ostrel::web
