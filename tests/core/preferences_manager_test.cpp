#include "ostrel/core/preferences_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ostrel/config_dir.hpp"
#include "ostrel/config_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/disk_paths.hpp"
#include "engine_fixture.hpp"
#include "test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;


class EngineTest : public test_engine::EngineFixture {
protected:
    void set_pref(const std::string& key, Value value)
    {
        core->config()[key] = std::move(value);
        loop.run_ready();
    }
};

// ----- the table and core.conf ----------------------------------------------

using PreferencesFile = EngineTest;

TEST_F(PreferencesFile, FreshFolderGetsEveryKeyOnce)
{
    core = std::make_unique<Core>();
    const std::vector<std::string> expected{
        "send_info",
        "info_sent",
        "daemon_port",
        "allow_remote",
        "pre_allocate_storage",
        "download_location",
        "listen_ports",
        "listen_interface",
        "outgoing_interface",
        "random_port",
        "listen_random_port",
        "listen_use_sys_port",
        "listen_reuse_port",
        "outgoing_ports",
        "random_outgoing_ports",
        "copy_torrent_file",
        "del_copy_torrent_file",
        "torrentfiles_location",
        "plugins_location",
        "prioritize_first_last_pieces",
        "sequential_download",
        "dht",
        "upnp",
        "natpmp",
        "utpex",
        "lsd",
        "enc_in_policy",
        "enc_out_policy",
        "enc_level",
        "max_connections_global",
        "max_upload_speed",
        "max_download_speed",
        "max_upload_slots_global",
        "max_half_open_connections",
        "max_connections_per_second",
        "ignore_limits_on_local_network",
        "max_connections_per_torrent",
        "max_upload_slots_per_torrent",
        "max_upload_speed_per_torrent",
        "max_download_speed_per_torrent",
        "enabled_plugins",
        "add_paused",
        "max_active_seeding",
        "max_active_downloading",
        "max_active_limit",
        "dont_count_slow_torrents",
        "queue_new_to_top",
        "stop_seed_at_ratio",
        "remove_seed_at_ratio",
        "stop_seed_ratio",
        "share_ratio_limit",
        "seed_time_ratio_limit",
        "seed_time_limit",
        "auto_managed",
        "move_completed",
        "move_completed_path",
        "move_completed_paths_list",
        "download_location_paths_list",
        "path_chooser_show_chooser_button_on_localhost",
        "path_chooser_auto_complete_enabled",
        "path_chooser_accelerator_string",
        "path_chooser_max_popup_rows",
        "path_chooser_show_hidden_files",
        "new_release_check",
        "proxy",
        "peer_tos",
        "rate_limit_ip_overhead",
        "geoip_db_location",
        "cache_size",
        "cache_expiry",
        "auto_manage_prefer_seeds",
        "shared",
        "super_seeding",
    };
    std::vector<std::string> in_table_order;
    for (const auto& [key, value] : PreferencesManager::default_prefs()) in_table_order.push_back(key.as_string());
    EXPECT_EQ(in_table_order, expected);

    // What the daemon wrote at start-up, read back as a stranger would.
    const Config written("core.conf", {}, dir.path());
    std::set<std::string> keys;
    for (const auto& [key, value] : written.config()) keys.insert(key.as_string());
    EXPECT_EQ(keys, std::set<std::string>(expected.begin(), expected.end()));
    std::set<std::string> proxy_keys;
    for (const auto& [key, value] : written["proxy"].as_map()) proxy_keys.insert(key.as_string());
    EXPECT_EQ(proxy_keys, (std::set<std::string>{"type", "hostname", "username", "password", "port", "proxy_hostnames",
                                                 "proxy_peer_connections", "proxy_tracker_connections", "force_proxy",
                                                 "anonymous_mode"}));

    const std::pair<const char*, Value> defaults[] = {
        {"daemon_port", 58846},
        {"listen_ports", List{6881, 6891}},
        {"listen_random_port", Value()},
        {"max_half_open_connections", 50},
        {"max_upload_speed", -1.0},
        {"peer_tos", "0x00"},
        {"geoip_db_location", "/usr/share/GeoIP/GeoIP.dat"},
        {"plugins_location", (dir.path() / "plugins").string()},
        {"download_location", get_default_download_dir().string()},
        {"path_chooser_accelerator_string", "Tab"},
    };
    for (const auto& [key, value] : defaults) EXPECT_EQ(written[key], value) << key;

    // Keys clients store are kept beside the table's.
    core->config()["path_chooser_show_path_entry"] = true;
    core->config().save();
    EXPECT_EQ(Config("core.conf", {}, dir.path())["path_chooser_show_path_entry"], Value(true));
}

