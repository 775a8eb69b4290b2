/*
 * Implements the client facade over a daemon proxy held in a shared State. connect makes a TLS
 * proxy over the process-wide handler table, waits for the connection, then logs in (with the
 * local auth file's account when needed) and settles one pending result. Callbacks reach State and
 * the proxy through weak pointers, so they never keep either alive. call, the dotted objects and
 * the event methods forward to whatever proxy is current. start_daemon launches the separate
 * daemon program without waiting for it.
 */
#include "ostrel/ui/client/client.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/local_auth.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/version_split.hpp"
#include "ostrel/ui/client/daemon_ssl_proxy.hpp"

// The process environment, handed to posix_spawn so the daemon inherits it.
extern char** environ;

namespace ostrel::ui {

namespace {

OSTREL_LOGGER("ostrel.ui.client.client");

bool is_local_host(std::string_view host)
{
    // Only these two exact strings count as local for the auth-file login.
    return host == "127.0.0.1" || host == "localhost";
}

// Shared by every Client of the process.
EventHandlerTable& shared_handlers()
{
    // Built on first use and kept for the life of the process.
    static EventHandlerTable table;
    return table;
}

[[noreturn]] void no_proxy(const std::string& method)
{
    throw std::logic_error(fmt::format("Cannot call {}: not connected to a daemon", method));
}

// Logs in on a connected proxy and fires `result` with the level.
void login(const std::shared_ptr<DaemonSSLProxy>& proxy, const std::string& host, std::string username,
           std::string password, Pending<Value> result)
{
    // Only an empty user name on a local host uses the auth file; a given password is then
    // replaced as well.
    if (username.empty() && is_local_host(host)) {
        const auto local = get_localhost_auth();
        if (!local) {
            // Failure goes through the pending result, not a throw, so the caller sees it like any
            // other connection error.
            result.reject(AuthenticationRequired(fmt::format("The auth file {} has no {} account",
                                                             get_config_dir("auth").string(), LOCALCLIENT_USERNAME),
                                                 ""));
            return;
        }
        username = local->username;
        password = local->password;
    }
    // Both callbacks capture copies of `result`; the success path fires it with the level the
    // daemon answered.
    proxy->authenticate(username, password)
        .add_callbacks(
            [result](const Value& level) mutable {
                logger().info("Authentication successful: {}", level.str());
                result.resolve(level);
            },
            [result](const Failure& failure) mutable {
                logger().error("Failed to authenticate: {}", failure.message());
                result.reject(failure);
            });
}

}  // namespace

// ----- DottedObject / RemoteMethod ------------------------------------------

DottedObject::DottedObject(std::shared_ptr<DaemonProxy> proxy, std::string base)
    : proxy_(std::move(proxy)), base_(std::move(base))
{
}

RemoteMethod DottedObject::operator[](const std::string& name) const
{
    // "core" and "get_torrent_status" give "core.get_torrent_status". A RemoteMethod is itself a
    // DottedObject, so further [] calls make deeper names.
    return RemoteMethod(proxy_, base_ + "." + name);
}

void DottedObject::refuse()
{
    throw std::logic_error("You must make calls in the form of \"component.method\"");
}

Pending<Value> RemoteMethod::call(List args, Map kwargs) const
{
    // The proxy is null when the object was made before any connect; the error is thrown here, not
    // put in a pending result.
    if (!proxy_) no_proxy(base_);
    return proxy_->call(base_, std::move(args), std::move(kwargs));
}

// ----- Client ---------------------------------------------------------------

struct Client::State {
    // Null until connect or start_standalone, each of which replaces it.
    std::shared_ptr<DaemonProxy> proxy;
    std::function<void()> disconnect_callback;
    bool standalone = false;
};

// State lives behind a shared pointer so proxy callbacks can hold weak references to it.
Client::Client() : state_(std::make_shared<State>()) {}

Client::~Client() = default;

Pending<Value> Client::connect(const std::string& host, int port, const std::string& username,
                               const std::string& password, bool skip_authentication)
{
    auto proxy = std::make_shared<DaemonSSLProxy>(shared_handlers());
    // The weak reference avoids the loop State to proxy to callback to State. The callback is
    // looked up when the loss happens, so a later set_disconnect_callback still applies.
    proxy->set_disconnect_callback([weak = std::weak_ptr<State>(state_)] {
        const auto state = weak.lock();
        if (state && state->disconnect_callback) state->disconnect_callback();
    });
    // Stored before the connection completes; connected() reports whether it has.
    state_->proxy = proxy;
    Pending<Value> result;
    // The proxy owns the pending results these callbacks sit on: a strong
    // reference here would keep a replaced proxy alive.
    std::weak_ptr<DaemonSSLProxy> weak = proxy;
    proxy->connect(host, port)
        .add_callbacks(
            [weak, host, username, password, skip_authentication, result](const Value& version) mutable {
                logger().debug("on_connected. Daemon version: {}", version.str());
                const auto p = weak.lock();
                // The proxy is gone once a later connect or stop_standalone has dropped it.
                if (!p) {
                    result.reject(ConnectionLostError("The connection to the daemon was dropped."));
                } else if (skip_authentication) {
                    result.resolve(version);
                } else {
                    // login settles `result` itself, with the level or the failure.
                    login(p, host, username, password, result);
                }
            },
            [weak, result](const Failure& failure) mutable {
                logger().debug("on_connect_fail: {}", failure.message());
                // Drops a half-open connection before the failure is reported.
                if (const auto p = weak.lock()) p->disconnect();
                result.reject(failure);
            });
    return result;
}

Pending<Value> Client::disconnect()
{
    if (state_->standalone) {
        // Disconnects the in-process proxy, then clears it; the answer is always true.
        state_->proxy->disconnect();
        stop_standalone();
        return Pending<Value>::ready(Value(true));
    }
    // Remote: the answer is whatever the proxy's disconnect fires with.
    if (state_->proxy) return state_->proxy->disconnect();
    return Pending<Value>::ready(Value());
}

void Client::start_standalone(const StandaloneProxyFactory& make_proxy)
{
    // The factory gets the shared table so it can register handlers added before standalone mode.
    // If it throws, state_ is untouched.
    auto proxy = make_proxy(shared_handlers());
    if (!proxy) throw std::logic_error("the standalone proxy factory made no proxy");
    state_->proxy = std::move(proxy);
    state_->standalone = true;
}

void Client::stop_standalone()
{
    state_->proxy.reset();
    state_->standalone = false;
}

bool Client::start_daemon(int port, const std::filesystem::path& config) const
{
    return ui::start_daemon(port, config, running_program_folder());
}

bool Client::is_localhost() const
{
    const auto& proxy = state_->proxy;
    // Standalone mode always counts as local, whatever host the proxy reports.
    return proxy && (proxy->is_standalone() || is_local_host(proxy->host()));
}

bool Client::is_standalone() const
{
    return state_->standalone;
}

bool Client::connected() const
{
    return state_->proxy && state_->proxy->connected();
}

std::optional<ConnectionInfo> Client::connection_info() const
{
    // No info without a proxy or while the proxy is not connected.
    if (!connected()) return std::nullopt;
    const auto& proxy = state_->proxy;
    return ConnectionInfo{proxy->host(), proxy->port(), proxy->username()};
}

std::string Client::daemon_version() const
{
    return connected() ? state_->proxy->daemon_version() : std::string();
}

bool Client::daemon_version_check_min(std::string_view min_version) const
{
    const std::string version = daemon_version();
    // An empty string on either side means unknown, so the answer is false. Otherwise the versions
    // are compared as VersionSplit values, not as strings.
    if (version.empty() || min_version.empty()) return false;
    return VersionSplit(version) >= VersionSplit(min_version);
}

bool Client::daemon_version_check_min() const
{
    return daemon_version_check_min(get_version());
}

void Client::register_event_handler(const std::string& event, const EventHandler& handler)
{
    // The shared table keeps the handler for proxies made later. The current proxy, if any, is
    // told at once.
    add_handler_once(*shared_handlers().get_or_create(event).first, handler);
    if (state_->proxy) state_->proxy->register_event_handler(event, handler);
}

void Client::deregister_event_handler(const std::string& event, const EventHandler& handler)
{
    // find never creates an entry, so removing from an unknown event adds nothing.
    if (auto list = shared_handlers().find(event)) remove_handler(*list, handler);
    if (state_->proxy) state_->proxy->deregister_event_handler(event, handler);
}

// No-op; the flag is ignored.
void Client::force_call(bool) const {}

void Client::set_disconnect_callback(std::function<void()> callback)
{
    state_->disconnect_callback = std::move(callback);
}

std::uint64_t Client::get_bytes_recv() const
{
    return state_->proxy ? state_->proxy->get_bytes_recv() : 0;
}

std::uint64_t Client::get_bytes_sent() const
{
    return state_->proxy ? state_->proxy->get_bytes_sent() : 0;
}

std::string Client::get_auth_user() const
{
    return state_->proxy ? state_->proxy->username() : std::string();
}

int Client::get_auth_level() const
{
    return state_->proxy ? state_->proxy->authentication_level() : 0;
}

Map Client::auth_levels_mapping() const
{
    return state_->proxy ? state_->proxy->auth_levels_mapping() : Map();
}

Map Client::auth_levels_mapping_reverse() const
{
    return state_->proxy ? state_->proxy->auth_levels_mapping_reverse() : Map();
}

Pending<Value> Client::call(const std::string& method, List args, Map kwargs) const
{
    // "core.get_config" passes; "core", ".get_config" and "core." throw. Only the first point is
    // checked, so "a.b.c" passes.
    const auto point = method.find('.');
    if (point == std::string::npos || point == 0 || point + 1 == method.size())
        throw std::logic_error("You must make calls in the form of \"component.method\"");
    if (!state_->proxy) no_proxy(method);
    return state_->proxy->call(method, std::move(args), std::move(kwargs));
}

DottedObject Client::operator[](const std::string& name) const
{
    // The proxy may be null; any error comes later, at call time.
    return DottedObject(state_->proxy, name);
}

Client& client()
{
    // One instance, made on first use.
    static Client instance;
    return instance;
}

// ----- start_daemon ---------------------------------------------------------

bool start_daemon(int port, const std::filesystem::path& config, const std::filesystem::path& own_folder)
{
    try {
        // An unset PATH is treated as empty, leaving only the program's own folder to search.
        const char* search_path = std::getenv("PATH");
        const auto program = find_program_in("ostreld", program_folders(own_folder, search_path ? search_path : ""));
        if (!program) {
            logger().error("{}", _("Ostrel cannot find the `ostreld` executable, check that the ostreld package is "
                                   "installed, or added to your PATH."));
            return false;
        }
        std::vector<std::string> args{"ostreld", fmt::format("--port={}", port),
                                      fmt::format("--config={}", config.string())};
        std::vector<char*> argv;
        // The pointers stay valid because `args` is not changed again before the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The daemon outlives this process: it must not keep any of its
        // descriptors, the listening sockets of a web server above all
        // (asio does not make them close-on-exec), or their ports stay
        // taken after this process ends.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Closes every descriptor from 3 up in the child; standard input, output and error are
        // kept.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
        const int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            logger().error("Unable to start daemon: {}\n{}", std::strerror(rc), stack_text(16));
            return false;
        }
        // The daemon detaches itself, so its first process ends at once;
        // reaping it keeps it from lingering as a zombie.
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
        return true;
    } catch (...) {
        logger().exception("Unable to start daemon!");
        return false;
    }
}

}  // namespace ostrel::ui
