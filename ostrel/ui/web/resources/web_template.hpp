// Page templates of the web server (mustache), and where its data files
// (templates, scripts, style sheets, themes) are installed.
//
// Every template can use three built-ins besides its own values:
// `{{#_}}text{{/_}}` translates a text, `{{#escape}}...{{/escape}}` makes
// what it encloses safe inside a single-quoted script string, and
// `{{version}}` is the program's version.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::web {

// The web server's data folder, or a file below it.
std::filesystem::path web_data_path(const std::filesystem::path& relative = {});
// The folder of the data files the build makes (the generated script sets),
// laid out as the data folder, or a file below it.
std::filesystem::path generated_web_data_path(const std::filesystem::path& relative = {});

// The text as it may stand inside a single-quoted script string: "'" gets a
// backslash and each line break (CR LF, CR, LF) becomes the two characters
// "\n".
std::string escape_script_string(std::string_view text);

class Template {
public:
    using Value = std::variant<std::string, std::vector<std::string>>;
    using Values = std::map<std::string, Value, std::less<>>;

    // Throws std::invalid_argument when the text is not a valid template.
    explicit Template(const std::string& text);
    ~Template();
    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;

    // Throws std::runtime_error when the file cannot be read.
    static Template from_file(const std::filesystem::path& file);
    // The file `name` directly inside `folder`, read only when its real
    // path lies inside the folder's: a link placed there that leads out is
    // refused (with a warning) like a missing file. Throws
    // std::runtime_error when the file cannot be read.
    static Template from_folder(const std::filesystem::path& folder, const std::string& name);

    // UTF-8 text. `{{name}}` is HTML-escaped, `{{{name}}}` is not; a list
    // is a section repeated for each item (`{{.}}`).
    std::string render(const Values& values = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::web
