// Torrent: one torrent of the engine session as the daemon sees it.
//
// It wraps the engine's torrent handle and keeps what the engine does not:
// the torrent's options, its tracker list, its state name and message, a
// forced error, and per RPC session the last status map answered, so that
// a client asking for differences gets only what changed. Status maps are
// built from the table of status keys (torrent_status_keys.hpp); only the
// keys asked for are computed. The torrent manager owns the objects and
// forwards the engine's alerts to them.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/core/torrent_options.hpp"
#include "ostrel/core/torrent_state.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/value.hpp"
#include "ostrel/wire/vexpack.hpp"

namespace ostrel::core {

// The torrent id (see torrent_id_from_hashes) of the engine's info-hashes.
std::string torrent_id_of(const libtorrent::info_hash_t& hashes);

class Core;
class Torrent;
struct TorrentStatusKey;

// The engine status cached by a Torrent is read again once it is older.
inline constexpr Duration TORRENT_STATUS_MAX_AGE{5};
// The flag value of the engine's move_storage that keeps files already at
// the destination (libtorrent's dont_replace).
inline constexpr int MOVE_STORAGE_DONT_REPLACE = 2;

// A path given for a file inside a torrent, reduced to parts that stay
// inside the torrent's folder: backslashes become "/", each part is
// stripped of surrounding white space, and parts that are empty or only
// dots are dropped. With `folder` a "/" is appended to a path that is not
// empty.
std::string sanitize_filepath(std::string_view path, bool folder = false);

// A torrent file's name as it may name a file in a folder: its last path
// part (after "/" or "\\"), without control characters and surrounding
// blanks; empty when nothing or only dots are left. Names given by clients
// or taken from a torrent's metadata go through it before they are kept or
// used.
std::string clean_torrent_filename(std::string_view filename);

// The tracker list the engine makes of an add with `params`, as the
// torrent keeps it ([{"url", "tier"}, ...]): the metainfo's trackers, then
// those of the add not among them, each with the tier given beside it (else
// the one before), ordered by tier, earlier ones first within a tier. None
// where the engine's order is its own to make: UDP trackers beside others
// (the engine may move a UDP tracker ahead of another of its host), more than
// 16 trackers (its sort keeps no order within a tier then), a tier outside
// 0-255, or a metainfo naming a tracker twice. A torrent given none reads the
// list from the engine.
std::optional<List> trackers_as_added(const libtorrent::add_torrent_params& params);

// The engine's indexes of the files a user sees, in order: every file but
// the padding that v2 and hybrid torrents put after a file so that the
// next one starts on a piece.
std::vector<libtorrent::file_index_t> content_files_of(const libtorrent::file_storage& files);

// The paths below the torrent's folder of the files the engine writes
// (every file but padding), as the engine joins them.
std::vector<std::string> written_file_paths(const libtorrent::file_storage& files);

// The short tracker host a tracker URL is shown by: an IPv4 address as it
// is, "DHT" without a host name, else the last two labels of the host, or
// the last three under "co", "com", "net" or "org" or in "uk".
std::string tracker_host_of(std::string_view url);

// What a Torrent needs from the torrent manager. Unset functions do
// nothing.
struct TorrentManagerHooks {
    // Asks for the torrent's resume data, as the manager's save_resume_data
    // does for one torrent.
    std::function<void(const std::string& torrent_id)> request_resume_data;
    // Fails the manager's pending resume-data result of the torrent with
    // the message (the torrent skipped the request).
    std::function<void(const std::string& torrent_id, const std::string& message)> skip_resume_data;
    // A running torrent whose state is still known as the check of its
    // resume data may be past that check, its alert still on the way.
    // While adds wait for the engine, asking it for each such torrent
    // would wait behind them all: this takes the torrent for one read of
    // all of them once the adds are in (take_state_read) and answers true.
    // False, or unset: the torrent asks the engine now.
    std::function<bool(const Torrent& torrent)> read_state_later;
};

class Torrent {
public:
    // Wraps a handle of the Core's engine session. Without a saved state
    // the trackers are read from the engine and is_finished is false; with
    // one its tracker list replaces the engine's. Every option is applied
    // to the engine, then the state is worked out. `metainfo`, the metainfo
    // the engine was given for the torrent, saves asking the engine for it.
    // `added`, the engine status as of the add when the caller knows it
    // (flags, metadata), saves reading it: it is not taken as a current
    // status for the status keys. It also tells that the add carried the
    // options' engine settings (add_options_to): they are not sent again.
    // `added_trackers`, the engine's tracker list as of the add
    // (trackers_as_added), saves reading it when there is no saved state.
    // The Core gives it the session's configuration, pause state, events and
    // GeoIP reader, and must outlive it.
    Torrent(Core& core, const libtorrent::torrent_handle& handle, const Map& options,
            const std::optional<TorrentState>& state = std::nullopt, std::string filename = {}, std::string magnet = {},
            std::shared_ptr<const libtorrent::torrent_info> metainfo = nullptr,
            const libtorrent::torrent_status* added = nullptr, std::optional<List> added_trackers = std::nullopt);
    ~Torrent();
    Torrent(const Torrent&) = delete;
    Torrent& operator=(const Torrent&) = delete;

