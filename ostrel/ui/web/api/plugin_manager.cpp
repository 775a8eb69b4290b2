/*
 * Tracks the browser files of each enabled web plugin and hands them to optional script and style
 * sheet targets. An enable first goes through the base manager; serve_plugin_files then resolves
 * each file the plugin names with a PluginFileFinder, checking absolute paths on disk and copying
 * package members into a private folder. The resulting ServedPlugin is added to the targets and
 * kept in Impl::added under the plugin's name. A disable removes that kept entry from the targets
 * before the base disable runs. Setting a target replays the kept entries into it, so targets and
 * plugins may arrive in either order.
 */
#include "ostrel/ui/web/api/plugin_manager.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel/files/temp_folder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/plugins/plugin_loader.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/loggable.hpp"
#include "ostrel/ui/web/api/web_plugin_base.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.plugin_manager");

// Entry point group handed to the base manager by the constructor; only plugins registered under
// it are managed here.
constexpr std::string_view WEB_PLUGIN_GROUP = "ostrel.plugin.web";

// The URL path a plugin's file is served under, below "js/" or "css/": the
// file name keeps its case, so it matches what the plugin's own code
// requests.
std::string plugin_url_path(const std::string& plugin_name, const std::string& file)
{
    // Only the plugin name is lowered and only the last path part is kept: plugin "MyPlugin" with
    // file "web/js/Foo.js" gives "myplugin/Foo.js".
    return ascii_lower(plugin_name) + "/" + fs::path(file).filename().string();
}

// The debug and development sets use a plugin's debug list, or its normal
// one when it has none.
const std::vector<std::string>& debug_or(const std::vector<std::string>& debug, const std::vector<std::string>& normal)
{
    return debug.empty() ? normal : debug;
}

// One registration with the script target. A script in the normal list yields one entry, and one
// in the debug list yields two, for "debug" and "dev".
struct ScriptEntry {
    std::string url_path;
    fs::path file;
    std::string set;
};

// A folder served whole under the URL folder sub_path, which is the plugin's lowercased name.
struct StylesheetFolder {
    fs::path folder;
    std::string sub_path;
};

// What enabling one plugin made servable, so that its disable removes
// exactly that even when the plugin's lists are read no more.
struct ServedPlugin {
    std::vector<ScriptEntry> scripts;
    std::vector<StylesheetFolder> stylesheet_folders;
    // Relative URLs ("js/...", "css/...") that get_plugin_resources reports; a file that could not
    // be found has none.
    List script_urls;
    List debug_script_urls;
    List stylesheet_urls;
    List debug_stylesheet_urls;
    // The files copied out of the package; removed with the plugin.
    std::unique_ptr<PrivateTempFolder> copies;
};

// Finds the files a plugin names on disk, copying those named by their
// path in its package out of it. Each name is looked up once.
class PluginFileFinder {
public:
    // package may be null, in which case only absolute names resolve. served must outlive the
    // finder, because the copy folder is created inside it.
    PluginFileFinder(std::string plugin_name, const PluginPackage* package, ServedPlugin& served)
        : plugin_name_(std::move(plugin_name)), package_(package), served_(served)
    {
    }

    std::optional<fs::path> find(const std::string& name)
    {
        // Failures are cached too, so a file named in both the normal and the debug list is
        // copied, or warned about, only once.
        if (const auto known = found_.find(name); known != found_.end()) return known->second;
        // Absolute names are server paths; anything else is taken as a member path inside the
        // package.
        std::optional<fs::path> file = fs::path(name).is_absolute() ? on_disk(name) : from_package(name);
        found_.emplace(name, file);
        return file;
    }

private:
    std::optional<fs::path> on_disk(const std::string& name) const
    {
        std::error_code ec;
        // The error_code overload makes an unreadable or missing path count as absent instead of
        // throwing.
        if (fs::is_regular_file(name, ec)) return fs::path(name);
        logger().warning("Plugin {} names the browser file {}, which does not exist; it is not served", plugin_name_,
                         loggable(name));
        return std::nullopt;
    }

