/*
 * Tests for the engine core: peer identity strings, how engine settings are applied, how
 * session.state is loaded, saved and recovered, command-line interfaces, the statistics cache and
 * its rates, external IP events, the release check and the weekly statistics sender. Each test
 * builds a Core in a fresh config folder through the CoreTest fixture, which clears the service
 * endpoints so no real host is reached. Timers and callbacks run only when the test drives `loop`
 * with run_ready, advance or run_until. Release and statistics tests point the endpoints at a
 * loopback HTTP server and inspect the request targets it records.
 */
#include "ostrel/core/core.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/version.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/wire/event.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

// The answer the release and statistics services give to every request.
test::ScriptedReply answer(int status, std::string_view body)
{
    // Builds the reply with the given status, the reason phrase "Answer", no extra headers and the
    // body unchanged; each LoopbackHTTPServer below is built from one of these.
    return test::http_response(status, "Answer", {}, body);
}

// Shared fixture: each test gets its own config folder `dir` and an event `loop` from
// EngineFixture, and fills `core` through make_core.
class CoreTest : public test_engine::EngineFixture {
protected:
    // The release and statistics services stay unset whatever the
    // environment says.
    Core& make_core(const Map& overrides = {}, std::string listen = {}, std::string outgoing = {})
    {
        EngineFixture::make_core(overrides, std::move(listen), std::move(outgoing));
        // Clearing the endpoints after the core exists means a test reaches a server only if it
        // sets one itself with set_service_endpoints.
        core->set_service_endpoints({});
        return *core;
    }
    void start(const char* component)
    {
        component::start({component});
        // Starting a component only queues work; running the ready tasks makes its start-up
        // effects visible before the next assertion.
        loop.run_ready();
    }

    fs::path state_file() const { return dir.path() / "session.state"; }
    // session.state as a run that had `active_limit` set would leave it.
    static std::string state_with_active_limit(int active_limit)
    {
        // The state deliberately turns DHT on and sets a listen address, so the startup test can
        // check that the core ignores both until preferences are applied.
        lt::session_params params;
        params.settings.set_int(lt::settings_pack::active_limit, active_limit);
        params.settings.set_bool(lt::settings_pack::enable_dht, true);
        params.settings.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:6881");
        // The buffer holds the session params in the engine's own serialized form, the same form
        // the core reads back from session.state.
        const auto buffer = lt::write_session_params_buf(params);
        return std::string(buffer.begin(), buffer.end());
    }
    // Truncates any existing file, so a case can replace damaged content in place.
    static void write_file(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }
};

// ----- identity and engine session ------------------------------------------

TEST(PeerFingerprint, CarriesTheVersionAndItsReleaseKind)
{
    // The fingerprint is "-OX", three version characters, then a kind letter: s release, D dev, r
    // candidate, b beta, a alpha. A dev marker wins over rc ("2.0.0rc1.dev3" gives D), "10"
    // becomes the single character A, and a missing part counts as 0 ("10.2" gives A20).
    const std::pair<const char*, const char*> cases[] = {
        {"2.2.0", "-OX220s-"},   {"2.2.0.dev5", "-OX220D-"},    {"2.2.0rc1", "-OX220r-"}, {"2.2.0b2", "-OX220b-"},
        {"2.2.0a1", "-OX220a-"}, {"2.0.0rc1.dev3", "-OX200D-"}, {"10.2", "-OXA20s-"},     {"2.1.1-dev", "-OX211D-"},
    };
    for (const auto& [version, fingerprint] : cases) EXPECT_EQ(peer_fingerprint(version), fingerprint) << version;
    // The user agent pairs the client version with the libtorrent version compiled in.
    EXPECT_EQ(user_agent("2.2.0"), std::string("Ostrel/2.2.0 libtorrent/") + LIBTORRENT_VERSION);
}

TEST(ServiceUrl, HostsAreReachedOverHttps)
{
    EXPECT_EQ(service_url("releases.example", "/pub/ostrel/version-2.0"),
              "https://releases.example/pub/ostrel/version-2.0");
    // A bare host gets the https scheme; a value that already carries a scheme is kept, and its
    // trailing slash joins the path's leading slash only once.
    EXPECT_EQ(service_url("http://127.0.0.1:8080/", "/x"), "http://127.0.0.1:8080/x");
}

