/*
 * Tests the preferences manager: the table of keys and defaults and the core.conf written from it,
 * migration of older proxy entries, values of the wrong kind read as defaults, how each key
 * reaches the libtorrent session in engine units, refusal of values the engine cannot hold, listen
 * and outgoing port set-up, proxies, and the lifecycle (changes applied and broadcast only while
 * started, peer exchange, torrent copy folder, GeoIP, release checks). Most engine tests build a
 * Core with make_core and then call start_preferences before setting keys. set_pref writes a key
 * and runs the loop's ready work so the handlers have finished before the engine is read.
 */
#include "ostrel/core/preferences_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

// Adds key setting, exact log counting and change recording to the shared engine fixture. The
// three test groups below are aliases of this class.
class EngineTest : public test_engine::EngineFixture {
protected:
    // The handlers run from the loop, so without run_ready the engine reads that follow would
    // still see the old value.
    void set_pref(const std::string& key, Value value)
    {
        core->config()[key] = std::move(value);
        loop.run_ready();
    }
    // Records at `level` whose message is exactly `text`.
    static std::size_t count_exact(const test::LogCapture& logs, int level, const std::string& text)
    {
        // Matches the whole message, unlike logs.count, which the tests call with only the start
        // of a message.
        std::size_t n = 0;
        for (const auto& line : logs.lines())
            if (line.level == level && line.message == text) ++n;
        return n;
    }
    // Collects the arguments of every ConfigValueChangedEvent of the Core.
    void record_config_changes(List& received)
    {
        // Each event's arguments are pushed as one List, so one change shows up as List{key,
        // value}.
        const auto handler =
            make_event_handler("test", [&received](const List& args) { received.push_back(Value(List(args))); });
        core->eventmanager().register_event_handler("ConfigValueChangedEvent", handler);
    }
};

// ----- the table and core.conf ----------------------------------------------

using PreferencesFile = EngineTest;

TEST_F(PreferencesFile, FreshFolderGetsEveryKeyOnce)
{
    // Building the Core on the fixture's folder writes core.conf there, which the checks below
    // read back.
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
    // default_prefs keeps table order, so comparing vectors checks both the order and that no key
    // appears twice.
    for (const auto& [key, value] : PreferencesManager::default_prefs()) in_table_order.push_back(key.as_string());
    EXPECT_EQ(in_table_order, expected);

    // What the daemon wrote at start-up, read back as a stranger would.
    const Config written("core.conf", {}, dir.path());
    std::set<std::string> keys;
    for (const auto& [key, value] : written.config()) keys.insert(key.as_string());
    // Comparing sets fails on any key missing from the file and on any extra key.
    EXPECT_EQ(keys, std::set<std::string>(expected.begin(), expected.end()));
    std::set<std::string> proxy_keys;
    // The proxy value is a nested map. It has ten keys, the same count the migration test expects.
    for (const auto& [key, value] : written["proxy"].as_map()) proxy_keys.insert(key.as_string());
    EXPECT_EQ(proxy_keys, (std::set<std::string>{"type", "hostname", "username", "password", "port", "proxy_hostnames",
                                                 "proxy_peer_connections", "proxy_tracker_connections", "force_proxy",
                                                 "anonymous_mode"}));

    // listen_random_port defaults to none and max_upload_speed to -1.0, a floating value.
    // plugins_location follows the config folder and download_location follows the platform's
    // default download folder.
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
    // After saving, a new reader must still find a key the table does not name.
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
        // Whether the "proxies" migration warning is logged.
        bool announced = false;
    };
    // Old "proxies" entries fill the proxy from their "peer" map, and port 8080 comes from the
    // defaults. An i2p_proxy with a host becomes type 6 with proxy_hostnames on and is removed,
    // while one with an empty host is left alone and the type stays 0. A top-level anonymous_mode
    // moves into the proxy. A partial proxy is filled from the defaults.
    const Case cases[] = {
        {"proxies",
         Map{{"proxies", Map{{"peer", Map{{"type", 3}, {"hostname", "p.example"}, {"password", "pw"}}}}}},
         Map{{"type", 3}, {"hostname", "p.example"}, {"password", "pw"}, {"port", 8080}},
         {"proxies"},
         {},
         true},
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
        // Each case writes its own file and reads it with a new Core, so the folder is set again
        // before every case.
        ASSERT_TRUE(set_config_dir(dir.path().string()));
        write_core_conf(c.file);
        // Capture starts before the Core is built because migration is logged while it reads
        // core.conf.
        test::LogCapture logs;
        core = std::make_unique<Core>();
        EXPECT_EQ(count_exact(logs, log::WARNING,
                              "Updating config file for proxy, using \"peer\" values to fill new \"proxy\" setting"),
                  c.announced ? 1u : 0u);
        const Map& proxy = core->config().get_item("proxy").as_map();
        // Whatever the file held, the migrated proxy always has the full ten keys.
        EXPECT_EQ(proxy.size(), 10u);
        for (const auto& [key, value] : c.proxy_has) EXPECT_EQ(proxy.at(key), value) << key.as_string();
        for (const char* key : c.gone) EXPECT_FALSE(core->config().contains(key)) << key;
        for (const char* key : c.kept) EXPECT_TRUE(core->config().contains(key)) << key;
        // Dropping the Core lets the next case read its own rewritten file.
        core.reset();
    }
}

