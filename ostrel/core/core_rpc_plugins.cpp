// The "core" methods for daemon plugins. Enabling, uploading or rescanning
// plugins makes the daemon run code a client chose, so those methods are
// for administrators only; listing them is for every user.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/core/core.hpp"
#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::core {

namespace {

OSTREL_LOGGER("ostrel.core.core");

List text_values(const std::vector<std::string>& texts)
{
    List list;
    list.reserve(texts.size());
    for (const std::string& text : texts) list.emplace_back(text);
    return list;
}

// A file name that names a file directly in a folder, as given: no path
// separator, no "." or "..", nothing the cleaning of client file names
// would change. Anything else is refused rather than cleaned, so that the
// file written is the one the caller named.
void check_plain_file_name(const std::string& filename)
{
    if (filename.empty() || clean_torrent_filename(filename) != filename)
        throw std::invalid_argument("The plugin file name must be a plain file name, not '" + filename + "'");
}

}  // namespace

void Core::upload_plugin(const std::string& filename, const Value& filedump)
{
    if (!filedump.is_string()) {
        logger().error("There was an error decoding the filedump string!");
        return;
    }
    check_plain_file_name(filename);
    const std::string bytes = base64_decode(filedump.as_string());
    const std::filesystem::path path = ConfigManager::instance().get_config_dir("plugins") / filename;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // A newer version of a package replaces the file whole or not at all: a
    // half-written package would be refused at the next scan.
    if (safe_replace(path, bytes, PRIVATE_FILE_MODE, BackupRule::none, [&](const ReplaceNote& note) {
            if (!note.error) return;
            logger().error("Unable to write the plugin file {}: {}", path.string(), note.reason());
        }) != ReplaceOutcome::replaced)
        throw std::runtime_error("Unable to write the plugin file " + filename);
    pluginmanager_->scan_for_plugins();
}

void Core::save_plugin_choice()
{
    // The plugin manager changes the enabled list in place, which saves
    // nothing; a client's choice is stored at once so that a daemon that
    // ends without stopping cleanly still comes back with it.
    config_->save();
}

MethodTable Core::plugin_methods()
{
    return {
        {"get_available_plugins",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) {
             return make_ready(Value(text_values(pluginmanager_->get_available_plugins())));
         }},
        {"get_enabled_plugins",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext&, const BoundArgs&) {
             return make_ready(Value(text_values(pluginmanager_->get_enabled_plugins())));
         }},
        {"enable_plugin",
         AUTH_LEVEL_ADMIN,
         {{"plugin"}},
         [this](const CallContext&, const BoundArgs& args) {
             return pluginmanager_->enable_plugin(text_argument(args[0], "plugin")).then([this](bool enabled) {
                 save_plugin_choice();
                 return Value(enabled);
             });
         }},
        {"disable_plugin",
         AUTH_LEVEL_ADMIN,
         {{"plugin"}},
         [this](const CallContext&, const BoundArgs& args) {
             return pluginmanager_->disable_plugin(text_argument(args[0], "plugin")).then([this](bool disabled) {
                 save_plugin_choice();
                 return Value(disabled);
             });
         }},
        {"upload_plugin",
         AUTH_LEVEL_ADMIN,
         {{"filename"}, {"filedump"}},
         [this](const CallContext&, const BoundArgs& args) {
             upload_plugin(text_argument(args[0], "filename"), args[1]);
             return make_ready(Value());
         }},
        {"rescan_plugins",
         AUTH_LEVEL_ADMIN,
         {},
         [this](const CallContext&, const BoundArgs&) {
             pluginmanager_->scan_for_plugins();
             return make_ready(Value());
         }},
    };
}

}  // namespace ostrel::core
