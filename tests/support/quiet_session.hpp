// Engine settings for the libtorrent sessions tests make themselves (peers,
// checkers, sessions handed to a single manager): no DHT, LSD, UPnP or
// NAT-PMP, listening on loopback only, so a test never reaches past the
// machine. A Core gets the same from quiet_core_conf.hpp instead, through
// its preferences.
#pragma once

#include <libtorrent/settings_pack.hpp>

namespace ostrel::test {

// Tests that need more (an alert mask, limits) set it on top.
inline libtorrent::settings_pack quiet_settings()
{
    libtorrent::settings_pack pack;
    pack.set_bool(libtorrent::settings_pack::enable_dht, false);
    pack.set_bool(libtorrent::settings_pack::enable_lsd, false);
    pack.set_bool(libtorrent::settings_pack::enable_upnp, false);
    pack.set_bool(libtorrent::settings_pack::enable_natpmp, false);
    pack.set_str(libtorrent::settings_pack::listen_interfaces, "127.0.0.1:0");
    return pack;
}

}  // namespace ostrel::test
