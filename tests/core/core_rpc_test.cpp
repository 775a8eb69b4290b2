// The "core" RPC object's methods, called through their table as the RPC
// server calls them, on a Core with a real engine session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

// Drives the Core's exported method table directly. start builds the Core, call finds a method by
// name, binds positional and keyword arguments as the server would, and runs the loop until the
// answer is ready. Config-change and pause or resume events are collected in events.
class CoreRPCTest : public test_engine::EngineFixture {
protected:
    // Filled by start; method() searches it, so a call made before start finds nothing and throws.
    MethodTable methods;
    // Each event's arguments as one list, in arrival order; tests clear it to compare only what
    // one call caused.
    List events;
    std::shared_ptr<const EventHandler> recorder;

    // Builds the Core, starts its preferences and records the events a
    // client would be sent.
    void start(const Map& overrides = {}, std::vector<std::string> read_only = {})
    {
        // read_only names keys that set_config must skip, as SetConfigSkipsReadOnlyKeys checks.
        make_core(overrides, {}, {}, std::move(read_only));
        start_preferences();
        methods = core->exported_methods();
        recorder = make_event_handler("recorder", [this](const List& args) { events.push_back(Value(List(args))); });
        for (const char* event : {"ConfigValueChangedEvent", "SessionPausedEvent", "SessionResumedEvent"})
            core->eventmanager().register_event_handler(event, recorder);
    }

    const ExportedMethod& method(const std::string& name)
    {
        // A linear search by name. An unknown name is an error in the test itself, so it is thrown
        // as logic_error rather than as a method failure.
        auto it = std::find_if(methods.begin(), methods.end(), [&](const auto& m) { return m.name == name; });
        if (it == methods.end()) throw std::logic_error("no method core." + name);
        return *it;
    }

    // Calls the method, lets the loop run what it scheduled, and answers
    // the value or throws the failure.
    Value call(const std::string& name, const List& args = {}, const Map& kwargs = {},
               const CallContext& caller = CallContext::local())
    {
        const auto& m = method(name);
        // bind_arguments maps args and kwargs onto the method's declared parameters, so wrong
        // kinds are refused as they would be over the wire.
        Pending<Value> result = m.call(caller, bind_arguments(name, m.params, args, kwargs));
        // Work handed to a worker thread (network) comes back to the loop.
        loop.run_until([&] { return result.is_ready(); });
        // Then what the call scheduled for later turns (config changes).
        loop.run_ready();
        // An answer still pending after both runs means the method hung, and that is reported. A
        // failure is rethrown with its own type, so tests can use EXPECT_THROW on it.
        if (!result.is_ready()) throw std::logic_error("core." + name + " did not finish");
        if (result.has_failed()) result.failure().rethrow();
        return result.value();
    }
};

TEST_F(CoreRPCTest, ConfigIsReadWholeByKeyAndByKeys)
{
    start(Map{{"max_active_limit", 12}});
    const Value whole = call("get_config");
    ASSERT_TRUE(whole.is_map());
    EXPECT_EQ(whole.as_map().at("max_active_limit"), Value(12));
    // The whole answer equals the stored config map, with no keys left out.
    EXPECT_EQ(whole.as_map(), core->config().config());

    EXPECT_EQ(call("get_config_value", {"max_active_limit"}), Value(12));
    // An unknown key answers None, not an error.
    EXPECT_TRUE(call("get_config_value", {"no_such_key"}).is_none());
    // Every asked key is answered, with None for an unknown one; dht reads false in this fixture's
    // config.
    EXPECT_EQ(call("get_config_values", List{Value(List{"max_active_limit", "no_such_key", "dht"})}),
              Value(Map{{"max_active_limit", 12}, {"no_such_key", Value()}, {"dht", false}}));
    // A non-text key, or a text where a list of keys is expected, raises invalid_argument.
    EXPECT_THROW(call("get_config_value", {5}), std::invalid_argument);
    EXPECT_THROW(call("get_config_values", {"max_active_limit"}), std::invalid_argument);
}

TEST_F(CoreRPCTest, SetConfigStoresAppliesAndBroadcastsEachKey)
{
    start();
    call("set_config", {Map{{"max_connections_global", 77}, {"dht", false}, {"max_upload_slots_global", 5}}});
    EXPECT_EQ(core->config().get_item("max_connections_global"), Value(77));
    // max_connections_global reaches the engine as connections_limit, and max_upload_slots_global
    // as unchoke_slots_limit.
    EXPECT_EQ(engine_int("connections_limit"), 77);
    EXPECT_EQ(engine_int("unchoke_slots_limit"), 5);
    // Unchanged values are not broadcast.
    EXPECT_EQ(events, (List{List{"max_connections_global", 77}, List{"max_upload_slots_global", 5}}));

    // Keys core.conf does not know yet are stored as new keys.
    call("set_config", {Map{{"a_key_of_a_plugin", "kept"}}});
    EXPECT_EQ(core->config().get_item("a_key_of_a_plugin"), Value("kept"));
}

