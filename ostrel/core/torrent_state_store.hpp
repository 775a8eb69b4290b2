// TorrentStateStore: keeps the session's torrents across restarts in the
// state folder: torrents.state (one record per torrent),
// torrents.fastresume (the engine's resume data), torrents.journal (the
// adds and removals since torrents.state was written, which answered adds
// wait for), the safe-state marker that tells a clean stop from a crash,
// and the timers that save them.
//
// The records and the copy of the resume data are made on the loop
// thread; only the serialization and the file work (torrent_state.hpp) run
// on worker threads, and their answers come back to the loop thread before
// any member changes. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/core/packed_resume_data.hpp"
#include "ostrel/core/torrent_destinations.hpp"
#include "ostrel/core/torrent_id_map.hpp"
#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/log/log.hpp"

namespace libtorrent {
struct session;
}

namespace ostrel {
class Config;
}

namespace ostrel::core {

class EventManager;
class JournalFile;
class Torrent;
class TorrentTable;
struct AddTorrentRequest;
struct TorrentManagerHooks;

// The periodic saves of torrents.state and torrents.fastresume; the
// resume-data round comes a little before the state save, so that the
// two writes rarely meet.
inline constexpr Duration SAVE_STATE_INTERVAL{200};
inline constexpr Duration SAVE_RESUME_DATA_INTERVAL{190};
// How long the journal stays without new torrent files before those it
// wrote are synced in the background.
inline constexpr Duration TORRENT_FILES_SYNC_DELAY{1};

// The saved torrents read at start, before they are added.
struct SavedTorrents;
// A read of the saved torrents begun before the store was made.
struct SavedTorrentsRead;

// Begins reading the saved torrents of the state folder on a worker
// thread, for the store made later to add (TorrentStateStore::
// take_read_ahead): the daemon begins it before the engine session
// starts, which takes about as long. Null when there is no state folder
// yet, or when the last run left its safe-state marker: the start then
// archives the state files before it reads them.
std::shared_ptr<SavedTorrentsRead> read_saved_torrents_ahead(const Config& config);

// What resume data records of a torrent's progress: the pieces it has and
// its all-time payload totals. The rest it records (options, trackers,
// save path, file priorities) torrents.state holds too.
struct ResumeMark {
    int pieces = 0;
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;

    bool operator==(const ResumeMark&) const = default;
};

// What resume data taken now would record of a torrent's progress, from
// what the engine reports of it. While the engine still checks the resume
// data it was given, it has learnt nothing new about the pieces; it only
// reports none yet.
inline ResumeMark resume_mark_now(bool checking_resume_data, ResumeMark reported, const ResumeMark& recorded)
{
    if (checking_resume_data) reported.pieces = recorded.pieces;
    return reported;
}

class TorrentStateStore {
public:
    // Adds a saved torrent to the session; answers its id once added.
    using AddSavedTorrent = std::function<Pending<std::string>(AddTorrentRequest request)>;

    // Creates the state folder when missing. The session, the event
    // manager, the configuration and the table must outlive the store;
    // `add` is called only while the saved torrents load (started by
    // load_state), and never once the store is gone.
    TorrentStateStore(libtorrent::session& session, EventManager& events, const Config& config, TorrentTable& torrents,
                      AddSavedTorrent add);
    ~TorrentStateStore();
    TorrentStateStore(const TorrentStateStore&) = delete;
    TorrentStateStore& operator=(const TorrentStateStore&) = delete;

    const std::filesystem::path& state_dir() const { return state_dir_; }

    // Archives the state files when the last run left its safe-state
    // marker, creates the marker, loads the saved torrents (without waiting
    // for their adds) and starts the save timers.
    void start();
    // Stops the timers, starts the sync of the journal's metainfo files
    // (which the fold at the end of the stop needs), waits for a start-up
    // load under way, saves torrents.state, pauses the engine session and
    // writes the resume data of every torrent with the engine's disk cache
    // flushed. The marker is
    // removed only when that write succeeded, so that anything less is
    // treated as a bad shutdown on the next start.
    Pending<void> stop();

