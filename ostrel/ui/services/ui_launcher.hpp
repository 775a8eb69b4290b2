// The UI launcher (the program `ostrel`): starts the interface named by a
// sub-command, or the default one kept in ui.conf. The interfaces of this
// system are programs of their own, which the launcher runs in its own
// place with the arguments meant for it; an interface a plugin package
// declares in its "ostrel.ui" entry-point group is loaded into the
// launcher and started there (ui_plugin_api.hpp).
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ostrel/plugins/plugin_package.hpp"
#include "ostrel/ui/services/ui_interfaces.hpp"

namespace ostrel::ui {

// Options the launcher must leave alone until it knows the interface: with
// a sub-command they belong to the interface, without one to the launcher.
inline constexpr std::array<std::string_view, 5> AMBIGUOUS_CMD_ARGS = {"-h", "--help", "-v", "-V", "--version"};

inline constexpr std::string_view UI_CONF = "ui.conf";
inline constexpr std::string_view DEFAULT_UI = "gtk";

struct InstalledUI {
    std::string name{};
    // The launcher's one-line help for it (English): a plugin's is its
    // package's "Summary", since listing interfaces loads none of them.
    std::string cmd_description{};
    // The program run in the launcher's place; empty for a plugin's.
    std::filesystem::path program{};
    // A plugin's: its package and entry point.
    std::filesystem::path package{};
    PluginEntryPoint entry{};

    friend bool operator==(const InstalledUI&, const InstalledUI&) = default;
};

// An interface a plugin package declares that cannot be started, and why
// (a whole sentence naming the package).
struct RefusedUI {
    std::string name;
    std::string reason;

    friend bool operator==(const RefusedUI&, const RefusedUI&) = default;
};

struct Interfaces {
    // Sorted by name.
    std::vector<InstalledUI> installed;
    std::vector<RefusedUI> refused;
};

// The interfaces whose program is an executable file in `own_folder` or,
// failing that, in one of the absolute folders of `search_path` (PATH's
// form), sorted by name.
std::vector<InstalledUI> find_installed_interfaces(const std::filesystem::path& own_folder,
                                                   std::string_view search_path);

// Adds the "ostrel.ui" entry points of the newest plugin package of each
// name in `plugin_folders` (metadata only: no code of a package is loaded)
// to `interfaces`. A package whose metadata names another plugin ABI
// version, or none, is refused, as is an entry whose name is not a plain
// word or is already taken by this system's interfaces or by another
// package (the first package by name keeps it).
void add_plugin_interfaces(Interfaces& interfaces, const std::vector<std::filesystem::path>& plugin_folders);

// Runs the launcher on the process's arguments. When an interface starts,
// the process becomes it and this never returns; otherwise answers the
// exit status.
int start_ui(int argc, char** argv);

}  // namespace ostrel::ui