// A key's rule and default share its row, so neither can be missing; the
// rows must still name each key once (the checks take the first row of a
// key), and each default must meet its own rule: one it refuses could not
// be set back by a client once changed.
TEST_F(PreferencesFile, EveryKeyHasOneRowWhoseDefaultMeetsItsRule)
{
    std::set<std::string_view> keys;
    for (const auto& pref : PreferencesManager::PREFS) {
        // insert returns false for a key it already holds, so a duplicate row fails here.
        EXPECT_TRUE(keys.insert(pref.key()).second) << pref.key();
        // check_client_value throws for a value it refuses. A default that throws here could not
        // be set back by a client.
        EXPECT_NO_THROW(PreferencesManager::check_client_value(pref.key(), pref.default_value.value())) << pref.key();
    }
    EXPECT_NO_THROW(PreferencesManager::check_client_value("proxy", PreferencesManager::default_proxy()));
}

// What an older daemon saved for values the file cannot hold (text for a
// whole number beyond 64 bits, null for NaN), and what a hand edit leaves,
// is read as the key's default: the key's type stays the table's, so later
// values are stored as they should be.
TEST_F(PreferencesFile, ValuesOfTheWrongKindAreReadAsTheirDefaults)
{
    struct Case {
        const char* key;
        Value in_file;
        std::string warning;
    };
    // The text "18446744073709551616" is 2⁶⁴, which is beyond the whole-number range named in the
    // message. enc_level 1.5 is not one of 0, 1 and 2, and [1] is a list that holds a number
    // rather than text.
    const Case cases[] = {
        {"max_active_limit", "18446744073709551616",
         "core.conf: max_active_limit must be a whole number from -2147483648 to 2147483647, not "
         "'18446744073709551616'; read as the default 8"},
        {"max_upload_speed", Value(),
         "core.conf: max_upload_speed must be a finite number up to 2097151, not None; "
         "read as the default -1"},
        {"dht", Value(), "core.conf: dht must be true or false, not None; read as the default True"},
        {"listen_ports", "none",
         "core.conf: listen_ports must be a first and a last port, each from 0 to 65535, the first not above the last, "
         "not 'none'; read as the default [6881, 6891]"},
        {"listen_random_port", "50123",
         "core.conf: listen_random_port must be a port from 0 to 65535, or none, not '50123'; read as the default "
         "None"},
        {"enc_level", 1.5, "core.conf: enc_level must be one of 0, 1, 2, not 1.5; read as the default 2"},
        {"enabled_plugins", List{1},
         "core.conf: enabled_plugins must be a list of texts, not [1]; read as the default []"},
    };
    Map file = test::quiet_core_conf();
    for (const auto& c : cases) file.set(c.key, c.in_file);
    Map proxy = PreferencesManager::default_proxy();
    // One field of the wrong kind makes the whole proxy read as the default, and the password is
    // masked in the warning.
    proxy.set("hostname", Map{{"a", 1}});
    proxy.set("password", List{"secret"});
    file.set("proxy", proxy);
    // The range is a client's business: a reversed range means no port.
    file.set("outgoing_ports", List{2, 1});
    // A key the table does not name is kept as it is.
    file.set("client_key", "kept");
    write_core_conf(file);

    test::LogCapture logs;
    core = std::make_unique<Core>();
    const Map defaults = PreferencesManager::default_prefs();
    for (const auto& c : cases) {
        EXPECT_EQ(core->config().get_item(c.key), defaults.at(c.key)) << c.key;
        EXPECT_EQ(count_exact(logs, log::WARNING, c.warning), 1u) << c.warning;
    }
    EXPECT_EQ(core->config().get_item("proxy"), Value(PreferencesManager::default_proxy()));
    EXPECT_EQ(count_exact(logs, log::WARNING,
                          "core.conf: proxy hostname must be text, not {'a': 1}; read as the default {'type': 0, "
                          "'hostname': '', 'username': '', 'password': '********', 'port': 8080, 'proxy_hostnames': "
                          "True, 'proxy_peer_connections': True, 'proxy_tracker_connections': True, 'force_proxy': "
                          "False, 'anonymous_mode': False}"),
              1u);
    EXPECT_EQ(core->config().get_item("outgoing_ports"), Value(List{2, 1}));
    EXPECT_EQ(core->config().get_item("client_key"), Value("kept"));
    // The wrong-kind password must not appear in any log line, even in the warning about the
    // proxy.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;

    // Later client values keep the table's kind: whole 12 stays an integer, whole 5 for
    // max_upload_speed is stored as 5.0, and 50123 is stored as an integer port.
    core->set_config(CallContext::local(),
                     Map{{"max_active_limit", 12}, {"max_upload_speed", 5}, {"listen_random_port", 50123}});
    EXPECT_EQ(core->config().get_item("max_active_limit").kind(), Value::Kind::integer);
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(12));
    EXPECT_EQ(core->config().get_item("max_upload_speed"), Value(5.0));
    EXPECT_EQ(core->config().get_item("listen_random_port").kind(), Value::Kind::integer);
}