    // Writes torrents.state on a worker thread. Completes at once with
    // nothing while a save runs (one more save then follows it) or the
    // saved torrents are being loaded (a state written then would lack the
    // torrents not added yet; the save then follows the load). Never
    // fails: failures are logged and the previous file stays.
    Pending<void> save_state();
    // Like save_state, but fires only once a save that took its records
    // after this call has ended, written or failed: the one it starts, or
    // else the follow-up of the running save (or of the load), which all
    // such callers share. What a client is told was added or removed is
    // on disk by then, unless the disk refused it (logged). Never fails.
    Pending<void> save_state_including_now();
    bool is_saving_state() const { return is_saving_state_; }
    // The record of every torrent, in the table's order.
    TorrentManagerState create_state();
    // Adds every torrent of torrents.state with its resume data; fires once
    // every add has completed, after SessionStartedEvent. Records that
    // cannot be added are logged and dropped. Never fails.
    Pending<void> load_state();
    // The read the next load_state adds from instead of reading the files
    // itself, unless the table holds torrents by then or core.conf's
    // queue order for new torrents changed since the read began.
    void take_read_ahead(std::shared_ptr<SavedTorrentsRead> read) { read_ahead_ = std::move(read); }
    bool is_loading_state() const { return loading_state_.has_value(); }
    // Between stop() and the next start().
    bool is_stopping() const { return stopping_; }
    // While the saved torrents load, the folders their adds were checked
    // against (ResolvedFolders): each add's check takes it up, so that
    // thousands of torrents in one download folder resolve it once. Null
    // otherwise.
    const std::shared_ptr<ResolvedFolders::FolderCache>& loading_folders() const { return loading_folders_; }
    // While the saved torrents load, where the line each logs as it comes
    // back goes: the lines of one loop turn reach the log together, and
    // all of them before the line that ends the load. Null otherwise.
    log::LineBatch* loading_log() { return loading_state_ ? &loading_log_ : nullptr; }

    // Asks the engine for the resume data of the torrents (without ids:
    // those the engine flags as changed since their last save) and, once
    // every answer is in, writes torrents.fastresume when no torrent waits
    // for resume data any more or `flush_disk_cache` is on, unless the file
    // already holds every entry as it is. Answers the write's result (see
    // save_resume_data_file), true when the file already held it all, or
    // nothing when no write was made.
    Pending<std::optional<bool>> save_resume_data(std::optional<std::vector<std::string>> torrent_ids = std::nullopt,
                                                  bool flush_disk_cache = false);
    // Writes torrents.fastresume from resume_data() on a worker thread, one
    // write at a time. While one runs, a call completes at once with
    // nothing unless `queue_task`, which waits its turn. Answers true when
    // written (or there was nothing to write), false when writing failed,
    // nothing when skipped or when the final rename failed.
    Pending<std::optional<bool>> save_resume_data_file(bool queue_task = false);

    // Torrent id -> its latest resume data (bencoded).
    const PackedResumeData& resume_data() const { return resume_data_; }
    // Torrent ids whose requested resume data has not arrived yet.
    std::size_t waiting_on_resume_data() const { return waiting_on_resume_data_.size(); }
    bool is_waiting_on_resume_data(const std::string& torrent_id) const
    {
        return waiting_on_resume_data_.contains(torrent_id);
    }
    // The resume data a torrent was added with, and what it records (none
    // when it could not be read).
    void set_resume_data(const std::string& torrent_id, std::string data, const std::optional<ResumeMark>& mark);
    // The same for resume data the store's own packer packed (see
    // load_state), which was read.
    void set_packed_resume_data(const std::string& torrent_id, std::string entry, const ResumeMark& mark);
    // A torrent added without resume data: it has nothing to record yet.
    void mark_without_resume_data(const std::string& torrent_id) { resume_marks_[torrent_id] = ResumeMark{}; }
    // The engine's answer to a request: kept, and the wait for it ends.
    void receive_resume_data(const std::string& torrent_id, std::string data, const ResumeMark& mark);
    // What the resume data held for the torrent records (all zero for one
    // added without); null when unknown. While the engine's torrent has
    // the same, saving again would only record what changed besides, which
    // torrents.state holds.
    const ResumeMark* resume_mark(const std::string& torrent_id) const;
    // Fails the pending resume-data result of the torrent, if any.
    void fail_resume_data_wait(const std::string& torrent_id, const std::string& message);
    // A torrent left the session: its data goes, and its resume-data
    // answer, if one still comes, is no longer waited for.
    void forget(const std::string& torrent_id);
    // ---- The journal of adds and removals (torrent_journal.hpp) ----

