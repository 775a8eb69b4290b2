// The UI launcher (the program `ostrel`): starts the interface named by a
// sub-command, or the default one kept in ui.conf. Each interface is a
// program of its own; the launcher runs it in its own place with the
// arguments meant for it.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ostrel/ui/ui_interfaces.hpp"

namespace ostrel::ui {

// Options the launcher must leave alone until it knows the interface: with
// a sub-command they belong to the interface, without one to the launcher.
inline constexpr std::array<std::string_view, 5> AMBIGUOUS_CMD_ARGS = {"-h", "--help", "-v", "-V", "--version"};

inline constexpr std::string_view UI_CONF = "ui.conf";
inline constexpr std::string_view DEFAULT_UI = "gtk";

struct InstalledUI {
    const UIInterface* interface;
    std::filesystem::path program;
};

// The interfaces whose program is an executable file in `own_folder` or,
// failing that, in one of the absolute folders of `search_path` (PATH's
// form), sorted by name.
std::vector<InstalledUI> find_installed_interfaces(const std::filesystem::path& own_folder,
                                                   std::string_view search_path);

// Runs the launcher on the process's arguments. When an interface starts,
// the process becomes it and this never returns; otherwise answers the
// exit status.
int start_ui(int argc, char** argv);

}  // namespace ostrel::ui