// ----- applying keys to the engine ------------------------------------------

using PreferencesEngine = EngineTest;

TEST_F(PreferencesEngine, StartAppliesTheDefaultsInTheirEngineUnits)
{
    make_core();
    start_preferences();
    // The engine units follow the scaling the next test shows: ratios are ×100, so the engine's
    // 200 and 700 are ratios of 2.0 and 7.0, and seed_time_limit is in minutes ×60, so 10800 s is
    // 180 minutes.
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
    // Speeds are KiB/s ×1024, so 12.5 gives 12800. The tos byte is shifted right by two into DSCP:
    // 0x20 = 32 gives 8, and 0xb8 = 184 gives 46. Surrounding blanks are trimmed from interface
    // names. For encryption, level 0 and 1 map to plaintext and rc4, in-policy 2 to disabled, and
    // out-policy 0 to forced.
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
        // The kind of the expected value picks the engine reader, so one table holds bool, text
        // and integer settings.
        const Value actual = c.expected.is_bool()     ? Value(engine_bool(c.setting))
                             : c.expected.is_string() ? Value(engine_str(c.setting))
                                                      : Value(engine_int(c.setting));
        EXPECT_EQ(actual, c.expected) << c.key << " = " << c.value.repr();
    }
    // listen_use_sys_port only counts at the next listen set-up.
    set_pref("listen_interface", " 127.0.0.1");
    // Setting listen_interface reruns the listen set-up, which takes up the listen_use_sys_port
    // value stored above.
    EXPECT_TRUE(engine_bool("listen_system_port_fallback"));
}

TEST_F(PreferencesEngine, NegativeRateLimitsMeanUnlimited)
{
    make_core();
    start_preferences();
    // Any negative means unlimited, whether it is an integer, a fraction, huge or infinite.
    const Value negatives[] = {-1.0, -5.0, -5, -0.5, -1e300, -std::numeric_limits<double>::infinity()};
    const std::pair<const char*, const char*> keys[] = {{"max_upload_speed", "upload_rate_limit"},
                                                        {"max_download_speed", "download_rate_limit"}};
    for (const auto& [key, setting] : keys) {
        for (const auto& value : negatives) {
            // Setting 100.0 first (100 × 1024 = 102400) makes each negative a real change from a
            // known limit.
            set_pref(key, 100.0);
            ASSERT_EQ(engine_int(setting), 102400) << key;
            set_pref(key, value);
            // libtorrent 2.0 keeps "unlimited" (-1) as 0.
            EXPECT_EQ(engine_int(setting), 0) << key << " = " << value.repr();
        }
    }
}

