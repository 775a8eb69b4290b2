/*
 * Starts and runs the daemon process and guards it against a second copy using the same
 * configuration folder. The constructor refuses to start when the pid file names a live process
 * that accepts connections on its port. It then takes flock locks on the folder and on the pid
 * file, builds Core, loads accounts and binds the RPC server. start() registers the RPC objects,
 * starts preferences before the other components, writes the pid file, runs the loop and removes
 * the pid file afterwards. PidFileLock keeps the folder and pid file descriptors locked for its
 * whole life, and its write() swaps in a file that is already locked.
 */
#include "ostrel/core/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/memory_release.hpp"
#include "ostrel/platform/net_checks.hpp"
#include "ostrel/platform/process_check.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::core {

namespace {

namespace fs = std::filesystem;

OSTREL_LOGGER("ostrel.core.daemon");

constexpr std::string_view DAEMON_RUNNING_MESSAGE = "Ostrel daemon already running with this config directory!";

// Blanks are stripped first, then one leading '+', and from_chars must use up every remaining
// character: " +42 " gives 42, while "42x", "+ 42" and "" give nothing.
std::optional<long> whole_number(std::string_view text)
{
    text = strip_blanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool accepts_connection(long port)
{
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    while ((rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return rc == 0;
}

[[noreturn]] void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Takes the exclusive lock on `fd` without waiting: false, with `fd`
// closed, when another process holds it. Throws, with `fd` closed, when
// the system refuses.
bool lock_or_close(int fd, const std::string& what)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // close() may change errno, so it is saved here and put back before throw_errno reports it.
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) return false;
    errno = saved;
    throw_errno("Unable to lock " + what);
}

// Compares the device and inode of the open descriptor with what the path names now. lstat does
// not follow a symlink at the path, so a symlink never matches, and a failure on either side gives
// false.
bool same_file(int fd, const fs::path& path)
{
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// write() may write fewer bytes than asked, so it loops until all are written, retrying on EINTR.
void write_all(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("Unable to write pid file");
        written += static_cast<std::size_t>(n);
    }
}

bool is_port_unavailable(const boost::system::error_code& ec)
{
    return ec == boost::asio::error::address_in_use || ec == boost::asio::error::access_denied ||
           ec == boost::system::errc::address_not_available;
}

}  // namespace

// Expects a first line such as "1234;58846". A missing file, no ';', a part that is not a whole
// number, or a pid above INT32_MAX all give false. True needs both a running process and a port
// that accepts a connection.
bool is_daemon_running(const fs::path& pid_file)
{
    std::ifstream in(pid_file);
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    const std::string_view text = strip_blanks(line);
    const auto separator = text.find(';');
    if (separator == std::string_view::npos) return false;
    const auto pid = whole_number(text.substr(0, separator));
    const auto port = whole_number(text.substr(separator + 1));
    if (!pid || !port || *pid > INT32_MAX) return false;
    return is_process_running(static_cast<int>(*pid)) && accepts_connection(*port);
}

ListenPortError::ListenPortError(std::string address, int port, const std::string& reason)
    : std::runtime_error(reason), address_(std::move(address)), port_(port)
{
}

// ----- PidFileLock ----------------------------------------------------------

std::unique_ptr<PidFileLock> PidFileLock::acquire(const fs::path& path)
{
    // The folder lock is taken first and held as long as the PidFileLock, so two starting daemons
    // work on the pid file one after the other. An empty parent means the current folder.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) throw_errno("Unable to open the configuration folder " + folder.string());
    // nullptr here means another process holds the folder lock.
    if (!lock_or_close(folder_fd, "the configuration folder " + folder.string())) return nullptr;
    std::unique_ptr<PidFileLock> lock;
    try {
        lock = acquire_file(path, folder_fd);
    } catch (...) {
        ::close(folder_fd);
        throw;
    }
    // On success the PidFileLock owns folder_fd and closes it in its destructor; on nullptr it is
    // closed here.
    if (!lock) ::close(folder_fd);
    return lock;
}

std::unique_ptr<PidFileLock> PidFileLock::acquire_file(const fs::path& path, int folder_fd)
{
    for (;;) {
        // Read-only is enough for flock, and works on a file a former
        // daemon left behind under another owner.
        bool created = false;
        // O_NOFOLLOW refuses a symlink at the path. When the file is missing, O_EXCL creation
        // follows, and EEXIST means another process created it in between, so the loop starts
        // over.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;
            created = true;
        }
        // Reaching here with fd < 0 always throws, so `created` only matters for a descriptor that
        // opened.
        if (fd < 0) throw_errno("Unable to open pid file " + path.string());
        if (!lock_or_close(fd, "pid file " + path.string())) return nullptr;
        // A daemon ending deletes the file before it lets the lock go: a
        // lock won on a file no longer at the path guards nothing.
        if (same_file(fd, path)) return std::unique_ptr<PidFileLock>(new PidFileLock(path, folder_fd, fd, created));
        ::close(fd);
    }
}

