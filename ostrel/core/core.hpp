// Core: the daemon's central component. It owns the BitTorrent engine
// session (with its state in `session.state`), creates the daemon's
// managers, keeps the session statistics cache and runs the new-release
// check.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/worker_lane.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/value.hpp"

namespace libtorrent {
struct session;
class alert;
}  // namespace libtorrent

namespace ostrel::core {

class EventManager;
class PreferencesManager;
class AlertManager;
class PluginManager;
class TorrentManager;
class FilterManager;
class AuthManager;
struct SavedTorrentsRead;
struct EventHandler;
struct AlertHandler;

// Where the makers' services live: a host name (HTTPS is used) or a URL
// base with its scheme. None is built in: an empty one means the job that
// needs it does nothing. The daemon takes them from the environment.
struct ServiceEndpoints {
    // New-release check (OSTREL_RELEASE_SERVER).
    std::string release_server;
    // Anonymous usage statistics (OSTREL_STATS_SERVER).
    std::string stats_server;
    // Listen-port test of the core RPC methods (OSTREL_LISTEN_TEST_SERVER).
    std::string listen_test_server;

    static ServiceEndpoints from_environment();
};

// The URL of `path` on `server`: a server given without a scheme is reached
// over HTTPS.
std::string service_url(std::string_view server, std::string_view path);

inline constexpr std::string_view RELEASE_FILE_PATH = "/pub/ostrel/version-2.0";
inline constexpr std::string_view SESSION_STATE_FILE = "session.state";

// The file-system walks clients ask for run on threads of their own, never
// on the workers that save state and add torrents. A session may have this
// many walks waiting or running; more are refused until some answer.
inline constexpr unsigned WALK_THREADS = 2;
inline constexpr std::size_t MAX_WALKS_PER_SESSION = 8;

struct StatusKeyMapping {
    std::string_view key;
    std::string_view metric;
};

// Rate key -> the engine byte counter it is computed from.
inline constexpr std::array<StatusKeyMapping, 10> SESSION_RATES_MAPPING{{
    {"dht_download_rate", "dht.dht_bytes_in"},
    {"dht_upload_rate", "dht.dht_bytes_out"},
    {"ip_overhead_download_rate", "net.recv_ip_overhead_bytes"},
    {"ip_overhead_upload_rate", "net.sent_ip_overhead_bytes"},
    {"payload_download_rate", "net.recv_payload_bytes"},
    {"payload_upload_rate", "net.sent_payload_bytes"},
    {"tracker_download_rate", "net.recv_tracker_bytes"},
    {"tracker_upload_rate", "net.sent_tracker_bytes"},
    {"download_rate", "net.recv_bytes"},
    {"upload_rate", "net.sent_bytes"},
}};

// Status keys of older clients -> the engine metric answered in their place.
inline constexpr std::array<StatusKeyMapping, 23> DEPR_SESSION_STATUS_KEYS{{
    {"allowed_upload_slots", "ses.num_unchoke_slots"},
    {"dht_node_cache", "dht.dht_node_cache"},
    {"dht_nodes", "dht.dht_nodes"},
    {"dht_torrents", "dht.dht_torrents"},
    {"down_bandwidth_bytes_queue", "net.limiter_down_bytes"},
    {"down_bandwidth_queue", "net.limiter_down_queue"},
    {"has_incoming_connections", "net.has_incoming_connections"},
    {"num_peers", "peer.num_peers_connected"},
    {"num_unchoked", "peer.num_peers_up_unchoked"},
    {"total_dht_download", "dht.dht_bytes_in"},
    {"total_dht_upload", "dht.dht_bytes_out"},
    {"total_download", "net.recv_bytes"},
    {"total_failed_bytes", "net.recv_failed_bytes"},
    {"total_ip_overhead_download", "net.recv_ip_overhead_bytes"},
    {"total_ip_overhead_upload", "net.sent_ip_overhead_bytes"},
    {"total_payload_download", "net.recv_payload_bytes"},
    {"total_payload_upload", "net.sent_payload_bytes"},
    {"total_redundant_bytes", "net.recv_redundant_bytes"},
    {"total_tracker_download", "net.recv_tracker_bytes"},
    {"total_tracker_upload", "net.sent_tracker_bytes"},
    {"total_upload", "net.sent_bytes"},
    {"up_bandwidth_bytes_queue", "net.limiter_up_bytes"},
    {"up_bandwidth_queue", "net.limiter_up_queue"},
}};

inline constexpr Duration SESSION_STATS_INTERVAL{0.5};
inline constexpr Duration SESSION_RATES_INTERVAL{2};

// "-OX" and one character per version number, the release character in
// place of the fourth: "D" for a development version, the pre-release
// tag's first letter ("a", "b", "r"), else "s".
std::string peer_fingerprint(std::string_view version);
// "Ostrel/<version> libtorrent/<engine version>".
std::string user_agent(std::string_view version);

// The GeoIP country database, read with the legacy GeoIP library.
class GeoIPReader {
public:
    // Throws std::runtime_error when the file cannot be opened or is not a
    // country database.
    static std::unique_ptr<GeoIPReader> open(const std::filesystem::path& database);
    ~GeoIPReader();
    GeoIPReader(const GeoIPReader&) = delete;
    GeoIPReader& operator=(const GeoIPReader&) = delete;

