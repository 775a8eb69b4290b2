// Setting up the root log of a process and adjusting logger levels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <source_location>
#include <string_view>

#include "ostrel/log/log.hpp"

namespace ostrel::log {

// Sets up the root log at the named level. With a log file: size-rotated
// (appending, five old files) when `rotation_size` is non-zero, else emptied
// first under file mode "w" or appended to under "a". Without one, or when
// the log file's folder does not exist, lines go to `output`.
// A handler is added only when none is there yet, or when one of another
// kind is (so that calling this twice the same way does not double lines).
// Throws std::system_error when the log file cannot be opened otherwise.
void setup_logger(std::string_view level = "error", const std::filesystem::path& log_file = {},
                  std::string_view file_mode = "w", std::uint64_t rotation_size = 0, std::ostream& output = std::cout);

// Sets the level of the named logger (the root log for ""); unknown level
// names mean error.
void set_logger_level(std::string_view level, std::string_view logger_name = {});

// Applies "logger.name:level" lines of logging.conf in `config_dir` when
// there is such a file; malformed lines are skipped.
void tweak_logging_levels(const std::filesystem::path& config_dir);
// The same for the process's configuration directory.
void tweak_logging_levels();

// For plugins of the older interface: the logger "ostrel.plugin.<name>"
// (or `name` itself when it already names a logger under
// "ostrel.plugins."), after a deprecation warning pointing at the caller.
Logger& get_plugin_logger(std::string_view name, std::source_location caller = std::source_location::current());

}  // namespace ostrel::log
