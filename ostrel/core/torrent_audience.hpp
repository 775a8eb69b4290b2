// Who may see a torrent: the sessions of its owner, every session when it
// is shared, and administrators (the in-process client of standalone mode
// is one). The torrent lists, the methods that take torrent ids and the
// torrent events all follow it.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/wire/constants.hpp"

namespace ostrel::core {

struct TorrentAudience {
    std::string owner;
    bool shared = false;

    bool admits(std::string_view username, int auth_level) const
    {
        return auth_level >= AUTH_LEVEL_ADMIN || shared || (!owner.empty() && username == owner);
    }
};

}  // namespace ostrel::core