    std::optional<fs::path> from_package(const std::string& name)
    {
        const fs::path file_name = fs::path(name).filename();
        // A name ending in "/" has an empty file name; "." and ".." are refused so the copy cannot
        // land outside its folder.
        if (!package_ || file_name.empty() || file_name == "." || file_name == "..") {
            logger().warning("Plugin {} names the browser file {}, which is not in its package; it is not served",
                             plugin_name_, loggable(name));
            return std::nullopt;
        }
        try {
            // The private folder is created only when the first package file is needed, so plugins
            // using only absolute paths never get one.
            if (!served_.copies) served_.copies = std::make_unique<PrivateTempFolder>("ostrel-webplugin-");
            // One folder per file: two files of one name in different
            // folders of the package stay apart.
            const fs::path folder = served_.copies->path() / std::to_string(found_.size());
            // Throws on failure, and the catch below turns that into a skipped file.
            fs::create_directory(folder);
            extract_plugin_member(package_->location, name, folder / file_name);
            return folder / file_name;
        } catch (const std::exception& e) {
            logger().warning("Cannot serve the browser file {} of plugin {}: {}", loggable(name), plugin_name_,
                             e.what());
            return std::nullopt;
        }
    }

    std::string plugin_name_;
    const PluginPackage* package_;
    ServedPlugin& served_;
    // std::less<> allows lookup without building a temporary key.
    std::map<std::string, std::optional<fs::path>, std::less<>> found_;
};

// Builds everything enabling one plugin makes servable, without touching any target yet.
ServedPlugin serve_plugin_files(const std::string& name, const WebPluginBase& plugin, const PluginPackage* package)
{
    ServedPlugin served;
    PluginFileFinder finder(name, package, served);
    // Matches the prefix plugin_url_path gives, so the folder's URL and the reported sheet URLs
    // agree.
    const std::string sub_path = ascii_lower(name);

    const auto add_scripts = [&](const std::vector<std::string>& scripts, std::initializer_list<const char*> sets,
                                 List& urls) {
        for (const std::string& script : scripts) {
            const auto file = finder.find(script);
            if (!file) continue;
            const std::string url_path = plugin_url_path(name, script);
            // The same url_path is registered once for each set the list belongs to.
            for (const char* set : sets) served.scripts.push_back({url_path, *file, set});
            urls.push_back(Value("js/" + url_path));
        }
    };
    add_scripts(plugin.scripts(), {"normal"}, served.script_urls);
    // With no debug list the normal scripts are registered again, under "debug" and "dev".
    add_scripts(debug_or(plugin.debug_scripts(), plugin.scripts()), {"debug", "dev"}, served.debug_script_urls);

    const auto add_stylesheets = [&](const std::vector<std::string>& sheets, List& urls) {
        for (const std::string& sheet : sheets) {
            const auto file = finder.find(sheet);
            if (!file) continue;
            // Style sheets are served by folder, not by file, so a sheet's neighbours in its
            // folder are reachable too; each folder is added once.
            const fs::path folder = file->parent_path();
            if (std::ranges::find(served.stylesheet_folders, folder, &StylesheetFolder::folder) ==
                served.stylesheet_folders.end())
                served.stylesheet_folders.push_back({folder, sub_path});
            urls.push_back(Value("css/" + plugin_url_path(name, sheet)));
        }
    };
    add_stylesheets(plugin.stylesheets(), served.stylesheet_urls);
    add_stylesheets(debug_or(plugin.debug_stylesheets(), plugin.stylesheets()), served.debug_stylesheet_urls);
    return served;
}

}  // namespace

// Holds the targets, which are not owned and may be null, and the record of what each enabled
// plugin made servable.
struct PluginManager::Impl {
    void add_to_targets(const std::string& name, const ServedPlugin& served) const
    {
        for (const ScriptEntry& entry : served.scripts) {
            logger().debug("Adding script {} of plugin {} as {} to the {} scripts", entry.file.string(), name,
                           entry.url_path, entry.set);
            // With no target yet, the entries are still kept in added, so a later
            // set_script_target replays them.
            if (scripts) scripts->add_script(entry.url_path, entry.file, entry.set);
        }
        if (stylesheets)
            for (const StylesheetFolder& entry : served.stylesheet_folders)
                stylesheets->add_directory(entry.folder, entry.sub_path);
    }

    // Removes exactly the entries recorded at enable time, whatever the plugin's lists now say.
    void remove_from_targets(const std::string& name, const ServedPlugin& served) const
    {
        for (const ScriptEntry& entry : served.scripts) {
            logger().debug("Removing script {} of plugin {} from the {} scripts", entry.url_path, name, entry.set);
            if (scripts) scripts->remove_script(entry.url_path, entry.set);
        }
        if (stylesheets)
            for (const StylesheetFolder& entry : served.stylesheet_folders)
                stylesheets->remove_directory(entry.folder, entry.sub_path);
    }

