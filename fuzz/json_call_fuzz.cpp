// The body of a call POSTed to the web server's JSON endpoint. Every body
// gets a JSON answer {"result", "error", "id"}: a body that is no call
// ("method" text, "params" list, "id") is answered with error code 5 and no
// id; a call is run and its id echoed. The endpoint has no daemon here: its
// own methods answer (one echoing its params, one failing), and every other
// name is an unknown method, which is where a call would be sent on.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/web/api/json.hpp"
#include "ostrel/wire/constants.hpp"

namespace {

using nlohmann::json;
using ostrel::web::WebRequest;
using ostrel::web::WebResponse;

// Deeper calls are refused before they are turned into values.
constexpr int REFUSED_DEPTH = 64;

struct Endpoint {
    Endpoint() : endpoint(client)
    {
        // Every refused body is logged; at fuzzing speed that is noise.
        ostrel::log::root().set_level(ostrel::log::CRITICAL + 1);
        endpoint.register_object(
            this, "Fuzz",
            {{"echo", ostrel::AUTH_LEVEL_NONE,
              [](const ostrel::web::WebRequestPtr&, const ostrel::List& params) {
                  return ostrel::make_ready(ostrel::Value(params));
              }},
             {"fail", ostrel::AUTH_LEVEL_NONE, [](const ostrel::web::WebRequestPtr&, const ostrel::List&) {
                  return ostrel::make_failed<ostrel::Value>(std::runtime_error("refused by the method"));
              }}});
    }
    ostrel::ui::Client client;
    ostrel::web::JSON endpoint;
};

int depth(const json& value)
{
    int deepest = 0;
    if (value.is_structured())
        for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return value.is_structured() ? deepest + 1 : 0;
}

// What the answer carries of a value: it was written out and read back.
json written(const json& value)
{
    return json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void expect_error(const json& answer, int code, const json& id)
{
    const auto& error = answer["error"];
    if (!error.is_object() || error["code"] != code || !error["message"].is_string()) std::abort();
    if (!answer["result"].is_null() || answer["id"] != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Endpoint server;
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto request = std::make_shared<WebRequest>();
    request->method = "POST";
    request->path = "/json";
    request->headers.emplace_back("content-type", "application/json; charset=UTF-8");
    request->body = body;

    const ostrel::Pending<WebResponse> pending = server.endpoint.render(request, {});
    // Nothing here waits on a daemon, so the answer is there at once.
    if (!pending.is_ready() || !pending.has_value()) std::abort();
    const WebResponse& response = pending.value();
    if (response.status != 200 || response.content_type != "application/json") std::abort();
    const json answer = json::parse(response.body, nullptr, false);
    if (!answer.is_object() || answer.size() != 3 || !answer.contains("result") || !answer.contains("error") ||
        !answer.contains("id"))
        std::abort();

    const json call = json::parse(body, nullptr, false);
    const bool is_call = !call.is_discarded() && call.is_object() && call.contains("method") &&
                         call.contains("params") && call.contains("id") && call["method"].is_string() &&
                         call["params"].is_array();
    if (!is_call) {
        expect_error(answer, 5, nullptr);
        return 0;
    }
    if (answer["error"].is_object() && answer["error"]["code"] == 5) {
        if (depth(call) < REFUSED_DEPTH) std::abort();
        expect_error(answer, 5, nullptr);
        return 0;
    }
    const json id = written(call["id"]);
    const std::string method = call["method"];
    if (method == "fuzz.echo") {
        if (!answer["error"].is_null() || answer["id"] != id || answer["result"] != written(call["params"]))
            std::abort();
    } else if (method == "fuzz.fail") {
        expect_error(answer, 4, id);
    } else if (method == "system.listMethods") {
        const auto& names = answer["result"];
        if (!answer["error"].is_null() || answer["id"] != id || !names.is_array()) std::abort();
        if (std::find(names.begin(), names.end(), json("fuzz.echo")) == names.end()) std::abort();
    } else if (method.starts_with("system.")) {
        expect_error(answer, 3, id);
    } else {
        expect_error(answer, 2, id);
    }
    return 0;
}