TEST_F(CoreRPCTest, SetConfigSkipsReadOnlyKeys)
{
    start({}, {"max_connections_global", "dht"});
    const Value before = core->config().get_item("max_connections_global");
    // Both read-only keys keep their values and raise no event, while max_active_limit in the same
    // call is stored and broadcast.
    call("set_config", {Map{{"max_connections_global", 3}, {"max_active_limit", 4}, {"dht", true}}});
    EXPECT_EQ(core->config().get_item("max_connections_global"), before);
    EXPECT_EQ(core->config().get_item("dht"), Value(false));
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(4));
    EXPECT_EQ(events, (List{List{"max_active_limit", 4}}));
}

TEST_F(CoreRPCTest, SetConfigStopsAtAValueThatCannotBeConverted)
{
    start();
    // Keys are applied in the map's order: max_active_limit is stored before max_active_seeding
    // fails to convert, and dht, after it, is never reached.
    EXPECT_THROW(call("set_config", {Map{{"max_active_limit", 6}, {"max_active_seeding", "many"}, {"dht", true}}}),
                 std::invalid_argument);
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(6)) << "keys before the bad one stay stored";
    EXPECT_NE(core->config().get_item("max_active_seeding"), Value("many"));
    EXPECT_EQ(core->config().get_item("dht"), Value(false)) << "keys after it are not reached";
    // A list given where a map is expected raises invalid_argument too.
    EXPECT_THROW(call("set_config", List{Value(List{"dht", true})}), std::invalid_argument);
}

