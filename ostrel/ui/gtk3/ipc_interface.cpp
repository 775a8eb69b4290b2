/*
 * Lets one desktop interface per user session own a Unix socket, and lets later launches hand
 * their arguments to that instance. decide makes the private folder, clears restart markers and
 * stale locks, and has Startup take a symlink lock naming its pid, then bind and listen. If that
 * fails, decide sends the arguments to the running instance and ends the process with
 * SecondInstanceExit, or re-runs the program once. The IPCInterface component then owns the
 * Startup and points its shared handler at on_message. Each accepted connection from the same user
 * goes through a Receiver, which decodes a vexpack list of strings. process_args turns each
 * argument into a daemon call, a dialog entry or a queued torrent.
 */
#include "ostrel/ui/gtk3/ipc_interface.hpp"

#include <gdk/gdk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/process_check.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/queued_torrents.hpp"
#include "ostrel/ui/services/file_url.hpp"
#include "ostrel/ui/services/ui_base.hpp"
#include "ostrel/wire/vexpack.hpp"

namespace ostrel::gtkui {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.ipc_interface");

// The folder holds the socket that accepts torrents for the user's session;
// whoever can enter it can talk to the interface, so it must be this user's
// own and closed to everybody else.
void make_private_folder(const fs::path& folder)
{
    // EEXIST is accepted because the folder may remain from an earlier run; the checks below then
    // decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
    struct stat st {};
    // lstat rather than stat: a symlink in the folder's place fails the S_ISDIR test instead of
    // being followed.
    if (::lstat(folder.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error("The folder " + folder.string() + " is not a private folder of this user");
    // Only the permission bits are compared. For example, a folder with mode 0755 is tightened to
    // 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot protect " + folder.string());
}

// True when there was at least one marker: this process is a re-run.
bool remove_restart_markers(const fs::path& folder)
{
    // Every entry whose name begins with IPC_RESTART_PREFIX counts and is removed. A failed
    // removal still counts, and a folder that cannot be listed yields false.
    bool restarted = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.path().filename().string().starts_with(IPC_RESTART_PREFIX)) continue;
        std::error_code remove_error;
        fs::remove(entry.path(), remove_error);
        restarted = true;
    }
    return restarted;
}

std::optional<int> read_lock_pid(const fs::path& lock)
{
    std::error_code ec;
    const std::string target = fs::read_symlink(lock, ec).string();
    if (ec) return std::nullopt;
    int pid = 0;
    // The lock's symlink target is the owner's pid as text. from_chars must consume the whole
    // target, so "12x" or an empty target gives nullopt.
    const auto [end, error] = std::from_chars(target.data(), target.data() + target.size(), pid);
    if (error != std::errc() || end != target.data() + target.size()) return std::nullopt;
    return pid;
}

bool lock_names_live_process(const fs::path& lock)
{
    const auto pid = read_lock_pid(lock);
    return pid && is_process_running(*pid);
}

void remove_lock_and_socket(const fs::path& lock, const fs::path& socket)
{
    // Both paths are tried even when the first removal fails; a file that is already missing is
    // not reported as an error.
    for (const auto& path : {lock, socket}) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) logger().error("Failed to delete lockfile: {}", ec.message());
    }
}

// A path too long for a socket address counts as unusable, not as a fault
// of the program.
std::optional<Local::endpoint> endpoint_of(const fs::path& path)
{
    try {
        return Local::endpoint(path.string());
    } catch (const boost::system::system_error&) {
        return std::nullopt;
    }
}

// A pid in the lock proves nothing once pids are reused; an accepted
// connection does. Only when nothing answers is the lock taken over.
bool socket_answers(const fs::path& socket_path)
{
    const auto endpoint = endpoint_of(socket_path);
    if (!endpoint) return false;
    asio::io_context io;
    Local::socket probe(io);
    boost::system::error_code ec;
    // The connect is blocking and runs on its own io_context, so it answers at once without the
    // main loop. A refused or missing socket gives an error, and the answer is false.
    probe.connect(*endpoint, ec);
    return !ec;
}

