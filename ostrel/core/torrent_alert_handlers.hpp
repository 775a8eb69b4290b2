// TorrentAlertHandlers: the engine alerts that concern the daemon's
// torrents, registered with the alert manager for as long as the object
// lives, and the daemon events they turn into.
//
// They keep each Torrent in step with the engine (state, trackers, storage
// moves, renames, file errors and completions, rejected resume data),
// finish downloads together with the move of completed data, and hand the
// alerts of adds, prefetches, resume data and statuses (and the loss of the
// latter when the engine's queue overflows) on to the parts of the torrent
// manager that own those. An alert about a torrent no longer in the table
// is ignored. Loop thread only.
#pragma once

#include <array>
#include <functional>
#include <libtorrent/torrent_handle.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/core/alert_manager.hpp"

namespace libtorrent {
class alert;
struct add_torrent_alert;
struct session;
}  // namespace libtorrent

namespace ostrel::core {

class EventManager;
class MetadataPrefetcher;
class Torrent;
class TorrentStateStore;
class TorrentTable;

// The engine's send buffer grows by a step on each "watermark too low"
// performance warning, until it has passed the limit (the last step may
// cross it).
inline constexpr int SEND_BUFFER_WATERMARK_STEP = 512000;
inline constexpr int SEND_BUFFER_WATERMARK_LIMIT = 3145728;

// Raises the engine's send buffer watermark one step, unless it has reached
// the limit.
void raise_send_buffer_watermark(libtorrent::session& session);

class TorrentAlertHandlers {
public:
    // Completes the asynchronous add the engine's add alert is about.
    using AddCompletion = std::function<void(const libtorrent::add_torrent_alert& alert)>;
    // Whether asynchronous adds are waiting for the engine.
    using AddsWaiting = std::function<bool()>;
    // The engine's state_update alert, once its statuses are stored; or
    // the engine's report that it dropped some.
    using StateUpdated = std::function<void()>;

    // What the handlers call back into: the owner of the adds and of the
    // torrents' status.
    struct Callbacks {
        AddCompletion complete_add;
        AddsWaiting adds_waiting;
        StateUpdated state_updated;
        StateUpdated state_update_lost;
    };

    // Registers the handlers with the alert manager. The session, the
    // managers, the table, the store and the prefetcher must outlive the
    // handlers.
    TorrentAlertHandlers(libtorrent::session& session, AlertManager& alerts, EventManager& events,
                         TorrentTable& torrents, TorrentStateStore& store, MetadataPrefetcher& prefetcher,
                         Callbacks callbacks);
    // Deregisters them; a call already queued finds them gone and does
    // nothing.
    ~TorrentAlertHandlers();
    TorrentAlertHandlers(const TorrentAlertHandlers&) = delete;
    TorrentAlertHandlers& operator=(const TorrentAlertHandlers&) = delete;

    // TorrentManagerHooks::read_state_later: while the saved torrents load
    // or adds wait for the engine, takes the torrent for the read at the
    // end of the first batch of alerts after them, and answers true.
    bool read_state_later(const Torrent& torrent);

private:
    struct Registration {
        std::string_view alert_type;
        void (TorrentAlertHandlers::*handle)(const libtorrent::alert&);
    };
    // In the order they are registered.
    static const std::array<Registration, 26> REGISTRATIONS;

    // The torrent of the table the alert is about, else null.
    Torrent* torrent_of(const libtorrent::alert& alert) const;

    void on_alert_external_ip(const libtorrent::alert& alert);
    void on_alert_performance(const libtorrent::alert& alert);
    void on_alert_alerts_dropped(const libtorrent::alert& alert);
    void on_alert_add_torrent(const libtorrent::alert& alert);
    void on_alert_metadata_received(const libtorrent::alert& alert);
    void on_alert_torrent_finished(const libtorrent::alert& alert);
    void on_alert_torrent_paused(const libtorrent::alert& alert);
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
    void on_alert_save_resume_data(const libtorrent::alert& alert);
    void on_alert_save_resume_data_failed(const libtorrent::alert& alert);
    void on_alert_fastresume_rejected(const libtorrent::alert& alert);

    // The end of a completed-download move, successful or not: the torrent
    // is finished once its data has arrived (or stayed where it was).
    void finish_completed_move(const std::string& torrent_id);
    // Finishes a download once the engine has written all of its data.
    void finish_once_written(Torrent& torrent);
    void on_alert_cache_flushed(const libtorrent::alert& alert);
    // Once a batch of alerts is done and no add waits: reads the engine
    // once for the torrents taken by read_state_later, whose state it
    // works out afresh, for those whose pause was told since, which run
    // again when the engine has them running, and for those the queue
    // paused since, whose resume data it requests when they progressed
    // since theirs.
    void read_engine_after_batch();

    libtorrent::session& session_;
    AlertManager& alerts_;
    EventManager& events_;
    TorrentTable& torrents_;
    TorrentStateStore& store_;
    MetadataPrefetcher& prefetcher_;
    Callbacks callbacks_;
    // Finished torrents whose data is on its way to move_completed_path;
    // their TorrentFinishedEvent waits for the move.
    std::unordered_set<std::string> waiting_on_finish_moving_;
    // Finished downloads whose data the engine is still writing.
    std::unordered_set<std::string> waiting_on_finish_flush_;
    // Torrents the engine's queue paused in the batch of alerts under way.
    std::vector<libtorrent::torrent_handle> queue_paused_;
    // Torrents whose pause was told in the batch under way. The engine
    // tells of a pause once the torrent's storage has stopped, which may be
    // after a resume that followed: the batch's end checks they are paused.
    std::unordered_set<libtorrent::torrent_handle> pauses_told_;
    // Torrents taken by read_state_later whose state alert has not come.
    std::unordered_set<libtorrent::torrent_handle> unconfirmed_checks_;
    std::vector<std::pair<std::string, AlertHandlerPtr>> handlers_;
    BatchEndHandlerPtr batch_end_;
    // Alert calls that run after the handlers are gone check this first.
    Liveness<TorrentAlertHandlers> alive_{this};
};

}  // namespace ostrel::core