// Keys that choose what code the daemon runs or where it writes files as
// itself are an administrator's, whatever else the call holds.
TEST_F(CoreRPCTest, SetConfigOfAdministratorKeysNeedsTheAdministratorsLevel)
{
    start();
    const CallContext normal{7, "normal", AUTH_LEVEL_NORMAL};
    const CallContext admin{8, "admin", AUTH_LEVEL_ADMIN};
    struct Case {
        const char* what;
        CallContext caller;
        Map config;
        // Empty when the call is taken.
        std::string refusal;
    };
    // A refusal names every administrator key in the call, in the call's order. It rejects the
    // whole call before any key is stored, even the ordinary keys beside them.
    const std::vector<Case> cases = {
        {"normal, ordinary keys", normal, Map{{"max_active_limit", 21}, {"path_chooser_show_path_entry", true}}, ""},
        {"normal, enabled_plugins", normal, Map{{"enabled_plugins", List{"Evil"}}},
         "Only an administrator may change enabled_plugins: nothing was changed"},
        {"normal, plugins_location", normal, Map{{"plugins_location", dir.path().string()}},
         "Only an administrator may change plugins_location: nothing was changed"},
        {"normal, torrentfiles_location beside others", normal,
         Map{{"max_active_limit", 22}, {"torrentfiles_location", dir.path().string()}, {"dht", true}},
         "Only an administrator may change torrentfiles_location: nothing was changed"},
        {"normal, several", normal,
         Map{{"plugins_location", "/p"}, {"max_active_limit", 23}, {"enabled_plugins", List{}}},
         "Only an administrator may change plugins_location, enabled_plugins: nothing was changed"},
        {"admin, every key", admin,
         Map{{"enabled_plugins", List{"Chosen"}},
             {"plugins_location", (dir.path() / "p").string()},
             {"torrentfiles_location", (dir.path() / "t").string()},
             {"max_active_limit", 24}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A snapshot taken to prove that a refused call left the config untouched.
        const Map before = core->config().config();
        events = List{};
        if (c.refusal.empty()) {
            call("set_config", {c.config}, {}, c.caller);
            // For an accepted call, each key reads back exactly as given.
            for (const auto& [key, value] : c.config) EXPECT_EQ(core->config().get(key.as_string()), value);
            continue;
        }
        try {
            call("set_config", {c.config}, {}, c.caller);
            ADD_FAILURE() << "taken";
        } catch (const OstrelError& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
        // Running the ready work catches any event a refused call might have scheduled for a later
        // turn; none may appear.
        loop.run_ready();
        EXPECT_EQ(core->config().config(), before) << "nothing is stored";
        EXPECT_EQ(events, List{});
    }
}

// However many calls add keys of their own, core.conf keeps a bounded
// number of them, of a bounded size together.
TEST_F(CoreRPCTest, SetConfigBoundsTheKeysClientsAdd)
{
    start();
    // Counting the client keys already present lets the loop add exactly enough keys to go one
    // past MAX_CLIENT_KEYS.
    const ClientKeys before(core->config().config());
    Map many;
    // The loop runs from before.count() to MAX_CLIENT_KEYS inclusive, one key more than fits. The
    // last key inserted, client_1024 when the bound is 1024, is the one refused.
    for (std::size_t i = before.count(); i <= MAX_CLIENT_KEYS; ++i)
        many.set(fmt::format("client_{:04}", i), static_cast<long long>(i));
    const std::string last = fmt::format("client_{:04}", MAX_CLIENT_KEYS);
    try {
        call("set_config", {many});
        ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "core.conf already holds 1024 keys that clients added, the most it keeps; " + last + " is not added");
    }
    // As with any refused key, those before it stay stored.
    EXPECT_EQ(ClientKeys(core->config().config()).count(), MAX_CLIENT_KEYS);
    EXPECT_FALSE(core->config().contains(last));
    // Keys of the table, and client keys already there, still change.
    call("set_config", {Map{{"max_active_limit", 31}, {"client_1000", 7}}});
    EXPECT_EQ(core->config().get_item("client_1000"), Value(7));
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(31));
}

TEST_F(CoreRPCTest, SetConfigBoundsTheSizeOfTheKeysClientsAddTogether)
{
    start();
    // Its JSON text is MAX_CLIENT_VALUE_SIZE bytes, the most one value holds.
    const std::string big(MAX_CLIENT_VALUE_SIZE - 2, 'v');
    // Each stored key adds its name and its value's JSON size: 6 bytes for big_00 plus 65536, the
    // quotes included, which is 65542 in all.
    const std::size_t each = std::string("big_00").size() + MAX_CLIENT_VALUE_SIZE;
    const std::size_t room = MAX_CLIENT_KEYS_SIZE - ClientKeys(core->config().config()).size();
    std::size_t stored = 0;
    // One big key is added per call until the total would pass MAX_CLIENT_KEYS_SIZE; the refusal
    // must come exactly when the next key would not fit.
    for (;; ++stored) {
        const std::string key = fmt::format("big_{:02}", stored);
        const std::size_t size_before = ClientKeys(core->config().config()).size();
        try {
            call("set_config", {Map{{key, big}}});
        } catch (const std::invalid_argument& e) {
            // would_be recomputes the figure the refusal reports: the current size plus this key's
            // name and its value.
            const std::size_t would_be = size_before + key.size() + MAX_CLIENT_VALUE_SIZE;
            ASSERT_GT(would_be, MAX_CLIENT_KEYS_SIZE);
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("the keys that clients added to core.conf may hold at most 1048576 bytes as JSON "
                                  "together; {} would make them {}",
                                  key, would_be));
            EXPECT_FALSE(core->config().contains(key));
            break;
        }
        ASSERT_LE(ClientKeys(core->config().config()).size(), MAX_CLIENT_KEYS_SIZE);
        // This guards against a missing bound: with no client keys already present, 1048576 /
        // 65542 is 15, below 20.
        ASSERT_LT(stored, 20u) << "no bound";
    }
    // The number stored equals how many whole entries fit in the room left at the start, for
    // example 1048576 / 65542 = 15 when no client keys came before.
    EXPECT_EQ(stored, room / each);
    // A file already past a bound (written before it was one) may shrink,
    // never grow.
    core->config().config().set("big_extra_1", big);
    core->config().config().set("big_extra_2", big);
    ASSERT_GT(ClientKeys(core->config().config()).size(), MAX_CLIENT_KEYS_SIZE + each);
    // Shrinking big_00 to a short text is taken even though the total stays above the bound;
    // adding a new key is not.
    call("set_config", {Map{{"big_00", "small"}}});
    EXPECT_EQ(core->config().get_item("big_00"), Value("small"));
    EXPECT_THROW(call("set_config", {Map{{"one_more", 1}}}), std::invalid_argument);
    EXPECT_FALSE(core->config().contains("one_more"));
}

