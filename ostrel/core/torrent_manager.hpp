// TorrentManager: owns every Torrent of the daemon, by torrent id.
//
// Torrents enter the engine session from metainfo, a magnet URI or a saved
// record, always paused and not auto-managed; the Torrent object then
// applies the options. An asynchronous add completes on the engine's add
// alert, which the alert manager delivers on the loop thread. A magnet's
// metadata can be fetched without adding the torrent (a prefetch), and the
// per-torrent defaults of core.conf reach every torrent when they change.
//
// Visibility: a caller below the administrator's level sees only the
// torrents its user owns or that are shared. The visible list and removal
// follow it; an invisible torrent is answered exactly like an unknown id.
//
// Loop thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/rpc_export.hpp"
#include "ostrel/core/torrent_state.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/wire/value.hpp"

namespace libtorrent {
class torrent_info;
struct torrent_handle;
}  // namespace libtorrent

namespace ostrel {
class Config;
}

namespace ostrel::core {

class Core;
class Torrent;
struct TorrentManagerHooks;

inline constexpr Duration TORRENT_MANAGER_UPDATE_INTERVAL{5};
// How long a prefetch waits for a magnet's metadata unless told otherwise.
inline constexpr Duration PREFETCH_METADATA_TIMEOUT{30};
// The periodic saves of torrents.state and torrents.fastresume; the
// resume-data round comes a little before the state save, so that the
// two writes rarely meet.
inline constexpr Duration SAVE_STATE_INTERVAL{200};
inline constexpr Duration SAVE_RESUME_DATA_INTERVAL{190};
inline constexpr Duration PREV_STATUS_CLEANUP_INTERVAL{10};

// What an add is made from. At least one of torrent_info, filedump and
// magnet is needed; filedump (bencoded metainfo) is decoded and takes the
// place of torrent_info, and is written to the state folder once added.
struct AddTorrentRequest {
    std::shared_ptr<const libtorrent::torrent_info> torrent_info;
    // The saved record the torrent is loaded from (start-up), if any.
    std::optional<TorrentState> state;
    // Torrent options over the core.conf defaults.
    Map options;
    std::optional<std::string> filedump;
    // The torrent file's name; a magnet URI given here is taken as magnet.
    std::string filename;
    std::string magnet;
    // The engine's bencoded resume data.
    std::optional<std::string> resume_data;
    // Saves torrents.state once the torrent is in; the start-up load turns
    // it off, and a batch of adds keeps it for the last one.
    bool save_state = true;
};

// (torrent id, Base64 text of the raw info section; empty when the
// metadata did not arrive).
using PrefetchResult = std::pair<std::string, std::string>;

class TorrentManager : public Component {
public:
    // Creates the state folder when missing, ties the per-torrent limits of
    // core.conf to every torrent and registers the engine alert handlers.
    // The Core must be registered and own its session.
    explicit TorrentManager(Core& core);
    ~TorrentManager() override;

    // The stop-at-ratio check.
    Pending<void> update() override;

    // ---- Torrents ----

    // Throws KeyError for an id not in the session.
    Torrent& operator[](const std::string& torrent_id);
    // Null for an id not in the session.
    Torrent* find(const std::string& torrent_id);
    bool contains(const std::string& torrent_id) const { return index_.contains(torrent_id); }
    std::size_t size() const { return index_.size(); }
    // The torrents in order of addition.
    const std::list<std::unique_ptr<Torrent>>& torrents() const { return torrents_; }

    // Whether the caller may see and address the torrent.
    bool is_visible(const Torrent& torrent, const CallContext& caller) const;
    bool is_visible(const std::string& torrent_id, const CallContext& caller) const;
    // The ids the caller may see, in order of addition.
    std::vector<std::string> get_torrent_list(const CallContext& caller) const;

    bool is_loading(const std::string& torrent_id) const { return torrents_loading_.contains(torrent_id); }
    bool is_prefetching(const std::string& torrent_id) const { return prefetching_metadata_.contains(torrent_id); }
    // Ids of the torrents that are not finished.
    const std::unordered_set<std::string>& queued_torrents() const { return queued_torrents_; }
    // Torrent id -> its latest resume data (bencoded).
    const std::unordered_map<std::string, std::string>& resume_data() const { return resume_data_; }
    const std::filesystem::path& state_dir() const { return state_dir_; }

    // The metainfo of a torrent file; null (after a warning) when the
    // engine cannot read it.
    static std::shared_ptr<libtorrent::torrent_info> get_torrent_info_from_file(const std::filesystem::path& path);

    // ---- Adding and removing ----

