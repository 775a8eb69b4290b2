// A program the scale benchmark starts: its own process, killed with the
// benchmark (even when the benchmark dies), its output in a log file or,
// for the programs it talks to by lines, on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

class ChildProcess {
public:
    // Output goes to `log`; with `line_pipes` the standard input and output
    // are pipes to this process instead (standard error still goes to `log`).
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log, bool line_pipes = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    bool running();
    // SIGTERM, then SIGKILL when it has not ended within `grace`.
    void stop(std::chrono::milliseconds grace);
    void kill();

    void send_line(const std::string& line);
    // The next line of its standard output; none at its end or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads lines until one starts with `prefix`; answers that line.
    std::optional<std::string> await_line(const std::string& prefix, std::chrono::milliseconds timeout);

private:
    void reap(bool block);

    pid_t pid_ = -1;
    bool ended_ = false;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
    Clock::time_point started_;
};

// VmRSS of a process, in MiB; 0 when it cannot be read.
double resident_mib(pid_t pid);
// The anonymous part of it (heap, stacks, private data).
double anonymous_mib(pid_t pid);

// CPU time a process has used so far, user and system, all its threads
// (ended ones included), in seconds; 0 when it cannot be read. Read from
// the process's CPU clock (nanoseconds), else from /proc in 10 ms ticks.
double cpu_seconds(pid_t pid);

// The page faults the process has taken so far that read nothing from
// disk (all its threads); 0 when it cannot be read.
double minor_faults(pid_t pid);

// Whether two files hold the same bytes.
bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b);

// The last `lines` lines of a file, for failure reports.
std::string tail_of(const std::filesystem::path& file, int lines = 15);

// An option's comma-separated value ("1000,10000") in its parts.
std::vector<std::string> split_commas(const std::string& text);

}  // namespace ostrel::bench
