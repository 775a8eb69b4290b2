// The "themes" resource: every file below the themes folder (the themes'
// style sheets and the images they refer to, in sub-folders of any depth).
#pragma once

#include <filesystem>
#include <utility>

#include "ostrel/ui/web/resources/resource.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"

namespace ostrel::web {

class Themes : public Resource {
public:
    explicit Themes(std::filesystem::path folder);

    void set_not_found_page(NotFoundPage page) { not_found_page_ = std::move(page); }

    // Answers to URLs ending in "css" may be compressed.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    std::filesystem::path folder_;
    NotFoundPage not_found_page_;
};

}  // namespace ostrel::web
