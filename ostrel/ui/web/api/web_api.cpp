/*
 * Implements the "Web" JSON component: the methods the browser's pages call. make_methods maps
 * each method name to a lambda that checks its arguments with the param helpers and calls a
 * member, each at the default auth level. enable hooks plugin events and, unless standalone,
 * installs the disconnect callback and connects to the configured default daemon, retrying with
 * growing delays. on_connected and on_disconnected start and stop the plugin manager and the
 * configuration and session caches. update_ui combines cached torrent statuses, the filter tree
 * and daemon statistics, keeping the last statistics for later cached updates. Server paths a
 * browser names are checked with UploadStore::owns before they are read, and alive_ watches let
 * late callbacks see that the API is gone.
 */
#include "ostrel/ui/web/api/web_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/http_downloader.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/ui/services/torrent_info.hpp"
#include "ostrel/ui/web/api/event_queue.hpp"
#include "ostrel/ui/web/api/ordered_columns.hpp"
#include "ostrel/ui/web/api/plugin_manager.hpp"
#include "ostrel/ui/web/api/upload_store.hpp"
#include "ostrel/ui/web/web_conf.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.web_api");

// A daemon started together with the web server listens within a second or
// two; one that is down for longer is still found within a quarter minute
// of its start.
constexpr Duration DEFAULT_DAEMON_FIRST_RETRY{0.5};
// Cap for the retry delays next_retry_delay produces.
constexpr Duration DEFAULT_DAEMON_LONGEST_RETRY{15};

// Doubles up to the cap: starting at 0.5 s the delays run 0.5, 1, 2, 4, 8 and then 15 (16 capped)
// from there on.
Duration next_retry_delay(Duration delay)
{
    return std::min(delay * 2, DEFAULT_DAEMON_LONGEST_RETRY);
}

// The daemon answered and refused the account or this client: trying again
// gets the same answer.
bool is_login_failure(const Failure& failure)
{
    return failure.is<ClientSideRecreateError>();
}

// Why a connection to a host of the host list failed, as the user can act
// on it.
std::string connect_failure_text(const std::string& host_id, const std::optional<ui::HostInfo>& host,
                                 const Failure& failure)
{
    // No host info means host_id is not in the host list.
    if (!host) return fmt::format("Unable to connect to daemon, check host_id \"{}\" is correct.", host_id);
    if (is_login_failure(failure))
        return fmt::format("Unable to log in to daemon {}:{} as \"{}\": {}", host->host, host->port, host->username,
                           failure.message());
    return fmt::format("Unable to connect to daemon {}:{}: {}", host->host, host->port, failure.message());
}

// The only keys files_tree reads, all three needed.
const std::array<std::string, 3> FILES_KEYS = {"files", "file_progress", "file_priorities"};

// The keys of the page's torrent list in its default columns and of its
// context menu: what the cache fills an added torrent with. Every key of
// 10,000 torrents (their files, peers and trackers among them) would hold
// some 200 MiB that no page may ever ask for; whatever else a page shows
// is fetched when it asks.
const std::vector<std::string> ADDED_TORRENT_KEYS = {
    "queue",
    "name",
    "state",
    "progress",
    "total_wanted",
    "num_seeds",
    "total_seeds",
    "num_peers",
    "total_peers",
    "download_payload_rate",
    "upload_payload_rate",
    "eta",
    "ratio",
    "distributed_copies",
    "time_added",
    "tracker_host",
    "auto_managed",
    "download_location",
};

// The keys session_stats reads with at(); an answer lacking any of them makes that read throw.
const std::vector<std::string> SESSION_STATUS_KEYS = {
    "peer.num_peers_connected",
    "payload_download_rate",
    "payload_upload_rate",
    "download_rate",
    "upload_rate",
    "dht.dht_nodes",
    "net.has_incoming_connections",
};

// Folder priority when the files in it do not share one.
constexpr int MIXED_PRIORITY = 9;

// ----- arguments ------------------------------------------------------------

const Value& param(const List& params, std::size_t index, std::string_view name)
{
    // A missing argument is an invalid_argument naming it, which the caller reports as a failed
    // call.
    if (index >= params.size()) throw std::invalid_argument(fmt::format("Missing argument: {}", name));
    return params[index];
}

std::string string_param(const List& params, std::size_t index, std::string_view name)
{
    const Value& value = param(params, index, name);
    // Only a string value passes; a number is not converted to text.
    if (!value.is_string()) throw std::invalid_argument(fmt::format("Argument {} must be text", name));
    return value.as_string();
}

std::string optional_string(const List& params, std::size_t index, std::string_view name)
{
    // Absent, null and empty text all come out as the same empty string.
    if (index >= params.size() || params[index].is_none()) return {};
    return string_param(params, index, name);
}

List list_param(const List& params, std::size_t index, std::string_view name)
{
    const Value& value = param(params, index, name);
    // The list is returned as a copy.
    if (!value.is_list()) throw std::invalid_argument(fmt::format("Argument {} must be a list", name));
    return value.as_list();
}

// A map argument that may be left out or given as null.
Map optional_map(const List& params, std::size_t index, std::string_view name)
{
    if (index >= params.size() || params[index].is_none()) return {};
    if (!params[index].is_map()) throw std::invalid_argument(fmt::format("Argument {} must be an object", name));
    return params[index].as_map();
}

