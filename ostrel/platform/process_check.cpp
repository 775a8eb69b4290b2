/*
 * Times a whole call: run_profiled() takes a snapshot of the steady clock and getrusage() before
 * the function runs. publish() takes a second snapshot, builds the report from the differences and
 * either writes it to a file or prints it. The report is published both when the function returns
 * and when it throws, and in the throwing case the exception is rethrown afterwards.
 */
#include "ostrel/platform/process_check.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/log/log.hpp"

namespace ostrel {

namespace {

struct Usage {
    std::chrono::steady_clock::time_point wall;
    double user_seconds = 0;
    double system_seconds = 0;
    long max_rss_kib = 0;
};

double seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// If getrusage() fails, the CPU times and peak size stay 0 in that snapshot.
Usage usage_now()
{
    Usage u;
    u.wall = std::chrono::steady_clock::now();
    struct rusage ru {};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) {
        u.user_seconds = seconds(ru.ru_utime);
        u.system_seconds = seconds(ru.ru_stime);
        u.max_rss_kib = ru.ru_maxrss;
    }
    return u;
}

std::string report(const Usage& start, const Usage& end)
{
    const double wall = std::chrono::duration<double>(end.wall - start.wall).count();
    const double user = end.user_seconds - start.user_seconds;
    const double system = end.system_seconds - start.system_seconds;
    std::vector<std::pair<double, std::string_view>> rows = {
        {wall, "wall-clock time"},
        {user + system, "CPU time (user + system)"},
        {user, "user CPU time"},
        {system, "system CPU time"},
    };
    // The sort is stable, so tied rows keep their listed order. With user 1.5 s and system 0 s,
    // the combined CPU row stays ahead of the user row.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text = "Profile stats of the whole run (all threads of the process):\n";
    text += fmt::format("{:>14}  {}\n", "seconds", "measure");
    for (const auto& [value, name] : rows) text += fmt::format("{:>14.6f}  {}\n", value, name);
    // ru_maxrss is the process's peak since it started, not a change over the run, so only the end
    // snapshot is used.
    text += fmt::format("largest resident size: {} KiB\n", end.max_rss_kib);
    return text;
}

void write_report(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checking after close() also catches a failure of the final flush, besides failures to open
    // or write.
    if (!out)
        throw std::filesystem::filesystem_error("write profile stats", path,
                                                std::error_code(errno, std::generic_category()));
}

void publish(const Usage& start, const std::optional<std::filesystem::path>& output_file)
{
    const auto text = report(start, usage_now());
    if (output_file) {
        write_report(*output_file, text);
        log::get_logger("ostrel.common").info("Profile stats saved to {}", output_file->string());
        fmt::print("Profile stats saved to {}\n", output_file->string());
    } else {
        fmt::print("{}", text);
    }
    std::fflush(stdout);
}

}  // namespace

bool is_process_running(int pid)
{
    // kill() with 0 or a negative pid addresses whole process groups.
    if (pid < 1) return false;
    return ::kill(pid, 0) == 0;
}

void run_profiled(const std::function<void()>& function, bool profile,
                  const std::optional<std::filesystem::path>& output_file)
{
    if (!profile) {
        function();
        return;
    }
    const auto start = usage_now();
    try {
        function();
    } catch (...) {
        // If publishing itself throws here, for instance on a failed file write, that exception
        // leaves in place of the function's.
        publish(start, output_file);
        throw;
    }
    publish(start, output_file);
}

}  // namespace ostrel