    // Journals the add of a torrent now in the session: its record and,
    // when it came as bytes, its metainfo, whose file the journal's write
    // puts in the state folder. Fires once the journal holds the add on
    // disk or, when the journal could not be written (logged), once a save
    // of torrents.state that took its records after the add has ended: an
    // answered add survives a kill. Never fails. Without `write` the add
    // waits for the next write, which journal_synced starts: the adds of
    // a batch are written together.
    Pending<void> journal_add(const Torrent& torrent, std::optional<std::string> metainfo, bool write = true);
    // The same for a torrent that left the session.
    Pending<void> journal_remove(const std::string& torrent_id, bool write = true);
    // Fires once every change journaled so far is on disk, as above.
    Pending<void> journal_synced();
    // Whether torrent files the journal wrote still wait for a sync.
    bool torrent_files_unsynced() const;

    // What a Torrent calls to ask for its resume data or to report that it
    // skipped the request.
    TorrentManagerHooks torrent_hooks();

private:
    // Hands loading_log_ to the log once this loop turn is done.
    void flush_loading_log_soon();
    // Adds every saved torrent read by load_state, then fires `done`.
    void add_saved_torrents(std::shared_ptr<SavedTorrents> saved, Pending<void> done,
                            std::chrono::steady_clock::time_point started);
    // Fires when no state save runs any more.
    Pending<void> wait_for_state_save();
    // Whether torrents.fastresume holds resume data that no torrent of the
    // session has: what a torrent removed since left there, which a
    // torrent of that id, in the session again or added later, must not
    // start with.
    bool holds_stale_resume_data() const;
    // Whether torrents.fastresume holds resume_data() as it is.
    bool resume_file_current() const;
    // Writes the resume file without the entries of removed torrents, then
    // the state; fires `done` once both ended.
    void write_state_after_resume_file(Pending<void> done);
    // The state save proper, which fires `done` once written or failed.
    void write_state_file(Pending<void> done);
    // How a save of torrents.state ended: whether the file holds its
    // records now, and their digest when known.
    struct SavedStateFile {
        bool written = false;
        std::optional<StateDigest> digest;
    };
    void end_state_save(const SavedStateFile& saved);
    // The record journaled for a torrent just added.
    static TorrentState journal_record(const Torrent& torrent);
    Pending<void> append_journal(std::string bytes, bool write);
    // Starts the next journal write, when one is due and none runs.
    void write_journal();
    // Starts making the metainfo files the journal wrote durable, on a
    // worker, unless a journal write runs: a fold must do that before it
    // empties the journal, and after thousands of adds the sync of their
    // files takes long. A failed sync is made again by the fold.
    void sync_journal_files();
    // Syncs the metainfo files the journal wrote once it has written none
    // for TORRENT_FILES_SYNC_DELAY, on a worker beside the journal's
    // writes. The sync of their file system waits for every pending write
    // of every program: made while the daemon runs, it is off the path of
    // a later stop, whose fold then has nothing left to sync.
    void sync_torrent_files_soon();
    void sync_torrent_files();
    // torrents.state on disk now holds the changes numbered below `covered`.
    void journal_folded(std::uint64_t covered);
    // The timers' names in the log.
    static constexpr const char* SAVE_STATE_TIMER = "save state";
    static constexpr const char* RESUME_DATA_TIMER = "resume data";
    void start_timers();
    void stop_timers();
    // Starts the timer's calls a whole interval from now; `name` tells it in
    // the log when it fails.
    static void start_timer(LoopingCall& timer, Duration interval, const char* name);
    // Moves a running timer's next call a whole interval from now.
    static void restart_timer(LoopingCall* timer, Duration interval, const char* name);
    // The resume-file lock: fires when the caller may write; release()
    // hands the lock to the next waiter in order.
    Pending<void> acquire_resume_file_lock();
    void release_resume_file_lock();

