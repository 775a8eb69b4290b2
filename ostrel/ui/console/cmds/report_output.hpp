// The texts the reporting commands write (info, status, cache, config,
// manage), built from the daemon's answers. Kept apart from the commands so
// that the layout can be checked without a daemon. Every text from the
// daemon (names, paths, tracker messages, client names, values) is escaped
// before it goes into the colour markup.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::console {

// The torrent status keys info asks for.
inline constexpr std::array<std::string_view, 37> STATUS_KEYS = {
    "state",
    "download_location",
    "tracker_host",
    "tracker_status",
    "next_announce",
    "name",
    "total_size",
    "progress",
    "num_seeds",
    "total_seeds",
    "num_peers",
    "total_peers",
    "eta",
    "download_payload_rate",
    "upload_payload_rate",
    "ratio",
    "distributed_copies",
    "num_pieces",
    "piece_length",
    "total_done",
    "files",
    "file_priorities",
    "file_progress",
    "peers",
    "is_seed",
    "is_finished",
    "active_time",
    "seeding_time",
    "time_since_transfer",
    "last_seen_complete",
    "seed_rank",
    "all_time_download",
    "total_uploaded",
    "total_payload_download",
    "total_payload_upload",
    "time_added",
    "label",
};

// "Active" and the eight torrent states, as info's --state takes them.
inline constexpr std::array<std::string_view, 9> STATES = {
    "Active",
    torrent_state::ALLOCATING,
    torrent_state::CHECKING,
    torrent_state::DOWNLOADING,
    torrent_state::SEEDING,
    torrent_state::PAUSED,
    torrent_state::ERROR,
    torrent_state::QUEUED,
    torrent_state::MOVING,
};

// The width bars and columns of info are laid out for.
inline constexpr int INFO_LINE_WIDTH = 80;

// `--state` as typed, capitalized; nothing when it names no state.
std::optional<std::string> state_from_text(std::string_view text);

// The torrents of a get_torrents_status answer ordered by one status key
// (stable; torrents lacking the key first).
std::vector<std::pair<std::string, Map>> sort_torrents(const Map& torrents, std::string_view key, bool reverse);

// Info's two-line form. In interactive mode an id that would overflow the
// line is shortened.
std::vector<std::string> info_short_lines(std::string_view torrent_id, const Map& status, bool interactive);
// Info's long form, the file and peer lists included when `detailed`.
std::vector<std::string> info_long_lines(std::string_view torrent_id, const Map& status, bool detailed);
// One line per file, folders on lines of their own above their files.
std::vector<std::string> file_list_lines(const Map& status);
// The peers as one text, one line per peer; "    None" without peers.
std::string peer_list_text(const List& peers);

// The session totals of status.
std::vector<std::string> session_status_lines(const Map& session, bool raw);
// Torrent counts per state; `states` is the get_torrents_status answer.
std::vector<std::string> torrent_count_lines(const Map& torrents);

// The disk cache statistics, one line per key in sorted order.
std::vector<std::string> cache_lines(const Map& status);

// The markup colour of a configuration value by its type
// ("{!white,black,bold!}" for none).
std::string_view color_of_value(const Value& value);

// The daemon configuration keys among `keys`, one coloured entry each,
// as one text (maps printed over several lines).
std::string config_text(const Map& config, std::span<const std::string> keys);

// The options of one torrent as manage shows them.
std::vector<std::string> manage_lines(std::string_view torrent_id, const Map& status);

}  // namespace ostrel::console
