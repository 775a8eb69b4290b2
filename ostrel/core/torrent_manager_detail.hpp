// What the torrent manager's source files share and nothing else includes:
// the records of adds and prefetches under way, the engine add flags and
// small helpers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace torrent_manager_detail {

namespace lt = libtorrent;

const log::Logger& logger();

// The option's value; none when the map lacks it.
inline const Value& option_of(const Map& options, std::string_view key)
{
    static const Value none;
    const Value* value = options.find(Value(key));
    return value ? *value : none;
}

inline constexpr lt::torrent_flags_t LT_DEFAULT_ADD_TORRENT_FLAGS = lt::torrent_flags::paused |
                                                                    lt::torrent_flags::auto_managed |
                                                                    lt::torrent_flags::update_subscribe |
                                                                    lt::torrent_flags::apply_ip_filter;

// Every torrent enters the engine paused and not auto-managed; the Torrent
// object applies the options afterwards.
inline lt::torrent_flags_t torrent_add_flags(const Map& options)
{
    lt::torrent_flags_t flags =
        (LT_DEFAULT_ADD_TORRENT_FLAGS | lt::torrent_flags::duplicate_is_error) & ~lt::torrent_flags::auto_managed;
    if (option_of(options, "seed_mode") == Value(true)) flags |= lt::torrent_flags::seed_mode;
    if (option_of(options, "super_seeding") == Value(true)) flags |= lt::torrent_flags::super_seeding;
    return flags;
}

// A prefetch runs at once but never uploads or writes piece data.
inline constexpr lt::torrent_flags_t PREFETCH_ADD_FLAGS =
    (LT_DEFAULT_ADD_TORRENT_FLAGS | lt::torrent_flags::duplicate_is_error | lt::torrent_flags::upload_mode) &
    ~lt::torrent_flags::auto_managed & ~lt::torrent_flags::paused;

}  // namespace torrent_manager_detail

// An add under way: what the torrent object is made from once the engine
// has the torrent.
struct TorrentManager::LoadingAdd {
    Pending<std::string> result;
    Map options;
    std::optional<TorrentState> state;
    std::string filename;
    std::string magnet;
    std::optional<std::string> resume_data;
    std::optional<std::string> filedump;
    bool save_state = true;
};

struct TorrentManager::Prepared {
    std::string torrent_id;
    libtorrent::add_torrent_params params;
    LoadingAdd add;
};

struct TorrentManager::Prefetch {
    libtorrent::torrent_handle handle;
    // The first caller's result, then those who asked while it ran.
    Pending<PrefetchResult> result;
    std::vector<Pending<PrefetchResult>> waiting;
    DelayedCall timeout;
    // The prefetch's own save folder: removing the torrent with its data
    // can then touch nothing else.
    std::filesystem::path folder;
};

}  // namespace ostrel::core