TEST_F(CoreTest, SessionStartsWithItsIdentityAndQuiet)
{
    // A previous run left DHT on and a listen address in the state; until
    // the preferences are applied the engine neither listens nor reaches out.
    write_file(state_file(), state_with_active_limit(7));
    write_core_conf(test::quiet_core_conf(Map{{"dht", true}, {"upnp", true}, {"natpmp", true}, {"lsd", true}}));
    // Built directly rather than through make_core, since only the session settings are inspected
    // and no service is contacted.
    core = std::make_unique<Core>();
    const lt::settings_pack settings = core->session().get_settings();
    EXPECT_EQ(settings.get_str(lt::settings_pack::user_agent), user_agent(get_version()));
    EXPECT_EQ(settings.get_str(lt::settings_pack::peer_fingerprint), peer_fingerprint(get_version()));
    EXPECT_TRUE(settings.get_bool(lt::setting_by_name("ignore_resume_timestamps")));
    EXPECT_EQ(settings.get_str(lt::settings_pack::listen_interfaces), "");
    for (const auto name : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
                            lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp})
        EXPECT_FALSE(settings.get_bool(name)) << lt::name_for_setting(name);
    // Only the networking keys are overridden; other values such as active_limit still come from
    // session.state.
    EXPECT_EQ(settings.get_int(lt::settings_pack::active_limit), 7) << "the rest of the state is loaded";
    EXPECT_FALSE(core->has_peer_exchange());

    // Every manager of this stage is registered.
    for (const char* name : {"Core", "EventManager", "PreferencesManager", "AlertManager", "AuthManager"})
        EXPECT_TRUE(component_registry().contains(name)) << name;
}

TEST_F(CoreTest, ApplySessionSettingsIsAllOrNothing)
{
    test::LogCapture logs;
    make_core();
    const int before = engine_int("active_limit");
    // A wrong type on any key (user_agent given an int) rejects the whole batch, so the valid
    // active_limit change in the same map is not applied either.
    EXPECT_THROW(core->apply_session_settings(Map{{"active_limit", before + 1}, {"user_agent", 3}}),
                 std::invalid_argument);
    EXPECT_THROW(core->apply_session_setting("enable_dht", "yes"), std::invalid_argument);
    EXPECT_EQ(engine_int("active_limit"), before);

    // Unknown names are warned about and skipped while the rest is applied; prefer_rc4 given as 0
    // is accepted as false.
    core->apply_session_settings(Map{{"no_such_setting", 1}, {"active_limit", before + 2}, {"prefer_rc4", 0}});
    EXPECT_EQ(engine_int("active_limit"), before + 2);
    EXPECT_FALSE(core->session().get_settings().get_bool(lt::settings_pack::prefer_rc4));
    EXPECT_EQ(logs.count(log::WARNING, "Unknown engine setting no_such_setting"), 1u);
}

// ----- session.state --------------------------------------------------------

TEST_F(CoreTest, SessionStateIsReadFromTheFileThenItsBackup)
{
    // What the engine falls back to when neither the file nor its backup can be read.
    const int engine_default = lt::default_settings().get_int(lt::settings_pack::active_limit);
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> backup;
        int active_limit;
        std::size_t warnings;
    };
    // "le" is a well-formed but empty list, so it parses yet is not a dictionary; "d3:" is a
    // truncated dictionary. Each failed read adds one warning, so two damaged files give two.
    const Case cases[] = {
        {"both valid", state_with_active_limit(11), state_with_active_limit(22), 11, 0},
        {"damaged file", std::string("garbage"), state_with_active_limit(22), 22, 1},
        {"not a dictionary", std::string("le"), state_with_active_limit(22), 22, 1},
        {"missing file", std::nullopt, state_with_active_limit(22), 22, 1},
        {"both damaged", std::string("x"), std::string("d3:"), engine_default, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_config_dir(dir.path().string()));
        // Leftovers from the previous case are removed; fs::remove returns false rather than
        // throwing when the file does not exist.
        fs::remove(state_file());
        fs::remove(dir.path() / "session.state.bak");
        if (c.file) write_file(state_file(), *c.file);
        if (c.backup) write_file(dir.path() / "session.state.bak", *c.backup);
        test::LogCapture logs;
        make_core();
        EXPECT_EQ(engine_int("active_limit"), c.active_limit);
        EXPECT_EQ(logs.count(log::WARNING, "Unable to load "), c.warnings);
        // The DEBUG line naming the .bak path appears exactly when the main file failed and the
        // backup was tried.
        EXPECT_EQ(logs.count(log::DEBUG, "for load: " + (dir.path() / "session.state.bak").string()),
                  c.warnings > 0 ? 1u : 0u)
            << "the backup is read only when the file fails";
        // Destroying the core between cases lets the next make_core load state from scratch.
        core.reset();
    }
}

