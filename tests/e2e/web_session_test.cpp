// Web sessions on a real ostrel-web over HTTP and HTTPS: logging in, the
// session cookie a browser keeps, calls refused without a session, the
// renewal of a session by each call and its end once it is left alone.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/web_server_processes.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpTestClient;
using test::json_call;
using test::json_result;
using test::WebServerProcesses;

// The attributes of a Set-Cookie value, names in lower case; a flag has an
// empty value.
std::vector<std::pair<std::string, std::string>> cookie_attributes(const std::string& set_cookie)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = set_cookie.find(';');
    while (start != std::string::npos) {
        const std::size_t end = set_cookie.find(';', start + 1);
        std::string item = set_cookie.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        item.erase(0, item.find_first_not_of(' '));
        const auto equals = item.find('=');
        std::string name = item.substr(0, equals);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.emplace_back(name, equals == std::string::npos ? "" : item.substr(equals + 1));
        start = end;
    }
    return out;
}

std::optional<std::string> attribute(const std::string& set_cookie, const std::string& name)
{
    for (const auto& [key, value] : cookie_attributes(set_cookie))
        if (key == name) return value;
    return std::nullopt;
}

// The session cookie the reply set, if any.
std::optional<std::string> session_set_cookie(const test::HttpReply& reply)
{
    for (const auto& value : reply.header_values("set-cookie"))
        if (value.starts_with("_session_id=")) return value;
    return std::nullopt;
}

// An HTTP date as seconds since the epoch.
std::time_t http_time(const std::string& date)
{
    std::tm tm{};
    if (::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr)
        throw std::runtime_error("not an HTTP date: " + date);
    return ::timegm(&tm);
}

test::HttpReply login_reply(HttpTestClient& browser, const std::string& password)
{
    return browser.post_json("/json", json{{"method", "auth.login"}, {"params", {password}}, {"id", 1}}.dump());
}

bool logs_in(HttpTestClient& browser, const std::string& password)
{
    return json::parse(login_reply(browser, password).body)["result"] == true;
}

class WebSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { processes_ = std::make_unique<WebServerProcesses>(); }
    static void TearDownTestSuite() { processes_.reset(); }

    static WebServerProcesses& processes() { return *processes_; }

private:
    static inline std::unique_ptr<WebServerProcesses> processes_;
};

TEST_F(WebSessionTest, TheRightPasswordOpensASessionWithAGuardedCookie)
{
    const auto browser = processes().browser();
    const test::HttpReply wrong = login_reply(*browser, processes().password() + "x");
    EXPECT_EQ(json::parse(wrong.body)["result"], false) << wrong.body;
    EXPECT_FALSE(session_set_cookie(wrong));
    EXPECT_EQ(json_result(*browser, "auth.check_session"), false);

    const test::HttpReply right = login_reply(*browser, processes().password());
    EXPECT_EQ(json::parse(right.body)["result"], true) << right.body;
    const auto cookie = session_set_cookie(right);
    ASSERT_TRUE(cookie) << right.body;
    EXPECT_EQ(attribute(*cookie, "httponly"), "");
    EXPECT_EQ(attribute(*cookie, "samesite"), "Strict");
    EXPECT_EQ(attribute(*cookie, "path"), "/");
    EXPECT_FALSE(attribute(*cookie, "secure")) << "plain HTTP cannot keep a Secure cookie: " << *cookie;
    EXPECT_TRUE(attribute(*cookie, "expires"));
    EXPECT_EQ(json_result(*browser, "auth.check_session"), true);

    // Each login is a session of its own, with an id nobody could guess
    // from another.
    const auto other = processes().browser();
    ASSERT_TRUE(logs_in(*other, processes().password()));
    EXPECT_NE(other->session_cookie(), browser->session_cookie());
    // The file keeps digests of the ids, never the ids themselves.
    const std::string web_conf = test::read_file(processes().config() / "web.conf");
    EXPECT_EQ(web_conf.find(*browser->session_cookie()), std::string::npos);
    EXPECT_EQ(web_conf.find(processes().password()), std::string::npos);
    EXPECT_EQ(test::file_mode(processes().config() / "web.conf"), 0600);
}

// A reverse proxy names the base path the browser sees; only a plain path
// reaches the cookie.
TEST_F(WebSessionTest, TheProxysBasePathScopesTheCookieOnlyWhenItIsAPlainPath)
{
    struct Case {
        std::string base;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {"ostrel", "/ostrel/"},      {"/ostrel/web/", "/ostrel/web/"},   {"/x;Domain=example.com", std::nullopt},
        {"/x Secure", std::nullopt}, {"/ostrel/../other", std::nullopt},
    };
    const std::string login = json{{"method", "auth.login"}, {"params", {processes().password()}}, {"id", 1}}.dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        HttpTestClient browser(processes().port());
        const test::HttpReply reply =
            browser.request("POST", "/json", login, {{"Content-Type", "application/json"}, {"X-Ostrel-Base", c.base}});
        const auto cookie = session_set_cookie(reply);
        if (!c.path) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_FALSE(cookie);
            EXPECT_EQ(reply.body.find(c.base), std::string::npos) << reply.body;
            continue;
        }
        ASSERT_TRUE(cookie) << reply.status << " " << reply.body;
        EXPECT_EQ(attribute(*cookie, "path"), *c.path);
    }
}

