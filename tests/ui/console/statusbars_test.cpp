/*
 * Tests the console's two status bars: the builders that turn connection details, session figures
 * and daemon limits into colour-markup strings, and the StatusBars component that asks a scripted
 * daemon for data and rebuilds both bars from the answers. The component tests run on a virtual
 * loop. update() sends its requests, the fixture resolves or rejects the pending results by hand,
 * and then runs the ready callbacks so the rebuilt bars can be read. Only core.get_config is
 * answered at once, from a map the test loads. Every other call stays pending until the test
 * settles it, which lets each test choose the order in which answers arrive.
 */
#include "ostrel/ui/console/statusbars.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

// --- the texts --------------------------------------------------------------

TEST(Topbar, ColoursTheConnectionByWhetherItIsTheLocalDefault)
{
    // An absent connection stands for "not connected"; expected is the exact markup, colour tags
    // included, so any change in colouring fails the case.
    struct Case {
        std::optional<ui::ConnectionInfo> connection;
        std::string expected;
    };
    // The version is passed as "9.8" rather than read from the build, so this prefix is fixed for
    // every case.
    const std::string head = "{!status!}Ostrel 9.8 Console - ";
    const Case cases[] = {
        {std::nullopt, head + "Not Connected"},
        {ui::ConnectionInfo{"127.0.0.1", 58846, "localclient"},
         head + "{!white,blue!}localclient{!white,blue,bold!}@{!white,blue!}127.0.0.1:{!white,blue!}58846{!status!}"},
        {ui::ConnectionInfo{"10.0.0.5", 58846, "localclient"},
         head + "{!white,blue!}localclient{!white,blue,bold!}@{!red,blue,bold!}10.0.0.5:{!white,blue!}58846{!status!}"},
        {ui::ConnectionInfo{"127.0.0.1", 58846, "alice"},
         head + "{!green,blue,bold!}alice{!white,blue,bold!}@{!white,blue!}127.0.0.1:{!white,blue!}58846{!status!}"},
        {ui::ConnectionInfo{"127.0.0.1", 12345, "localclient"},
         head + "{!white,blue!}localclient{!white,blue,bold!}@{!white,blue!}127.0.0.1:{!status!}12345{!status!}"},
    };
    // Each case is compared on the whole string, not on the plain text, because the colours are
    // what this test checks.
    for (const Case& c : cases) EXPECT_EQ(build_topbar("9.8", c.connection), c.expected);
}

TEST(Topbar, AUserNameHoldingMarkupIsShownAsItIs)
{
    // The name mixes a colour tag with a stray closing "!}", so it covers both a full tag and a
    // partial one.
    const std::string bar = build_topbar("9.8", ui::ConnectionInfo{"127.0.0.1", 58846, "x{!red!}y!}"});
    // plain_text strips only real markup; the name comes through literally, so its tags were
    // escaped rather than obeyed.
    EXPECT_EQ(plain_text(bar), "Ostrel 9.8 Console - x{!red!}y!}@127.0.0.1:58846");
    const std::string plain = build_topbar("9.8", ui::ConnectionInfo{"127.0.0.1", 58846, "xy"});
    // The same count of parsed colour segments as for a plain name shows the name's tags add no
    // segments of their own.
    EXPECT_EQ(parse_color_string(bar).size(), parse_color_string(plain).size());
}

// name becomes the suffix of the generated test name through the lambda at the end of the
// instantiation.
struct BottombarCase {
    const char* name;
    SessionFigures figures;
    DaemonLimits limits;
    std::string expected;
};

class BottombarTest : public ::testing::TestWithParam<BottombarCase> {};

TEST_P(BottombarTest, ShowsTheFiguresAndTheLimitsThatAreSet)
{
    // Compares the whole markup string, so both the text and the colour of each figure are
    // checked.
    EXPECT_EQ(build_bottombar(GetParam().figures, GetParam().limits), GetParam().expected);
}