TEST_F(PreferencesEngine, NumbersTheEngineCannotHoldAreRefused)
{
    test::LogCapture logs;
    make_core();
    start_preferences();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* key;
        Value value;
        const char* setting;
        // The engine value afterwards: for a refused value, the one of the
        // key set to 1 just before.
        int engine;
        // What is logged for a refused value; empty when it is taken.
        std::string reason;
    };
    const std::string rate =
        " must be at most 2097151 KiB/s, the engine's limit (any negative value means unlimited), not ";
    const std::string ratio = " must be a finite number from -21474836 to 21474836, not ";
    const std::string minutes = "seed_time_limit must be a finite number from -35791394 to 35791394 minutes, not ";
    // The limits are what fits a 32-bit int: 2097151 × 1024 = 2147482624 fits, while 2097152 ×
    // 1024 = 2147483648 does not. 21474836 × 100 = 2147483600 fits, while 21474837 × 100 does not.
    // 35791394 × 60 = 2147483640 fits, while 35791395 × 60 = 2147483700 does not. 2097151.5 is
    // refused because it is above 2097151, NaN and infinities are refused too, and in each refused
    // case the engine keeps the value from the key set to 1.
    const Case cases[] = {
        {"max_download_speed", 2097151.0, "download_rate_limit", 2147482624, ""},
        {"max_download_speed", 2097152.0, "download_rate_limit", 1024, "max_download_speed" + rate + "2097152"},
        {"max_upload_speed", 2097151.5, "upload_rate_limit", 1024, "max_upload_speed" + rate + "2097151.5"},
        {"max_upload_speed", inf, "upload_rate_limit", 1024, "max_upload_speed" + rate + "inf"},
        {"max_upload_speed", nan, "upload_rate_limit", 1024, "max_upload_speed" + rate + "nan"},
        {"max_download_speed", 1e300, "download_rate_limit", 1024, "max_download_speed" + rate + "1e+300"},
        {"share_ratio_limit", 21474836.0, "share_ratio_limit", 2147483600, ""},
        {"share_ratio_limit", -21474836.0, "share_ratio_limit", -2147483600, ""},
        {"share_ratio_limit", 21474837.0, "share_ratio_limit", 100, "share_ratio_limit" + ratio + "21474837"},
        {"share_ratio_limit", -inf, "share_ratio_limit", 100, "share_ratio_limit" + ratio + "-inf"},
        {"seed_time_ratio_limit", nan, "seed_time_ratio_limit", 100, "seed_time_ratio_limit" + ratio + "nan"},
        {"seed_time_ratio_limit", 1e300, "seed_time_ratio_limit", 100, "seed_time_ratio_limit" + ratio + "1e+300"},
        {"seed_time_limit", 35791394, "seed_time_limit", 2147483640, ""},
        {"seed_time_limit", -35791394, "seed_time_limit", -2147483640, ""},
        {"seed_time_limit", 35791395, "seed_time_limit", 60, minutes + "35791395"},
        {"seed_time_limit", 1000000000000000000, "seed_time_limit", 60, minutes + "1000000000000000000"},
        {"seed_time_limit", -1000000000000000000, "seed_time_limit", 60, minutes + "-1000000000000000000"},
        {"seed_time_limit", BigInt{"100000000000000000000000"}, "seed_time_limit", 60,
         minutes + "100000000000000000000000"},
    };
    auto errors = [&] { return logs.count(log::ERROR, "Unable to apply config key "); };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", c.key, c.value.repr()));
        // A known start of 1 gives refused cases an engine value of 1024, 100 or 60.
        // seed_time_limit takes the integer 1 and the other keys take 1.0.
        set_pref(c.key, std::string_view(c.key) == "seed_time_limit" ? Value(1) : Value(1.0));
        // Counting from here isolates this case's error among those logged by earlier cases.
        const std::size_t errors_before = errors();
        set_pref(c.key, c.value);
        EXPECT_EQ(engine_int(c.setting), c.engine);
        if (c.reason.empty()) {
            EXPECT_EQ(errors(), errors_before);
        } else {
            EXPECT_EQ(errors(), errors_before + 1);
            EXPECT_EQ(count_exact(logs, log::ERROR, fmt::format("Unable to apply config key {}: {}", c.key, c.reason)),
                      1u);
        }
    }
}