TEST_F(PreferencesFile, OlderProxySettingsAreMigrated)
{
    struct Case {
        const char* name;
        Map file;
        Map proxy_has;
        std::vector<const char*> gone;
        std::vector<const char*> kept;
    };
    const Case cases[] = {
        {"proxies",
         Map{{"proxies", Map{{"peer", Map{{"type", 3}, {"hostname", "p.example"}, {"password", "pw"}}}}}},
         Map{{"type", 3}, {"hostname", "p.example"}, {"password", "pw"}, {"port", 8080}},
         {"proxies"},
         {}},
        {"i2p_proxy with a host",
         Map{{"i2p_proxy", Map{{"hostname", "i2p.example"}, {"port", 7656}}}},
         Map{{"type", 6}, {"hostname", "i2p.example"}, {"port", 7656}, {"proxy_hostnames", true}},
         {"i2p_proxy"},
         {}},
        {"i2p_proxy without a host",
         Map{{"i2p_proxy", Map{{"hostname", ""}, {"port", 7656}}}},
         Map{{"type", 0}, {"port", 8080}},
         {},
         {"i2p_proxy"}},
        {"top-level anonymous_mode",
         Map{{"anonymous_mode", true}},
         Map{{"anonymous_mode", true}, {"type", 0}},
         {"anonymous_mode"},
         {}},
        {"partial proxy",
         Map{{"proxy", Map{{"type", 2}, {"hostname", "s.example"}}}},
         Map{{"type", 2}, {"hostname", "s.example"}, {"port", 8080}, {"force_proxy", false}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_config_dir(dir.path().string()));
        write_core_conf(c.file);
        core = std::make_unique<Core>();
        const Map& proxy = core->config().get_item("proxy").as_map();
        EXPECT_EQ(proxy.size(), 10u);
        for (const auto& [key, value] : c.proxy_has) EXPECT_EQ(proxy.at(key), value) << key.as_string();
        for (const char* key : c.gone) EXPECT_FALSE(core->config().contains(key)) << key;
        for (const char* key : c.kept) EXPECT_TRUE(core->config().contains(key)) << key;
        core.reset();
    }
}

// ----- applying keys to the engine ------------------------------------------

using PreferencesEngine = EngineTest;

TEST_F(PreferencesEngine, StartAppliesTheDefaultsInTheirEngineUnits)
{
    make_core();
    start_preferences();
    const std::pair<const char*, int> ints[] = {
        {"connections_limit", 200},
        // libtorrent 2.0 keeps "unlimited" (-1) as 0.
        {"upload_rate_limit", 0},
        {"download_rate_limit", 0},
        {"unchoke_slots_limit", 4},
        {"half_open_limit", 50},
        {"connection_speed", 20},
        {"active_seeds", 5},
        {"active_downloads", 3},
        {"active_limit", 8},
        {"share_ratio_limit", 200},
        {"seed_time_ratio_limit", 700},
        {"seed_time_limit", 10800},
        {"peer_dscp", 0},
        {"cache_size", 512},
        {"cache_expiry", 60},
        {"out_enc_policy", lt::settings_pack::pe_enabled},
        {"in_enc_policy", lt::settings_pack::pe_enabled},
        {"allowed_enc_level", lt::settings_pack::pe_both},
        {"proxy_type", lt::settings_pack::none},
        {"outgoing_port", 0},
        {"num_outgoing_ports", 0},
    };
    for (const auto& [name, value] : ints) EXPECT_EQ(engine_int(name), value) << name;
    const std::pair<const char*, bool> bools[] = {
        {"ignore_limits_on_local_network", true},
        {"dont_count_slow_torrents", false},
        {"rate_limit_ip_overhead", true},
        {"auto_manage_prefer_seeds", false},
        {"prefer_rc4", true},
        {"listen_system_port_fallback", false},
    };
    for (const auto& [name, value] : bools) EXPECT_EQ(engine_bool(name), value) << name;
    EXPECT_EQ(engine_str("listen_interfaces"), "127.0.0.1:0");
}

TEST_F(PreferencesEngine, ChangedKeysReachTheEngine)
{
    make_core();
    start_preferences();
    struct Case {
        const char* key;
        Value value;
        const char* setting;
        Value expected;
    };
    const Case cases[] = {
        {"max_connections_global", 123, "connections_limit", 123},
        {"max_upload_speed", 12.5, "upload_rate_limit", 12800},
        {"max_download_speed", 12.5, "download_rate_limit", 12800},
        {"max_download_speed", 0.0, "download_rate_limit", 0},
        {"max_upload_slots_global", 7, "unchoke_slots_limit", 7},
        {"max_half_open_connections", 30, "half_open_limit", 30},
        {"max_connections_per_second", 25, "connection_speed", 25},
        {"ignore_limits_on_local_network", false, "ignore_limits_on_local_network", false},
        {"max_active_seeding", 6, "active_seeds", 6},
        {"max_active_downloading", 4, "active_downloads", 4},
        {"max_active_limit", 9, "active_limit", 9},
        {"dont_count_slow_torrents", true, "dont_count_slow_torrents", true},
        {"share_ratio_limit", 1.5, "share_ratio_limit", 150},
        {"seed_time_ratio_limit", 3.0, "seed_time_ratio_limit", 300},
        {"seed_time_limit", 90, "seed_time_limit", 5400},
        {"peer_tos", "0x20", "peer_dscp", 8},
        {"peer_tos", "b8", "peer_dscp", 46},
        {"rate_limit_ip_overhead", false, "rate_limit_ip_overhead", false},
        {"cache_size", 1024, "cache_size", 1024},
        {"cache_expiry", 30, "cache_expiry", 30},
        {"auto_manage_prefer_seeds", true, "auto_manage_prefer_seeds", true},
        {"outgoing_interface", " lo ", "outgoing_interfaces", "lo"},
        {"enc_level", 0, "allowed_enc_level", lt::settings_pack::pe_plaintext},
        {"enc_level", 1, "allowed_enc_level", lt::settings_pack::pe_rc4},
        {"enc_in_policy", 2, "in_enc_policy", lt::settings_pack::pe_disabled},
        {"enc_out_policy", 0, "out_enc_policy", lt::settings_pack::pe_forced},
        {"listen_use_sys_port", true, "listen_system_port_fallback", false},
    };
    for (const auto& c : cases) {
        set_pref(c.key, c.value);
        const Value actual = c.expected.is_bool()     ? Value(engine_bool(c.setting))
                             : c.expected.is_string() ? Value(engine_str(c.setting))
                                                      : Value(engine_int(c.setting));
        EXPECT_EQ(actual, c.expected) << c.key << " = " << c.value.repr();
    }
    // listen_use_sys_port only counts at the next listen set-up.
    set_pref("listen_interface", " 127.0.0.1");
    EXPECT_TRUE(engine_bool("listen_system_port_fallback"));
}

TEST_F(PreferencesEngine, NetworkFeaturesFollowCoreConfNotTheEngineDefaults)
{
    // No listen ports at all: the features switched on below have no socket
    // to work on and no router to ask, so nothing leaves the machine.
    make_core(Map{{"listen_ports", List{1, 0}}});
    core->apply_session_settings(Map{{"dht_bootstrap_nodes", ""},
                                     {"enable_dht", true},
                                     {"enable_lsd", true},
                                     {"enable_upnp", true},
                                     {"enable_natpmp", true}});
    start_preferences();
    EXPECT_EQ(engine_str("listen_interfaces"), "");
    for (const char* name : {"enable_dht", "enable_lsd", "enable_upnp", "enable_natpmp"})
        EXPECT_FALSE(engine_bool(name)) << name;
}

TEST_F(PreferencesEngine, DhtAddsTheBootstrapRoutersOnce)
{
    make_core();
    start_preferences();
    core->preferencesmanager().do_config_set_func("dht", false);
    const std::string nodes = engine_str("dht_bootstrap_nodes");
    std::vector<std::string> entries;
    for (std::size_t begin = 0; begin <= nodes.size();) {
        const auto end = std::min(nodes.find(',', begin), nodes.size());
        entries.push_back(nodes.substr(begin, end - begin));
        begin = end + 1;
    }
    EXPECT_EQ(entries.size(), 6u) << nodes;
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size()) << nodes;
    EXPECT_NE(std::find(entries.begin(), entries.end(), "dht.libtorrent.org:25401"), entries.end())
        << "the engine's own nodes stay";
    for (const auto& entry : entries) EXPECT_TRUE(entry.ends_with(":6881") || entry.ends_with(":25401")) << entry;
}

