/*
 * Implements the lifecycle every benchmarked peer shares. reset and reuse first kill any running
 * child, then point the home, config and download folders at the new home, and reset also empties
 * it and writes fresh configuration through prepare. spawn starts each child with its own numbered
 * log, and on_path checks the search path for an executable.
 */
#include "bench/scale_peer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace ostrel::bench {

namespace fs = std::filesystem;

// Daemons save thousands of torrents on the way out.
constexpr std::chrono::milliseconds STOP_GRACE{180'000};

void ScalePeer::reset(const fs::path& home)
{
    // Killed first so no running program writes into folders about to be deleted.
    kill();
    process_.reset();
    home_ = home;
    fs::remove_all(home_);
    config_ = home_ / "config";
    downloads_ = home_ / "downloads";
    fs::create_directories(config_);
    fs::create_directories(downloads_);
    runs_ = 0;
    // Called once the folders exist, so each peer writes its configuration into them.
    prepare();
}

void ScalePeer::reuse(const fs::path& home)
{
    kill();
    process_.reset();
    home_ = home;
    config_ = home_ / "config";
    downloads_ = home_ / "downloads";
    runs_ = 0;
}

void ScalePeer::spawn(const std::vector<std::string>& argv, bool line_pipes)
{
    // Each start gets its own log: run-1.log, run-2.log, and so on.
    log_ = home_ / fmt::format("run-{}.log", ++runs_);
    process_ = std::make_unique<ChildProcess>(argv, log_, line_pipes);
}

void ScalePeer::stop()
{
    if (process_) process_->stop(STOP_GRACE);
}

void ScalePeer::kill()
{
    if (process_) process_->kill();
}

bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace ostrel::bench
