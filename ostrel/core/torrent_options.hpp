// The records a Torrent is made from: its options, a forced error and the
// names of the engine's states.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::core {

// One torrent option and where its first value comes from: the core.conf
// key, or a fixed value when the key is empty.
struct TorrentOptionDefault {
    std::string_view key;
    std::string_view conf_key;
};

// Every option key, in the order the options map lists them. The last five
// have fixed first values (see TorrentOptions).
inline constexpr std::array<TorrentOptionDefault, 22> TORRENT_OPTION_KEYS{{
    {"add_paused", "add_paused"},
    {"auto_managed", "auto_managed"},
    {"download_location", "download_location"},
    {"max_connections", "max_connections_per_torrent"},
    {"max_download_speed", "max_download_speed_per_torrent"},
    {"max_upload_slots", "max_upload_slots_per_torrent"},
    {"max_upload_speed", "max_upload_speed_per_torrent"},
    {"move_completed", "move_completed"},
    {"move_completed_path", "move_completed_path"},
    {"pre_allocate_storage", "pre_allocate_storage"},
    {"prioritize_first_last_pieces", "prioritize_first_last_pieces"},
    {"remove_at_ratio", "remove_seed_at_ratio"},
    {"sequential_download", "sequential_download"},
    {"shared", "shared"},
    {"stop_at_ratio", "stop_seed_at_ratio"},
    {"stop_ratio", "stop_seed_ratio"},
    {"super_seeding", "super_seeding"},
    {"file_priorities", ""},
    {"mapped_files", ""},
    {"name", ""},
    {"owner", ""},
    {"seed_mode", ""},
}};

bool is_torrent_option(std::string_view key);

// The option's value in an options map; none when the map lacks it.
inline const Value& option_of(const Map& options, std::string_view key)
{
    static const Value none;
    const Value* value = options.find(Value(key));
    return value ? *value : none;
}

// Sees a given option value beside the option's default before it is
// taken; throws to refuse it.
using OptionCheck = void (*)(std::string_view key, const Value& value, const Value& default_value);

// Every key of TORRENT_OPTION_KEYS in that order: the value `given` holds
// under the key, else its default (the current core.conf value, none when
// core.conf lacks it; file_priorities [], mapped_files {}, name "", owner ""
// and seed_mode false). Other keys of `given` are left out. `check`, when
// set, sees each given option in the order of `given` first. Built in one
// pass, as the adds of thousands of torrents each build one.
Map torrent_options_from(const Config& config, const Map& given, OptionCheck check = nullptr);
// The same, taking `given` as it is when it holds every option key in
// that order (after the checks): the map is not made again.
Map torrent_options_from(const Config& config, Map&& given, OptionCheck check = nullptr);
// What torrent_options_from makes of `given` whatever core.conf holds: when
// `given` holds every option whose first value comes from core.conf, the
// others take their fixed first values. None when it lacks one of those.
// Needs no Config, so a worker thread may make the options of an add.
std::optional<Map> options_without_conf(const Map& given);

// A torrent's options as torrent_options_from makes them.
class TorrentOptions : public Map {
public:
    explicit TorrentOptions(const Config& config);
    // The options with the option keys of `overrides` stored over them;
    // other keys are left out.
    TorrentOptions(const Config& config, const Map& overrides);
};

// A torrent's options map, held in common by every torrent whose options
// are the same: the same keys in the same order with values of the same
// kinds. Thousands of torrents added alike then keep one map between them
// instead of one each. A change gives the torrent a map of its own (or
// joins one equal to the result); a map no other torrent holds is changed
// in place, so a reference to it stays valid as it did when each torrent
// owned its map. Maps may be shared across threads; a map is only written
// while a single holder has it.
class SharedOptions {
public:
    SharedOptions();
    explicit SharedOptions(Map&& options);
    // Copies the map only when no torrent holds an equal one.
    explicit SharedOptions(const Map& options);

    const Map& map() const { return *map_; }
    // The map as it is now, unchanged for as long as the caller holds it:
    // a change meanwhile goes to another map.
    std::shared_ptr<const Map> hold() const { return map_; }
    // The value under `key`; none when the map lacks it.
    const Value& operator[](std::string_view key) const { return option_of(*map_, key); }
    // Replaces the value of an existing key, else appends it.
    void set(Value key, Value value);
    // While on, a change always goes to a map of its own or joins an equal
    // one, never changing a map held by this alone in place: for a torrent
    // being made, which no reference to its options outlives. Otherwise
    // torrents made alike would each change their map in place into the
    // same options, one map each instead of one between them.
    void join_equal_maps(bool join) { join_ = join; }

private:
    std::shared_ptr<Map> map_;
    bool join_ = false;
};

// The options TorrentOptions(config, given) holds, shared as above: a
// torrent made from options an add made is given them without a copy
// whenever another torrent holds the same.
SharedOptions shared_torrent_options(const Config& config, const Map& given);

// An error the daemon put the torrent in (a failed storage move, rejected
// resume data), as opposed to one the engine reports.
struct TorrentError {
    std::string error_message;
    // The torrent was paused when the error was forced.
    bool was_paused = false;
    // Only a daemon restart may clear it.
    bool restart_to_resume = true;
};

struct EngineStateName {
    std::string_view engine_name;
    std::string_view state;
};

// Engine torrent state -> the daemon's state name.
inline constexpr std::array<EngineStateName, 8> LT_TORRENT_STATE_MAP{{
    {"queued_for_checking", torrent_state::CHECKING},
    {"checking_files", torrent_state::CHECKING},
    {"checking_resume_data", torrent_state::CHECKING},
    {"downloading_metadata", torrent_state::DOWNLOADING},
    {"downloading", torrent_state::DOWNLOADING},
    {"finished", torrent_state::SEEDING},
    {"seeding", torrent_state::SEEDING},
    {"allocating", torrent_state::ALLOCATING},
}};

// The engine's name of a torrent_status::state_t value ("checking_files",
// ...); "unknown" for a value the engine does not define.
std::string_view engine_state_name(int state);
// The daemon's state name of an engine state: through LT_TORRENT_STATE_MAP,
// else the engine's name itself.
std::string_view torrent_state_name(int state);

}  // namespace ostrel::core