void create_restart_marker(const fs::path& folder)
{
    std::string name = (folder / (std::string(IPC_RESTART_PREFIX) + "XXXXXX")).string();
    // mkstemp replaces the six X's with a unique suffix and creates the file. Only the file's
    // existence matters, so the descriptor is closed at once, and a failure is ignored.
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::close(fd);
}

std::optional<PeerCredentials> peer_credentials(int fd)
{
    struct ucred cred {};
    socklen_t size = sizeof cred;
    // SO_PEERCRED reports the process at the other end of the connection. A short answer counts as
    // none, which ipc_peer_allowed refuses.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// One accepted connection: gathers the bytes until the sender closes.
class Receiver : public std::enable_shared_from_this<Receiver> {
public:
    using Handler = std::function<void(const std::vector<std::string>&)>;

    Receiver(Local::socket socket, std::weak_ptr<Handler> handler)
        : socket_(std::move(socket)), handler_(std::move(handler))
    {
    }

    void read()
    {
        // The shared_from_this capture keeps the Receiver alive while a read is pending. Once
        // on_read stops asking for more, the last reference goes and the socket closes.
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](auto error, std::size_t n) { self->on_read(error, n); });
    }

private:
    void on_read(const boost::system::error_code& error, std::size_t n)
    {
        // The bytes of this read are kept before the error is looked at.
        message_.append(chunk_.data(), n);
        // The cap is checked after each chunk, so at most one chunk past IPC_MAX_MESSAGE arrives
        // before the connection is dropped.
        if (message_.size() > IPC_MAX_MESSAGE) {
            logger().warning("Dropped an over-long message on the instance channel");
            return;
        }
        if (!error) {
            read();
            return;
        }
        // Only an orderly close by the sender completes the message; any other error discards what
        // arrived.
        if (error != asio::error::eof) return;
        auto args = decode_ipc_message(message_);
        if (!args) {
            logger().warning("Dropped an undecodable message on the instance channel");
            return;
        }
        // The handler is reached through a weak pointer, so a message that completes after the
        // Startup has gone is discarded.
        if (auto handler = handler_.lock()) (*handler)(*args);
    }

    Local::socket socket_;
    std::weak_ptr<Handler> handler_;
    std::array<char, 16384> chunk_{};
    std::string message_;
};

}  // namespace

bool ipc_peer_allowed(const std::optional<PeerCredentials>& peer, uid_t own_uid)
{
    // A connection whose credentials cannot be read is refused, just like one from another uid.
    return peer && peer->uid == own_uid;
}

std::optional<std::vector<std::string>> decode_ipc_message(std::string_view bytes)
{
    Value value;
    try {
        // Any decoding error, a top value that is not a list, or any item that is not a string
        // rejects the whole message, so the handler gets all the arguments or none.
        value = vexpack::loads(bytes, true);
    } catch (const vexpack::VexpackError&) {
        return std::nullopt;
    }
    if (!value.is_list()) return std::nullopt;
    std::vector<std::string> args;
    for (const auto& item : value.as_list()) {
        if (!item.is_string()) return std::nullopt;
        args.push_back(item.as_string());
    }
    return args;
}

std::string encode_ipc_message(const std::vector<std::string>& args)
{
    List list;
    for (const auto& arg : args) list.push_back(Value(arg));
    // The inverse of decode_ipc_message: the arguments as one vexpack list of strings.
    return vexpack::dumps(Value(std::move(list)));
}

fs::path ipc_folder()
{
    return get_config_dir(IPC_FOLDER);
}

// --- The listener -------------------------------------------------------------

constexpr Duration ACCEPT_RETRY_DELAY{1};

// Holds the listener state that decide and the component share: the hooks, the loop it runs on,
// the lock and socket paths, and the acceptor, which is present only while listening. decide
// creates it before the component exists, and IPCInterface then owns it.
struct IPCInterface::Startup {
    IPCHooks hooks;
    Loop* loop = nullptr;
    fs::path lock;
    fs::path socket;
    std::optional<Local::acceptor> acceptor;
    // Receivers hold it weakly: a message that arrives after the interface
    // went away finds nobody to tell.
    std::shared_ptr<Receiver::Handler> handler = std::make_shared<Receiver::Handler>();
    // A failed accept (out of descriptors, say) is tried again after a
    // pause rather than at once, which would spin the loop.
    DelayedCall accept_retry;

