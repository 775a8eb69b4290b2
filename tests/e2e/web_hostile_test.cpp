// Requests no browser sends, against a real ostrel-web: bodies and headers
// over the limits, broken JSON calls, wrong methods, connections that never
// send, and paths that try to step out of the resource tree. Each is
// refused, and the server goes on serving a normal login afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/web_server_processes.hpp"

namespace ostrel {
namespace {

using nlohmann::json;
using test::HttpTestClient;
using test::RawHTTPConnection;
using test::WebServerProcesses;

// The status code of a raw HTTP answer; 0 when none came.
int status_of(const std::string& answer)
{
    if (!answer.starts_with("HTTP/1.")) return 0;
    return std::stoi(answer.substr(9, 3));
}

class WebHostileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { processes_ = std::make_unique<WebServerProcesses>(); }
    static void TearDownTestSuite() { processes_.reset(); }

    // Whatever a test sent, a browser still logs in.
    void TearDown() override
    {
        const auto browser = processes().browser();
        EXPECT_EQ(test::json_result(*browser, "auth.login", {processes().password()}), true) << processes().output();
        EXPECT_TRUE(processes().web().running());
    }

    static WebServerProcesses& processes() { return *processes_; }

    // Sends `request` on a connection of its own and reads the answer up
    // to the server closing the connection.
    static std::string exchange(const std::string& request)
    {
        RawHTTPConnection connection(processes().port(), "127.0.0.1", test::E2E_TIMEOUT);
        connection.send(request);
        return connection.read_until_closed();
    }

private:
    static inline std::unique_ptr<WebServerProcesses> processes_;
};

TEST_F(WebHostileTest, BodiesAndHeadersOverTheirLimitsAreRefused)
{
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        // The limits are announced before any of the body comes, and the
        // server answers without reading it.
        {"a JSON call over its limit",
         "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4194305\r\n\r\n", 413},
        {"an upload over its limit",
         "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Content-Length: 52428801\r\n\r\n",
         413},
        {"a page request with a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 413},
        {"a header over its limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20'000, 'a') + "\r\n\r\n",
         431},
        {"a request line that is no HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = exchange(c.request);
        EXPECT_EQ(status_of(answer), c.status) << answer;
    }
}

TEST_F(WebHostileTest, BrokenJsonCallsAnswerCode5)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"application/json", "{"},
        {"application/json", ""},
        {"application/json", "[1, 2]"},
        {"application/json", R"({"method": "auth.check_session", "params": []})"},
        {"application/json", R"({"method": "auth.check_session", "id": 1})"},
        {"application/json", R"({"method": 7, "params": [], "id": 1})"},
        {"application/json", R"({"method": "auth.check_session", "params": {"a": 1}, "id": 1})"},
        {"application/json", std::string(10'000, '[') + std::string(10'000, ']')},
        {"text/plain", R"({"method": "auth.check_session", "params": [], "id": 1})"},
    };
    HttpTestClient browser(processes().port());
    for (const auto& [type, body] : cases) {
        SCOPED_TRACE(body.substr(0, 60));
        const test::HttpReply reply = browser.request("POST", "/json", body, {{"Content-Type", type}});
        ASSERT_EQ(reply.status, 200);
        const json answer = json::parse(reply.body);
        EXPECT_EQ(test::error_code(answer), 5) << reply.body;
        EXPECT_TRUE(answer["result"].is_null());
    }
    const json unknown = test::json_call(browser, "no.such_method");
    EXPECT_EQ(test::error_code(unknown), 2) << unknown.dump();
}

TEST_F(WebHostileTest, CallsAndUploadsTakeOnlyPost)
{
    HttpTestClient browser(processes().port());
    for (const std::string method : {"GET", "PUT", "DELETE"})
        for (const std::string target : {"/json", "/upload"}) {
            SCOPED_TRACE(method + " " + target);
            EXPECT_EQ(browser.request(method, target).status, 405);
        }
}

TEST_F(WebHostileTest, PathsOutOfTheTreeServeNoFile)
{
    const std::vector<std::string> targets = {
        "/json/../../etc/passwd",
        "/%2e%2e/%2e%2e/etc/passwd",
        "/upload/..%2f..%2fetc",
        "//etc/passwd",
        "/..%2f..%2f..%2fetc%2fpasswd",
        "/json/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/../../../etc/passwd",
        "/%252e%252e/etc/passwd",
        "/etc/passwd%00.js",
        "/upload/../../../../etc/passwd",
    };
    HttpTestClient browser(processes().port());
    ASSERT_EQ(test::json_result(browser, "auth.login", {processes().password()}), true);
    for (const auto& target : targets)
        for (const std::string method : {"GET", "POST"}) {
            SCOPED_TRACE(method + " " + target);
            const test::HttpReply reply = browser.request(method, target);
            EXPECT_NE(reply.status, 200) << reply.body;
            EXPECT_EQ(reply.body.find("root:"), std::string::npos);
        }
    // Also when the target is not even sent the way a client library would.
    const std::string raw = exchange("GET ../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(status_of(raw), 200) << raw;
    EXPECT_EQ(raw.find("root:"), std::string::npos);
}

TEST_F(WebHostileTest, ConnectionsThatNeverSendAreClosedAndDoNotBlockOthers)
{
    constexpr int SILENT = 40;
    std::vector<std::unique_ptr<RawHTTPConnection>> idle;
    for (int i = 0; i < SILENT; ++i) {
        idle.push_back(std::make_unique<RawHTTPConnection>(processes().port(), "127.0.0.1", test::E2E_TIMEOUT));
        // Half of them start a request and never finish it.
        if (i % 2 == 1) idle.back()->send("POST /json HTTP/1.1\r\nHost: x\r\n");
    }
    const auto browser = processes().browser();
    EXPECT_EQ(test::json_result(*browser, "auth.login", {processes().password()}), true);
    EXPECT_EQ(test::json_result(*browser, "auth.check_session"), true);

    // The server's time-out ends each of them; no answer but at most a
    // refusal of the unfinished request.
    for (auto& connection : idle) {
        const std::string received = connection->read_until_closed();
        EXPECT_TRUE(received.empty() || status_of(received) == 408) << received;
    }
}

}  // namespace
}  // namespace ostrel