// Builds DaemonLimits in field order; the cases use -1 for a limit that is not set and should stay
// hidden.
DaemonLimits limits(Value connections, Value download, Value upload, bool dht)
{
    return DaemonLimits{std::move(connections), std::move(download), std::move(upload), dht};
}

// The figures are traced from the cases in field order: connections, download rate, upload rate,
// DHT nodes and address. For example, 2048 bytes shows as "2.0 KiB" in magenta, and a nonzero
// upload shows in green. A limit of 0 is still shown as "(0 KiB/s)", since only -1 hides a limit.
// The DHT count appears only when the limits say the daemon runs DHT, and an empty address prints
// "n/a".
INSTANTIATE_TEST_SUITE_P(
    Bars, BottombarTest,
    ::testing::Values(
        BottombarCase{"IdleWithoutLimits",
                      {},
                      {},
                      "{!status!}C: {!white,blue!}0{!status!} D: {!white,blue!}0 B{!status!} U: {!white,blue!}0 "
                      "B{!status!} IP {!white,blue!}n/a{!status!}"},
        BottombarCase{"TransferringInTheActiveColours",
                      {3, 2048, 512, 0, "10.1.2.3"},
                      {},
                      "{!status!}C: {!white,blue!}3{!status!} D: {!magenta,blue,bold!}2.0 KiB{!status!} U: "
                      "{!green,blue,bold!}512 B{!status!} IP {!white,blue!}10.1.2.3{!status!}"},
        BottombarCase{"LimitsAboveMinusOneAreShown",
                      {},
                      limits(200, 100.5, 0, false),
                      "{!status!}C: {!white,blue!}0{!status!} (200) D: {!white,blue!}0 B{!status!} (100.5 KiB/s) U: "
                      "{!white,blue!}0 B{!status!} (0 KiB/s) IP {!white,blue!}n/a{!status!}"},
        BottombarCase{"DhtNodesWhenTheDaemonRunsDht",
                      {0, 0, 0, 17, ""},
                      limits(-1, -1.0, -1.0, true),
                      "{!status!}C: {!white,blue!}0{!status!} D: {!white,blue!}0 B{!status!} U: {!white,blue!}0 "
                      "B{!status!} DHT: {!white,blue!}17{!status!} IP {!white,blue!}n/a{!status!}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bottombar, AnAddressHoldingMarkupIsShownAsItIs)
{
    // The address carries markup and must reach the bar as text, not as a colour change.
    const std::string bar = build_bottombar({0, 0, 0, 0, "{!red!}1.2.3.4"}, {});
    EXPECT_EQ(plain_text(bar), "C: 0 D: 0 B U: 0 B IP {!red!}1.2.3.4");
}

// --- the component ----------------------------------------------------------

class StatusBarsTest : public ::testing::Test {
protected:
    // Returning nullopt leaves the call pending, so status and external-address requests wait for
    // the test to resolve or reject them.
    void SetUp() override
    {
        // The responder reads daemon_config when it is called, so a later load_config changes what
        // the next get_config returns.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_config") return Value(daemon_config);
            return std::nullopt;
        };
        client.start_standalone(daemon.factory());
    }

    // ASSERT inside a void helper only leaves the helper; the calling test still goes on after a
    // failed start_config.
    void load_config(Map values)
    {
        daemon_config = std::move(values);
        ASSERT_TRUE(config.start_config().has_value());
    }

    std::vector<test::ScriptedDaemon::Call> status_calls() const { return daemon.calls_to("core.get_session_status"); }
    // Resolves the newest status request and then runs the ready callbacks, because the bars are
    // rebuilt only in those callbacks.
    void answer_status(Map status)
    {
        ASSERT_FALSE(status_calls().empty());
        status_calls().back().result.resolve(Value(std::move(status)));
        vl.loop.run_ready();
    }

    // Members are built in this order; config needs client, and bars needs both config and client,
    // so reordering them would hand out unbuilt objects.
    test::VirtualLoop vl;
    test::ScriptedDaemon daemon;
    Map daemon_config;
    ui::Client client;
    ui::CoreConfig config{client};
    StatusBars bars{config, client};
};

TEST_F(StatusBarsTest, BeforeTheFirstAnswerTheBarsHoldTheVersionAndNoConnections)
{
    // With no answer yet, the topbar carries only the version and no connection part.
    EXPECT_EQ(bars.topbar(), "{!status!}Ostrel " + get_version() + " Console - ");
    // The bottombar starts with just the connection count; the other figures appear only after the
    // first answer.
    EXPECT_EQ(bars.bottombar(), "{!status!}C: 0");
}

TEST_F(StatusBarsTest, TheDhtNodeCountIsAskedOnlyWhenTheDaemonRunsDht)
{
    // The status keys the bars request; dht_keys adds the node count at the end.
    const List base_keys{"peer.num_peers_connected", "payload_upload_rate", "payload_download_rate"};
    List dht_keys = base_keys;
    dht_keys.emplace_back("dht.dht_nodes");
    for (const bool dht : {false, true}) {
        load_config(Map{{"dht", dht}});
        // Clearing the recorded calls lets the size checks count only the requests of this one
        // update.
        daemon.calls.clear();
        bars.update();
        ASSERT_EQ(status_calls().size(), 1u);
        EXPECT_EQ(Value(status_calls()[0].args), Value(List{dht ? dht_keys : base_keys})) << dht;
        // Every update also asks for the external address, whatever the DHT setting.
        EXPECT_EQ(daemon.calls_to("core.get_external_ip").size(), 1u);
    }
}

TEST_F(StatusBarsTest, TheAnswerRebuildsBothBarsAndTheAddressShowsAtTheNextRebuild)
{
    // The connection and upload limits set here reappear in parentheses in the expected bottombar.
    load_config(Map{{"dht", true}, {"max_connections_global", 200}, {"max_upload_speed", 50}});
    bars.update();
    answer_status(Map{{"peer.num_peers_connected", 3},
                      {"payload_upload_rate", 0.0},
                      {"payload_download_rate", 2048.0},
                      {"dht.dht_nodes", 17}});
    // A rate of 2048.0 becomes "2.0 KiB"; a rate of 0.0 becomes "0 B".
    EXPECT_EQ(bars.download(), "2.0 KiB");
    EXPECT_EQ(bars.upload(), "0 B");
    EXPECT_EQ(bars.topbar(), build_topbar(get_version(), client.connection_info()));
    EXPECT_EQ(bars.bottombar(),
              "{!status!}C: {!white,blue!}3{!status!} (200) D: {!magenta,blue,bold!}2.0 "
              "KiB{!status!} U: {!white,blue!}0 B{!status!} (50 KiB/s) DHT: "
              "{!white,blue!}17{!status!} IP {!white,blue!}n/a{!status!}");

    // The address is answered only after the status answer, so the rebuild has already run without
    // it.
    daemon.calls_to("core.get_external_ip").back().result.resolve(Value("10.9.8.7"));
    vl.loop.run_ready();
    // The address answer alone does not rebuild the bar; it still reads n/a.
    EXPECT_NE(bars.bottombar().find("n/a"), std::string::npos);
    bars.update();
    // This answer omits dht.dht_nodes, which is what the node-count check below relies on.
    answer_status(Map{{"peer.num_peers_connected", 3}, {"payload_upload_rate", 0.0}, {"payload_download_rate", 0.0}});
    // The address stored earlier shows up once a status answer triggers the rebuild.
    EXPECT_NE(bars.bottombar().find("IP {!white,blue!}10.9.8.7{!status!}"), std::string::npos);
    // Without the node count in the answer the last count stays.
    EXPECT_NE(bars.bottombar().find("DHT: {!white,blue!}17{!status!}"), std::string::npos);
}

TEST_F(StatusBarsTest, AFailedRequestKeepsTheBarsAndThePeriodicUpdatesGoOn)
{
    load_config(Map{});
    // Starting through the registry, rather than calling update(), also starts the periodic
    // updates; run_ready lets the start send the first request.
    component_registry().start(std::string(StatusBars::COMPONENT_NAME));
    vl.loop.run_ready();
    ASSERT_EQ(status_calls().size(), 1u);
    const std::string bottombar = bars.bottombar();
    // Both pending requests are rejected; a failure must leave the bars as they were and the
    // component still started.
    status_calls().back().result.reject(Failure(std::runtime_error("daemon gone")));
    daemon.calls_to("core.get_external_ip").back().result.reject(Failure(std::runtime_error("daemon gone")));
    vl.loop.run_ready();
    EXPECT_EQ(bars.bottombar(), bottombar);
    EXPECT_EQ(bars.get_state(), Component::STARTED);

    // Moving the virtual clock on by Duration(2) fires the next periodic update, which proves the
    // failure did not stop the timer.
    vl.loop.advance(Duration(2));
    ASSERT_EQ(status_calls().size(), 2u);
    answer_status(Map{{"peer.num_peers_connected", 5}, {"payload_upload_rate", 0.0}, {"payload_download_rate", 0.0}});
    // The connection count from the second answer lands in figures(), so updating resumes
    // normally.
    EXPECT_EQ(bars.figures().connections, 5);
    // The registry is stopped and the loop run so the periodic timer does not outlive the test.
    component_registry().stop();
    vl.loop.run_ready();
}

TEST_F(StatusBarsTest, ALostConnectionNamesTheDaemonUntilTheNextConnection)
{
    load_config(Map{});
    // Never connected through the bars: nothing to name, the bars as ever.
    client.stop_standalone();
    // With no connection ever made through the bars, there is nothing to name, and the bottombar
    // stays the default.
    EXPECT_EQ(bars.connection_lost(), std::nullopt);
    EXPECT_EQ(bars.bottombar(), build_bottombar({}, {}));

    client.start_standalone(daemon.factory());
    const auto connection = client.connection_info();
    ASSERT_TRUE(connection.has_value());
    // connection_lost() is expected to give the daemon as host:port, built here from the same
    // connection info.
    const std::string where = connection->host + ":" + std::to_string(connection->port);
    bars.update();
    answer_status(Map{{"peer.num_peers_connected", 4}, {"payload_upload_rate", 0.0}, {"payload_download_rate", 0.0}});
    // A live connection shows no "Disconnected" text.
    ASSERT_EQ(bars.bottombar().find("Disconnected"), std::string::npos);

    client.stop_standalone();
    // After the stop, the bars name the lost daemon, and the topbar falls back to "Not Connected".
    EXPECT_EQ(bars.connection_lost(), where);
    EXPECT_EQ(bars.topbar(), build_topbar(get_version(), std::nullopt));
    EXPECT_EQ(bars.bottombar(), build_lost_bottombar(where));
    EXPECT_EQ(plain_text(bars.bottombar()), "Disconnected from " + where + " - the figures shown are not live");
    // A rebuild while still disconnected keeps saying so.
    bars.update_statusbars();
    // update_statusbars keeps the lost bar instead of showing the stale figures as if they were
    // live.
    EXPECT_EQ(bars.bottombar(), build_lost_bottombar(where));

    // Connected again: live bars from the first update on.
    client.start_standalone(daemon.factory());
    // After reconnecting, one update is enough to drop the lost-connection text, without waiting
    // for a status answer.
    bars.update();
    EXPECT_EQ(bars.topbar(), build_topbar(get_version(), client.connection_info()));
    EXPECT_EQ(bars.bottombar().find("Disconnected"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::console
