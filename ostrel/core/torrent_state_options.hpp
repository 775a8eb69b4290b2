// The options a saved torrent record keeps: one table of record field <->
// option key with its conversion, read one way when the record is made
// from a torrent's options and the other when the saved torrent is added
// again.
#pragma once

#include <array>
#include <string_view>

#include "ostrel/core/torrent_state.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

struct TorrentStateOption {
    std::string_view option;
    // The option's value as the record gives it.
    Value (*to_option)(const TorrentState& state);
    // Takes the option's value into the record; a value of another kind
    // leaves the field as it is. Null where the record takes the field
    // from the engine instead (the storage mode, the pause), which need
    // not match the options the torrent was added with.
    void (*from_option)(TorrentState& state, const Value& value);
};

extern const std::array<TorrentStateOption, 20> TORRENT_STATE_OPTIONS;

// The add options a saved record stands for, over fresh defaults.
Map options_of(const TorrentState& state);
// Fills the record's option fields from a torrent's options.
void take_options(TorrentState& state, const Map& options);

}  // namespace ostrel::core
