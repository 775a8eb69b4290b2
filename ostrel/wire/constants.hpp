// Constants shared by every process: torrent state names, auth levels, the
// layout of JSON configuration files and the pieces of a magnet URI.
#pragma once

#include <array>
#include <string_view>

namespace ostrel {

// The names of a torrent's states as the daemon reports them in "state".
namespace torrent_state {
inline constexpr std::string_view ALLOCATING = "Allocating";
inline constexpr std::string_view CHECKING = "Checking";
inline constexpr std::string_view DOWNLOADING = "Downloading";
inline constexpr std::string_view SEEDING = "Seeding";
inline constexpr std::string_view PAUSED = "Paused";
inline constexpr std::string_view ERROR = "Error";
inline constexpr std::string_view QUEUED = "Queued";
inline constexpr std::string_view MOVING = "Moving";
}  // namespace torrent_state

// The order is part of the contract: UIs build their state filters from it.
inline constexpr std::array<std::string_view, 8> TORRENT_STATE = {
    torrent_state::ALLOCATING, torrent_state::CHECKING, torrent_state::DOWNLOADING, torrent_state::SEEDING,
    torrent_state::PAUSED,     torrent_state::ERROR,    torrent_state::QUEUED,      torrent_state::MOVING,
};

inline constexpr int AUTH_LEVEL_NONE = 0;
inline constexpr int AUTH_LEVEL_READONLY = 1;
inline constexpr int AUTH_LEVEL_NORMAL = 5;
inline constexpr int AUTH_LEVEL_ADMIN = 10;
inline constexpr int AUTH_LEVEL_DEFAULT = AUTH_LEVEL_NORMAL;

// Configuration files are written with this indentation, keys sorted and
// non-ASCII characters written as themselves, so that they stay readable
// and diff well when edited by hand.
inline constexpr int JSON_INDENT = 4;

inline constexpr std::string_view MAGNET_SCHEME = "magnet:?";
inline constexpr std::string_view XT_BTIH_PARAM = "xt=urn:btih:";
inline constexpr std::string_view DN_PARAM = "dn=";
inline constexpr std::string_view TR_PARAM = "tr=";
inline constexpr std::string_view TR_TIER_PARAM = "tr.";
// A tracker with an explicit tier: the tier number, then the tracker up to
// the first blank.
inline constexpr std::string_view TR_TIER_REGEX = R"(^tr.(\d+)=(\S+))";

}  // namespace ostrel
