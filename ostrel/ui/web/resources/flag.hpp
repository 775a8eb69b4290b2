// The "flag" resource: the flag image of a country, by its two-letter code.
#pragma once

#include <filesystem>

#include "ostrel/ui/web/resources/resource.hpp"

namespace ostrel::web {

class Flag : public Resource {
public:
    // `folder` holds one "<code>.png" per country code in lower case; by
    // default the system's flags (get_flags_folder).
    explicit Flag(std::filesystem::path folder);
    Flag();

    // The last segment is the code, in either case; anything but two ASCII
    // letters, or a code without a flag, is answered 404 with no body.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    std::filesystem::path folder_;
};

}  // namespace ostrel::web
