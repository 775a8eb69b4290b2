/*
 * Renders HTML page fragments. The Render constructor lists the folder's regular files ending in
 * ".html" once. render then answers only those names, rendering the template anew for each request
 * as compressible text/html. not_found_page renders 404.html, and the static resources use it as
 * their not-found page too.
 */
#include "ostrel/ui/web/resources/render_resource.hpp"

#include <exception>
#include <optional>
#include <span>
#include <system_error>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"
#include "ostrel/ui/web/resources/web_template.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.resources.render_resource");

constexpr std::string_view NOT_FOUND_TEMPLATE = "404.html";
constexpr std::string_view FRAGMENT_SUFFIX = ".html";

// Listing stops at the first error and logs it, keeping the names found until then. A folder that
// cannot be opened gives an empty set, so every fragment request then gets 404.
std::set<std::string, std::less<>> fragment_names(const fs::path& folder)
{
    std::set<std::string, std::less<>> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(FRAGMENT_SUFFIX) && it->is_regular_file(ec)) names.insert(name);
    }
    if (ec) logger().warning("Cannot list the page fragments in {}: {}", folder.string(), ec.message());
    return names;
}

WebResponse html_response(int status, std::string body)
{
    WebResponse response = WebResponse::empty(status);
    response.content_type = "text/html";
    response.body = std::move(body);
    response.compressible = true;
    return response;
}

}  // namespace

std::string not_found_page(const fs::path& render_folder)
{
    // Any exception from loading or rendering the template gives the short text instead.
    try {
        return Template::from_folder(render_folder, std::string(NOT_FOUND_TEMPLATE)).render();
    } catch (const std::exception& e) {
        logger().warning("Cannot render the not-found page: {}", e.what());
        return "Not found\n";
    }
}

Render::Render(fs::path folder) : folder_(std::move(folder)), names_(fragment_names(folder_)) {}

Pending<WebResponse> Render::render(const WebRequestPtr&, std::span<const std::string> rest)
{
    // No segment, or an empty first segment, gives 500 with no body.
    if (rest.empty() || rest.front().empty()) return make_ready(WebResponse::empty(500));
    // Only names read from the folder reach the file system, so a request
    // can never name a path of its own; a name that is a link leading out
    // of the folder is as unknown as any other.
    const auto known = rest.size() == 1 ? names_.find(rest.front()) : names_.end();
    const auto file = known == names_.end() ? std::nullopt : contained_file(folder_, std::span(&*known, 1));
    if (!file) return make_ready(html_response(404, not_found_page(folder_)));
    return make_ready(html_response(200, Template::from_file(*file).render()));
}

}  // namespace ostrel::web
