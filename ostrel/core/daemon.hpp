// The daemon object: builds the Core and the RPC server, starts every
// component, runs the event loop and shuts down; also the RPC object
// "daemon".
//
// The `ostreld.pid` file (one line, "<pid>;<rpc port>\n") tells other
// processes that a daemon serves a configuration folder. While the daemon
// runs it holds an exclusive flock on that file, so two daemons started at
// the same moment cannot both pass the running check.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/wire/rpc_export.hpp"

namespace ostrel {
class Loop;
class MemoryReleaser;
}  // namespace ostrel

namespace ostrel::core {

class Core;
class RPCServer;

inline constexpr std::string_view PID_FILE_NAME = "ostreld.pid";

// True only when the file's first line is "<pid>;<port>", that process
// runs and a TCP connection to 127.0.0.1 on that port succeeds.
bool is_daemon_running(const std::filesystem::path& pid_file);

// The RPC port could not be opened (taken, or not allowed).
class ListenPortError : public std::runtime_error {
public:
    ListenPortError(std::string address, int port, const std::string& reason);
    const std::string& address() const { return address_; }
    int port() const { return port_; }

private:
    std::string address_;
    int port_;
};

// The single-instance lock of a configuration folder: an exclusive flock on
// the folder itself, which nobody can delete while a daemon keeps files in
// it, and one on the pid file, kept across its replacement (the lock that
// daemons before the folder lock took).
class PidFileLock {
public:
    // Null when another process holds either lock. Throws std::system_error
    // when the folder or the file cannot be opened.
    static std::unique_ptr<PidFileLock> acquire(const std::filesystem::path& path);
    ~PidFileLock();
    PidFileLock(const PidFileLock&) = delete;
    PidFileLock& operator=(const PidFileLock&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Replaces the file with "<pid>;<port>\n" through a synced temporary
    // file that is locked before it is renamed into place, so the path
    // never names an unlocked file. Throws std::system_error.
    void write(int pid, int port);
    // Deletes the file while the lock is still held.
    void remove();

private:
    // The pid file's lock, the folder's being held as `folder_fd`.
    static std::unique_ptr<PidFileLock> acquire_file(const std::filesystem::path& path, int folder_fd);
    PidFileLock(std::filesystem::path path, int folder_fd, int fd, bool created)
        : path_(std::move(path)), folder_fd_(folder_fd), fd_(fd), created_(created)
    {
    }
    std::filesystem::path path_;
    // The pid file's folder, locked. Deleting the pid file leaves it
    // locked: a second daemon cannot start beside this one that way.
    int folder_fd_;
    int fd_;
    // Created empty by this lock, and not written since.
    bool created_;
    bool written_ = false;
};

class Daemon {
public:
    // Throws DaemonRunningError when a daemon serves this configuration
    // folder, ListenPortError when the RPC port cannot be opened,
    // std::runtime_error when (outside standalone mode) the accounts cannot
    // be read. Outside
    // standalone mode it takes the pid file lock, or uses `pid_lock` when
    // the caller already holds it. A port below 0 means core.conf's
    // `daemon_port`.
    explicit Daemon(std::string listen_interface = {}, std::string outgoing_interface = {}, std::string interface = {},
                    int port = -1, bool standalone = false, std::vector<std::string> read_only_config_keys = {},
                    std::unique_ptr<PidFileLock> pid_lock = nullptr);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Registers the RPC objects and starts PreferencesManager; in
    // standalone mode that is all. Otherwise writes ostreld.pid, calls
    // `serving` (the daemon now answers on its port), starts every
    // component and runs the loop, and removes ostreld.pid when the loop has
    // ended.
    void start(const std::function<void()>& serving = {});

    // The loop's before-shutdown trigger: stops and shuts down every
    // component (nothing in standalone mode).
    Pending<void> _shutdown();

    // The exported methods.
    void shutdown();
    std::vector<std::string> get_method_list() const;
    std::string get_version() const;
    bool authorized_call(const CallContext& caller, const std::string& rpc) const;

    // The table registered as the RPC object "daemon".
    MethodTable exported_methods();

    bool standalone() const { return standalone_; }
    const std::filesystem::path& pid_file() const { return pid_file_; }
    int port() const { return port_; }
    Core& core() { return *core_; }
    RPCServer& rpcserver() { return *rpcserver_; }

private:
    void write_pid_file();
    void remove_pid_file();

    Loop& loop_;
    bool standalone_;
    std::filesystem::path pid_file_;
    // Declared first: released only after everything else is gone.
    std::unique_ptr<PidFileLock> pid_lock_;
    std::unique_ptr<Core> core_;
    int port_ = 0;
    std::unique_ptr<RPCServer> rpcserver_;
    std::unique_ptr<MemoryReleaser> memory_releaser_;
    // Components whose shutdown failed: the last log line says so rather
    // than that all went well.
    std::size_t failed_shutdowns_ = 0;
    // The shutdown trigger outlives nothing it reaches: it checks this.
    Liveness<Daemon> alive_{this};
};

}  // namespace ostrel::core
