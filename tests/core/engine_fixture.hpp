// A configuration folder whose core.conf keeps the engine quiet and on
// loopback (no DHT, LSD, UPnP, NAT-PMP, release check or statistics), then
// a Core with a real engine session built on it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/config_dir.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "test_support.hpp"

namespace ostrel::core::test_engine {

class EngineFixture : public ::testing::Test {
protected:
    test::VirtualLoop vl;
    Loop& loop = vl.loop;
    test::TempDir dir;
    std::unique_ptr<Core> core;

    static Map quiet_prefs(const Map& overrides = {})
    {
        Map data{
            {"dht", false},
            {"upnp", false},
            {"natpmp", false},
            {"lsd", false},
            {"random_port", false},
            {"listen_ports", List{0, 0}},
            {"listen_interface", "127.0.0.1"},
            {"new_release_check", false},
            {"send_info", false},
        };
        for (const auto& [k, v] : overrides) data.set(k, v);
        return data;
    }

    void SetUp() override { ASSERT_TRUE(set_config_dir(dir.path().string())); }
    void TearDown() override
    {
        core.reset();
        // Saves and lets go of the shared core.conf while the loop lives.
        set_config_dir(dir.path().string());
    }

    // Writes exactly `data` as core.conf.
    void write_core_conf(const Map& data)
    {
        std::ofstream(dir.path() / "core.conf") << R"({"file": 1, "format": 1})" << to_json(Value(data)).dump();
    }
    Core& make_core(const Map& overrides = {}, std::string listen = {}, std::string outgoing = {},
                    std::vector<std::string> read_only_config_keys = {})
    {
        write_core_conf(quiet_prefs(overrides));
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

}  // namespace ostrel::core::test_engine
