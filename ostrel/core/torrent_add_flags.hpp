// The engine flags torrents enter the session with: those the daemon adds
// and those a metadata prefetch runs.
#pragma once

#include <libtorrent/torrent_flags.hpp>

#include "ostrel/core/torrent_options.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

inline constexpr libtorrent::torrent_flags_t LT_DEFAULT_ADD_TORRENT_FLAGS =
    libtorrent::torrent_flags::paused | libtorrent::torrent_flags::auto_managed |
    libtorrent::torrent_flags::update_subscribe | libtorrent::torrent_flags::apply_ip_filter;

// Every torrent enters the engine paused and not auto-managed; the Torrent
// object applies the options afterwards.
inline libtorrent::torrent_flags_t torrent_add_flags(const Map& options)
{
    namespace flags = libtorrent::torrent_flags;
    libtorrent::torrent_flags_t out = (LT_DEFAULT_ADD_TORRENT_FLAGS | flags::duplicate_is_error) & ~flags::auto_managed;
    if (option_of(options, "seed_mode") == Value(true)) out |= flags::seed_mode;
    if (option_of(options, "super_seeding") == Value(true)) out |= flags::super_seeding;
    return out;
}

// A prefetch runs at once but never uploads or writes piece data.
inline constexpr libtorrent::torrent_flags_t PREFETCH_ADD_FLAGS =
    (LT_DEFAULT_ADD_TORRENT_FLAGS | libtorrent::torrent_flags::duplicate_is_error |
     libtorrent::torrent_flags::upload_mode) &
    ~libtorrent::torrent_flags::auto_managed & ~libtorrent::torrent_flags::paused;

}  // namespace ostrel::core
