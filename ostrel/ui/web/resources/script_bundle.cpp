#include "ostrel/ui/web/resources/script_bundle.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "ostrel/files/private_file.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/ui/web/resources/script_compactor.hpp"
#include "ostrel/ui/web/resources/script_resource.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

// A debug-set file made of a development folder; `url_path` is the folder
// entry's URL path in the development set.
struct FolderBundle {
    std::string_view output;
    std::string_view folder;
    std::string_view url_path;
};

constexpr std::array<FolderBundle, 2> FOLDER_BUNDLES{{
    {"js/extjs/ext-extensions-debug.js", "js/extjs/ext-extensions", "ext-extensions"},
    {"js/ostrel-all-debug.js", "js/ostrel-all", "ostrel-all"},
}};

// A normal-set file and the debug-set file it is the compacted form of.
struct CompactedScript {
    std::string_view output;
    std::string_view source;
};

constexpr std::array<CompactedScript, 4> COMPACTED_SCRIPTS{{
    {"js/extjs/ext-base.js", "js/extjs/ext-base-debug.js"},
    {"js/extjs/ext-all.js", "js/extjs/ext-all-debug.js"},
    {"js/extjs/ext-extensions.js", "js/extjs/ext-extensions-debug.js"},
    {"js/ostrel-all.js", "js/ostrel-all-debug.js"},
}};

// The URLs folder_scripts gives are "js/" + URL path + "/" + the file's path
// inside the folder.
fs::path file_of_url(const fs::path& folder, std::string_view url_path, std::string_view url)
{
    const std::size_t prefix = std::string_view("js/").size() + url_path.size() + 1;
    return folder / url.substr(prefix);
}

// Whether the script's code, comments aside, ends with a semicolon. A
// broken script is left as it is: compacting the set names its fault.
bool ends_statement(std::string_view script)
{
    try {
        const std::string code = compact_script(script);
        return code.empty() || code.ends_with(";\n");
    } catch (const ScriptSyntaxError&) {
        return true;
    }
}

std::optional<std::string> source_of(const fs::path& data_folder, std::string_view source,
                                     const std::vector<GeneratedScript>& generated)
{
    const auto made = std::ranges::find(generated, fs::path(source), &GeneratedScript::path);
    if (made != generated.end()) return made->content;
    std::error_code ec;
    if (!fs::is_regular_file(data_folder / source, ec)) return std::nullopt;
    return read_whole_file(data_folder / source);
}

}  // namespace

bool is_generated_script(const fs::path& path)
{
    return std::ranges::find(FOLDER_BUNDLES, path, [](const FolderBundle& b) { return fs::path(b.output); }) !=
               FOLDER_BUNDLES.end() ||
           std::ranges::find(COMPACTED_SCRIPTS, path, [](const CompactedScript& c) { return fs::path(c.output); }) !=
               COMPACTED_SCRIPTS.end();
}

std::string concatenate_scripts(const fs::path& folder, std::string_view url_path)
{
    std::string bundle;
    for (const std::string& url : folder_scripts(folder, url_path, true)) {
        const std::string script = read_whole_file(file_of_url(folder, url_path, url));
        bundle += "// " + url + "\n";
        bundle += script;
        if (!script.empty() && script.back() != '\n') bundle += '\n';
        // A file may end without a semicolon; the next one often begins with
        // "(", which would call whatever the last expression gave.
        if (!ends_statement(script)) bundle += ";\n";
    }
    return bundle;
}

std::vector<GeneratedScript> concatenated_scripts(const fs::path& data_folder)
{
    std::vector<GeneratedScript> scripts;
    for (const FolderBundle& bundle : FOLDER_BUNDLES)
        scripts.push_back({fs::path(bundle.output), concatenate_scripts(data_folder / bundle.folder, bundle.url_path)});
    return scripts;
}

std::vector<GeneratedScript> compacted_scripts(const fs::path& data_folder,
                                               const std::vector<GeneratedScript>& debug_scripts,
                                               std::vector<fs::path>& missing)
{
    std::vector<GeneratedScript> scripts;
    for (const CompactedScript& script : COMPACTED_SCRIPTS) {
        const auto source = source_of(data_folder, script.source, debug_scripts);
        if (!source) {
            missing.emplace_back(script.source);
            continue;
        }
        try {
            scripts.push_back({fs::path(script.output), compact_script(*source)});
        } catch (const ScriptSyntaxError& e) {
            throw ScriptSyntaxError(std::string(script.source) + ": " + e.what());
        }
    }
    return scripts;
}

bool write_if_changed(const fs::path& file, std::string_view content)
{
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && read_whole_file(file) == content) return false;
    std::optional<fs::filesystem_error> failure;
    const auto keep_failure = [&](const ReplaceNote& note) {
        if (note.error) failure.emplace(std::string(note.call), note.file, note.error);
    };
    if (safe_replace(file, content, FileMode{0644, false}, BackupRule::none, keep_failure) != ReplaceOutcome::replaced)
        throw failure.value_or(fs::filesystem_error("replace", file, std::make_error_code(std::errc::io_error)));
    return true;
}

}  // namespace ostrel::web