    // Destroying it stops listening and removes the files it still owns.
    ~Startup() { stop(); }

    // Takes the lock, then binds. The error text when either fails.
    std::optional<std::string> listen()
    {
        const std::string own_pid = std::to_string(::getpid());
        // Creating a symlink is atomic and fails with EEXIST when a lock exists. A lock naming a
        // dead or unreadable pid is removed once and the link is tried again. A second EEXIST, or
        // a live owner, means another instance holds the lock. For example: attempt 0 fails, the
        // stale lock is removed, and attempt 1 succeeds.
        for (int attempt = 0; ::symlink(own_pid.c_str(), lock.c_str()) != 0; ++attempt) {
            if (errno != EEXIST) return std::string("cannot create the lock: ") + std::strerror(errno);
            if (lock_names_live_process(lock) || attempt > 0) return std::string("the lock is held by a live process");
            std::error_code ec;
            fs::remove(lock, ec);
        }
        // Holding the lock, any socket file is a leftover of a crash.
        std::error_code ignored;
        fs::remove(socket, ignored);
        const auto endpoint = endpoint_of(socket);
        if (!endpoint) {
            fs::remove(lock, ignored);
            return "the socket path is too long";
        }
        boost::system::error_code ec;
        acceptor.emplace(loop->io());
        acceptor->open(Local(), ec);
        if (!ec) acceptor->bind(*endpoint, ec);
        // The socket file is limited to its owner after bind and before listen, so the mode is set
        // before any connection is accepted.
        if (!ec && ::chmod(socket.c_str(), 0600) != 0) ec.assign(errno, boost::system::generic_category());
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        // Any failed step undoes all the others: the acceptor is dropped and both files are
        // removed, so no lock is left naming this process.
        if (ec) {
            acceptor.reset();
            fs::remove(socket, ignored);
            fs::remove(lock, ignored);
            return ec.message();
        }
        accept();
        return std::nullopt;
    }

    void accept()
    {
        acceptor->async_accept(
            [this, alive = std::weak_ptr<Receiver::Handler>(handler)](auto error, Local::socket peer) {
                // The weak pointer to the handler tells whether the Startup still exists before
                // this is used. operation_aborted comes from stop closing the acceptor.
                if (alive.expired() || error == asio::error::operation_aborted || !acceptor) return;
                if (error) {
                    logger().warning("Accepting on the instance channel failed: {}", error.message());
                    accept_retry = loop->call_later(ACCEPT_RETRY_DELAY, [this] {
                        if (acceptor) accept();
                    });
                    return;
                }
                // Each connection is handed off and the next accept is queued at once, so one slow
                // sender does not hold up the others.
                receive(std::move(peer));
                accept();
            });
    }

    void receive(Local::socket peer)
    {
        // Checked before a single byte is read: other users may not hand
        // this user's session anything.
        if (!ipc_peer_allowed(peer_credentials(peer.native_handle()), ::geteuid())) {
            logger().warning("Refused a connection to the instance channel from another user");
            return;
        }
        // The Receiver keeps itself alive through its pending read; nothing else holds it.
        std::make_shared<Receiver>(std::move(peer), handler)->read();
    }

    bool listening() const { return acceptor.has_value(); }

    void stop()
    {
        accept_retry.cancel();
        if (!acceptor) return;
        boost::system::error_code ec;
        acceptor->close(ec);
        acceptor.reset();
        std::error_code ignored;
        fs::remove(socket, ignored);
        // The lock is removed only while it still names this process, so a lock that another
        // instance has taken since is left alone.
        if (read_lock_pid(lock) == ::getpid()) fs::remove(lock, ignored);
    }

