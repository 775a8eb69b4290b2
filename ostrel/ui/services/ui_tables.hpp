// Tables every interface shares. Texts are stored in English and
// translated by each display when it shows them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/constants.hpp"

namespace ostrel::ui {

struct TextEntry {
    std::string_view key;
    std::string_view text;
};

// Torrent state filter name → display text.
inline constexpr std::array<TextEntry, 9> STATE_TRANSLATION = {{
    {"All", "All"},
    {"Active", "Active"},
    {torrent_state::ALLOCATING, "Allocating"},
    {torrent_state::CHECKING, "Checking"},
    {torrent_state::DOWNLOADING, "Downloading"},
    {torrent_state::SEEDING, "Seeding"},
    {torrent_state::PAUSED, "Paused"},
    {torrent_state::QUEUED, "Queued"},
    {torrent_state::ERROR, "Error"},
}};

// The tracker status words the daemon sends, which displays translate.
inline constexpr std::array<std::string_view, 4> TRACKER_STATUS_TRANSLATION = {"Error", "Warning", "Announce OK",
                                                                               "Announce Sent"};

// Preference page key → title, in page order.
inline constexpr std::array<TextEntry, 10> PREFS_CATOG_TRANS = {{
    {"interface", "Interface"},
    {"downloads", "Downloads"},
    {"bandwidth", "Bandwidth"},
    {"queue", "Queue"},
    {"network", "Network"},
    {"proxy", "Proxy"},
    {"cache", "Cache"},
    {"other", "Other"},
    {"daemon", "Daemon"},
    {"plugins", "Plugins"},
}};

// File priority number (the index) → word.
inline constexpr std::array<std::string_view, 8> FILE_PRIORITY = {"Skip",   "Low",  "Low",  "Low",
                                                                  "Normal", "High", "High", "High"};

struct PriorityWord {
    std::string_view word;
    int priority;
};

// Word → the priority that setting a file to that word sends.
inline constexpr std::array<PriorityWord, 4> FILE_PRIORITY_BY_WORD = {{
    {"Skip", 0},
    {"Low", 1},
    {"Normal", 4},
    {"High", 7},
}};

// The word of a priority number; none outside 0..7.
std::optional<std::string_view> file_priority_word(std::int64_t priority);
// The priority a word sets; none for a word that is not one.
std::optional<int> file_priority_number(std::string_view word);

// The session status keys of the disk cache statistics, in display order;
// the cache views ask core.get_session_status for exactly these.
inline constexpr std::array<std::string_view, 8> DISK_CACHE_KEYS = {
    "disk.num_blocks_read", "disk.num_blocks_written", "disk.num_read_ops",       "disk.num_write_ops",
    "read_hit_ratio",       "write_hit_ratio",         "disk.disk_blocks_in_use", "disk.read_cache_blocks"};

// A torrent column: its key, its title and the torrent status keys it
// needs (one or two).
struct TorrentDataField {
    std::string_view key;
    std::string_view title;
    std::array<std::string_view, 2> needs;

    std::vector<std::string> status_keys() const;
    // The title as shown: translated, except "#".
    std::string display_title() const;
};

inline constexpr std::array<TorrentDataField, 46> TORRENT_DATA_FIELD = {{
    {"queue", "#", {"queue"}},
    {"name", "Name", {"state", "name"}},
    {"progress_state", "Progress", {"progress", "state"}},
    {"state", "State", {"state"}},
    {"progress", "Progress", {"progress"}},
    {"size", "Size", {"total_wanted"}},
    {"downloaded", "Downloaded", {"all_time_download"}},
    {"uploaded", "Uploaded", {"total_uploaded"}},
    {"remaining", "Remaining", {"total_remaining"}},
    {"ratio", "Ratio", {"ratio"}},
    {"download_speed", "Down Speed", {"download_payload_rate"}},
    {"upload_speed", "Up Speed", {"upload_payload_rate"}},
    {"max_download_speed", "Down Limit", {"max_download_speed"}},
    {"max_upload_speed", "Up Limit", {"max_upload_speed"}},
    {"max_connections", "Max Connections", {"max_connections"}},
    {"max_upload_slots", "Max Upload Slots", {"max_upload_slots"}},
    {"peers", "Peers", {"num_peers", "total_peers"}},
    {"seeds", "Seeds", {"num_seeds", "total_seeds"}},
    {"avail", "Avail", {"distributed_copies"}},
    {"seeds_peers_ratio", "Seeds:Peers", {"seeds_peers_ratio"}},
    {"time_added", "Added", {"time_added"}},
    {"tracker", "Tracker", {"tracker_host"}},
    {"download_location", "Download Folder", {"download_location"}},
    {"seeding_time", "Seeding Time", {"seeding_time"}},
    {"active_time", "Active Time", {"active_time"}},
    {"time_since_transfer", "Last Activity", {"time_since_transfer"}},
    {"finished_time", "Finished Time", {"finished_time"}},
    {"last_seen_complete", "Complete Seen", {"last_seen_complete"}},
    {"completed_time", "Completed", {"completed_time"}},
    {"eta", "ETA", {"eta"}},
    {"shared", "Shared", {"shared"}},
    {"prioritize_first_last", "Prioritize First/Last", {"prioritize_first_last"}},
    {"sequential_download", "Sequential Download", {"sequential_download"}},
    {"is_auto_managed", "Auto Managed", {"is_auto_managed"}},
    {"auto_managed", "Auto Managed", {"auto_managed"}},
    {"stop_at_ratio", "Stop At Ratio", {"stop_at_ratio"}},
    {"stop_ratio", "Stop Ratio", {"stop_ratio"}},
    {"remove_at_ratio", "Remove At Ratio", {"remove_at_ratio"}},
    {"move_completed", "Move On Completed", {"move_completed"}},
    {"move_completed_path", "Move Completed Path", {"move_completed_path"}},
    {"move_on_completed", "Move On Completed", {"move_on_completed"}},
    {"move_on_completed_path", "Move On Completed Path", {"move_on_completed_path"}},
    {"owner", "Owner", {"owner"}},
    {"pieces", "Pieces", {"num_pieces", "piece_length"}},
    {"seed_rank", "Seed Rank", {"seed_rank"}},
    {"super_seeding", "Super Seeding", {"super_seeding"}},
}};

// The column of that key; nullptr when there is none.
const TorrentDataField* find_torrent_data_field(std::string_view key);

// The translated display text of a key of one of the text tables; a key
// the table does not hold is translated as it stands.
std::string translated_text(std::span<const TextEntry> table, std::string_view key);

}  // namespace ostrel::ui
