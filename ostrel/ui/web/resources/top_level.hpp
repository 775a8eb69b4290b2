// The root of the web server's resource tree: applies the base path (the
// configured one, or the one a reverse proxy names), hands each request to
// the child resource named by its first path segment, and serves the index
// page that loads the browser application with its scripts, style sheets
// and theme.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/web/http/web_request.hpp"
#include "ostrel/ui/web/resources/resource.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::web {

class ScriptResource;

// The web.conf keys the index page hands to the browser application.
inline constexpr std::array<std::string_view, 6> UI_CONFIG_KEYS = {
    "theme", "sidebar_show_zero", "sidebar_multiple_filters", "show_session_speed", "base", "first_login",
};
inline constexpr std::string_view DEFAULT_THEME = "gray";

// JSON text that can stand inside an HTML script element: "<", ">", "&",
// U+2028 and U+2029 are written as \uXXXX escapes, so no value can close
// the element or end a script line.
std::string script_safe_json(const Value& value);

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

    using ConfigSource = std::function<Map()>;

    // `base` is the configured base path; the children (segment and
    // resource) outlive the tree. `data_folder` holds the page template and
    // the themes.
    explicit TopLevel(std::string base, std::vector<Child> children = {},
                      std::filesystem::path data_folder = default_data_folder());

    static std::filesystem::path default_data_folder();

    // What the index page loads and shows. The script resource must outlive
    // the tree; without one the page loads only the translation script.
    void set_scripts(ScriptResource* scripts) { scripts_ = scripts; }
    // Where the page's configuration (web.get_config) comes from.
    void set_config_source(ConfigSource source) { config_source_ = std::move(source); }
    // The version text that decides whether this is a development build
    // ("dev" in it).
    void set_version(std::string version) { version_ = std::move(version); }

    // (theme, translated capitalised name) of each theme the data folder
    // has a style sheet for, in name order.
    std::vector<std::pair<std::string, std::string>> get_themes() const;
    // A theme without a style sheet becomes "gray".
    void set_theme(const std::string& theme);
    const std::string& theme() const { return theme_; }
    const std::vector<std::string>& stylesheets() const { return stylesheets_; }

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
    std::string script_set_for(const WebRequest& request, bool& debug) const;
    std::string js_config(const WebRequest& request) const;

    std::filesystem::path data_folder_;
    ScriptResource* scripts_ = nullptr;
    ConfigSource config_source_;
    std::string version_;
    std::string theme_{DEFAULT_THEME};
    std::vector<std::string> stylesheets_;
    std::string base_;
    std::vector<std::string> base_segments_;
    std::vector<Child> children_;
};

}  // namespace ostrel::web
