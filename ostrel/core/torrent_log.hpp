// The name of the one logger of Torrent, whose parts lie in several files (torrent.cpp,
// torrent_option_setters.cpp, torrent_actions.cpp): log levels set for
// "ostrel.core.torrent" reach them all.
#pragma once

#include <string_view>

#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace torrent_log {
// Each of those files defines its `logger()` with this name.
inline constexpr std::string_view LOGGER_NAME = "ostrel.core.torrent";
}  // namespace torrent_log

}  // namespace ostrel::core
