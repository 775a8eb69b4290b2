// The core.conf of every test that runs a Core or a daemon: no DHT, LSD,
// UPnP or NAT-PMP, BitTorrent on loopback on a port the system picks, no
// release check and no statistics. Bare libtorrent sessions get the same
// from quiet_session.hpp.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ostrel/wire/value.hpp"

namespace ostrel::test {

// The quiet settings with `overrides` put over them, key by key.
inline Map quiet_core_conf(const Map& overrides = {})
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
    for (const auto& [key, value] : overrides) data.set(key, value);
    return data;
}

// Writes exactly `data` as `folder`/core.conf, in the configuration file
// layout (version header, then the values).
inline void write_core_conf(const std::filesystem::path& folder, const Map& data)
{
    std::ofstream(folder / "core.conf") << R"({"file": 1, "format": 1})" << to_json(Value(data)).dump();
}

}  // namespace ostrel::test
