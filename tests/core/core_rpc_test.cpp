// The "core" RPC object's methods, called through their table as the RPC
// server calls them, on a Core with a real engine session.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

class CoreRPCTest : public test_engine::EngineFixture {
protected:
    MethodTable methods;
    List events;
    std::shared_ptr<const EventHandler> recorder;

    // Builds the Core, starts its preferences and records the events a
    // client would be sent.
    void start(const Map& overrides = {}, std::vector<std::string> read_only = {})
    {
        make_core(overrides, {}, {}, std::move(read_only));
        start_preferences();
        methods = core->exported_methods();
        recorder = make_event_handler("recorder", [this](const List& args) { events.push_back(Value(List(args))); });
        for (const char* event : {"ConfigValueChangedEvent", "SessionPausedEvent", "SessionResumedEvent"})
            core->eventmanager().register_event_handler(event, recorder);
    }

    const ExportedMethod& method(const std::string& name)
    {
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
        Pending<Value> result = m.call(caller, bind_arguments(name, m.params, args, kwargs));
        // Work handed to a worker thread (network) comes back to the loop.
        loop.run_until([&] { return result.is_ready(); });
        // Then what the call scheduled for later turns (config changes).
        loop.run_ready();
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
    EXPECT_EQ(whole.as_map(), core->config().config());

    EXPECT_EQ(call("get_config_value", {"max_active_limit"}), Value(12));
    EXPECT_TRUE(call("get_config_value", {"no_such_key"}).is_none());
    EXPECT_EQ(call("get_config_values", List{Value(List{"max_active_limit", "no_such_key", "dht"})}),
              Value(Map{{"max_active_limit", 12}, {"no_such_key", Value()}, {"dht", false}}));
    EXPECT_THROW(call("get_config_value", {5}), std::invalid_argument);
    EXPECT_THROW(call("get_config_values", {"max_active_limit"}), std::invalid_argument);
}

TEST_F(CoreRPCTest, SetConfigStoresAppliesAndBroadcastsEachKey)
{
    start();
    call("set_config", {Map{{"max_connections_global", 77}, {"dht", false}, {"max_upload_slots_global", 5}}});
    EXPECT_EQ(core->config().get_item("max_connections_global"), Value(77));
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
    call("set_config", {Map{{"max_connections_global", 3}, {"max_active_limit", 4}, {"dht", true}}});
    EXPECT_EQ(core->config().get_item("max_connections_global"), before);
    EXPECT_EQ(core->config().get_item("dht"), Value(false));
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(4));
    EXPECT_EQ(events, (List{List{"max_active_limit", 4}}));
}

TEST_F(CoreRPCTest, SetConfigStopsAtAValueThatCannotBeConverted)
{
    start();
    EXPECT_THROW(call("set_config", {Map{{"max_active_limit", 6}, {"max_active_seeding", "many"}, {"dht", true}}}),
                 std::invalid_argument);
    EXPECT_EQ(core->config().get_item("max_active_limit"), Value(6)) << "keys before the bad one stay stored";
    EXPECT_NE(core->config().get_item("max_active_seeding"), Value("many"));
    EXPECT_EQ(core->config().get_item("dht"), Value(false)) << "keys after it are not reached";
    EXPECT_THROW(call("set_config", List{Value(List{"dht", true})}), std::invalid_argument);
}

TEST_F(CoreRPCTest, SessionStatusByKeys)
{
    start();
    const Map whole = call("get_session_status", List{Value(List{})}).as_map();
    EXPECT_TRUE(whole.contains("upload_rate"));
    EXPECT_EQ(call("get_session_status", {Value()}).as_map().size(), whole.size()) << "none means every key";
    EXPECT_EQ(call("get_session_status", List{Value(List{"upload_rate", "total_upload", "no_such_key"})}),
              Value(Map{{"upload_rate", whole.at("upload_rate")}, {"total_upload", whole.at("net.sent_bytes")}}));
    EXPECT_THROW(call("get_session_status", {"upload_rate"}), std::invalid_argument);
}