TEST_F(PreferencesEngine, NetworkFeaturesFollowCoreConfNotTheEngineDefaults)
{
    // No listen ports at all: the features switched on below have no socket
    // to work on and no router to ask, so nothing leaves the machine.
    make_core(Map{{"listen_ports", List{1, 0}}});
    // These engine settings are switched on before start so the test can see start_preferences
    // apply core.conf over them.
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
    // Running the dht handler once more after start must not add routers that are already in the
    // list.
    core->preferencesmanager().do_config_set_func("dht", false);
    const std::string nodes = engine_str("dht_bootstrap_nodes");
    std::vector<std::string> entries;
    // Splits on commas. The bound is begin <= size, so an empty text or a trailing comma still
    // gives one empty entry, and a missing comma (npos) is clamped to the end.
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
    // A range gives one interface per port, and a reversed range gives none. The address is
    // trimmed, an IPv6 address is bracketed, and with random_port a stored port is used as is.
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
        // Each case reads a new Core from the same folder, so the folder is set again before it is
        // built.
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
        // Without reuse each draw falls in 49152..65524.
        EXPECT_LT(port.as_int(), 65525);
        EXPECT_EQ(engine_str("listen_interfaces"), fmt::format("127.0.0.1:{}", port.as_int()));
    }
}

TEST_F(PreferencesEngine, RandomPortIsDrawnOnceStoredAndKeptAcrossRestarts)
{
    // With reuse on and no stored port, the first set-up draws one and stores it in core.conf's
    // listen_random_port.
    make_core(Map{{"random_port", true}, {"listen_reuse_port", true}, {"listen_random_port", Value()}});
    List received;
    record_config_changes(received);
    start_preferences();
    const Value port = core->config().get_item("listen_random_port");
    ASSERT_TRUE(port.is_int()) << port.repr();
    EXPECT_GE(port.as_int(), RANDOM_PORT_FIRST);
    EXPECT_LT(port.as_int(), RANDOM_PORT_END);
    const std::string interfaces = fmt::format("127.0.0.1:{}", port.as_int());
    EXPECT_EQ(engine_str("listen_interfaces"), interfaces);
    // Drawn at the first of the three listen keys applied at start, reused by
    // the other two, and announced once the manager has started.
    EXPECT_EQ(received, (List{List{"listen_random_port", port}}));

    set_pref("listen_interface", " 127.0.0.1");
    EXPECT_EQ(core->config().get_item("listen_random_port"), port);
    EXPECT_EQ(engine_str("listen_interfaces"), interfaces);
    // One event has come from start and one from listen_interface, so the kept port was not
    // announced again.
    EXPECT_EQ(received.size(), 2u) << "only listen_interface changed";

    // A new daemon on the same folder listens on the stored port and has no
    // change to announce.
    core.reset();
    ASSERT_TRUE(set_config_dir(dir.path().string()));
    // The new Core reads the port saved by the first one.
    core = std::make_unique<Core>();
    received = List{};
    record_config_changes(received);
    start_preferences();
    EXPECT_EQ(core->config().get_item("listen_random_port"), port);
    EXPECT_EQ(engine_str("listen_interfaces"), interfaces);
    EXPECT_EQ(received, List{});
}

