// ostreld through the client library, as every interface reaches it: TLS,
// login, calls answered into the client's values.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bench/scale_peer.hpp"
#include "bench/scale_torrent_set.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::bench {

namespace {

const char* const USER = "bench";
const char* const PASSWORD = "bench-secret";
// Torrent files per add_torrent_files call; the calls are all sent at once.
constexpr std::size_t ADD_BATCH = 100;
// The adds at each end of add_all compared by add_tail_ratio.
constexpr std::size_t ADD_TAIL = 1000;
constexpr std::chrono::seconds CALL_TIMEOUT{600};

// The columns a user's list view asks for.
const std::vector<std::string> STATUS_KEYS = {"queue",
                                              "name",
                                              "total_wanted",
                                              "state",
                                              "progress",
                                              "num_seeds",
                                              "total_seeds",
                                              "num_peers",
                                              "total_peers",
                                              "download_payload_rate",
                                              "upload_payload_rate",
                                              "eta",
                                              "ratio",
                                              "distributed_copies",
                                              "is_auto_managed",
                                              "time_added",
                                              "tracker_host",
                                              "download_location",
                                              "total_done",
                                              "total_uploaded"};

Loop& client_loop()
{
    static Loop loop;
    return loop;
}

// The answer as the pending result holds it, valid as long as `pending`:
// a client reads its values in place, so copying a list of thousands of
// statuses here would time the benchmark rather than the client.
const Value& await_value(const Pending<Value>& pending, std::chrono::seconds timeout = CALL_TIMEOUT)
{
    client_loop().run_until([&] { return pending.is_ready(); }, Duration(timeout.count()));
    if (!pending.is_ready()) throw std::runtime_error("no answer from ostreld");
    if (pending.has_failed()) {
        pending.ignore_failure();
        pending.failure().rethrow();
    }
    return pending.value();
}

List string_list(const std::vector<std::string>& texts)
{
    List list;
    for (const auto& t : texts) list.emplace_back(t);
    return list;
}

class OstreldPeer : public ScalePeer {
public:
    OstreldPeer(std::string program, std::string name, std::map<std::string, int> settings)
        : program_(std::move(program)), name_(std::move(name)), settings_(std::move(settings))
    {
    }

    std::string name() const override { return name_; }

    void start() override
    {
        client_.reset();
        std::filesystem::remove(config_ / "ostreld.pid");
        // Every daemon of the run makes its own certificate, and one may get
        // the RPC port an earlier one had: the client would refuse it as a
        // changed certificate.
        std::filesystem::remove(ostrel::get_config_dir("known_daemons"));
        spawn({program_, "-c", config_.string(), "-p", "0", "-u", "127.0.0.1", "-L", "info", "-d"});
    }

    std::optional<bool> lists(std::size_t count) override
    {
        if (!connect()) return std::nullopt;
        return await_value(client_->call("core.get_session_state")).as_list().size() >= count;
    }

    std::size_t count() override
    {
        if (!connect()) return 0;
        return await_value(client_->call("core.get_session_state")).as_list().size();
    }

    void add_all(const std::vector<std::filesystem::path>& torrents) override
    {
        // The first and the last ADD_TAIL torrents go as waves of their own,
        // each timed from its calls to its last answer, so that the two
        // compare the cost of an add with few and with many torrents held.
        const std::size_t n = torrents.size();
        const bool tails = n >= 3 * ADD_TAIL;
        const std::vector<std::size_t> bounds =
            tails ? std::vector<std::size_t>{0, ADD_TAIL, n - ADD_TAIL, n} : std::vector<std::size_t>{0, n};
        std::vector<double> took;
        for (std::size_t w = 0; w + 1 < bounds.size(); ++w) {
            const auto sent = Clock::now();
            std::vector<Pending<Value>> calls;
            for (std::size_t first = bounds[w]; first < bounds[w + 1]; first += ADD_BATCH) {
                List files;
                for (std::size_t i = first; i < std::min(bounds[w + 1], first + ADD_BATCH); ++i)
                    files.emplace_back(
                        List{torrents[i].filename().string(), base64_encode(read_binary(torrents[i])), Map{}});
                calls.push_back(client_->call("core.add_torrent_files", List{std::move(files)}));
            }
            for (const auto& call : calls) {
                const Value& errors = await_value(call);
                if (!errors.as_list().empty()) throw std::runtime_error("add_torrent_files: " + errors.repr());
            }
            took.push_back(seconds_since(sent));
        }
        add_tail_ratio_.reset();
        if (tails && took.front() > 0) add_tail_ratio_ = took.back() / took.front();
    }

    std::optional<double> add_tail_ratio() const override { return add_tail_ratio_; }

    std::size_t status_all() override
    {
        return await_value(client_->call("core.get_torrents_status", List{Map{}, string_list(STATUS_KEYS)}))
            .as_map()
            .size();
    }

    void stop() override
    {
        client_.reset();
        ScalePeer::stop();
    }

    std::string add_download(const std::filesystem::path& torrent) override
    {
        return await_value(client_->call("core.add_torrent_file",
                                         List{torrent.filename().string(), base64_encode(read_binary(torrent)), Map{}}))
            .as_string();
    }

    bool finished(const std::string& id) override
    {
        const Pending<Value> call = client_->call("core.get_torrent_status", List{id, List{"is_finished"}});
        const Value* done = await_value(call).as_map().find("is_finished");
        return done && done->is_bool() && done->as_bool();
    }

private:
    void prepare() override
    {
        nlohmann::json conf = {
            {"dht", false},
            {"upnp", false},
            {"natpmp", false},
            {"lsd", false},
            {"random_port", false},
            {"listen_ports", {CLIENT_PEER_PORT, CLIENT_PEER_PORT}},
            {"listen_interface", "127.0.0.1"},
            {"new_release_check", false},
            {"send_info", false},
            {"download_location", downloads_.string()},
        };
        for (const auto& [key, value] : settings_) conf[key] = value;
        std::ofstream(config_ / "core.conf") << R"({"file": 1, "format": 1})" << conf.dump();
        std::ofstream(config_ / "auth") << fmt::format("{}:{}:10\n", USER, PASSWORD);
        std::filesystem::permissions(config_ / "auth",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // Connects once ostreld has written its pid file (pid;port) for this run.
    bool connect()
    {
        if (client_ && client_->connected()) return true;
        std::ifstream in(config_ / "ostreld.pid");
        long pid = 0, port = 0;
        char separator = 0;
        if (!(in >> pid >> separator >> port) || pid != process_->pid()) return false;
        client_loop();
        auto client = std::make_unique<ui::Client>();
        try {
            await_value(client->connect("127.0.0.1", static_cast<int>(port), USER, PASSWORD));
        } catch (const std::exception& e) {
            // Refused connections are expected while the daemon starts; any
            // other reason is shown once, so a failing run says why.
            if (e.what() != last_connect_error_) {
                last_connect_error_ = e.what();
                std::fprintf(stderr, "bench_scale: ostreld: connecting failed: %s\n", e.what());
            }
            return false;
        }
        client_ = std::move(client);
        return true;
    }

    std::string program_;
    std::string name_;
    std::map<std::string, int> settings_;
    std::unique_ptr<ui::Client> client_;
    std::optional<double> add_tail_ratio_;
    std::string last_connect_error_;
};

}  // namespace

std::unique_ptr<ScalePeer> make_ostreld_peer(const std::string& program, const std::string& name,
                                             const std::map<std::string, int>& settings)
{
    return std::make_unique<OstreldPeer>(program, name, settings);
}

}  // namespace ostrel::bench
