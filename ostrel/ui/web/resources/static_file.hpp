// Serving installed files from a folder: the content type a file is sent
// with, the one way a request's path segments become a file inside its
// folder, and the answers shared by the resources that serve files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/ui/web/http/web_request.hpp"

namespace ostrel::web {

// Images that seldom change (flags, tracker icons) are kept by the browser
// for a day.
inline constexpr std::string_view ONE_DAY_CACHE_CONTROL = "public, must-revalidate, max-age=86400";

// The body of a "not found" answer, sent as HTML: the server's rendered 404
// page once it has one.
using NotFoundPage = std::function<std::string()>;
std::string default_not_found_page();

// Status 404 with `page`'s body as HTML; an empty `page` is the default.
WebResponse not_found_response(const NotFoundPage& page);

// The content type of a file by its extension, compared in lower case;
// "application/octet-stream" for any other.
std::string guess_content_type(const std::filesystem::path& file);

// Whether a path segment names an entry directly inside a folder: not
// empty, not "." or "..", and without a separator, drive colon or NUL, so
// that appending it can neither climb nor replace the folder.
bool is_plain_name(std::string_view segment);
// Whether every segment is a plain name; when not, the path is logged as a
// warning that names `where`, the folder or resource it was refused from.
bool check_plain_path(std::span<const std::string> segments, std::string_view where);
// The segments joined with "/".
std::string join_segments(std::span<const std::string> segments);

// The regular file that `segments` name below `folder`, with every symbolic
// link resolved. Nothing when there is no such file, and nothing, with a
// warning, when a segment is not a plain name or the file resolves to a
// place outside the folder's real path (the folder itself may be a link).
std::optional<std::filesystem::path> contained_file(const std::filesystem::path& folder,
                                                    std::span<const std::string> segments);

// Status 200 with the file's bytes, its guessed content type and
// "X-Content-Type-Options: nosniff"; nothing when the file cannot be read.
std::optional<WebResponse> file_response(const std::filesystem::path& file);

}  // namespace ostrel::web