    void set_manager_hooks(TorrentManagerHooks hooks);
    // The same, one copy shared by many torrents.
    void set_shared_manager_hooks(std::shared_ptr<const TorrentManagerHooks> hooks) { hooks_ = std::move(hooks); }

    // Puts what the options (and the saved trackers) set in the engine
    // into the engine's add: the limits, the sequential and super-seeding
    // flags, the file priorities and the tracker list, as their setters
    // would set them once the torrent is in. One add instead of a call
    // into the engine's thread per option and torrent. A value of the
    // wrong kind is left to its setter, which reports it.
    static void add_options_to(const Map& options, const std::optional<List>& trackers,
                               libtorrent::add_torrent_params& params);

    const std::string& torrent_id() const { return torrent_id_; }
    const libtorrent::torrent_handle& handle() const { return handle_; }
    const std::string& magnet() const;
    const std::shared_ptr<const libtorrent::torrent_info>& torrent_info() const { return torrent_info_; }
    bool has_metadata() const { return has_metadata_; }
    // The name the metainfo gives the torrent: the first part of its first
    // content file's current path, as text; none without metadata or
    // without a content file. Worked out whenever the metainfo is taken
    // (at the add, with the metadata, after a rename), not on every status
    // list of every torrent.
    const std::optional<std::string>& metainfo_name() const { return metainfo_name_; }
    const List& trackers() const { return trackers_; }
    bool is_finished() const { return is_finished_; }
    void set_is_finished(bool finished) { is_finished_ = finished; }
    const std::string& filename() const { return filename_; }
    const std::optional<TorrentError>& forced_error() const;
    const std::string& statusmsg() const { return statusmsg_; }
    const std::string& state() const { return state_; }
    const std::string& moving_storage_dest_path() const;
    const std::string& tracker_status() const { return tracker_status_; }
    bool forcing_recheck() const { return forcing_recheck_; }
    bool forcing_recheck_paused() const { return forcing_recheck_paused_; }
    // The manager clears it once the recheck is done.
    void set_forcing_recheck(bool forcing) { forcing_recheck_ = forcing; }

    // ---- Options ----

    const Map& get_options() const { return options_.map(); }
    // Applies each option key of the map in order (other keys are ignored)
    // through its setter, or stores it. With both file_priorities and
    // prioritize_first_last_pieces the flag is stored first and applied by
    // the file-priority setter. The caller's level decides `owner`. Throws
    // std::invalid_argument naming the option for a value of the wrong
    // kind; the options before it stay applied. A new download_location or
    // move_completed_path is checked first (check_data_folder): refused,
    // nothing changes.
    void set_options(const Map& options, const CallContext& caller = CallContext::local());

    // 0 becomes -1 (unlimited) and 1 becomes 2: the engine needs two.
    void set_max_connections(std::int64_t max_connections);
    void set_max_upload_slots(std::int64_t max_slots);
    // KiB/s; negative for unlimited.
    void set_max_upload_speed(double kib_per_second);
    void set_max_download_speed(double kib_per_second);
    // Raises the first and last 2 % of every file to the top piece
    // priority, or puts the file priorities back. Nothing without metadata.
    void set_prioritize_first_last_pieces(bool prioritize);
    void set_sequential_download(bool sequential);
    // A torrent the user paused keeps its engine flags; only the option is
    // stored.
    void set_auto_managed(bool auto_managed);
    void set_super_seeding(bool super_seeding);
    void set_stop_ratio(double ratio);
    void set_stop_at_ratio(bool stop_at_ratio);
    void set_remove_at_ratio(bool remove_at_ratio);
    void set_move_completed(bool move_completed);
    void set_move_completed_path(std::string path);
    // The option only: moving the data is move_storage.
    void set_download_location(std::string path);
    // One priority (0-7) per file of the engine, or one per content file
    // (see content_files) as a client lists them; another length keeps the
    // engine's priorities. Padding is never downloaded: its priority is
    // always 0. Raising a skipped file makes a finished torrent download
    // again. Nothing without metadata. Throws std::invalid_argument for a
    // priority outside 0-7.
    void set_file_priorities(const List& priorities);
    // The engine has applied new file priorities to its pieces (its
    // file_prio alert), which undid any raised first and last pieces:
    // raises them again when that option is on.
    void on_file_priorities_applied();
    // Stored only for a caller at exactly the administrator's level.
    void set_owner(std::string owner, const CallContext& caller);