TEST_F(CoreRPCTest, SetConfigRefusesWhatTheEngineOrTheFileCannotHold)
{
    start();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    Map nested_proxy = PreferencesManager::default_proxy();
    nested_proxy.set("hostname", Map{{"a", 1}});
    Map proxy_type = PreferencesManager::default_proxy();
    proxy_type.set("type", 7);
    Map proxy_extra = PreferencesManager::default_proxy();
    proxy_extra.set("colour", "red");
    Map proxy_password = PreferencesManager::default_proxy();
    proxy_password.set("password", 12345);
    Value deep = List{};
    // The empty list wrapped MAX_CLIENT_VALUE_DEPTH times nests one level past the limit the
    // refusal names.
    for (std::size_t level = 0; level < MAX_CLIENT_VALUE_DEPTH; ++level) deep = List{deep};
    const std::string port_range =
        " must be a first and a last port, each from 0 to 65535, the first not above the last";
    struct Case {
        std::string key;
        Value value;
        std::string error;
    };
    // Each error names the key, the allowed range and the refused value as its repr; a proxy
    // password is masked. A text of MAX_CLIENT_VALUE_SIZE characters measures 65538 bytes once its
    // two JSON quotes are counted.
    const Case cases[] = {
        {"max_active_limit", BigInt{"9223372036854775808"},
         "max_active_limit must be a whole number from -2147483648 to 2147483647, not 9223372036854775808"},
        {"max_active_limit", std::int64_t{1} << 40,
         "max_active_limit must be a whole number from -2147483648 to 2147483647, not 1099511627776"},
        {"seed_time_limit", 35791395,
         "seed_time_limit must be a whole number from -35791394 to 35791394, not 35791395"},
        {"max_upload_speed", nan, "max_upload_speed must be a finite number up to 2097151, not nan"},
        {"max_download_speed", -inf, "max_download_speed must be a finite number up to 2097151, not -inf"},
        {"share_ratio_limit", inf, "share_ratio_limit must be a finite number from -21474836 to 21474836, not inf"},
        {"stop_seed_ratio", nan, "stop_seed_ratio must be a finite number, not nan"},
        {"dht", Value(), "dht must be true or false, not None"},
        {"dht", 2, "dht must be true or false, not 2"},
        {"download_location", Value(), "download_location must be text, not None"},
        {"enabled_plugins", List{"a", 1}, "enabled_plugins must be a list of texts, not ['a', 1]"},
        {"listen_ports", List{5, 1}, "listen_ports" + port_range + ", not [5, 1]"},
        {"listen_ports", List{-5, 5}, "listen_ports" + port_range + ", not [-5, 5]"},
        {"listen_ports", List{}, "listen_ports" + port_range + ", not []"},
        {"listen_ports", List{1, 2, 3}, "listen_ports" + port_range + ", not [1, 2, 3]"},
        {"outgoing_ports", List{0, 65536}, "outgoing_ports" + port_range + ", not [0, 65536]"},
        {"listen_random_port", 70000, "listen_random_port must be a port from 0 to 65535, or none, not 70000"},
        {"daemon_port", -1, "daemon_port must be a port from 0 to 65535, not -1"},
        {"enc_level", 99, "enc_level must be one of 0, 1, 2, not 99"},
        {"enc_in_policy", -1, "enc_in_policy must be one of 0, 1, 2, not -1"},
        {"proxy", nested_proxy, "proxy hostname must be text, not {'a': 1}"},
        {"proxy", proxy_type, "proxy type must be one of 0, 1, 2, 3, 4, 5, 6, not 7"},
        {"proxy", proxy_extra, "proxy has no setting 'colour'"},
        {"proxy", proxy_password, "proxy password must be text, not '********'"},
        {"", 1, "a config key may not be empty"},
        {std::string(MAX_CLIENT_KEY_SIZE + 1, 'k'), 1, "a config key may be at most 255 bytes long, not 256"},
        {"client_key", std::string(MAX_CLIENT_VALUE_SIZE, 'v'),
         "client_key may hold at most 65536 bytes as JSON, not 65538"},
        {"client_key", deep, "client_key nests lists and maps more than 32 deep"},
        {"client_key", List{1, nan},
         "client_key holds what core.conf cannot keep (a whole number beyond 64 bits, NaN, an infinity or a map key "
         "that is not text): [1, nan]"},
        {"client_key", Map{{"n", BigInt{"18446744073709551616"}}},
         "client_key holds what core.conf cannot keep (a whole number beyond 64 bits, NaN, an infinity or a map key "
         "that is not text): {'n': 18446744073709551616}"},
        {"client_key", Map{{5, "five"}},
         "client_key holds what core.conf cannot keep (a whole number beyond 64 bits, NaN, an infinity or a map key "
         "that is not text): {5: 'five'}"},
    };
    // before starts at 20 and rises with each case, so max_active_downloading always changes and
    // its event proves that the key ahead of the refused one was stored.
    long long before = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 40) + " = " + c.value.repr().substr(0, 40));
        const Value stored = core->config().get(c.key);
        events = List{};
        ++before;
        try {
            // The bad key sits between two good ones to show partial application: the first is
            // stored, and the last is never reached.
            call("set_config", {Map{{"max_active_downloading", before}, {c.key, c.value}, {"max_active_seeding", 77}}});
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The changes stored before the refusal are heard of on the next turn.
        loop.run_ready();
        EXPECT_EQ(core->config().get_item("max_active_downloading"), Value(before)) << "the key before it is stored";
        // The refused key keeps what get answered before the call.
        EXPECT_EQ(core->config().get(c.key), stored) << "nothing is stored for the key";
        EXPECT_NE(core->config().get_item("max_active_seeding"), Value(77)) << "the keys after it are not reached";
        EXPECT_EQ(events, (List{List{"max_active_downloading", before}}));
    }
}

