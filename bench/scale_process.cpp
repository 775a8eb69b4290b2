/*
 * Starts the benchmark's child programs and reads measurements of running processes. The
 * ChildProcess constructor forks and execs a program, with standard error always in a log file and
 * standard input and output either on /dev/null and the log, or on pipes back to the benchmark.
 * running(), stop() and kill() all go through reap(), which records the child's end once in
 * ended_, so they can be called in any order and repeatedly. read_line() and await_line() share
 * one byte buffer, so text read past a line stays for the next call. The free functions read /proc
 * or the process CPU clock, compare files and format log tails.
 */
#include "bench/scale_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::bench {

// Fractional seconds, so an interval of 1,500 ms gives 1.5.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log, bool line_pipes)
{
    // Both stay -1 without line pipes; only then are they left unused.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps every pipe end out of the executed program except the copies dup2 puts on 0
    // and 1, which do not carry the flag.
    if (line_pipes && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    // Appending lets several children or runs share one log without overwriting each other.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log.string());
    std::vector<char*> args;
    // The argument array is built before fork; execvp needs it to end with a null pointer, and the
    // strings belong to `argv`, which outlives the exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before fork so the child can tell whether its parent is still the one that started it.
    const pid_t parent = ::getpid();
    // Set before fork, so the measured time includes starting the program.
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A benchmark that dies takes its daemons along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come; the child then
        // has another parent and exits at once.
        if (::getppid() != parent) ::_exit(127);
        // Without pipes the program reads /dev/null instead of the benchmark's own standard input.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(line_pipes ? in_pipe[0] : null_fd, 0);
        ::dup2(line_pipes ? out_pipe[1] : log_fd, 1);
        ::dup2(log_fd, 2);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails; standard error is already the log, so the reason ends up
        // there.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(log_fd);
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    // Closing the child's ends here lets read() see end of file once the child closes its output,
    // and leaves the child as the only reader of its input.
    if (line_pipes) {
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_child_ = in_pipe[1];
        from_child_ = out_pipe[0];
    }
}

ChildProcess::~ChildProcess()
{
    // kill() reaps the child, so none is left behind when the object goes.
    kill();
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
}

// Once ended_ is set it stays set, so a reaped pid is never waited for again. Without `block`,
// waitpid answers 0 while the child runs and ended_ stays false.
void ChildProcess::reap(bool block)
{
    if (ended_) return;
    int status = 0;
    pid_t r;
    // Interrupted waits are retried instead of being taken as an end.
    while ((r = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    // ECHILD means there is no such child left to wait for, so it counts as ended too.
    if (r == pid_ || (r < 0 && errno == ECHILD)) ended_ = true;
}

bool ChildProcess::running()
{
    reap(false);
    return !ended_;
}

void ChildProcess::stop(std::chrono::milliseconds grace)
{
    // A child that has already ended gets no signal.
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A no-op when the child ended within the grace.
    kill();
}

void ChildProcess::kill()
{
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    // Waiting right after SIGKILL leaves no zombie behind.
    reap(true);
}

void ChildProcess::send_line(const std::string& line)
{
    const std::string text = line + "\n";
    // One write; a short write, or a write without pipes (descriptor -1), throws.
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to the child process");
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // A whole line already buffered is answered without touching the pipe: with "ab\ncd"
        // buffered, this answers "ab" and keeps "cd".
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The deadline is checked again on every pass, so a poll that times out or is interrupted
        // ends here.
        if (left <= 0) return std::nullopt;
        pollfd fd{from_child_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
        // End of file or a read error answers none; any partial line stays in the buffer.
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::await_line(const std::string& prefix, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Each read gets only the time left, so the whole search keeps the one deadline.
        auto line = read_line(left);
        if (!line) return std::nullopt;
        // rfind from position 0 only tests whether the line starts with `prefix`; lines that do
        // not are dropped.
        if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
}

namespace {

// One "Key: N kB" line of /proc/PID/status, in MiB; 0 without it.
double status_mib(pid_t pid, std::string_view field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // The file is read word by word; the keys keep their trailing colon, so callers pass "VmRSS:".
    while (in >> key) {
        if (key == field) {
            double kib = 0;
            in >> kib;
            return kib / 1024.0;
        }
        // Skips the rest of any other key's line.
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

}  // namespace

double resident_mib(pid_t pid)
{
    return status_mib(pid, "VmRSS:");
}

double anonymous_mib(pid_t pid)
{
    return status_mib(pid, "RssAnon:");
}

namespace {

// The numeric field `number` of /proc/PID/stat (1 is the pid), 0 when it
// cannot be read. The command name, in parentheses, may hold spaces: the
// fields are counted from its closing one, after which comes field 3.
unsigned long long stat_field(pid_t pid, int number)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // Searching from the end finds the last ')', so a name that itself holds ')' does not shift
    // the fields.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping ") " starts the stream at field 3.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Discards fields 3 to number - 1; for field 14 that is 11 fields, then the next word is read
    // as the value.
    for (int i = 3; i < number && fields >> field; ++i) {
    }
    unsigned long long value = 0;
    if (!(fields >> value)) return 0;
    return value;
}

}  // namespace

double cpu_seconds(pid_t pid)
{
    // The process's CPU clock counts in nanoseconds, every thread's time
    // together, ended threads included; /proc's utime and stime move in
    // clock ticks of 10 ms, coarser than a status list at 1,000 torrents.
    clockid_t clock = 0;
    timespec now{};
    // Uses the clock when the pid's CPU clock can be found and read; otherwise falls back to
    // /proc.
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0)
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    // utime and stime are fields 14 and 15.
    const unsigned long long ticks = stat_field(pid, 14) + stat_field(pid, 15);
    // Ticks divided by the system's ticks per second; with 100 per second, 250 ticks are 2.5 s.
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double minor_faults(pid_t pid)
{
    // minflt is field 10.
    return static_cast<double>(stat_field(pid, 10));
}

bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    // Files of different sizes, or a size that cannot be read, answer false without reading any
    // bytes.
    if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::vector<char> buf_a(1 << 20), buf_b(1 << 20);
    while (in_a && in_b) {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        // Compares 1 MiB at a time; only the bytes actually read in this pass take part.
        if (in_a.gcount() != in_b.gcount() || !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin()))
            return false;
    }
    // True only when both files were read to their end without a mismatch.
    return in_a.eof() && in_b.eof();
}

std::string tail_of(const std::filesystem::path& file, int lines)
{
    std::ifstream in(file);
    std::deque<std::string> last;
    std::string line;
    while (std::getline(in, line)) {
        last.push_back(line);
        // Keeps at most `lines` lines; zero or a negative count leaves none.
        if (static_cast<int>(last.size()) > lines) last.pop_front();
    }
    std::string out;
    // Every line is indented by four spaces.
    for (const auto& l : last) out += "    " + l + "\n";
    return out;
}

std::vector<std::string> split_commas(const std::string& text)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

}  // namespace ostrel::bench