    // ---- State ----

    // Works out the state name and message from the engine and emits
    // TorrentStateChangedEvent when the name changed.
    void update_state();
    // The same without asking the engine: from its flags and state as last
    // known (read fresh, changed by the torrent itself, or told by the
    // engine's pause, resume and state alerts, which come in the engine's
    // order) and the cached status for its error and storage move, which
    // come with alerts whose handlers read the engine fresh. The alert
    // handlers use it: otherwise every alert of every torrent would cost a
    // round trip to the engine's thread.
    void update_known_state();
    // Takes the engine status read for it with other torrents' (see
    // TorrentManagerHooks::read_state_later) as get_lt_status would, then
    // works out the state from it without asking again.
    void take_state_read(libtorrent::torrent_status&& status);
    // What the engine's alerts tell; update_known_state uses them.
    void note_paused(bool paused);
    void note_engine_state(libtorrent::torrent_status::state_t state);
    // Whether the engine's latest resume is one of resume(), which checked
    // where the data goes first: answered once. Its resumed alert asks;
    // a pause alert forgets it.
    bool take_own_resume() { return std::exchange(own_resume_, false); }
    // "OK" for an empty message.
    void set_status_message(std::string message = {});
    void force_error_state(std::string message, bool restart_to_resume = true);
    void clear_forced_error_state(bool update_state = true);

    // ---- Status ----

    // The status map of the keys asked for, computed in that order (every
    // key with `all_keys`). `update` reads the engine status first. With
    // `diff_session` the answer holds only the keys that changed since the
    // last difference answered to that RPC session (all of them the first
    // time), and the full map is kept for next time. Throws KeyError for a
    // key that is not a status key.
    Map get_status(std::span<const std::string> keys, std::optional<std::int64_t> diff_session = std::nullopt,
                   bool update = false, bool all_keys = false);
    // get_status of keys resolved once for many torrents (distinct rows of
    // resolve_status_keys, torrent_status_keys.hpp).
    Map get_status(std::span<const TorrentStatusKey* const> keys, std::optional<std::int64_t> diff_session);
    // Writes the status map get_status(keys, none) answers, as those
    // bytes, without building it: `encoded_names` holds each key's name in
    // its encoding, in the order of `keys`. `now` is the loop's time the
    // answer is made at: a cached engine status current then is used as it
    // is, without reading the clock again for each torrent of a list.
    void write_status(std::span<const TorrentStatusKey* const> keys, std::span<const std::string> encoded_names,
                      vexpack::Writer& out, TimePoint now);
    // Asks the processor to fetch what write_status reads of this torrent
    // apart from the object itself (its cached engine status, id and
    // name), ahead of the call: a list of thousands of torrents otherwise
    // waits for each of those on its turn.
    void prefetch_status() const;
    // The status keys in table order (see torrent_status_keys.hpp).
    static std::span<const std::string_view> status_keys();
    static bool is_status_key(std::string_view key);

    // The Core the torrent was made for (its GeoIP reader names the
    // countries of peers).
    Core& core() const { return core_; }
    // The paths of the torrent's files as text, backslashes turned into
    // "/": the current names, or those of the metainfo. None without
    // metadata.
    std::vector<std::string> file_paths(bool original) const;
    // The engine's indexes of the files a user sees, in order: every file
    // but the padding that v2 and hybrid torrents put after a file so that
    // the next one starts on a piece. None without metadata.
    std::vector<libtorrent::file_index_t> content_files() const;
    // The short host of the current tracker, else of the first tracker;
    // "" without either. Kept until the trackers change, unless it is an
    // address: the tracker may move to a named host.
    std::string tracker_host();