PidFileLock::~PidFileLock()
{
    // A start that failed before writing leaves no empty file behind.
    if (created_ && !written_) remove();
    // fd_ is tested before closing; folder_fd_ is always a descriptor that acquire() opened.
    if (fd_ >= 0) ::close(fd_);
    ::close(folder_fd_);
}

// Not safe_replace: the new file is locked before it takes the path, and
// its descriptor stays open as the lock from then on.
void PidFileLock::write(int pid, int port)
{
    // The temporary file sits in the same folder so that rename() replaces the path in one step;
    // mkstemp fills in the six X's.
    std::string temporary = (path_.parent_path() / ("." + path_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw_errno("Unable to write pid file " + path_.string());
    try {
        // The new file is locked before the rename, so the path never names an unlocked file.
        // fsync comes before the rename so the content is on disk when the name appears.
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_EX) != 0)
            throw_errno("Unable to write pid file " + path_.string());
        write_all(fd, fmt::format("{};{}\n", pid, port));
        if (::fsync(fd) != 0 || ::rename(temporary.c_str(), path_.c_str()) != 0)
            throw_errno("Unable to write pid file " + path_.string());
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd_);
    fd_ = fd;
    written_ = true;
}

void PidFileLock::remove()
{
    // Unlinks only while the path still names the held file, so a pid file that another process
    // has since put there is left alone.
    if (same_file(fd_, path_)) ::unlink(path_.c_str());
}

// ----- Daemon ---------------------------------------------------------------

Daemon::Daemon(std::string listen_interface, std::string outgoing_interface, std::string interface, int port,
               bool standalone, std::vector<std::string> read_only_config_keys, std::unique_ptr<PidFileLock> pid_lock)
    : loop_(Loop::current()),
      standalone_(standalone),
      pid_file_(get_config_dir(PID_FILE_NAME)),
      pid_lock_(std::move(pid_lock)),
      memory_releaser_(std::make_unique<MemoryReleaser>(loop_))
{
    logger().info("Ostrel daemon {}", ostrel::get_version());

    // The pid file check comes before any lock. A lock passed in by the caller is used as given;
    // standalone runs take none.
    if (is_daemon_running(pid_file_)) throw DaemonRunningError(std::string(DAEMON_RUNNING_MESSAGE));
    if (!standalone_ && !pid_lock_) {
        pid_lock_ = PidFileLock::acquire(pid_file_);
        if (!pid_lock_) throw DaemonRunningError(std::string(DAEMON_RUNNING_MESSAGE));
    }

    // The trigger watches `alive`, so once the Daemon is destroyed it resolves at once instead of
    // touching freed memory.
    loop_.add_shutdown_trigger([alive = alive_.watch()]() -> Pending<void> {
        if (Daemon* const daemon = alive.get()) return daemon->_shutdown();
        return make_ready();
    });

    core_ = std::make_unique<Core>(listen_interface, outgoing_interface, std::move(read_only_config_keys));
    // A daemon whose accounts cannot be read would refuse every login: it
    // does not start, as for a TLS key it cannot use. Standalone, nobody
    // logs in.
    if (!standalone_) core_->authmanager().load_accounts();

    // A negative port means the daemon_port setting is used.
    port_ = port >= 0 ? port : static_cast<int>(core_->config().get_item("daemon_port").as_int());

    // A bad interface is logged and cleared, so the server is given an empty address instead.
    if (!interface.empty() && !is_ip(interface)) {
        logger().error("Invalid UI interface (must be IP Address): {}", interface);
        interface.clear();
    }

    const bool allow_remote = core_->config().get_item("allow_remote").as_bool();
    try {
        rpcserver_ = std::make_unique<RPCServer>(port_, interface, allow_remote, !standalone_, RPCLimits{},
                                                 RPCServerManagers{&core_->authmanager(), &core_->eventmanager()});
    } catch (const boost::system::system_error& e) {
        if (!is_port_unavailable(e.code())) throw;
        // Every IPv4 address is what an empty address binds.
        const std::string address = !interface.empty() ? interface : allow_remote ? "0.0.0.0" : "localhost";
        throw ListenPortError(address, port_, e.what());
    }
    // Outside standalone, the port is read back from the server, and that is the value the pid
    // file stores.
    if (!standalone_) port_ = rpcserver_->port();

    logger().debug("Listening to UI on: {}:{} and bittorrent on: {} Making connections out on: {}", interface, port_,
                   listen_interface, outgoing_interface);
}

Daemon::~Daemon() = default;

