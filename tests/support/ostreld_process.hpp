// The real ostreld program for end-to-end tests: started in a
// configuration folder of its own on an RPC port the system picks (read
// back from ostreld.pid), reached by the client library over TLS, stopped
// cleanly or killed outright. Clients and event waits run on one loop of
// the test process, driven only while a test waits for something.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::test {

// The safety net of every wait: generous, since a wait ends as soon as
// what it waits for happens.
inline constexpr std::chrono::milliseconds E2E_TIMEOUT{60'000};

// A pidfd for `pid` (need not be a child), or -1 once it is gone.
int pidfd_of(pid_t pid);
// Waits for a process to end; false when it still runs after `timeout`.
bool await_exit(pid_t pid, std::chrono::milliseconds timeout = E2E_TIMEOUT);

// A child program, its standard output and error in a file.
struct Process {
    pid_t pid = -1;
    std::filesystem::path output_file;
    std::optional<int> status;

    // The exit status, reaping the child; -1 when a signal ended it.
    int wait();
    bool exited_within(std::chrono::milliseconds timeout);
    bool running() const { return pid > 0 && !status; }
    // Sends the signal and reaps the child.
    void end(int signal);
    std::string output() const;
};

// Starts `args` (the program path first) with standard input empty and
// output appended to `output_file`, standard error too unless an
// `error_file` is given. Throws when it cannot be started.
Process spawn_process(std::vector<std::string> args, const std::filesystem::path& output_file,
                      const std::filesystem::path& error_file = {});
// ostreld with `args` after the program name.
Process spawn_ostreld(std::vector<std::string> args, const std::filesystem::path& output_file);

// Waits until `text` appears in the output of `process`; false when the
// process ended or the time ran out first.
bool await_output(const Process& process, std::string_view text, std::chrono::milliseconds timeout = E2E_TIMEOUT);

// "<pid>;<port>" of a pid file, when it holds that.
std::optional<std::pair<int, int>> read_pid_file(const std::filesystem::path& path);
// Waits until `config`/ostreld.pid names `process` (the daemon writes it
// once its RPC server listens); the RPC port, or none when the process
// ended or the time ran out first.
std::optional<int> await_serving(const std::filesystem::path& config, const Process& process,
                                 std::chrono::milliseconds timeout = E2E_TIMEOUT);

// The loop the client library runs on; one serves every test of the
// process.
Loop& client_loop();
// Runs the client loop until `done` holds; false when the time ran out.
bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = E2E_TIMEOUT);
// The value of a call, running the loop until it answers; the call's
// failure is thrown as it came.
Value await_value(const Pending<Value>& pending, std::chrono::milliseconds timeout = E2E_TIMEOUT);

// A client of the process logged in at `port` on 127.0.0.1.
std::unique_ptr<ui::Client> connect_client(int port, const std::string& username, const std::string& password);

// Events of some names as one client receives them, in order of arrival.
//
// Every Client of a process shares one table of handlers, and a client
// that logs in asks for every event that table names: connect all clients
// of a test before a recorder starts, or later clients deliver the same
// events a second time. A client connected after the daemon restarted
// (the earlier ones being gone) is the exception that should hear them.
class EventRecorder {
public:
    struct Event {
        std::string name;
        List args;
    };

    EventRecorder(ui::Client& client, const std::vector<std::string>& names);
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    const std::vector<Event>& events() const { return events_; }
    // Events of `name` whose arguments begin with `prefix`, among those
    // after the first `since` events.
    std::size_t count(const std::string& name, const List& prefix = {}, std::size_t since = 0) const;
    // Runs the client loop until such an event has come, counting those
    // already recorded.
    bool await(const std::string& name, const List& prefix, std::chrono::milliseconds timeout = E2E_TIMEOUT);
    // Runs the client loop until such an event has come after the first
    // `mark` events; the position just past the first one, none when it
    // never came.
    std::optional<std::size_t> await_since(std::size_t mark, const std::string& name, const List& prefix,
                                           std::chrono::milliseconds timeout = E2E_TIMEOUT);
    // The events as text, for failure messages.
    std::string describe() const;

private:
    ui::Client& client_;
    // One handler per name: an event's arguments do not name it.
    std::vector<std::pair<std::string, ui::EventHandler>> handlers_;
    std::vector<Event> events_;
};

// The core.conf of a daemon that downloads and seeds on loopback: the
// quiet settings, downloads into `downloads`, and queue limits high enough
// that no test torrent waits in the queue.
Map torrent_core_conf(const std::filesystem::path& downloads, const Map& overrides = {});

// An ostreld with a configuration folder of its own, which the object
// prepares (core.conf and an auth file with the administrator account) and
// which outlives restarts. A daemon still running when the object goes is
// killed.
class DaemonProcess {
public:
    static constexpr const char* ADMIN_USER = "localclient";
    static constexpr const char* ADMIN_PASSWORD = "local-secret";

    DaemonProcess(std::filesystem::path config, const Map& core_conf);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    const std::filesystem::path& config() const { return config_; }
    // Starts it in the foreground (with `extra_args` after the usual ones)
    // and waits until it serves; answers the RPC port. Throws with the
    // daemon's output when it does not come to serve.
    int start(const std::vector<std::string>& extra_args = {});
    int port() const { return port_; }
    bool running() const { return process_.running(); }
    const Process& process() const { return process_; }
    // SIGTERM, the path of a clean stop; answers the exit status.
    int stop();
    // SIGKILL: nothing of the daemon runs after it.
    void kill();
    // Waits until the running daemon has every saved torrent back (or has
    // given up on it). A client may log in before or after that moment,
    // so the daemon's own word for it, a line of its log, is the witness.
    bool await_loaded(std::chrono::milliseconds timeout = E2E_TIMEOUT) const;
    // What every run printed so far; or the last `runs` of them.
    std::string output() const { return output(runs_); }
    std::string output(int runs) const;

    // A client logged in as the administrator, or as `username`.
    std::unique_ptr<ui::Client> connect_admin() const;
    std::unique_ptr<ui::Client> connect(const std::string& username, const std::string& password) const;

private:
    std::filesystem::path config_;
    Process process_;
    int runs_ = 0;
    int port_ = 0;
};

}  // namespace ostrel::test
