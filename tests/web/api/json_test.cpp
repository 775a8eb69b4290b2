/*
 * Tests the JSON-RPC endpoint that browser requests reach through render(). It decodes a {method,
 * params, id} body and answers with {result, error, id} in a 200 JSON response, or with 405 for
 * anything but POST. A name resolves to a system method, a method registered locally on an object,
 * or a daemon method taken from daemon.get_method_list. The codes seen are 1 for not
 * authenticated, 2 for an unknown method, 3 for raised exceptions or system errors, 4 for failed
 * results and 5 for malformed requests. Other tests cover session cookies checked against auth
 * levels, registration under lower-cased names, late answers and password masking in logs.
 */
#include "ostrel/ui/web/api/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/web_session_fixture.hpp"

namespace ostrel::web {
namespace {

using nlohmann::json;
using ostrel::test::ScriptedDaemon;
using test::json_request;

// This is what the scripted daemon gives for daemon.get_method_list. system.listMethods lists
// these names first, in this order.
const List DAEMON_METHODS = {"core.get_config", "core.get_torrents_status", "daemon.info"};

// The default id is 7, which most expected answers repeat.
json call_body(const std::string& method, json params = json::array(), json id = 7)
{
    return {{"method", method}, {"params", std::move(params)}, {"id", std::move(id)}};
}

// The JSON endpoint in front of a scripted in-process daemon, without Auth
// unless a test logs in.
class JsonTest : public ::testing::Test {
protected:
    JsonTest()
    {
        // Returning nullopt leaves the daemon call open, so a test can resolve or reject it later
        // through daemon.calls.
        daemon.responder = [this](const ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "daemon.get_method_list") return Value(DAEMON_METHODS);
            if (call.method == "core.get_config") return Value(Map{{"max_connections_global", 200}});
            return std::nullopt;
        };
        client.start_standalone(daemon.factory());
        // The endpoint is made once the client runs; the tests expect its remote method list to
        // already hold DAEMON_METHODS.
        endpoint = std::make_unique<JSON>(client);
    }

    Pending<WebResponse> send(const WebRequestPtr& request) { return endpoint->render(request, {}); }

    // The decoded answer of a call that answers at once.
    json answer(const WebRequestPtr& request)
    {
        const Pending<WebResponse> response = send(request);
        // settle runs the virtual loop for the response. If the response still has no value, the
        // helper returns an empty json, which fails any comparison with an expected answer.
        test::settle(vl.loop, response);
        if (!response.has_value()) return {};
        EXPECT_EQ(response.value().status, 200);
        EXPECT_EQ(response.value().content_type, "application/json");
        EXPECT_TRUE(response.value().compressible);
        return json::parse(response.value().body);
    }
    json answer(const json& body, const std::string& cookie = {}) { return answer(json_request(body, cookie)); }

    // Every error answer carries a null result, a message and a code, and echoes the request's id.
    static json error(int code, const std::string& message, json id)
    {
        return {{"result", nullptr}, {"error", {{"message", message}, {"code", code}}}, {"id", std::move(id)}};
    }

    std::string log_in()
    {
        // A fresh WebSession is made each time. login returns the cookie string that later
        // requests send.
        session.emplace(*endpoint);
        return session->login(vl.loop, *endpoint);
    }

    ostrel::test::VirtualLoop vl;
    ScriptedDaemon daemon;
    ui::Client client;
    std::unique_ptr<JSON> endpoint;
    std::optional<test::WebSession> session;
};

// ----- malformed requests ------------------------------------------------------

TEST_F(JsonTest, OnlyPostIsServed)
{
    // Each non-POST method is refused with 405 and an empty body, whatever the request holds.
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
        auto request = json_request(call_body("system.listMethods"));
        request->method = method;
        const Pending<WebResponse> response = send(request);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response.value().status, 405) << method;
        EXPECT_EQ(response.value().body, "") << method;
    }
}

TEST_F(JsonTest, MalformedRequestsAnswerCodeFiveWithoutId)
{
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        std::string message;
    };
    // 200 levels of nested arrays. This must be reported as not decodable, which bounds how deep
    // the decoder will nest.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<Case> cases = {
        {"text/plain", call_body("system.listMethods").dump(),
         "JSONException: Invalid JSON request content-type: text/plain"},
        {std::nullopt, call_body("system.listMethods").dump(), "JSONException: Invalid JSON request content-type: "},
        {"application/json", "{\"method\": ", "JSONException: JSON not decodable"},
        {"application/json", "\"\xff\xfe\"", "JSONException: JSON not decodable"},
        {"application/json", R"({"method": "web.connected", "params": [], "id": )" + deep + "}",
         "JSONException: JSON not decodable"},
        {"application/json", R"({"method": "web.connected", "params": []})",
         R"(JSONException: Invalid JSON request, missing param 'id' in {"method":"web.connected","params":[]})"},
        {"application/json", R"({"params": [], "id": 3})",
         R"(JSONException: Invalid JSON request, missing param 'method' in {"id":3,"params":[]})"},
        {"application/json", "[1, 2]", "JSONException: Invalid JSON request, missing param 'method' in [1,2]"},
    };
    for (const auto& c : cases) {
        // With no content type at all, the message ends with an empty type.
        auto request = json_request({}, {}, c.content_type);
        request->body = c.body;
        // No id could be read from these requests, so the answer's id is null.
        EXPECT_EQ(answer(request), error(5, c.message, nullptr)) << c.body;
    }
}

