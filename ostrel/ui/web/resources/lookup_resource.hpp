// A resource that serves files from registered folders: the style sheets,
// icons and images of the browser application, and the interfaces' shared
// images. Web plugins add folders of their own at run time, reaching the
// resource as the component of its name.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/web/api/plugin_manager.hpp"
#include "ostrel/ui/web/resources/resource.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"

namespace ostrel::web {

class LookupResource : public Component, public Resource, public PluginStylesheetTarget {
public:
    // `folders` are served under the resource itself (sub-path ""). With
    // `compress_css`, answers to URLs ending in "css" may be compressed.
    LookupResource(std::string name, std::vector<std::filesystem::path> folders, bool compress_css = false);

    // A sub-path is the URL folder below the resource ("a/b"); slashes at
    // either end do not count. A sub-path's folders are searched in the
    // order they were added.
    void add_directory(std::filesystem::path folder, std::string_view sub_path = "") override;
    void remove_directory(const std::filesystem::path& folder, std::string_view sub_path = "") override;

    void set_not_found_page(NotFoundPage page) { not_found_page_ = std::move(page); }

    // `rest` is the sub-path's segments followed by the file name.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> folders_;
    bool compress_css_;
    NotFoundPage not_found_page_;
};

}  // namespace ostrel::web