TEST_F(PreferencesEngine, ListenSetUp)
{
    struct Case {
        const char* name;
        Map prefs;
        std::string interfaces;
        Value random_port;
    };
    const Case cases[] = {
        {"a fixed range", Map{{"listen_ports", List{41001, 41003}}}, "127.0.0.1:41001,127.0.0.1:41002,127.0.0.1:41003",
         Value()},
        {"a reversed range", Map{{"listen_ports", List{41003, 41001}}}, "", Value()},
        {"blanks around the address", Map{{"listen_interface", " 127.0.0.1 "}, {"listen_ports", List{0, 0}}},
         "127.0.0.1:0", Value()},
        {"IPv6", Map{{"listen_interface", "::1"}, {"listen_ports", List{0, 0}}}, "[::1]:0", Value()},
        {"a stored random port", Map{{"random_port", true}, {"listen_random_port", 50123}}, "127.0.0.1:50123", 50123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_config_dir(dir.path().string()));
        make_core(c.prefs);
        start_preferences();
        EXPECT_EQ(engine_str("listen_interfaces"), c.interfaces);
        EXPECT_EQ(core->config().get_item("listen_random_port"), c.random_port);
        core.reset();
    }
}

TEST_F(PreferencesEngine, EmptyListenInterfaceMeansEveryAddress)
{
    test::LogCapture logs;
    make_core(Map{{"listen_interface", ""}, {"listen_ports", List{2, 1}}});
    start_preferences();
    // Once for each of listen_ports, listen_interface and random_port.
    EXPECT_EQ(logs.count(log::DEBUG, "Listen Interface: 0.0.0.0, Ports: [2, 1] with use_sys_port: false"), 3u);
    EXPECT_EQ(engine_str("listen_interfaces"), "");
}

