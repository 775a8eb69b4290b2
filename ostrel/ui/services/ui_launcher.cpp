#include "ostrel/ui/services/ui_launcher.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "ostrel/async/loop.hpp"
#include "ostrel/cli/arg_parser_base.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/plugins/plugin_loader.hpp"
#include "ostrel/plugins/plugin_manager_base.hpp"
#include "ostrel/ui/services/ui_plugin_api.hpp"

namespace ostrel::ui {

namespace {

namespace fs = std::filesystem;

OSTREL_LOGGER("ostrel.ui.services.ui_launcher");

std::vector<std::string> names_of(const std::vector<InstalledUI>& installed)
{
    std::vector<std::string> names;
    for (const auto& ui : installed) names.push_back(ui.name);
    return names;
}

std::vector<std::string> ambiguous_args()
{
    return {AMBIGUOUS_CMD_ARGS.begin(), AMBIGUOUS_CMD_ARGS.end()};
}

void add_ui_options_group(ArgParserBase& parser, const std::vector<std::string>& names)
{
    auto& group = parser.add_argument_group(_("UI Options"));
    group.add_argument({"-s", "--set-default-ui"}, {.choices = std::vector<Value>(names.begin(), names.end()),
                                                    .help = _("Set the default UI to be run, when no UI is specified"),
                                                    .dest = "default_ui"});
}

// Every interface this system has, installed or not, and every refused
// plugin interface is a sub-command, so that naming one that cannot start
// is reported as such; only the installed ones are listed.
void add_interface_subcommands(ArgParserBase& parser, const Interfaces& interfaces, const std::string& default_ui)
{
    const std::vector<std::string> names = names_of(interfaces.installed);
    auto& subparsers =
        parser.add_subparsers({.dest = "selected_ui",
                               .help = _("Alternative UI to launch, with optional ui args \n  (default UI: *)"),
                               .metavar = fmt::format("{{{}}} [UI args]", fmt::join(names, ","))});
    const auto add = [&](const std::string& name, std::optional<std::string> help) {
        auto& sub = subparsers.add_parser(
            name, {.help = std::move(help), .metavar = (name == default_ui ? "* " : "  ") + name, .add_help = false});
        sub.add_argument({"ui_args"}, {.nargs = "..."});
    };
    for (const auto& ui : interfaces.installed)
        add(ui.name, ui.cmd_description.empty() ? std::string() : _(ui.cmd_description));
    for (const auto& interface : UI_INTERFACES)
        if (std::find(names.begin(), names.end(), interface.name) == names.end())
            add(std::string(interface.name), std::nullopt);
    for (const auto& refused : interfaces.refused) add(refused.name, std::nullopt);
}

const RefusedUI* find_refused(const Interfaces& interfaces, const std::string& name)
{
    const auto it = std::find_if(interfaces.refused.begin(), interfaces.refused.end(),
                                 [&](const RefusedUI& refused) { return refused.name == name; });
    return it == interfaces.refused.end() ? nullptr : &*it;
}

int launch_failed(const std::string& name, const std::string& why)
{
    logger().error("{}", why);
    logger().error("Encountered an error launching the request UI: {}", name);
    return 1;
}

int unable_to_find(const std::string& name)
{
    logger().error(
        "Unable to find chosen UI: \"{}\". Please choose a different UI or use \"--set-default-ui\" to change "
        "default UI.",
        name);
    return 1;
}

// Stores the new default; the caller ends the process.
int set_default_ui(ArgParserBase& parser, const std::vector<std::string>& names, const std::string& chosen)
{
    // With no interface installed the option's choices are empty, which the
    // parser takes as "anything": refuse here instead.
    if (std::find(names.begin(), names.end(), chosen) == names.end())
        parser.error(fmt::format("argument -s/--set-default-ui: invalid choice: {} (no interface is installed)",
                                 Value(chosen).repr()));
    auto config = config_manager(UI_CONF, Map{{"default_ui", std::string(DEFAULT_UI)}});
    config->set_item("default_ui", chosen);
    config->save();
    logger().info("The default UI has been changed to {}", chosen);
    return 0;
}

// What the sub-command parse looks at: every word but the ambiguous
// options after the sub-command (at `subcommand`, or -1 when there is
// none), which belong to the interface (its parser would otherwise answer
// -V with the launcher's version). Answers each kept word's index.
std::vector<std::size_t> kept_words(const std::vector<std::string>& args, int subcommand)
{
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool ambiguous =
            std::find(AMBIGUOUS_CMD_ARGS.begin(), AMBIGUOUS_CMD_ARGS.end(), args[i]) != AMBIGUOUS_CMD_ARGS.end();
        if (subcommand < 0 || static_cast<int>(i) <= subcommand || !ambiguous) kept.push_back(i);
    }
    return kept;
}

// The process arguments without the chosen sub-command. The sub-command's
// ui_args take every parsed word after it, so its position follows from
// their count; a word equal to its name earlier on (a folder named
// "console") is not mistaken for it.
std::vector<std::string> interface_args(std::vector<std::string> args, const std::vector<std::size_t>& parsed,
                                        const std::string& selected, std::size_t ui_arg_count)
{
    if (ui_arg_count < parsed.size()) {
        const std::size_t at = parsed[parsed.size() - 1 - ui_arg_count];
        if (args[at] == selected) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
            return args;
        }
    }
    if (const auto it = std::find(args.begin(), args.end(), selected); it != args.end()) args.erase(it);
    return args;
}

