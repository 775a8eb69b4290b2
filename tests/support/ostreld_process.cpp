/*
 * Starts and watches child processes for end-to-end tests, above all the daemon, and drives the
 * client loop the tests share. Children are spawned with posix_spawn, their output appended to
 * files, and every wait (for exit, for the pid file, for a line of output) sleeps in poll on a
 * pidfd and an inotify watch, bounded by a deadline. DaemonProcess writes a config directory,
 * starts the daemon on port 0 and learns the port it got from the pid file, giving each run its
 * own output file. Client helpers run one static Loop until a Pending settles, and EventRecorder
 * keeps the events a client receives, in order, for count and await.
 */
#include "tests/support/ostreld_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace ostrel::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int milliseconds_left(Clock::time_point deadline)
{
    // Clamps at zero: a deadline 250 ms ahead gives 250, one already passed gives 0, and callers
    // stop there instead of handing poll a negative time-out, which would wait without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

int pidfd_of(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool await_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    const int fd = pidfd_of(pid);
    // Without a pidfd the process is taken as ended.
    if (fd < 0) return true;
    pollfd entry{fd, POLLIN, 0};
    // A pidfd turns readable when the process exits; this only watches, and reaping is left to
    // waitpid.
    const bool ended = ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
    ::close(fd);
    return ended;
}

// ----- Process --------------------------------------------------------------------

int Process::wait()
{
    // The status is kept, so a second call never calls waitpid on a pid that was already reaped.
    if (status) return *status;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1, not its signal number.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return *status;
}

bool Process::exited_within(std::chrono::milliseconds timeout)
{
    if (status) return true;
    // Once the pidfd says it ended, wait() reaps it at once.
    if (!await_exit(pid, timeout)) return false;
    wait();
    return true;
}

void Process::end(int signal)
{
    // end() blocks in wait() until the child is gone, so the signal must be one that ends it.
    if (!running()) return;
    ::kill(pid, signal);
    wait();
}

std::string Process::output() const
{
    return read_file(output_file);
}

Process spawn_process(std::vector<std::string> args, const fs::path& output_file, const fs::path& error_file)
{
    std::vector<char*> argv;
    // argv points into `args`, which lives until posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the child never reads from the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // With no error file, stderr is a copy of stdout and both land in the output file.
    if (error_file.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    Process process;
    process.output_file = output_file;
    // posix_spawn does no PATH search: argv[0] must be a path, and a failure comes back as an
    // errno value in rc, not in errno.
    const int rc = ::posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", args.front(), std::strerror(rc)));
    return process;
}

Process spawn_ostreld(std::vector<std::string> args, const fs::path& output_file)
{
    // The daemon's program path goes first, as argv[0].
    args.insert(args.begin(), OSTRELD_PROGRAM);
    return spawn_process(std::move(args), output_file);
}

std::optional<std::pair<int, int>> read_pid_file(const fs::path& path)
{
    std::ifstream in(path);
    long pid = 0, port = 0;
    char separator = 0;
    // The file holds "pid;port", so "4321;51413" gives {4321, 51413}; a missing, partial or
    // differently separated file gives nullopt.
    if (!(in >> pid >> separator >> port) || separator != ';') return std::nullopt;
    return std::pair{static_cast<int>(pid), static_cast<int>(port)};
}

std::optional<int> await_serving(const fs::path& config, const Process& process, std::chrono::milliseconds timeout)
{
    const fs::path pid_file = config / "ostreld.pid";
    // The watch is set before the first read, so a file written in between
    // still wakes the poll below.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, config.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    // The pidfd lets the wait end early when the daemon exits without ever serving.
    const int exit_fd = pidfd_of(process.pid);
    const auto deadline = Clock::now() + timeout;
    std::optional<int> port;
    for (;;) {
        // The pid must match, so a pid file left by an earlier run is not taken for this one.
        if (auto entry = read_pid_file(pid_file); entry && entry->first == process.pid) {
            port = entry->second;
            break;
        }
        const int left = milliseconds_left(deadline);
        if (left == 0) break;
        pollfd fds[2] = {{watch, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        // Stops on time-out, on a poll error or when the process exits, each leaving `port` empty.
        if (::poll(fds, 2, left) <= 0 || (fds[1].revents & POLLIN)) break;
        // The events are read only to clear the watch; the file itself is read again at the top of
        // the loop.
        char events[4096];
        (void)::read(watch, events, sizeof events);
    }
    ::close(watch);
    if (exit_fd >= 0) ::close(exit_fd);
    return port;
}

bool await_output(const Process& process, std::string_view text, std::chrono::milliseconds timeout)
{
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, process.output_file.c_str(), IN_MODIFY);
    const int exit_fd = pidfd_of(process.pid);
    const auto deadline = Clock::now() + timeout;
    bool found = false;
    for (;;) {
        // The whole output file is read again on every wake, so text split across writes is still
        // found.
        if (process.output().find(text) != std::string::npos) {
            found = true;
            break;
        }
        const int left = milliseconds_left(deadline);
        if (left == 0) break;
        pollfd fds[2] = {{watch, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        if (::poll(fds, 2, left) <= 0) break;
        if (fds[1].revents & POLLIN) {
            // Whatever it printed before it ended is in the file by now.
            found = process.output().find(text) != std::string::npos;
            break;
        }
        char events[4096];
        (void)::read(watch, events, sizeof events);
    }
    ::close(watch);
    if (exit_fd >= 0) ::close(exit_fd);
    return found;
}

// ----- the client loop ------------------------------------------------------------

Loop& client_loop()
{
    // One loop for the whole test process, made on first use.
    static Loop loop;
    return loop;
}

bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return client_loop().run_until(done, std::chrono::duration_cast<Duration>(timeout));
}

Value await_value(const Pending<Value>& pending, std::chrono::milliseconds timeout)
{
    std::optional<Outcome<Value>> outcome;
    pending.add_callbacks(
        [&](const Value& value) {
            outcome = Outcome<Value>{true, value, {}};
        },
        [&](const Failure& failure) {
            outcome = Outcome<Value>{false, {}, failure};
        });
    // The result of the run is not looked at: whether `outcome` was set decides.
    run_loop_until([&] { return outcome.has_value(); }, timeout);
    if (!outcome) throw std::runtime_error("no answer from the daemon");
    // A failure from the daemon is thrown again in the test's thread.
    if (!outcome->ok) outcome->failure.rethrow();
    return outcome->value;
}

std::unique_ptr<ui::Client> connect_client(int port, const std::string& username, const std::string& password)
{
    // Makes sure the shared loop exists before the client is made.
    client_loop();
    auto client = std::make_unique<ui::Client>();
    await_value(client->connect("127.0.0.1", port, username, password));
    return client;
}

// ----- EventRecorder --------------------------------------------------------------

EventRecorder::EventRecorder(ui::Client& client, const std::vector<std::string>& names) : client_(client)
{
    for (const auto& name : names) {
        // Each handler copies its event name and appends in the order the client delivers.
        auto handler = ui::make_event_handler([this, name](const List& args) { events_.push_back({name, args}); });
        client_.register_event_handler(name, handler);
        handlers_.emplace_back(name, std::move(handler));
    }
}

EventRecorder::~EventRecorder()
{
    // Each handler is deregistered with the same object that was registered.
    for (const auto& [name, handler] : handlers_) client_.deregister_event_handler(name, handler);
}

namespace {

bool event_matches(const EventRecorder::Event& event, const std::string& name, const List& prefix)
{
    // Arguments match by prefix: ("x", [1, 2, 3]) matches prefix [1, 2] but not [2], and an empty
    // prefix matches every event of that name.
    return event.name == name && event.args.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), event.args.begin());
}

}  // namespace

std::size_t EventRecorder::count(const std::string& name, const List& prefix, std::size_t since) const
{
    // A mark at or past the end counts nothing.
    if (since >= events_.size()) return 0;
    return static_cast<std::size_t>(
        std::count_if(events_.begin() + static_cast<std::ptrdiff_t>(since), events_.end(),
                      [&](const Event& event) { return event_matches(event, name, prefix); }));
}

bool EventRecorder::await(const std::string& name, const List& prefix, std::chrono::milliseconds timeout)
{
    // Counts from the first event, so one recorded before this call already satisfies it;
    // await_since waits for later ones only.
    return run_loop_until([&] { return count(name, prefix) > 0; }, timeout);
}

std::optional<std::size_t> EventRecorder::await_since(std::size_t mark, const std::string& name, const List& prefix,
                                                      std::chrono::milliseconds timeout)
{
    std::optional<std::size_t> found;
    // Resumes where the last look stopped: events only ever get appended.
    std::size_t next = mark;
    run_loop_until(
        [&] {
            for (; next < events_.size() && !found; ++next)
                if (event_matches(events_[next], name, prefix)) found = next + 1;
            return found.has_value();
        },
        timeout);
    return found;
}

std::string EventRecorder::describe() const
{
    std::string out;
    for (const auto& event : events_) out += event.name + Value(event.args).repr() + "\n";
    return out;
}

// ----- DaemonProcess --------------------------------------------------------------

Map torrent_core_conf(const fs::path& downloads, const Map& overrides)
{
    // The active limits are raised to 100 so that the daemon does not queue torrents by these
    // limits in tests that add many.
    Map conf = quiet_core_conf({
        {"download_location", downloads.string()},
        {"max_active_limit", 100},
        {"max_active_downloading", 100},
        {"max_active_seeding", 100},
    });
    // Overrides replace defaults key by key.
    for (const auto& [key, value] : overrides) conf.set(key, value);
    return conf;
}

DaemonProcess::DaemonProcess(fs::path config, const Map& core_conf) : config_(std::move(config))
{
    fs::create_directories(config_);
    // The directory is open to its owner alone.
    fs::permissions(config_, fs::perms::owner_all);
    write_core_conf(config_, core_conf);
    const fs::path auth = config_ / "auth";
    std::ofstream(auth) << fmt::format("{}:{}:10\n", ADMIN_USER, ADMIN_PASSWORD);
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);
}

DaemonProcess::~DaemonProcess()
{
    kill();
}

int DaemonProcess::start(const std::vector<std::string>& extra_args)
{
    if (running()) throw std::logic_error("the daemon already runs");
    // Port 0 makes the daemon pick a free port and report it in the pid file.
    std::vector<std::string> args{"-c", config_.string(), "-p", "0", "-u", "127.0.0.1", "-L", "info", "-d"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Each run writes its own file: a config "/tmp/d" run for the second time writes
    // "/tmp/d.run-2.txt".
    process_ = spawn_ostreld(std::move(args), fmt::format("{}.run-{}.txt", config_.string(), ++runs_));
    const auto port = await_serving(config_, process_);
    if (!port) {
        // A daemon that never came to serve is killed, and the error carries the output of the
        // latest run.
        process_.end(SIGKILL);
        throw std::runtime_error("ostreld did not come to serve:\n" + output());
    }
    port_ = *port;
    return port_;
}

int DaemonProcess::stop()
{
    // A daemon that is not running reports its last exit status, or -1 when it has none.
    if (!running()) return process_.status.value_or(-1);
    ::kill(process_.pid, SIGTERM);
    // SIGTERM gets E2E_TIMEOUT to end the daemon before SIGKILL follows.
    if (!process_.exited_within(E2E_TIMEOUT)) process_.end(SIGKILL);
    return process_.wait();
}

void DaemonProcess::kill()
{
    process_.end(SIGKILL);
}

bool DaemonProcess::await_loaded(std::chrono::milliseconds timeout) const
{
    return await_output(process_, "Finished loading ", timeout);
}

std::string DaemonProcess::output(int runs) const
{
    std::string out;
    // Gathers the latest `runs` runs: with five runs so far and runs = 2, runs 4 and 5; a count
    // past the number of runs starts at run 1.
    for (int run = std::max(1, runs_ - runs + 1); run <= runs_; ++run)
        out += fmt::format("--- ostreld run {} ---\n{}", run,
                           read_file(fmt::format("{}.run-{}.txt", config_.string(), run)));
    return out;
}

std::unique_ptr<ui::Client> DaemonProcess::connect_admin() const
{
    return connect(ADMIN_USER, ADMIN_PASSWORD);
}

std::unique_ptr<ui::Client> DaemonProcess::connect(const std::string& username, const std::string& password) const
{
    return connect_client(port_, username, password);
}

}  // namespace ostrel::test
