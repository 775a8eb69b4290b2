/*
 * Implements the console "plugin" command: listing available or enabled plugins, enabling or
 * disabling them by name, rescanning the list and installing a package file. handle checks the
 * flags in a fixed order and runs only the first one set; each branch returns a pending daemon
 * call whose continuation reports the result. Continuations reach the console through
 * console_watch, so they write nothing if the console is gone by the time the daemon answers.
 * Install copies the file into the local "plugins" config folder; for a daemon not on localhost it
 * also uploads the package base64-encoded and then rescans.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/command_paths.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/modes/cmdline.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

namespace fs = std::filesystem;

// A non-list answer yields an empty vector and non-string entries are dropped, so a malformed
// answer prints only the heading.
std::vector<std::string> names_of(const Value& plugins)
{
    std::vector<std::string> names;
    if (plugins.is_list())
        for (const auto& name : plugins.as_list())
            if (name.is_string()) names.push_back(name.as_string());
    return names;
}

class PluginCommand : public BaseCommand {
public:
    PluginCommand() : BaseCommand({.name = "plugin", .description = "Manage plugins"}) {}

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"-l", "--list"},
                            {.action = ArgAction::store_true, .help = "Lists available plugins", .dest = "list"});
        parser.add_argument({"-s", "--show"},
                            {.action = ArgAction::store_true, .help = "Shows enabled plugins", .dest = "show"});
        parser.add_argument({"-e", "--enable"}, {.nargs = Nargs("+"), .help = "Enables a plugin", .dest = "enable"});
        parser.add_argument({"-d", "--disable"}, {.nargs = Nargs("+"), .help = "Disables a plugin", .dest = "disable"});
        parser.add_argument(
            {"-r", "--reload"},
            {.action = ArgAction::store_true, .help = "Reload list of available plugins", .dest = "reload"});
        parser.add_argument({"-i", "--install"}, {.help = "Install a plugin from an .egg file", .dest = "install"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // Only the first option given acts, in this order.
        if (options.get_bool("reload")) {
            // Reported once the daemon has rescanned, so that a one-shot run
            // neither ends nor goes on with the call still on its way.
            return client().call("core.rescan_plugins").then([ui = console_watch()](const Value&) {
                if (ConsoleUI* console = ui.get()) console->write("{!green!}Plugin list successfully reloaded");
                return Value(true);
            });
        }
        // With none of the options set, handle falls through to return no pending result.
        if (options.get_bool("list"))
            return write_plugin_list("core.get_available_plugins", "{!info!}Available Plugins:");
        if (options.get_bool("show")) return write_plugin_list("core.get_enabled_plugins", "{!info!}Enabled Plugins:");
        if (options.get_bool("enable"))
            return switch_plugins("core.get_available_plugins", "core.enable_plugin", options.get_strings("enable"));
        if (options.get_bool("disable"))
            return switch_plugins("core.get_enabled_plugins", "core.disable_plugin", options.get_strings("disable"));
        if (const auto file = options.get_string("install")) return install(*file);
        return std::nullopt;
    }

    std::vector<std::string> complete(const std::string& text) override
    {
        return console().tab_complete_path(text, "file", ".egg", "", DirsFirst::FILES_FIRST);
    }

private:
    // Nothing is written until the daemon answers; then the heading comes first, followed by one
    // indented line per plugin name.
    Pending<Value> write_plugin_list(std::string_view method, std::string heading) const
    {
        return client()
            .call(std::string(method))
            .then([ui = console_watch(), heading = std::move(heading)](const Value& plugins) {
                ConsoleUI* console = ui.get();
                if (!console) return Value(true);
                console->write(heading);
                for (const auto& name : names_of(plugins)) console->write("{!input!}  " + escape_markup(name));
                return Value(true);
            });
    }

    // Plugin names are matched without regard to case, and the daemon is given
    // the name as it knows it; names it does not offer are passed over quietly.
    static Pending<Value> switch_plugins(std::string_view list_method, std::string switch_method,
                                         std::vector<std::string> requested)
    {
        // The known names are fetched first, so the switch call always gets the daemon's own
        // spelling. For example, requested {"LABEL"} against available {"Label","Stats"} gives one
        // call with "Label".
        return client()
            .call(std::string(list_method))
            .then([switch_method = std::move(switch_method), requested = std::move(requested)](const Value& plugins) {
                std::vector<Pending<Value>> switched;
                for (const auto& known : names_of(plugins))
                    for (const auto& wanted : requested)
                        if (ascii_lower(known) == ascii_lower(wanted)) {
                            // The break stops at the first matching request, so a plugin asked for
                            // twice under different cases is still switched only once.
                            switched.push_back(client().call(switch_method, {known}));
                            break;
                        }
                // all_settled waits for every switch call whether it succeeds or fails, and the
                // command resolves to true either way; failures of single calls are not reported.
                return all_settled(std::move(switched)).then([](const auto&) { return Value(true); });
            });
    }

    // Every outcome resolves to true, including the invalid-path and failed-copy cases, which only
    // write an error line.
    Pending<Value> install(const std::string& argument) const
    {
        const fs::path path = expand_path(argument);
        std::error_code ec;
        // The error-code overload does not throw, so a missing path, a folder and an unreadable
        // path all end here.
        if (!fs::is_regular_file(path, ec)) {
            console().write("{!error!}Invalid path: " + escape_markup(argument));
            return Pending<Value>::ready(true);
        }
        const std::string file_name = path.filename().string();
        const auto failed = [this] {
            console().write("{!error!}An error occurred, plugin was not installed");
            return Pending<Value>::ready(true);
        };
        const fs::path plugins_folder = get_config_dir("plugins");
        // The copy counts as failed when copy_file returns false or sets ec; overwrite_existing
        // replaces an earlier package with the same file name.
        if (!create_private_directories(plugins_folder, ec) ||
            !fs::copy_file(path, plugins_folder / file_name, fs::copy_options::overwrite_existing, ec) || ec)
            return failed();
        // This rescan call is sent in both cases. For a remote daemon the pending that is returned
        // is replaced below by the upload followed by another rescan.
        Pending<Value> rescanned = client().call("core.rescan_plugins");
        // A daemon on another host does not see this host's plugin folder: it
        // is sent the package itself.
        if (!client().is_localhost()) {
            std::string bytes;
            try {
                // Only std::filesystem::filesystem_error is caught here; any other exception
                // leaves install.
                bytes = read_whole_file(path);
            } catch (const fs::filesystem_error&) {
                return failed();
            }
            rescanned = client().call("core.upload_plugin", {file_name, base64_encode(bytes)}).then([](const Value&) {
                return client().call("core.rescan_plugins");
            });
        }
        // Written as soon as the calls are sent, before the daemon answers the rescan or the
        // upload.
        console().write("{!green!}Plugin was successfully installed: " + escape_markup(file_name));
        return rescanned;
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_plugin_command()
{
    return std::make_shared<PluginCommand>();
}

}  // namespace ostrel::console
