// The config manager: one per process. It owns the choice of the
// configuration directory and hands out one shared Config per file name in
// it, so that every part of a process that opens "core.conf" sees the same
// values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/files/config.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

class ConfigManager {
public:
    // The manager of this process.
    static ConfigManager& instance();

    // The shared Config of that file name in the configuration directory,
    // created on first use with these defaults and this file version; later
    // calls answer the same object whatever defaults they pass.
    std::shared_ptr<Config> open(std::string_view filename, const Map& defaults = {}, std::int64_t file_version = 1);

    // Makes `directory` (made absolute, created with mode 0700 when missing)
    // the configuration directory; open Configs are saved and forgotten, and
    // the new directory's logging.conf is applied. False, with the directory
    // unchanged, when it cannot be used.
    bool set_config_dir(std::string_view directory);
    // The configuration directory (the default one unless set), or that
    // directory joined with `filename`.
    std::filesystem::path get_config_dir(std::string_view filename = {});

private:
    std::optional<std::filesystem::path> config_dir_;
    std::map<std::string, std::shared_ptr<Config>, std::less<>> configs_;
};

// The process's shared Config for that file name (ConfigManager::open).
std::shared_ptr<Config> config_manager(std::string_view filename, const Map& defaults = {},
                                       std::int64_t file_version = 1);

}  // namespace ostrel
