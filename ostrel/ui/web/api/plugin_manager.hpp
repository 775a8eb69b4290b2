// The web server's plugin manager (component "Web.PluginManager"): the
// client plugin manager over the browser-side parts ("ostrel.plugin.web"
// entry points) of the plugins the connected daemon has enabled, which
// also serves their scripts and style sheets.
//
// A plugin names its browser files either by absolute path on the server
// or by their path inside its package; the latter are copied out of the
// package into a private folder while the plugin is enabled. A file that
// cannot be found is left out (and logged), so that one faulty plugin
// never marks a script set as incomplete.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/services/client_plugin_manager.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::web {

// Where the scripts of enabled web plugins are served from (the script
// resource of the resource tree). `set` is "normal", "debug" or "dev".
class PluginScriptTarget {
public:
    virtual ~PluginScriptTarget() = default;
    virtual void add_script(const std::string& url_path, const std::filesystem::path& file, const std::string& set) = 0;
    virtual void remove_script(const std::string& url_path, const std::string& set) = 0;
};

// Where the style sheets of enabled web plugins are served from (the "css"
// resource): `folder` is served under the URL folder `sub_path`.
class PluginStylesheetTarget {
public:
    virtual ~PluginStylesheetTarget() = default;
    virtual void add_directory(std::filesystem::path folder, std::string_view sub_path) = 0;
    virtual void remove_directory(const std::filesystem::path& folder, std::string_view sub_path) = 0;
};

// The server calls `start` and `stop` when a daemon connection is made or
// lost, not through the component registry: the manager never counts as
// started, so the registry does not start the web plugins' components.
class PluginManager : public ui::ClientPluginManager {
public:
    // Scans for plugins and follows the daemon's plugin events.
    PluginManager();
    ~PluginManager() override;

    Pending<bool> enable_plugin(std::string name) override;
    Pending<bool> disable_plugin(std::string name) override;

    // {"name", "scripts", "debug_scripts", "stylesheets",
    // "debug_stylesheets"} of a plugin with a web part, the URLs below the
    // base path ("js/<name>/<file>", "css/<name>/<file>") of the files
    // served, else none.
    Value get_plugin_resources(const std::string& name) const;

    // Not owned; it must outlive the manager or be replaced first. The
    // scripts of plugins enabled already are added to it at once. Without
    // one, the manager only keeps the lists.
    void set_script_target(PluginScriptTarget* target);
    // The same for style sheets.
    void set_stylesheet_target(PluginStylesheetTarget* target);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::web