    libtorrent::session& session_;
    EventManager& events_;
    const Config& config_;
    TorrentTable& torrents_;
    AddSavedTorrent add_;
    std::filesystem::path state_dir_;

    PackedResumeData resume_data_;
    // Between stop() and the next start(): resume data that arrives is kept
    // unpacked.
    bool stopping_ = false;
    // Torrent id -> what its resume data records, as above.
    TorrentIdMap<ResumeMark> resume_marks_;
    // The journal. Every change gets the next number; the changes numbered
    // below folded_seq_ are in torrents.state on disk.
    struct JournalRecord {
        std::uint64_t seq = 0;
        std::string bytes;
    };
    std::shared_ptr<JournalFile> journal_;
    std::uint64_t next_journal_seq_ = 0;
    std::uint64_t folded_seq_ = 0;
    // Written, or to be written anew after a failure, and not folded yet:
    // what a rewrite of the journal keeps.
    std::deque<JournalRecord> journal_on_disk_;
    // Not written yet, and the waiters for their write.
    std::vector<JournalRecord> journal_queued_;
    std::optional<Pending<void>> journal_queued_done_;
    // Torrent id -> metainfo bytes whose file the next journal write puts
    // in the state folder.
    std::unordered_map<std::string, std::string> journal_files_;
    // The journal write under way, one at a time.
    std::optional<Pending<void>> journal_writing_;
    // The background sync of the torrent files: its delay, and whether it
    // runs.
    DelayedCall torrent_files_sync_soon_;
    bool torrent_files_syncing_ = false;
    bool journal_write_soon_ = false;
    // The next write replaces the whole journal by journal_on_disk_ and
    // the queued changes: after a fold, or after a failed write.
    bool journal_replace_ = false;
    // The journal a start found may hold changes of the last run: the
    // first fold replaces it whatever this run journaled.
    bool journal_replace_on_fold_ = true;
    // The torrent ids torrents.fastresume holds, as last read or written.
    TorrentIdList resume_data_on_disk_;
    // Counts the changes of resume_data_ other than removals; the file
    // holds resume_data_ as of change resume_data_on_disk_at_ when it holds
    // the same ids.
    std::uint64_t resume_data_changes_ = 0;
    std::uint64_t resume_data_on_disk_at_ = 0;
    // The save state under way and the state last written.
    bool is_saving_state_ = false;
    // A save was asked for while one ran or the saved torrents loaded: one
    // more follows.
    bool save_state_again_ = false;
    // The waiters for that follow-up; it fires with the save that follows.
    // Set only while save_state_again_ is.
    std::optional<Pending<void>> follow_up_;
    std::optional<Pending<void>> saving_state_;
    // The digest of the records torrents.state holds, as last written or
    // read whole at start; none when unknown. A save whose records have
    // the same digest writes nothing. Ten thousand records kept for the
    // comparison would cost megabytes for the whole run.
    std::optional<StateDigest> prev_saved_digest_;
    std::optional<Pending<void>> loading_state_;
    std::shared_ptr<SavedTorrentsRead> read_ahead_;
    std::shared_ptr<ResolvedFolders::FolderCache> loading_folders_;
    log::LineBatch loading_log_{[this] { flush_loading_log_soon(); }};
    // Torrent id -> completes when its requested resume data arrived.
    std::unordered_map<std::string, Pending<void>> waiting_on_resume_data_;
    bool resume_file_locked_ = false;
    std::deque<Pending<void>> resume_file_waiters_;
    std::unique_ptr<LoopingCall> save_state_timer_;
    std::unique_ptr<LoopingCall> save_resume_data_timer_;
    // Continuations (worker answers, timer calls, the steps of stop())
    // hold a weak copy and check it after every wait, since the store may
    // be gone by then.
    Liveness<TorrentStateStore> alive_{this};
};

}  // namespace ostrel::core