    PluginScriptTarget* scripts = nullptr;
    PluginStylesheetTarget* stylesheets = nullptr;
    // A name's presence means its files were already added. Erasing an entry also releases its
    // folder of package copies.
    std::map<std::string, ServedPlugin, std::less<>> added;
};

// Reads its settings from "web.conf" and registers as component "Web.PluginManager".
PluginManager::PluginManager()
    : ClientPluginManager("web.conf", std::string(WEB_PLUGIN_GROUP), "Web.PluginManager"),
      impl_(std::make_unique<Impl>())
{
}

PluginManager::~PluginManager()
{
    detach();
    // The plugin objects deregister from "JSON" as they go; the files they
    // added would be code no longer enabled.
    for (const auto& [name, served] : impl_->added) impl_->remove_from_targets(name, served);
}

namespace {

// Null when no plugin of that name is loaded, or when its plugin object does not derive from
// WebPluginBase.
const WebPluginBase* web_part(const PluginManagerBase& manager, std::string_view name)
{
    const PluginInitBase* init = manager.get_plugin(name);
    return init ? dynamic_cast<const WebPluginBase*>(&init->plugin()) : nullptr;
}

}  // namespace

Pending<bool> PluginManager::enable_plugin(std::string name)
{
    // The base manager loads the plugin first; on failure nothing is served.
    const bool enabled = co_await PluginManagerBase::enable_plugin(name);
    // Enabled before: its files were added then.
    if (!enabled || impl_->added.contains(name)) co_return enabled;
    // A plugin without a web part still counts as enabled for the caller.
    const WebPluginBase* plugin = web_part(*this, name);
    if (!plugin) {
        logger().info("{} plugin contains no WebUI code, ignoring WebUI enable call.", name);
        co_return enabled;
    }
    // get_plugin_package may give null, leaving only absolute file names usable.
    ServedPlugin served = serve_plugin_files(name, *plugin, get_plugin_package(name));
    impl_->add_to_targets(name, served);
    // Recorded only after the targets were told, so added always matches what the targets were
    // given.
    impl_->added[name] = std::move(served);
    co_return true;
}

Pending<bool> PluginManager::disable_plugin(std::string name)
{
    // Null here means either no loaded plugin of that name or one without a web part; only the
    // latter goes on to the base disable.
    if (!web_part(*this, name)) {
        logger().debug("{} plugin contains no WebUI code, ignoring WebUI disable call.", name);
        // An enabled plugin whose entry object is no web plugin must still
        // be unloadable.
        if (!get_plugin(name)) co_return true;
    }
    // Files are withdrawn before the base disable, and erasing the entry drops its copied files.
    if (const auto found = impl_->added.find(name); found != impl_->added.end()) {
        impl_->remove_from_targets(name, found->second);
        impl_->added.erase(found);
    }
    co_return co_await PluginManagerBase::disable_plugin(std::move(name));
}

Value PluginManager::get_plugin_resources(const std::string& name) const
{
    const auto found = impl_->added.find(name);
    // Needs both a loaded web part and a recorded entry; otherwise the answer is null.
    if (!web_part(*this, name) || found == impl_->added.end()) {
        logger().info("Plugin has no web ui");
        return Value();
    }
    const ServedPlugin& served = found->second;
    return Value(Map{{"name", Value(name)},
                     {"scripts", Value(served.script_urls)},
                     {"debug_scripts", Value(served.debug_script_urls)},
                     {"stylesheets", Value(served.stylesheet_urls)},
                     {"debug_stylesheets", Value(served.debug_stylesheet_urls)}});
}

void PluginManager::set_script_target(PluginScriptTarget* target)
{
    impl_->scripts = target;
    // Replacing or clearing a target does not withdraw anything from the previous one.
    if (!target) return;
    for (const auto& [name, served] : impl_->added)
        for (const ScriptEntry& entry : served.scripts) target->add_script(entry.url_path, entry.file, entry.set);
}

void PluginManager::set_stylesheet_target(PluginStylesheetTarget* target)
{
    impl_->stylesheets = target;
    if (!target) return;
    // Every plugin recorded so far has its folders added to the new target at once.
    for (const auto& [name, served] : impl_->added)
        for (const StylesheetFolder& entry : served.stylesheet_folders)
            target->add_directory(entry.folder, entry.sub_path);
}

}  // namespace ostrel::web
