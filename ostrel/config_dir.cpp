/*
 * Keeps the process's configuration directory in a file-local optional that set_config_dir fills
 * with an absolute, created directory. Until it is set, get_config_dir falls back to an "ostrel"
 * directory that get_default_config_dir creates on every call.
 */
#include "ostrel/config_dir.hpp"

#include <cstdlib>
#include <optional>

namespace ostrel {

namespace {
std::optional<std::filesystem::path> chosen;
}

bool set_config_dir(const std::string& directory)
{
    if (directory.empty()) return false;
    std::error_code ec;
    auto path = std::filesystem::absolute(directory, ec);
    if (ec) return false;
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path)) return false;
    chosen = path;
    return true;
}

std::filesystem::path get_default_config_dir(std::string_view filename)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_CONFIG_HOME counts as unset; with HOME unset as well, the base is "/.config".
    std::filesystem::path base = xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(home ? home : "/") / ".config";
    auto dir = base / "ostrel";
    std::filesystem::create_directories(dir);
    return filename.empty() ? dir : dir / filename;
}

std::filesystem::path get_config_dir(std::string_view filename)
{
    if (!chosen) return get_default_config_dir(filename);
    return filename.empty() ? *chosen : *chosen / filename;
}

}  // namespace ostrel
