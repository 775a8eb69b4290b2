/*
 * Helpers for serving files from disk: a 404 response with a replaceable page, a content type from
 * the file's extension, checks that request segments stay inside a folder, and a response that
 * carries a file's whole contents. contained_file first refuses any segment that could step out of
 * the folder. It then resolves the joined path through resolve_within and requires the result to
 * be reported inside the folder and to be a regular file.
 */
#include "ostrel/ui/web/resources/static_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

#include "ostrel/files/contained_path.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/throttled_log.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/loggable.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.resources.static_file");

// Lines that any client can cause, one per request: a flood of bad
// requests must not fill the log.
log::ThrottledLogger& file_request_log()
{
    static log::ThrottledLogger& l = log::get_throttled_logger(logger());
    return l;
}

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<ContentType, 14> CONTENT_TYPES{{
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"json", "application/json"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain"},
}};

constexpr std::string_view UNKNOWN_CONTENT_TYPE = "application/octet-stream";

}  // namespace

std::string default_not_found_page()
{
    return "<h1>404 - Not Found</h1>\n";
}

WebResponse not_found_response(const NotFoundPage& page)
{
    WebResponse response = WebResponse::empty(404);
    response.content_type = "text/html; charset=utf-8";
    // When page holds nothing to call, the built-in page is used.
    response.body = page ? page() : default_not_found_page();
    return response;
}

std::string guess_content_type(const fs::path& file)
{
    // For example, "Logo.PNG" gives ".png", then "png" and image/png; a name without an extension
    // gives an empty key, which matches no row and yields application/octet-stream.
    std::string extension = ascii_lower(file.extension().string());
    if (!extension.empty()) extension.erase(0, 1);
    const auto found = std::ranges::find(CONTENT_TYPES, extension, &ContentType::extension);
    return std::string(found == CONTENT_TYPES.end() ? UNKNOWN_CONTENT_TYPE : found->type);
}

bool is_plain_name(std::string_view segment)
{
    // Refuses empty names, "." and "..", and any name holding a slash, backslash, colon or NUL;
    // the explicit length of 4 is what makes the NUL part of the set.
    return !segment.empty() && segment != "." && segment != ".." &&
           segment.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool check_plain_path(std::span<const std::string> segments, std::string_view where)
{
    // all_of over no segments is true, so an empty path passes here; contained_file refuses that
    // case on its own.
    if (std::ranges::all_of(segments, is_plain_name)) return true;
    file_request_log().warning("Refused the path {} below {}: it may leave its folder",
                               loggable(join_segments(segments)), where);
    return false;
}

std::string join_segments(std::span<const std::string> segments)
{
    std::string out;
    // For example, {"a", "b"} gives "a/b".
    for (const auto& segment : segments) out += (out.empty() ? "" : "/") + segment;
    return out;
}

std::optional<fs::path> contained_file(const fs::path& folder, std::span<const std::string> segments)
{
    // Refusing an empty path keeps the folder itself from being served as if it were a file.
    if (segments.empty() || !check_plain_path(segments, folder.string())) return std::nullopt;
    fs::path candidate = folder;
    for (const auto& segment : segments) candidate /= segment;
    const ResolvedPath resolved = resolve_within(folder, candidate);
    // An empty real path means the resolution failed; the request is refused without a log line.
    if (resolved.real.empty()) return std::nullopt;
    if (!resolved.inside) {
        file_request_log().warning("Refused the path {}: it leads out of {}", loggable(join_segments(segments)),
                                   folder.string());
        return std::nullopt;
    }
    std::error_code error;
    if (!fs::is_regular_file(resolved.real, error)) return std::nullopt;
    return resolved.real;
}

std::optional<WebResponse> file_response(const fs::path& file)
{
    WebResponse response;
    // Only a filesystem_error is caught; it becomes no response, and a caller such as
    // ScriptResource::render then goes on to other entries or the 404 page.
    try {
        response.body = read_whole_file(file);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    response.content_type = guess_content_type(file);
    // The type comes from the name alone; a browser must not second-guess
    // it from the bytes.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace ostrel::web
