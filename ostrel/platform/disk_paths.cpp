#include "ostrel/platform/disk_paths.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

OSTREL_LOGGER("ostrel.platform.disk_paths");

// A folder whatever path reached it: links and bind mounts give one folder
// many paths, but never two (device, inode) pairs.
struct FolderId {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

std::optional<FolderId> folder_id(const fs::path& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// The bounds of one walk and the folders on its way down. Hitting the entry
// or time bound ends the walk; a folder too deep is left out and the walk
// goes on beside it. Either is logged once.
class Walk {
public:
    Walk(std::string_view what, std::string start, const WalkLimits& limits)
        : what_(what), start_(std::move(start)), limits_(limits)
    {
        if (limits.before_walk) limits.before_walk();
        deadline_ = steady_clock::now() + limits.max_time;
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Whether one more entry may be looked at.
    bool take_entry()
    {
        if (stopped_) return false;
        if (entries_ >= limits_.max_entries) return stop(fmt::format("{} entries", limits_.max_entries));
        if (steady_clock::now() >= deadline_)
            return stop(fmt::format("{}", std::chrono::duration<double>(limits_.max_time)));
        ++entries_;
        return true;
    }

    // Whether the walk goes down into `folder`; each true is paired with a
    // leave(). A folder already on the way down is refused unless `named`:
    // a folder a pattern names itself is reached once per name, so the
    // pattern's own length bounds that.
    bool enter(const fs::path& folder, bool named = false)
    {
        if (stopped_) return false;
        if (way_down_.size() > limits_.max_depth) {
            warn(fmt::format("{} folders deep", limits_.max_depth));
            return false;
        }
        const std::optional<FolderId> id = folder_id(folder);
        if (!id) return false;
        if (!named && std::find(way_down_.begin(), way_down_.end(), *id) != way_down_.end()) {
            logger().debug("Not entering {} again: it leads back to a folder of its own path", folder.string());
            return false;
        }
        way_down_.push_back(*id);
        return true;
    }
    void leave() { way_down_.pop_back(); }

private:
    bool stop(const std::string& bound)
    {
        stopped_ = true;
        warn(bound);
        return false;
    }
    void warn(const std::string& bound)
    {
        if (warned_) return;
        warned_ = true;
        logger().warning("{} {} went no further than {}: the answer holds what was found until then", what_, start_,
                         bound);
    }

    std::string_view what_;
    std::string start_;
    const WalkLimits& limits_;
    steady_clock::time_point deadline_;
    std::size_t entries_ = 0;
    std::vector<FolderId> way_down_;
    bool stopped_ = false;
    bool warned_ = false;
};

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
std::vector<std::string> subfolder_names(Walk& walk, const std::string& folder)
{
    std::vector<std::string> names;
    if (folder.empty()) return names;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator() && walk.take_entry(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
    }
    return names;
}

// Adds the sizes of the regular files below `folder`, which the walk has
// entered. Links to files count their target; links to folders are not
// followed.
void add_sizes(Walk& walk, const fs::path& folder, std::int64_t& total)
{
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator() && walk.take_entry(); it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const auto size = it->file_size(entry_ec);
            if (!entry_ec) total += static_cast<std::int64_t>(size);
            continue;
        }
        if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec) || !walk.enter(it->path())) continue;
        add_sizes(walk, it->path(), total);
        walk.leave();
    }
}

bool has_wildcard(std::string_view part)
{
    return part.find_first_of("*?[") != std::string_view::npos;
}

// One component of a pattern and the separators written after it (none
// only for the last).
struct GlobPart {
    std::string text;
    std::string separators;
};

std::vector<GlobPart> glob_parts(const std::string& pattern)
{
    std::vector<GlobPart> parts;
    std::size_t begin = pattern.find_first_not_of('/');
    while (begin != std::string::npos) {
        const std::size_t end = pattern.find('/', begin);
        const std::size_t next = end == std::string::npos ? end : pattern.find_first_not_of('/', end);
        parts.push_back({pattern.substr(begin, end - begin),
                         end == std::string::npos ? std::string() : pattern.substr(end, next - end)});
        begin = next;
    }
    return parts;
}

// Matches the pattern depth first, one part per folder level: literal parts
// are checked, parts with wildcards are matched against the folder's
// entries (which never include "." and "..").
class Glob {
public:
    Glob(Walk& walk, std::vector<GlobPart> parts) : walk_(walk), parts_(std::move(parts)) {}

    // `base` is a folder the walk has entered, written as the pattern wrote
    // it with its separators; empty for the working folder.
    void match(const std::string& base, std::size_t index)
    {
        const GlobPart& part = parts_[index];
        // A literal part is one look-up, bounded by the pattern's own length.
        if (!has_wildcard(part.text)) {
            const std::string path = base + part.text;
            std::error_code ec;
            // A dangling link is a name all the same, unless a folder is
            // wanted.
            const auto status = part.separators.empty() ? fs::symlink_status(path, ec) : fs::status(path, ec);
            if (fs::exists(status)) take(path, index, fs::is_directory(status), true);
            return;
        }
        std::error_code ec;
        fs::directory_iterator it(base.empty() ? fs::path(".") : fs::path(base), ec);
        // An unreadable folder simply matches nothing.
        for (; !ec && it != fs::directory_iterator() && walk_.take_entry(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (::fnmatch(part.text.c_str(), name.c_str(), FNM_PERIOD | FNM_NOESCAPE) != 0) continue;
            std::error_code type_ec;
            take(base + name, index, it->is_directory(type_ec), false);
        }
    }

    std::vector<std::string>& found() { return found_; }

private:
    void take(std::string path, std::size_t index, bool folder, bool named)
    {
        const GlobPart& part = parts_[index];
        // A part followed by a separator must name a folder.
        if (!part.separators.empty() && !folder) return;
        path += part.separators;
        if (index + 1 == parts_.size()) {
            found_.push_back(std::move(path));
            return;
        }
        if (!walk_.enter(path, named)) return;
        match(path, index + 1);
        walk_.leave();
    }

    Walk& walk_;
    const std::vector<GlobPart> parts_;
    std::vector<std::string> found_;
};

}  // namespace

std::int64_t get_path_size(const fs::path& path, const WalkLimits& limits)
{
    Walk walk("Sizing", path.string(), limits);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return -1;
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(path, ec);
        return ec ? -1 : static_cast<std::int64_t>(size);
    }
    std::int64_t total = 0;
    if (!fs::is_directory(status) || !walk.enter(path)) return total;
    add_sizes(walk, path, total);
    return total;
}

std::vector<std::string> glob_paths(const std::string& pattern, const WalkLimits& limits)
{
    if (pattern.empty()) return {};
    Walk walk("Matching", pattern, limits);
    const std::string start = pattern.starts_with('/') ? "/" : "";
    std::vector<GlobPart> parts = glob_parts(pattern);
    if (parts.empty()) return {start};
    if (!walk.enter(start.empty() ? "." : start)) return {};
    Glob glob(walk, std::move(parts));
    glob.match(start, 0);
    return std::move(glob.found());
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

Map get_completion_paths(Map args, const WalkLimits& limits)
{
    const std::string text = args.at("completion_text").as_string();
    const bool show_hidden = args.at("show_hidden_files").as_bool();
    List paths;
    // A NUL would cut the path short at the system call: list nothing.
    if (text.find('\0') == std::string::npos) {
        const auto [folder, last] = split_typed_path(text);
        Walk walk("Completing", text, limits);
        std::vector<std::string> matches;
        for (auto& name : subfolder_names(walk, folder)) {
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
