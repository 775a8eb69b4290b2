// Page fragments (`render/<name>.html`), rendered from templates, and the
// not-found page the static resources answer with.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "ostrel/ui/web/resources/resource.hpp"

namespace ostrel::web {

// The rendered `404.html` of the fragment folder; a short text when it
// cannot be rendered, so a missing page never turns into a server error.
std::string not_found_page(const std::filesystem::path& render_folder);

class Render : public Resource {
public:
    // The fragment names (file names ending in ".html") are read now;
    // files added later are not served.
    explicit Render(std::filesystem::path folder);

    const std::set<std::string, std::less<>>& names() const { return names_; }

    // `rest` names the fragment; without a name the answer is 500.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    std::filesystem::path folder_;
    std::set<std::string, std::less<>> names_;
};

}  // namespace ostrel::web
