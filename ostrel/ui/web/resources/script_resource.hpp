// The browser application's scripts ("js" in the resource tree): three
// sets of entries (development, debug, normal), each a URL path mapped to
// a script file or to a folder of scripts. Web plugins add theirs at run
// time.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/web/api/plugin_manager.hpp"
#include "ostrel/ui/web/resources/resource.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"

namespace ostrel::web {

enum class ScriptSetType { DEV, DEBUG, NORMAL };

// "dev", "debug" or "normal"; any other name is the normal set.
ScriptSetType script_set_type(std::string_view name);
std::string_view script_set_name(ScriptSetType type);

// The scripts of one folder entry as the index page loads them, below
// "js/" + `url_path`: first each subfolder without subfolders of its own
// (ascending names), then the folder's own files; with `recurse` false only
// its own files. Within a folder the "*.js" files go by name, then each
// line "+ <file>" of its ".order" file moves that file to the front.
std::vector<std::string> folder_scripts(const std::filesystem::path& folder, std::string_view url_path, bool recurse);

class ScriptResource : public Resource, public PluginScriptTarget {
public:
    // With the three sets of the application: the development files in
    // `data_folder`, the files the build makes of them in
    // `generated_folder` (the same folder once installed).
    ScriptResource(const std::filesystem::path& data_folder, const std::filesystem::path& generated_folder);
    // Empty sets.
    ScriptResource() = default;

    // An entry of the same URL path in that set is replaced where it
    // stands. A file or folder that does not exist marks the set as
    // incomplete.
    void add_script(const std::string& url_path, const std::filesystem::path& file, const std::string& set) override;
    void add_script_folder(const std::string& url_path, const std::filesystem::path& folder, const std::string& set,
                           bool recurse = true);
    void remove_script(const std::string& url_path, const std::string& set) override;

    // The script URLs of a set, relative to the base path ("js/...").
    std::vector<std::string> get_scripts(const std::string& set) const;
    // Whether every file and folder added to the set existed.
    bool has_script_type_files(const std::string& set) const;

    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

    void set_not_found_page(NotFoundPage page) { not_found_page_ = std::move(page); }

private:
    struct Entry {
        std::string url_path;
        std::filesystem::path path;
        bool folder = false;
        bool recurse = true;
    };
    struct ScriptSet {
        std::vector<Entry> entries;
        bool files_exist = true;
    };

    ScriptSet& set_of(const std::string& name);
    const ScriptSet& set_of(const std::string& name) const;
    void add_entry(const std::string& set, Entry entry);
    // The existing file an entry serves for the path below its URL path.
    std::optional<std::filesystem::path> file_for(const Entry& entry, const std::string& request_path) const;

    std::array<ScriptSet, 3> sets_;
    NotFoundPage not_found_page_;
};

}  // namespace ostrel::web
