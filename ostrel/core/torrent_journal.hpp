// The journal of adds and removals (torrents.journal in the state folder):
// what changed in the session's list of torrents since torrents.state was
// last written. An add is answered once its record is synced here, which
// costs one short append per batch of adds instead of writing the record of
// every torrent. The periodic save and the stop fold the journal into
// torrents.state and empty it; a start after a crash replays it.
//
// File: an 8-byte header, then records, each a 4-byte little-endian payload
// length, the CRC-32 of the payload (4 bytes, little-endian) and the
// payload. A payload is "A", the length of the record bytes (4 bytes), the
// torrents.state encoding of a list holding the torrent's record, and the
// torrent's metainfo (possibly empty); or "R" and the torrent id. A record
// cut short by a kill, or damaged, ends the journal: the records before it
// count.
//
// Plain file work, for worker threads; the state store keeps the order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/torrent_state.hpp"

namespace ostrel::core {

inline constexpr std::string_view JOURNAL_FILE = "torrents.journal";
inline constexpr std::string_view JOURNAL_HEADER{"OSTJRN\x01\n", 8};
// A journal only holds what changed between two saves of torrents.state.
inline constexpr std::size_t MAX_JOURNAL_FILE_SIZE = std::size_t{1} << 30;

// A torrent added: its record, and its metainfo when it came as bytes.
struct JournalAdd {
    TorrentState record;
    std::string metainfo;
};
struct JournalRemove {
    std::string torrent_id;
};
using JournalEntry = std::variant<JournalAdd, JournalRemove>;

// The bytes of one record, framed.
std::string encode_journal_add(const TorrentState& record, std::string_view metainfo);
std::string encode_journal_remove(std::string_view torrent_id);

struct JournalContent {
    std::vector<JournalEntry> entries;
    // Bytes up to the end of the last whole record: what a writer may
    // append after. Zero when even the header is not whole.
    std::size_t whole_size = 0;
    // Why reading stopped before the end, if it did.
    std::optional<std::string> problem;
};

// The entries of a journal's bytes, up to the first record that is cut
// short or damaged. A header that is there but wrong gives no entries and
// the problem.
JournalContent parse_journal(std::string_view bytes);

// The entries of torrents.journal of the folder (none when there is
// none), changing nothing. Throws std::runtime_error when it cannot be
// read.
JournalContent read_journal(const std::filesystem::path& state_folder);

// What replaying a journal changed beyond the records.
struct JournalReplay {
    // Torrents the journal removed (some perhaps added again after):
    // resume data torrents.fastresume holds for them may be of the torrent
    // that went, so it is not used.
    std::set<std::string> removed;
    // Records added from the journal.
    std::size_t added = 0;
};

// Applies the entries to `state` in order: a removal drops the torrent's
// record; an add puts its record in when the torrent has none (a record
// present is as new as the add or newer: the state was written after the
// add). Added records come after the others, in the order of their adds:
// their queue positions are set so that a load sorted by queue position
// (descending with `to_top`) adds them last.
JournalReplay apply_journal(TorrentManagerState& state, const std::vector<JournalEntry>& entries, bool to_top);

// Reads torrents.journal of the folder, applies it to `state` and writes
// the metainfo files the journal holds that are missing (synced). A journal
// cut short is cut back to its last whole record, so that appends after it
// can be read; one that cannot be read at all is archived and removed.
// Nothing it finds wrong touches torrents.state. Logs what it does.
JournalReplay replay_journal(const std::filesystem::path& state_folder, TorrentManagerState& state, bool to_top);

// Writes torrents.journal. One job at a time; each call is a whole job,
// except that sync_files may also run beside another job.
class JournalFile {
public:
    explicit JournalFile(std::filesystem::path state_folder);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // Writes each metainfo file (not synced: the journal holds the bytes
    // too), then appends `records` and syncs the journal. Creates the file
    // with its header when missing. False when the journal could not be
    // written (logged): its end may then be torn, and only a replace
    // mends it.
    bool append(const std::vector<std::pair<std::string, std::string>>& metainfo_files, std::string_view records);
    // Makes the metainfo files written before this call durable (one sync
    // of their file system), unless an earlier sync covered them; false
    // when that failed (logged).
    bool sync_files();
    // Whether metainfo files written so far still wait for a sync.
    bool files_unsynced() const { return files_synced_.load() < files_written_.load(); }
    // Makes the metainfo files written since the last sync durable, then
    // replaces the journal by `records` (removes it when empty).
    bool replace(std::string_view records);

private:
    bool open_for_append();

    std::filesystem::path folder_;
    std::filesystem::path path_;
    int fd_ = -1;
    // Counts the appends that wrote metainfo files; those counted up to
    // files_synced_ are durable. Atomic, as a sync may run on one worker
    // while another appends.
    std::atomic<std::uint64_t> files_written_{0};
    std::atomic<std::uint64_t> files_synced_{0};
};

}  // namespace ostrel::core
