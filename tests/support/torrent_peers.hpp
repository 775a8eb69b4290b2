// The other side of an end-to-end download: real BitTorrent programs on
// 127.0.0.1 (aria2c, and libtorrent through lt_seeder.py) and a tracker
// that tells everyone where they are. None of them looks for peers
// anywhere else: no DHT, LSD, UPnP, NAT-PMP or peer exchange.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback_http_server.hpp"
#include "tests/support/ostreld_process.hpp"

namespace ostrel::test {

// A TCP and UDP port of 127.0.0.1 that nothing listens on now, for
// programs that must be told their port. Only this test's own programs
// can take it meanwhile: each e2e test runs in its own network namespace.
int unused_loopback_port();

// An HTTP tracker at "/announce" that answers every announce with the
// same peers (127.0.0.1 and the given ports), whatever the torrent and
// whoever asks.
//
// A peer named to itself connects to itself. libtorrent then bans the
// address, and ostreld, which keeps libtorrent's one peer per address,
// refuses every later peer of 127.0.0.1: all of a test's peers. So a
// tracker names the daemon only if the daemon never announces to it (see
// Aria2Leecher's `tracker`).
class LoopbackTracker {
public:
    LoopbackTracker();
    std::string announce_url() const { return server_.url("/announce"); }
    void set_peers(const std::vector<int>& ports);
    // Announces received so far, as request targets.
    std::vector<std::string> announces() const { return server_.targets(); }

private:
    LoopbackHTTPServer server_;
};

// A peer program that ends with the object (or with the test process).
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { process_.end(SIGKILL); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    const Process& process() const { return process_; }
    std::string output() const { return process_.output(); }

protected:
    Process process_;
    int port_ = 0;
};

// aria2c seeding a v1 torrent from `folder` (which holds the torrent's top
// entry), checked first. The object is ready once aria2c listens, which it
// does only after the check.
class Aria2Seeder : public PeerProcess {
public:
    Aria2Seeder(const std::filesystem::path& torrent, const std::filesystem::path& folder,
                const std::filesystem::path& output_file);
};

// aria2c downloading a v1 torrent into `folder`; it ends by itself once the
// download is complete, without seeding. Given a `tracker` (an announce
// URL), it announces there instead of to the torrent's trackers.
class Aria2Leecher : public PeerProcess {
public:
    Aria2Leecher(const std::filesystem::path& torrent, const std::filesystem::path& folder,
                 const std::filesystem::path& output_file, const std::string& tracker = {});
    // The exit status once it ended (0: complete); -2 when it still ran
    // after `timeout`.
    int await_end(std::chrono::milliseconds timeout = E2E_TIMEOUT);
};

// libtorrent seeding torrents of any format, each from its folder; ready
// once it listens and every torrent seeds. `upload_rate` (bytes per
// second, 0 for none) slows it down enough for a download to be caught
// under way.
class LibtorrentSeeder : public PeerProcess {
public:
    LibtorrentSeeder(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& torrents_and_folders,
                     const std::filesystem::path& output_file, int upload_rate = 0);
};

}  // namespace ostrel::test
