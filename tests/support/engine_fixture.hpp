// The quiet engine rungs of the fixture ladder: a configuration folder whose
// core.conf keeps the engine quiet and on loopback, then a Core with a real
// engine session built on it; torrents made from generated content and
// added to that session; a second session on loopback that seeds to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/torrent/metafile.hpp"  // MetafileOptions
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/quiet_session.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/torrent_file_fixtures.hpp"

namespace ostrel::core::test_engine {

class EngineFixture : public ::testing::Test {
protected:
    test::VirtualLoop vl;
    Loop& loop = vl.loop;
    test::TempConfigDir dir;
    std::unique_ptr<Core> core;

    void TearDown() override
    {
        core.reset();
        // Saves and lets go of the shared core.conf while the loop lives.
        set_config_dir(dir.path().string());
    }

    // Writes exactly `data` as core.conf.
    void write_core_conf(const Map& data) { test::write_core_conf(dir.path(), data); }
    // A Core on the quiet core.conf, with `overrides` put over it.
    Core& make_core(const Map& overrides = {}, std::string listen = {}, std::string outgoing = {},
                    std::vector<std::string> read_only_config_keys = {})
    {
        write_core_conf(test::quiet_core_conf(overrides));
        core = std::make_unique<Core>(std::move(listen), std::move(outgoing), std::move(read_only_config_keys));
        return *core;
    }
    // Starts the preferences manager: core.conf now reaches the engine and
    // its changes are broadcast.
    void start_preferences()
    {
        component::start({"PreferencesManager"});
        loop.run_ready();
        ASSERT_EQ(core->preferencesmanager().get_state(), Component::STARTED);
    }

    libtorrent::settings_pack engine() const { return core->session().get_settings(); }
    int engine_int(const char* name) const { return engine().get_int(libtorrent::setting_by_name(name)); }
    bool engine_bool(const char* name) const { return engine().get_bool(libtorrent::setting_by_name(name)); }
    std::string engine_str(const char* name) const { return engine().get_str(libtorrent::setting_by_name(name)); }
};

// EngineFixture with torrents made from generated content and added to the
// Core's engine session, the events the Core emits, and the engine's
// alerts read by the test itself (no alert manager runs).
class TorrentEngineFixture : public EngineFixture {
protected:
    test::ContentDir downloads;
    // (event name, arguments) in emission order.
    std::vector<std::pair<std::string, List>> events;

    void SetUp() override
    {
        EngineFixture::SetUp();
        make_core();
        record_events({"TorrentStateChangedEvent", "TorrentTrackerStatusEvent", "TorrentFolderRenamedEvent"});
    }

    // Adds these events, with their arguments, to `events` when emitted.
    void record_events(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            core->eventmanager().register_event_handler(
                name, make_event_handler(name, [this, name](const List& args) { events.emplace_back(name, args); }));
    }

    std::vector<List> events_named(const std::string& name) const
    {
        std::vector<List> out;
        for (const auto& [n, args] : events)
            if (n == name) out.push_back(args);
        return out;
    }

    // Writes the files (path below `folder` -> size, in that order) into
    // `downloads` and answers their metainfo. Of the options only the
    // comment, creator, private flag and trackers are used.
    std::shared_ptr<lt::torrent_info> make_content(const std::string& folder,
                                                   const std::vector<std::pair<std::string, std::int64_t>>& files,
                                                   int piece_length = 16 * 1024, const MetafileOptions& options = {})
    {
        lt::file_storage storage;
        for (const auto& [path, size] : files) {
            downloads.file(std::filesystem::path(folder) / path, size);
            storage.add_file(folder + "/" + path, size);
        }
        lt::create_torrent maker(storage, piece_length, lt::create_torrent::v1_only);
        maker.set_comment(options.comment.c_str());
        maker.set_creator(options.created_by.c_str());
        maker.set_priv(options.is_private);
        for (std::size_t tier = 0; tier < options.trackers.size(); ++tier)
            for (const auto& url : options.trackers[tier]) maker.add_tracker(url, static_cast<int>(tier));
        lt::set_piece_hashes(maker, downloads.path().string());
        std::string bytes;
        lt::bencode(std::back_inserter(bytes), maker.generate());
        return std::make_shared<lt::torrent_info>(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())),
                                                  lt::from_span);
    }

    lt::torrent_handle add(const std::shared_ptr<lt::torrent_info>& info, lt::torrent_flags_t flags = {})
    {
        lt::add_torrent_params params;
        params.ti = info;
        params.save_path = downloads.path().string();
        params.flags = flags;
        return core->session().add_torrent(std::move(params));
    }

    // Reads engine alerts until one of type A satisfies `match` (false when
    // none came within a generous bound).
    template <typename A>
    bool await_alert(const std::function<bool(const A&)>& match = [](const A&) { return true; })
    {
        for (int round = 0; round < 300; ++round) {
            core->session().wait_for_alert(std::chrono::milliseconds(100));
            std::vector<lt::alert*> alerts;
            core->session().pop_alerts(&alerts);
            for (const lt::alert* alert : alerts)
                if (const auto* a = lt::alert_cast<A>(alert); a && match(*a)) return true;
        }
        return false;
    }
};

// The torrent id of a v1 torrent.
inline std::string id_of(const libtorrent::torrent_info& info)
{
    return libtorrent::aux::to_hex(info.info_hashes().v1);
}

// The bencoded metainfo of a torrent.
inline std::string dump(const libtorrent::torrent_info& info)
{
    std::string bytes;
    libtorrent::bencode(std::back_inserter(bytes), libtorrent::create_torrent(info).generate());
    return bytes;
}

// A second engine session on loopback that seeds torrents to the Core's.
class Seeder {
public:
    void seed(const std::shared_ptr<libtorrent::torrent_info>& info, const std::filesystem::path& folder)
    {
        libtorrent::add_torrent_params p;
        p.ti = info;
        p.save_path = folder.string();
        p.flags = libtorrent::torrent_flags::seed_mode;
        session_.add_torrent(std::move(p));
    }
    int port() { return session_.listen_port(); }

private:
    libtorrent::session session_{libtorrent::session_params(test::quiet_settings())};
};

}  // namespace ostrel::core::test_engine