    // The two-letter country code of an IPv4 address, empty when unknown.
    std::string country_code(const std::string& address) const;

private:
    explicit GeoIPReader(void* handle) : handle_(handle) {}
    // The library's GeoIP record.
    void* handle_;
};

class Core : public Component {
public:
    // Interfaces given on the daemon's command line replace the core.conf
    // values while the daemon runs; empty means none given.
    explicit Core(std::string listen_interface = {}, std::string outgoing_interface = {},
                  std::vector<std::string> read_only_config_keys = {});
    ~Core() override;

    // Starts the statistics and rate timers.
    Pending<void> start() override;
    // Stops the timers, saves session.state, puts back the interfaces the
    // command line replaced and saves core.conf.
    Pending<void> stop() override;

    libtorrent::session& session() { return *session_; }
    Config& config() { return *config_; }
    EventManager& eventmanager() { return *eventmanager_; }
    PreferencesManager& preferencesmanager() { return *preferencesmanager_; }
    AlertManager& alertmanager() { return *alertmanager_; }
    PluginManager& pluginmanager() { return *pluginmanager_; }
    TorrentManager& torrentmanager() { return *torrentmanager_; }
    FilterManager& filtermanager() { return *filtermanager_; }
    AuthManager& authmanager() { return *authmanager_; }
    // The read of the saved torrents the construction began, once: the
    // torrent manager's store adds from it.
    std::shared_ptr<SavedTorrentsRead> take_saved_torrents_read() { return std::move(saved_torrents_read_); }

    // Counts changes of what the filter tree counts torrents by: a torrent
    // added or removed, or a torrent's state, owner or sharing, trackers,
    // tracker status, current tracker or whether its payload moves. Counts
    // kept with the number they were made at hold while it is the same.
    std::uint64_t torrent_changes() const { return torrent_changes_; }
    void note_torrent_change() { ++torrent_changes_; }

    // Hands libtorrent settings (by settings_pack name) to the engine in
    // one call. Throws std::invalid_argument, applying nothing, when a value
    // does not fit its setting; unknown names are logged and skipped.
    void apply_session_settings(const Map& settings);
    void apply_session_setting(std::string_view name, Value value);

    // Adds the engine's peer exchange; later calls do nothing, and it stays
    // until the session ends.
    void add_peer_exchange();
    bool has_peer_exchange() const { return peer_exchange_added_; }

    const std::vector<std::string>& read_only_config_keys() const { return read_only_config_keys_; }
    const std::string& external_ip() const { return external_ip_; }
    const std::string& new_release() const { return new_release_; }

    const GeoIPReader* geoip_instance() const { return geoip_instance_.get(); }
    void set_geoip_instance(std::unique_ptr<GeoIPReader> reader);

    const ServiceEndpoints& service_endpoints() const { return endpoints_; }
    void set_service_endpoints(ServiceEndpoints endpoints) { endpoints_ = std::move(endpoints); }

    // GETs `url` and answers the body, refusing one above `max_size` bytes.
    // Call on the loop thread; the transfer runs on a worker.
    static Pending<std::string> fetch(const std::string& url, std::uint64_t max_size);

    // Fetches the latest version text from the release server, then runs
    // check_new_release. Fires once that is done; failures are only logged.
    Pending<void> get_new_release();
    // The new version text when `new_release` is newer than this program
    // (after emitting NewVersionAvailableEvent), else false.
    Value check_new_release();
    // Takes a version text as the release check read it.
    void set_new_release(std::string version) { new_release_ = std::move(version); }

    // The statistics cache, whole for no keys; else each key's cached
    // value or the metric an older key stands for. Unknown keys are left
    // out.
    Map get_session_status(const std::vector<std::string>& keys = {}) const;
    // Copies the engine's counters (indexed as its session statistics
    // metrics are) into the cache and recomputes the hit ratios.
    void update_session_stats(std::span<const std::int64_t> counters);

