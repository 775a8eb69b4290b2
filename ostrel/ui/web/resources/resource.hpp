// A node of the web server's resource tree.
#pragma once

#include <span>
#include <string>

#include "ostrel/ui/web/http/web_request.hpp"

namespace ostrel::web {

class Resource {
public:
    virtual ~Resource() = default;
    // Answers a request addressed to this resource; `rest` holds the
    // decoded path segments below it (empty for the resource itself).
    virtual Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) = 0;
};

}  // namespace ostrel::web
