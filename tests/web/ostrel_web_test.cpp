/*
 * Tests how listening settings come from web.conf and command-line options, the body size limits
 * per path, and an OstrelWeb server run in-process. Server tests share OstrelWebTest, which writes
 * web.conf into a temporary configuration folder and starts the server on a loopback port the
 * system picks. They drive its Pending results on a Loop. Blocking HTTP clients run on another
 * thread through off_loop while the test thread keeps turning the loop, so the server can answer
 * them. Cases cover first-start password generation, restart, web.conf migration, HTTPS and a
 * taken port.
 */
#include "ostrel/ui/web/ostrel_web.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/web/web_conf.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;

// ----- listening settings -------------------------------------------------------

TEST(ListenSettings, TheCommandLineOverridesWebConfOnlyWhereGiven)
{
    Map conf = web_conf_defaults();
    conf.set("https", true);
    conf.set("port", 9000);
    conf.set("base", "/conf");
    // Interface and the key and certificate paths are not set above, so these expected values are
    // what web_conf_defaults supplies. https, port and base come from the three set() calls.
    const ListenSettings from_conf{"0.0.0.0", 9000, true, "ssl/daemon.pkey", "ssl/daemon.cert", "/conf"};
    struct Case {
        std::string name;
        WebServerOptions options;
        ListenSettings expected;
    };
    // Copies from_conf and applies one change, so each case states only what its option alters.
    const auto with = [&](auto change) {
        ListenSettings s = from_conf;
        change(s);
        return s;
    };
    // An option overrides only when given, yet even an empty interface replaces the configured
    // one. With both ssl and no_ssl set, https stays true as in conf.
    const std::vector<Case> cases = {
        {"nothing given", {}, from_conf},
        {"port", {.port = 8080}, with([](auto& s) { s.port = 8080; })},
        {"interface", {.interface = "127.0.0.1"}, with([](auto& s) { s.interface = "127.0.0.1"; })},
        {"empty interface", {.interface = ""}, with([](auto& s) { s.interface = ""; })},
        {"base", {.base = "/proxied"}, with([](auto& s) { s.base = "/proxied"; })},
        {"no-ssl", {.no_ssl = true}, with([](auto& s) { s.https = false; })},
        {"ssl and no-ssl", {.ssl = true, .no_ssl = true}, from_conf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listen_settings(conf, c.options), c.expected);
    }

    // With https off in the file, ssl switches it on and no option keeps it off. 70000 does not
    // fit a 16-bit port and is refused.
    conf.set("https", false);
    EXPECT_TRUE(listen_settings(conf, {.ssl = true}).https);
    EXPECT_FALSE(listen_settings(conf, {}).https);
    EXPECT_THROW(listen_settings(conf, {.port = 70000}), std::invalid_argument);
}

TEST(ListenSettings, JsonCallsAndUploadsHaveLargerBodyLimitsThanTheRest)
{
    // Here a prefix such as /base or /js and a trailing slash leave the limit unchanged, while
    // /jsonx does not count as json and gets a smaller limit. The order checked is upload, then
    // json, then every other path.
    EXPECT_EQ(request_body_limit("/json"), request_body_limit("/base/json/"));
    EXPECT_EQ(request_body_limit("/upload"), request_body_limit("/base/upload"));
    EXPECT_GT(request_body_limit("/json"), request_body_limit("/"));
    EXPECT_GT(request_body_limit("/upload"), request_body_limit("/json"));
    EXPECT_EQ(request_body_limit("/js/json"), request_body_limit("/json"));
    EXPECT_LT(request_body_limit("/jsonx"), request_body_limit("/json"));
}

// ----- the server in-process -----------------------------------------------------

