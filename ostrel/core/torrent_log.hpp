// The one logger of Torrent, whose parts lie in several files (torrent.cpp,
// torrent_option_setters.cpp, torrent_actions.cpp): log levels set for
// "ostrel.core.torrent" reach them all.
#pragma once

#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace torrent_log {
inline OSTREL_LOGGER("ostrel.core.torrent");
}

}  // namespace ostrel::core