    // Adds at once and answers the torrent id. Throws AddTorrentError.
    std::string add(AddTorrentRequest request, const CallContext& caller);
    // Answers the torrent id once the engine has added the torrent. Every
    // failure, also one found before the engine is asked, is a failed
    // result (AddTorrentError); it never throws.
    Pending<std::string> add_async(AddTorrentRequest request, const CallContext& caller);
    // True when removed, false when the engine refused. A torrent the
    // caller cannot see fails like an unknown id: InvalidTorrentError.
    // With `save_state` torrents.state is saved afterwards.
    bool remove(const std::string& torrent_id, const CallContext& caller, bool remove_data = false,
                bool save_state = true);

    // Fetches the metadata of the magnet's torrent without adding it.
    // Callers asking for one torrent while its fetch runs share that fetch.
    // A magnet without a valid info-hash fails (AddTorrentError).
    Pending<PrefetchResult> prefetch_metadata(const std::string& magnet,
                                              Duration timeout = PREFETCH_METADATA_TIMEOUT);

    // ---- Queue ----

    // -1 for a torrent outside the queue. Each throws KeyError for an id
    // not in the session.
    int get_queue_position(const std::string& torrent_id);
    // Each answers whether the torrent moved.
    bool queue_top(const std::string& torrent_id);
    bool queue_up(const std::string& torrent_id);
    bool queue_down(const std::string& torrent_id);
    bool queue_bottom(const std::string& torrent_id);

    // Drops every torrent's previous status maps of closed RPC sessions.
    void cleanup_torrents_prev_status();

    // ---- Saved state and resume data ----

    // Archives the state files when the last run left its safe-state
    // marker, creates the marker, loads the saved torrents (without waiting
    // for their adds) and starts the save, resume-data and prev-status
    // timers.
    Pending<void> start() override;
    // Stops the timers, waits for a start-up load under way, saves
    // torrents.state, pauses the engine session and writes the resume data
    // of every torrent with the engine's disk cache flushed. The marker is
    // removed only when that write succeeded, so that anything less is
    // treated as a bad shutdown on the next start.
    Pending<void> stop() override;

    // Writes torrents.state on a worker thread. Completes at once with
    // nothing while a save runs (one more save then follows it) or the
    // saved torrents are being loaded (a state written then would lack the
    // torrents not added yet). Never fails: failures are logged and the
    // previous file stays.
    Pending<void> save_state();
    bool is_saving_state() const { return is_saving_state_; }
    // The record of every torrent, in the order of torrents().
    TorrentManagerState create_state();
    // Adds every torrent of torrents.state with its resume data; fires once
    // every add has completed, after SessionStartedEvent. Records that
    // cannot be added are logged and dropped. Never fails.
    Pending<void> load_state();
    bool is_loading_state() const { return loading_state_.has_value(); }

    // Asks the engine for the resume data of the torrents (without ids:
    // those whose data changed since the last save) and, once every answer
    // is in, writes torrents.fastresume when no torrent waits for resume
    // data any more or `flush_disk_cache` is on. Answers the write's result
    // (see save_resume_data_file), or nothing when no write was made.
    Pending<std::optional<bool>> save_resume_data(std::optional<std::vector<std::string>> torrent_ids = std::nullopt,
                                                  bool flush_disk_cache = false);
    // Writes torrents.fastresume from resume_data() on a worker thread, one
    // write at a time. While one runs, a call completes at once with
    // nothing unless `queue_task`, which waits its turn. Answers true when
    // written (or there was nothing to write), false when writing failed,
    // nothing when skipped or when the final rename failed.
    Pending<std::optional<bool>> save_resume_data_file(bool queue_task = false);
    // Torrent ids whose requested resume data has not arrived yet.
    std::size_t waiting_on_resume_data() const { return waiting_on_resume_data_.size(); }

private:
    struct Prepared;
    struct LoadingAdd;
    struct Prefetch;
    class AlertPause;

    Prepared prepare(AddTorrentRequest request, const CallContext& caller);
    Map build_torrent_options(const Map& options, const CallContext& caller);
    std::string add_torrent_obj(const libtorrent::torrent_handle& handle, LoadingAdd add);
    // Removes a torrent whose object could not be made from the engine,
    // and answers the failure to report.
    AddTorrentError drop_unmade_torrent(const libtorrent::torrent_handle& handle, const std::string& reason);