TEST_F(CoreRPCTest, SetConfigTakesEveryKindWithinItsRange)
{
    start();
    // A proxy map holding only some settings is taken and stored as given, not filled in from the
    // defaults.
    Map partial_proxy{{"type", 6}, {"hostname", "127.0.0.1"}, {"port", 7656}};
    struct Case {
        std::string key;
        Value value;
        // As core.conf holds it afterwards.
        Value stored;
    };
    // The bounds are inclusive: ports 0 and 65535, equal first and last ports, and the lowest
    // 32-bit whole number are all taken.
    const Case cases[] = {
        {"listen_ports", List{0, 65535}, List{0, 65535}},
        {"listen_ports", List{7, 7}, List{7, 7}},
        {"listen_random_port", Value(), Value()},
        {"listen_random_port", 65535, 65535},
        {"enc_level", 0, 0},
        {"enc_out_policy", 2, 2},
        {"dht", "false", false},
        // Booleans are whole numbers to older clients.
        {"dht", 1, 1},
        // The typed assignment converts before the range is checked.
        {"max_active_limit", "10", 10},
        {"max_active_limit", 11.0, 11},
        {"max_active_limit", -2147483648LL, -2147483648LL},
        {"max_upload_speed", 2097151, 2097151.0},
        {"max_upload_speed", -1e300, -1e300},
        {"seed_time_limit", -35791394, -35791394},
        {"proxy", partial_proxy, partial_proxy},
        {"download_location_paths_list", List{"/a", "/b"}, List{"/a", "/b"}},
        {std::string(MAX_CLIENT_KEY_SIZE, 'k'), Map{{"list", List{1, 2.5, "x", Value(), true}}},
         Map{{"list", List{1, 2.5, "x", Value(), true}}}},
        {"client_text", std::string(MAX_CLIENT_VALUE_SIZE - 2, 'v'), std::string(MAX_CLIENT_VALUE_SIZE - 2, 'v')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 40) + " = " + c.value.repr().substr(0, 40));
        call("set_config", {Map{{c.key, c.value}}});
        const Value stored = core->config().get(c.key);
        EXPECT_EQ(stored, c.stored);
        // The stored kind is checked as well as the value, so a whole number kept where a floating
        // one belongs is caught.
        EXPECT_EQ(stored.kind(), c.stored.kind());
    }
}

TEST_F(CoreRPCTest, SessionStatusByKeys)
{
    start();
    // An empty key list answers every key, and None does the same.
    const Map whole = call("get_session_status", List{Value(List{})}).as_map();
    EXPECT_TRUE(whole.contains("upload_rate"));
    EXPECT_EQ(call("get_session_status", {Value()}).as_map().size(), whole.size()) << "none means every key";
    // total_upload is read from the engine's net.sent_bytes entry, and an unknown key is dropped
    // from the answer.
    EXPECT_EQ(call("get_session_status", List{Value(List{"upload_rate", "total_upload", "no_such_key"})}),
              Value(Map{{"upload_rate", whole.at("upload_rate")}, {"total_upload", whole.at("net.sent_bytes")}}));
    // A text given instead of a list raises invalid_argument.
    EXPECT_THROW(call("get_session_status", {"upload_rate"}), std::invalid_argument);
}

TEST_F(CoreRPCTest, SessionPausesAndResumesOnce)
{
    start();
    EXPECT_EQ(call("is_session_paused"), Value(false));
    call("pause_session");
    // Each second call changes nothing, so only one paused event and one resumed event are
    // recorded, each without arguments.
    call("pause_session");
    EXPECT_EQ(call("is_session_paused"), Value(true));
    EXPECT_TRUE(core->session().is_paused());
    call("resume_session");
    call("resume_session");
    EXPECT_EQ(call("is_session_paused"), Value(false));
    EXPECT_EQ(events, (List{List{}, List{}}));
}

TEST_F(CoreRPCTest, ListenPortAndProxyAreReadFromTheEngine)
{
    start();
    const Value port = call("get_listen_port");
    // The engine's actual port is answered, which is nonzero once the engine listens.
    EXPECT_GT(port.as_int(), 0);
    EXPECT_EQ(port.as_int(), core->session().listen_port());

    struct Case {
        int type;
        const char* hostname;
        int port;
    };
    // For both proxy types, the settings read back as set. proxy_hostnames and
    // proxy_tracker_connections were left at default_proxy's values and read true.
    for (const Case& c : {Case{2, "socks.example", 1080}, Case{6, "i2p.example", 7656}}) {
        SCOPED_TRACE(c.type);
        Map proxy = PreferencesManager::default_proxy();
        proxy.set("type", c.type);
        proxy.set("hostname", c.hostname);
        proxy.set("port", c.port);
        proxy.set("username", "user");
        proxy.set("password", "secret");
        proxy.set("proxy_peer_connections", false);
        call("set_config", {Map{{"proxy", proxy}}});
        const Map answer = call("get_proxy").as_map();
        EXPECT_EQ(answer.at("type"), Value(c.type));
        EXPECT_EQ(answer.at("hostname"), Value(c.hostname));
        EXPECT_EQ(answer.at("port"), Value(c.port));
        EXPECT_EQ(answer.at("proxy_peer_connections"), Value(false));
        EXPECT_EQ(answer.at("proxy_hostnames"), Value(true));
        EXPECT_EQ(answer.at("proxy_tracker_connections"), Value(true));
    }
}

