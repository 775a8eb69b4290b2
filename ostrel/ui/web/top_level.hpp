// The root of the web server's resource tree: applies the base path (the
// configured one, or the one a reverse proxy names) and hands each request
// to the child resource named by its first path segment.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/web/resource.hpp"
#include "ostrel/ui/web/web_request.hpp"

namespace ostrel::web {

// The header a reverse proxy sets to the path it serves the tree under.
inline constexpr std::string_view BASE_HEADER = "x-ostrel-base";
// Longest base path accepted from that header.
inline constexpr std::size_t MAX_BASE_LENGTH = 256;

// `base` as an absolute folder path: "" is "/", and a missing leading or
// trailing "/" is added.
std::string absolute_base_url(std::string_view base);

// Whether `base` may become a base path: safe characters only
// ([A-Za-z0-9._~/-]), bounded, and no "." or ".." step.
bool is_valid_base(std::string_view base);

class TopLevel : public Resource {
public:
    using Child = std::pair<std::string, std::reference_wrapper<Resource>>;

    // `base` is the configured base path; the children (segment and
    // resource) outlive the tree.
    explicit TopLevel(std::string base, std::vector<Child> children = {});

    void set_base(std::string base);
    const std::string& base() const { return base_; }

    // A later child under the same segment replaces the earlier one.
    void put_child(std::string segment, Resource& resource);
    void remove_child(std::string_view segment);

    // What the HTTP server calls for every request.
    Pending<WebResponse> handle(const WebRequestPtr& request);
    WebHandler handler();

    // `rest` holds every segment of the request's path.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    Resource* child(std::string_view segment) const;
    Pending<WebResponse> render_index(const WebRequestPtr& request);

    std::string base_;
    std::vector<std::string> base_segments_;
    std::vector<Child> children_;
};

}  // namespace ostrel::web
