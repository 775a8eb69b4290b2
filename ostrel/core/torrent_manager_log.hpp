// The name of the one logger of the torrent manager and the classes it is made of (the
// table, the state store, the prefetcher, the alert handlers, the state
// files): log levels set for "ostrel.core.torrent_manager" reach them all.
#pragma once

#include <string_view>

#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace torrent_manager_log {
// Each of those files defines its `logger()` with this name.
inline constexpr std::string_view LOGGER_NAME = "ostrel.core.torrent_manager";
}  // namespace torrent_manager_log

}  // namespace ostrel::core