TEST_F(CoreRPCTest, GlobMatchesWithinOneComponentAndHidesDotNames)
{
    start();
    const fs::path root = dir.path() / "g";
    fs::create_directories(root / "sub");
    for (const char* name : {"a1.txt", "b2.txt", "c10.txt", ".hidden.txt", "sub/d.txt"})
        std::ofstream(root / name) << "x";
    // As /proc/<pid>/root leads back to "/".
    fs::create_directory_symlink(root, root / "sub" / "up");
    const std::string base = root.string() + "/";
    struct Case {
        std::string pattern;
        std::set<std::string> expected;
    };
    // '*' never crosses a slash or matches names starting with a dot, while '.*' does match them.
    // A trailing slash keeps only folders, and a doubled slash is kept in the result. An
    // eight-level pattern that the symlink loop could satisfy answers nothing.
    const std::vector<Case> cases{
        {"*.txt", {"a1.txt", "b2.txt", "c10.txt"}},
        {".*", {".hidden.txt"}},
        {"?1.txt", {"a1.txt"}},
        {"[ab]*", {"a1.txt", "b2.txt"}},
        {"*/*.txt", {"sub/d.txt"}},
        {"*/", {"sub/"}},
        {"s*//d.txt", {"sub//d.txt"}},
        {"a1.txt", {"a1.txt"}},
        {"missing.txt", {}},
        {"z*", {}},
        {"*/*/", {"sub/up/"}},
        {"*/*/*/*/*/*/*/*/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::set<std::string> found;
        const Value paths = call("glob", {base + c.pattern});
        // The answers are full paths; stripping base and using a set makes order irrelevant.
        for (const auto& path : paths.as_list()) found.insert(path.as_string().substr(base.size()));
        EXPECT_EQ(found, c.expected);
    }
}

TEST_F(CoreRPCTest, SizesAndFreeSpace)
{
    start(Map{{"download_location", dir.path().string()}});
    std::ofstream(dir.path() / "five") << "12345";
    EXPECT_EQ(call("get_path_size", {(dir.path() / "five").string()}), Value(5));
    // A missing path answers -1 rather than failing.
    EXPECT_EQ(call("get_path_size", {(dir.path() / "none").string()}), Value(-1));

    // With no argument, the download_location set in start is the folder measured.
    EXPECT_GT(call("get_free_space").as_int(), 0) << "the download location by default";
    EXPECT_GT(call("get_free_space", {dir.path().string()}).as_int(), 0);
    EXPECT_EQ(call("get_free_space", {(dir.path() / "none").string()}), Value(-1));
    // An empty path answers -1 too.
    EXPECT_EQ(call("get_free_space", {""}), Value(-1));
}

TEST_F(CoreRPCTest, EngineFactsAndExternalAddress)
{
    start();
    EXPECT_FALSE(call("get_libtorrent_version").as_string().empty());
    // The address stays None until an ExternalIPEvent is emitted on the event manager.
    EXPECT_TRUE(call("get_external_ip").is_none()) << "before the engine reported one";
    core->eventmanager().emit(ExternalIPEvent("203.0.113.9"));
    EXPECT_EQ(call("get_external_ip"), Value("203.0.113.9"));
}

TEST_F(CoreRPCTest, ListenPortTestReadsTheServersNumber)
{
    start();
    EXPECT_TRUE(call("test_listen_port").is_none()) << "no server is set";

    struct Case {
        std::string reply;
        Value expected;
        bool warned;
    };
    // Only a body of exactly 1 or 0, with a trailing newline allowed, gives an answer. Any other
    // text, or a non-200 status, answers None and logs one warning.
    const std::vector<Case> cases{
        {test::http_response(200, "OK", {}, "1\n"), Value(true), false},
        {test::http_response(200, "OK", {}, "0"), Value(false), false},
        {test::http_response(200, "OK", {}, "open"), Value(), true},
        {test::http_response(200, "OK", {}, "1 2"), Value(), true},
        {test::http_response(500, "Internal Server Error", {}, "1"), Value(), true},
    };
    const std::string port = std::to_string(core->session().listen_port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        test::LogCapture logs;
        test::LoopbackHTTPServer server(c.reply);
        // The third endpoint is the port-test server, and each case gets a fresh loopback server.
        core->set_service_endpoints(ServiceEndpoints{{}, {}, server.url()});
        EXPECT_EQ(call("test_listen_port"), c.expected);
        // Exactly one request is made per call, with the engine's listen port in its query.
        EXPECT_EQ(server.targets(), std::vector<std::string>{"/test_port.php?port=" + port});
        EXPECT_EQ(logs.count(log::WARNING, "Error testing listen port: "), c.warned ? 1u : 0u);
    }
}

TEST_F(CoreRPCTest, AccountsAreManagedByAdministrators)
{
    start();
    // AuthManager is started as a component here, not by start, and its ready work runs before any
    // account is made.
    component::start({"AuthManager"});
    loop.run_ready();
    EXPECT_EQ(call("create_account", {"alice", "pw", "NORMAL"}), Value(true));
    auto names = [&] {
        std::set<std::string> out;
        const Value accounts = call("get_known_accounts");
        for (const auto& account : accounts.as_list()) out.insert(account.as_map().at("username").as_string());
        return out;
    };
    EXPECT_TRUE(names().contains("alice"));
    // What a client is told of an account: its name and level, never its
    // password.
    const Value accounts = call("get_known_accounts");
    for (const Value& account : accounts.as_list()) {
        if (account.as_map().at("username") == Value("alice")) {
            EXPECT_EQ(account, Value(Map{{"username", "alice"}, {"authlevel", "NORMAL"}, {"authlevel_int", 5}}));
        }
    }
    EXPECT_EQ(call("update_account", {"alice", "pw2", "READONLY"}), Value(true));
    // The new password and level take effect at once.
    EXPECT_EQ(core->authmanager().authorize("alice", "pw2"), AUTH_LEVEL_READONLY);
    // Creating an account under a name that already exists raises AuthManagerError.
    EXPECT_THROW(call("create_account", {"alice", "pw", "NORMAL"}), AuthManagerError);
    EXPECT_EQ(call("remove_account", {"alice"}), Value(true));
    EXPECT_FALSE(names().contains("alice"));

    // Only the level tables may be read before logging in; accounts and
    // the plugin methods that make the daemon run code are for
    // administrators.
    const std::set<std::string> plugin_admin_methods{"enable_plugin", "disable_plugin", "upload_plugin",
                                                     "rescan_plugins"};
    for (const auto& m : methods) {
        // Any method with 'account' in its name counts as an administrator's, so a new method with
        // such a name must be admin-level or this check fails.
        const bool admin_method = m.name.find("account") != std::string::npos || plugin_admin_methods.contains(m.name);
        if (m.name == "get_auth_levels_mappings")
            EXPECT_EQ(m.auth_level, AUTH_LEVEL_NONE);
        else
            EXPECT_EQ(m.auth_level, admin_method ? AUTH_LEVEL_ADMIN : AUTH_LEVEL_DEFAULT) << m.name;
    }
    // The answer is two maps: level names to numbers, then numbers to level names.
    const List mappings = call("get_auth_levels_mappings").as_list();
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[0].as_map().at("ADMIN"), Value(AUTH_LEVEL_ADMIN));
    EXPECT_EQ(mappings[1].as_map().at(Value(AUTH_LEVEL_ADMIN)), Value("ADMIN"));
}