    // Runs the loop until the message is written and the connection closed.
    bool send(const std::vector<std::string>& args)
    {
        const auto endpoint = endpoint_of(socket);
        // Sending needs a usable socket path and a lock naming a running process; without both, it
        // answers false without trying.
        if (!endpoint || !lock_names_live_process(lock)) {
            logger().warning("Connection to running instance failed.");
            return false;
        }
        Local::socket out(loop->io());
        // The message is shared with the write handler, so the buffer stays valid for the whole
        // write.
        const auto message = std::make_shared<std::string>(encode_ipc_message(args));
        std::optional<bool> sent;
        out.async_connect(*endpoint, [&](const boost::system::error_code& error) {
            if (error) {
                sent = false;
                return;
            }
            asio::async_write(out, asio::buffer(*message),
                              [&, message](const boost::system::error_code& e, std::size_t) {
                                  boost::system::error_code ignored;
                                  out.shutdown(Local::socket::shutdown_both, ignored);
                                  out.close(ignored);
                                  sent = !e;
                              });
        });
        // The handlers capture this frame's locals by reference, so the loop is driven here until
        // the connect or the write answers.
        loop->run_until([&] { return sent.has_value(); });
        if (!sent) {
            // Nothing answered in time: drop the operations that still
            // refer to this frame before it goes.
            boost::system::error_code ignored;
            out.close(ignored);
            // Closing makes the pending connect or write finish with an error, which sets sent to
            // false. This second run waits a bounded time for that.
            loop->run_until([&] { return sent.has_value(); }, Duration(1));
        }
        // Comparing with true counts both nullopt and false as a failure.
        if (sent != true) logger().warning("Connection to running instance failed.");
        return sent == true;
    }
};

std::unique_ptr<IPCInterface::Startup> IPCInterface::decide(const std::vector<std::string>& args, IPCHooks hooks)
{
    auto startup = std::make_unique<Startup>();
    startup->hooks = std::move(hooks);
    startup->loop = &Loop::current();
    const fs::path folder = ipc_folder();
    make_private_folder(folder);
    startup->lock = folder / IPC_LOCK_NAME;
    startup->socket = folder / IPC_SOCKET_NAME;

    // Markers are cleared before the lock is examined, so a marker affects only the single run
    // that follows its creation.
    const bool restarted = remove_restart_markers(folder);
    std::error_code ec;
    // A lock naming no live pid is stale and is cleared. A lock with a live pid is cleared only on
    // a re-run, and only when the socket does not answer, since by then the pid may belong to
    // another process.
    if (fs::is_symlink(fs::symlink_status(startup->lock, ec))) {
        if (!lock_names_live_process(startup->lock)) {
            remove_lock_and_socket(startup->lock, startup->socket);
        } else if (restarted && !socket_answers(startup->socket)) {
            logger().warning("Found running PID but it is not a Ostrel process, removing lockfile...");
            remove_lock_and_socket(startup->lock, startup->socket);
        }
    }

    const auto listen_error = startup->listen();
    if (!listen_error) return startup;

    logger().info("Ostrel is already running! Sending arguments to running instance...");
    // The lock is still held, so the arguments go to its owner. Success ends this process with
    // status 0 through SecondInstanceExit, after GDK is told the start-up is complete.
    if (startup->send(args)) {
        logger().info("Success sending arguments to running Ostrel.");
        gdk_notify_startup_complete();
        throw SecondInstanceExit(0);
    }
    // A re-run that still cannot listen gives up with status 1 instead of restarting again, so
    // there is at most one restart.
    if (restarted) {
        logger().error("Ostrel restart failed: {}", *listen_error);
        throw SecondInstanceExit(1);
    }
    logger().warning("Restarting Ostrel... ({})", *listen_error);
    // The marker tells the next run that it is a restart, which enables the socket probe above
    // that clears a lock whose pid has been reused.
    create_restart_marker(folder);
    if (startup->hooks.restart)
        startup->hooks.restart();
    else
        ui::rerun_program(ui::process_command_line());
    // This is also reached when the restart hook returns; the process still ends with status 1.
    throw SecondInstanceExit(1);
}

// decide runs before the delegated constructor, so a second instance throws before the component
// is built.
IPCInterface::IPCInterface(const Parts& parts, const std::vector<std::string>& args, IPCHooks hooks)
    : IPCInterface(parts, decide(args, std::move(hooks)), args)
{
}

IPCInterface::IPCInterface(const Parts& parts, std::unique_ptr<Startup> startup, const std::vector<std::string>& args)
    : Component("IPCInterface"), parts_(parts), startup_(std::move(startup))
{
    *startup_->handler = [this](const std::vector<std::string>& message) { on_message(message); };
    // The launch's own arguments are handled the same way as those sent by another instance.
    if (startup_->hooks.handle_args)
        startup_->hooks.handle_args(args);
    else
        process_args(parts_, args);
}

