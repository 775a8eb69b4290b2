// The single-instance channel of the desktop interface, and the handling of
// torrent arguments (files, URLs, magnet URIs) that reach it.
//
// One interface runs per user and configuration directory. The first one
// listens on the UNIX socket "ostrel-gtk" in the folder "ipc" of the
// configuration directory, guarded by the lock "ostrel-gtk.lock" (a
// symbolic link whose target is the listener's process id). A later one
// sends its arguments there and ends.
//
// For GtkUI: construct IPCInterface right after QueuedTorrents and before
// any window exists. In a second instance the constructor throws
// SecondInstanceExit: end the program with its status, building nothing
// more (the loop was run inside the constructor only to send the message).
// A re-run of the program after a stale lock goes through
// IPCHooks::restart (an execv of /proc/self/exe with the process's own
// command line by default), so nothing is needed from GtkUI for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/parts.hpp"

namespace ostrel::gtkui {

inline constexpr std::string_view IPC_FOLDER = "ipc";
inline constexpr std::string_view IPC_SOCKET_NAME = "ostrel-gtk";
inline constexpr std::string_view IPC_LOCK_NAME = "ostrel-gtk.lock";
inline constexpr std::string_view IPC_RESTART_PREFIX = "restart.";
// A message longer than this is dropped with its connection: an honest
// sender writes a list of paths and URIs.
inline constexpr std::size_t IPC_MAX_MESSAGE = 1024 * 1024;

// Thrown by IPCInterface's constructor when this process is not the first
// instance: its arguments went to the first one (status 0) or nothing could
// be reached even after a restart (status 1).
class SecondInstanceExit : public std::exception {
public:
    explicit SecondInstanceExit(int status) : status_(status) {}
    int status() const { return status_; }
    const char* what() const noexcept override { return "another instance of the interface is running"; }

private:
    int status_;
};

// The credentials of the process at the other end of a socket.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Whether a connection may speak to the channel: only processes of the user
// that owns it. Unknown credentials are refused.
bool ipc_peer_allowed(const std::optional<PeerCredentials>& peer, uid_t own_uid);

// The list of argument texts a message carries; nothing when the bytes are
// not one encoded list of texts.
std::optional<std::vector<std::string>> decode_ipc_message(std::string_view bytes);
std::string encode_ipc_message(const std::vector<std::string>& args);

// What the channel does to the process and to the rest of the interface.
// Empty members take the real behaviour; tests replace them.
struct IPCHooks {
    // Brings the main window to the front (MainWindow's present when it is
    // registered).
    std::function<void()> present_main_window;
    // Handles the arguments of a received message (process_args).
    std::function<void(const std::vector<std::string>&)> handle_args;
    // Replaces the process by a new run with the same arguments. When it
    // returns, the constructor ends the process with status 1.
    std::function<void()> restart;
};

// The channel's folder in the current configuration directory.
std::filesystem::path ipc_folder();

class IPCInterface : public Component {
public:
    // Runs the start-up decision: listens and handles `args` itself, or
    // hands them to the running instance and throws SecondInstanceExit.
    // The decision runs before the component registers, so a second
    // instance never takes the name "IPCInterface".
    // Messages bring the main window of `parts` to the front; their
    // arguments go to process_args with `parts`.
    IPCInterface(const Parts& parts, const std::vector<std::string>& args, IPCHooks hooks = {});
    ~IPCInterface() override;

    // Stops listening, which removes the lock and the socket.
    Pending<void> shutdown() override;

    bool listening() const;

private:
    struct Startup;
    // Both run in the member-initialiser, ahead of the registration.
    IPCInterface(const Parts& parts, std::unique_ptr<Startup> startup, const std::vector<std::string>& args);
    static std::unique_ptr<Startup> decide(const std::vector<std::string>& args, IPCHooks hooks);

    void on_message(const std::vector<std::string>& args);

    const Parts& parts_;
    std::unique_ptr<Startup> startup_;
};

// Turns arguments into additions: queued in the queue of `parts` while not
// connected, else through the add-torrent dialog of `parts`
// ("interactive_add") or straight to the daemon. Empty and blank arguments
// are skipped; a missing file is logged and skipped, and so are the
// arguments for a queue or dialog the interface does not have (yet). The
// daemon calls are not awaited.
void process_args(const Parts& parts, const std::vector<std::string>& args);

}  // namespace ostrel::gtkui