TEST_F(PreferencesEngine, RandomPortIsDrawnAtEverySetUpWithoutReuse)
{
    make_core(Map{{"random_port", true}, {"listen_reuse_port", false}, {"listen_random_port", 50123}});
    start_preferences();
    for (int round = 0; round < 3; ++round) {
        if (round > 0) set_pref("listen_interface", round % 2 ? " 127.0.0.1" : "127.0.0.1");
        const Value port = core->config().get_item("listen_random_port");
        ASSERT_TRUE(port.is_int());
        EXPECT_GE(port.as_int(), 49152);
        EXPECT_LT(port.as_int(), 65525);
        EXPECT_EQ(engine_str("listen_interfaces"), fmt::format("127.0.0.1:{}", port.as_int()));
    }
}

TEST_F(PreferencesEngine, OutgoingPorts)
{
    make_core();
    start_preferences();
    struct Case {
        bool random;
        List ports;
        int port;
        int count;
    };
    const Case cases[] = {
        {false, {40000, 40001}, 40000, 5},
        {false, {40000, 40000}, 40000, 5},
        {false, {40000, 40010}, 40000, 10},
        {true, {40000, 40010}, 0, 0},
    };
    for (const auto& c : cases) {
        set_pref("outgoing_ports", c.ports);
        set_pref("random_outgoing_ports", c.random);
        EXPECT_EQ(engine_int("outgoing_port"), c.port) << Value(c.ports).repr();
        EXPECT_EQ(engine_int("num_outgoing_ports"), c.count) << Value(c.ports).repr();
    }
}

