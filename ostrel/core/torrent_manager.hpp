// TorrentManager: owns every Torrent of the daemon, by torrent id.
//
// Torrents enter the engine session from metainfo, a magnet URI or a saved
// record, paused and not auto-managed; the Torrent object then applies the
// options. A saved torrent whose folder was checked before its add enters
// running or paused as it was saved instead (see saved_torrent_add_flags). An asynchronous add completes on the
// engine's add alert, which the alert manager delivers on the loop thread. The per-torrent defaults of core.conf reach
// every torrent when they change.
//
// The manager keeps the torrent table, the adds under way, removal and the
// queue moves; it owns the parts that do the rest and forwards to them:
// the saved state and resume data (TorrentStateStore), metadata prefetches
// (MetadataPrefetcher), the status of many torrents at once
// (TorrentStatusBatch) and the engine alert handlers (TorrentAlertHandlers).
//
// Visibility: a caller below the administrator's level sees only the
// torrents its user owns or that are shared. The visible list and removal
// follow it; an invisible torrent is answered exactly like an unknown id.
//
// Loop thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/core/metadata_prefetcher.hpp"
#include "ostrel/core/torrent_alert_handlers.hpp"
#include "ostrel/core/torrent_audience.hpp"
#include "ostrel/core/torrent_destinations.hpp"
#include "ostrel/core/torrent_state.hpp"
#include "ostrel/core/torrent_state_store.hpp"
#include "ostrel/core/torrent_status_batch.hpp"
#include "ostrel/core/torrent_table.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/value.hpp"

namespace libtorrent {
struct add_torrent_params;
class torrent_info;
struct torrent_handle;
struct torrent_status;
struct add_torrent_alert;
}  // namespace libtorrent

namespace ostrel {
class Config;
}

