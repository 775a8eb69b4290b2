// qbittorrent-nox through its Web API v2, with a profile folder of its own.
// Its list has no choice of keys: every status list carries all of them.
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bench/scale_http.hpp"
#include "bench/scale_peer.hpp"
#include "bench/scale_torrent_set.hpp"

namespace ostrel::bench {

namespace {

using json = nlohmann::json;

constexpr int WEBUI_PORT = 8080;
// Base of every Web API URL, with the same port the configuration file sets.
const std::string API = "http://127.0.0.1:" + std::to_string(WEBUI_PORT) + "/api/v2";
// Torrent files per add request.
constexpr std::size_t ADD_BATCH = 200;

// Each start makes a new HTTP client and forgets the login; lists() logs in first, while the other
// calls go straight through get_json().
class QBittorrentPeer : public ScalePeer {
public:
    std::string name() const override { return "qbittorrent-nox"; }
    // An empty answer means the program can be used.
    std::string missing() const override { return on_path("qbittorrent-nox") ? "" : "not installed"; }

    void start() override
    {
        http_ = std::make_unique<HTTPClient>();
        // A fresh start has to log in again before lists() answers anything.
        logged_in_ = false;
        spawn({"qbittorrent-nox", "--profile=" + config_.string(), fmt::format("--webui-port={}", WEBUI_PORT)});
    }

    std::optional<bool> lists(std::size_t count) override
    {
        if (!login()) return std::nullopt;
        // A count of zero is true without any request.
        if (count == 0) return true;
        // The API answers an offset past the end as offset 0, so the
        // torrent at count - 1 differs from the first one only when count
        // are listed. Two short answers instead of the whole list.
        const auto first = get_json(API + "/torrents/info?sort=name&limit=1&offset=0");
        if (!first) return std::nullopt;
        // An empty first answer means nothing is listed yet, so any count of at least 1 fails.
        if (first->empty()) return false;
        if (count == 1) return true;
        const auto at = get_json(fmt::format("{}/torrents/info?sort=name&limit=1&offset={}", API, count - 1));
        if (!at) return std::nullopt;
        // With count 3 and three torrents listed, offset 2 is the third torrent, whose hash
        // differs from the first; with only two listed, offset 2 answers the first torrent again,
        // so the hashes match and this is false.
        return !at->empty() && (*at)[0]["hash"] != (*first)[0]["hash"];
    }

    std::size_t count() override
    {
        const auto list = get_json(API + "/torrents/info");
        // No answer counts as zero torrents.
        return list ? list->size() : 0;
    }

    void add_all(const std::vector<std::filesystem::path>& torrents) override
    {
        // Sends batches of at most ADD_BATCH files: 450 torrents go out as 200, 200 and 50.
        for (std::size_t first = 0; first < torrents.size(); first += ADD_BATCH) {
            // Every request starts with the save path, followed by one "torrents" part per file,
            // named after the file.
            std::vector<FormPart> parts{{"savepath", downloads_.string(), ""}};
            for (std::size_t i = first; i < std::min(torrents.size(), first + ADD_BATCH); ++i)
                parts.push_back({"torrents", read_binary(torrents[i]), torrents[i].filename().string()});
            const auto response = http_->post_form(API + "/torrents/add", parts);
            // Any answer other than 200 stops the whole add with its body as the reason.
            if (!response || response->status != 200)
                throw std::runtime_error("torrents/add failed: " + (response ? response->body : "no answer"));
        }
    }

    std::size_t status_all() override
    {
        const auto list = get_json(API + "/torrents/info");
        if (!list) throw std::runtime_error("torrents/info got no answer");
        return list->size();
    }

    std::string add_download(const std::filesystem::path& torrent) override
    {
        add_all({torrent});
        // Answers no id; finished() ignores the id it is given.
        return {};
    }

    bool finished(const std::string&) override
    {
        const auto list = get_json(API + "/torrents/info");
        // Only the first listed torrent is checked; an empty list or no answer is false.
        return list && !list->empty() && (*list)[0]["progress"].get<double>() >= 1.0;
    }

private:
    void prepare() override
    {
        // The profile folder given with --profile holds the configuration under
        // qBittorrent/config.
        const std::filesystem::path conf_dir = config_ / "qBittorrent" / "config";
        std::filesystem::create_directories(conf_dir);
        std::ofstream(conf_dir / "qBittorrent.conf") << fmt::format(
            "[LegalNotice]\n"
            "Accepted=true\n\n"
            "[BitTorrent]\n"
            "Session\\DHTEnabled=false\n"
            "Session\\LSDEnabled=false\n"
            "Session\\PeXEnabled=false\n"
            "Session\\Port={}\n"
            "Session\\InterfaceAddress=127.0.0.1\n"
            "Session\\DefaultSavePath={}\n"
            "Session\\TempPathEnabled=false\n\n"
            "[Network]\n"
            "PortForwardingEnabled=false\n\n"
            "[Preferences]\n"
            "Connection\\UPnP=false\n"
            "General\\Locale=en\n"
            "WebUI\\Address=127.0.0.1\n"
            "WebUI\\Port={}\n"
            "WebUI\\LocalHostAuth=false\n"
            "WebUI\\CSRFProtection=false\n"
            "WebUI\\HostHeaderValidation=false\n",
            CLIENT_PEER_PORT, downloads_.string(), WEBUI_PORT);
    }

    // Local clients need no login here; the login is still made, as a
    // client of a configured daemon would.
    bool login()
    {
        if (logged_in_) return true;
        // Answers without a 200 leave logged_in_ false, so the next call tries again.
        const auto response = http_->post(API + "/auth/login", "username=admin&password=adminadmin",
                                          {{"Content-Type", "application/x-www-form-urlencoded"}});
        logged_in_ = response.has_value() && response->status == 200;
        return logged_in_;
    }

    std::optional<json> get_json(const std::string& url)
    {
        const auto response = http_->get(url);
        if (!response || response->status != 200) return std::nullopt;
        // A body that is not JSON makes json::parse throw.
        return json::parse(response->body);
    }

    std::unique_ptr<HTTPClient> http_;
    bool logged_in_ = false;
};

}  // namespace

std::unique_ptr<ScalePeer> make_qbittorrent_peer()
{
    return std::make_unique<QBittorrentPeer>();
}

}  // namespace ostrel::bench