TEST_F(PreferencesEngine, Proxy)
{
    make_core();
    start_preferences();
    struct Case {
        const char* name;
        Map proxy;
        int type;
        std::string hostname;
        std::string i2p_hostname;
    };
    Map socks = PreferencesManager::default_proxy();
    socks.set("type", 3);
    socks.set("hostname", "127.0.0.1");
    socks.set("port", 1080);
    socks.set("username", "user");
    socks.set("password", "pw");
    socks.set("anonymous_mode", true);
    Map i2p = PreferencesManager::default_proxy();
    i2p.set("type", 6);
    i2p.set("hostname", "127.0.0.1");
    i2p.set("port", 7656);
    const Case cases[] = {
        {"SOCKS5 with password", socks, lt::settings_pack::socks5_pw, "127.0.0.1", ""},
        {"I2P", i2p, lt::settings_pack::i2p_proxy, "", "127.0.0.1"},
        {"none", PreferencesManager::default_proxy(), lt::settings_pack::none, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_pref("proxy", c.proxy);
        EXPECT_EQ(engine_int("proxy_type"), c.type);
        EXPECT_EQ(engine_str("proxy_hostname"), c.hostname);
        EXPECT_EQ(engine_str("i2p_hostname"), c.i2p_hostname);
        EXPECT_EQ(engine_bool("anonymous_mode"), c.proxy.at("anonymous_mode").as_bool());
    }
    set_pref("proxy", socks);
    EXPECT_EQ(engine_int("proxy_port"), 1080);
    EXPECT_EQ(engine_str("proxy_username"), "user");
    EXPECT_EQ(engine_str("proxy_password"), "pw");
    set_pref("proxy", i2p);
    EXPECT_EQ(engine_int("i2p_port"), 7656);
}

TEST_F(PreferencesEngine, ProxyPasswordNeverReachesTheLog)
{
    test::LogCapture logs;
    write_core_conf([] {
        Map data = quiet_prefs();
        data.set("proxies", Map{{"peer", Map{{"type", 3}, {"password", "old-secret"}}}});
        return data;
    }());
    core = std::make_unique<Core>();
    start_preferences();
    Map proxy = core->config().get_item("proxy").as_map();
    proxy.set("password", "new-secret");
    proxy.set("hostname", "127.0.0.1");
    set_pref("proxy", proxy);

    EXPECT_EQ(engine_str("proxy_password"), "new-secret");
    EXPECT_EQ(logs.count(log::WARNING, "New proxy config is: "), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "Config key: proxy set to "), 2u);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("old-secret"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("new-secret"), std::string::npos) << line.message;
    }
}

TEST_F(PreferencesEngine, BadValuesAreLoggedAndSpareTheOtherKeys)
{
    test::LogCapture logs;
    make_core(Map{{"peer_tos", "zz"}, {"enc_level", 7}, {"listen_ports", "none"}, {"max_active_limit", 11}});
    core->apply_session_setting("peer_dscp", 5);
    start_preferences();
    EXPECT_EQ(logs.count(log::ERROR, "Invalid tos byte: zz"), 1u);
    EXPECT_EQ(engine_int("peer_dscp"), 5) << "a bad byte applies nothing";
    EXPECT_EQ(logs.count(log::ERROR, "Unable to apply config key enc_level"), 1u);
    EXPECT_EQ(logs.count(log::ERROR, "Unable to apply config key listen_ports"), 1u);
    EXPECT_EQ(engine_int("active_limit"), 11);
    for (const char* text : {"0x", "", "0x100"}) {
        set_pref("peer_tos", text);
        EXPECT_EQ(engine_int("peer_dscp"), 5) << text;
    }
}

// ----- changes, broadcast and lifecycle -------------------------------------

using PreferencesLifecycle = EngineTest;

TEST_F(PreferencesLifecycle, ChangesAreAppliedAndBroadcastOnlyWhileStarted)
{
    make_core();
    List received;
    const auto handler = make_event_handler("test", [&](const List& args) { received.push_back(Value(List(args))); });
    core->eventmanager().register_event_handler("ConfigValueChangedEvent", handler);
    start_preferences();

    set_pref("max_active_limit", 9);
    EXPECT_EQ(engine_int("active_limit"), 9);
    EXPECT_EQ(received, (List{List{"max_active_limit", 9}}));

    // Keys the table does not know are stored and broadcast, never applied.
    set_pref("path_chooser_show_path_entry", true);
    EXPECT_EQ(received.size(), 2u);

    component::stop({"PreferencesManager"});
    loop.run_ready();
    set_pref("max_active_limit", 12);
    EXPECT_EQ(engine_int("active_limit"), 9);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(12));

    // A restart applies every key again, and each change once.
    start_preferences();
    EXPECT_EQ(engine_int("active_limit"), 12);
    set_pref("max_active_limit", 13);
    EXPECT_EQ(received.size(), 3u);
}

