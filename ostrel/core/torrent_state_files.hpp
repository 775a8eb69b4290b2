// The torrent manager's files in the `state` folder: the saved record of
// every torrent (torrents.state), the engine's resume data
// (torrents.fastresume), the marker of an unclean shutdown, and the
// archive of those files made when something looks wrong.
//
// Everything here is plain file work with no loop and no engine: the
// torrent manager builds the records on the loop thread and hands copies
// to these functions on a worker thread, so they take what they need as
// arguments and keep no state of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/core/torrent_state.hpp"

namespace ostrel::core {

inline constexpr std::string_view STATE_FILE = "torrents.state";
inline constexpr std::string_view RESUME_DATA_FILE = "torrents.fastresume";
inline constexpr std::string_view SAFE_STATE_MARKER = ".safe_state_check";

// Larger files are refused rather than read into memory. A record is well
// under 4 KiB even with many trackers, so the state limit holds tens of
// thousands of torrents; resume data of a large torrent can reach some
// megabytes (piece bitfields, v2 hash layers). The writers refuse to write
// beyond the same limits, so a file they write can always be read back.
inline constexpr std::size_t MAX_STATE_FILE_SIZE = std::size_t{256} << 20;
inline constexpr std::size_t MAX_RESUME_DATA_FILE_SIZE = std::size_t{1} << 30;

// The file's bytes, or none when it does not exist (or, with
// `none_unless_regular`, is no regular file). Throws std::runtime_error
// with the reason, also for a file over `limit` bytes.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit,
                                        bool none_unless_regular = false);

// torrents.state of the folder, else its backup, else the empty state (see
// the .cpp for the log lines). An unreadable main file is archived before
// the backup is tried. `from_main_file`, when given, tells whether the
// state came from torrents.state itself.
SavedState open_state(const std::filesystem::path& state_folder, bool* from_main_file = nullptr);

// Whether every record of `saved` holds exactly the fields this daemon
// writes: a save of the same records would write the same file.
bool holds_current_fields(const SavedState& saved);

// The records with their missing fields at the defaults; when the first
// record's fields are not exactly the current ones the state files are
// archived first ("Migration of TorrentState required.").
TorrentManagerState fixup_state(const std::filesystem::path& state_folder, const SavedState& saved);
TorrentManagerState fixup_state(const std::filesystem::path& state_folder, SavedState&& saved);

// Writes `state` to torrents.state of the folder, keeping the previous file
// as torrents.state.bak; for a worker thread. Nothing is written when it
// equals `previous`, the state last written. True when the file now holds
// `state`; on any failure (logged) the previous file stays in place.
bool write_state(const std::filesystem::path& state_folder, const TorrentManagerState& state,
                 const TorrentManagerState* previous);
bool write_state(const std::filesystem::path& state_folder, const TorrentManagerState& state,
                 const std::optional<TorrentManagerState>& previous);

// Torrent id -> the engine's bencoded resume data for that torrent.
using ResumeData = std::map<std::string, std::string>;

// torrents.fastresume as a start reads it: the file's bytes and where each
// torrent's resume data lies in them. A start of thousands of torrents
// copies each torrent's part out only when that torrent is added, on
// whichever thread prepares the add, instead of all of them at once.
// Immutable once read, so threads may share it.
class ResumeDataIndex {
public:
    ResumeDataIndex() = default;
    // Indexes the bencoded dictionary `bytes`. Throws std::runtime_error
    // when it is not one.
    explicit ResumeDataIndex(std::string bytes);

    // The torrent's resume data; none when the file holds none for it.
    std::optional<std::string_view> find(std::string_view torrent_id) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Every entry copied out.
    ResumeData copy() const;
    // Calls `f(torrent_id, data)` for every entry, in no set order.
    template <typename F>
    void for_each(F&& f) const
    {
        for (const auto& [id, data] : entries_) f(id, data);
    }

private:
    // Shared, so that moving the index leaves the views into it valid.
    std::shared_ptr<const std::string> bytes_;
    std::unordered_map<std::string_view, std::string_view> entries_;
};

// The resume data of torrents.fastresume of the state folder, else its
// backup, else the one an older version kept in the configuration folder;
// empty when none reads as a bencoded dictionary. Unreadable candidates
// are logged as warnings only with `warn` (torrents already in the
// session, so a missing file is news).
// `from_main_file`, when given, tells whether it came from
// torrents.fastresume of the state folder itself.
ResumeDataIndex load_resume_data_index(const std::filesystem::path& state_folder,
                                       const std::filesystem::path& config_folder, bool warn,
                                       bool* from_main_file = nullptr);
// The same, every entry copied out.
ResumeData load_resume_data_file(const std::filesystem::path& state_folder, const std::filesystem::path& config_folder,
                                 bool warn);

// Writes torrents.fastresume of the folder, keeping the previous file as
// its backup; for a worker thread. True when written (or `data` is empty
// and there was nothing to write), false when the new file could not be
// written or the old one not backed up (the old one stays), none when the
// final rename failed (the backup was put back). With `write_empty` an
// empty `data` is written too, replacing what the file held.
std::optional<bool> write_resume_data_file(const std::filesystem::path& state_folder, ResumeData data,
                                           bool write_empty = false);
// torrents.fastresume is a bencoded dictionary of torrent ids to resume
// data: appends the prefix of one of its byte strings, `length` bytes long.
void append_bencoded_length(std::string& out, std::size_t length);
// The longest such prefix: 20 digits and a colon.
inline constexpr std::size_t MAX_BENCODED_LENGTH_PREFIX = 21;
// The same for a file already encoded: `bytes`, the bencoded dictionary
// of torrent ids to resume data (PackedResumeData::Snapshot::bencode).
std::optional<bool> write_encoded_resume_data(const std::filesystem::path& state_folder, std::string_view bytes);

// Logs `message` as a warning and archives the state files of the folder
// (both files and their backups, those that exist) with the message.
void archive_state(const std::filesystem::path& state_folder, std::string_view message);

// The marker that is present while the daemon runs: found at start, the
// last shutdown was not clean.
bool safe_state_marker_exists(const std::filesystem::path& state_folder);
// Creates the marker (empty) or, when present, sets its time to now. False
// when that failed (logged).
bool create_safe_state_marker(const std::filesystem::path& state_folder);
// True when the marker is gone afterwards.
bool remove_safe_state_marker(const std::filesystem::path& state_folder);

}  // namespace ostrel::core