// Recovery from the backup leaves a good backup behind, so a second damage
// still finds the last good state instead of the engine's defaults.
TEST_F(CoreTest, ASecondDamageStillFindsTheLastGoodState)
{
    const fs::path backup = dir.path() / "session.state.bak";
    write_file(state_file(), "garbage");
    write_file(backup, state_with_active_limit(22));
    make_core();
    // The damaged file was unreadable, so 22 came from the backup, and the file is then rewritten
    // from it.
    EXPECT_EQ(engine_int("active_limit"), 22);
    EXPECT_EQ(read_whole_file(state_file()), read_whole_file(backup)) << "the file is whole again";
    core->apply_session_setting("active_limit", 33);
    // Stopping saves 33 to session.state and first copies the current file, holding 22, into the
    // backup.
    core->stop();
    core.reset();

    write_file(state_file(), "garbage again");
    ASSERT_TRUE(set_config_dir(dir.path().string()));
    make_core();
    // The file with 33 is damaged now, so the backup's 22 is what survives, not the engine
    // default.
    EXPECT_EQ(engine_int("active_limit"), 22);

    std::set<std::string> damaged;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("session.state.damaged-"))
            damaged.insert(read_whole_file(entry.path()));
    // Each damaged file is set aside under a session.state.damaged- name, so both bad contents are
    // kept for inspection.
    EXPECT_EQ(damaged, (std::set<std::string>{"garbage", "garbage again"}));
}