TEST_F(CoreRPCTest, SessionPausesAndResumesOnce)
{
    start();
    EXPECT_EQ(call("is_session_paused"), Value(false));
    call("pause_session");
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
    EXPECT_GT(port.as_int(), 0);
    EXPECT_EQ(port.as_int(), core->session().listen_port());

    struct Case {
        int type;
        const char* hostname;
        int port;
    };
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
    for (const char* name : {"a1.txt", "b2.txt", "c10.txt", ".hidden.txt", "sub/d.txt"}) std::ofstream(root / name) << "x";
    const std::string base = root.string() + "/";
    struct Case {
        std::string pattern;
        std::set<std::string> expected;
    };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::set<std::string> found;
        const Value paths = call("glob", {base + c.pattern});
        for (const auto& path : paths.as_list())
            found.insert(path.as_string().substr(base.size()));
        EXPECT_EQ(found, c.expected);
    }
}

TEST_F(CoreRPCTest, SizesAndFreeSpace)
{
    start(Map{{"download_location", dir.path().string()}});
    std::ofstream(dir.path() / "five") << "12345";
    EXPECT_EQ(call("get_path_size", {(dir.path() / "five").string()}), Value(5));
    EXPECT_EQ(call("get_path_size", {(dir.path() / "none").string()}), Value(-1));

    EXPECT_GT(call("get_free_space").as_int(), 0) << "the download location by default";
    EXPECT_GT(call("get_free_space", {dir.path().string()}).as_int(), 0);
    EXPECT_EQ(call("get_free_space", {(dir.path() / "none").string()}), Value(-1));
    EXPECT_EQ(call("get_free_space", {""}), Value(-1));
}

TEST_F(CoreRPCTest, EngineFactsAndExternalAddress)
{
    start();
    EXPECT_FALSE(call("get_libtorrent_version").as_string().empty());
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
        core->set_service_endpoints(ServiceEndpoints{{}, {}, server.url()});
        EXPECT_EQ(call("test_listen_port"), c.expected);
        EXPECT_EQ(server.targets(), std::vector<std::string>{"/test_port.php?port=" + port});
        EXPECT_EQ(logs.count(log::WARNING, "Error testing listen port: "), c.warned ? 1u : 0u);
    }
}

TEST_F(CoreRPCTest, AccountsAreManagedByAdministrators)
{
    start();
    component::start({"AuthManager"});
    loop.run_ready();
    EXPECT_EQ(call("create_account", {"alice", "pw", "NORMAL"}), Value(true));
    auto names = [&] {
        std::set<std::string> out;
        const Value accounts = call("get_known_accounts");
        for (const auto& account : accounts.as_list())
            out.insert(account.as_map().at("username").as_string());
        return out;
    };
    EXPECT_TRUE(names().contains("alice"));
    EXPECT_EQ(call("update_account", {"alice", "pw2", "READONLY"}), Value(true));
    EXPECT_EQ(core->authmanager().authorize("alice", "pw2"), AUTH_LEVEL_READONLY);
    EXPECT_THROW(call("create_account", {"alice", "pw", "NORMAL"}), AuthManagerError);
    EXPECT_EQ(call("remove_account", {"alice"}), Value(true));
    EXPECT_FALSE(names().contains("alice"));

    // Only the level tables may be read before logging in.
    for (const auto& m : methods) {
        const bool account_method = m.name.find("account") != std::string::npos;
        if (m.name == "get_auth_levels_mappings")
            EXPECT_EQ(m.auth_level, AUTH_LEVEL_NONE);
        else
            EXPECT_EQ(m.auth_level, account_method ? AUTH_LEVEL_ADMIN : AUTH_LEVEL_DEFAULT) << m.name;
    }
    const List mappings = call("get_auth_levels_mappings").as_list();
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[0].as_map().at("ADMIN"), Value(AUTH_LEVEL_ADMIN));
    EXPECT_EQ(mappings[1].as_map().at(Value(AUTH_LEVEL_ADMIN)), Value("ADMIN"));
}

TEST_F(CoreRPCTest, CompletionPathsListTheTypedFolder)
{
    start();
    fs::create_directories(dir.path() / "music");
    fs::create_directories(dir.path() / "movies");
    fs::create_directories(dir.path() / "other");
    const Map answer =
        call("get_completion_paths",
             {Map{{"completion_text", (dir.path() / "m").string()}, {"show_hidden_files", false}}})
            .as_map();
    EXPECT_EQ(answer.at("paths"),
              Value(List{(dir.path() / "movies").string() + "/", (dir.path() / "music").string() + "/"}));
}

}  // namespace
}  // namespace ostrel::core
