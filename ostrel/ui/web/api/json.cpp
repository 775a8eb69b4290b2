/*
 * Serves the web API's single JSON POST resource. render parses and validates the request, then
 * picks a local method or a remote one. A local method is either registered by JSONComponent
 * objects or has a system.* name; a remote one comes from the daemon's method list. It checks the
 * caller's auth level and answers a body with result, error and id, turning each kind of failure
 * into one of five error codes. Requests are logged only through masked(), which blanks secret
 * arguments and password-named keys. The remote list sits behind a shared_ptr, so daemon answers
 * arriving after destruction change nothing.
 */
#include "ostrel/ui/web/api/json.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/log/throttled_log.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/web/api/auth.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::web {

namespace {

using nlohmann::json;

OSTREL_LOGGER("ostrel.ui.web.api.json");

// Lines that any client can cause, one per request: a flood of bad
// requests must not fill the log.
log::ThrottledLogger& client_log()
{
    // Built once on first use from the file's logger and kept for every later call.
    static log::ThrottledLogger& l = log::get_throttled_logger(logger());
    return l;
}

// The JSON values are turned into Values by recursion; a request nested
// deeper than any real call is refused before it could exhaust the stack.
constexpr int MAX_REQUEST_DEPTH = 64;

constexpr std::string_view MASK = "********";

enum class Code { not_authenticated = 1, unknown_method = 2, call_error = 3, result_error = 4, request_error = 5 };

// Positional arguments that carry a secret, by method. Map entries whose
// key names a password are masked in every method's arguments besides.
struct SecretArguments {
    std::string_view method;
    // Up to two argument indexes; -1 fills an unused slot and is skipped by masked().
    std::array<int, 2> positions;
};
constexpr std::array<SecretArguments, 8> SECRET_ARGUMENTS = {{
    {"auth.login", {0, -1}},
    {"auth.change_password", {0, 1}},
    {"web.add_host", {3, -1}},
    {"web.edit_host", {4, -1}},
    {"web.download_torrent_from_url", {1, -1}},
    {"daemon.login", {1, -1}},
    {"core.create_account", {1, -1}},
    {"core.update_account", {1, -1}},
}};

void mask_password_keys(json& value)
{
    if (value.is_object()) {
        for (auto& [key, item] : value.items()) {
            // The match ignores ASCII case, so "Password" and "new_password" are masked too; the
            // whole value under such a key is replaced, whatever it holds.
            if (ascii_lower(key).find("password") != std::string::npos)
                item = MASK;
            else
                mask_password_keys(item);
        }
    } else if (value.is_array()) {
        for (auto& item : value) mask_password_keys(item);
    }
}

// The request as it may be written to a log: no password, cookie or other
// secret the browser sent.
json masked(json request)
{
    // A body that is not an object with a params list is returned as it is; it carries no
    // positional arguments to mask.
    if (!request.is_object()) return request;
    const auto params = request.find("params");
    if (params == request.end() || !params->is_array()) return request;
    const auto method = request.find("method");
    if (method != request.end() && method->is_string()) {
        const auto& name = method->get_ref<const std::string&>();
        for (const auto& secret : SECRET_ARGUMENTS) {
            if (secret.method != name) continue;
            // Positions beyond the list's length are skipped: auth.login called with no params
            // masks nothing.
            for (const int position : secret.positions)
                if (position >= 0 && static_cast<std::size_t>(position) < params->size()) (*params)[position] = MASK;
        }
    }
    mask_password_keys(*params);
    return request;
}

std::string dump(const json& value)
{
    // Compact output with non-ASCII kept as is; invalid UTF-8 from the browser is replaced instead
    // of throwing while logging or answering.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string mime_type(std::string_view content_type)
{
    // Parameters after the first ';' and surrounding spaces and tabs are dropped and the rest
    // lower-cased: "Application/JSON; charset=utf-8" gives "application/json".
    const auto semicolon = content_type.find(';');
    std::string_view type = content_type.substr(0, semicolon);
    return ascii_lower(strip_chars(type, " \t"));
}

json parse_body(const std::string& body)
{
    // Called for each parse event; a depth past MAX_REQUEST_DEPTH aborts the parse, so the
    // recursive from_json later never meets deeper nesting.
    const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
        if (depth > MAX_REQUEST_DEPTH) throw JSONException("JSON not decodable");
        return true;
    };
    try {
        return json::parse(body, limit_depth);
    } catch (const json::exception&) {
        // Syntax errors get the same message as the depth limit, so the browser sees one text for
        // any undecodable body.
        throw JSONException("JSON not decodable");
    }
}

struct ParsedRequest {
    std::string method;
    List params;
    json id;
};

// Steps 3 to 5 of a call: everything wrong here is the request's fault
// (code 5), not the method's.
ParsedRequest parse_request(const WebRequest& request)
{
    const auto content_type = request.header("content-type");
    // A request without a content-type header gets an empty type, which the check below refuses
    // like any other.
    const std::string type = content_type ? mime_type(*content_type) : std::string();
    if (type != "application/json") throw JSONException(fmt::format("Invalid JSON request content-type: {}", type));
    const json parsed = parse_body(request.body);
    logger().debug("json-request: {}", dump(masked(parsed)));
    // The object check sits inside the loop so that a body that is valid JSON but not an object
    // fails with the first member's name.
    for (const char* member : {"method", "params", "id"})
        if (!parsed.is_object() || !parsed.contains(member))
            throw JSONException(fmt::format("Invalid JSON request, missing param {} in {}", fmt::format("'{}'", member),
                                            dump(masked(parsed))));
    if (!parsed["method"].is_string()) throw JSONException("Invalid JSON request, 'method' is not text");
    if (!parsed["params"].is_array()) throw JSONException("Invalid JSON request, 'params' is not a list");
    // id is kept as raw JSON, whatever its type, so it is echoed back unchanged in the answer.
    return {parsed["method"].get<std::string>(), from_json(parsed["params"]).as_list(), parsed["id"]};
}

std::string error_text(const Failure& failure)
{
    return fmt::format("{}: {}", failure.type_name(), failure.message());
}

json error_body(Code code, const std::string& message, json id)
{
    // The shape of every error answer: result null, error with message and numeric code, and the
    // caller's id (null when the request itself could not be read).
    return json{{"result", nullptr}, {"error", {{"message", message}, {"code", static_cast<int>(code)}}}, {"id", id}};
}

WebResponse json_response(const WebRequest& request, const json& body)
{
    WebResponse response;
    response.content_type = "application/json";
    response.compressible = true;
    // The browser that asked has gone: encoding an answer nobody reads is
    // wasted work.
    if (!request.client_gone()) response.body = dump(body);
    return response;
}

bool is_system_method(std::string_view name)
{
    // Every system.* name goes to exec_local, registered or not, so the daemon never sees one.
    return name.starts_with("system.");
}

}  // namespace