IPCInterface::~IPCInterface() = default;

Pending<void> IPCInterface::shutdown()
{
    // stop closes the acceptor and removes the socket and its lock immediately, so nothing is left
    // to wait for and the answer is ready.
    startup_->stop();
    return make_ready();
}

bool IPCInterface::listening() const
{
    return startup_->listening();
}

void IPCInterface::on_message(const std::vector<std::string>& args)
{
    const auto& hooks = startup_->hooks;
    // The first instance may hear from a second one before its window is
    // made: the arguments are still handled.
    if (args.empty() || gtkui_config()->get("focus_main_window_on_add").as_bool()) {
        if (hooks.present_main_window) {
            hooks.present_main_window();
        } else if (auto* window = parts_.main_window) {
            window->present();
        }
    }
    if (hooks.handle_args)
        hooks.handle_args(args);
    else
        process_args(parts_, args);
}

// --- Arguments ----------------------------------------------------------------

namespace {

void log_failed_add(const Pending<Value>& call, const std::string& what)
{
    // The failure is logged at debug level, and the handler answers an empty Value in its place.
    call.on_error([what](const Failure& failure) {
        logger().debug("Adding {} failed: {}", what, failure.message());
        return Value();
    });
}

// The dialog of `parts`, or nullptr (logged) when it does not exist.
AddTorrentDialog* add_dialog(const Parts& parts)
{
    auto* dialog = parts.add_torrent_dialog;
    if (!dialog) logger().warning("No add-torrent dialog to show the torrent in");
    return dialog;
}

void add_file(const Parts& parts, const std::string& arg, bool interactive, bool focus)
{
    // A file URL gives its path; any other argument is taken as a path. Relative paths are made
    // absolute against the current directory.
    const std::string text = ui::file_url_path(arg).value_or(arg);
    std::error_code ec;
    const fs::path path = fs::absolute(fs::path(decode_bytes(text)), ec);
    if (ec || !fs::exists(path, ec)) {
        logger().error("No such file: {}", text);
        return;
    }
    // An interactive add only puts the file into the dialog. Otherwise, the file's bytes go to the
    // daemon base64-encoded, with its file name and empty options.
    if (interactive) {
        if (auto* dialog = add_dialog(parts)) {
            dialog->add_from_files({path.string()});
            dialog->show(focus);
        }
        return;
    }
    std::string bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const fs::filesystem_error& e) {
        logger().error("Unable to read {}: {}", path.string(), e.code().message());
        return;
    }
    log_failed_add(daemon_call("core.add_torrent_file", List{path.filename().string(), base64_encode(bytes), Map{}}),
                   path.string());
}

}  // namespace

void process_args(const Parts& parts, const std::vector<std::string>& args)
{
    // Without a daemon connection, the arguments are queued as given, with no checks, so they can
    // be added later.
    if (!ui::client().connected()) {
        if (auto* queue = parts.queued_torrents)
            queue->add_to_queue(args);
        else
            logger().warning("Not connected and no queue for {} torrent(s)", args.size());
        return;
    }
    const auto config = gtkui_config();
    const bool interactive = config->get("interactive_add").as_bool();
    const bool focus = config->get("focus_add_dialog").as_bool();
    for (const auto& arg : args) {
        // Blank arguments are skipped. URLs are tested before magnets, and anything else is
        // treated as a file path.
        if (strip_blanks(arg).empty()) continue;
        if (is_url(arg)) {
            if (!interactive) {
                log_failed_add(daemon_call("core.add_torrent_url", List{Value(arg), Map{}}), url_for_log(arg));
            } else if (auto* dialog = add_dialog(parts)) {
                dialog->add_from_url(arg);
                dialog->show(focus);
            }
        } else if (is_magnet(arg)) {
            if (!interactive) {
                log_failed_add(daemon_call("core.add_torrent_magnet", List{Value(arg), Map{}}), arg);
            } else if (auto* dialog = add_dialog(parts)) {
                dialog->add_from_magnets({arg});
                dialog->show(focus);
            }
        } else {
            add_file(parts, arg, interactive, focus);
        }
    }
}

}  // namespace ostrel::gtkui
