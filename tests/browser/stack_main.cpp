// The servers behind one browser test: a real ostreld and ostrel-web
// (WebServerProcesses) and, on request, torrents made by mktorrent and
// seeded on 127.0.0.1 by libtorrent behind a loopback tracker.
//
// Usage: browser_stack [options as JSON]
//   {"torrents": [{"name": "a", "size": 262144} | {"name": "b", "files": [["x/y.bin", 1000]]}] or a count,
//    "firstLogin": false, "webConf": {...}, "uploadRate": 0, "samplePlugin": false}
//
// With "samplePlugin" the sample plugin's package (daemon and web part, and
// its browser files) lies in the configuration folder's plugins folder,
// not yet enabled.
//
// Prints one JSON line once everything serves, then runs until its standard
// input closes (the test ended or died) and stops everything it started. A
// failure to start is printed as {"error": ...} and ends the program with
// status 1, its children stopped.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/plugin_eggs.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/test_torrents.hpp"
#include "tests/support/torrent_peers.hpp"
#include "tests/support/web_server_processes.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrel::test::TorrentFile;

constexpr std::int64_t DEFAULT_TORRENT_SIZE = 256 * 1024;

struct TorrentSpec {
    std::string name;
    // Path below the torrent's folder -> size; empty for a single file.
    std::vector<std::pair<std::string, std::int64_t>> files;
    std::int64_t size = DEFAULT_TORRENT_SIZE;
};

std::vector<TorrentSpec> torrent_specs(const json& torrents)
{
    std::vector<TorrentSpec> specs;
    if (torrents.is_number_integer()) {
        for (int i = 1; i <= torrents.get<int>(); ++i)
            specs.push_back({.name = "torrent-" + std::to_string(i), .files = {}});
        return specs;
    }
    for (const json& torrent : torrents) {
        TorrentSpec spec{.name = torrent.at("name").get<std::string>(), .files = {}};
        spec.size = torrent.value("size", DEFAULT_TORRENT_SIZE);
        for (const json& file : torrent.value("files", json::array()))
            spec.files.emplace_back(file.at(0).get<std::string>(), file.at(1).get<std::int64_t>());
        specs.push_back(std::move(spec));
    }
    return specs;
}

// Everything a test talks to; destroyed in reverse order, the servers last.
class Stack {
public:
    explicit Stack(const json& options)
        : servers_(web_conf(options), {}, plugin_packages(options)),
          content_(servers_.scratch() / "seed"),
          torrents_folder_(servers_.scratch() / "torrents")
    {
        const auto specs = torrent_specs(options.value("torrents", json::array()));
        if (specs.empty()) return;
        fs::create_directories(torrents_folder_);
        std::vector<std::pair<fs::path, fs::path>> seeded;
        unsigned seed = 1;
        for (const TorrentSpec& spec : specs) {
            const fs::path top = content_ / spec.name;
            if (spec.files.empty())
                ostrel::test::write_content(top, spec.size, seed++);
            else
                for (const auto& [path, size] : spec.files) ostrel::test::write_content(top / path, size, seed++);
            const fs::path file = torrents_folder_ / (std::to_string(torrents_.size() + 1) + ".torrent");
            torrents_.push_back(ostrel::test::make_torrent_with_mktorrent(top, tracker_.announce_url(), file));
            seeded.emplace_back(file, content_);
        }
        seeder_ = std::make_unique<ostrel::test::LibtorrentSeeder>(seeded, servers_.scratch() / "seeder.txt",
                                                                   options.value("uploadRate", 0));
        tracker_.set_peers({seeder_->port()});
    }

    json describe()
    {
        json torrents = json::array();
        for (const TorrentFile& torrent : torrents_)
            torrents.push_back({{"name", torrent.name},
                                {"torrentFile", torrent.path.string()},
                                {"magnet", torrent.magnet(tracker_.announce_url())},
                                {"infoHash", torrent.v1_hash},
                                {"size", torrent.content_size},
                                {"files", torrent.files}});
        return {{"webUrl", "http://127.0.0.1:" + std::to_string(servers_.port()) + "/"},
                {"password", servers_.password()},
                {"daemonPort", servers_.daemon().port()},
                {"daemonUser", ostrel::test::DaemonProcess::ADMIN_USER},
                {"daemonPassword", ostrel::test::DaemonProcess::ADMIN_PASSWORD},
                {"hostId", servers_.host_id()},
                {"configDir", servers_.config().string()},
                {"downloadDir", (servers_.scratch() / "downloads").string()},
                {"trackerUrl", tracker_.announce_url()},
                {"torrents", torrents},
                {"pid", ::getpid()}};
    }

    std::string output() const { return servers_.output() + (seeder_ ? "--- seeder:\n" + seeder_->output() : ""); }

private:
    static std::function<void(const fs::path&)> plugin_packages(const json& options)
    {
        if (!options.value("samplePlugin", false)) return {};
        return [](const fs::path& config) {
            ostrel::test::write_web_egg(config / "plugins" / "sample.egg", "Sample-Plugin", SAMPLE_PLUGIN_PATH,
                                        SAMPLE_WEB_PLUGIN_PATH, SAMPLE_WEB_PLUGIN_FILES);
        };
    }

    static json web_conf(const json& options)
    {
        json conf = options.value("webConf", json::object());
        conf["first_login"] = options.value("firstLogin", false);
        return conf;
    }

    ostrel::test::WebServerProcesses servers_;
    ostrel::test::LoopbackTracker tracker_;
    fs::path content_;
    fs::path torrents_folder_;
    std::vector<TorrentFile> torrents_;
    std::unique_ptr<ostrel::test::LibtorrentSeeder> seeder_;
};

}  // namespace

int main(int argc, char** argv)
{
    // A test that dies closes our input. A signal must also end the wait
    // without ending the program, so that the destructors stop the servers:
    // without SA_RESTART it fails the blocked read of the input.
    struct sigaction stop {};
    stop.sa_handler = [](int) {};
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const json options = argc > 1 ? json::parse(argv[1]) : json::object();
        Stack stack(options);
        std::cout << stack.describe().dump() << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "output") std::cout << json{{"output", stack.output()}}.dump() << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}