TEST_F(JsonTest, ContentTypeParametersAndCaseAreIgnored)
{
    // Matching ignores the case of the content type and any parameters after ';'.
    const json result = answer(json_request(call_body("system.listMethods"), {}, "Application/JSON; charset=utf-8"));
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_EQ(result["id"], 7);
}

// ----- dispatch ----------------------------------------------------------------

TEST_F(JsonTest, UnknownNamesAndSystemNames)
{
    // An unknown non-system name gives code 2 and echoes a string id as given. An unknown system.*
    // name gives code 3.
    EXPECT_EQ(answer(call_body("web.no_such_method", json::array(), "x")), error(2, "Unknown method", "x"));
    EXPECT_EQ(answer(call_body("system.describe")), error(3, "JSONException: Unknown system method", 7));
}

TEST_F(JsonTest, ListMethodsNeedsNoSessionAndPutsTheDaemonsFirst)
{
    // Object names are lower-cased, so "Web" yields web.update_ui. Local methods follow the
    // daemon's in registration order.
    endpoint->register_object(this, "Web", {{"update_ui", AUTH_LEVEL_DEFAULT, {}}, {"connected", 0, {}}});
    const json result = answer(call_body("system.listMethods"));
    EXPECT_EQ(result["result"],
              json({"core.get_config", "core.get_torrents_status", "daemon.info", "web.update_ui", "web.connected"}));
    EXPECT_TRUE(result["error"].is_null());
}

TEST_F(JsonTest, EachFetchReplacesTheRemoteMethodsAndAFailedOneKeepsThem)
{
    EXPECT_EQ(endpoint->remote_methods().size(), DAEMON_METHODS.size());
    // Each fetch swaps the responder. For nullopt the open call is rejected, so the fetch fails.
    const auto fetch = [this](std::optional<Value> answer) {
        daemon.responder = [answer](const ScriptedDaemon::Call&) { return answer; };
        const Pending<Value> fetched = endpoint->get_remote_methods();
        if (!answer) daemon.calls.back().result.reject(KeyError("daemon.get_method_list"));
        return fetched;
    };
    EXPECT_TRUE(fetch(Value(List{"label.get_labels", "daemon.info"})).has_value());
    EXPECT_EQ(endpoint->remote_methods(), (std::vector<std::string>{"label.get_labels", "daemon.info"}));
    EXPECT_TRUE(fetch(std::nullopt).has_failed());
    EXPECT_EQ(endpoint->remote_methods(), (std::vector<std::string>{"label.get_labels", "daemon.info"}));
    // core.get_config is no longer among the remote methods, so it is unknown (code 2) rather than
    // unauthenticated.
    EXPECT_EQ(answer(call_body("core.get_config")), error(2, "Unknown method", 7));
}

TEST_F(JsonTest, LocalMethodsGetTheRequestAndParams)
{
    WebRequestPtr seen_request;
    List seen_params;
    endpoint->register_object(this, "Echo",
                              {{"call", AUTH_LEVEL_NONE, [&](const WebRequestPtr& request, const List& params) {
                                    seen_request = request;
                                    seen_params = params;
                                    return make_ready(Value(Map{{"n", params.size()}}));
                                }}});
    // The JSON params arrive as a List: the object becomes a Map and null stays null.
    const auto request = json_request(call_body("echo.call", {1, "two", {{"k", nullptr}}}));
    EXPECT_EQ(answer(request), json({{"result", {{"n", 3}}}, {"error", nullptr}, {"id", 7}}));
    EXPECT_EQ(seen_request, request);
    EXPECT_EQ(seen_params, (List{1, "two", Map{{"k", nullptr}}}));
}