// A configuration folder whose web.conf has the server listen on a free
// loopback port; a real-time loop the server is hosted on.
class OstrelWebTest : public ::testing::Test {
protected:
    void write_web_conf(std::int64_t version, Map values)
    {
        // Writes the version header object and then the settings object back to back in one file.
        // A version of 1 makes the server migrate the settings, as a later test shows.
        std::ofstream out(config_dir.path() / "web.conf");
        out << "{\"file\": " << version << ", \"format\": 1}" << to_json(Value(std::move(values))).dump();
    }
    Map loopback_conf()
    {
        Map conf = web_conf_defaults();
        conf.set("interface", "127.0.0.1");
        // Port 0 lets the system choose a free port, so tests read the real one back from url().
        conf.set("port", 0);
        return conf;
    }

    std::unique_ptr<OstrelWeb> make_server(WebServerOptions options = {})
    {
        return std::make_unique<OstrelWeb>(std::move(options), false);
    }
    void await(const Pending<void>& done)
    {
        // Runs the loop until the result settles, for at most Duration(10), and turns a failed
        // result into a test failure carrying its description.
        ASSERT_TRUE(loop.run_until([&] { return done.is_ready(); }, Duration(10)));
        if (done.has_failed()) FAIL() << done.failure().describe();
    }
    // Runs `f` on another thread (the test client blocks) while the loop runs.
    template <class F>
    auto off_loop(F f)
    {
        // A separate thread is needed because the client blocks, and the server only answers while
        // this thread runs the loop. Polling with a zero wait never blocks the loop, and get()
        // returns the value or rethrows what f threw.
        auto result = std::async(std::launch::async, std::move(f));
        EXPECT_TRUE(loop.run_until(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, Duration(30)));
        return result.get();
    }

    test::TempConfigDir config_dir;
    test::TempDir data_dir;
    // data_dir is declared before this member because members are built in declaration order and
    // this one reads its path. The variable points the server's data folder there for the
    // fixture's life.
    test::ScopedEnv data_env{"OSTREL_DATA_DIR", data_dir.path().string()};
    Loop loop{nullptr, 1};
};

