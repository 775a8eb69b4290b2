// The web server in front of a real daemon: connecting to an entry of the
// host list, the main page's data, torrent files uploaded by a browser and
// added from there (and only from there), the host list and the server's
// settings, long-polled events and the browser parts of daemon plugins.
// One ostreld and one ostrel-web serve the whole suite; each test logs in
// a session of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/plugin_eggs.hpp"
#include "tests/support/test_torrents.hpp"
#include "tests/support/web_server_processes.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpTestClient;
using test::json_call;
using test::json_result;
using test::WebServerProcesses;

const std::string SAMPLE_PLUGIN = "Sample Plugin";
// A password of a host entry, which must never reach a log line.
const std::string HOST_SECRET = "host-secret-8c1e";

// Every file node of a files tree, by path: nodes with a file index.
void collect_files(const json& node, std::map<std::string, json>& files)
{
    if (!node.is_object()) return;
    if (node.contains("index") && node.contains("path")) files[node["path"].get<std::string>()] = node;
    if (node.contains("contents"))
        for (const auto& [name, child] : node["contents"].items()) collect_files(child, files);
}

bool has_entry(const json& list, const json& entry)
{
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// Fixture for tests that share one daemon and one web server, started once for the whole suite;
// each test gets its own browser session, so state kept per session starts fresh for every test.
class WebDaemonTest : public ::testing::Test {
protected:
    // Runs once before the first test. The web server gets an empty config object and debug
    // logging, which the password-masking test needs. The hook writes the plugin egg into the
    // config's plugins folder, so the daemon can list and enable the plugin later.
    static void SetUpTestSuite()
    {
        processes_ = std::make_unique<WebServerProcesses>(
            json::object(), std::vector<std::string>{"--loglevel", "debug"}, [](const fs::path& config) {
                test::write_web_egg(config / "plugins" / "sample.egg", "Sample-Plugin", SAMPLE_PLUGIN_PATH,
                                    SAMPLE_WEB_PLUGIN_PATH, SAMPLE_WEB_PLUGIN_FILES);
            });
        // Three torrents are made up front, so tests can add their own without clashing on an
        // info-hash already in the daemon.
        const fs::path content = processes_->scratch() / "content";
        torrents_ = std::make_unique<std::vector<test::TorrentFile>>();
        for (int i = 0; i < 3; ++i) {
            const fs::path folder = content / ("album-" + std::to_string(i));
            // Each i gets its own folder and its own arguments to write_content. For i = 1,
            // one.bin is written with 40'001 and 11, and sub/two.bin with 70'000 and 21.
            test::write_content(folder / "one.bin", 40'000 + i, 10 + i);
            test::write_content(folder / "sub" / "two.bin", 70'000, 20 + i);
            torrents_->push_back(
                test::make_torrent_with_mktorrent(folder, "http://127.0.0.1:9/announce",
                                                  processes_->scratch() / ("album-" + std::to_string(i) + ".torrent")));
        }
    }
    // Frees the shared torrents and then the processes after the last test, so nothing outlives
    // the suite.
    static void TearDownTestSuite()
    {
        torrents_.reset();
        processes_.reset();
    }

    // A failed login here is a fatal failure in SetUp, so googletest skips the test body instead
    // of running it without a session.
    void SetUp() override
    {
        browser = processes().browser();
        ASSERT_EQ(json_result(*browser, "auth.login", {processes().password()}), true) << processes().output();
    }

    // Only valid between SetUpTestSuite and TearDownTestSuite, since it dereferences the shared
    // pointer without a check.
    static WebServerProcesses& processes() { return *processes_; }
    // Torrents of their own for the tests that add one.
    static const test::TorrentFile& torrent(int i) { return torrents_->at(static_cast<std::size_t>(i)); }

    // The web server keeps one daemon connection for every session.
    void connect()
    {
        // A fresh session is usually not connected yet, but calling twice in one test is harmless.
        // On success, web.connect answers with an array.
        if (json_result(*browser, "web.connected") == true) return;
        ASSERT_TRUE(json_result(*browser, "web.connect", {processes().host_id()}).is_array()) << processes().output();
    }

    // Posts the files to /upload; the server's paths of them.
    std::vector<std::string> upload(HttpTestClient& client,
                                    const std::vector<std::pair<std::string, std::string>>& files)
    {
        // ASSERT_* macros only work in functions returning void, so failures here throw instead. A
        // test sees a thrown upload as an error, not as a wrong answer.
        const test::FormUpload form = test::multipart_form(files);
        const test::HttpReply reply =
            client.request("POST", "/upload", form.body, {{"Content-Type", form.content_type}});
        if (reply.status != 200) throw std::runtime_error("upload answered " + std::to_string(reply.status));
        const json answer = json::parse(reply.body);
        if (answer["success"] != true) throw std::runtime_error("upload failed: " + reply.body);
        // The server's paths come back in the same order as the posted files.
        return answer["files"].get<std::vector<std::string>>();
    }

    // Replaced in each SetUp, so it always belongs to the current test's logged-in session.
    std::unique_ptr<HttpTestClient> browser;

private:
    static inline std::unique_ptr<WebServerProcesses> processes_;
    static inline std::unique_ptr<std::vector<test::TorrentFile>> torrents_;
};

TEST_F(WebDaemonTest, ConnectsToTheDaemonOfTheHostList)
{
    const json hosts = json_result(*browser, "web.get_hosts");
    // Exactly one entry, the daemon's own, made of id, address, port and user. No password field
    // appears.
    EXPECT_EQ(hosts, json::array({json::array({processes().host_id(), "127.0.0.1", processes().daemon().port(),
                                               test::DaemonProcess::ADMIN_USER})}));
    const json status = json_result(*browser, "web.get_host_status", {processes().host_id()});
    ASSERT_EQ(status.size(), 3u) << status.dump();
    // The answer has three elements, and its second is the state. Either state is accepted, since
    // it depends on whether a connection already exists.
    EXPECT_TRUE(status[1] == "Online" || status[1] == "Connected") << status.dump();

    // The method list comes only from an actual connect, so it is checked only when this session
    // was not yet connected.
    if (json_result(*browser, "web.connected") != true) {
        const json methods = json_result(*browser, "web.connect", {processes().host_id()});
        ASSERT_TRUE(methods.is_array()) << methods.dump() << processes().output();
        EXPECT_TRUE(has_entry(methods, "core.add_torrent_file")) << methods.dump();
    }
    EXPECT_EQ(json_result(*browser, "web.connected"), true);
    EXPECT_EQ(json_result(*browser, "web.get_host_status", {processes().host_id()})[1], "Connected");
    // The daemon's own methods now pass through the web session.
    EXPECT_TRUE(json_result(*browser, "daemon.get_version").is_string());
    // Listing methods also goes through the web session to the daemon, so a core method must
    // appear.
    EXPECT_TRUE(has_entry(json_result(*browser, "system.listMethods"), "core.get_torrents_status"));
}

TEST_F(WebDaemonTest, AnUploadedTorrentIsAddedAndShownWithFiltersAndStats)
{
    connect();
    const test::TorrentFile& added = torrent(0);
    const std::vector<std::string> paths = upload(*browser, {{"album.torrent", added.bytes}});
    ASSERT_EQ(paths.size(), 1u);

    // The uploaded file can be read back through the server before it is added.
    const json info = json_result(*browser, "web.get_torrent_info", {paths[0]});
    ASSERT_TRUE(info.is_object()) << info.dump();
    EXPECT_EQ(info["name"], added.name);
    EXPECT_EQ(info["info_hash"], added.v1_hash);
    EXPECT_TRUE(info["files_tree"].is_object());

    // One positional argument: a list of entries, each with the uploaded path and its add options.
    const json result =
        json_result(*browser, "web.add_torrents",
                    json::array({json::array({{{"path", paths[0]}, {"options", {{"add_paused", true}}}}})}));
    // The answer holds one [success, info-hash] pair per entry.
    EXPECT_EQ(result, json::array({json::array({true, added.v1_hash})})) << processes().output();
    // What was added is not kept: the upload goes with the add.
    EXPECT_FALSE(fs::exists(paths[0]));

    json ui;
    // Adding is asynchronous, so the page data is polled until the torrent shows up and has
    // reached the Paused state.
    ASSERT_TRUE(test::poll_until([&] {
        ui = json_result(*browser, "web.update_ui",
                         json::array({json::array({"name", "state", "total_size"}), json::object()}));
        return ui["torrents"].contains(added.v1_hash) && ui["torrents"][added.v1_hash]["state"] == "Paused";
    })) << ui.dump();
    EXPECT_EQ(ui["connected"], true);
    EXPECT_EQ(ui["torrents"][added.v1_hash]["name"], added.name);
    EXPECT_EQ(ui["torrents"][added.v1_hash]["total_size"], added.total_size);
    ASSERT_TRUE(ui["filters"].is_object()) << ui.dump();
    EXPECT_TRUE(ui["filters"].contains("state")) << ui["filters"].dump();
    for (const char* key : {"max_download", "max_upload", "max_num_connections", "upload_rate", "download_rate",
                            "num_connections", "free_space", "has_incoming_connections"})
        EXPECT_TRUE(ui["stats"].contains(key)) << key << " missing in " << ui["stats"].dump();

    struct Case {
        json filter;
        bool shown;
    };
    // Each case pairs a filter with whether the paused torrent should pass it. It passes "Paused"
    // but not "Seeding", and passes an id list holding its hash but not a list with only a 40-zero
    // id.
    const std::vector<Case> cases = {
        {{{"state", "Paused"}}, true},
        {{{"state", "Seeding"}}, false},
        {{{"id", json::array({added.v1_hash})}}, true},
        {{{"id", json::array({std::string(40, '0')})}}, false},
    };
    for (const auto& c : cases) {
        const json filtered = json_result(*browser, "web.update_ui", json::array({json::array({"name"}), c.filter}));
        EXPECT_EQ(filtered["torrents"].contains(added.v1_hash), c.shown) << c.filter.dump() << filtered.dump();
    }

    const json tree = json_result(*browser, "web.get_torrent_files", {added.v1_hash});
    std::map<std::string, json> files;
    collect_files(tree, files);
    // Comparing counts makes sure the tree has no extra file nodes beyond those of the torrent.
    ASSERT_EQ(files.size(), added.files.size()) << tree.dump();
    for (const auto& [path, size] : added.files) {
        ASSERT_TRUE(files.contains(path)) << path << " missing in " << tree.dump();
        EXPECT_EQ(files[path]["size"], size);
        EXPECT_EQ(files[path]["progress"], 0.0);
    }
}

// Torrent files of a mebibyte and more are common (many pieces or files):
// the upload's own limit applies to them, not the HTTP library's default
// of 1 MiB.
TEST_F(WebDaemonTest, ATorrentFileOfFiveMebibytesIsUploadedAndAdded)
{
    connect();
    const fs::path content = processes().scratch() / "content" / "large-metainfo";
    test::write_content(content / "one.bin", 50'000, 77);
    const test::TorrentFile made = test::make_torrent_with_mktorrent(content, "http://127.0.0.1:9/announce",
                                                                     processes().scratch() / "large.torrent");
    // Padding under a key of its own after "info" leaves the info-hash as
    // it is.
    std::string bytes = made.bytes;
    // 5 * 1024 * 1024 = 5'242'880 bytes, five times the HTTP library's 1 MiB default.
    const std::string padding(5 * 1024 * 1024, 'p');
    // Inserting before the last byte, the top-level dictionary's closing "e", adds the bencoded
    // key "x-padding" (length 9) and the string "5242880:" followed by the padding.
    bytes.insert(bytes.size() - 1, "9:x-padding" + std::to_string(padding.size()) + ":" + padding);

    const std::vector<std::string> paths = upload(*browser, {{"large.torrent", bytes}});
    ASSERT_EQ(paths.size(), 1u);
    // An equal size shows the whole body was stored, not cut at a limit.
    EXPECT_EQ(fs::file_size(paths[0]), bytes.size());
    EXPECT_EQ(json_result(*browser, "web.get_torrent_info", {paths[0]})["info_hash"], made.v1_hash);
    const json result =
        json_result(*browser, "web.add_torrents",
                    json::array({json::array({{{"path", paths[0]}, {"options", {{"add_paused", true}}}}})}));
    EXPECT_EQ(result, json::array({json::array({true, made.v1_hash})})) << processes().output();
    EXPECT_TRUE(has_entry(json_result(*browser, "core.get_session_state"), made.v1_hash));
}

TEST_F(WebDaemonTest, OnlyFilesTheSessionUploadedAreReadOrAdded)
{
    connect();
    const auto other = processes().browser();
    ASSERT_EQ(json_result(*other, "auth.login", {processes().password()}), true);
    const std::string others_upload = upload(*other, {{"theirs.torrent", torrent(1).bytes}}).at(0);
    const std::string own_upload = upload(*browser, {{"mine.torrent", torrent(2).bytes}}).at(0);
    const fs::path own_folder = fs::path(own_upload).parent_path();
    // A copy of a torrent file the server did not store for anyone.
    const fs::path elsewhere = processes().scratch() / "album-1.torrent";

    // Each path must be refused: another session's upload, a system file, a torrent file the
    // server never stored, a path climbing out of this session's folder into the other upload's
    // folder, and a missing file beside this session's own upload.
    for (const std::string& path :
         {others_upload, std::string("/etc/passwd"), elsewhere.string(),
          (own_folder / ".." / fs::path(others_upload).parent_path().filename() / fs::path(others_upload).filename())
              .string(),
          (own_folder / "missing.torrent").string()}) {
        SCOPED_TRACE(path);
        // Reading refuses with false rather than an error. Adding, below, answers with an error
        // code and a null result.
        EXPECT_EQ(json_result(*browser, "web.get_torrent_info", {path}), false);
        const json answer = json_call(*browser, "web.add_torrents", json::array({json::array({{{"path", path}}})}));
        EXPECT_NE(test::error_code(answer), 0) << answer.dump();
        EXPECT_NE(answer.dump().find("not uploaded in this web session"), std::string::npos) << answer.dump();
        EXPECT_TRUE(answer["result"].is_null()) << answer.dump();
    }
    // The refusal neither removed the other session's file nor added its torrent to the daemon.
    EXPECT_TRUE(fs::exists(others_upload));
    const json torrents = json_result(*browser, "core.get_session_state");
    EXPECT_FALSE(has_entry(torrents, torrent(1).v1_hash)) << torrents.dump();
    // Its own session still reads it.
    EXPECT_EQ(json_result(*other, "web.get_torrent_info", {others_upload})["info_hash"], torrent(1).v1_hash);

    // Logging out takes the session's uploads away.
    ASSERT_EQ(json_result(*other, "auth.delete_session"), true);
    // The other session's upload is gone, while this session's upload survives, so cleanup is per
    // session.
    EXPECT_FALSE(fs::exists(others_upload));
    EXPECT_TRUE(fs::exists(own_upload));
}

TEST_F(WebDaemonTest, HostsAreAddedEditedAndRemovedWithoutShowingPasswords)
{
    // A successful add answers [true, new host id].
    const json added = json_result(*browser, "web.add_host", {"127.0.0.2", 58900, "someone", HOST_SECRET});
    ASSERT_EQ(added.size(), 2u) << added.dump();
    ASSERT_EQ(added[0], true) << added.dump();
    const std::string id = added[1];
    EXPECT_TRUE(has_entry(json_result(*browser, "web.get_hosts"), json::array({id, "127.0.0.2", 58900, "someone"})));

    struct Refused {
        json params;
        const char* reason;
    };
    // Refused adds: the same address, port and user even with another password, a port given as a
    // string, and a port above 65535. Each answer is [false, reason].
    for (const auto& c : std::vector<Refused>{
             {{"127.0.0.2", 58900, "someone", "other"}, "already in hostlist"},
             {{"127.0.0.2", "58901", "someone", ""}, "Invalid port"},
             {{"127.0.0.2", 70000, "someone", ""}, "Invalid port"},
         }) {
        const json answer = json_result(*browser, "web.add_host", c.params);
        EXPECT_EQ(answer[0], false) << c.params.dump();
        EXPECT_NE(answer[1].get<std::string>().find(c.reason), std::string::npos) << answer.dump();
    }

    EXPECT_EQ(json_result(*browser, "web.edit_host", {id, "127.0.0.3", 58901, "another", HOST_SECRET + "2"}), true);
    EXPECT_TRUE(has_entry(json_result(*browser, "web.get_hosts"), json::array({id, "127.0.0.3", 58901, "another"})));
    // An id not in the host list cannot be edited and answers false.
    EXPECT_EQ(json_result(*browser, "web.edit_host", {std::string(32, 'f'), "127.0.0.3", 58902, "x", "y"}), false);

    EXPECT_EQ(json_result(*browser, "web.remove_host", {id}), true);
    // Only the daemon's own entry is left, and a second removal of the same id answers false.
    EXPECT_EQ(json_result(*browser, "web.get_hosts").size(), 1u);
    EXPECT_EQ(json_result(*browser, "web.remove_host", {id}), false);

    // Logged at debug level, every request and every setting shows its
    // passwords masked.
    const std::string log = processes().web().output();
    EXPECT_EQ(log.find(HOST_SECRET), std::string::npos);
    EXPECT_EQ(log.find(test::DaemonProcess::ADMIN_PASSWORD), std::string::npos);
    // This proves requests are logged at all, so the absence checks are not passing on an empty
    // log.
    ASSERT_NE(log.find(R"("method":"auth.login")"), std::string::npos) << "no JSON call logged";
    std::istringstream lines(log);
    // Only request lines are searched for the web password.
    for (std::string line; std::getline(lines, line);)
        if (line.find("json-request") != std::string::npos)
            EXPECT_EQ(line.find(processes().password()), std::string::npos) << line;
}

TEST_F(WebDaemonTest, SettingsHidePasswordAndSessionsAndRefuseToChangeThem)
{
    const json config = json_result(*browser, "web.get_config");
    for (const char* hidden : {"pwd_pbkdf2", "pwd_salt", "pwd_sha1", "sessions"})
        EXPECT_FALSE(config.contains(hidden)) << hidden << " shown in " << config.dump();
    EXPECT_EQ(config["port"], 0);
    EXPECT_EQ(config["show_sidebar"], true);

    // Password fields and sessions sent to set_config are dropped without an error, while
    // show_sidebar in the same call still takes effect.
    const json refused =
        json_call(*browser, "web.set_config",
                  {{{"show_sidebar", false}, {"pwd_pbkdf2", "x"}, {"pwd_sha1", "x"}, {"sessions", {}}}});
    EXPECT_EQ(test::error_code(refused), 0) << refused.dump();
    EXPECT_EQ(json_result(*browser, "web.get_config")["show_sidebar"], false);
    // The password and this session are as they were.
    EXPECT_EQ(json_result(*browser, "auth.check_session"), true);
    const auto again = processes().browser();
    // A new login still works with the old password, and "x" is refused, so the pwd_* values sent
    // above had no effect.
    EXPECT_EQ(json_result(*again, "auth.login", {processes().password()}), true);
    EXPECT_EQ(json_result(*again, "auth.login", {"x"}), false);

    // A value of the wrong type leaves everything as it was.
    const json mistyped = json_call(*browser, "web.set_config", {{{"show_sidebar", true}, {"port", "not a port"}}});
    EXPECT_NE(test::error_code(mistyped), 0) << mistyped.dump();
    // show_sidebar stays false, although the same rejected call asked for true, so a bad value
    // aborts the whole update.
    EXPECT_EQ(json_result(*browser, "web.get_config")["show_sidebar"], false);
    // Restores the value, since the config is shared with later tests in the suite.
    json_result(*browser, "web.set_config", {{{"show_sidebar", true}}});
    EXPECT_EQ(json_result(*browser, "web.get_config")["show_sidebar"], true);
}

TEST_F(WebDaemonTest, WebUtilsListLanguagesAndThemes)
{
    // Only the type of the answers is checked, not their contents.
    const json languages = json_result(*browser, "webutils.get_languages");
    EXPECT_TRUE(languages.is_array()) << languages.dump();
    const json themes = json_result(*browser, "webutils.get_themes");
    EXPECT_TRUE(themes.is_array()) << themes.dump();
}

TEST_F(WebDaemonTest, AListeningSessionGetsTheEventsOfTorrentsAddedElsewhere)
{
    connect();
    // Registering answers null.
    EXPECT_TRUE(json_result(*browser, "web.register_event_listener", {"TorrentAddedEvent"}).is_null());
    // Answered by the daemon after the interest in the event, sent
    // earlier on the same connection.
    json_result(*browser, "daemon.get_version");

    // The admin client talks to the daemon directly, not through the web server, so the torrent is
    // added outside the listening web session.
    const auto client = processes().daemon().connect_admin();
    const test::TorrentFile& added = torrent(2);
    const Value id = test::await_value(
        client->call("core.add_torrent_file", {added.name + ".torrent", added.base64(), Map{{"add_paused", true}}}));
    ASSERT_EQ(id, Value(added.v1_hash));

    // Events are gathered across polls, because the wanted event may come in an earlier answer
    // together with others.
    json seen = json::array();
    ASSERT_TRUE(test::poll_until([&] {
        // A poll with nothing queued waits a while for an event and then
        // answers none.
        const json events = json_result(*browser, "web.get_events");
        // A poll that answers anything other than an array adds nothing.
        if (events.is_array())
            for (const auto& event : events) seen.push_back(event);
        for (const auto& event : seen)
            if (event[0] == "TorrentAddedEvent" && event[1][0] == added.v1_hash) return true;
        return false;
    })) << seen.dump();

    EXPECT_TRUE(json_result(*browser, "web.deregister_event_listener", {"TorrentAddedEvent"}).is_null());
    // Deregistering an event the session no longer listens to is an error, not a null answer.
    const json not_listening = json_call(*browser, "web.deregister_event_listener", {"TorrentAddedEvent"});
    EXPECT_NE(test::error_code(not_listening), 0) << not_listening.dump();
}

TEST_F(WebDaemonTest, TheFilesOfAPluginAreListedAndServedWhileTheDaemonHasItEnabled)
{
    connect();
    // Listed under its package's name.
    const json available = json_result(*browser, "core.get_available_plugins");
    // The available list shows the package name "Sample-Plugin", while enabling and resources use
    // SAMPLE_PLUGIN.
    EXPECT_TRUE(has_entry(available, "Sample-Plugin")) << available.dump();
    // There are no resources before the plugin is enabled.
    EXPECT_TRUE(json_result(*browser, "web.get_plugin_resources", {SAMPLE_PLUGIN}).is_null());

    EXPECT_EQ(json_result(*browser, "core.enable_plugin", {SAMPLE_PLUGIN}), true) << processes().output();
    // The web part follows the daemon's event.
    json resources;
    ASSERT_TRUE(test::poll_until([&] {
        resources = json_result(*browser, "web.get_plugin_resources", {SAMPLE_PLUGIN});
        return !resources.is_null();
    })) << processes().output();
    EXPECT_EQ(resources["name"], SAMPLE_PLUGIN);
    ASSERT_EQ(resources["scripts"].size(), 1u) << resources.dump();
    EXPECT_NE(resources["scripts"][0].get<std::string>().find("SamplePlugin.js"), std::string::npos);
    ASSERT_EQ(resources["debug_scripts"].size(), 1u) << resources.dump();
    EXPECT_NE(resources["debug_scripts"][0].get<std::string>().find("SamplePlugin-debug.js"), std::string::npos);
    EXPECT_TRUE(has_entry(json_result(*browser, "web.get_plugins")["enabled_plugins"], SAMPLE_PLUGIN));
    // Each listed file is served, taken out of the plugin's package.
    const auto served = [&](const json& url) {
        std::string target = "/" + url.get<std::string>();
        for (std::size_t at; (at = target.find(' ')) != std::string::npos;) target.replace(at, 1, "%20");
        return browser->get(target);
    };
    const std::string script = test::read_file(fs::path(SAMPLE_WEB_PLUGIN_FILES) / "SamplePlugin.js");
    // The plain and the debug entries both serve the same SamplePlugin.js contents.
    for (const char* list : {"scripts", "debug_scripts"}) {
        const test::HttpReply reply = served(resources[list][0]);
        EXPECT_EQ(reply.status, 200) << list;
        EXPECT_EQ(reply.body, script) << list;
    }
    ASSERT_EQ(resources["stylesheets"].size(), 1u) << resources.dump();
    const test::HttpReply sheet = served(resources["stylesheets"][0]);
    EXPECT_EQ(sheet.status, 200);
    EXPECT_EQ(sheet.body, test::read_file(fs::path(SAMPLE_WEB_PLUGIN_FILES) / "SamplePlugin.css"));

    EXPECT_EQ(json_result(*browser, "core.disable_plugin", {SAMPLE_PLUGIN}), true);
    // Disabling also reaches the web part by event, so the resources are polled until they are
    // gone.
    ASSERT_TRUE(test::poll_until([&] {
        return json_result(*browser, "web.get_plugin_resources", {SAMPLE_PLUGIN}).is_null();
    })) << processes().output();
    EXPECT_FALSE(has_entry(json_result(*browser, "web.get_plugins")["enabled_plugins"], SAMPLE_PLUGIN));
    // URLs served while the plugin was enabled now answer 404.
    EXPECT_EQ(served(resources["scripts"][0]).status, 404);
    EXPECT_EQ(served(resources["stylesheets"][0]).status, 404);
}

}  // namespace
}  // namespace ostrel
