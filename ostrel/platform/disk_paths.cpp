#include "ostrel/platform/disk_paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel/wire/error.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/text/strip.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

fs::path home_dir()
{
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_dir;
    return "/";
}

fs::path xdg_config_home()
{
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir) return dir;
    return home_dir() / ".config";
}

bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// $NAME and ${NAME} replaced by the variable's value; unknown variables are
// left as they are, as the shell-like readers of user-dirs.dirs do.
std::string expand_vars(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        std::size_t name_begin = i + 1;
        std::size_t name_end = 0;
        std::size_t next = 0;
        if (name_begin < text.size() && text[name_begin] == '{') {
            const auto close = text.find('}', name_begin);
            if (close == std::string_view::npos) {
                out += text[i++];
                continue;
            }
            ++name_begin;
            name_end = close;
            next = close + 1;
        } else {
            name_end = name_begin;
            while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
            next = name_end;
        }
        const std::string name(text.substr(name_begin, name_end - name_begin));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
        } else {
            out += text.substr(i, next - i);
        }
        i = next;
    }
    return out;
}

// The typed path split at its last "/": the folder keeps a lone root "/",
// loses any other trailing "/".
std::pair<std::string, std::string> split_typed_path(const std::string& text)
{
    const auto slash = text.rfind('/');
    if (slash == std::string::npos) return {"", text};
    std::string folder = text.substr(0, slash + 1);
    std::string last = text.substr(slash + 1);
    const auto kept = folder.find_last_not_of('/');
    if (kept != std::string::npos) folder.erase(kept + 1);
    return {folder, last};
}

std::string join_folder(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + '/' + name;
}

// Names of the direct subfolders (links to folders included); none when the
// folder cannot be listed.
std::vector<std::string> subfolder_names(const std::string& folder)
{
    std::vector<std::string> names;
    if (folder.empty()) return names;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace

std::int64_t get_path_size(const fs::path& path)
{
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return -1;
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(path, ec);
        return ec ? -1 : static_cast<std::int64_t>(size);
    }
    std::int64_t total = 0;
    if (!fs::is_directory(status)) return total;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        const auto size = it->file_size(entry_ec);
        if (!entry_ec) total += static_cast<std::int64_t>(size);
    }
    return total;
}

std::uint64_t free_space(const fs::path& path)
{
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec))
        throw InvalidPathError(fmt::format("{} is not a valid path", path.string()));
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), fmt::format("statvfs {}", path.string()));
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

fs::path get_default_download_dir()
{
    const auto fallback = home_dir() / "Downloads";
    std::string content;
    try {
        content = read_whole_file(xdg_config_home() / "user-dirs.dirs");
    } catch (const fs::filesystem_error&) {
        return fallback;
    }
    std::string_view text = content;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('#') || !line.starts_with("XDG_DOWNLOAD_DIR")) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return fallback;
        return expand_vars(strip_chars(rstrip_blanks(line.substr(eq + 1)), "\""));
    }
    return fallback;
}

void set_env_variable(const std::string& name, const std::string& value)
{
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), fmt::format("Failed to set Env Var '{}'", name));
}

bool is_hidden(const fs::path& path)
{
    auto name = path.filename();
    if (name.empty()) name = path.parent_path().filename();
    return name.string().starts_with('.');
}

Map get_completion_paths(Map args)
{
    const std::string text = args.at("completion_text").as_string();
    const bool show_hidden = args.at("show_hidden_files").as_bool();
    List paths;
    // A NUL would cut the path short at the system call: list nothing.
    if (text.find('\0') == std::string::npos) {
        const auto [folder, last] = split_typed_path(text);
        std::vector<std::string> matches;
        for (auto& name : subfolder_names(folder)) {
            if (last.empty() && !show_hidden && is_hidden(name)) continue;
            if (name.starts_with(last)) matches.push_back(join_folder(folder, name) + '/');
        }
        std::sort(matches.begin(), matches.end());
        paths.assign(matches.begin(), matches.end());
    }
    args.set("paths", std::move(paths));
    return args;
}

}  // namespace ostrel