int int_param(const List& params, std::size_t index, std::string_view name)
{
    const Value& value = param(params, index, name);
    // Only an integer value passes; a float such as 1.0 is refused.
    if (!value.is_int()) throw std::invalid_argument(fmt::format("Argument {} must be a whole number", name));
    return static_cast<int>(value.as_int());
}

std::vector<std::string> string_list(const List& values, std::string_view name)
{
    std::vector<std::string> out;
    for (const auto& v : values) {
        // One non-text element rejects the whole list.
        if (!v.is_string()) throw std::invalid_argument(fmt::format("Argument {} must be a list of texts", name));
        out.push_back(v.as_string());
    }
    return out;
}

const std::string& session_of(const WebRequestPtr& request)
{
    // Calls that touch uploads or event listeners need the session, so a request without one fails
    // here.
    if (!request || request->session_id.empty()) throw std::invalid_argument("No web session");
    return request->session_id;
}

// The part after the last "/" or "\", whichever the browser's system used.
std::string last_component(std::string_view name)
{
    // "C:\\dl\\a.torrent" gives "a.torrent"; a name with no separator is returned whole, and one
    // ending in a separator gives "".
    const auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string parent_folder(std::string_view path)
{
    // Only '/' counts here, the daemon's separator: "a/b/c.txt" gives "a/b", then "a", then "",
    // which ends the walk in files_tree.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// ----- main page data -------------------------------------------------------

Value subtract(const Value& a, const Value& b)
{
    // Two integers stay an integer; any float makes the difference a float.
    if (a.is_int() && b.is_int()) return a.as_int() - b.as_int();
    return a.as_float() - b.as_float();
}

// The seven statistics of core.get_session_status; all or none of them.
Map session_stats(const Value& answer)
{
    // Each at() throws if the daemon left a key out, so no partial statistics are produced.
    const Map& s = answer.as_map();
    const Value& payload_down = s.at("payload_download_rate");
    const Value& payload_up = s.at("payload_upload_rate");
    // The payload rates are shown as the main rates; the protocol rates are the totals minus
    // payload.
    return Map{
        {"num_connections", s.at("peer.num_peers_connected")},
        {"upload_rate", payload_up},
        {"download_rate", payload_down},
        {"download_protocol_rate", subtract(s.at("download_rate"), payload_down)},
        {"upload_protocol_rate", subtract(s.at("upload_rate"), payload_up)},
        {"dht_nodes", s.at("dht.dht_nodes")},
        {"has_incoming_connections", s.at("net.has_incoming_connections")},
    };
}

// ----- file tree ------------------------------------------------------------

struct FolderTotals {
    // Sum of the sizes of all files below the folder.
    std::int64_t size = 0;
    Value priority;
    bool mixed = false;
    // One entry per file below the folder: its size times its progress fraction, the bytes it has
    // done.
    List progresses;
};

Map folder_record(const std::string& path, const FolderTotals& totals)
{
    double sum = 0;
    for (const auto& p : totals.progresses) sum += p.as_float();
    // A size-weighted percentage: files of 100 bytes at 50% and 300 bytes at 100% give progresses
    // 50 and 300, so 350 / 400 * 100 = 87.5. An empty folder counts as complete.
    const double progress = totals.size == 0 ? 100.0 : sum / static_cast<double>(totals.size) * 100;
    return Map{{"size", totals.size},
               {"priority", totals.mixed ? Value(MIXED_PRIORITY) : totals.priority},
               {"progresses", totals.progresses},
               {"progress", progress},
               {"path", path}};
}

// The format-2 tree of the torrent's files, every file node carrying its
// daemon entry with progress, priority and index, every folder node the
// totals of the files below it.
Value files_tree(const Map& status)
{
    const List& files = status.at("files").as_list();
    const List& progress = status.at("file_progress").as_list();
    const List& priorities = status.at("file_priorities").as_list();
    std::map<std::string, Map> records;
    std::map<std::string, FolderTotals> folders;
    std::vector<std::string> paths;
    for (std::size_t index = 0; index < files.size(); ++index) {
        // A copy, so the daemon's answer is left unchanged when keys are added.
        Map file = files[index].as_map();
        const std::string path = file.at("path").as_string();
        const double file_progress = progress.at(index).as_float();
        const Value& priority = priorities.at(index);
        const std::int64_t size = file.at("size").as_int();
        file.set("progress", file_progress);
        file.set("priority", priority);
        file.set("index", static_cast<std::int64_t>(index));
        // Every ancestor folder of the file gets its totals: "a/b/c.txt" adds to "a/b" and to "a".
        for (auto folder = parent_folder(path); !folder.empty(); folder = parent_folder(folder)) {
            FolderTotals& totals = folders[folder];
            // The first file seen sets the folder's priority; any later file with a different one
            // marks it mixed.
            if (totals.progresses.empty())
                totals.priority = priority;
            else if (totals.priority != priority)
                totals.mixed = true;
            totals.size += size;
            // The daemon's progress is a percentage, turned back into bytes done here.
            totals.progresses.emplace_back(static_cast<double>(size) * file_progress / 100);
        }
        paths.push_back(path);
        records.insert_or_assign(path, std::move(file));
    }
    // Folder records go into the same map as files, keyed by path, for the walk below.
    for (const auto& [path, totals] : folders) records.insert_or_assign(path, folder_record(path, totals));

    ui::FileTree2 tree(paths);
    // Each node whose path has a record gets that record's keys set on it; nodes without one stay
    // as the tree made them.
    tree.walk([&records](const std::string& path, Value& node) -> std::optional<Value> {
        const auto found = records.find(path);
        if (found != records.end())
            for (const auto& [key, value] : found->second) node.as_map().set(key, value);
        return std::nullopt;
    });
    return tree.get_tree();
}

// ----- outcomes -------------------------------------------------------------

// [success, result] per entry; the call fails with the first failure when
// any entry failed.
Value pairs_or_first_failure(const std::vector<Outcome<Value>>& outcomes)
{
    List pairs;
    const Failure* first = nullptr;
    for (const auto& o : outcomes) {
        // Failed entries carry their failure message instead of a result.
        pairs.emplace_back(List{o.ok, o.ok ? o.value : Value(o.failure.message())});
        if (!o.ok && !first) first = &o.failure;
    }
    // Any failure wins: the pairs are answered only when every entry succeeded.
    if (first) first->rethrow();
    return pairs;
}

// A plugin package's name as it will stand in the plugins folder: one plain
// component, never a step out of it.
std::optional<std::string> plugin_file_name(const std::string& filename)
{
    const std::string name = last_component(filename);
    // "C:\\x\\Foo-1.0.egg" gives "Foo-1.0.egg"; a name without the ".egg" ending, or one that is
    // empty or a folder step, is refused.
    if (name.empty() || name == "." || name == ".." || !name.ends_with(".egg")) return std::nullopt;
    return name;
}

Value to_list(const std::vector<std::string>& names)
{
    List out;
    for (const auto& n : names) out.emplace_back(n);
    return out;
}

}  // namespace

// ----- construction ---------------------------------------------------------

WebAPI::WebAPI(Config& web_conf, UploadStore& uploads, ui::HostResolver resolver, JSON* json,
               PluginManager* plugin_manager)
    : JSONComponent(json, "Web", Duration(1), {"SessionProxy"}),
      web_conf_(web_conf),
      uploads_(uploads),
      json_(json),
      plugin_manager_(plugin_manager),
      host_list_(std::make_unique<ui::HostList>(std::move(resolver))),
      core_config_(std::make_unique<ui::CoreConfig>()),
      session_proxy_(std::make_unique<ui::SessionProxy>(ui::client(), ADDED_TORRENT_KEYS)),
      event_queue_(std::make_unique<EventQueue>()),
      alive_(this)
{
    // Built in the body, after every member it uses exists, because the lambdas capture this.
    methods_ = make_methods();
    export_methods(methods_);
}

WebAPI::~WebAPI()
{
    // Revoked first so that callbacks still pending find their watch empty and leave the members
    // alone.
    alive_.revoke();
    // A pending retry would otherwise call connect_default_daemon on a destroyed object.
    default_daemon_retry_.cancel();
    if (plugin_event_handler_) {
        ui::client().deregister_event_handler("PluginEnabledEvent", plugin_event_handler_);
        ui::client().deregister_event_handler("PluginDisabledEvent", plugin_event_handler_);
    }
    // Only cleared when enable set it, so a non-standalone server's client drops the guarded
    // callback.
    if (disconnect_callback_set_) ui::client().set_disconnect_callback({});
}

JSONMethodTable WebAPI::make_methods()
{
    using R = const WebRequestPtr&;
    using P = const List&;
    // Every method is registered at AUTH_LEVEL_DEFAULT.
    auto row = [](std::string name, JSONMethodFunction call) {
        return JSONMethod{std::move(name), AUTH_LEVEL_DEFAULT, std::move(call)};
    };
    // Wraps a result computed at once as a ready pending answer.
    auto value = [](Value v) { return make_ready(std::move(v)); };
    return {
        row("connect", [this](R, P p) { return connect(string_param(p, 0, "host_id")); }),
        row("connected", [value](R, P) { return value(ui::client().connected()); }),
        row("disconnect", [](R, P) { return disconnect(); }),
        row("update_ui",
            [this](R, P p) {
                // The filter and the options may be left out or given as null, which means none.
                return update_ui(list_param(p, 0, "keys"), optional_map(p, 1, "filter_dict"),
                                 optional_map(p, 2, "options"));
            }),
        row("get_torrent_status",
            [this](R, P p) {
                auto keys = string_list(list_param(p, 1, "keys"), "keys");
                // The reply is the status map of that torrent for the requested keys.
                return session_proxy_->get_torrent_status(string_param(p, 0, "torrent_id"), std::move(keys))
                    .then([](const Map& status) { return Value(status); });
            }),
        row("get_torrent_files", [this](R, P p) { return get_torrent_files(string_param(p, 0, "torrent_id")); }),
        row("download_torrent_from_url",
            [this](R r, P p) {
                // The download lands in a folder of the requesting session, so that session may
                // use the file later.
                return download_torrent_from_url(session_of(r), string_param(p, 0, "url"),
                                                 optional_string(p, 1, "cookie"));
            }),
        row("get_torrent_info",
            [this, value](R r, P p) { return value(get_torrent_info(session_of(r), string_param(p, 0, "filename"))); }),
        row("get_magnet_info", [value](R, P p) { return value(get_magnet_info(string_param(p, 0, "uri"))); }),
        row("add_torrents", [this](R r, P p) { return add_torrents(session_of(r), list_param(p, 0, "torrents")); }),
        row("get_hosts", [this, value](R, P) { return value(get_hosts()); }),
        row("get_host_status",
            [this](R, P p) {
                return host_list_->get_host_status(string_param(p, 0, "host_id")).then([](const ui::HostStatus& s) {
                    // Answered to the page as [host_id, status, version].
                    return Value(List{s.host_id, s.status, s.version});
                });
            }),
        row("add_host", [this](R, P p) { return add_host(p); }),
        row("edit_host", [this](R, P p) { return edit_host(p); }),
        row("remove_host",
            [this, value](R, P p) { return value(host_list_->remove_host(string_param(p, 0, "host_id"))); }),
        row("start_daemon",
            [value](R, P p) {
                // The answer is null right away; the daemon's start is not awaited.
                ui::client().start_daemon(int_param(p, 0, "port"), get_config_dir());
                return value(Value());
            }),
        row("stop_daemon", [this](R, P p) { return stop_daemon(string_param(p, 0, "host_id")); }),
        row("get_config", [this, value](R, P) { return value(get_config()); }),
        row("set_config",
            [this, value](R, P p) {
                set_config(optional_map(p, 0, "config"));
                return value(Value());
            }),
        row("get_plugins", [this, value](R, P) { return value(get_plugins()); }),
        row("get_plugin_info", [this, value](R, P p) { return value(get_plugin_info(string_param(p, 0, "name"))); }),
        row("get_plugin_resources",
            [this, value](R, P p) {
                const PluginManager* manager = plugin_manager_;
                // Without a plugin manager the answer is null, as for a plugin with no web part.
                return value(manager ? manager->get_plugin_resources(string_param(p, 0, "name")) : Value());
            }),
        row("upload_plugin",
            [this](R r, P p) {
                return upload_plugin(session_of(r), string_param(p, 0, "filename"), string_param(p, 1, "path"));
            }),
        row("register_event_listener",
            [this, value](R r, P p) {
                // Listeners are kept per web session, so each page's browser gets its own events.
                event_queue_->add_listener(session_of(r), string_param(p, 0, "event"));
                return value(Value());
            }),
        row("deregister_event_listener",
            [this, value](R r, P p) {
                event_queue_->remove_listener(session_of(r), string_param(p, 0, "event"));
                return value(Value());
            }),
        row("get_events", [this](R r, P) { return event_queue_->get_events(session_of(r)); }),
        row("set_theme",
            [this, value](R, P p) {
                const std::string theme = string_param(p, 0, "theme");
                // Accepted even when no theme setter is installed, in which case the theme is
                // dropped.
                if (theme_setter_) theme_setter_(theme);
                return value(Value());
            }),
    };
}

// ----- enable, disable, connection ------------------------------------------

Pending<Value> WebAPI::enable()
{
    // Captures the JSON pointer, not this. Each plugin enable or disable on the daemon refreshes
    // the remote method list; its answer is dropped here and only a failure is logged.
    plugin_event_handler_ = ui::make_event_handler([json = json_](const List&) {
        if (!json) return;
        json->get_remote_methods().add_callbacks([](const Value&) {},
                                                 [](const Failure& failure) {
                                                     logger().warning("Cannot refresh the daemon's method list: {}",
                                                                      failure.describe());
                                                 });
    });
    ui::client().register_event_handler("PluginEnabledEvent", plugin_event_handler_);
    ui::client().register_event_handler("PluginDisabledEvent", plugin_event_handler_);
    // A standalone client has no daemon to connect to: the web plugins are started at once and
    // enable is done.
    if (ui::client().is_standalone()) {
        if (auto* manager = plugin_manager_) manager->start();
        return make_ready(Value(true));
    }
    // The guard makes the callback do nothing once alive_ is revoked.
    ui::client().set_disconnect_callback(alive_.guard([this] { on_disconnected(); }));
    disconnect_callback_set_ = true;
    const std::string default_daemon = web_conf_.get("default_daemon", "").string_or();
    // No default daemon: the server waits for a page to call connect.
    if (default_daemon.empty()) return make_ready(Value(true));
    Pending<Value> answer;
    // answer is resolved later by connect_default_daemon, with the method list or with null when
    // it gives up.
    connect_default_daemon(default_daemon, DEFAULT_DAEMON_FIRST_RETRY, answer);
    return answer;
}

void WebAPI::disable()
{
    // A retry still waiting would connect again after the disable.
    default_daemon_retry_.cancel();
    if (plugin_event_handler_) {
        ui::client().deregister_event_handler("PluginEnabledEvent", plugin_event_handler_);
        ui::client().deregister_event_handler("PluginDisabledEvent", plugin_event_handler_);
        // Reset so the destructor does not deregister it a second time.
        plugin_event_handler_ = nullptr;
    }
    if (ui::client().is_standalone()) {
        // Standalone: the plugin manager was started by enable, so it is stopped here.
        if (auto* manager = plugin_manager_) manager->stop();
        return;
    }
    // The callback is cleared before the connection goes, so the caches
    // are stopped here, once, rather than by a late callback.
    const bool was_connected = ui::client().connected();
    ui::client().set_disconnect_callback({});
    disconnect_callback_set_ = false;
    ui::client().disconnect().add_callbacks([](const Value&) {},
                                            [](const Failure& failure) {
                                                logger().warning("Disconnecting from the daemon failed: {}",
                                                                 failure.describe());
                                            });
    // Runs only when a connection existed, so the caches are not stopped twice or without a start.
    if (was_connected) on_disconnected();
}

void WebAPI::end_session(const std::string& session_id)
{
    // A finished web session loses its event listeners and its uploaded and downloaded files.
    event_queue_->drop_listener(session_id);
    uploads_.remove_session(session_id);
}

Pending<void> WebAPI::start()
{
    // Kept so update_ui can wait for the caches; all_settled waits for both even when one start
    // fails.
    caches_started_ =
        all_settled(std::vector<Pending<void>>{core_config_->start(), session_proxy_->start()}).discard_value();
    return caches_started_;
}

Pending<void> WebAPI::stop()
{
    // Filter tree and kept statistics belong to the daemon that is going, and must not be shown
    // for the next one.
    filter_tree_.clear();
    daemon_stats_.reset();
    return all_settled(std::vector<Pending<void>>{core_config_->stop(), session_proxy_->stop()}).discard_value();
}

Pending<Value> WebAPI::connect(const std::string& host_id)
{
    // The user chose this daemon now: a retry of the default one would
    // replace the connection.
    default_daemon_retry_.cancel();
    std::optional<ui::HostInfo> host = host_list_->get_host_info(host_id);
    // A failure is logged as the user can act on it and answered as null instead of an error.
    return try_connect(host_id).on_error([host_id, host = std::move(host)](const Failure& failure) {
        logger().error("{}", connect_failure_text(host_id, host, failure));
        logger().debug("Connection failure: {}", failure.describe());
        return Value();
    });
}

Pending<Value> WebAPI::try_connect(const std::string& host_id)
{
    // Read before connecting, because on_error needs to know whether the host was listed.
    const bool known = host_list_->get_host_info(host_id).has_value();
    return maybe_pending([&] { return host_list_->connect_host(host_id); })
        .on_error([known](const Failure& failure) -> Value {
            // A daemon that refused the login keeps the connection open:
            // left so, the server would count as connected to it.
            if (known && ui::client().connected())
                ui::client().disconnect().add_callbacks([](const Value&) {}, [](const Failure&) {});
            // The failure is passed on unchanged after any disconnect.
            failure.rethrow();
        })
        .then([watch = alive_.watch()](const Value&) -> Pending<Value> {
            // The daemon's method list becomes the connect answer, unless the API went away
            // meanwhile.
            if (WebAPI* self = watch.get()) return self->on_connected();
            return make_ready(Value());
        });
}

void WebAPI::connect_default_daemon(const std::string& host_id, Duration delay, Pending<Value> answer)
{
    std::optional<ui::HostInfo> host = host_list_->get_host_info(host_id);
    try_connect(host_id).add_callbacks(
        [answer](const Value& methods) mutable { answer.resolve(methods); },
        [this, watch = alive_.watch(), host_id, host = std::move(host), delay, answer](const Failure& failure) mutable {
            const std::string text = connect_failure_text(host_id, host, failure);
            // Giving up for good: the API is gone, the host is not listed, or the daemon refused
            // the login, which a retry would not change.
            if (!watch.get() || !host || is_login_failure(failure)) {
                logger().error("{}", text);
                answer.resolve(Value());
                return;
            }
            logger().warning("{}; trying again in {:g} s", text, delay.count());
            // Kept in default_daemon_retry_ so connect, disable and the destructor can cancel it.
            default_daemon_retry_ = Loop::current().call_later(delay, [this, watch, host_id, delay, answer]() mutable {
                if (!watch.get()) return;
                // Connected meanwhile, by web.connect.
                if (ui::client().connected()) {
                    // The default daemon's answer is null here; the connect call that succeeded
                    // already answered its own caller.
                    answer.resolve(Value());
                    return;
                }
                // Delays grow on each retry: 0.5 s, then 1, 2, 4, 8 and 15 s from there on.
                connect_default_daemon(host_id, next_retry_delay(delay), answer);
            });
        });
}

Pending<Value> WebAPI::on_connected()
{
    // The method list comes from JSON when there is one, otherwise straight from the daemon.
    Pending<Value> methods = maybe_pending(
        [json = json_] { return json ? json->get_remote_methods() : ui::client().call("daemon.get_method_list"); });
    if (auto* manager = plugin_manager_) manager->start();
    // Its pending result is not awaited here; update_ui waits on caches_started_ instead.
    start();
    return methods;
}

void WebAPI::on_disconnected()
{
    if (auto* manager = plugin_manager_) manager->stop();
    stop();
}

Pending<Value> WebAPI::disconnect()
{
    return ui::client().disconnect().then([](const Value& reason) -> Value {
        // A boolean reason becomes the text "True" or "False", null stays null, and anything else
        // is turned to text.
        if (reason.is_bool()) return reason.as_bool() ? "True" : "False";
        if (reason.is_none()) return Value();
        return reason.str();
    });
}

// ----- torrents -------------------------------------------------------------

Pending<Value> WebAPI::update_ui(const List& keys, const Map& filter, const Map& options)
{
    // Shared because every request below writes its part into the same answer.
    auto info = std::make_shared<Map>(Map{
        {"connected", ui::client().connected()},
        {"torrents", Value()},
        {"filters", Value()},
        {"stats", Map{{"max_download", core_config_->get("max_download_speed")},
                      {"max_upload", core_config_->get("max_upload_speed")},
                      {"max_num_connections", core_config_->get("max_connections_global")}}},
    });
    // Without a daemon the page gets only the configured limits, with null torrents and filters.
    if (!ui::client().connected()) return make_ready(Value(*info));

    // Each call looks up the stats map again, so it stays valid while other keys are set in info.
    auto stats = [info]() -> Map& { return (*info)["stats"].as_map(); };
    const auto status_keys = string_list(keys, "keys");
    const Value* cached = options.find("cached");
    // Only a boolean is accepted; absent means false, which asks for fresh statuses.
    if (cached && !cached->is_bool()) throw std::invalid_argument("Option cached must be true or false");
    const auto age = cached && cached->as_bool() ? ui::SessionProxy::Age::any : ui::SessionProxy::Age::fresh;
    const std::optional<HeldTorrents> held = held_torrents(options);
    std::vector<Pending<void>> requests;
    // A cached update answers the daemon's statistics of the update before
    // it: the daemon answers them only after whatever it is busy with (the
    // filter tree it counts after each update), which a list of every row
    // kept for ordering need not wait for.
    // Only statistics of a moment ago: the first update of a page opened
    // after a quiet spell shows current ones.
    const bool gather_stats = age == ui::SessionProxy::Age::fresh || !daemon_stats_ ||
                              Loop::current().now() - daemon_stats_at_ > CACHED_STATS_AGE;
    if (!gather_stats)
        for (const auto& [key, value] : *daemon_stats_) stats().set(key, value);
    // A list of every torrent that the cache answers alone goes into the
    // answer as it is: passed through pending results, a list of thousands
    // of statuses would be copied on the way, at milliseconds a copy.
    std::optional<Map::Entry> cached_list;
    // Only an unfiltered request, once caches_started_ reports a value, can be answered from the
    // cache directly; anything else goes through a request.
    if (filter.empty() && caches_started_.has_value())
        cached_list = cached_answer(*session_proxy_, status_keys, age, held);
    if (cached_list)
        info->set(std::move(cached_list->first), std::move(cached_list->second));
    else
        // Right after a connection the cache learns the daemon's torrents:
        // asked before that, it would answer none.
        requests.push_back(caches_started_
                               .then([watch = alive_.watch(), filter, status_keys, age]() -> Pending<Map> {
                                   WebAPI* self = watch.get();
                                   if (!self) return make_ready(Map{});
                                   return maybe_pending([&] {
                                       return self->session_proxy_->get_torrents_status(filter, status_keys, age);
                                   });
                               })
                               .then([info](const Map& torrents) { (*info)["torrents"] = torrents; }));
    // The filter tree is always part of the answer, cached update or not.
    requests.push_back(filter_tree_.get().then([info](const Value& filters) { (*info)["filters"] = filters; }));
    if (gather_stats) {
        requests.push_back(maybe_pending([] {
                               return ui::client().call("core.get_session_status", List{to_list(SESSION_STATUS_KEYS)});
                           }).then([stats](const Value& answer) {
            for (auto& [key, value] : session_stats(answer)) stats().set(key, value);
        }));
        // Asks about the free space of the download location as the configuration cache knows it.
        const Value download_location = core_config_->get("download_location");
        requests.push_back(maybe_pending([&] {
                               return ui::client().call("core.get_free_space", List{download_location});
                           }).then([stats](const Value& space) { stats().set("free_space", space); }));
        requests.push_back(maybe_pending([] {
                               return ui::client().call("core.get_external_ip");
                           }).then([stats](const Value& ip) { stats().set("external_ip", ip); }));
    }
    // A failed request is only logged: its part of the answer stays null, or keeps the value set
    // before.
    return all_settled(std::move(requests))
        .then([info, gather_stats, watch = alive_.watch()](const std::vector<Outcome<void>>& outcomes) {
            for (const auto& o : outcomes)
                if (!o.ok) logger().debug("A request of update_ui failed: {}", o.failure.message());
            WebAPI* self = watch.get();
            if (self) self->filter_tree_.answered();
            // The daemon's statistics gathered now (a failed request leaves
            // the ones before), for the cached updates after this one.
            if (self && gather_stats && ui::client().connected()) {
                // Created on the first gathered update.
                Map& kept = self->daemon_stats_ ? *self->daemon_stats_ : self->daemon_stats_.emplace();
                self->daemon_stats_at_ = Loop::current().now();
                // The configured limits (max_...) come from the configuration cache each time.
                for (const auto& [key, value] : (*info)["stats"].as_map())
                    if (!key.as_string().starts_with("max_")) kept.set(key, value);
            }
            // Every request has settled: nothing reads the map any more, and
            // a copy of thousands of statuses would cost milliseconds.
            return Value(std::move(*info));
        });
}

Pending<Value> WebAPI::get_torrent_files(const std::string& torrent_id)
{
    // The three keys files_tree needs, so the tree is built from a single status.
    return session_proxy_->get_torrent_status(torrent_id, {FILES_KEYS.begin(), FILES_KEYS.end()})
        .then([](const Map& status) { return files_tree(status); });
}

Pending<Value> WebAPI::download_torrent_from_url(const std::string& session_id, const std::string& url,
                                                 const std::string& cookie)
{
    const std::string_view without_query = std::string_view(url).substr(0, url.find_first_of("?#"));
    std::string name = sanitise_filename(last_component(without_query));
    if (name.empty()) name = "download.torrent";
    // A new folder of the session per download, so owns later accepts the downloaded file.
    const fs::path folder = uploads_.make_folder(session_id);
    HTTPHeaders headers;
    if (!cookie.empty()) headers["Cookie"] = {cookie};
    // The URL is logged through url_for_log, never as given.
    const std::string shown = url_for_log(url);
    return download_file(url, (folder / name).string(), {}, std::move(headers))
        .then([shown](const std::string& path) {
            logger().debug("Successfully downloaded {} to {}", shown, path);
            return Value(path);
        })
        .on_error([shown](const Failure& failure) -> Value {
            logger().error("Failed to add torrent from url {}", shown);
            // The failure still reaches the page after the log line.
            failure.rethrow();
        });
}

Value WebAPI::get_torrent_info(const std::string& session_id, const std::string& filename) const
{
    // Blanks around the name are stripped before the ownership check and the read.
    const fs::path path = strip_blanks(filename);
    if (!uploads_.owns(session_id, path)) {
        logger().warning("Refused to read torrent file {}: not uploaded in this web session", path.filename().string());
        // The page gets false both for a refused path and for an unreadable file.
        return false;
    }
    try {
        const ui::TorrentInfo info(path.string(), 2);
        return Map{{"name", info.name()}, {"info_hash", info.info_hash()}, {"files_tree", info.files_tree()}};
    } catch (const std::exception& e) {
        logger().error("Unable to read torrent file {}: {}", path.filename().string(), e.what());
        return false;
    }
}

Pending<Value> WebAPI::add_torrents(const std::string& session_id, const List& torrents)
{
    std::vector<Pending<Value>> adds;
    for (const auto& entry : torrents) {
        if (!entry.is_map() || !entry.as_map().find_string("path") || !entry["path"].is_string())
            throw std::invalid_argument("Each torrent must be an object with a text path");
        const std::string& path = entry["path"].as_string();
        const Value* given = entry.as_map().find_string("options");
        // Missing or non-map options become an empty map.
        const Value options = given && given->is_map() ? *given : Value(Map{});
        // A magnet link is not a server path, so it skips the upload check and goes to the daemon
        // as given.
        if (is_magnet(path)) {
            logger().info("Adding torrent from magnet uri `{}` with options `{}`", path, options.repr());
            adds.push_back(maybe_pending([&] {
                return ui::client().call("core.add_torrent_magnet", {path, options});
            }));
        } else {
            adds.push_back(add_torrent_file(session_id, path, options));
        }
    }
    return all_settled(std::move(adds)).then(pairs_or_first_failure);
}

Pending<Value> WebAPI::add_torrent_file(const std::string& session_id, const std::string& path, const Value& options)
{
    // Only the file name reaches the daemon; the session folder's path stays on this server.
    const std::string base = fs::path(path).filename().string();
    if (!uploads_.owns(session_id, path)) {
        logger().warning("Refused to add torrent file {}: not uploaded in this web session", base);
        return make_failed<Value>(AddTorrentError("File not uploaded in this web session: " + base));
    }
    return maybe_pending([&] {
               logger().info("Adding torrent from file `{}` with options `{}`", base, options.repr());
               // The file is read and sent base64-encoded, so the daemon never needs access to
               // this server's files.
               const std::string data = read_whole_file(path);
               return ui::client().call("core.add_torrent_file_async", {base, base64_encode(data), options});
           })
        .then([this, watch = alive_.watch(), session_id, path](const Value& added) {
            // The upload is removed only after the daemon took it; a failed add leaves the file in
            // the session.
            if (watch) uploads_.remove(session_id, path);
            return added;
        });
}

// ----- hosts ----------------------------------------------------------------

Value WebAPI::get_hosts() const
{
    List hosts;
    // Each host becomes [host_id, host, port, username]; passwords are never listed.
    for (const auto& h : host_list_->get_hosts_info()) hosts.emplace_back(List{h.host_id, h.host, h.port, h.username});
    return hosts;
}

Pending<Value> WebAPI::add_host(const List& params)
{
    return host_list_
        ->add_host(string_param(params, 0, "host"), param(params, 1, "port"), optional_string(params, 2, "username"),
                   optional_string(params, 3, "password"))
        .then([](const std::string& host_id) {
            // Success and failure are both answered as a pair, [true, host_id] or [false,
            // message], never as a failed call.
            return Value(List{true, host_id});
        })
        .on_error([](const Failure& failure) {
            return Value(List{false, failure.message()});
        });
}

Pending<Value> WebAPI::edit_host(const List& params)
{
    // The answer is whether the host list updated the entry.
    return host_list_
        ->update_host(string_param(params, 0, "host_id"), string_param(params, 1, "host"), param(params, 2, "port"),
                      optional_string(params, 3, "username"), optional_string(params, 4, "password"))
        .then([](bool updated) { return Value(updated); });
}

Pending<Value> WebAPI::stop_daemon(const std::string& host_id)
{
    // The client first connects to the given host, replacing any current connection, to send the
    // shutdown.
    return maybe_pending([&] { return host_list_->connect_host(host_id); })
        .then([](const Value&) {
            // The daemon closes the connection as it goes, so a failed
            // answer is the usual outcome.
            maybe_pending([] { return ui::client().call("daemon.shutdown"); })
                .add_callbacks([](const Value&) {},
                               [](const Failure& failure) {
                                   logger().debug("The daemon's answer to daemon.shutdown: {}", failure.describe());
                               });
            // Answered as success once the shutdown request is sent, whatever the daemon replies.
            return Value(List{true});
        })
        .on_error([](const Failure& failure) {
            return Value(List{false, "Error occurred stopping daemon: " + failure.message()});
        });
}

// ----- web.conf -------------------------------------------------------------

Value WebAPI::get_config() const
{
    Map shown;
    // Private keys are left out of what a page can read.
    for (const auto& [key, value] : web_conf_.config())
        if (!(key.is_string() && is_private_web_conf_key(key.as_string()))) shown.set(key, value);
    return shown;
}

void WebAPI::set_config(const Map& config)
{
    // Every value is checked before the first is stored, so a refused value
    // leaves the file as it was.
    std::vector<std::pair<std::string, Value>> accepted;
    // Any non-text key throws before anything is stored, like any value refused by
    // check_web_conf_value.
    for (const auto& [key, value] : config) {
        if (!key.is_string()) throw std::invalid_argument("Config keys must be text");
        const std::string& name = key.as_string();
        if (is_private_web_conf_key(name)) {
            // Private keys are skipped with a warning; the other values are still stored.
            logger().warning("Ignored attempt to overwrite web config key: {}", name);
            continue;
        }
        // Checked as web.conf would store it: text "10" for a whole number
        // is the number 10.
        Value typed = web_conf_.contains(name) ? web_conf_.typed_value(name, value) : value;
        check_web_conf_value(name, typed);
        accepted.emplace_back(name, std::move(typed));
    }
    // Reached only when every value passed.
    for (auto& [name, value] : accepted) web_conf_.set_item(name, std::move(value));
}

// ----- plugins --------------------------------------------------------------

Value WebAPI::get_plugins() const
{
    const PluginManager* manager = plugin_manager_;
    // Without a manager the page gets the same shape with empty lists.
    if (!manager) return Map{{"enabled_plugins", List{}}, {"available_plugins", List{}}};
    return Map{{"enabled_plugins", to_list(manager->get_enabled_plugins())},
               {"available_plugins", to_list(manager->get_available_plugins())}};
}

Value WebAPI::get_plugin_info(const std::string& name) const
{
    const PluginManager* manager = plugin_manager_;
    if (!manager) return Value();
    Map info;
    // Copied key by key into a fresh map for the answer.
    for (const auto& [key, value] : manager->get_plugin_info(name)) info.set(key, value);
    return info;
}

void WebAPI::rescan_web_plugins()
{
    if (auto* manager = plugin_manager_) manager->scan_for_plugins();
}

Pending<Value> WebAPI::upload_plugin(const std::string& session_id, const std::string& filename,
                                     const std::string& path)
{
    // The browser's name decides the installed file name, reduced to one plain ".egg" component.
    const auto name = plugin_file_name(filename);
    if (!name) {
        logger().warning("Refused plugin upload: not a plugin package name: {}", last_component(filename));
        return make_ready(Value(false));
    }
    if (!uploads_.owns(session_id, path)) {
        logger().warning("Refused plugin upload {}: not uploaded in this web session", *name);
        return make_ready(Value(false));
    }
    // Installed into this server's plugin folder first; the upload is removed after.
    const std::string data = read_whole_file(path);
    const fs::path folder = get_config_dir("plugins");
    fs::create_directories(folder);
    replace_private_file(folder / *name, data);
    uploads_.remove(session_id, path);
    // The web server rescans right away so the new package is known here.
    rescan_web_plugins();

    // A daemon's rescan failure is only logged; it does not change the answer.
    auto rescan_core = [] {
        maybe_pending([] { return ui::client().call("core.rescan_plugins"); })
            .add_callbacks([](const Value&) {},
                           [](const Failure& failure) {
                               logger().warning("The daemon could not rescan its plugins: {}", failure.describe());
                           });
    };
    // For a daemon on the same host the package is not sent; the daemon is only asked to rescan.
    if (ui::client().is_localhost()) {
        rescan_core();
        return make_ready(Value(true));
    }
    // A remote daemon gets the package base64-encoded under its name; after it accepts, both sides
    // rescan.
    return maybe_pending([&] {
               return ui::client().call("core.upload_plugin", {*name, base64_encode(data)});
           })
        .then([watch = alive_.watch(), rescan_core](const Value&) {
            rescan_core();
            if (WebAPI* self = watch.get()) self->rescan_web_plugins();
            return Value(true);
        })
        .on_error([name = *name](const Failure& failure) {
            logger().warning("The daemon refused plugin {}: {}", name, failure.message());
            // A refusal is logged and answered as false; the copy installed on this server stays.
            return Value(false);
        });
}

}  // namespace ostrel::web
