#include "ostrel/ui/web/resources/upload.hpp"

#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/web/api/auth.hpp"
#include "ostrel/ui/web/http/multipart.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.resources.upload");
bool is_multipart(std::string_view content_type)
{
    constexpr std::string_view TYPE = "multipart/form-data";
    if (content_type.size() < TYPE.size()) return false;
    for (std::size_t i = 0; i < TYPE.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(content_type[i])) != TYPE[i]) return false;
    return true;
}

// The files of the "file" fields; a body that is not a form holds none.
std::vector<std::string> uploaded_files(const WebRequest& request)
{
    const auto content_type = request.header("content-type");
    // An empty form is no malformed one: a browser posting no file sends
    // nothing at all.
    if (!content_type || !is_multipart(*content_type) || request.body.empty()) return {};
    std::vector<std::string> files;
    for (auto& field : parse_multipart_form(*content_type, request.body))
        if (field.name == "file") files.push_back(std::move(field.data));
    return files;
}

WebResponse answer(bool success, const nlohmann::json& files)
{
    WebResponse response;
    // The browser application posts through a hidden frame, which only
    // hands the answer back as a document.
    response.content_type = "text/html";
    response.compressible = true;
    response.body = nlohmann::json{{"success", success}, {"files", files}}.dump();
    return response;
}

WebResponse refusal(int status, std::string text)
{
    WebResponse response = WebResponse::empty(status);
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(text);
    return response;
}

}  // namespace

Upload::Upload(UploadStore& store, Auth& auth) : store_(store), auth_(auth) {}

Pending<WebResponse> Upload::render(const WebRequestPtr& request, std::span<const std::string> rest)
{
    if (request->method != "POST") return make_ready(WebResponse::empty(405));
    if (!rest.empty() && !(rest.size() == 1 && rest.front().empty())) return make_ready(WebResponse::empty(404));
    // Nothing is read from the body, let alone stored, before the session
    // is known.
    if (!auth_.has_session_level(*request, AUTH_LEVEL_DEFAULT)) return make_ready(WebResponse::empty(403));

    std::vector<std::string> files;
    try {
        files = uploaded_files(*request);
    } catch (const std::invalid_argument& e) {
        logger().warning("Refused an upload that is not a valid form: {}", e.what());
        return make_ready(refusal(400, "Invalid upload form\n"));
    }
    if (files.empty()) return make_ready(answer(false, nlohmann::json::array()));

    logger().debug("uploading files to {}", store_.session_folder(request->session_id).string());
    nlohmann::json paths = nlohmann::json::array();
    try {
        for (const auto& data : files) paths.push_back(store_.store(request->session_id, data, ".torrent").string());
    } catch (const std::length_error& e) {
        logger().warning("Refused an upload: {}", e.what());
        return make_ready(refusal(413, "Too many uploaded files; add or remove some first\n"));
    }
    logger().debug("uploaded {} file(s)", paths.size());
    return make_ready(answer(!paths.empty(), paths));
}

}  // namespace ostrel::web