TEST_F(PreferencesEngine, StoredRandomPortThatIsNoPortIsDrawnAgain)
{
    // Cut down to int, the third would be 50123. Text is read as no port.
    const Value stored[] = {70000, -1, std::int64_t{1} << 32 | 50123, "50123"};
    for (const auto& value : stored) {
        SCOPED_TRACE(value.repr());
        ASSERT_TRUE(set_config_dir(dir.path().string()));
        make_core(Map{{"random_port", true}, {"listen_reuse_port", true}, {"listen_random_port", value}});
        start_preferences();
        const std::string interfaces = engine_str("listen_interfaces");
        ASSERT_TRUE(interfaces.starts_with("127.0.0.1:")) << interfaces;
        const int port = std::stoi(interfaces.substr(std::string_view("127.0.0.1:").size()));
        EXPECT_GE(port, RANDOM_PORT_FIRST);
        EXPECT_LT(port, RANDOM_PORT_END);
        EXPECT_EQ(core->config().get_item("listen_random_port"), Value(port));
        core.reset();
    }
}

TEST_F(PreferencesEngine, PortsOutsideZeroTo65535AreRefused)
{
    test::LogCapture logs;
    make_core(Map{{"listen_ports", List{41001, 41002}}});
    start_preferences();
    set_pref("outgoing_ports", List{40000, 40010});
    set_pref("random_outgoing_ports", false);
    const std::string listening = "127.0.0.1:41001,127.0.0.1:41002";
    ASSERT_EQ(engine_str("listen_interfaces"), listening);
    ASSERT_EQ(engine_int("outgoing_port"), 40000);
    // A range of 40000..40010 gives a first port of 40000 and 10 ports.
    ASSERT_EQ(engine_int("num_outgoing_ports"), 10);

    // 2³², so that adding it leaves the low 32 bits unchanged.
    constexpr std::int64_t WRAP = std::int64_t{1} << 32;
    const List refused[] = {
        {1, 2000000000},
        {0, 65536},
        {-1, 10},
        {70000, 70001},
        {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        // Cut down to int, these would be 6881 and 6891.
        {WRAP + 6881, WRAP + 6891},
    };
    for (const auto& ports : refused) {
        // Each bad range is tried on both keys, and each must log exactly one error while leaving
        // the listen and outgoing settings as they were.
        for (const char* key : {"listen_ports", "outgoing_ports"}) {
            SCOPED_TRACE(fmt::format("{} = {}", key, Value(ports).repr()));
            set_pref(key, ports);
            EXPECT_EQ(count_exact(logs, log::ERROR,
                                  fmt::format("Unable to apply config key {}: {} must be ports from 0 to 65535, not {}",
                                              key, key, Value(ports).repr())),
                      1u);
            EXPECT_EQ(engine_str("listen_interfaces"), listening);
            EXPECT_EQ(engine_int("outgoing_port"), 40000);
            EXPECT_EQ(engine_int("num_outgoing_ports"), 10);
        }
    }
    EXPECT_EQ(core->config().get_item("listen_random_port"), Value()) << "a refused range changes nothing";

    // The ends of the range are ports.
    set_pref("listen_ports", List{65535, 65535});
    EXPECT_EQ(engine_str("listen_interfaces"), "127.0.0.1:65535");
    set_pref("outgoing_ports", List{0, 65535});
    EXPECT_EQ(engine_int("outgoing_port"), 0);
    set_pref("outgoing_ports", List{65535, 65535});
    EXPECT_EQ(engine_int("outgoing_port"), 65535);
    // Ranges with spans of 0 and 1 give 5 ports, as OutgoingPorts also shows, while a span of 10
    // gives 10.
    EXPECT_EQ(engine_int("num_outgoing_ports"), 5);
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
    // With random outgoing ports the engine gets port 0 and count 0 whatever the range.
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
    // Type 3 with a password reaches the engine as socks5_pw. Type 6 is I2P, whose host goes to
    // i2p_hostname and leaves proxy_hostname empty.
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
        // anonymous_mode follows the proxy map whatever the type, including none.
        EXPECT_EQ(engine_bool("anonymous_mode"), c.proxy.at("anonymous_mode").as_bool());
    }
    set_pref("proxy", socks);
    EXPECT_EQ(engine_int("proxy_port"), 1080);
    EXPECT_EQ(engine_str("proxy_username"), "user");
    EXPECT_EQ(engine_str("proxy_password"), "pw");
    set_pref("proxy", i2p);
    EXPECT_EQ(engine_int("i2p_port"), 7656);
}

