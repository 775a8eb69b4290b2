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

// A torrent enters the engine paused and not auto-managed; the Torrent
// object applies the options afterwards (a saved torrent may start as saved
// instead, below).
inline libtorrent::torrent_flags_t torrent_add_flags(const Map& options)
{
    namespace flags = libtorrent::torrent_flags;
    libtorrent::torrent_flags_t out = (LT_DEFAULT_ADD_TORRENT_FLAGS | flags::duplicate_is_error) & ~flags::auto_managed;
    if (option_of(options, "seed_mode") == Value(true)) out |= flags::seed_mode;
    if (option_of(options, "super_seeding") == Value(true)) out |= flags::super_seeding;
    return out;
}

// Whether a saved torrent whose folder is known to be safe enters the engine
// as the Torrent's resume would leave it, with saved_torrent_add_flags,
// rather than paused and resumed once its object is made: that saves two
// calls to the engine's thread and a resumed alert per torrent of a start.
// Not one left paused, nor one whose resume first asks the engine how far
// it got (stop at ratio).
inline bool starts_as_saved(const Map& options)
{
    return option_of(options, "add_paused") != Value(true) && option_of(options, "stop_at_ratio") != Value(true);
}

// Running, and auto-managed when its options say so.
inline libtorrent::torrent_flags_t saved_torrent_add_flags(const Map& options)
{
    namespace flags = libtorrent::torrent_flags;
    libtorrent::torrent_flags_t out = torrent_add_flags(options) & ~flags::paused;
    if (option_of(options, "auto_managed") == Value(true)) out |= flags::auto_managed;
    return out;
}

// A prefetch runs at once but never uploads or writes piece data.
inline constexpr libtorrent::torrent_flags_t PREFETCH_ADD_FLAGS =
    (LT_DEFAULT_ADD_TORRENT_FLAGS | libtorrent::torrent_flags::duplicate_is_error |
     libtorrent::torrent_flags::upload_mode) &
    ~libtorrent::torrent_flags::auto_managed & ~libtorrent::torrent_flags::paused;

}  // namespace ostrel::core