    // Pauses the engine session and emits SessionPausedEvent; nothing when
    // it is paused already.
    void pause_session();
    // Resumes a paused session and emits SessionResumedEvent.
    void resume_session();
    bool is_session_paused() const;
    // Stores each value in core.conf with the typed assignment, in order,
    // skipping the read-only keys. A caller below the administrator's level
    // naming a key of ADMIN_CONFIG_KEYS is refused with OstrelError before
    // anything is stored. A value that cannot be converted, that the key
    // does not accept (PreferencesManager::check_client_value) or that would
    // take the keys clients add past their bounds (ClientKeys) throws
    // std::invalid_argument naming the key; the keys before it stay stored,
    // the key and those after it are not.
    void set_config(const CallContext& caller, const Map& config);
    int get_listen_port() const;
    // The engine's proxy settings: "type" (0 none .. 6 I2P), "hostname",
    // "port" (the I2P ones for type 6), "username", "password" and the
    // three proxy_* flags.
    Map get_proxy() const;
    // Free bytes at `path` (default core.conf's download_location), -1 for
    // an invalid path.
    std::int64_t get_free_space(const std::optional<std::string>& path = std::nullopt) const;
    // Asks the listen-test server whether the listen port is reachable:
    // true/false, or none when that cannot be told (also without a server).
    Pending<Value> test_listen_port();

    // The table registered as the RPC object "core". The file-system walks
    // (get_path_size, glob, get_completion_paths) run in the walk lane
    // within these bounds and answer when done; a session that has
    // MAX_WALKS_PER_SESSION walks waiting or running is refused another.
    MethodTable exported_methods();
    void set_walk_limits(WalkLimits limits) { walk_limits_ = std::move(limits); }

    // Stores a plugin package a client sent (base64 text) as `filename` in
    // the user's plugin folder and rescans. A file name that is not a
    // plain file name, or text that is not base64, throws and writes
    // nothing; a filedump that is not text is logged and ignored.
    void upload_plugin(const std::string& filename, const Value& filedump);

    // Writes session.state safely (backup first, synced temporary file).
    void save_session_state();
    std::filesystem::path session_state_path() const;

private:
    // The torrent methods of the table, one file each: adding, removing
    // and creating torrents (core_rpc_add.cpp); pausing, moving, queueing,
    // renaming and changing them (core_rpc_control.cpp); their status
    // (core_rpc_status.cpp).
    // The methods of the session, core.conf, accounts and the daemon's
    // host (core_rpc.cpp).
    MethodTable session_methods();
    MethodTable torrent_add_methods();
    MethodTable torrent_control_methods();
    MethodTable torrent_status_methods();
    // Daemon plugins: listing, enabling, uploading (core_rpc_plugins.cpp).
    MethodTable plugin_methods();
    void save_plugin_choice();

    void create_managers();
    void create_session();
    void override_interfaces(const std::string& listen_interface, const std::string& outgoing_interface);
    void update_session_rates();
    void on_session_stats_alert(const libtorrent::alert& alert);

    std::shared_ptr<Config> config_;
    std::shared_ptr<SavedTorrentsRead> saved_torrents_read_;
    std::vector<std::string> read_only_config_keys_;
    ServiceEndpoints endpoints_;
    // Declared before the managers: they use it until they are destroyed.
    std::unique_ptr<libtorrent::session> session_;
    bool peer_exchange_added_ = false;
    // Only pause_session and resume_session pause the engine session while
    // the daemon runs; asking the engine would be a round trip to its
    // thread, and every torrent's state asks.
    bool session_paused_ = false;

    std::unique_ptr<EventManager> eventmanager_;
    std::unique_ptr<PreferencesManager> preferencesmanager_;
    std::unique_ptr<AlertManager> alertmanager_;
    std::unique_ptr<PluginManager> pluginmanager_;
    std::unique_ptr<TorrentManager> torrentmanager_;
    std::unique_ptr<FilterManager> filtermanager_;
    std::unique_ptr<AuthManager> authmanager_;
    std::uint64_t torrent_changes_ = 0;

    std::shared_ptr<const EventHandler> external_ip_handler_;
    std::shared_ptr<const EventHandler> client_disconnected_handler_;
    std::shared_ptr<const AlertHandler> session_stats_handler_;

    std::string new_release_;
    std::string external_ip_;
    WalkLimits walk_limits_;
    WorkerLane walk_lane_{Loop::current(), WALK_THREADS, MAX_WALKS_PER_SESSION};
    std::unique_ptr<GeoIPReader> geoip_instance_;

    Map session_status_;
    // Engine metric index of each cached metric, in cache order. The keys
    // are made once: most metric names are too long to be stored inline,
    // and the cache is written every 0.5 s.
    std::vector<std::pair<Value, int>> metrics_;
    std::array<std::int64_t, SESSION_RATES_MAPPING.size()> previous_counters_{};
    std::unique_ptr<LoopingCall> stats_timer_;
    std::unique_ptr<LoopingCall> rates_timer_;

    // The user's own values of the keys the command line replaced.
    std::optional<Value> saved_listen_interface_;
    std::optional<Value> saved_outgoing_interface_;
    // Work finishing on a later loop turn (the release check) checks this
    // before touching a Core that may be gone.
    Liveness<Core> alive_{this};
};

}  // namespace ostrel::core
