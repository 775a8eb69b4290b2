/*
 * Starts the peer programs and the tracker of end-to-end downloads. A free loopback port is picked
 * for each aria2c before it starts. The tracker's single announce reply is rebuilt whenever the
 * peer list changes. Each seeder constructor waits for its program's output to say it listens, and
 * throws with that output otherwise.
 */
#include "tests/support/torrent_peers.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/test_torrents.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int unused_loopback_port()
{
    // Bound and released at once: the port stays free because nothing
    // outside this test shares its network namespace.
    const HeldPort held;
    // The port is read before `held` is destroyed at return, which frees it for the program that
    // will be told it.
    return held.port();
}

// ----- LoopbackTracker ------------------------------------------------------------

LoopbackTracker::LoopbackTracker()
{
    // Until a test names peers, every announce is answered with an empty peer list, "5:peers0:".
    set_peers({});
}

void LoopbackTracker::set_peers(const std::vector<int>& ports)
{
    // Compact form: four address bytes and two port bytes per peer.
    std::string peers;
    for (const int port : ports) {
        peers += std::string("\x7f\x00\x00\x01", 4);
        // Port in network order, high byte first: 6881 (0x1AE1) gives the bytes 26 and 225.
        peers += static_cast<char>((port >> 8) & 0xff);
        peers += static_cast<char>(port & 0xff);
    }
    // A bencoded dictionary with its keys in sorted order. The peers string is prefixed by its
    // byte length, so two peers give "5:peers12:" followed by 12 bytes, and "complete" counts the
    // peers named.
    const std::string body =
        fmt::format("d8:completei{}e10:incompletei0e8:intervali1800e12:min intervali60e5:peers{}:{}e", ports.size(),
                    peers.size(), peers);
    server_.route("/announce", http_response(200, "OK", {{"Content-Type", "text/plain"}}, body));
}

// ----- aria2c ---------------------------------------------------------------------

namespace {

std::vector<std::string> aria2_arguments(const fs::path& folder, int port)
{
    return {
        "aria2c",
        "--no-conf=true",
        "--dir=" + folder.string(),
        "--listen-port=" + std::to_string(port),
        "--enable-dht=false",
        "--enable-dht6=false",
        "--bt-enable-lpd=false",
        "--enable-peer-exchange=false",
        "--disable-ipv6=true",
        "--file-allocation=none",
        "--summary-interval=0",
        "--show-console-readout=false",
        "--console-log-level=notice",
        // A test that dies takes its peers with it.
        "--stop-with-process=" + std::to_string(::getpid()),
    };
}

Process spawn_aria2(std::vector<std::string> args, const fs::path& output_file)
{
    // The first argument stays "aria2c" in the shared list and is replaced by the program's
    // absolute path only here.
    args.front() = "/usr/bin/aria2c";
    return spawn_process(std::move(args), output_file);
}

}  // namespace

Aria2Seeder::Aria2Seeder(const fs::path& torrent, const fs::path& folder, const fs::path& output_file)
{
    port_ = unused_loopback_port();
    auto args = aria2_arguments(folder, port_);
    // Seed ratio 0: seed for as long as the test wants.
    args.insert(args.end(), {"--check-integrity=true", "--seed-ratio=0.0", torrent.string()});
    process_ = spawn_aria2(std::move(args), output_file);
    // When aria2c never prints that line, the constructor throws with aria2c's output instead of
    // handing back a peer that is not seeding.
    if (!await_output(process_, "listening on TCP port"))
        throw std::runtime_error("aria2c does not seed:\n" + output());
}

Aria2Leecher::Aria2Leecher(const fs::path& torrent, const fs::path& folder, const fs::path& output_file,
                           const std::string& tracker)
{
    port_ = unused_loopback_port();
    auto args = aria2_arguments(folder, port_);
    // The "*" exclusion drops every tracker named in the torrent file, so the given URL is the
    // only place the leecher announces.
    if (!tracker.empty()) args.insert(args.end(), {"--bt-exclude-tracker=*", "--bt-tracker=" + tracker});
    // Its log on the output, so a failed download tells which peers it
    // tried and why each ended.
    args.insert(args.end(), {"--seed-time=0", "--log=-", "--log-level=info", torrent.string()});
    // Unlike the seeders, nothing waits here for the leecher to listen or to start downloading.
    process_ = spawn_aria2(std::move(args), output_file);
}

int Aria2Leecher::await_end(std::chrono::milliseconds timeout)
{
    // wait() is called only once the process is known to have exited within `timeout`; otherwise
    // the sentinel -2 is returned.
    return process_.exited_within(timeout) ? process_.wait() : -2;
}

// ----- lt_seeder.py ---------------------------------------------------------------

LibtorrentSeeder::LibtorrentSeeder(const std::vector<std::pair<fs::path, fs::path>>& torrents_and_folders,
                                   const fs::path& output_file, int upload_rate)
{
    std::vector<std::string> args{SYSTEM_PYTHON, LT_SEEDER_SCRIPT, "seed", "--upload-rate",
                                  std::to_string(upload_rate)};
    // Each pair adds two positional arguments, torrent first and then folder, in the order given.
    for (const auto& [torrent, folder] : torrents_and_folders) {
        args.push_back(torrent.string());
        args.push_back(folder.string());
    }
    process_ = spawn_process(std::move(args), output_file);
    constexpr std::string_view READY = "seeding on port ";
    if (!await_output(process_, READY)) throw std::runtime_error("lt_seeder.py does not seed:\n" + output());
    const std::string text = output();
    // std::stoi reads the digits right after the first "seeding on port " and stops at the first
    // non-digit, so "seeding on port 51413\n" gives 51413.
    port_ = std::stoi(text.substr(text.find(READY) + READY.size()));
}

}  // namespace ostrel::test