// Replaces the process with the interface's program. Its argv[0] is what
// its help calls it ("ostrel console"), the way the user started it; the
// program itself is run by its path, never through a shell.
int exec_interface(const InstalledUI& ui, const std::string& launcher_name, const std::vector<std::string>& args)
{
    std::vector<std::string> words{launcher_name + " " + ui.name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::execv(ui.program.c_str(), argv.data());
    const int error = errno;
    return launch_failed(ui.name, fmt::format("Unable to run {}: {}", ui.program.string(), std::strerror(error)));
}

// A plugin's interface to start once the launcher's own loop has ended: the
// interface makes its own, or takes the one it finds.
struct PluginStart {
    InstalledUI ui;
    // Its parser's program name, "ostrel myui".
    std::string prog;
    std::vector<std::string> args;
};

// An exit status, or a plugin's interface to start.
using Outcome = std::variant<int, PluginStart>;

int start_plugin_interface(PluginStart start)
{
    try {
        const auto factory =
            reinterpret_cast<UIFactoryFunction>(load_plugin_entry_symbol(start.ui.package, start.ui.entry));
        UIOptions options{.ui_args = start.args, .args = start.args, .parser = {.prog = start.prog}};
        std::unique_ptr<UI> interface;
        factory(&options, &interface);
        if (!interface)
            throw PluginLoadError(fmt::format("Plugin package {}: {} created no interface", start.ui.package.string(),
                                              start.ui.entry.symbol));
        interface->start();
        return 0;
    } catch (const ArgParseExit&) {
        throw;
    } catch (const std::exception& e) {
        return launch_failed(start.ui.name, e.what());
    }
}

// Starts the interface the arguments name, or the default one.
Outcome start_chosen(ArgParserBase& parser, const std::string& launcher_name, const std::vector<std::string>& args,
                     const std::string& default_ui, const Interfaces& interfaces)
{
    std::vector<std::string> launch_args = args;
    parser.set_default_subparser(launch_args, default_ui, ambiguous_args());
    const bool default_inserted = launch_args.size() != args.size();
    // A default that is no interface at all (ui.conf edited by hand, a
    // plugin removed) would otherwise be a usage error about a word the
    // user never typed.
    const auto installed = [&](const std::string& name) {
        return std::find_if(interfaces.installed.begin(), interfaces.installed.end(),
                            [&](const InstalledUI& entry) { return entry.name == name; });
    };
    if (default_inserted && !find_ui_interface(default_ui) && installed(default_ui) == interfaces.installed.end() &&
        !find_refused(interfaces, default_ui))
        return unable_to_find(default_ui);

    const std::vector<std::size_t> parsed = kept_words(launch_args, parser.find_subcommand(launch_args));
    std::vector<std::string> parse_words;
    for (const auto i : parsed) parse_words.push_back(launch_args[i]);

    const KnownArgs known = parser.parse_known_args(parse_words);
    const auto selected = known.options.get_string("selected_ui");
    if (!selected) parser.error(_("no interface chosen"));
    if (const RefusedUI* refused = find_refused(interfaces, *selected))
        return launch_failed(*selected, refused->reason);
    const auto ui = installed(*selected);
    if (ui == interfaces.installed.end()) return unable_to_find(*selected);

    const auto ui_arg_count = known.options.get_strings("ui_args").size();
    auto ui_args = default_inserted ? args : interface_args(launch_args, parsed, *selected, ui_arg_count);
    if (ui->program.empty()) return PluginStart{*ui, launcher_name + " " + ui->name, std::move(ui_args)};
    return exec_interface(*ui, launcher_name, ui_args);
}

Outcome launch(const std::string& launcher_name, const std::vector<std::string>& args, const fs::path& own_folder,
               std::string_view search_path)
{
    // Config hands its change callbacks and delayed save to a loop; the
    // launcher saves itself and never runs it.
    Loop loop(nullptr, 1);

    // The common options first: they name the configuration folder, which
    // holds the user's plugin packages, and set up logging once (a second
    // parse by the same parser does not again).
    ArgParserBase first_parser;
    first_parser.parse_known_ui_args(args, ambiguous_args());
    Interfaces interfaces{find_installed_interfaces(own_folder, search_path), {}};
    add_plugin_interfaces(interfaces, plugin_package_folders());
    const std::vector<std::string> names = names_of(interfaces.installed);

    add_ui_options_group(first_parser, names);
    const ParsedArgs first_options = first_parser.parse_known_ui_args(args, ambiguous_args());

    auto config = config_manager(UI_CONF, Map{{"default_ui", std::string(DEFAULT_UI)}});
    logger().info("Ostrel ui {}", get_version());
    if (auto chosen = first_options.get_string("default_ui")) return set_default_ui(first_parser, names, *chosen);
    const std::string default_ui = config->get_item("default_ui").str();
    config->save();

    ArgParserBase parser;
    add_ui_options_group(parser, names);
    add_interface_subcommands(parser, interfaces, default_ui);
    return start_chosen(parser, launcher_name, args, default_ui, interfaces);
}

bool is_plain_word(std::string_view name)
{
    return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

std::vector<InstalledUI> find_installed_interfaces(const fs::path& own_folder, std::string_view search_path)
{
    // Only absolute folders: an empty or relative PATH entry would make what
    // runs depend on the folder the launcher was started in.
    const auto folders = program_folders(own_folder, search_path);
    std::vector<InstalledUI> installed;
    for (const auto& interface : UI_INTERFACES) {
        if (auto program = find_program_in(interface.program, folders))
            installed.push_back({.name = std::string(interface.name),
                                 .cmd_description = std::string(interface.cmd_description),
                                 .program = std::move(*program)});
    }
    std::sort(installed.begin(), installed.end(),
              [](const InstalledUI& a, const InstalledUI& b) { return a.name < b.name; });
    return installed;
}

void add_plugin_interfaces(Interfaces& interfaces, const std::vector<fs::path>& plugin_folders)
{
    std::map<std::string, fs::path> taken;
    const auto refuse = [&](const std::string& name, std::string reason) {
        logger().debug("{}", reason);
        if (!find_refused(interfaces, name)) interfaces.refused.push_back({name, std::move(reason)});
    };
    for (const auto& [key, package] : find_plugin_packages(plugin_folders)) {
        const auto group = package.entry_points.find(std::string(UI_ENTRY_GROUP));
        if (group == package.entry_points.end()) continue;
        std::optional<std::string> abi_error;
        try {
            check_plugin_package_abi(package);
        } catch (const PluginLoadError& e) {
            abi_error = e.what();
        }
        for (const PluginEntryPoint& entry : group->second) {
            const auto where = fmt::format("Plugin package {}: ", package.location.string());
            if (!is_plain_word(entry.name)) {
                logger().warning("{}the interface name \"{}\" is not a plain word", where, entry.name);
            } else if (find_ui_interface(entry.name)) {
                logger().warning("{}the interface name \"{}\" is one of this system's own", where, entry.name);
            } else if (const auto other = taken.find(entry.name); other != taken.end()) {
                logger().warning("{}the interface \"{}\" is offered by {} already", where, entry.name,
                                 other->second.string());
            } else if (abi_error) {
                taken.emplace(entry.name, package.location);
                refuse(entry.name, *abi_error);
            } else {
                taken.emplace(entry.name, package.location);
                interfaces.installed.push_back({.name = entry.name,
                                                .cmd_description = package.info("Summary"),
                                                .package = package.location,
                                                .entry = entry});
            }
        }
    }
    std::sort(interfaces.installed.begin(), interfaces.installed.end(),
              [](const InstalledUI& a, const InstalledUI& b) { return a.name < b.name; });
}

int start_ui(int argc, char** argv)
{
    setup_translation(resource_filename("ostrel", "i18n"));
    const std::string launcher_name = argc > 0 ? fs::path(argv[0]).filename().string() : "ostrel";
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const char* search_path = std::getenv("PATH");
    try {
        Outcome outcome = launch(launcher_name, args, running_program_folder(), search_path ? search_path : "");
        if (auto* start = std::get_if<PluginStart>(&outcome)) return start_plugin_interface(std::move(*start));
        return std::get<int>(outcome);
    } catch (const ArgParseExit& e) {
        return e.status();
    }
}

}  // namespace ostrel::ui
