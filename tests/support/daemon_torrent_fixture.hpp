// The rung of the fixture ladder for end-to-end torrent tests: a scratch
// folder with the source content and the daemon's downloads, a loopback
// tracker, a real ostreld and its administrator's client, whose torrent
// events are recorded from before the first call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/test_torrents.hpp"
#include "tests/support/torrent_peers.hpp"

namespace ostrel::test {

// Content of a few files in a folder: odd sizes, so that the last piece is
// short and files straddle piece boundaries, and one tiny file.
inline void write_album(const std::filesystem::path& folder, unsigned seed)
{
    write_content(folder / "a.bin", 100 * 1024 + 3, seed);
    write_content(folder / "sub" / "b.bin", 200 * 1024 + 17, seed + 1);
    write_content(folder / "c.txt", 10, seed + 2);
}

class DaemonTorrentTest : public ::testing::Test {
protected:
    static inline const std::vector<std::string> TORRENT_EVENTS{
        "TorrentAddedEvent",        "TorrentRemovedEvent", "TorrentFinishedEvent",
        "TorrentStateChangedEvent", "SessionStartedEvent",
    };

    TempDir dir;
    const std::filesystem::path source = dir / "source";
    const std::filesystem::path downloads = dir / "downloads";
    const std::filesystem::path config = dir / "config";
    LoopbackTracker tracker;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<ui::Client> admin;
    std::unique_ptr<EventRecorder> events;

    void SetUp() override
    {
        client_loop();
        std::filesystem::create_directories(source);
        std::filesystem::create_directories(downloads);
        // The client pins each daemon's certificate by port in its own
        // configuration folder: one of this test's, never the user's.
        std::filesystem::create_directories(dir / "client");
        ASSERT_TRUE(set_config_dir((dir / "client").string()));
    }

    void TearDown() override
    {
        disconnect();
        if (daemon) daemon->kill();
    }

    // Starts the daemon (again, after a stop or a kill, in the same
    // folder), logs in the administrator, records its torrent events and
    // waits until its saved torrents are back. `conf_overrides` shape the
    // core.conf of the first start; later starts keep what the daemon
    // saved.
    void start_daemon(const Map& conf_overrides = {}, const std::vector<std::string>& args = {})
    {
        disconnect();
        if (!daemon) daemon = std::make_unique<DaemonProcess>(config, torrent_core_conf(downloads, conf_overrides));
        daemon->start(args);
        admin = daemon->connect_admin();
        events = std::make_unique<EventRecorder>(*admin, TORRENT_EVENTS);
        // The interest travels ahead of this call on the same connection:
        // once it answers, no event can slip by.
        call("daemon.get_version");
        if (!daemon->await_loaded())
            throw std::runtime_error("the daemon did not load its torrents:\n" + daemon->output());
    }

    // The clean way down: SIGTERM, and the daemon's exit status.
    int stop_daemon()
    {
        disconnect();
        return daemon->stop();
    }

    void disconnect()
    {
        events.reset();
        if (admin && admin->connected()) {
            try {
                await_value(admin->disconnect());
            } catch (const std::exception&) {
                // Already gone with the daemon.
            }
        }
        admin.reset();
    }

    Value call(const std::string& method, List args = {}, Map kwargs = {})
    {
        return await_value(admin->call(method, std::move(args), std::move(kwargs)));
    }

    std::string add_torrent_file(const TorrentFile& torrent, const Map& options = {})
    {
        return call("core.add_torrent_file", {torrent.path.filename().string(), torrent.base64(), options}).as_string();
    }

    // A torrent of `size` bytes of content named `name` (filled from
    // `seed`), announced to the loopback tracker; with `seeding`, its data
    // is already in the daemon's download folder.
    TorrentFile make_planned_torrent(const std::string& name, std::int64_t size, unsigned seed, bool seeding)
    {
        const std::filesystem::path content = source / name;
        write_content(content, size, seed);
        if (seeding) std::filesystem::copy_file(content, downloads / name);
        return make_torrent_with_mktorrent(content, tracker.announce_url(), dir / (name + ".torrent"));
    }

    // A multi-file torrent of an album (write_album) named `name` (filled
    // from `seed`), announced to `tracker_url` (the loopback tracker when
    // empty); the content is in the source folder only.
    TorrentFile make_album_torrent(const std::string& name, unsigned seed, const std::string& tracker_url = {})
    {
        const std::filesystem::path content = source / name;
        write_album(content, seed);
        return make_torrent_with_mktorrent(content, tracker_url.empty() ? tracker.announce_url() : tracker_url,
                                           dir / (name + ".torrent"));
    }

    Map status(const std::string& id, const List& keys) { return call("core.get_torrent_status", {id, keys}).as_map(); }

    // Waits until the torrent is in one of `states`: already, by its
    // status, or later, by the event that every change of state sends.
    // The state reached; "" when none came.
    std::string await_state_in(const std::string& id, const std::vector<std::string>& states)
    {
        const auto wanted = [&](const Value& state) {
            return state.is_string() && std::find(states.begin(), states.end(), state.as_string()) != states.end();
        };
        const std::size_t seen = events->events().size();
        const Map now = status(id, {"state"});
        if (now.contains("state") && wanted(now.at("state"))) return now.at("state").as_string();
        std::string reached;
        run_loop_until([&] {
            const auto& all = events->events();
            for (std::size_t i = seen; i < all.size() && reached.empty(); ++i)
                if (all[i].name == "TorrentStateChangedEvent" && all[i].args.size() == 2 &&
                    all[i].args[0] == Value(id) && wanted(all[i].args[1]))
                    reached = all[i].args[1].as_string();
            return !reached.empty();
        });
        return reached;
    }

    ::testing::AssertionResult await_state(const std::string& id, const std::string& state)
    {
        if (await_state_in(id, {state}) == state) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << id << " never reached the state " << state << " (now " << Value(describe(id)).repr() << "); events:\n"
               << events->describe() << daemon->output();
    }

    ::testing::AssertionResult await_finished(const std::string& id)
    {
        if (events->await("TorrentFinishedEvent", {id})) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << id << " did not finish (now " << Value(describe(id)).repr() << "); events:\n"
               << events->describe() << daemon->output();
    }

    // What tells why a torrent is where it is.
    Map describe(const std::string& id)
    {
        return status(id, {"state", "progress", "message", "num_peers", "tracker_status", "paused"});
    }
};

}  // namespace ostrel::test