std::uint16_t port_of(const std::string& url)
{
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string password_in(const std::string& text)
{
    std::smatch match;
    // Captures the blank-free run after "with the password ", which must be followed by a space.
    // No match gives "", which the caller treats as not shown.
    return std::regex_search(text, match, std::regex("with the password (\\S+) ")) ? match[1].str() : "";
}

TEST_F(OstrelWebTest, AGeneratedPasswordIsShownOnceOnTheTerminalWithTheAddressAndLogsIn)
{
    // No password stored yet: the server generates one.
    write_web_conf(2, loopback_conf());
    test::LogCapture log;
    std::string shown;
    {
        // Capture starts before the server is built, so anything printed at construction would
        // show up in the check below.
        test::StreamCapture out(std::cout);
        const auto server = make_server();
        EXPECT_TRUE(out.text().empty()) << "shown before the server listens";
        await(server->start());
        ASSERT_TRUE(server->listening());
        shown = out.text();
        const std::string password = password_in(shown);
        ASSERT_FALSE(password.empty()) << shown;
        EXPECT_NE(shown.find(server->url()), std::string::npos) << shown;
        // The terminal only: a log file outlives the password and is read
        // by others.
        for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
        EXPECT_EQ(log.count(log::INFO, "generated password was shown on the terminal"), 1u);
        EXPECT_TRUE(server->url().starts_with("http://127.0.0.1:")) << server->url();
        // The generated password must not appear in plain text in web.conf either.
        EXPECT_EQ(test::read_file(config_dir.path() / "web.conf").find(password), std::string::npos);

        const std::uint16_t port = port_of(server->url());
        // Each login opens its own client on the server's port and sends auth.login over /json
        // with the password as its only parameter.
        const auto login = [port](const std::string& password) {
            test::HttpTestClient client(port);
            const Value call = Map{{"method", "auth.login"}, {"params", List{password}}, {"id", 1}};
            return client.post_json("/json", to_json(call).dump()).body;
        };
        EXPECT_NE(off_loop([&] { return login(password); }).find("\"result\":true"), std::string::npos);
        // A wrong password must be refused, which shows the true above is not just a server
        // accepting anything.
        EXPECT_NE(off_loop([&] { return login(password + "x"); }).find("\"result\":false"), std::string::npos);
        await(server->stop());
    }
    test::StreamCapture out(std::cout);
    // A second server on the same folder starts without printing, so the password is shown only on
    // the start that generated it.
    const auto server = make_server();
    await(server->start());
    EXPECT_TRUE(out.text().empty()) << out.text();
    await(server->stop());
}

TEST_F(OstrelWebTest, StartingTwiceWarnsAndStopSavesWebConfAndStopsListening)
{
    write_web_conf(2, loopback_conf());
    const auto server = make_server();
    await(server->start());
    const std::string url = server->url();
    {
        test::LogCapture log;
        // A second start while running is answered with a warning and still settles without
        // failure, leaving the bound address as it was.
        await(server->start());
        EXPECT_EQ(log.count(log::WARNING, "OstrelWeb is already running and cannot be started"), 1u);
        EXPECT_EQ(server->url(), url);
    }
    // Changed only in memory here; the file check below shows that stop() writes it out.
    server->web_conf().set_item("theme", "dark");
    test::LogCapture log;
    await(server->stop());
    EXPECT_FALSE(server->listening());
    EXPECT_EQ(log.count(log::INFO, "Shutting down webserver"), 1u);
    EXPECT_NE(test::read_file(config_dir.path() / "web.conf").find("\"dark\""), std::string::npos);
    // Stopped, it can start again.
    await(server->start());
    EXPECT_TRUE(server->listening());
    await(server->stop());
}

TEST_F(OstrelWebTest, AVersionOneWebConfBecomesVersionTwoWithLanguage)
{
    Map conf = loopback_conf();
    conf.erase("language");
    write_web_conf(1, conf);
    const auto server = make_server();
    // Migration happens when the server is built, before start(): the missing language becomes ""
    // and the file version becomes 2.
    EXPECT_EQ(server->web_conf().get_item("language"), Value(""));
    EXPECT_EQ(server->web_conf().version().at(Value("file")), Value(2));
    await(server->start());
    await(server->stop());
    // The saved file must carry both the migrated version and the added language.
    const std::string saved = test::read_file(config_dir.path() / "web.conf");
    EXPECT_NE(saved.find("\"file\": 2"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"language\": \"\""), std::string::npos) << saved;
}

TEST_F(OstrelWebTest, HttpsCreatesTheKeyAndCertificateAndServesWithTls)
{
    write_web_conf(2, loopback_conf());
    const auto server = make_server({.ssl = true});
    await(server->start());
    ASSERT_TRUE(server->listening());
    EXPECT_TRUE(server->url().starts_with("https://127.0.0.1:")) << server->url();
    // With ssl given, start() created the key and certificate under the folder's ssl directory,
    // matching the relative paths in the settings.
    EXPECT_TRUE(fs::exists(config_dir.path() / "ssl" / "daemon.cert"));
    EXPECT_TRUE(fs::exists(config_dir.path() / "ssl" / "daemon.pkey"));
    const std::uint16_t port = port_of(server->url());
    const auto reply = off_loop([port] {
        test::HttpTestClient client(port, true);
        // Only the status is checked: a 200 means the TLS connection and the JSON call both went
        // through.
        return client.post_json("/json", R"({"method": "auth.check_session", "params": [], "id": 1})").status;
    });
    EXPECT_EQ(reply, 200);
    await(server->stop());
}

TEST_F(OstrelWebTest, APortInUseFailsTheStart)
{
    // Holds a listening socket on a free port for the test's life, so the server's bind to that
    // port fails.
    const test::HeldPort held(test::HeldPort::State::LISTENING);
    Map conf = loopback_conf();
    conf.set("port", held.port());
    write_web_conf(2, conf);
    const auto server = make_server();
    const Pending<void> started = server->start();
    // The failure is checked at once after start() returns, without running the loop.
    ASSERT_TRUE(started.has_failed());
    started.ignore_failure();
    EXPECT_FALSE(server->listening());
}

}  // namespace
}  // namespace ostrel::web
