/*
 * Serves a file below the themes folder when contained_file finds it and file_response can read
 * it; otherwise it answers with the configured 404 page.
 */
#include "ostrel/ui/web/resources/themes.hpp"

#include <utility>

namespace ostrel::web {

Themes::Themes(std::filesystem::path folder) : folder_(std::move(folder)) {}

Pending<WebResponse> Themes::render(const WebRequestPtr& request, std::span<const std::string> rest)
{
    const auto file = contained_file(folder_, rest);
    auto response = file ? file_response(*file) : std::nullopt;
    if (!response) return make_ready(not_found_response(not_found_page_));
    // This depends on the request's URL, not on the resolved file's name.
    response->compressible = request->path.ends_with("css");
    return make_ready(std::move(*response));
}

}  // namespace ostrel::web