    void on_alert_add_torrent(const libtorrent::alert& alert);
    void on_alert_torrent_paused(const libtorrent::alert& alert);
    void on_alert_save_resume_data(const libtorrent::alert& alert);
    void on_alert_save_resume_data_failed(const libtorrent::alert& alert);
    // The id of a torrent in the session the alert is about, else none.
    std::optional<std::string> session_torrent_of(const libtorrent::alert& alert) const;
    TorrentManagerHooks torrent_hooks();
    // Fails the pending resume-data result of the torrent, if any.
    void fail_resume_data_wait(const std::string& torrent_id, const std::string& message);
    // Fires when no state save runs any more.
    Pending<void> wait_for_state_save();
    void start_timers();
    void stop_timers();
    // Moves a running timer's next call a whole interval from now.
    static void restart_timer(LoopingCall* timer, Duration interval);
    // The resume-file lock: fires when the caller may write; release()
    // hands the lock to the next waiter in order.
    Pending<void> acquire_resume_file_lock();
    void release_resume_file_lock();
    void on_alert_metadata_received(const libtorrent::alert& alert);

    // ---- Engine alerts ----

    void on_alert_external_ip(const libtorrent::alert& alert);
    void on_alert_performance(const libtorrent::alert& alert);
    void on_alert_torrent_finished(const libtorrent::alert& alert);
    void on_alert_torrent_checked(const libtorrent::alert& alert);
    void on_alert_torrent_resumed(const libtorrent::alert& alert);
    void on_alert_tracker_reply(const libtorrent::alert& alert);
    void on_alert_tracker_announce(const libtorrent::alert& alert);
    void on_alert_tracker_warning(const libtorrent::alert& alert);
    void on_alert_tracker_error(const libtorrent::alert& alert);
    void on_alert_file_renamed(const libtorrent::alert& alert);
    void on_alert_file_rename_failed(const libtorrent::alert& alert);
    void on_alert_file_error(const libtorrent::alert& alert);
    void on_alert_file_completed(const libtorrent::alert& alert);
    void on_alert_file_prio(const libtorrent::alert& alert);
    void on_alert_storage_moved(const libtorrent::alert& alert);
    void on_alert_storage_moved_failed(const libtorrent::alert& alert);
    void on_alert_state_update(const libtorrent::alert& alert);
    void on_alert_state_changed(const libtorrent::alert& alert);
    void on_alert_fastresume_rejected(const libtorrent::alert& alert);
    // The end of a completed-download move, successful or not: the torrent
    // is finished once its data has arrived (or stayed where it was).
    void finish_completed_move(const std::string& torrent_id);
    // Raises the engine's send buffer watermark a step, up to a limit.
    void raise_send_buffer_watermark();

    void finish_prefetch(const std::string& torrent_id, std::string metadata);
    void cancel_prefetch(const std::string& torrent_id);

    // Moves the torrent by `move` when `can_move`, answering whether its
    // queue position changed.
    bool queue_move(const std::string& torrent_id, bool can_move, void (*move)(const libtorrent::torrent_handle&));

    Core& core_;
    std::shared_ptr<Config> config_;
    std::filesystem::path state_dir_;

    std::list<std::unique_ptr<Torrent>> torrents_;
    std::unordered_map<std::string, std::list<std::unique_ptr<Torrent>>::iterator> index_;
    std::unordered_set<std::string> queued_torrents_;
    std::unordered_map<std::string, std::unique_ptr<LoadingAdd>> torrents_loading_;
    std::unordered_map<std::string, std::unique_ptr<Prefetch>> prefetching_metadata_;
    std::unordered_map<std::string, std::string> resume_data_;
    // Finished torrents whose data is on its way to move_completed_path;
    // their TorrentFinishedEvent waits for the move.
    std::unordered_set<std::string> waiting_on_finish_moving_;

    // The save state under way and the state last written.
    bool is_saving_state_ = false;
    bool save_state_again_ = false;
    std::optional<Pending<void>> saving_state_;
    std::optional<TorrentManagerState> prev_saved_state_;
    std::optional<Pending<void>> loading_state_;
    // Torrent id -> completes when its requested resume data arrived.
    std::unordered_map<std::string, Pending<void>> waiting_on_resume_data_;
    bool resume_file_locked_ = false;
    std::deque<Pending<void>> resume_file_waiters_;
    std::unique_ptr<LoopingCall> save_state_timer_;
    std::unique_ptr<LoopingCall> save_resume_data_timer_;
    std::unique_ptr<LoopingCall> prev_status_cleanup_timer_;

    std::vector<std::pair<std::string, AlertHandlerPtr>> alert_handlers_;
    // Alert calls and config set functions that run after the manager is
    // gone check this first.
    std::shared_ptr<TorrentManager*> alive_;
};

}  // namespace ostrel::core