TEST_F(JsonTest, MethodErrorsAndFailedResultsAreCodesThreeAndFour)
{
    Pending<Value> later;
    endpoint->register_object(
        this, "t",
        {
            {"raises", 0, [](const WebRequestPtr&, const List&) -> Pending<Value> { throw InvalidPathError("nope"); }},
            {"fails", 0,
             [](const WebRequestPtr&, const List&) { return make_failed<Value>(InvalidTorrentError("bad file")); }},
            {"later", 0, [&](const WebRequestPtr&, const List&) { return later; }},
        });
    ostrel::test::LogCapture logs;
    // A method that throws gives code 3, and the endpoint logs an ERROR naming the method.
    EXPECT_EQ(answer(call_body("t.raises")), error(3, "InvalidPathError: nope", 7));
    EXPECT_EQ(logs.count(log::ERROR, "Error calling method `t.raises`: InvalidPathError: nope"), 1u);
    // A method that returns a failed result gives code 4, with the error's type and message.
    EXPECT_EQ(answer(call_body("t.fails")), error(4, "InvalidTorrentError: bad file", 7));

    // Several calls may be open at once; each answers when its own result does.
    const Pending<WebResponse> first = send(json_request(call_body("t.later", json::array(), 1)));
    const Pending<WebResponse> second = send(json_request(call_body("t.later", json::array(), 2)));
    EXPECT_FALSE(first.is_ready());
    // Both calls returned the same pending result, so resolving it answers both.
    later.resolve(Value("done"));
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(json::parse(second.value().body), json({{"result", "done"}, {"error", nullptr}, {"id", 2}}));
}