struct JSON::Impl {
    struct LocalMethod {
        std::string full_name;
        const void* owner;
        JSONMethod method;
    };

    explicit Impl(ui::Client& c) : client(c) {}

    const LocalMethod* find_local(std::string_view name) const
    {
        // Exact match against the stored full name, whose object part register_object lower-cased.
        const auto found = std::ranges::find(local, name, &LocalMethod::full_name);
        return found == local.end() ? nullptr : &*found;
    }
    bool is_remote(std::string_view name) const { return std::ranges::find(*remote, name) != remote->end(); }

    std::vector<std::string> local_names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : local) names.push_back(entry.full_name);
        return names;
    }

    Pending<Value> exec_local(const WebRequestPtr& request, const std::string& name, const List& params) const
    {
        // Answers remote names first, then local ones, without checking the auth level.
        if (name == "system.listMethods") {
            List methods(remote->begin(), remote->end());
            for (auto& local_name : local_names()) methods.emplace_back(std::move(local_name));
            return make_ready(Value(std::move(methods)));
        }
        const LocalMethod* local_method = find_local(name);
        // Reached for a system.* name that nobody registered; the JSONException ends up as a call
        // error with code 3.
        if (!local_method) throw JSONException("Unknown system method");
        // The level is checked before the call, so a NotAuthorizedError from here becomes code 1
        // in render.
        check(*request, local_method->method.auth_level);
        // A copy: the method may deregister its own object while it runs.
        const JSONMethodFunction call = local_method->method.call;
        return call(request, params);
    }

    Pending<Value> exec_remote(const WebRequestPtr& request, const std::string& name, const List& params) const
    {
        // Every forwarded method requires AUTH_LEVEL_DEFAULT, whatever its name.
        check(*request, AUTH_LEVEL_DEFAULT);
        return client.call(name, params);
    }

    // Without Auth nobody has a session, so only methods that need none
    // can run.
    void check(WebRequest& request, int level) const
    {
        if (auth) {
            auth->check_request(request, level);
            return;
        }
        // The request is marked as carrying no session, so a method it reaches sees level none.
        request.auth_level = AUTH_LEVEL_NONE;
        if (level > AUTH_LEVEL_NONE) throw NotAuthorizedError(AUTH_LEVEL_NONE, level);
    }

    ui::Client& client;
    Auth* auth = nullptr;
    // Shared with answers still on their way from the daemon, which must
    // not touch a JSON that is gone.
    std::shared_ptr<std::vector<std::string>> remote = std::make_shared<std::vector<std::string>>();
    std::vector<LocalMethod> local;
};

JSON::JSON() : JSON(ui::client()) {}

JSON::JSON(ui::Client& client) : Component("JSON"), impl_(std::make_unique<Impl>(client))
{
    // Only a standalone client has the method list asked for here; otherwise remote stays empty
    // until get_remote_methods is called, and every non-local name is unknown.
    if (!client.is_standalone()) return;
    get_remote_methods().add_callbacks([](const Value&) {},
                                       [](const Failure& failure) {
                                           logger().warning("Cannot get the daemon's method list: {}",
                                                            failure.describe());
                                       });
}

JSON::~JSON() = default;

