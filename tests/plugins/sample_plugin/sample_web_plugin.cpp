// The web part of the sample plugin, a module of its own: it needs the web
// server's classes, which the daemon loading the daemon part does not have.
// Offers the JSON method "<name>.echo", one script whose file name has
// upper-case letters, with a debug variant, and a style sheet, all three
// files in its package (tests/plugins/sample_plugin/web holds their
// sources; the script is the browser part that uses every way a plugin has
// into the page).
#include <memory>
#include <string>

#include "ostrel/plugins/plugin_api.hpp"
#include "ostrel/ui/web/api/web_plugin_base.hpp"

namespace {

using ostrel::List;
using ostrel::Value;
using ostrel::web::JSONMethodTable;
using ostrel::web::WebPluginFiles;
using ostrel::web::WebRequestPtr;

class SampleWebPlugin : public ostrel::web::WebPluginBase {
public:
    explicit SampleWebPlugin(const std::string& plugin_name) : WebPluginBase(plugin_name, files(), methods()) {}

private:
    static WebPluginFiles files()
    {
        return {.scripts = {"data/SamplePlugin.js"},
                .debug_scripts = {"data/SamplePlugin-debug.js"},
                .stylesheets = {"data/SamplePlugin.css"}};
    }

    static JSONMethodTable methods()
    {
        return {{"echo", ostrel::AUTH_LEVEL_DEFAULT, [](const WebRequestPtr&, const List& params) {
                     return ostrel::make_ready(params.empty() ? Value() : params.front());
                 }}};
    }
};

}  // namespace

OSTREL_PLUGIN(create_sample_web_plugin, SampleWebPlugin);
