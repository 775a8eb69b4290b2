// The generated script sets of the browser application. The development set
// is the source: its folders are concatenated into the debug set in the
// order the index page loads them, and the debug set's files compacted give
// the normal set. The build writes them into a data folder of its own
// (generated_web_data_path), which mirrors the web server's data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::web {

// The scripts of a folder entry (folder_scripts) one after another, each
// under a comment naming its URL and ended so that the next cannot continue
// its last statement. Empty for a folder without scripts.
std::string concatenate_scripts(const std::filesystem::path& folder, std::string_view url_path);

struct GeneratedScript {
    std::filesystem::path path;  // below the data folder
    std::string content;
};

// Whether the build makes the script at `path` (below the data folder).
bool is_generated_script(const std::filesystem::path& path);

// The debug set's files made of the development folders of `data_folder`.
// Throws std::filesystem::filesystem_error.
std::vector<GeneratedScript> concatenated_scripts(const std::filesystem::path& data_folder);

// The normal set's files: each debug-set file compacted, taken from
// `debug_scripts` or else from `data_folder`. A file whose source is in
// neither is left out, and its source named in `missing`. Throws
// ScriptSyntaxError naming the source, and
// std::filesystem::filesystem_error.
std::vector<GeneratedScript> compacted_scripts(const std::filesystem::path& data_folder,
                                               const std::vector<GeneratedScript>& debug_scripts,
                                               std::vector<std::filesystem::path>& missing);

// Replaces `file` by `content` through a new file renamed into place, so a
// server reading it meanwhile sees the old or the new script whole; a file
// that already holds `content` is not touched, which keeps its time and
// the build from redoing what depends on it. Answers whether it wrote.
// Throws std::filesystem::filesystem_error.
bool write_if_changed(const std::filesystem::path& file, std::string_view content);

}  // namespace ostrel::web
