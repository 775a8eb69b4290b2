// Calls whose arguments may carry a tracker's passkey: torrent files,
// magnet URIs, tracker lists and torrent URLs. Neither the daemon nor the
// client logs their arguments.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace ostrel {

inline constexpr std::array<std::string_view, 7> PASSKEY_ARGUMENT_METHODS{
    "core.add_torrent_file",   "core.add_torrent_file_async",   "core.add_torrent_files",    "core.add_torrent_url",
    "core.add_torrent_magnet", "core.prefetch_magnet_metadata", "core.set_torrent_trackers",
};

inline bool carries_passkeys(std::string_view method)
{
    return std::ranges::find(PASSKEY_ARGUMENT_METHODS, method) != PASSKEY_ARGUMENT_METHODS.end();
}

}  // namespace ostrel
