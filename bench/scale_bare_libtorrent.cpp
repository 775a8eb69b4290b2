// The bare libtorrent session (bench_lt_session serve): the floor every
// daemon is measured against. It keeps resume data the way a daemon does.
#include <stdexcept>

#include "bench/scale_peer.hpp"

namespace ostrel::bench {

namespace {

// Reads wait at most 10 ms, so lists and finished return quickly while polling.
constexpr std::chrono::milliseconds POLL{10};
constexpr std::chrono::milliseconds ANSWER_TIMEOUT{180'000};

class BareLibtorrentPeer : public ScalePeer {
public:
    explicit BareLibtorrentPeer(std::string program) : program_(std::move(program)) {}

    std::string name() const override { return "bare libtorrent"; }

    void start() override
    {
        // Cleared so a count reported by a previous process cannot satisfy lists before the new
        // one reports.
        listed_.reset();
        // The true asks spawn for line pipes, which the commands and answers below travel through.
        spawn({program_, "serve", (home_ / "state").string(), downloads_.string(), std::to_string(CLIENT_PEER_PORT)},
              true);
    }

    std::optional<bool> lists(std::size_t count) override
    {
        // Only "listed N" lines update the count: substr(7) skips "listed ", so "listed 5000"
        // gives 5000. Any other line read here is dropped.
        if (const auto line = process_->read_line(POLL); line && line->rfind("listed ", 0) == 0)
            listed_ = std::stoul(line->substr(7));
        if (!listed_) return std::nullopt;
        return *listed_ >= count;
    }

    // Zero until the session has reported a count.
    std::size_t count() override { return listed_.value_or(0); }

    void add_all(const std::vector<std::filesystem::path>& torrents) override
    {
        // The set's folder holds exactly these torrents.
        if (!torrents.empty()) process_->send_line("add " + torrents.front().parent_path().string());
    }

    std::size_t status_all() override
    {
        process_->send_line("status");
        const auto line = process_->await_line("status ", ANSWER_TIMEOUT);
        if (!line) throw std::runtime_error("no status from the session");
        // "status " is also 7 characters, so the rest is the torrent count.
        return std::stoul(line->substr(7));
    }

    bool status_at_client() const override { return false; }

    void stop() override
    {
        // Nothing to do when no session is running.
        if (!process_ || !process_->running()) return;
        process_->send_line("quit");
        // Waits for "saved " so resume data is written before the base stop ends the process.
        process_->await_line("saved ", ANSWER_TIMEOUT);
        ScalePeer::stop();
    }

    std::string add_download(const std::filesystem::path& torrent) override
    {
        process_->send_line("download " + torrent.string());
        if (!process_->await_line("added", ANSWER_TIMEOUT)) throw std::runtime_error("the session did not add it");
        // The session answers no id, and finished does not use one.
        return {};
    }

    bool finished(const std::string&) override
    {
        const auto line = process_->read_line(POLL);
        // One line per call; any line other than "finished" is consumed and lost.
        return line && *line == "finished";
    }

private:
    void prepare() override {}

    std::string program_;
    std::optional<std::size_t> listed_;
};

}  // namespace

std::unique_ptr<ScalePeer> make_bare_libtorrent_peer(const std::string& program)
{
    return std::make_unique<BareLibtorrentPeer>(program);
}

}  // namespace ostrel::bench
