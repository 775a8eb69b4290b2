// The web server's utility methods (component "WebUtils", methods
// "webutils.*"): the languages and the themes the browser may choose.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/web/api/json.hpp"

namespace ostrel::web {

class WebUtils : public JSONComponent {
public:
    // (theme, translated capitalised name) of every theme the page can use.
    using ThemeList = std::vector<std::pair<std::string, std::string>>;
    using ThemeLister = std::function<ThemeList()>;

    // Languages are those with a catalogue in `catalogue_folder`, the
    // installed translations by default. The methods are offered through
    // `json` when given.
    explicit WebUtils(JSON* json, std::filesystem::path catalogue_folder = default_catalogue_folder());

    // Where the theme list comes from; without one there are no themes.
    void set_theme_lister(ThemeLister lister) { theme_lister_ = std::move(lister); }

    const JSONMethodTable& methods() const { return methods_; }

    static std::filesystem::path default_catalogue_folder();

private:
    std::filesystem::path catalogue_folder_;
    ThemeLister theme_lister_;
    JSONMethodTable methods_;
};

}  // namespace ostrel::web