TEST_F(PreferencesEngine, ProxyFlagsReachTheEngineForEveryProxyType)
{
    make_core();
    start_preferences();
    // The proxy's type field is set straight to libtorrent's numbers, which line up with types 3
    // and 6 above.
    const std::pair<const char*, int> types[] = {
        {"SOCKS4", lt::settings_pack::socks4},    {"HTTP", lt::settings_pack::http},
        {"SOCKS5", lt::settings_pack::socks5_pw}, {"I2P", lt::settings_pack::i2p_proxy},
        {"none", lt::settings_pack::none},
    };
    // Each flag is switched both ways, and never together with its neighbours.
    const std::array<bool, 3> patterns[] = {{false, true, false}, {true, false, true}};
    constexpr std::array<const char*, 3> FLAGS = {"proxy_hostnames", "proxy_peer_connections",
                                                  "proxy_tracker_connections"};
    for (const auto& [name, type] : types) {
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(fmt::format("{} with {}", name, fmt::join(pattern, ", ")));
            Map proxy = PreferencesManager::default_proxy();
            proxy.set("type", type);
            proxy.set("hostname", "127.0.0.1");
            proxy.set("port", 3128);
            for (std::size_t i = 0; i < FLAGS.size(); ++i) proxy.set(FLAGS[i], pattern[i]);
            set_pref("proxy", proxy);
            EXPECT_EQ(engine_int("proxy_type"), type);
            for (std::size_t i = 0; i < FLAGS.size(); ++i) EXPECT_EQ(engine_bool(FLAGS[i]), pattern[i]) << FLAGS[i];
            // Only SOCKS4 and HTTP are checked for host and port here, since I2P keeps its host
            // elsewhere.
            if (type == lt::settings_pack::socks4 || type == lt::settings_pack::http) {
                EXPECT_EQ(engine_str("proxy_hostname"), "127.0.0.1");
                EXPECT_EQ(engine_int("proxy_port"), 3128);
            }
        }
    }
}

