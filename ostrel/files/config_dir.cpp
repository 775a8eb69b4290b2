/*
 * Finds and creates the process's configuration directory. The default is "ostrel" under
 * $XDG_CONFIG_HOME, or under ~/.config. The home comes from $HOME, or else from the password
 * database. create_private_directories makes the directory and its missing parents, parents first.
 * set_config_dir and get_config_dir only forward to the process's ConfigManager, which falls back
 * on get_default_config_dir when no directory was set.
 */
#include "ostrel/files/config_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ostrel/files/config_manager.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.files.config_dir");

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string home_dir()
{
    if (auto home = env("HOME"); !home.empty()) return home;
    // A 16384-byte buffer holds the entry's strings. When getpwuid_r fails (also when those
    // strings do not fit) or finds no entry, the result is empty and the caller reports
    // no_such_file_or_directory.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or relative (the
// XDG Base Directory specification ignores relative paths).
fs::path xdg_config_home(std::error_code& ec)
{
    const fs::path configured = env("XDG_CONFIG_HOME");
    if (configured.is_absolute()) return configured;
    const std::string home = home_dir();
    if (home.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    return fs::path(home) / ".config";
}

}  // namespace

bool create_private_directories(const fs::path& directory, std::error_code& ec)
{
    ec.clear();
    if (fs::is_directory(directory, ec)) return true;
    ec.clear();
    const fs::path parent = directory.parent_path();
    // The parent != directory test stops the recursion at the root, whose parent is itself.
    if (!parent.empty() && parent != directory && !fs::exists(fs::status(parent, ec))) {
        if (!create_private_directories(parent, ec)) return false;
    }
    // EEXIST is accepted because something may create the folder between the checks; the
    // is_directory check below then rejects a file of that name.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::system_category());
        return false;
    }
    if (!fs::is_directory(directory, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

bool set_config_dir(const std::string& directory)
{
    return ConfigManager::instance().set_config_dir(directory);
}

fs::path get_config_dir(std::string_view filename)
{
    return ConfigManager::instance().get_config_dir(filename);
}

fs::path get_default_config_dir(std::string_view filename)
{
    std::error_code ec;
    // With XDG_CONFIG_HOME unset and HOME=/home/u, dir is /home/u/.config/ostrel, and "core.conf"
    // gives /home/u/.config/ostrel/core.conf.
    const fs::path dir = xdg_config_home(ec) / "ostrel";
    if (ec || !create_private_directories(dir, ec)) {
        logger().error("Unable to use default config directory, exiting... ({})", ec.message());
        std::exit(1);
    }
    return filename.empty() ? dir : dir / filename;
}

}  // namespace ostrel