namespace ostrel::core {

class Core;
class Torrent;

inline constexpr Duration TORRENT_MANAGER_UPDATE_INTERVAL{5};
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
    // resume_data read into add parameters ahead of the add, off the loop
    // thread; null when not read ahead or when it could not be read (the
    // add then reads it and reports why).
    std::shared_ptr<libtorrent::add_torrent_params> read_resume_data;
    // Instead of resume_data at start-up: the saved resume data packed for
    // the state store, read into read_resume_data.
    std::optional<std::string> packed_resume_data;
    // Answers the add only once the saved state holds it (the journal
    // always gets it, except at start-up); a batch of adds turns it off
    // and waits once for all (TorrentManager::changes_saved).
    bool save_state = true;
    // Whether torrent_info already holds the decoding of filedump.
    bool decoded = false;
    // For a saved torrent: whether its download folder was found, just
    // before the add, to be a place its data may go whatever its files are
    // (files_destination_problem). Such a torrent enters the engine as it
    // was saved, not paused to be resumed once its object is made.
    bool folder_checked = false;
    // The folders resolved for a batch of adds, which the checks of each of
    // its torrents once the engine has it take up again (see
    // ResolvedFolders); none: those checks resolve anew.
    std::shared_ptr<ResolvedFolders::FolderCache> folders;
};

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
    Torrent& operator[](const std::string& torrent_id) { return torrents_[torrent_id]; }
    // Null for an id not in the session.
    Torrent* find(const std::string& torrent_id) { return torrents_.find(torrent_id); }
    bool contains(const std::string& torrent_id) const { return torrents_.contains(torrent_id); }
    std::size_t size() const { return torrents_.size(); }
    // The torrents in order of addition.
    const std::list<std::unique_ptr<Torrent>>& torrents() const { return torrents_.all(); }

    // Who may see the torrent, from its owner and shared options.
    static TorrentAudience audience_of(const Torrent& torrent);
    // Whether the caller may see and address the torrent.
    bool is_visible(const Torrent& torrent, const CallContext& caller) const;
    bool is_visible(const std::string& torrent_id, const CallContext& caller) const;
    // The torrent the caller may address. Throws KeyError for an unknown id
    // and, alike, for one the caller may not see.
    Torrent& visible_torrent(const std::string& torrent_id, const CallContext& caller);
    // The ids the caller may see, in order of addition.
    std::vector<std::string> get_torrent_list(const CallContext& caller) const;
    // The torrents the caller may see, in order of addition: for a pass
    // over them that would otherwise look each id up again.
    std::vector<Torrent*> visible_torrents(const CallContext& caller) const;

    bool is_loading(const std::string& torrent_id) const { return torrents_loading_.contains(torrent_id); }
    bool is_prefetching(const std::string& torrent_id) const { return prefetcher_.is_prefetching(torrent_id); }
    // Whether the torrent is not finished.
    bool is_queued(const std::string& torrent_id) const { return torrents_.queued(torrent_id); }
    // Torrent id -> its latest resume data (bencoded).
    const PackedResumeData& resume_data() const { return store_.resume_data(); }
    const std::filesystem::path& state_dir() const { return store_.state_dir(); }

    // The metainfo of a torrent file; null when there is no such file (or
    // it is no regular file), and null after a warning when it cannot be
    // read or the engine cannot read its metainfo.
    static std::shared_ptr<libtorrent::torrent_info> get_torrent_info_from_file(const std::filesystem::path& path);

    // ---- Adding and removing ----

    // Adds at once and answers the torrent id. Throws AddTorrentError.
    std::string add(AddTorrentRequest request, const CallContext& caller)
    {
        return add_now(std::move(request), caller).id;
    }
    // Adds at once like add, but with `save_state` answers the torrent id
    // only once a torrents.state naming the torrent has been written, or
    // writing it failed (logged): an answered add survives a kill. Throws
    // AddTorrentError.
    Pending<std::string> add_saved(AddTorrentRequest request, const CallContext& caller);
    // Decodes the request's metainfo bytes into its torrent_info, once, and
    // answers the id of the torrent it names; nothing for a magnet, whose
    // id the add works out. Throws AddTorrentError as an add would.
    static std::optional<std::string> decode_request(AddTorrentRequest& request);
    // Answers the torrent id once the engine has added the torrent and,
    // with `save_state`, torrents.state has been saved as for add_saved.
    // Every failure, also one found before the engine is asked, is a
    // failed result (AddTorrentError); it never throws.
    Pending<std::string> add_async(AddTorrentRequest request, const CallContext& caller);
    // True when removed, false when the engine refused. A torrent the
    // caller cannot see fails like an unknown id: InvalidTorrentError.
    // With `save_state` torrents.state is saved afterwards.
    bool remove(const std::string& torrent_id, const CallContext& caller, bool remove_data = false,
                bool save_state = true)
    {
        return remove_now(torrent_id, caller, remove_data, save_state).removed;
    }
    // Removes at once like remove, but answers only once a torrents.state
    // without the torrent has been written, or writing it failed (logged).
    // Throws InvalidTorrentError.
    Pending<bool> remove_saved(const std::string& torrent_id, const CallContext& caller, bool remove_data = false);

    // Fetches the metadata of the magnet's torrent without adding it (see
    // MetadataPrefetcher).
    Pending<PrefetchResult> prefetch_metadata(const std::string& magnet, Duration timeout = PREFETCH_METADATA_TIMEOUT)
    {
        return prefetcher_.prefetch_metadata(magnet, timeout);
    }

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

    // ---- Status of many torrents at once (see TorrentStatusBatch) ----

    Pending<TorrentsStatus> torrents_status_update(std::vector<std::string> ids, std::vector<std::string> keys,
                                                   bool diff, const CallContext& caller)
    {
        return status_batch_.torrents_status_update(std::move(ids), std::move(keys), diff, caller);
    }
    Pending<TorrentsStatus> torrents_status_encoded(std::vector<std::string> ids, std::vector<std::string> keys)
    {
        return status_batch_.torrents_status_encoded(std::move(ids), std::move(keys));
    }
    // The same for every torrent the caller may see when the answer is
    // made.
    Pending<TorrentsStatus> visible_torrents_status_encoded(const CallContext& caller, std::vector<std::string> keys)
    {
        return status_batch_.torrents_status_encoded([this, caller] { return visible_torrents(caller); },
                                                     std::move(keys));
    }
    // Reads every torrent's engine status in one call when enough of these
    // have caches too old to answer from (see TorrentStatusBatch).
    void refresh_stale_statuses(std::span<Torrent* const> torrents) { status_batch_.refresh_stale(torrents); }
    // The engine's state_update alert, once its statuses are stored.
    void on_state_update() { status_batch_.on_state_update(); }
    SeparatedKeys separate_keys(std::span<const std::string> keys, std::span<const std::string> ids) const
    {
        return status_batch_.separate_keys(keys, ids);
    }
    // A torrent's status with the plugin status fields: the torrent keys
    // (every status key with `all_keys`) from its cached engine status,
    // which `update` refreshes first, then the plugin fields among the
    // plugin keys (every one with `all_keys`). `diff_session` as for
    // Torrent::get_status; plugin fields are always answered whole.
    Map create_torrent_status(Torrent& torrent, const SeparatedKeys& keys, bool all_keys = false,
                              std::optional<std::int64_t> diff_session = std::nullopt, bool update = false);
    // Adds the plugin fields among `plugin_keys` (every one with
    // `all_keys`) to a torrent's status map.
    void add_plugin_status(const std::string& torrent_id, std::span<const std::string> plugin_keys, bool all_keys,
                           Map& status) const;
    // Whether add_plugin_status would add anything for a request of
    // `keys` (every key when empty).
    bool plugin_status_asked(std::span<const std::string> keys) const;

    // ---- Saved state and resume data (see TorrentStateStore) ----

    // Starts the state store (which loads the saved torrents) and the
    // prev-status cleanup timer.
    Pending<void> start() override;
    // Stops the timers and the state store, which saves everything.
    Pending<void> stop() override;

    Pending<void> save_state() { return store_.save_state(); }
    // Fires once torrents.state holds what the session holds now (see
    // TorrentStateStore::save_state_including_now). Never fails.
    Pending<void> save_state_including_now() { return store_.save_state_including_now(); }
    // Fires once every add and removal made so far is in the saved state
    // on disk (see TorrentStateStore::journal_synced). Never fails.
    Pending<void> changes_saved() { return store_.journal_synced(); }
    bool is_saving_state() const { return store_.is_saving_state(); }
    bool torrent_files_unsynced() const { return store_.torrent_files_unsynced(); }
    TorrentManagerState create_state() { return store_.create_state(); }
    Pending<void> load_state() { return store_.load_state(); }
    bool is_loading_state() const { return store_.is_loading_state(); }
    Pending<std::optional<bool>> save_resume_data(std::optional<std::vector<std::string>> torrent_ids = std::nullopt,
                                                  bool flush_disk_cache = false)
    {
        return store_.save_resume_data(std::move(torrent_ids), flush_disk_cache);
    }
    Pending<std::optional<bool>> save_resume_data_file(bool queue_task = false)
    {
        return store_.save_resume_data_file(queue_task);
    }
    std::size_t waiting_on_resume_data() const { return store_.waiting_on_resume_data(); }

