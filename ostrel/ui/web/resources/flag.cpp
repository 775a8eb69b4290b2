/*
 * Serves flag images by country code. render lower-cases the last path segment, accepts only two
 * ASCII letters, and looks for "<code>.png" inside the folder. A found image is sent as PNG with a
 * one-day cache header; every other case gets an empty 404.
 */
#include "ostrel/ui/web/resources/flag.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "ostrel/platform/version.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"

namespace ostrel::web {

namespace {

bool is_country_code(std::string_view code)
{
    // The code has already been lower-cased, so "DE" passes as "de", while a digit or a non-ASCII
    // byte fails.
    return code.size() == 2 && std::ranges::all_of(code, [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

Flag::Flag(std::filesystem::path folder) : folder_(std::move(folder)) {}

Flag::Flag() : Flag(get_flags_folder()) {}

Pending<WebResponse> Flag::render(const WebRequestPtr&, std::span<const std::string> rest)
{
    const std::string code = rest.empty() ? std::string() : ascii_lower(rest.back());
    if (!is_country_code(code)) return make_ready(WebResponse::empty(404));
    const std::string name = code + ".png";
    // The name goes through contained_file as a single segment within folder_, so a code only ever
    // names a file in that folder.
    const auto file = contained_file(folder_, std::span(&name, 1));
    auto response = file ? file_response(*file) : std::nullopt;
    // A missing file or one that cannot be read gives the same empty 404 as a bad code.
    if (!response) return make_ready(WebResponse::empty(404));
    response->content_type = "image/png";
    response->headers.emplace_back("Cache-Control", ONE_DAY_CACHE_CONTROL);
    return make_ready(std::move(*response));
}

}  // namespace ostrel::web
