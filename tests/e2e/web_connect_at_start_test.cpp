// The web server started at the same moment as its daemon, as a start
// script runs the two: it keeps trying the default daemon of web.conf until
// that one serves, says why each try failed, and the first update of the
// main page after a connection holds the daemon's torrents.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_torrents.hpp"
#include "tests/support/web_server_processes.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::json_result;
using test::WebServerProcesses;

// The id the host list of WebServerProcesses gives its daemon.
const std::string HOST_ID = "0123456789abcdef0123456789abcdef";

json update_ui(test::HttpTestClient& browser)
{
    return json_result(browser, "web.update_ui", {json::array({"name"}), json::object()});
}

TEST(WebConnectAtStartTest, TheDefaultDaemonStartedAfterTheWebServerIsConnectedOnceItServes)
{
    WebServerProcesses processes(json{{"default_daemon", HOST_ID}}, {}, {}, test::DaemonStart::BY_TEST);
    ASSERT_EQ(processes.host_id(), HOST_ID);

    // Nothing listens on the daemon's port yet: the message says so, and
    // not that the host id is wrong.
    ASSERT_TRUE(test::await_output(processes.web(), "trying again in")) << processes.output();
    const std::string refused = processes.web().output();
    EXPECT_NE(refused.find("Unable to connect to daemon 127.0.0.1:"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("check host_id"), std::string::npos) << refused;

    processes.start_daemon();
    const auto browser = processes.browser();
    ASSERT_EQ(json_result(*browser, "auth.login", {processes.password()}), true) << processes.output();
    ASSERT_TRUE(test::poll_until([&] { return json_result(*browser, "web.connected") == true; })) << processes.output();
    EXPECT_EQ(update_ui(*browser)["connected"], true);

    // A torrent added through the page, then a daemon restart and a
    // connection by hand: the very first update lists the torrent.
    const fs::path folder = processes.scratch() / "content" / "album";
    test::write_content(folder / "one.bin", 50'000, 3);
    const test::TorrentFile torrent =
        test::make_torrent_with_mktorrent(folder, "http://127.0.0.1:9/announce", processes.scratch() / "album.torrent");
    const test::FormUpload form = test::multipart_form({{"album.torrent", torrent.bytes}});
    const test::HttpReply uploaded =
        browser->request("POST", "/upload", form.body, {{"Content-Type", form.content_type}});
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const std::string path = json::parse(uploaded.body)["files"].at(0).get<std::string>();
    json entry = json::object();
    entry["path"] = path;
    entry["options"] = json::object();
    const json added = json_result(*browser, "web.add_torrents", json::array({json::array({entry})}));
    ASSERT_EQ(added, json::array({json::array({true, torrent.v1_hash})})) << processes.output();
    EXPECT_TRUE(update_ui(*browser)["torrents"].contains(torrent.v1_hash));

    processes.daemon().stop();
    ASSERT_TRUE(test::poll_until([&] { return json_result(*browser, "web.connected") == false; }))
        << processes.output();
    processes.start_daemon();
    ASSERT_TRUE(processes.daemon().await_loaded()) << processes.output();
    ASSERT_TRUE(json_result(*browser, "web.connect", {HOST_ID}).is_array()) << processes.output();
    const json first = update_ui(*browser);
    EXPECT_EQ(first["connected"], true);
    EXPECT_EQ(first["torrents"], json({{torrent.v1_hash, {{"name", "album"}}}})) << first.dump();
}

// Failures that waiting cannot mend end the tries at once, each told by its
// cause: a host id the host list does not have, and a refused login.
TEST(WebConnectAtStartTest, AnUnknownHostOrARefusedLoginIsToldAndNotTriedAgain)
{
    const std::string unknown(32, 'f');
    WebServerProcesses processes(json{{"default_daemon", unknown}});
    ASSERT_TRUE(test::await_output(processes.web(), "check host_id \"" + unknown + "\" is correct"))
        << processes.output();
    EXPECT_EQ(processes.web().output().find("trying again"), std::string::npos) << processes.output();

    const auto browser = processes.browser();
    ASSERT_EQ(json_result(*browser, "auth.login", {processes.password()}), true) << processes.output();
    const json added =
        json_result(*browser, "web.add_host", {"127.0.0.1", processes.daemon().port(), "someone", "not-a-password"});
    ASSERT_EQ(added.size(), 2u) << added.dump();
    ASSERT_EQ(added[0], true) << added.dump();
    EXPECT_TRUE(json_result(*browser, "web.connect", json::array({added[1]})).is_null());
    EXPECT_EQ(json_result(*browser, "web.connected"), false);
    const std::string told =
        "Unable to log in to daemon 127.0.0.1:" + std::to_string(processes.daemon().port()) + " as \"someone\"";
    EXPECT_TRUE(test::await_output(processes.web(), told)) << processes.output();
}

}  // namespace
}  // namespace ostrel