TEST_F(CoreTest, StopSavesTheStatePrivatelyWithABackup)
{
    make_core();
    core->apply_session_setting("active_limit", 33);
    core->stop();
    // The saved state is readable only by its owner.
    EXPECT_EQ(test::file_mode(state_file()), 0600u);
    // The save goes through session.state.tmp, which must not remain once it has replaced the
    // file.
    EXPECT_FALSE(fs::exists(dir.path() / "session.state.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "session.state.bak")) << "nothing to back up the first time";
    const std::string first = read_whole_file(state_file());
    EXPECT_EQ(lt::read_session_params(first).settings.get_int(lt::settings_pack::active_limit), 33);

    core->apply_session_setting("active_limit", 44);
    core->save_session_state();
    // The second save first copies the previous file to the backup, so .bak holds the state with
    // 33.
    EXPECT_EQ(read_whole_file(dir.path() / "session.state.bak"), first);
    EXPECT_EQ(lt::read_session_params(read_whole_file(state_file())).settings.get_int(lt::settings_pack::active_limit),
              44);

    core.reset();
    ASSERT_TRUE(set_config_dir(dir.path().string()));
    make_core();
    EXPECT_EQ(engine_int("active_limit"), 44) << "the next run starts from the saved state";
}

TEST_F(CoreTest, FailedSavesKeepThePreviousState)
{
    make_core();
    core->apply_session_setting("active_limit", 55);
    core->save_session_state();
    const std::string saved = read_whole_file(state_file());
    // The in-memory value moves to 66, so a failed save would show up as the file changing away
    // from 55.
    core->apply_session_setting("active_limit", 66);

    struct Case {
        const char* name;
        fs::path obstacle;
        const char* error;
    };
    // A blocked .tmp stops the new state from being written; a blocked .bak stops the old one from
    // being copied; either way the save is abandoned with one error.
    const Case cases[] = {
        {"write fails", dir.path() / "session.state.tmp", "Unable to save session.state"},
        {"backup fails", dir.path() / "session.state.bak", "Unable to backup "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder that is not empty cannot be replaced or unlinked.
        fs::create_directories(c.obstacle / "blocker");
        test::LogCapture logs;
        core->save_session_state();
        EXPECT_EQ(logs.count(log::ERROR, c.error), 1u);
        EXPECT_EQ(read_whole_file(state_file()), saved);
        // Removing the obstacle lets the next case start from a working save.
        fs::remove_all(c.obstacle);
    }
}

// ----- command-line interfaces ----------------------------------------------

TEST_F(CoreTest, CommandLineInterfacesLastOnlyWhileRunning)
{
    make_core(Map{{"listen_interface", "192.0.2.1"}, {"outgoing_interface", "eth9"}}, "127.0.0.1", "lo");
    EXPECT_EQ(core->config().get_item("listen_interface"), Value("127.0.0.1"));
    EXPECT_EQ(core->config().get_item("outgoing_interface"), Value("lo"));
    loop.advance(Duration(6));
    // After the config's autosave interval the file on disk holds the command-line value too.
    EXPECT_EQ(Config("core.conf", {}, dir.path())["listen_interface"], Value("127.0.0.1"));

    // Stopping writes the configured values back, so the command-line choice does not outlive the
    // run.
    core->stop();
    const Config saved("core.conf", {}, dir.path());
    EXPECT_EQ(saved["listen_interface"], Value("192.0.2.1"));
    EXPECT_EQ(saved["outgoing_interface"], Value("eth9"));
}

TEST_F(CoreTest, InvalidCommandLineInterfacesAreRefused)
{
    test::LogCapture logs;
    // Invalid command-line values are logged and dropped: the listen address keeps its configured
    // value and the outgoing one keeps its default empty string.
    make_core(Map{{"listen_interface", "192.0.2.1"}}, "no such interface", "not-an-interface-0");
    EXPECT_EQ(core->config().get_item("listen_interface"), Value("192.0.2.1"));
    EXPECT_EQ(core->config().get_item("outgoing_interface"), Value(""));
    EXPECT_EQ(
        logs.count(log::ERROR, "Invalid listen interface (must be IP Address or Interface Name): no such interface"),
        1u);
    EXPECT_EQ(
        logs.count(log::ERROR, "Invalid outgoing interface (must be IP Address or Interface Name): not-an-interface-0"),
        1u);
}

// ----- statistics -----------------------------------------------------------

class SessionStatusTest : public CoreTest {
protected:
    // One zeroed slot per engine counter, indexed as the engine numbers its metrics;
    // update_session_stats takes the whole vector.
    std::vector<std::int64_t> counters = std::vector<std::int64_t>(lt::counters::num_counters);
    void set_metric(const char* name, std::int64_t value)
    {
        const int index = lt::find_metric_idx(name);
        // ASSERT ends only this helper, not the test, when the metric name is unknown to the
        // engine.
        ASSERT_GE(index, 0) << name;
        counters[static_cast<std::size_t>(index)] = value;
    }
};

TEST_F(SessionStatusTest, CacheHoldsEveryMetricRateAndRatioFromTheStart)
{
    make_core();
    const Map status = core->get_session_status();
    // The two extra keys are write_hit_ratio and read_hit_ratio.
    EXPECT_EQ(status.size(), lt::session_stats_metrics().size() + SESSION_RATES_MAPPING.size() + 2);
    for (const auto& metric : lt::session_stats_metrics()) EXPECT_EQ(status.at(Value(metric.name)), Value(0));
    for (const auto& rate : SESSION_RATES_MAPPING) EXPECT_EQ(status.at(Value(rate.key)), Value(0.0));
    EXPECT_EQ(status.at("write_hit_ratio"), Value(0.0));
    EXPECT_EQ(status.at("read_hit_ratio"), Value(0.0));
}

TEST_F(SessionStatusTest, StatisticsFillTheCacheWithHitRatios)
{
    make_core();
    set_metric("net.sent_bytes", 4096);
    set_metric("disk.num_blocks_written", 10);
    set_metric("disk.num_write_ops", 4);
    core->update_session_stats(counters);
    const Map status = core->get_session_status();
    EXPECT_EQ(status.at("net.sent_bytes"), Value(4096));
    // The ratio is one minus operations over blocks: 1 - 4/10 = 0.6.
    EXPECT_DOUBLE_EQ(status.at("write_hit_ratio").as_float(), 0.6);
    // With no blocks read the ratio stays 0.0 instead of dividing by zero.
    EXPECT_EQ(status.at("read_hit_ratio"), Value(0.0)) << "no block read";
}

TEST_F(SessionStatusTest, RatesAreBytesPerSecondOverTwoSeconds)
{
    make_core();
    // start() begins the periodic rate update that the advances below drive.
    core->start();
    set_metric("net.recv_payload_bytes", 2 * 1024 * 1024);
    set_metric("net.sent_bytes", 1000);
    core->update_session_stats(counters);
    loop.advance(Duration(1.9));
    // At 1.9 seconds the two-second period has not ended, so the rate is still 0.0.
    EXPECT_EQ(core->get_session_status({"payload_download_rate"}).at("payload_download_rate"), Value(0.0));
    loop.advance(Duration(0.1));
    // The byte count is divided by the two-second period: 2 MiB / 2 = 1048576 bytes per second,
    // and 1000 sent bytes / 2 = 500.
    EXPECT_DOUBLE_EQ(core->get_session_status({"payload_download_rate"}).at("payload_download_rate").as_float(),
                     1048576.0);
    EXPECT_DOUBLE_EQ(core->get_session_status({"upload_rate"}).at("upload_rate").as_float(), 500.0);
    loop.advance(Duration(2));
    // Rates come from the change between updates; with the counters unchanged, the next period
    // gives 0.0.
    EXPECT_EQ(core->get_session_status({"payload_download_rate"}).at("payload_download_rate"), Value(0.0))
        << "nothing more arrived";
}

TEST_F(SessionStatusTest, LookupAnswersOlderKeysAndLeavesOutUnknownOnes)
{
    test::LogCapture logs;
    make_core();
    set_metric("net.sent_bytes", 777);
    core->update_session_stats(counters);
    const Map status = core->get_session_status({"upload_rate", "total_upload", "no_such_key"});
    // total_upload answers with the value of net.sent_bytes (777), and the unknown key is left out
    // of the result.
    EXPECT_EQ(status, (Map{{"upload_rate", 0.0}, {"total_upload", 777}}));
    EXPECT_EQ(logs.count(log::DEBUG, "Deprecated session status key total_upload, please use net.sent_bytes"), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "Session status key not valid: no_such_key"), 1u);
}

TEST_F(SessionStatusTest, EngineStatisticsReachTheCacheThroughTheAlertManager)
{
    make_core();
    start("AlertManager");
    start("Core");
    // A fresh engine already counts its unchoke slots.
    EXPECT_TRUE(loop.run_until(
        [&] { return core->get_session_status({"ses.num_unchoke_slots"}).at("ses.num_unchoke_slots").as_int() > 0; }));
    component::stop({"AlertManager"});
    // Waits until the AlertManager reports STOPPED before the test ends.
    loop.run_until([&] { return core->alertmanager().get_state() == Component::STOPPED; });
}

// ----- events and the release check -----------------------------------------

TEST_F(CoreTest, ExternalIPEventIsRemembered)
{
    make_core();
    EXPECT_EQ(core->external_ip(), "");
    // Emitting the event through the event manager is enough for the core to store the address.
    core->eventmanager().emit(ExternalIPEvent("203.0.113.7"));
    EXPECT_EQ(core->external_ip(), "203.0.113.7");
}

class ReleaseCheckTest : public CoreTest {
protected:
    List announced;
    // Records the first argument, the announced version, of each event the handler receives.
    EventHandlerPtr handler = make_event_handler("test", [this](const List& args) { announced.push_back(args.at(0)); });

    Value check(int status, const std::string& body)
    {
        // Each call gets its own server, so the targets it records belong to this check alone.
        test::LoopbackHTTPServer server(answer(status, body));
        core->set_service_endpoints(ServiceEndpoints{server.url(), {}, {}});
        auto done = core->get_new_release();
        EXPECT_TRUE(loop.run_until([&] { return done.is_ready(); }));
        // Exactly one request is made, to the release file path.
        EXPECT_EQ(server.targets(), std::vector<std::string>{std::string(RELEASE_FILE_PATH)});
        return Value(core->new_release());
    }
};

TEST_F(ReleaseCheckTest, OnlyANewerReleaseIsAnnounced)
{
    make_core();
    core->eventmanager().register_event_handler("NewVersionAvailableEvent", handler);
    struct Case {
        std::string body;
        List announced;
    };
    // An equal or older version is not announced; surrounding spaces and a CRLF are trimmed before
    // comparing.
    const Case cases[] = {
        {get_version() + "\n", {}},
        {"0.0.1", {}},
        {"  99.0.0\r\n", {"99.0.0"}},
    };
    for (const auto& c : cases) {
        announced.clear();
        check(200, c.body);
        EXPECT_EQ(announced, c.announced) << c.body;
    }
    EXPECT_EQ(core->new_release(), "99.0.0");
    // check_new_release returns the stored release while it is newer than the running version and
    // false once it no longer is.
    EXPECT_EQ(core->check_new_release(), Value("99.0.0"));
    core->set_new_release(get_version());
    EXPECT_EQ(core->check_new_release(), Value(false));
}

TEST_F(ReleaseCheckTest, FailuresAreOnlyLogged)
{
    test::LogCapture logs;
    make_core();
    core->eventmanager().register_event_handler("NewVersionAvailableEvent", handler);
    // A 404 is treated as a failure, so the body "99.0.0" is neither stored nor announced.
    check(404, "99.0.0");
    EXPECT_EQ(core->new_release(), "");
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(logs.count(log::DEBUG, "Unable to get release info from website: "), 1u);

    core->set_service_endpoints({});
    auto done = core->get_new_release();
    // Without a release server the returned result is ready at once and nothing is requested.
    EXPECT_TRUE(done.is_ready()) << "no server, nothing fetched";
    EXPECT_EQ(logs.count(log::DEBUG, "No release server is set"), 1u);
}

// ----- statistics sender ----------------------------------------------------

class StatisticsSenderTest : public CoreTest {
protected:
    static double now()
    {
        // Wall-clock seconds since the epoch as a double, the same unit the tests compare
        // info_sent with.
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

TEST_F(StatisticsSenderTest, SendsOnceAWeekAndRemembersWhen)
{
    test::LoopbackHTTPServer server(answer(200, "ok"));
    // The plugin names are joined with ':' and form-encoded, so ':' becomes %3A and the space
    // becomes '+'.
    make_core(Map{{"send_info", true}, {"enabled_plugins", List{"Label", "Blocklist Plus"}}});
    core->set_service_endpoints(ServiceEndpoints{{}, server.url(), {}});
    const double before = now();
    start("PreferencesManager");
    // Starting the PreferencesManager triggers the send; info_sent turns positive only after it
    // succeeds.
    ASSERT_TRUE(loop.run_until([&] { return core->config().get_item("info_sent").as_float() > 0; }));

    ASSERT_EQ(server.targets().size(), 1u);
    const std::string target = server.targets().front();
    EXPECT_TRUE(target.starts_with("/stats_get.php?processor=")) << target;
    for (const char* field : {"&cxx=", "&ostrel=", "&os="}) EXPECT_NE(target.find(field), std::string::npos) << target;
    EXPECT_TRUE(target.ends_with("&plugins=Label%3ABlocklist+Plus")) << target;
    // The stored send time falls between the test's start and now.
    EXPECT_GE(core->config().get_item("info_sent").as_float(), before);
    EXPECT_LE(core->config().get_item("info_sent").as_float(), now());
}

TEST_F(StatisticsSenderTest, NothingIsSentTooSoonOrWithoutAServer)
{
    test::LogCapture logs;
    // A send time one day old is under seven days, so this start sends nothing.
    make_core(Map{{"send_info", true}, {"info_sent", now() - 86400}});
    core->set_service_endpoints(ServiceEndpoints{{}, "http://127.0.0.1:9", {}});
    start("PreferencesManager");
    EXPECT_EQ(logs.count(log::DEBUG, "Anonymous stats were sent less than seven days ago"), 1u);

    core->set_service_endpoints({});
    // Clearing info_sent and switching send_info off and on again makes the sender try once more,
    // now without a server.
    core->config()["info_sent"] = 0.0;
    core->config()["send_info"] = false;
    loop.run_ready();
    core->config()["send_info"] = true;
    loop.run_ready();
    EXPECT_EQ(logs.count(log::DEBUG, "No statistics server is set"), 1u);
    // The count covers every "Sending" line logged since the capture began, not only those after
    // the endpoints were cleared.
    EXPECT_EQ(logs.count(log::DEBUG, "Sending anonymous stats.."), 3u);
}

TEST_F(StatisticsSenderTest, NetworkErrorsKeepTheLastSendTime)
{
    test::LogCapture logs;
    const test::HeldPort closed;
    make_core(Map{{"send_info", true}});
    // The URL points at the port held by `closed`, so the request ends in a network error.
    core->set_service_endpoints(ServiceEndpoints{{}, test::http_url(closed.port()), {}});
    start("PreferencesManager");
    ASSERT_TRUE(
        loop.run_until([&] { return logs.count(log::DEBUG, "Network error while trying to send info: ") == 1; }));
    // After a failed send, info_sent keeps its earlier value of 0.0 and is not set to the time of
    // the attempt.
    EXPECT_EQ(core->config().get_item("info_sent"), Value(0.0));
}

}  // namespace
}  // namespace ostrel::core
