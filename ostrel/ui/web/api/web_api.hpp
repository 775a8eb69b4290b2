// The web server's own API (component "Web", methods "web.*"): connecting to
// a daemon of the host list, the main page's data in one call, preparing
// uploaded torrent files for adding, hosts, daemons, plugins, the server's
// settings and the long-polled event queue.
//
// Methods that read a file of the server take only files the UploadStore
// holds for the caller's web session: a browser never names a server path
// of its own choosing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/ui/web/api/filter_tree_cache.hpp"
#include "ostrel/ui/web/api/json.hpp"
#include "ostrel/ui/web/http/web_request.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class CoreConfig;
}  // namespace ostrel::ui

namespace ostrel::web {

class EventQueue;
class PluginManager;
class UploadStore;

class WebAPI : public JSONComponent {
public:
    using ThemeSetter = std::function<void(const std::string& theme)>;

    // How old the daemon's statistics may be for a cached update to answer
    // them instead of asking (a page open updates every two seconds).
    static constexpr Duration CACHED_STATS_AGE{5.0};

    // The resolver checks host names of added and edited hosts. Without a
    // `json` endpoint the daemon's method list is asked for directly; without
    // a `plugin_manager` there are no web plugins.
    WebAPI(Config& web_conf, UploadStore& uploads, ui::HostResolver resolver = ui::resolve_host, JSON* json = nullptr,
           PluginManager* plugin_manager = nullptr);
    ~WebAPI() override;

    // When the server starts: follows the daemon's plugin events and
    // connects to the configured default daemon (answers that connection's
    // outcome), or starts the web plugins in standalone mode (answers true).
    Pending<Value> enable();
    // When the server stops: the reverse of enable.
    void disable();

    // A web session ended: its events and its queue go.
    void end_session(const std::string& session_id);

    // What web.set_theme applies; without one a theme name is accepted and
    // nothing changes.
    void set_theme_setter(ThemeSetter setter) { theme_setter_ = std::move(setter); }

    // The methods as registered with "JSON".
    const JSONMethodTable& methods() const { return methods_; }

    ui::HostList& host_list() { return *host_list_; }
    EventQueue& event_queue() { return *event_queue_; }

    // The daemon configuration cache and the session status cache: started
    // when a daemon connection is made, stopped when it is lost.
    Pending<void> start() override;
    Pending<void> stop() override;

private:
    static Pending<Value> disconnect();

    JSONMethodTable make_methods();

    Pending<Value> connect(const std::string& host_id);
    // Connects and starts what a connection starts; fails with the
    // connection's failure.
    Pending<Value> try_connect(const std::string& host_id);
    // The default daemon at start may still be starting itself: tried again
    // after `delay`, each wait longer than the last, until it answers or a
    // failure shows that waiting cannot help. `answer` fires then.
    void connect_default_daemon(const std::string& host_id, Duration delay, Pending<Value> answer);
    Pending<Value> on_connected();
    void on_disconnected();
    // `options` {"cached": true}: the torrents' values the status cache
    // holds are answered however old they are (only what it lacks is
    // fetched), for a page that orders all its rows at once. With "held"
    // (ordered_columns.hpp) the answer's "columns" may take the place of
    // "torrents".
    Pending<Value> update_ui(const List& keys, const Map& filter, const Map& options);
    Pending<Value> get_torrent_files(const std::string& torrent_id);
    Pending<Value> download_torrent_from_url(const std::string& session_id, const std::string& url,
                                             const std::string& cookie);
    Value get_torrent_info(const std::string& session_id, const std::string& filename) const;
    Pending<Value> add_torrents(const std::string& session_id, const List& torrents);
    Pending<Value> add_torrent_file(const std::string& session_id, const std::string& path, const Value& options);
    Value get_hosts() const;
    Pending<Value> add_host(const List& params);
    Pending<Value> edit_host(const List& params);
    Pending<Value> stop_daemon(const std::string& host_id);
    Value get_config() const;
    // Throws std::invalid_argument, storing nothing, when a value is not
    // one its key takes (web.conf's rules); the private keys are skipped.
    void set_config(const Map& config);
    Value get_plugins() const;
    Value get_plugin_info(const std::string& name) const;
    Pending<Value> upload_plugin(const std::string& session_id, const std::string& filename, const std::string& path);
    void rescan_web_plugins();

    Config& web_conf_;
    UploadStore& uploads_;
    JSON* json_;
    PluginManager* plugin_manager_;
    std::unique_ptr<ui::HostList> host_list_;
    std::unique_ptr<ui::CoreConfig> core_config_;
    std::unique_ptr<ui::SessionProxy> session_proxy_;
    std::unique_ptr<EventQueue> event_queue_;
    FilterTreeCache filter_tree_;
    // The statistics of the last update that asked the daemon for them
    // (all of update_ui's but the configured limits) and when it was
    // answered: a cached update answers them while they are younger than
    // CACHED_STATS_AGE. None before the first one of a connection.
    std::optional<Map> daemon_stats_;
    TimePoint daemon_stats_at_{};
    ThemeSetter theme_setter_;
    JSONMethodTable methods_;
    ui::EventHandler plugin_event_handler_;
    bool disconnect_callback_set_ = false;
    DelayedCall default_daemon_retry_;
    // Settles once the caches hold what the connection's daemon has: an
    // update asked for meanwhile waits for it rather than answer none.
    Pending<void> caches_started_ = make_ready();
    // Callbacks waiting on the daemon or the loop may outlive this object.
    Liveness<WebAPI> alive_;
};

}  // namespace ostrel::web
