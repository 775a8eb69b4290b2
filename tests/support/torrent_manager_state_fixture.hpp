// TorrentManager on a real engine session, restarted on the same
// configuration folder: cleanly (stop_manager, then restart_core) or as a
// killed daemon (restart_core alone), with what a start would load read
// straight from the state folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_journal.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/files/config_dir.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core::test_engine {

namespace fs = std::filesystem;

inline std::vector<std::string> ids_in(const TorrentManagerState& state)
{
    std::vector<std::string> ids;
    for (const auto& record : state.torrents) ids.push_back(record.torrent_id);
    return ids;
}

class TorrentManagerStateTest : public TorrentEngineFixture {
protected:
    // Download folder without the data: the torrents stay unfinished and
    // keep their places in the engine's queue.
    test::TempDir nowhere;
    int sessions_started = 0;

    void SetUp() override
    {
        TorrentEngineFixture::SetUp();
        watch_session_start();
    }

    void watch_session_start()
    {
        core->eventmanager().register_event_handler(
            "SessionStartedEvent",
            make_event_handler("test.session_started", [this](const List&) { ++sessions_started; }));
    }

    TorrentManager& tm() { return core->torrentmanager(); }
    fs::path state_dir() const { return dir.path() / "state"; }
    fs::path marker() const { return state_dir() / SAFE_STATE_MARKER; }

    template <typename T>
    bool wait(const Pending<T>& result)
    {
        return loop.run_until([&] { return result.is_ready(); });
    }

    // Starts the manager and waits until every saved torrent is back.
    void start_manager()
    {
        const int before = sessions_started;
        const auto started = component::start({"AlertManager", "AuthManager", "TorrentManager"});
        ASSERT_TRUE(wait(started));
        ASSERT_EQ(tm().get_state(), Component::STARTED);
        ASSERT_TRUE(loop.run_until([&] { return sessions_started > before; }));
    }
    void stop_manager()
    {
        const auto stopped = component::stop({"TorrentManager"});
        ASSERT_TRUE(wait(stopped));
        ASSERT_EQ(tm().get_state(), Component::STOPPED);
    }
    // A new daemon run on the same configuration folder; the old Core goes
    // as a killed daemon's would, without stopping.
    void restart_core(const Map& overrides = {})
    {
        core.reset();
        ASSERT_TRUE(set_config_dir(dir.path().string()));
        make_core(overrides);
        watch_session_start();
    }
    // Waits for the state save under way and the journal's writes.
    void wait_for_saves()
    {
        ASSERT_TRUE(loop.run_until([&] { return !tm().is_saving_state(); }));
        ASSERT_TRUE(wait(tm().changes_saved()));
    }

    std::shared_ptr<lt::torrent_info> content(const std::string& folder)
    {
        return make_content(folder, {{"a.bin", 40 * 1024}, {"b.bin", 20 * 1024}}, 16 * 1024);
    }
    AddTorrentRequest request_for(const lt::torrent_info& info, Map options = {}, bool save_state = true)
    {
        // Where the data is not, unless the test says where.
        if (!options.contains("download_location")) options.set("download_location", nowhere.path().string());
        AddTorrentRequest request;
        request.filedump = dump(info);
        request.filename = info.name() + ".torrent";
        request.options = std::move(options);
        request.save_state = save_state;
        return request;
    }
    std::string add(const lt::torrent_info& info, Map options = {}, bool save_state = true)
    {
        return tm().add(request_for(info, std::move(options), save_state), CallContext::local());
    }
    // What a start would load: torrents.state and the journal's changes.
    TorrentManagerState saved_state()
    {
        TorrentManagerState state = state_of(open_state(state_dir()));
        apply_journal(state, read_journal(state_dir()).entries, false);
        return state;
    }
    std::vector<std::string> saved_ids() { return ids_in(saved_state()); }
    std::vector<std::string> state_file_ids() { return ids_in(state_of(open_state(state_dir()))); }
    // The ids torrents.state names at the moment `answer` fires.
    template <typename T>
    Pending<std::vector<std::string>> saved_ids_at(const Pending<T>& answer)
    {
        return answer.then([this](const auto&...) { return saved_ids(); });
    }
    bool paused(const std::string& id)
    {
        return static_cast<bool>(tm()[id].handle().flags() & lt::torrent_flags::paused);
    }
};

}  // namespace ostrel::core::test_engine
