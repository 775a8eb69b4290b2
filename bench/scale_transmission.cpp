// transmission-daemon through its JSON RPC: every request carries the
// X-Transmission-Session-Id the daemon last handed out with a 409.
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bench/scale_http.hpp"
#include "bench/scale_peer.hpp"
#include "bench/scale_torrent_set.hpp"
#include "ostrel/text/base64.hpp"

namespace ostrel::bench {

namespace {

using json = nlohmann::json;

constexpr int RPC_PORT = 9091;
// The one endpoint every RPC request is posted to.
const std::string RPC_URL = "http://127.0.0.1:" + std::to_string(RPC_PORT) + "/transmission/rpc";

// The columns a user's list view asks for.
const json STATUS_FIELDS = {"id",          "name",           "status",           "percentDone",
                            "totalSize",   "haveValid",      "uploadedEver",     "rateDownload",
                            "rateUpload",  "peersConnected", "peersSendingToUs", "eta",
                            "uploadRatio", "queuePosition",  "downloadDir",      "hashString",
                            "addedDate",   "error",          "errorString",      "sizeWhenDone"};

// Every request goes through call(), which keeps the daemon's session id across requests; add()
// answers the daemon's numeric id as text, which finished() parses back.
class TransmissionPeer : public ScalePeer {
public:
    std::string name() const override { return "transmission-daemon"; }
    std::string missing() const override { return on_path("transmission-daemon") ? "" : "not installed"; }

    void start() override
    {
        http_ = std::make_unique<HTTPClient>();
        // -f keeps the daemon in the foreground, so the spawned process is the daemon itself; -g
        // points it at the configuration folder.
        spawn({"transmission-daemon", "-f", "-g", config_.string(), "--log-error"});
    }

    std::optional<bool> lists(std::size_t count) override
    {
        // Asking only for ids keeps the answer small; the check passes once at least `count`
        // torrents are listed.
        const auto reply = call("torrent-get", {{"fields", {"id"}}});
        if (!reply) return std::nullopt;
        return (*reply)["arguments"]["torrents"].size() >= count;
    }

    std::size_t count() override
    {
        const auto reply = call("torrent-get", {{"fields", {"id"}}});
        return reply ? (*reply)["arguments"]["torrents"].size() : 0;
    }

    void add_all(const std::vector<std::filesystem::path>& torrents) override
    {
        // The RPC takes one torrent a request.
        for (const auto& file : torrents) add(file);
    }

    std::size_t status_all() override
    {
        // All the list view's columns are asked for, so the timing covers a full status list.
        const auto reply = call("torrent-get", {{"fields", STATUS_FIELDS}});
        if (!reply) throw std::runtime_error("torrent-get got no answer");
        return (*reply)["arguments"]["torrents"].size();
    }

    std::string add_download(const std::filesystem::path& torrent) override { return add(torrent); }

    bool finished(const std::string& id) override
    {
        const auto reply =
            call("torrent-get", {{"ids", {std::stoll(id)}}, {"fields", {"leftUntilDone", "percentDone"}}});
        if (!reply) return false;
        const auto& torrents = (*reply)["arguments"]["torrents"];
        // Done only when nothing is left to fetch and the progress has reached 1.0; an unknown id
        // gives an empty list and false.
        return !torrents.empty() && torrents[0]["leftUntilDone"].get<std::int64_t>() == 0 &&
               torrents[0]["percentDone"].get<double>() >= 1.0;
    }

private:
    void prepare() override
    {
        const json settings = {
            {"dht-enabled", false},
            {"lpd-enabled", false},
            {"pex-enabled", false},
            {"port-forwarding-enabled", false},
            {"peer-port", CLIENT_PEER_PORT},
            {"peer-port-random-on-start", false},
            {"bind-address-ipv4", "127.0.0.1"},
            {"rpc-enabled", true},
            {"rpc-bind-address", "127.0.0.1"},
            {"rpc-port", RPC_PORT},
            {"rpc-authentication-required", false},
            {"rpc-whitelist-enabled", false},
            {"rpc-host-whitelist-enabled", false},
            {"download-dir", downloads_.string()},
            {"incomplete-dir-enabled", false},
            {"watch-dir-enabled", false},
            {"start-added-torrents", true},
        };
        // Written as indented JSON in the folder the daemon is given with -g.
        std::ofstream(config_ / "settings.json") << settings.dump(2);
    }

    std::string add(const std::filesystem::path& file)
    {
        const auto reply = call(
            "torrent-add",
            {{"metainfo", base64_encode(read_binary(file))}, {"download-dir", downloads_.string()}, {"paused", false}});
        if (!reply || (*reply)["result"] != "success")
            throw std::runtime_error("torrent-add failed: " + (reply ? reply->dump() : std::string("no answer")));
        const auto& args = (*reply)["arguments"];
        // Adding a torrent the daemon already holds answers "torrent-duplicate", and its id is
        // used the same way.
        const auto& added = args.contains("torrent-added") ? args["torrent-added"] : args["torrent-duplicate"];
        return std::to_string(added["id"].get<std::int64_t>());
    }

    // None when the daemon does not answer.
    std::optional<json> call(const std::string& method, const json& arguments)
    {
        // The body is built once and sent unchanged on every attempt.
        const std::string body = json{{"method", method}, {"arguments", arguments}}.dump();
        // The first request goes out with an empty session id; a 409 answer hands out the id, and
        // the second attempt carries it. Three 409 answers in a row give up.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto response = http_->post(RPC_URL, body, {{"X-Transmission-Session-Id", session_id_}});
            if (!response) return std::nullopt;
            if (response->status == 409) {
                const auto id = response->headers.find("x-transmission-session-id");
                // A 409 without a new session id cannot be retried.
                if (id == response->headers.end()) return std::nullopt;
                session_id_ = id->second;
                continue;
            }
            if (response->status != 200) return std::nullopt;
            return json::parse(response->body);
        }
        return std::nullopt;
    }

    std::unique_ptr<HTTPClient> http_;
    std::string session_id_;
};

}  // namespace

std::unique_ptr<ScalePeer> make_transmission_peer()
{
    return std::make_unique<TransmissionPeer>();
}

}  // namespace ostrel::bench
