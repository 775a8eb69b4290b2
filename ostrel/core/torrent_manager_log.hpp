// The one logger of the torrent manager and the classes it is made of (the
// table, the state store, the prefetcher, the alert handlers, the state
// files): log levels set for "ostrel.core.torrentmanager" reach them all.
#pragma once

#include "ostrel/log/log.hpp"

namespace ostrel::core {

const log::Logger& torrent_manager_logger();

}  // namespace ostrel::core
