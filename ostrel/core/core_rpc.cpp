// The methods Core offers over RPC as the object "core".
//
// Each method checks its arguments lightly and hands the work to the
// engine session, core.conf, the auth manager or the platform helpers. A
// wrong argument type fails the call with a message naming the argument.
// The file-system walks run in a lane of worker threads of their own with
// copies of their arguments: a large folder must not hold up every other
// client, and no number of walks the daemon's own work.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/version.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_destinations.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace ostrel::core {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.core.core");

// Appended to the listen-test server's address by service_url; test_listen_port then adds the
// query, so with listen port 6881 the request ends in this path followed by "?port=6881".
constexpr std::string_view LISTEN_TEST_PATH = "/test_port.php";
// The answer is a number; anything longer is not one.
constexpr std::uint64_t MAX_LISTEN_TEST_ANSWER = 64;

// The core.conf keys that name a folder the daemon writes torrent data or
// torrent files into.
bool is_destination_config_key(std::string_view key)
{
    // Exactly these three keys count; set_config asks for an absolute path only when one of them
    // gets a new text value.
    return key == "download_location" || key == "move_completed_path" || key == "torrentfiles_location";
}

// Wraps a value already known in a ready Pending, so the methods that answer at once share one
// return type with the walks and the port test, which answer later.
Pending<Value> answer(Value value)
{
    return make_ready(std::move(value));
}

// Queues a walk in the calling session's turn, or refuses it when the
// session has its share of walks waiting or running already.
Pending<Value> queue_walk(WorkerLane& lane, const CallContext& caller, std::function<Value()> walk)
{
    // The lane counts walks per session_id, so one session reaching its limit leaves the other
    // sessions' walks free to queue.
    try {
        return lane.submit(caller.session_id, std::move(walk));
    } catch (const WorkerLaneFull&) {
        // The lane's refusal becomes a failed call that names the per-session limit, rather than a
        // walk queued behind the others.
        throw OstrelError(
            fmt::format("Too many file-system walks of this session are waiting or running (at most "
                        "{}); ask again once they have answered.",
                        lane.per_owner()));
    }
}

}  // namespace

// A second pause does nothing and emits no second event. The flag is set only after
// session_->pause() returns, so if that throws the core still reads as running.
void Core::pause_session()
{
    if (session_paused_) return;
    session_->pause();
    session_paused_ = true;
    eventmanager_->emit(SessionPausedEvent());
}

void Core::resume_session()
{
    // Mirrors pause_session: resuming a running session neither touches the engine nor emits an
    // event.
    if (!session_paused_) return;
    session_->resume();
    session_paused_ = false;
    // Torrents read "Paused" while the session was; each works out its
    // state again now.
    for (const auto& torrent : torrentmanager_->torrents()) torrent->update_state();
    // Emitted after every torrent has worked out its state again, so listeners that read torrent
    // states on this event see the resumed ones.
    eventmanager_->emit(SessionResumedEvent());
}

bool Core::is_session_paused() const
{
    return session_paused_;
}

void Core::set_config(const CallContext& caller, const Map& config)
{
    // Runs before the loop, so when the level check throws, no key of the map has been stored.
    PreferencesManager::check_config_level(config, caller.auth_level);
    ClientKeys client_keys(config_->config());
    for (const auto& [key_value, value] : config) {
        // Keys are stored one at a time by set_item inside this loop, so a failure at a later key
        // leaves the earlier keys set.
        const std::string& key = text_argument(key_value, "a config key");
        // Read-only keys are skipped without a word rather than refused, so a client sending back
        // the whole config is not failed for them.
        if (std::find(read_only_config_keys_.begin(), read_only_config_keys_.end(), key) !=
            read_only_config_keys_.end())
            continue;
        // Checked as core.conf would store it: text "10" for a whole number
        // is the number 10.
        Value typed = config_->typed_value(key, value);
        // A value refused here fails the call; the keys after it in the map are not looked at.
        PreferencesManager::check_client_value(key, typed);
        // A relative folder would lead wherever the daemon's working folder
        // happens to be. The value already stored is taken back unchanged,
        // so that a client sending every setting is not refused for it.
        const Value* stored = config_->config().find(key_value);
        // Example: with "/data" stored, sending "/data" again passes without the check, "/srv"
        // passes it, and "data" is refused by require_absolute.
        if (is_destination_config_key(key) && typed.is_string() && (!stored || *stored != typed))
            require_absolute(typed.as_string(), key);
        // Looked up again here, still before set_item, so client_keys is given the value as it was
        // before this key changes.
        client_keys.take(key, typed, config_->config().find(key_value));
        config_->set_item(key, std::move(typed));
    }
}