// Holds the walks started with its limits on their worker until opened.
class WalkGate {
public:
    explicit WalkGate(Loop& loop) : loop_(loop) {}
    // The loop joins its workers when it ends: a gate left shut would hold
    // it for ever.
    ~WalkGate() { open(); }

    // The before_walk hook counts each walk, wakes wait_entered, and then holds its worker until
    // open; a walk on the loop thread is counted but never held.
    WalkLimits limits()
    {
        return WalkLimits{.before_walk = [this] {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            // On the loop thread a shut gate would hold up the loop for ever.
            if (!loop_.in_loop_thread()) changed_.wait(lock, [this] { return opened_; });
        }};
    }
    // Until `count` walks have reached the gate.
    void wait_entered(int count = 1)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }
    int entered()
    {
        const std::lock_guard lock(mutex_);
        return entered_;
    }
    // Once open, the gate stays open; nothing shuts it again.
    void open()
    {
        const std::lock_guard lock(mutex_);
        opened_ = true;
        changed_.notify_all();
    }

private:
    Loop& loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_, like opened_, and both waits sleep on changed_.
    int entered_ = 0;
    bool opened_ = false;
};

// Each walk is held on its worker while the loop goes on serving; its
// answer comes on a later turn.
TEST_F(CoreRPCTest, WalksRunOnAWorkerWhileTheLoopServes)
{
    start(Map{{"max_active_limit", 12}});
    const fs::path folder = dir.path() / "w";
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "f") << "abc";
    struct Case {
        std::string method;
        Value argument;
        Value expected;
    };
    const Case cases[] = {
        {"get_path_size", folder.string(), 3},
        {"glob", (folder / "f*").string(), List{(folder / "f").string()}},
        {"get_completion_paths", Map{{"completion_text", (folder / "i").string()}, {"show_hidden_files", false}},
         Map{{"completion_text", (folder / "i").string()},
             {"show_hidden_files", false},
             {"paths", List{(folder / "inner").string() + "/"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A fresh gate for each case, so its counts start at zero.
        WalkGate gate(loop);
        core->set_walk_limits(gate.limits());
        const auto& m = method(c.method);
        // Called without call(), so the loop is not driven until the answer is ready.
        Pending<Value> result = m.call(CallContext::local(), bind_arguments(c.method, m.params, {c.argument}, {}));
        // Blocks the test thread until the worker has reached the hook.
        gate.wait_entered();
        // While the walk is held, running the loop does not finish it, and another method still
        // answers at once, which shows the loop is not blocked.
        loop.run_ready();
        EXPECT_FALSE(result.is_ready());
        EXPECT_EQ(call("get_config_value", {"max_active_limit"}), Value(12));
        EXPECT_FALSE(result.is_ready());

        gate.open();
        // run_until answers true once the walk's answer has come back on the loop.
        ASSERT_TRUE(loop.run_until([&] { return result.is_ready(); }));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result.value(), c.expected);
    }
}

// However many walks clients ask for, they wait in a lane of their own:
// the workers that save state and add torrents stay free, and a session
// gets only its share of the lane.
TEST_F(CoreRPCTest, WalksWaitInALaneOfTheirOwn)
{
    start();
    WalkGate gate(loop);
    core->set_walk_limits(gate.limits());
    const CallContext alice{2, "alice", AUTH_LEVEL_NORMAL};
    const CallContext bob{3, "bob", AUTH_LEVEL_NORMAL};
    const auto& size = method("get_path_size");
    const fs::path empty = dir.path() / "empty";
    fs::create_directory(empty);
    const auto walk = [&](const CallContext& caller) {
        return size.call(caller, bind_arguments("get_path_size", size.params, {empty.string()}, {}));
    };

    std::vector<Pending<Value>> walks;
    // This fills alice's share. WALK_THREADS of these walks reach the gate, and the rest wait in
    // the lane.
    for (std::size_t i = 0; i < MAX_WALKS_PER_SESSION; ++i) walks.push_back(walk(alice));
    try {
        // One walk more from alice is refused at once with an OstrelError, before any pending
        // answer is made.
        walk(alice);
        ADD_FAILURE() << "a walk beyond the session's share was taken";
    } catch (const OstrelError& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("Too many file-system walks of this session are waiting or running (at most {}); ask "
                              "again once they have answered.",
                              MAX_WALKS_PER_SESSION));
    }
    // Bob's walk is taken although alice's share is full, because the share is counted per
    // session; it waits for a free walk thread.
    Pending<Value> bobs = walk(bob);
    gate.wait_entered(static_cast<int>(WALK_THREADS));

    // The daemon's own work goes to the loop's workers, which no walk holds.
    Pending<int> own = loop.defer_to_thread([] { return 1; });
    // A task on the loop's own workers finishes while every walk thread is held, and no further
    // walk reaches the gate meanwhile.
    ASSERT_TRUE(loop.run_until([&] { return own.is_ready(); }));
    EXPECT_EQ(gate.entered(), static_cast<int>(WALK_THREADS));

    // The walks of a session that has gone are dropped unless running.
    core->eventmanager().emit(ClientDisconnectedEvent(alice.session_id));
    loop.run_ready();
    for (std::size_t i = 0; i < walks.size(); ++i) {
        // Alice's waiting walks, from index WALK_THREADS on, are ready at once, while her running
        // walks stay pending.
        EXPECT_EQ(walks[i].is_ready(), i >= WALK_THREADS) << i;
        walks[i].ignore_failure();
    }
    // Bob's waiting walk is untouched by alice's disconnect.
    EXPECT_FALSE(bobs.is_ready());

    gate.open();
    // After the gate opens, alice's running walks answer 0 for the empty folder, and then bob's
    // queued walk runs and answers 0 too.
    for (std::size_t i = 0; i < WALK_THREADS; ++i) {
        ASSERT_TRUE(loop.run_until([&] { return walks[i].is_ready(); }));
        EXPECT_EQ(walks[i].value(), Value(0));
    }
    ASSERT_TRUE(loop.run_until([&] { return bobs.is_ready(); }));
    EXPECT_EQ(bobs.value(), Value(0));
}

TEST_F(CoreRPCTest, CompletionPathsListTheTypedFolder)
{
    start();
    fs::create_directories(dir.path() / "music");
    fs::create_directories(dir.path() / "movies");
    fs::create_directories(dir.path() / "other");
    const Map answer = call("get_completion_paths",
                            {Map{{"completion_text", (dir.path() / "m").string()}, {"show_hidden_files", false}}})
                           .as_map();
    // Only folders starting with 'm' are listed, in name order, each with a trailing slash;
    // 'other' is left out.
    EXPECT_EQ(answer.at("paths"),
              Value(List{(dir.path() / "movies").string() + "/", (dir.path() / "music").string() + "/"}));
}

}  // namespace
}  // namespace ostrel::core