TEST_F(WebSessionTest, ProtectedCallsWithoutALiveSessionAnswerCode1)
{
    const auto browser = processes().browser();
    ASSERT_TRUE(logs_in(*browser, processes().password()));
    const std::string good = *browser->session_cookie();

    const auto ended = processes().browser();
    ASSERT_TRUE(logs_in(*ended, processes().password()));
    const std::string logged_out = *ended->session_cookie();
    ASSERT_EQ(json_result(*ended, "auth.delete_session"), true);

    struct Case {
        const char* name;
        std::optional<std::string> cookie;
    };
    const std::vector<Case> cases = {
        {"no cookie", std::nullopt},
        {"a made-up id", std::string(good.size(), '7')},
        {"a good id with its checksum changed", good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0")},
        {"a session that logged out", logged_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient stranger(processes().port());
        if (c.cookie) stranger.set_cookie("_session_id", *c.cookie);
        const json answer = json_call(stranger, "web.get_hosts");
        EXPECT_EQ(test::error_code(answer), 1) << answer.dump();
        EXPECT_TRUE(answer["result"].is_null());
        EXPECT_EQ(json_result(stranger, "auth.check_session"), false);
        const test::FormUpload form = test::multipart_form({{"a.torrent", "d4:infod4:name1:aee"}});
        EXPECT_EQ(stranger.request("POST", "/upload", form.body, {{"Content-Type", form.content_type}}).status, 403);
    }
    // The refusals ended nothing of a session that is still good.
    EXPECT_EQ(test::error_code(json_call(*browser, "web.get_hosts")), 0);
}

TEST_F(WebSessionTest, EveryCallPushesTheSessionsExpiryForward)
{
    const auto browser = processes().browser();
    const test::HttpReply login = login_reply(*browser, processes().password());
    const auto first = session_set_cookie(login);
    ASSERT_TRUE(first) << login.body;
    const std::time_t first_expiry = http_time(*attribute(*first, "expires"));

    // The expiry is given to the second: calls go on until one lands in a
    // later second than the login.
    std::time_t renewed_expiry = first_expiry;
    ASSERT_TRUE(test::poll_until([&] {
        const test::HttpReply reply =
            browser->post_json("/json", R"({"method": "auth.check_session", "params": [], "id": 2})");
        const auto renewed = session_set_cookie(reply);
        if (!renewed) throw std::runtime_error("a call of a session did not renew its cookie");
        EXPECT_EQ(renewed->substr(0, renewed->find(';')), first->substr(0, first->find(';')));
        renewed_expiry = http_time(*attribute(*renewed, "expires"));
        return renewed_expiry != first_expiry;
    }));
    EXPECT_GT(renewed_expiry, first_expiry);
}

// A session left alone ends by itself, and what it uploaded goes with it.
TEST(WebSessionExpiryTest, AnIdleSessionEndsAndItsUploadsGo)
{
    const WebServerProcesses processes(json{{"session_timeout", 2}});
    HttpTestClient browser(processes.port());
    ASSERT_TRUE(logs_in(browser, processes.password())) << processes.output();
    const test::FormUpload form = test::multipart_form({{"a.torrent", "d4:infod4:name1:aee"}});
    const test::HttpReply uploaded =
        browser.request("POST", "/upload", form.body, {{"Content-Type", form.content_type}});
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const fs::path file = json::parse(uploaded.body)["files"].at(0).get<std::string>();
    ASSERT_TRUE(fs::exists(file));

    // Any call with the cookie would renew the session, so the wait
    // watches the upload, which goes when the server ends the session.
    ASSERT_TRUE(test::poll_until([&] { return !fs::exists(file); })) << processes.output();
    const json answer = json_call(browser, "web.get_hosts");
    EXPECT_EQ(test::error_code(answer), 1) << answer.dump();
    EXPECT_EQ(json_result(browser, "auth.check_session"), false);
    // A new login starts afresh.
    EXPECT_TRUE(logs_in(browser, processes.password()));
    EXPECT_EQ(json_result(browser, "auth.check_session"), true);
}

// The same server over TLS with the daemon's key and certificate.
TEST(WebServerHttpsTest, LogsInOverTlsAndSurvivesAPlainRequest)
{
    const WebServerProcesses processes(json::object(), {"--ssl"});
    ASSERT_TRUE(processes.https()) << processes.output();

    // A browser speaking plain HTTP to the TLS port gets no page.
    {
        test::RawHTTPConnection plain(processes.port(), "127.0.0.1", test::E2E_TIMEOUT);
        plain.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string received = plain.read_until_closed();
        EXPECT_FALSE(received.starts_with("HTTP/1.1 200")) << received;
    }
    HttpTestClient plain_browser(processes.port());
    EXPECT_ANY_THROW(plain_browser.get("/"));

    HttpTestClient browser(processes.port(), true);
    EXPECT_EQ(json::parse(login_reply(browser, processes.password() + "x").body)["result"], false);
    const test::HttpReply right = login_reply(browser, processes.password());
    EXPECT_EQ(json::parse(right.body)["result"], true) << right.body;
    const auto cookie = session_set_cookie(right);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(attribute(*cookie, "secure"), "") << *cookie;
    EXPECT_EQ(attribute(*cookie, "httponly"), "");
    EXPECT_EQ(attribute(*cookie, "samesite"), "Strict");
    EXPECT_EQ(json_result(browser, "auth.check_session"), true);
    EXPECT_EQ(json_result(browser, "web.get_hosts").size(), 1u);
}

}  // namespace
}  // namespace ostrel