int Core::get_listen_port() const
{
    return session_->listen_port();
}

Map Core::get_proxy() const
{
    // Read once, so every field comes from one snapshot. For an i2p proxy the hostname and port
    // come from the i2p settings; the credentials and the three flags always come from the general
    // proxy settings.
    const lt::settings_pack settings = session_->get_settings();
    const int type = settings.get_int(lt::settings_pack::proxy_type);
    const bool i2p = type == lt::settings_pack::i2p_proxy;
    return Map{
        {"type", type},
        {"hostname", settings.get_str(i2p ? lt::settings_pack::i2p_hostname : lt::settings_pack::proxy_hostname)},
        {"username", settings.get_str(lt::settings_pack::proxy_username)},
        {"password", settings.get_str(lt::settings_pack::proxy_password)},
        {"port", settings.get_int(i2p ? lt::settings_pack::i2p_port : lt::settings_pack::proxy_port)},
        {"proxy_hostnames", settings.get_bool(lt::settings_pack::proxy_hostnames)},
        {"proxy_peer_connections", settings.get_bool(lt::settings_pack::proxy_peer_connections)},
        {"proxy_tracker_connections", settings.get_bool(lt::settings_pack::proxy_tracker_connections)},
    };
}

std::int64_t Core::get_free_space(const std::optional<std::string>& path) const
{
    // Without a path, the free space of download_location in core.conf is given; that value is
    // read as text.
    const std::string where = path ? *path : config_->get_item("download_location").as_string();
    try {
        return static_cast<std::int64_t>(free_space(where));
    } catch (const InvalidPathError&) {
        // Only an invalid path turns into -1; any other failure of free_space fails the call.
        return -1;
    }
}

Pending<Value> Core::test_listen_port()
{
    // Without a server no request is made, and the answer is None, the same as a failed test.
    if (endpoints_.listen_test_server.empty()) {
        logger().debug("No listen-test server is set: the listen port is not tested");
        return make_ready(Value());
    }
    const std::string url =
        fmt::format("{}?port={}", service_url(endpoints_.listen_test_server, LISTEN_TEST_PATH), get_listen_port());
    // The body is capped at MAX_LISTEN_TEST_ANSWER bytes, so a server sending more cannot make the
    // daemon hold a large answer.
    return fetch(url, MAX_LISTEN_TEST_ANSWER)
        .then([](const std::string& body) {
            std::size_t used = 0;
            // stoll skips leading white space and throws when no digits start the text; used is
            // the count of characters it read. Example: "1\n" reads 1, and the rest is only white
            // space, so the answer is true; "1 ok" throws.
            const long long number = std::stoll(body, &used);
            if (!lstrip_chars(std::string_view(body).substr(used), " \t\r\n").empty())
                throw std::invalid_argument(fmt::format("the answer {:?} is not a number", body));
            // Any non-zero number means the port was reached; "0" gives false.
            return Value(number != 0);
        })
        .on_error([](const Failure& failure) {
            // Every failure, of the fetch or of the parse above, ends here as a warning and a None
            // answer, so this method never fails the call.
            logger().warning("Error testing listen port: {}", failure.describe());
            return Value();
        });
}

MethodTable Core::exported_methods()
{
    // Each part is a copy taken by value, so moving its entries out only empties that copy. The
    // session methods come first, then add, control, status and plugin methods.
    MethodTable methods = session_methods();
    for (MethodTable part :
         {torrent_add_methods(), torrent_control_methods(), torrent_status_methods(), plugin_methods()})
        std::move(part.begin(), part.end(), std::back_inserter(methods));
    return methods;
}