TEST_F(PreferencesEngine, ProxyPasswordNeverReachesTheLog)
{
    test::LogCapture logs;
    // The file starts with an old "proxies" entry, so migration handles a password while reading
    // it.
    write_core_conf([] {
        Map data = test::quiet_core_conf();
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
    // The proxy is set twice, once at start and once by set_pref, but only the change logs the new
    // proxy as a warning.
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
    // Of the right kinds, so read as they are, but out of range.
    make_core(
        Map{{"peer_tos", "zz"}, {"enc_level", 7}, {"listen_ports", List{70000, 70001}}, {"max_active_limit", 11}});
    // A known DSCP of 5 before start shows that a bad tos byte leaves the setting untouched.
    core->apply_session_setting("peer_dscp", 5);
    start_preferences();
    EXPECT_EQ(logs.count(log::ERROR, "Invalid tos byte: zz"), 1u);
    EXPECT_EQ(engine_int("peer_dscp"), 5) << "a bad byte applies nothing";
    EXPECT_EQ(logs.count(log::ERROR, "Unable to apply config key enc_level"), 1u);
    EXPECT_EQ(logs.count(log::ERROR, "Unable to apply config key listen_ports"), 1u);
    // The bad keys do not stop others, such as max_active_limit, from being applied.
    EXPECT_EQ(engine_int("active_limit"), 11);
    // "0x" has no digits, "" is empty and 0x100 = 256 does not fit in a byte.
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

    // While started, a change is applied to the engine and broadcast with its key and value.
    set_pref("max_active_limit", 9);
    EXPECT_EQ(engine_int("active_limit"), 9);
    EXPECT_EQ(received, (List{List{"max_active_limit", 9}}));

    // Keys the table does not know are stored and broadcast, never applied.
    set_pref("path_chooser_show_path_entry", true);
    EXPECT_EQ(received.size(), 2u);

    // After stop, changes are stored in the config but neither applied nor broadcast.
    component::stop({"PreferencesManager"});
    loop.run_ready();
    set_pref("max_active_limit", 12);
    EXPECT_EQ(engine_int("active_limit"), 9);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(12));

    // A restart applies every key again, and each change once.
    start_preferences();
    // Starting again applies every stored key, including the 12 set while stopped.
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
    // Turning the key off does not remove peer exchange until a restart.
    EXPECT_TRUE(core->has_peer_exchange());
}

TEST_F(PreferencesLifecycle, TorrentFileFolderIsMadeOnlyForCopies)
{
    test::LogCapture logs;
    const fs::path folder = dir.path() / "copies" / "torrents";
    make_core(Map{{"torrentfiles_location", folder.string()}});
    start_preferences();
    // With copy_torrent_file off, setting the location makes no folder.
    EXPECT_FALSE(fs::exists(folder));

    set_pref("copy_torrent_file", true);
    set_pref("torrentfiles_location", (folder / "..").string());
    set_pref("torrentfiles_location", folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    // The location set in between gives the only failed-make message, logged at debug.
    EXPECT_EQ(logs.count(log::DEBUG, "Unable to make directory: "), 1u) << "the existing parent";
}

TEST_F(PreferencesLifecycle, DefaultGeoIPDatabaseGivesPeerCountries)
{
    const Value location = PreferencesManager::default_prefs().at("geoip_db_location");
    make_core(Map{{"geoip_db_location", location}});
    start_preferences();
    const GeoIPReader* reader = core->geoip_instance();
    ASSERT_NE(reader, nullptr) << "the installed database at " << location.as_string();
    // Public addresses map to a country code, while private ones and text that is not an address
    // map to "".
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
    // A missing file and a file that does not load log different warnings, and neither leaves a
    // reader.
    EXPECT_EQ(logs.count(log::WARNING, "Unable to find GeoIP database file: " + missing.string()), 1u);
    set_pref("geoip_db_location", damaged.string());
    EXPECT_EQ(logs.count(log::WARNING, "GeoIP Unavailable: "), 1u);
    EXPECT_EQ(core->geoip_instance(), nullptr);
}

TEST_F(PreferencesLifecycle, GeoIPFailureKeepsTheLoadedDatabase)
{
    test::LogCapture logs;
    const fs::path missing = dir.path() / "missing.dat";
    const fs::path damaged = dir.path() / "damaged.dat";
    std::ofstream(damaged) << "not a database";
    make_core(Map{{"geoip_db_location", PreferencesManager::default_prefs().at("geoip_db_location")}});
    start_preferences();
    const GeoIPReader* loaded = core->geoip_instance();
    ASSERT_NE(loaded, nullptr);

    set_pref("geoip_db_location", damaged.string());
    EXPECT_EQ(logs.count(log::WARNING, "GeoIP Unavailable: "), 1u);
    set_pref("geoip_db_location", missing.string());
    EXPECT_EQ(logs.count(log::WARNING, "Unable to find GeoIP database file: " + missing.string()), 1u);
    // After both failures the reader loaded at start stays in use.
    ASSERT_EQ(core->geoip_instance(), loaded);
    EXPECT_EQ(core->geoip_instance()->country_code("8.8.8.8"), "US");
}

TEST_F(PreferencesLifecycle, ReleaseCheckRunsAtOnceThenEveryThreeDays)
{
    test::LogCapture logs;
    make_core();
    // No endpoints means no release server, so checks only log and fetch nothing.
    core->set_service_endpoints({});
    start_preferences();
    auto checks = [&] { return logs.count(log::DEBUG, "Checking for new release.."); };
    EXPECT_EQ(checks(), 0u);
    EXPECT_FALSE(core->preferencesmanager().release_timer_running());

    set_pref("new_release_check", true);
    EXPECT_EQ(checks(), 1u);
    EXPECT_TRUE(core->preferencesmanager().release_timer_running());
    // One second short of the interval nothing has run, and the next second brings the second
    // check.
    loop.advance(RELEASE_CHECK_INTERVAL - Duration(1));
    EXPECT_EQ(checks(), 1u);
    loop.advance(Duration(1));
    EXPECT_EQ(checks(), 2u);
    loop.advance(RELEASE_CHECK_INTERVAL);
    EXPECT_EQ(checks(), 3u);

    // Turning the key off stops the timer, so two more intervals bring no check.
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
    // Stop acts through the loop, so the timer is only ended after its ready work runs.
    loop.run_ready();
    EXPECT_FALSE(core->preferencesmanager().release_timer_running());
}

}  // namespace
}  // namespace ostrel::core
