/*
 * Turns each request into a dispatch through the resource tree. handle checks the optional base
 * header, records the base path on the request, splits the path into segments and refuses any
 * segment that could leave a folder. render then drops the configured base prefix and any leading
 * empty segments, and hands the rest to the child named by the first segment. Children are kept by
 * reference in insertion order and looked up linearly. The handler lambda holds this, so the
 * TopLevel must outlive it.
 */
#include "ostrel/ui/web/top_level.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::web {

namespace {

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.ui.web.toplevel");
    return l;
}

// Outside text as it may appear in a log line: one line, printable, short.
std::string loggable(std::string_view text)
{
    constexpr std::size_t LIMIT = 120;
    std::string out;
    // Non-printable bytes, line breaks included, become '?', so outside text cannot start a new
    // log line.
    for (const char c : text.substr(0, LIMIT)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (text.size() > LIMIT) out += "...";
    return out;
}

std::vector<std::string> split(std::string_view path)
{
    std::vector<std::string> segments;
    while (true) {
        const auto slash = path.find('/');
        // Splitting keeps empty segments: "a//b" gives a, "", b; "a/" gives a, ""; and "" gives
        // one empty segment.
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        path.remove_prefix(slash + 1);
    }
}

// A segment that could step out of the folder a resource serves from.
bool is_traversal(std::string_view segment)
{
    // The explicit length 3 keeps the NUL byte in the set; a plain literal would end before it.
    return segment == "." || segment == ".." ||
           segment.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

bool is_base_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._~/-").find(c) != std::string_view::npos;
}

WebResponse text_response(int status, std::string text)
{
    WebResponse response = WebResponse::empty(status);
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(text);
    return response;
}

std::vector<std::string> non_empty_segments(std::string_view base)
{
    std::vector<std::string> segments = split(base);
    // Drops the empty segments around and between slashes: "/web/" gives just web, and "/" gives
    // none.
    std::erase(segments, std::string());
    return segments;
}

}  // namespace

std::string absolute_base_url(std::string_view base)
{
    std::string url(base);
    // Examples: "" becomes "/", "web" becomes "/web/", and "/web/" is kept as it is.
    if (!url.starts_with('/')) url.insert(0, 1, '/');
    if (!url.ends_with('/')) url += '/';
    return url;
}

bool is_valid_base(std::string_view base)
{
    // An empty base passes (no characters, one empty segment), while "/a/../b" fails on its ".."
    // step.
    return base.size() <= MAX_BASE_LENGTH && std::ranges::all_of(base, is_base_char) &&
           std::ranges::none_of(split(base), [](const std::string& s) { return s == "." || s == ".."; });
}

TopLevel::TopLevel(std::string base, std::vector<Child> children) : children_(std::move(children))
{
    set_base(std::move(base));
}

void TopLevel::set_base(std::string base)
{
    base_segments_ = non_empty_segments(base);
    base_ = std::move(base);
}

void TopLevel::put_child(std::string segment, Resource& resource)
{
    // Linear search by segment; a found entry has its reference rebound and keeps its position.
    const auto found = std::ranges::find(children_, segment, &Child::first);
    if (found != children_.end())
        found->second = resource;
    else
        children_.emplace_back(std::move(segment), resource);
}

void TopLevel::remove_child(std::string_view segment)
{
    std::erase_if(children_, [segment](const Child& c) { return c.first == segment; });
}

Resource* TopLevel::child(std::string_view segment) const
{
    const auto found = std::ranges::find(children_, segment, &Child::first);
    return found == children_.end() ? nullptr : &found->second.get();
}

WebHandler TopLevel::handler()
{
    return [this](const WebRequestPtr& request) { return handle(request); };
}

Pending<WebResponse> TopLevel::handle(const WebRequestPtr& request)
{
    const auto header = request->header(BASE_HEADER);
    // An empty header counts as absent and falls back to the configured base.
    if (header && !header->empty() && !is_valid_base(*header)) {
        // Never echoed: the base goes into cookies and pages.
        logger().warning("Refused the {} header {} from {}", BASE_HEADER, loggable(*header), request->client_address);
        return make_ready(text_response(400, "Invalid " + std::string(BASE_HEADER) + " header\n"));
    }
    request->base_path = absolute_base_url(header && !header->empty() ? *header : std::string_view(base_));

    if (!request->path.starts_with('/')) return make_ready(text_response(404, "Not found\n"));
    // The leading slash is dropped first: "/" yields one empty segment, and "/a/b" yields a and b.
    const std::vector<std::string> segments = split(std::string_view(request->path).substr(1));
    if (std::ranges::any_of(segments, is_traversal)) {
        logger().warning("Refused the path {} from {}", loggable(request->path), request->client_address);
        // A traversal attempt gets the same 404 as a missing page.
        return make_ready(text_response(404, "Not found\n"));
    }
    try {
        // Failures of the pending result become 500 responses; the lambda holds the request
        // pointer, so its path is still there to log.
        return render(request, segments).on_error([request](const Failure& failure) {
            logger().error("Error serving {}: {}", loggable(request->path), failure.describe());
            return text_response(500, "Internal server error\n");
        });
    } catch (const std::exception&) {
        // An exception thrown by render before it returns a pending result is logged and answered
        // the same way.
        logger().error("Error serving {}: {}", loggable(request->path), Failure::current().describe());
        return make_ready(text_response(500, "Internal server error\n"));
    }
}

Pending<WebResponse> TopLevel::render(const WebRequestPtr& request, std::span<const std::string> rest)
{
    // The configured base leads to the tree as well as the root does, so
    // the server answers both with and without a proxy that strips it.
    if (!base_segments_.empty() && rest.size() >= base_segments_.size() &&
        std::ranges::equal(rest.first(base_segments_.size()), base_segments_))
        rest = rest.subspan(base_segments_.size());
    while (!rest.empty() && rest.front().empty()) rest = rest.subspan(1);
    // After the base prefix is stripped, leading empty segments are skipped, so "/", "//" and,
    // with base "/web/", "/web/" all end at the index.
    if (rest.empty()) return render_index(request);
    Resource* resource = child(rest.front());
    // With base "/web/", both "/web/api/x" and "/api/x" reach the child api, which receives the
    // single segment x.
    if (!resource) return make_ready(text_response(404, "Not found\n"));
    return resource->render(request, rest.subspan(1));
}

// The page that loads the browser application comes with its scripts and
// templates; until they are installed the root has nothing to show.
Pending<WebResponse> TopLevel::render_index(const WebRequestPtr&)
{
    return make_ready(text_response(404, "The web interface's page is not installed\n"));
}

}  // namespace ostrel::web
