/*
 * Offers get_languages and get_themes through JSON. Each answers a ready list of [code, name]
 * pairs built by pairs.
 */
#include "ostrel/ui/web/api/web_utils.hpp"

#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/version.hpp"

namespace ostrel::web {

namespace {

Value pairs(const std::vector<std::pair<std::string, std::string>>& entries)
{
    List out;
    for (const auto& [code, name] : entries) out.emplace_back(List{code, name});
    return out;
}

}  // namespace

WebUtils::WebUtils(JSON* json, std::filesystem::path catalogue_folder)
    : JSONComponent(json, "WebUtils"), catalogue_folder_(std::move(catalogue_folder))
{
    // The lambdas capture this, so the table must not be called after the component is gone.
    methods_ = {
        {"get_languages", AUTH_LEVEL_DEFAULT,
         [this](const WebRequestPtr&, const List&) { return make_ready(pairs(get_languages(catalogue_folder_))); }},
        {"get_themes", AUTH_LEVEL_DEFAULT,
         [this](const WebRequestPtr&, const List&) {
             // The lister is read at call time, so one set after construction is still used;
             // without one the answer is an empty list.
             return make_ready(theme_lister_ ? pairs(theme_lister_()) : Value(List{}));
         }},
    };
    // methods_ is filled first because export_methods receives it.
    export_methods(methods_);
}

std::filesystem::path WebUtils::default_catalogue_folder()
{
    return resource_filename("ostrel", "i18n");
}

}  // namespace ostrel::web