Pending<WebResponse> JSON::render(const WebRequestPtr& request, std::span<const std::string> rest)
{
    if (request->method != "POST") return make_ready(WebResponse::empty(405));
    // Only the endpoint itself is served: no remaining path, or one empty segment from a trailing
    // slash.
    if (!rest.empty() && !(rest.size() == 1 && rest.front().empty())) return make_ready(WebResponse::empty(404));

    ParsedRequest call;
    try {
        call = parse_request(*request);
    } catch (const std::exception&) {
        const Failure failure = Failure::current();
        // Code 5 answers carry a null id, since the request's id may never have been read.
        client_log().error("{}", error_text(failure));
        return make_ready(json_response(*request, error_body(Code::request_error, error_text(failure), nullptr)));
    }

    Pending<Value> result;
    try {
        // Local names win over daemon names of the same spelling, and a name in neither list is an
        // unknown method, code 2.
        if (is_system_method(call.method) || impl_->find_local(call.method))
            result = impl_->exec_local(request, call.method, call.params);
        else if (impl_->is_remote(call.method))
            result = impl_->exec_remote(request, call.method, call.params);
        else
            return make_ready(json_response(*request, error_body(Code::unknown_method, "Unknown method", call.id)));
    } catch (const NotAuthorizedError&) {
        // An auth failure raised before the call started answers code 1 with a fixed message
        // instead of the exception's text.
        return make_ready(json_response(*request, error_body(Code::not_authenticated, "Not authenticated", call.id)));
    } catch (const std::exception&) {
        const Failure failure = Failure::current();
        client_log().error("Error calling method `{}`: {}", call.method, failure.describe());
        if (!failure.traceback().empty()) client_log().error("{}", failure.traceback());
        return make_ready(json_response(*request, error_body(Code::call_error, error_text(failure), call.id)));
    }

    // Answered when the method's result settles; a failure there (code 4) is told apart from one
    // raised while starting the call (code 3).
    Pending<WebResponse> response;
    result.add_callbacks(
        [request, response, id = call.id](const Value& value) mutable {
            response.resolve(json_response(*request, json{{"result", to_json(value)}, {"error", nullptr}, {"id", id}}));
        },
        [request, response, id = call.id](const Failure& failure) mutable {
            logger().error("{}", failure.describe());
            response.resolve(json_response(*request, error_body(Code::result_error, error_text(failure), id)));
        });
    return response;
}

void JSON::register_object(const void* owner, const std::string& name, const JSONMethodTable& methods)
{
    // The object name is lower-cased but each method name is kept as given.
    const std::string object = ascii_lower(name);
    for (const auto& method : methods) {
        std::string full_name = object + "." + method.name;
        logger().debug("Registering method: {}", full_name);
        // Replacing in place keeps the earlier entry's position, so local_names and
        // system.listMethods keep their order.
        const auto existing = std::ranges::find(impl_->local, full_name, &Impl::LocalMethod::full_name);
        if (existing != impl_->local.end())
            *existing = {std::move(full_name), owner, method};
        else
            impl_->local.push_back({std::move(full_name), owner, method});
    }
}

void JSON::deregister_object(const void* owner)
{
    // Removes every method this owner registered, under any object name.
    std::erase_if(impl_->local, [owner](const Impl::LocalMethod& entry) { return entry.owner == owner; });
}

void JSON::set_auth(Auth* auth)
{
    impl_->auth = auth;
}

Pending<Value> JSON::get_remote_methods()
{
    // Held weakly: if this JSON is destroyed before the daemon answers, the list is not touched.
    const std::weak_ptr<std::vector<std::string>> remote = impl_->remote;
    Pending<Value> answer;
    try {
        answer = impl_->client.call("daemon.get_method_list");
    } catch (const std::exception&) {
        // A call that throws at once is turned into a failed answer, so the constructor's error
        // callback logs it like a failure that arrives later.
        return make_failed<Value>(Failure::current());
    }
    return answer.then([remote](const Value& methods) {
        if (auto names = remote.lock()) {
            // The list is replaced whole, not merged, so methods the daemon no longer lists
            // disappear.
            names->clear();
            for (const auto& method : methods.as_list()) names->push_back(method.as_string());
        }
        return methods;
    });
}

const std::vector<std::string>& JSON::remote_methods() const
{
    return *impl_->remote;
}

std::vector<std::string> JSON::local_methods() const
{
    return impl_->local_names();
}

// ----- JSONComponent ---------------------------------------------------------

JSONComponent::JSONComponent(JSON* json, std::string name, Duration interval, std::vector<std::string> depend)
    : Component(std::move(name), interval, std::move(depend)), json_(json)
{
}

JSONComponent::~JSONComponent()
{
    // Without an endpoint nothing was registered, so there is nothing to remove.
    if (json_) json_->deregister_object(this);
}

void JSONComponent::export_methods(const JSONMethodTable& methods)
{
    // A missing endpoint is logged rather than thrown, leaving the component usable with its
    // methods offered nowhere.
    if (!json_) {
        logger().warning("No JSON endpoint to register the methods of {} with", component_name());
        return;
    }
    json_->register_object(this, component_name(), methods);
}

}  // namespace ostrel::web
