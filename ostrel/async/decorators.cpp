/*
 * Logs deprecation warnings at warning level on the "ostrel.deprecation" logger.
 */
#include "ostrel/async/decorators.hpp"

#include <string>

#include "ostrel/log/log.hpp"

namespace ostrel {

void warn_deprecated(std::string_view function_name, const std::source_location& caller)
{
    // Passing `caller` on makes the record show the caller's position instead of this line.
    log::get_logger("ostrel.deprecation")
        .emit(log::WARNING, caller, "Call to deprecated function " + std::string(function_name) + ".");
}

}  // namespace ostrel
