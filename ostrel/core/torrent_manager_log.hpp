// The one logger of the torrent manager and the classes it is made of (the
// table, the state store, the prefetcher, the alert handlers, the state
// files): log levels set for "ostrel.core.torrent_manager" reach them all.
#pragma once

#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace torrent_manager_log {
inline OSTREL_LOGGER("ostrel.core.torrent_manager");
}

}  // namespace ostrel::core
