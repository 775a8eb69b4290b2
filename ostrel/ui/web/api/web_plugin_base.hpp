// The base of the web server's plugins: a plugin component named
// "WebPlugin.<plugin name>" whose JSON methods the server offers as
// "<plugin name in lower case>.<method>", and whose browser scripts the web
// plugin manager serves while it is enabled.
#pragma once

#include <string>
#include <vector>

#include "ostrel/plugins/plugin_base.hpp"
#include "ostrel/ui/web/api/json.hpp"

namespace ostrel::web {

// The browser files of a web plugin: paths of files on the server.
struct WebPluginFiles {
    std::vector<std::string> scripts{};
    // Served instead of `scripts` in the debug and development script sets;
    // `scripts` serve there too when this is empty.
    std::vector<std::string> debug_scripts{};
    std::vector<std::string> stylesheets{};
    std::vector<std::string> debug_stylesheets{};
};

class WebPluginBase : public PluginBase {
public:
    // Registers the component "WebPlugin.<plugin_name>" and `methods` with
    // the registered component "JSON"; throws KeyError when there is none.
    // The methods may capture the derived plugin: no call reaches them
    // before its construction completes, as both happen on the loop thread.
    WebPluginBase(const std::string& plugin_name, WebPluginFiles files = {}, const JSONMethodTable& methods = {});
    ~WebPluginBase() override;

    // A web plugin needs nothing beyond its registration; override to add.
    Pending<void> enable() override;
    Pending<void> disable() override;

    const std::string& json_object_name() const { return json_name_; }
    const std::vector<std::string>& scripts() const { return files_.scripts; }
    const std::vector<std::string>& debug_scripts() const { return files_.debug_scripts; }
    const std::vector<std::string>& stylesheets() const { return files_.stylesheets; }
    const std::vector<std::string>& debug_stylesheets() const { return files_.debug_stylesheets; }

private:
    WebPluginFiles files_;
    std::string json_name_;
};

}  // namespace ostrel::web