private:
    struct Prepared;
    struct LoadingAdd;
    // A torrent in the session and the state save its add asked for (ready
    // at once when it asked for none).
    struct Added {
        std::string id;
        Pending<void> state_saved = make_ready();
    };
    // Whether a removal took the torrent out, and its state save likewise.
    struct Removed {
        bool removed = false;
        Pending<void> state_saved = make_ready();
    };

    Added add_now(AddTorrentRequest request, const CallContext& caller);
    Removed remove_now(const std::string& torrent_id, const CallContext& caller, bool remove_data, bool save_state);

    // Ties core.conf's per-torrent limits to every torrent.
    void register_per_torrent_defaults();
    Prepared prepare(AddTorrentRequest request, const CallContext& caller);
    // Taken as it is when it holds every option in order (a saved add's).
    Map build_torrent_options(Map options, const CallContext& caller);
    // `metainfo`: what the engine was given, if anything; `added`: the
    // engine status as of the add, when known (see Torrent).
    Added add_torrent_obj(const libtorrent::torrent_handle& handle, LoadingAdd add,
                          std::shared_ptr<const libtorrent::torrent_info> metainfo,
                          const libtorrent::torrent_status* added = nullptr);
    // Removes a torrent whose object could not be made from the engine,
    // and answers the failure to report.
    AddTorrentError drop_unmade_torrent(const libtorrent::torrent_handle& handle, const std::string& reason);
    // The engine's answer to an asynchronous add.
    void complete_async_add(const libtorrent::add_torrent_alert& added);
    // Moves the torrent by `move` when `can_move`, answering whether its
    // queue position changed.
    bool queue_move(const std::string& torrent_id, bool can_move, void (*move)(const libtorrent::torrent_handle&));

    Core& core_;
    std::shared_ptr<Config> config_;
    TorrentTable torrents_;
    std::unordered_map<std::string, std::unique_ptr<LoadingAdd>> torrents_loading_;
    // Declared after what they are handed, so that they go first.
    TorrentStateStore store_;
    // The store's hooks, made once and shared by every torrent.
    std::shared_ptr<const TorrentManagerHooks> torrent_hooks_;
    MetadataPrefetcher prefetcher_;
    TorrentStatusBatch status_batch_;
    TorrentAlertHandlers alert_handlers_;
    std::unique_ptr<LoopingCall> prev_status_cleanup_timer_;
    // Config set functions that run after the manager is gone check this
    // first.
    Liveness<TorrentManager> alive_{this};
};

}  // namespace ostrel::core