TEST_F(PreferencesLifecycle, PeerExchangeIsAddedWhenOnAndStaysUntilRestart)
{
    make_core(Map{{"utpex", false}});
    start_preferences();
    EXPECT_FALSE(core->has_peer_exchange());
    set_pref("utpex", true);
    EXPECT_TRUE(core->has_peer_exchange());
    set_pref("utpex", false);
    EXPECT_TRUE(core->has_peer_exchange());
}

TEST_F(PreferencesLifecycle, TorrentFileFolderIsMadeOnlyForCopies)
{
    test::LogCapture logs;
    const fs::path folder = dir.path() / "copies" / "torrents";
    make_core(Map{{"torrentfiles_location", folder.string()}});
    start_preferences();
    EXPECT_FALSE(fs::exists(folder));

    set_pref("copy_torrent_file", true);
    set_pref("torrentfiles_location", (folder / "..").string());
    set_pref("torrentfiles_location", folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(logs.count(log::DEBUG, "Unable to make directory: "), 1u) << "the existing parent";
}

TEST_F(PreferencesLifecycle, DefaultGeoIPDatabaseGivesPeerCountries)
{
    const Value location = PreferencesManager::default_prefs().at("geoip_db_location");
    make_core(Map{{"geoip_db_location", location}});
    start_preferences();
    const GeoIPReader* reader = core->geoip_instance();
    ASSERT_NE(reader, nullptr) << "the installed database at " << location.as_string();
    EXPECT_EQ(reader->country_code("8.8.8.8"), "US");
    EXPECT_EQ(reader->country_code("192.168.1.1"), "") << "private addresses have no country";
    EXPECT_EQ(reader->country_code("not an address"), "");
}

TEST_F(PreferencesLifecycle, GeoIPProblemsAreWarnings)
{
    test::LogCapture logs;
    const fs::path missing = dir.path() / "missing.dat";
    const fs::path damaged = dir.path() / "damaged.dat";
    std::ofstream(damaged) << "not a database";
    make_core(Map{{"geoip_db_location", missing.string()}});
    start_preferences();
    EXPECT_EQ(logs.count(log::WARNING, "Unable to find GeoIP database file: " + missing.string()), 1u);
    set_pref("geoip_db_location", damaged.string());
    EXPECT_EQ(logs.count(log::WARNING, "GeoIP Unavailable: "), 1u);
    EXPECT_EQ(core->geoip_instance(), nullptr);
}

TEST_F(PreferencesLifecycle, ReleaseCheckRunsAtOnceThenEveryThreeDays)
{
    test::LogCapture logs;
    make_core();
    core->set_service_endpoints({});
    start_preferences();
    auto checks = [&] { return logs.count(log::DEBUG, "Checking for new release.."); };
    EXPECT_EQ(checks(), 0u);
    EXPECT_FALSE(core->preferencesmanager().release_timer_running());

    set_pref("new_release_check", true);
    EXPECT_EQ(checks(), 1u);
    EXPECT_TRUE(core->preferencesmanager().release_timer_running());
    loop.advance(RELEASE_CHECK_INTERVAL - Duration(1));
    EXPECT_EQ(checks(), 1u);
    loop.advance(Duration(1));
    EXPECT_EQ(checks(), 2u);
    loop.advance(RELEASE_CHECK_INTERVAL);
    EXPECT_EQ(checks(), 3u);

    set_pref("new_release_check", false);
    EXPECT_FALSE(core->preferencesmanager().release_timer_running());
    loop.advance(RELEASE_CHECK_INTERVAL * 2);
    EXPECT_EQ(checks(), 3u);
    // Without a release server nothing is fetched; that is logged.
    EXPECT_EQ(logs.count(log::DEBUG, "No release server is set"), 3u);
}

TEST_F(PreferencesLifecycle, StopEndsTheReleaseTimer)
{
    make_core(Map{{"new_release_check", true}});
    start_preferences();
    EXPECT_TRUE(core->preferencesmanager().release_timer_running());
    component::stop({"PreferencesManager"});
    loop.run_ready();
    EXPECT_FALSE(core->preferencesmanager().release_timer_running());
}

}  // namespace
}  // namespace ostrel::core
