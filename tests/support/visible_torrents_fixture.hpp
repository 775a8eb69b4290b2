// The torrent-list rung of the engine fixture ladder: a Core whose alert
// and auth managers run, the accounts "alice" and "bob" at the normal
// level, and torrents added through its torrent manager for a given owner.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core::test_engine {

class VisibleTorrentsFixture : public TorrentEngineFixture {
protected:
    const CallContext admin{1, "admin", AUTH_LEVEL_ADMIN};
    const CallContext alice{2, "alice", AUTH_LEVEL_NORMAL};
    const CallContext bob{3, "bob", AUTH_LEVEL_NORMAL};
    // A download folder without any data: its torrents stay downloading.
    test::TempDir nowhere;

    void SetUp() override
    {
        TorrentEngineFixture::SetUp();
        const auto started = component::start({"AlertManager", "AuthManager"});
        ASSERT_TRUE(loop.run_until([&] { return started.is_ready(); }));
        core->authmanager().create_account("alice", "a", "NORMAL");
        core->authmanager().create_account("bob", "b", "NORMAL");
    }

    TorrentManager& tm() { return core->torrentmanager(); }

    // Adds a torrent of two small files in `folder`, its data present
    // unless `options` say where else to download, and answers its id.
    std::string add_torrent(const std::string& folder, Map options = {})
    {
        const auto info = make_content(folder, {{"a.bin", 40 * 1024}, {"b.bin", 20 * 1024}});
        if (!options.contains("download_location")) options.set("download_location", downloads.path().string());
        AddTorrentRequest request;
        request.filedump = dump(*info);
        request.filename = folder + ".torrent";
        request.options = std::move(options);
        return tm().add(std::move(request), admin);
    }
    std::string add_owned(const std::string& folder, const std::string& owner, bool shared = false)
    {
        return add_torrent(folder, Map{{"owner", owner}, {"shared", shared}});
    }

    // Waits until the torrent's state is `state`.
    bool reaches(const std::string& id, const std::string& state)
    {
        return loop.run_until([&] { return tm().contains(id) && tm()[id].state() == state; });
    }

    // Makes the torrent's cached engine status tell of payload moving at
    // these rates (bytes per second), as a status update would.
    void set_rates(const std::string& id, int download, int upload)
    {
        lt::torrent_status status = tm()[id].get_lt_status();
        status.download_payload_rate = download;
        status.upload_payload_rate = upload;
        tm()[id].store_lt_status(status);
    }

    template <typename T>
    bool wait(const Pending<T>& result)
    {
        return loop.run_until([&] { return result.is_ready(); });
    }
};

}  // namespace ostrel::core::test_engine
