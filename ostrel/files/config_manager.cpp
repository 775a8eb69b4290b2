/*
 * Keeps the process's single ConfigManager, which chooses the configuration directory and caches
 * one shared Config per file name. open looks a name up, and otherwise builds a Config on the
 * current directory, which get_config_dir settles on first use. set_config_dir first checks the
 * new directory. It then saves each cached Config and empties the cache, so later opens read from
 * the new place, and finally applies that directory's logging levels.
 */
#include "ostrel/files/config_manager.hpp"

#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/logging_setup.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.files.config_manager");

// Absolute, without "." or ".." parts and without a trailing separator.
fs::path clean_absolute(std::string_view directory)
{
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(directory), ec);
    if (ec) path = fs::path(directory);
    path = path.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty file name: cwd /srv and
    // "conf/./x/../" give /srv/conf/, which is trimmed to /srv/conf. "/" has no relative part and
    // stays as it is.
    if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    return path;
}

}  // namespace

ConfigManager& ConfigManager::instance()
{
    // Never destroyed: Configs may still be held by statics at exit.
    static ConfigManager* manager = new ConfigManager();
    return *manager;
}

std::shared_ptr<Config> ConfigManager::open(std::string_view filename, const Map& defaults, std::int64_t file_version)
{
    logger().debug("Getting config: {}", filename);
    // The transparent std::less<> comparator lets the string_view be looked up without building a
    // std::string.
    if (auto it = configs_.find(filename); it != configs_.end()) return it->second;
    auto config = std::make_shared<Config>(std::string(filename), defaults, get_config_dir(), file_version);
    configs_.emplace(std::string(filename), config);
    return config;
}

bool ConfigManager::set_config_dir(std::string_view directory)
{
    if (directory.empty()) return false;
    const fs::path path = clean_absolute(directory);
    logger().info("Setting config directory to: {}", path.string());
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec)) && !create_private_directories(path, ec)) {
        logger().error("Unable to make config directory: {}: {}", ec.message(), path.string());
        return false;
    }
    // Also reached when the path already existed, so a regular file of that name is refused here
    // and config_dir_ stays unchanged.
    if (!fs::is_directory(path, ec)) {
        logger().error("Config directory needs to be a directory!");
        return false;
    }
    config_dir_ = path;
    // Holders of the open objects keep them; the next open of a name reads
    // it from the new directory.
    for (const auto& [name, config] : configs_) config->save();
    configs_.clear();
    log::tweak_logging_levels(path);
    return true;
}

fs::path ConfigManager::get_config_dir(std::string_view filename)
{
    if (!config_dir_) config_dir_ = get_default_config_dir();
    return filename.empty() ? *config_dir_ : *config_dir_ / filename;
}

std::shared_ptr<Config> config_manager(std::string_view filename, const Map& defaults, std::int64_t file_version)
{
    return ConfigManager::instance().open(filename, defaults, file_version);
}

}  // namespace ostrel