    // Reads the engine status now and caches it. The reference stays valid
    // until drop_stale_lt_status drops the cache.
    const libtorrent::torrent_status& get_lt_status();
    // The cached engine status, read again when older than
    // TORRENT_STATUS_MAX_AGE.
    const libtorrent::torrent_status& lt_status();
    // Takes a status the manager read for many torrents at once.
    void store_lt_status(const libtorrent::torrent_status& status);
    void store_lt_status(libtorrent::torrent_status&& status);
    // Takes a status read, as of `now`, into storage that the statuses of
    // many torrents share (one block instead of one allocation each): moved
    // into the cached status when there is one, whose references stay
    // valid, else kept where it lies until drop_stale_lt_status.
    void store_lt_status(std::shared_ptr<libtorrent::torrent_status> shared, TimePoint now);
    // Whether lt_status would answer from the cache without asking the
    // engine.
    bool lt_status_current() const;
    // The same as of `now`, the loop's time: a pass over thousands of
    // torrents reads the clock once.
    bool lt_status_current_at(TimePoint now) const;
    // When the cached engine status was read; none without one.
    const std::optional<TimePoint>& lt_status_time() const { return status_time_; }
    // Frees the cached engine status once it is too old to answer from:
    // lt_status would read it again anyway, and thousands of torrents keep
    // over half a kilobyte each that no key reads. What the state is worked
    // out from stays known. With `unshare` a current status kept in a block
    // shared with other torrents' moves to one of its own, so that the block
    // can go once the others are dropped.
    void drop_stale_lt_status(bool unshare = false);
    int get_queue_position() const;
    std::string get_magnet_uri() const;
    // For a torrent added by magnet once the engine has its metainfo.
    void on_metadata_received();
    // Takes the engine's metainfo again once it has renamed a file. The
    // engine renames in its own thread around the time it announces the
    // rename; asking for the metainfo waits until that thread is done.
    void on_file_renamed();

    // ---- Where the data goes (see torrent_destinations.hpp) ----

    // Throws InvalidPathError unless the torrent's data may go to `folder`
    // for `caller`: as check_destination, and the torrent's files (when
    // the folder holds the configuration folder) stay out of the
    // configuration folder. `what` names the folder in the message.
    void check_data_folder(const std::string& folder, std::string_view what, const CallContext& caller) const;
    // Puts the torrent in the "Error" state, paused, when its files would
    // now be written into the configuration folder (a link on the way to
    // its download folder may have changed since it was checked), and
    // answers true then. A resume after the cause is gone clears it.
    bool stop_if_location_unsafe();

    // ---- Actions ----

    void pause();
    // Refused (see stop_if_location_unsafe) while the download folder
    // leads into the configuration folder.
    void resume();
    // False when the address or port is not valid or the engine refuses.
    bool connect_peer(const std::string& address, const Value& port);
    // A destination that is not absolute or that the torrent's data may
    // not go to (check_data_folder at the administrator's level) is
    // refused: logged, and the torrent stops in the "Error" state. False
    // when the move could not be started, the reason in `why` when given.
    bool move_storage(const std::string& dest, std::string* why = nullptr);
    void save_resume_data(bool flush_disk_cache = false);
    // The bencoded metainfo, or the engine's when none is given.
    void write_torrentfile(const std::optional<std::string>& filedump = std::nullopt);
    void delete_torrentfile(bool delete_copies = false);
    bool force_reannounce();
    bool scrape_tracker();
    // Refused like resume.
    bool force_recheck();

    // Without a list the trackers are read from the engine. Throws
    // std::invalid_argument, changing nothing, for a tracker map without a
    // text "url" or a whole-number "tier" from 0 to 255.
    void set_trackers(const std::optional<List>& trackers = std::nullopt);
    void set_tracker_status(std::string status);
    // Adds the trackers of another metainfo of this torrent; never for a
    // private one.
    void merge_trackers(const std::shared_ptr<const libtorrent::torrent_info>& info);

    // (file index, new path) pairs; each path is cleaned first. Throws
    // std::invalid_argument, renaming nothing, for an index that is not a
    // file of the torrent or a path that cleans to nothing, and
    // InvalidPathError for a new path that leads into the configuration
    // folder (check_new_file_names).
    void rename_files(const std::vector<std::pair<std::int64_t, std::string>>& renames);
    // Moves every file below the folder (whole path components: "a" and
    // "a/" name the folder a, never "ab") to below the cleaned new folder.
    // Fires once every file rename has completed, succeeded or not, after
    // the TorrentFolderRenamedEvent. Throws std::invalid_argument, renaming
    // nothing, for an empty folder or a new folder that cleans to nothing,
    // and InvalidPathError as rename_files.
    Pending<void> rename_folder(const std::string& folder, const std::string& new_folder);
    // The engine finished renaming the file (or failed to). True when a
    // folder rename was waiting for it; its first such wait is completed.
    bool complete_file_rename(std::int64_t index, bool succeeded = true);
    // Removes the empty folders left below `folder` of the torrent's
    // download location; nothing outside that location.
    void remove_empty_folders(const std::string& folder);

