// gtk3ui.conf: the desktop interface's settings, one shared object.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "ostrel/files/config.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

inline constexpr std::string_view GTKUI_CONFIG_FILE = "gtk3ui.conf";
// Folder of the view state files, inside the configuration directory.
inline constexpr std::string_view GTKUI_STATE_FOLDER = "gtk3ui_state";

// Every key of gtk3ui.conf with its default.
const Map& gtkui_default_prefs();

// The process's gtk3ui.conf, opened by name with the defaults above (every
// caller shares one object).
std::shared_ptr<Config> gtkui_config();

// The state folder in the current configuration directory.
std::filesystem::path gtkui_state_dir();
// The same, created (mode 0700) when missing. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path make_gtkui_state_dir();

}  // namespace ostrel::gtkui
