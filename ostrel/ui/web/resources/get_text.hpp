// The translation script "gettext.js": the browser application's texts in
// the process's language, rendered from the `js/gettext.js` template.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "ostrel/ui/web/resources/resource.hpp"

namespace ostrel::web {

inline constexpr std::string_view GETTEXT_CONTENT_TYPE = "text/javascript; encoding=utf-8";

class GetText : public Resource {
public:
    explicit GetText(std::filesystem::path template_file);
    // Rendered on every request, so a language change shows at once.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    std::filesystem::path template_file_;
};

// Stands in when the template is missing: every text stays as it is.
class MockGetText : public Resource {
public:
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;
};

// GetText over the template, or MockGetText (with a warning) when the
// template does not exist.
std::unique_ptr<Resource> make_get_text(const std::filesystem::path& template_file);

}  // namespace ostrel::web
