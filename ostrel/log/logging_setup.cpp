/*
 * Sets where the process's log lines go and at what level, and changes the levels of single
 * loggers by name or from a logging.conf file. setup_logger builds a console or file handler and
 * puts it on the shared handler list only when that list is empty or holds a handler of another
 * kind. It then sets the root level. tweak_logging_levels sends each accepted line of the file
 * through set_logger_level.
 */
#include "ostrel/log/logging_setup.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log_handlers.hpp"
#include "ostrel/text/strip.hpp"

namespace ostrel::log {

namespace {

constexpr int ROTATED_FILES_KEPT = 5;

OSTREL_LOGGER("ostrel.log.logging_setup");

std::shared_ptr<Handler> file_handler(const std::filesystem::path& log_file, std::string_view file_mode,
                                      std::uint64_t rotation_size)
{
    // A non-zero rotation size wins over file_mode, which the rotating handler never receives.
    if (rotation_size > 0) return std::make_shared<RotatingFileHandler>(log_file, rotation_size, ROTATED_FILES_KEPT);
    return std::make_shared<FileHandler>(log_file,
                                         file_mode == "w" ? FileHandler::Mode::truncate : FileHandler::Mode::append);
}

// An empty handler list gives false, so setup_logger tests has_handlers first.
bool another_kind_present(const Handler& handler)
{
    for (const auto& existing : handlers())
        if (existing->kind() != handler.kind()) return true;
    return false;
}

}  // namespace

void setup_logger(std::string_view level, const std::filesystem::path& log_file, std::string_view file_mode,
                  std::uint64_t rotation_size, std::ostream& output)
{
    static std::once_flag first_setup;
    // Runs widen_names_from_now on the first call only, even when calls come again or from several
    // threads.
    std::call_once(first_setup, widen_names_from_now);

    std::shared_ptr<Handler> handler;
    bool folder_missing = false;
    if (log_file.empty()) {
        handler = std::make_shared<ConsoleHandler>(output);
    } else {
        try {
            handler = file_handler(log_file, file_mode, rotation_size);
        } catch (const std::system_error& e) {
            // Only a missing folder falls back; any other failure to open
            // the log file ends the start-up.
            if (e.code() != std::errc::no_such_file_or_directory) throw;
            folder_missing = true;
            handler = std::make_shared<ConsoleHandler>(output);
        }
    }

    // Example: calling twice with no log file leaves one console handler. A file call after a
    // console call adds the file handler beside it.
    if (!has_handlers() || another_kind_present(*handler)) add_handler(handler);
    root().set_level(level_from_name(level));

    // Logged only after the console fallback is installed and the level set, so the message
    // reaches `output`.
    if (folder_missing) logger().error("Unable to write to log file `{}`", log_file.string());
}

void set_logger_level(std::string_view level, std::string_view logger_name)
{
    get_logger(logger_name).set_level(level_from_name(level));
}

void tweak_logging_levels(const std::filesystem::path& config_dir)
{
    const auto path = config_dir / "logging.conf";
    std::ifstream file(path);
    if (!file) return;
    logger().warning("logging.conf found! tweaking logging levels from {}", path.string());

    for (std::string raw; std::getline(file, raw);) {
        const std::string_view line = strip_blanks(raw);
        if (line.starts_with('#')) continue;
        const auto colon = line.find(':');
        // Lines with no colon or with two are skipped. Blanks around the colon stay, so "a.b :
        // debug" passes " debug" to is_level_name.
        if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view level = line.substr(colon + 1);
        if (!is_level_name(level)) continue;
        logger().warning("Setting logger \"{}\" to logging level \"{}\"", name, level);
        set_logger_level(level, name);
    }
}

void tweak_logging_levels()
{
    tweak_logging_levels(get_config_dir());
}

Logger& get_plugin_logger(std::string_view name, std::source_location caller)
{
    // The test matches "ostrel.plugins." anywhere in `name`, not only at its start; "foo" becomes
    // "ostrel.plugin.foo".
    Logger& plugin_logger = name.find("ostrel.plugins.") != std::string_view::npos
                                ? get_logger(name)
                                : get_logger(fmt::format("ostrel.plugin.{}", name));
    // The warning carries `caller`, so it points at the plugin's call and not at this function.
    if (plugin_logger.enabled_for(WARNING))
        plugin_logger.emit(WARNING, caller,
                           "get_plugin_logger is deprecated: this style of logging will go away; a module "
                           "should create its own named logger with ostrel::log::get_logger");
    return plugin_logger;
}

}  // namespace ostrel::log
