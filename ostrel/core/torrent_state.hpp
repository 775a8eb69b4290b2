// The saved record of every torrent the torrent manager keeps
// (torrents.state) and its codec. The files of the state folder are in
// torrent_state_files.hpp.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel::core {

// The version written into torrents.state. A reader takes every version up
// to its own; raise it only for a change an older reader would misread
// (adding a field is not one: older readers ignore unknown fields and
// newer ones fill missing fields with their defaults).
inline constexpr int STATE_FORMAT_VERSION = 1;

// The number of fields of TorrentState.
inline constexpr std::size_t TORRENT_STATE_FIELD_COUNT = 26;

// The saved record of one torrent, enough to add it again at start-up.
// Field order and defaults are those of the file; a field an older file
// lacks takes the default given here.
struct TorrentState {
    std::string torrent_id;
    std::string filename;
    // Tracker maps, each with at least "url" and "tier".
    List trackers;
    std::string storage_mode = "sparse";
    bool paused = false;
    std::string save_path;
    int max_connections = -1;
    int max_upload_slots = -1;
    double max_upload_speed = -1.0;
    double max_download_speed = -1.0;
    bool prioritize_first_last = false;
    bool sequential_download = false;
    std::vector<int> file_priorities;
    // The engine's queue position; none in records that never had one.
    std::optional<int> queue;
    bool auto_managed = true;
    bool is_finished = false;
    double stop_ratio = 2.0;
    bool stop_at_ratio = false;
    bool remove_at_ratio = false;
    bool move_completed = false;
    std::string move_completed_path;
    std::string magnet;
    std::string owner;
    bool shared = false;
    bool super_seeding = false;
    std::string name;

    friend bool operator==(const TorrentState&, const TorrentState&) = default;
};

// The names of TorrentState's fields, in file order.
const std::vector<std::string_view>& torrent_state_field_names();

struct TorrentManagerState {
    std::vector<TorrentState> torrents;

    friend bool operator==(const TorrentManagerState&, const TorrentManagerState&) = default;
};

// The names of the fields a saved record held, each once, unknown ones
// included. Ten thousand records are read at a start, and again when a
// stop checks what it wrote: the fields of TorrentState are kept as bits
// rather than as names.
class RecordFields {
public:
    // The field of TorrentState at `index` of torrent_state_field_names().
    void add_known(std::size_t index) { known_.set(index); }
    void add_other(std::string_view name);
    bool contains(std::string_view name) const;
    std::size_t size() const { return known_.count() + others_.size(); }
    // Exactly the fields of TorrentState: as this daemon writes a record.
    bool current() const { return known_.all() && others_.empty(); }

    friend bool operator==(const RecordFields&, const RecordFields&) = default;

private:
    std::bitset<TORRENT_STATE_FIELD_COUNT> known_;
    // Sorted.
    std::vector<std::string> others_;
};

// A record as a file held it: the fields it named (unknown ones included),
// and the record with every field it lacked at its default. fixup_state
// decides from the names whether the file came from another version.
struct SavedTorrentState {
    TorrentState state;
    RecordFields fields;

    friend bool operator==(const SavedTorrentState&, const SavedTorrentState&) = default;
};
using SavedState = std::vector<SavedTorrentState>;

// Why bytes could not be read as a state file.
class StateFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of torrents.state. Throws StateFormatError for a value the
// file could not hold exactly (nesting too deep in a tracker map).
std::string encode_state(const TorrentManagerState& state);
// The same bytes, checked to read back as `state` (each record with every
// field, in order) so that a fault of the encoder can never replace a good
// file by one that loses torrents at the next start. Throws
// StateFormatError when they do not.
std::string encode_checked_state(const TorrentManagerState& state);
// Throws StateFormatError naming what is wrong; nothing is returned in part.
SavedState decode_state(std::string_view bytes);
// What a state's records hold, in order, as SHA-256: two states with the
// same digest encode to the same bytes of torrents.state. Lets a save tell
// that the file already holds a state without keeping that state around.
using StateDigest = std::array<unsigned char, 32>;
StateDigest state_digest(const std::vector<TorrentState>& records);

// The records with the fields they held; the defaults fill the rest.
TorrentManagerState state_of(const SavedState& saved);
TorrentManagerState state_of(SavedState&& saved);

}  // namespace ostrel::core
