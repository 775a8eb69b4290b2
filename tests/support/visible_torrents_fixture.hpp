// The torrent-list rung of the engine fixture ladder: the core-methods rung
// with torrents of three owners in three states, and torrents added
// through its torrent manager for a given owner.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "tests/support/core_methods_fixture.hpp"

namespace ostrel::core::test_engine {

class VisibleTorrentsFixture : public CoreMethodsFixture {
protected:
    // Alice's, seeding; Bob's shared one, downloading; Bob's own, paused.
    std::string alices;
    std::string shared;
    std::string bobs;

    void SetUp() override
    {
        CoreMethodsFixture::SetUp();
        alices = add_owned("alices", "alice");
        shared = add_torrent("shared",
                             Map{{"owner", "bob"}, {"shared", true}, {"download_location", nowhere.path().string()}});
        bobs = add_torrent("bobs", Map{{"owner", "bob"}, {"add_paused", true}});
        ASSERT_TRUE(reaches(alices, "Seeding"));
        ASSERT_TRUE(reaches(shared, "Downloading"));
        ASSERT_TRUE(reaches(bobs, "Paused"));
    }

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
};

}  // namespace ostrel::core::test_engine