void Daemon::start(const std::function<void()>& serving)
{
    rpcserver_->register_object("core", core_->exported_methods());
    rpcserver_->register_object("daemon", exported_methods());

    // Every core.conf setting must reach the engine before anything that
    // uses the engine starts.
    auto preferences = component_registry().start(std::string("PreferencesManager"));
    // Standalone stops here with the objects registered and preferences started. There is no pid
    // file, no memory releaser, no component start and no loop run by this method.
    if (standalone_) return;

    logger().info("Ostrel daemon starting...");
    write_pid_file();
    // Also catches what loading the torrents leaves behind. It waits while
    // the engine moves payload: its session counters come every 0.5 s.
    memory_releaser_->start([core = core_.get()] {
        // The payload counters are summed; values that are not integers or are not positive add
        // nothing.
        const Map moved = core->get_session_status({"net.recv_payload_bytes", "net.sent_payload_bytes"});
        std::uint64_t bytes = 0;
        for (const auto& [key, value] : moved)
            if (value.is_int() && value.as_int() > 0) bytes += static_cast<std::uint64_t>(value.as_int());
        return bytes;
    });
    if (serving) serving();

    // The other components start only after preferences resolve. Their failures are logged, not
    // thrown.
    preferences.then([](const ComponentResults&) { return component::start(); })
        .add_callbacks(
            [](const ComponentResults& results) {
                for (const auto& outcome : results)
                    if (!outcome.ok) logger().error("Component failed to start: {}", outcome.failure.describe());
            },
            [](const Failure& failure) { logger().error("Components failed to start: {}", failure.describe()); });

    try {
        loop_.run();
    } catch (...) {
        // The pid file is removed both when the loop throws and when it ends normally.
        remove_pid_file();
        logger().error("Ostrel daemon stopped by an error: {}", Failure::current().describe());
        throw;
    }
    remove_pid_file();
    // failed_shutdowns_ is added to by _shutdown's callback during the loop.
    if (failed_shutdowns_ == 0)
        logger().info("Ostrel daemon shutdown successfully");
    else
        logger().error("Ostrel daemon shut down, but {} of its components failed to shut down", failed_shutdowns_);
}

void Daemon::write_pid_file()
{
    const int pid = static_cast<int>(::getpid());
    logger().debug("Storing pid {} & port {} in: {}", pid, port_, pid_file_.string());
    pid_lock_->write(pid, port_);
}

void Daemon::remove_pid_file()
{
    logger().debug("Remove pid file: {}", pid_file_.string());
    pid_lock_->remove();
}

Pending<void> Daemon::_shutdown()
{
    logger().info("Ostrel daemon shutting down, waiting for components to shutdown...");
    memory_releaser_->stop();
    if (standalone_) return make_ready();
    // The Daemon may be gone by the time components finish, so the failure count is only stored
    // while `alive` still resolves.
    return component::shutdown().then([alive = alive_.watch()](const ComponentResults& results) {
        std::size_t failed = 0;
        for (const auto& outcome : results) {
            if (outcome.ok) continue;
            logger().error("Component failed to shut down: {}", outcome.failure.describe());
            ++failed;
        }
        if (Daemon* const daemon = alive.get()) daemon->failed_shutdowns_ += failed;
    });
}

void Daemon::shutdown()
{
    logger().debug("Ostrel daemon shutdown requested...");
    // stop() runs on a later turn of the loop, so the current call, such as the shutdown RPC,
    // returns its answer first.
    loop_.call_soon([&loop = loop_] { loop.stop(); });
}

std::vector<std::string> Daemon::get_method_list() const
{
    return rpcserver_->get_method_list();
}

std::string Daemon::get_version() const
{
    return ostrel::get_version();
}

// Names the server does not list are false; otherwise the session's level must be at least the
// level the method requires.
bool Daemon::authorized_call(const CallContext& caller, const std::string& rpc) const
{
    const auto methods = rpcserver_->get_method_list();
    if (std::find(methods.begin(), methods.end(), rpc) == methods.end()) return false;
    return rpcserver_->get_session_auth_level(caller) >= rpcserver_->get_rpc_auth_level(rpc);
}

MethodTable Daemon::exported_methods()
{
    return {
        {"authorized_call",
         1,
         {{"rpc"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             const Value& rpc = args[0];
             // An rpc that is not text answers false instead of raising a type error.
             return make_ready(Value(rpc.is_string() && authorized_call(caller, rpc.as_string())));
         }},
        {"get_method_list",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) {
             List names;
             for (auto& name : get_method_list()) names.emplace_back(std::move(name));
             return make_ready(Value(std::move(names)));
         }},
        {"get_version",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) { return make_ready(Value(get_version())); }},
        // Takes and ignores whatever arguments it is given.
        {"shutdown",
         AUTH_LEVEL_DEFAULT,
         {{VAR_POSITIONAL}, {VAR_KEYWORD}},
         [this](const CallContext&, const BoundArgs&) {
             shutdown();
             return make_ready(Value());
         }},
    };
}

}  // namespace ostrel::core
