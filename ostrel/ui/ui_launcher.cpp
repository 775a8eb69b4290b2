#include "ostrel/ui/ui_launcher.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "ostrel/async/loop.hpp"
#include "ostrel/cli/arg_parser_base.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"

namespace ostrel::ui {

namespace {

namespace fs = std::filesystem;

const log::Logger& logger()
{
    return log::get_logger("ostrel.ui.ui_launcher");
}

bool is_executable_file(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Only absolute folders: an empty or relative PATH entry would make what
// runs depend on the folder the launcher was started in.
std::vector<fs::path> search_folders(const fs::path& own_folder, std::string_view search_path)
{
    std::vector<fs::path> folders;
    if (!own_folder.empty()) folders.push_back(own_folder);
    while (!search_path.empty()) {
        const auto colon = std::min(search_path.find(':'), search_path.size());
        const fs::path folder(search_path.substr(0, colon));
        if (folder.is_absolute()) folders.push_back(folder);
        search_path.remove_prefix(std::min(colon + 1, search_path.size()));
    }
    return folders;
}

fs::path own_folder()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

std::vector<std::string> names_of(const std::vector<InstalledUI>& installed)
{
    std::vector<std::string> names;
    for (const auto& ui : installed) names.emplace_back(ui.interface->name);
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

// Every known interface is a sub-command, so that naming one that is not
// installed is reported as such; only the installed ones are listed.
void add_interface_subcommands(ArgParserBase& parser, const std::vector<std::string>& names,
                               const std::string& default_ui)
{
    auto& subparsers =
        parser.add_subparsers({.dest = "selected_ui",
                               .help = _("Alternative UI to launch, with optional ui args \n  (default UI: *)"),
                               .metavar = fmt::format("{{{}}} [UI args]", fmt::join(names, ","))});
    const auto add = [&](const UIInterface& interface, std::optional<std::string> help) {
        const std::string name(interface.name);
        auto& sub = subparsers.add_parser(
            name, {.help = std::move(help), .metavar = (name == default_ui ? "* " : "  ") + name, .add_help = false});
        sub.add_argument({"ui_args"}, {.nargs = "..."});
    };
    for (const auto& name : names) add(*find_ui_interface(name), _(find_ui_interface(name)->cmd_description));
    for (const auto& interface : UI_INTERFACES)
        if (std::find(names.begin(), names.end(), interface.name) == names.end()) add(interface, std::nullopt);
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
    std::vector<std::string> words{launcher_name + " " + std::string(ui.interface->name)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::execv(ui.program.c_str(), argv.data());
    const int error = errno;
    logger().error("Unable to run {}: {}", ui.program.string(), std::strerror(error));
    logger().error("Encountered an error launching the request UI: {}", ui.interface->name);
    return 1;
}

// Starts the interface the arguments name, or the default one.
int start_chosen(ArgParserBase& parser, const std::string& launcher_name, const std::vector<std::string>& args,
                 const std::string& default_ui, const std::vector<InstalledUI>& installed)
{
    std::vector<std::string> launch_args = args;
    parser.set_default_subparser(launch_args, default_ui, ambiguous_args());
    const bool default_inserted = launch_args.size() != args.size();
    // A default that is no interface at all (ui.conf edited by hand) would
    // otherwise be a usage error about a word the user never typed.
    if (default_inserted && !find_ui_interface(default_ui)) return unable_to_find(default_ui);

    const std::vector<std::size_t> parsed = kept_words(launch_args, parser.find_subcommand(launch_args));
    std::vector<std::string> parse_words;
    for (const auto i : parsed) parse_words.push_back(launch_args[i]);

    const KnownArgs known = parser.parse_known_args(parse_words);
    const auto selected = known.options.get_string("selected_ui");
    if (!selected) parser.error(_("no interface chosen"));
    const auto ui = std::find_if(installed.begin(), installed.end(),
                                 [&](const InstalledUI& entry) { return entry.interface->name == *selected; });
    if (ui == installed.end()) return unable_to_find(*selected);

    const auto ui_arg_count = known.options.get_strings("ui_args").size();
    return exec_interface(*ui, launcher_name,
                          default_inserted ? args : interface_args(launch_args, parsed, *selected, ui_arg_count));
}

int launch(const std::string& launcher_name, const std::vector<std::string>& args,
           const std::vector<InstalledUI>& installed)
{
    // Config hands its change callbacks and delayed save to a loop; the
    // launcher saves itself and never runs it.
    Loop loop(nullptr, 1);
    const std::vector<std::string> names = names_of(installed);

    ArgParserBase first_parser;
    add_ui_options_group(first_parser, names);
    const ParsedArgs first_options = first_parser.parse_known_ui_args(args, ambiguous_args());

    auto config = config_manager(UI_CONF, Map{{"default_ui", std::string(DEFAULT_UI)}});
    logger().info("Ostrel ui {}", get_version());
    if (auto chosen = first_options.get_string("default_ui")) return set_default_ui(first_parser, names, *chosen);
    const std::string default_ui = config->get_item("default_ui").str();
    config->save();

    ArgParserBase parser;
    add_ui_options_group(parser, names);
    add_interface_subcommands(parser, names, default_ui);
    return start_chosen(parser, launcher_name, args, default_ui, installed);
}

}  // namespace

std::vector<InstalledUI> find_installed_interfaces(const fs::path& own_folder, std::string_view search_path)
{
    const auto folders = search_folders(own_folder, search_path);
    std::vector<InstalledUI> installed;
    for (const auto& interface : UI_INTERFACES) {
        const auto folder = std::find_if(folders.begin(), folders.end(), [&](const fs::path& candidate) {
            return is_executable_file(candidate / interface.program);
        });
        if (folder != folders.end()) installed.push_back({&interface, *folder / interface.program});
    }
    std::sort(installed.begin(), installed.end(),
              [](const InstalledUI& a, const InstalledUI& b) { return a.interface->name < b.interface->name; });
    return installed;
}

int start_ui(int argc, char** argv)
{
    setup_translation(resource_filename("ostrel", "i18n"));
    const std::string launcher_name = argc > 0 ? fs::path(argv[0]).filename().string() : "ostrel";
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const char* search_path = std::getenv("PATH");
    try {
        return launch(launcher_name, args, find_installed_interfaces(own_folder(), search_path ? search_path : ""));
    } catch (const ArgParseExit& e) {
        return e.status();
    }
}

}  // namespace ostrel::ui
