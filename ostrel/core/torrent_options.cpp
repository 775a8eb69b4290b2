#include "ostrel/core/torrent_options.hpp"

#include <algorithm>

#include "ostrel/files/config.hpp"

namespace ostrel::core {

namespace {

// Indexed by libtorrent's torrent_status::state_t values.
constexpr std::array<std::string_view, 8> ENGINE_STATE_NAMES{
    "queued_for_checking", "checking_files",       "downloading_metadata", "downloading", "finished", "seeding",
    "allocating",          "checking_resume_data",
};

}  // namespace

bool is_torrent_option(std::string_view key)
{
    return std::ranges::any_of(TORRENT_OPTION_KEYS, [&](const auto& option) { return option.key == key; });
}

TorrentOptions::TorrentOptions(const Config& config)
{
    reserve(TORRENT_OPTION_KEYS.size());
    for (const auto& option : TORRENT_OPTION_KEYS)
        if (!option.conf_key.empty()) set(Value(option.key), config.get(option.conf_key));
    set("file_priorities", List{});
    set("mapped_files", Map{});
    set("name", "");
    set("owner", "");
    set("seed_mode", false);
}

TorrentOptions::TorrentOptions(const Config& config, const Map& overrides) : TorrentOptions(config)
{
    for (const auto& [key, value] : overrides)
        if (key.is_string() && is_torrent_option(key.as_string())) set(key, value);
}

std::string_view engine_state_name(int state)
{
    if (state < 0 || state >= static_cast<int>(ENGINE_STATE_NAMES.size())) return "unknown";
    return ENGINE_STATE_NAMES[static_cast<std::size_t>(state)];
}

std::string_view torrent_state_name(int state)
{
    const std::string_view engine = engine_state_name(state);
    for (const auto& entry : LT_TORRENT_STATE_MAP)
        if (entry.engine_name == engine) return entry.state;
    return engine;
}

}  // namespace ostrel::core