MethodTable Core::session_methods()
{
    return {
        {"get_session_status",
         AUTH_LEVEL_DEFAULT,
         {{"keys"}},
         [this](const CallContext&, const BoundArgs& args) {
             return answer(get_session_status(text_list_argument(args[0], "keys")));
         }},
        {"pause_session",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) {
             pause_session();
             return answer(Value());
         }},
        {"resume_session",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) {
             resume_session();
             return answer(Value());
         }},
        {"is_session_paused",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) { return answer(is_session_paused()); }},
        {"get_config",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) { return answer(config_->config()); }},
        {"get_config_value",
         AUTH_LEVEL_DEFAULT,
         {{"key"}},
         [this](const CallContext&, const BoundArgs& args) {
             return answer(config_->get(text_argument(args[0], "key")));
         }},
        {"get_config_values",
         AUTH_LEVEL_DEFAULT,
         {{"keys"}},
         [this](const CallContext&, const BoundArgs& args) {
             Map values;
             // Each requested key is looked up on its own through config_->get.
             for (const auto& key : text_list_argument(args[0], "keys")) values.set(key, config_->get(key));
             return answer(std::move(values));
         }},
        {"set_config",
         AUTH_LEVEL_DEFAULT,
         {{"config"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             // A config that is not a map fails here, before set_config checks levels or stores
             // anything.
             set_config(caller, map_argument(args[0], "config"));
             return answer(Value());
         }},
        {"get_listen_port",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) { return answer(get_listen_port()); }},
        {"get_proxy",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) { return answer(get_proxy()); }},
        {"get_path_size",
         AUTH_LEVEL_DEFAULT,
         {{"path"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             // The path and the walk limits are copied into the walk when it is queued, so the
             // worker thread reads neither the call's arguments nor the member afterwards. A path
             // that is not text fails on the loop thread and takes no place in the lane.
             return queue_walk(walk_lane_, caller, [path = text_argument(args[0], "path"), limits = walk_limits_] {
                 return Value(ostrel::get_path_size(path, limits));
             });
         }},
        {"glob",
         AUTH_LEVEL_DEFAULT,
         {{"path"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             return queue_walk(walk_lane_, caller, [pattern = text_argument(args[0], "path"), limits = walk_limits_] {
                 // The List is built on the worker too, so the loop thread only passes the
                 // finished value on.
                 List paths;
                 for (auto& path : glob_paths(pattern, limits)) paths.emplace_back(std::move(path));
                 return Value(std::move(paths));
             });
         }},
        {"test_listen_port",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) { return test_listen_port(); }},
        {"get_free_space",
         AUTH_LEVEL_DEFAULT,
         {{"path", Value()}},
         [this](const CallContext&, const BoundArgs& args) {
             std::optional<std::string> path;
             // A None path stays empty, so get_free_space falls back to download_location.
             if (!args[0].is_none()) path = text_argument(args[0], "path");
             return answer(get_free_space(path));
         }},
        {"get_external_ip",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) {
             // An empty address answers None rather than empty text.
             return answer(external_ip_.empty() ? Value() : Value(external_ip_));
         }},
        {"get_libtorrent_version",
         AUTH_LEVEL_DEFAULT,
         {},
         [](const CallContext&, const BoundArgs&) { return answer(std::string(lt::version())); }},
        {"get_completion_paths",
         AUTH_LEVEL_DEFAULT,
         {{"args"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             // The whole request map is copied into the walk, for the same reason as the path of
             // get_path_size.
             return queue_walk(walk_lane_, caller, [request = map_argument(args[0], "args"), limits = walk_limits_] {
                 return Value(ostrel::get_completion_paths(request, limits));
             });
         }},
        {"get_known_accounts",
         AUTH_LEVEL_ADMIN,
         {},
         [this](const CallContext&, const BoundArgs&) { return answer(authmanager_->get_known_accounts()); }},
        {"get_auth_levels_mappings",
         AUTH_LEVEL_NONE,
         {},
         [](const CallContext&, const BoundArgs&) {
             // Open at AUTH_LEVEL_NONE: a two-item list of the mapping and its reverse.
             return answer(List{auth_levels_mapping(), auth_levels_mapping_reverse()});
         }},
        {"create_account",
         AUTH_LEVEL_ADMIN,
         {{"username"}, {"password"}, {"authlevel"}},
         [this](const CallContext&, const BoundArgs& args) {
             // All three arguments must be text, authlevel included; a number there fails the call
             // naming authlevel.
             return answer(authmanager_->create_account(text_argument(args[0], "username"),
                                                        text_argument(args[1], "password"),
                                                        text_argument(args[2], "authlevel")));
         }},
        {"update_account",
         AUTH_LEVEL_ADMIN,
         {{"username"}, {"password"}, {"authlevel"}},
         [this](const CallContext&, const BoundArgs& args) {
             return answer(authmanager_->update_account(text_argument(args[0], "username"),
                                                        text_argument(args[1], "password"),
                                                        text_argument(args[2], "authlevel")));
         }},
        {"remove_account",
         AUTH_LEVEL_ADMIN,
         {{"username"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             // The caller's session, looked up through the RPC server, is handed to the auth
             // manager along with the name to remove.
             return answer(authmanager_->remove_account(session_caller(eventmanager_->rpc_server(), caller),
                                                        text_argument(args[0], "username")));
         }},
    };
}

}  // namespace ostrel::core