TEST_F(JsonTest, AnAnswerForAGoneBrowserIsNotEncoded)
{
    Pending<Value> later;
    endpoint->register_object(this, "t", {{"later", 0, [&](const WebRequestPtr&, const List&) { return later; }}});
    auto request = json_request(call_body("t.later"));
    auto gone = std::make_shared<bool>(false);
    request->set_gone_flag(gone);
    const Pending<WebResponse> response = send(request);
    *gone = true;
    later.resolve(Value("late"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response.value().body, "");
}

// ----- registration --------------------------------------------------------------

TEST_F(JsonTest, RegistrationReplacesByFullNameAndDeregistrationRemovesAnObjectsMethods)
{
    const auto answering = [](std::string text) {
        return [text](const WebRequestPtr&, const List&) { return make_ready(Value(text)); };
    };
    int plugin = 0;
    int other = 0;
    endpoint->register_object(&plugin, "Label", {{"get", 0, answering("first")}, {"set", 0, answering("set")}});
    // "Label" and "label" both become label.get, so the later registration replaces the first;
    // label.set stays with the first object.
    endpoint->register_object(&other, "label", {{"get", 0, answering("second")}});
    EXPECT_EQ(endpoint->local_methods(), (std::vector<std::string>{"label.get", "label.set"}));
    EXPECT_EQ(answer(call_body("label.get"))["result"], "second");

    // Deregistering removes only the methods still owned by that object, so label.get, now owned
    // by the second object, survives.
    endpoint->deregister_object(&plugin);
    EXPECT_EQ(endpoint->local_methods(), (std::vector<std::string>{"label.get"}));
    EXPECT_EQ(answer(call_body("label.set")), error(2, "Unknown method", 7));
    endpoint->deregister_object(&other);
    EXPECT_TRUE(endpoint->local_methods().empty());
    EXPECT_EQ(answer(call_body("system.listMethods"))["result"],
              json({"core.get_config", "core.get_torrents_status", "daemon.info"}));
}

class Greeter : public JSONComponent {
public:
    // The component registers under "greeter" when constructed, so its exported methods can be
    // called at once.
    explicit Greeter(JSON& endpoint) : JSONComponent(&endpoint, "Greeter")
    {
        export_methods({{"hello", AUTH_LEVEL_NONE, [](const WebRequestPtr&, const List& params) {
                             return make_ready(Value("hello " + params.at(0).as_string()));
                         }}});
    }
};

TEST_F(JsonTest, ComponentsRegisterUnderTheirLowerCasedNameUntilDestroyed)
{
    auto greeter = std::make_unique<Greeter>(*endpoint);
    EXPECT_EQ(answer(call_body("greeter.hello", {"web"}))["result"], "hello web");
    // Destroying the component deregisters its methods.
    greeter.reset();
    EXPECT_EQ(answer(call_body("greeter.hello", {"web"})), error(2, "Unknown method", 7));
}

// ----- sessions and remote methods ---------------------------------------------------

TEST_F(JsonTest, WithoutAuthOnlyMethodsWithoutLevelRun)
{
    endpoint->register_object(this, "web", {{"update_ui", AUTH_LEVEL_DEFAULT, {}}});
    // Without a session, a method of default level and a remote method both give code 1, and the
    // remote call never reaches the daemon.
    EXPECT_EQ(answer(call_body("web.update_ui", json::array(), 4)), error(1, "Not authenticated", 4));
    EXPECT_EQ(answer(call_body("core.get_config", json::array(), 5)), error(1, "Not authenticated", 5));
    EXPECT_TRUE(daemon.calls_to("core.get_config").empty());
}

TEST_F(JsonTest, RemoteMethodsNeedASessionAndForwardTheDaemonsAnswer)
{
    EXPECT_EQ(answer(call_body("core.get_config")), error(1, "Not authenticated", 7));
    const std::string cookie = log_in();
    // A cookie that matches no session is refused the same way as no cookie.
    EXPECT_EQ(answer(call_body("core.get_config"), "_session_id=forged1234"), error(1, "Not authenticated", 7));
    EXPECT_TRUE(daemon.calls_to("core.get_config").empty());

    EXPECT_EQ(answer(call_body("core.get_config"), cookie),
              json({{"result", {{"max_connections_global", 200}}}, {"error", nullptr}, {"id", 7}}));
    ASSERT_EQ(daemon.calls_to("core.get_config").size(), 1u);

    const Pending<WebResponse> pending =
        send(json_request(call_body("core.get_torrents_status", {json::object(), {"name"}}), cookie));
    auto call = daemon.calls_to("core.get_torrents_status");
    ASSERT_EQ(call.size(), 1u);
    // The JSON params [{}, ["name"]] are forwarded to the daemon as Map{} and List{"name"}.
    EXPECT_EQ(call[0].args, (List{Map{}, List{"name"}}));
    EXPECT_FALSE(pending.is_ready());
    // A daemon rejection becomes code 4, with the error's type and message.
    call[0].result.reject(InvalidTorrentError("torrent_id not in session"));
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(json::parse(pending.value().body), error(4, "InvalidTorrentError: torrent_id not in session", 7));
}

TEST_F(JsonTest, RemoteCallsWithoutADaemonFailInTheClient)
{
    const std::string cookie = log_in();
    // Once the client has no daemon, the call fails inside the client and is reported as code 3.
    client.stop_standalone();
    const json result = answer(call_body("daemon.info"), cookie);
    EXPECT_EQ(result["error"]["code"], 3);
    EXPECT_EQ(result["id"], 7);
}

TEST_F(JsonTest, LocalMethodsAreCheckedAgainstTheirLevelWithTheSession)
{
    int calls = 0;
    endpoint->register_object(this, "web",
                              {{"update_ui", AUTH_LEVEL_DEFAULT, [&](const WebRequestPtr& request, const List&) {
                                    ++calls;
                                    // The method returns the auth level that the session set on
                                    // the request; the logged-in user is admin.
                                    return make_ready(Value(request->auth_level));
                                }}});
    const std::string cookie = log_in();
    EXPECT_EQ(answer(call_body("web.update_ui")), error(1, "Not authenticated", 7));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(answer(call_body("web.update_ui"), cookie)["result"], AUTH_LEVEL_ADMIN);
}

// ----- logs ----------------------------------------------------------------------

TEST_F(JsonTest, LoggedRequestsNeverShowPasswords)
{
    struct Case {
        json body;
        std::vector<std::string> secrets;
    };
    const std::vector<Case> cases = {
        {call_body("auth.login", {"secret-login"}), {"secret-login"}},
        {call_body("auth.change_password", {"secret-old", "secret-new"}), {"secret-old", "secret-new"}},
        {call_body("web.add_host", {"example.org", 58846, "user", "secret-host"}), {"secret-host"}},
        {call_body("web.edit_host", {"abc", "example.org", 58846, "user", "secret-edit"}), {"secret-edit"}},
        {call_body("core.set_config", {{{"proxy", {{"type", 2}, {"password", "secret-proxy"}}},
                                        {"i2p_proxy", {{"hostname", "h"}, {"Password", "secret-i2p"}}}}}),
         {"secret-proxy", "secret-i2p"}},
        {call_body("core.create_account", {"user", "secret-account", "ADMIN"}), {"secret-account"}},
        // Refused for the missing id, and logged as an error with the request.
        {{{"method", "auth.login"}, {"params", {"secret-noid"}}}, {"secret-noid"}},
    };
    for (const auto& c : cases) {
        ostrel::test::LogCapture logs;
        answer(c.body);
        const auto lines = logs.lines();
        ASSERT_FALSE(lines.empty());
        // Each request logs one DEBUG json-request line. The id-less request also logs an ERROR
        // about the missing param, so it logs two.
        EXPECT_EQ(logs.count(log::DEBUG, "json-request: ") + logs.count(log::ERROR, "missing param"),
                  c.body.contains("id") ? 1u : 2u);
        for (const auto& line : lines) {
            for (const auto& secret : c.secrets)
                EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
        EXPECT_GE(logs.count(log::DEBUG, "********"), 1u) << c.body.dump();
    }
    ostrel::test::LogCapture logs;
    // Only the password position is masked; the user name in the same call still appears in the
    // log.
    answer(call_body("web.add_host", {"example.org", 58846, "user-visible", "x"}));
    EXPECT_EQ(logs.count(log::DEBUG, "user-visible"), 1u);
}

}  // namespace
}  // namespace ostrel::web