    // Drops the previous status maps of RPC sessions that are closed.
    void cleanup_prev_status();
    void cleanup_prev_status(const std::function<bool(std::int64_t session_id)>& is_session_valid);

private:
    void apply_option(const Value& key, const Value& value, const CallContext& caller);
    // Sets or clears an engine flag and keeps the known flags in step: the
    // engine applies it before anything it reports later.
    void set_engine_flag(libtorrent::torrent_flags_t flag, bool on);
    void take_known(const libtorrent::torrent_status& status);
    // update_known_state once the known flags and state are as fresh as
    // they can be.
    void work_out_state();
    // Sets metainfo_name from the metainfo held now.
    void take_metainfo_name();
    // Caches a status in place of the last one (references to it stay
    // valid) and keeps what the state needs from it.
    void keep_lt_status(libtorrent::torrent_status&& status);
    // What the known state keeps of the status just cached, read at `when`.
    void took_lt_status(std::optional<TimePoint> when);
    void emit_state(const std::string& state);
    // Runs `compute` with the keys of one status map sharing one age check
    // of the cached engine status.
    template <typename Compute>
    void computing_status(Compute&& compute);
    // The paths of the files the engine writes; nullopt without metadata.
    std::optional<std::vector<std::string>> written_file_paths() const;
    // check_new_file_names of the new paths of (file index, new path)
    // pairs.
    void check_new_names(const std::vector<std::pair<int, std::string>>& renames) const;
    void finish_folder_rename(const std::string& folder, const std::string& new_folder);

    // What most torrents never need, kept apart and made on first use:
    // each of thousands of torrents would otherwise carry it.
    struct Rare {
        std::string magnet;
        std::string moving_storage_dest_path;
        std::optional<TorrentError> forced_error;
        std::unordered_map<std::int64_t, Map> prev_status;
        // One map per folder rename under way: file index -> its completion.
        std::list<std::map<std::int64_t, Pending<void>>> waiting_on_folder_rename;
        // Folder renames finishing later check it before touching the
        // torrent.
        std::optional<Liveness<Torrent>> alive;
    };
    Rare& rare();

    Core& core_;
    // Shared by the torrents of one manager.
    std::shared_ptr<const TorrentManagerHooks> hooks_;
    std::string torrent_id_;
    libtorrent::torrent_handle handle_;
    // None until a status is read or stored, and again once dropped stale.
    std::shared_ptr<libtorrent::torrent_status> status_;
    std::optional<TimePoint> status_time_;
    // The error of the last engine status, which the known state reads
    // after the status itself is dropped.
    libtorrent::error_code known_error_;
    // The current tracker of the last engine status: a change of it is a
    // change the filter tree counts (Core::note_torrent_change).
    std::string known_tracker_;
    // Kept apart from status_: a batched status may have been taken before
    // the torrent's latest own flag change and arrive after it.
    libtorrent::torrent_flags_t known_flags_{};
    std::shared_ptr<const libtorrent::torrent_info> torrent_info_;
    std::optional<std::string> metainfo_name_;
    SharedOptions options_;
    List trackers_;
    std::string filename_;
    std::string statusmsg_;
    std::string state_;
    std::string tracker_status_;
    std::optional<std::string> tracker_host_;
    std::unique_ptr<Rare> rare_;

    // The state and the flags last: each bool between wider members took
    // eight bytes of every one of thousands of torrents.
    libtorrent::torrent_status::state_t known_state_ = libtorrent::torrent_status::checking_resume_data;
    // status_ lies in a block shared with other torrents' statuses.
    bool status_shared_ = false;
    // Whether the last engine status moved its storage, read like
    // known_error_.
    bool known_moving_storage_ = false;
    // Whether the last engine status moved payload either way: a change of
    // it is a change the filter tree counts, as of known_tracker_.
    bool moving_payload_ = false;
    bool has_metadata_ = false;
    bool is_finished_ = false;
    bool forcing_recheck_ = false;
    bool forcing_recheck_paused_ = false;
    bool own_resume_ = false;
    // While a status map is built its keys share one age check of the
    // cached engine status: reading the clock for every key of every
    // torrent is a good part of listing thousands of them.
    bool building_status_ = false;
    bool status_checked_ = false;
    // While the constructor runs, the engine status it read (or was given)
    // still tells the flags and state: the options it applies change neither, and asking
    // again is a round trip to the engine's thread for every torrent.
    bool creating_ = true;
    // While the constructor runs: the engine got the option settings with
    // the add (add_options_to).
    bool engine_has_options_ = false;
};

}  // namespace ostrel::core
