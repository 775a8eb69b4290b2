// A web server's JSON endpoint with a real Auth on virtual time, and a
// logged-in browser session, for the resources that need one.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/ui/web/api/auth.hpp"
#include "ostrel/ui/web/api/json.hpp"
#include "ostrel/ui/web/api/web_password.hpp"
#include "ostrel/ui/web/web_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web::test {

// The shared test support stays reachable as test:: from the web tests,
// also in a file compiled together with one that includes this header.
using namespace ostrel::test;

inline constexpr const char* WEB_PASSWORD = "correct horse";

inline WebRequestPtr json_request(const nlohmann::json& body, std::string cookie = {},
                                  std::optional<std::string> content_type = "application/json")
{
    auto request = std::make_shared<WebRequest>();
    request->method = "POST";
    request->path = "/json";
    request->client_address = "127.0.0.1";
    if (content_type) request->headers.emplace_back("content-type", *content_type);
    if (!cookie.empty()) request->headers.emplace_back("cookie", cookie);
    request->body = body.dump();
    return request;
}

// Runs the loop until the result is there: work handed back by worker
// threads as it comes, and virtual time on to the next timer whenever only
// a timer can make progress.
template <typename T>
void settle(Loop& loop, const Pending<T>& pending)
{
    while (!pending.is_ready()) {
        const bool moved = loop.run_until([&] { return pending.is_ready() || loop.time_to_next_timer().has_value(); });
        if (pending.is_ready()) return;
        if (!moved) {
            ADD_FAILURE() << "no answer and nothing left to run";
            return;
        }
        loop.advance(*loop.time_to_next_timer());
    }
}

// Owns the configuration folder, web.conf with WEB_PASSWORD, and Auth; the
// test owns the JSON endpoint, which outlives this.
class WebSession {
public:
    explicit WebSession(JSON& endpoint)
    {
        static const std::string record = hash_password(WEB_PASSWORD);
        set_config_dir(dir.path().string());
        std::ofstream(dir / "web.conf") << R"({"file": 2, "format": 1}{"pwd_pbkdf2": ")" << record << "\"}";
        conf = open_web_conf().config;
        auth = std::make_unique<Auth>(*conf, endpoint);
    }
    // web.conf is saved and forgotten while its folder is still there.
    ~WebSession()
    {
        auth.reset();
        set_config_dir(dir.path().string());
    }
    WebSession(const WebSession&) = delete;
    WebSession& operator=(const WebSession&) = delete;

    // Logs in through `endpoint` and answers the Cookie header value of the
    // new session.
    std::string login(Loop& loop, JSON& endpoint)
    {
        const auto request = json_request({{"method", "auth.login"}, {"params", {WEB_PASSWORD}}, {"id", 1}});
        const Pending<WebResponse> response = endpoint.render(request, {});
        settle(loop, response);
        EXPECT_TRUE(response.has_value() && !request->session_id.empty()) << "the login made no session";
        return "_session_id=" + cookie_value(*request);
    }

    ostrel::test::TempConfigDir dir;
    std::shared_ptr<Config> conf;
    std::unique_ptr<Auth> auth;

private:
    static std::string cookie_value(const WebRequest& request)
    {
        for (const auto& [name, value] : request.response_headers)
            if (name == "Set-Cookie" && value.starts_with("_session_id="))
                return value.substr(std::string("_session_id=").size(), value.find(';') - 12);
        return {};
    }
};

}  // namespace ostrel::web::test
