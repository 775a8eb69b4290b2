// One client the scale benchmark measures, driven through its own API:
// ostreld through the client library, transmission-daemon through its RPC,
// qbittorrent-nox through its Web API, the bare libtorrent session through
// lines on its standard input.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/scale_process.hpp"

namespace ostrel::bench {

// The BitTorrent port of the client under test; the seeder dials it.
inline constexpr int CLIENT_PEER_PORT = 6881;

class ScalePeer {
public:
    virtual ~ScalePeer() = default;

    virtual std::string name() const = 0;
    // Why it cannot be measured here ("not installed"), or "".
    virtual std::string missing() const { return {}; }

    // A new, empty configuration and download folder under `home`; stops
    // the running program first.
    void reset(const std::filesystem::path& home);
    // The folders under `home` as an earlier run left them, state included;
    // stops the running program first.
    void reuse(const std::filesystem::path& home);
    // Starts the program on its configuration and state; does not wait.
    virtual void start() = 0;
    // Whether it lists at least `count` torrents; none while its API does
    // not answer yet.
    virtual std::optional<bool> lists(std::size_t count) = 0;
    // How many torrents it lists.
    virtual std::size_t count() = 0;
    // Sends every add request; the benchmark then waits for the list.
    virtual void add_all(const std::vector<std::filesystem::path>& torrents) = 0;
    // How much longer the last 1,000 adds of add_all took than the first
    // 1,000, each sent as a wave of its own, where its API answers adds in
    // calls that can be timed.
    virtual std::optional<double> add_tail_ratio() const { return std::nullopt; }
    // One list of every torrent's status with the benchmark's keys (all keys
    // where the API cannot choose), decoded; answers how many torrents.
    virtual std::size_t status_all() = 0;
    // False for a session without a client side: its status lists are
    // in-process calls, no figure of the client row.
    virtual bool status_at_client() const { return true; }
    // Ends it the way its user would, so that it keeps its state.
    virtual void stop();
    void kill();

    // Adds one torrent to download; answers its id in the API.
    virtual std::string add_download(const std::filesystem::path& torrent) = 0;
    virtual bool finished(const std::string& id) = 0;

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    const std::filesystem::path& downloads() const { return downloads_; }
    Clock::time_point started() const { return process_->started(); }
    std::string log_tail() const { return tail_of(log_); }

protected:
    virtual void prepare() = 0;
    void spawn(const std::vector<std::string>& argv, bool line_pipes = false);

    std::filesystem::path home_;
    std::filesystem::path config_;
    std::filesystem::path downloads_;
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> process_;
    int runs_ = 0;
};

std::unique_ptr<ScalePeer> make_transmission_peer();
std::unique_ptr<ScalePeer> make_qbittorrent_peer();
std::unique_ptr<ScalePeer> make_bare_libtorrent_peer(const std::string& program);
// `name` tells variants apart in the tables; `settings` are core.conf
// values set on top of the benchmark's own (an encryption level, say).
std::unique_ptr<ScalePeer> make_ostreld_peer(const std::string& program, const std::string& name = "ostreld",
                                             const std::map<std::string, int>& settings = {});

// Whether `program` is found on the search path.
bool on_path(const std::string& program);

}  // namespace ostrel::bench
