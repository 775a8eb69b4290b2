// The program's version and the installed data files of its packages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel {

// The version text the build was made with ("dev" in it marks a
// development build).
std::string get_version();

// Where the installed data file `relative_path` of `package` ("ostrel" or a
// dotted sub-package such as "ostrel.ui.web") is. The data tree mirrors the
// package tree; the environment variable OSTREL_DATA_DIR, when set, replaces
// the installed root. Throws std::invalid_argument for a package outside
// ostrel.
std::filesystem::path resource_filename(std::string_view package, const std::filesystem::path& relative_path);

// Where the data file `relative_path` of `package` is that the build makes
// from the others (the browser's script sets): in the build folder for an
// uninstalled build, which so never writes into the source tree; beside the
// others in an installed tree and in the tree OSTREL_DATA_DIR names.
std::filesystem::path generated_resource_filename(std::string_view package, const std::filesystem::path& relative_path);

// The installed image file `filename` of the user interfaces.
std::filesystem::path get_pixmap(std::string_view filename);

// The folder of country flag images, one "<code>.png" per two-letter code
// in lower case: the system's (Debian's famfamfam-flag-png), named when the
// program was built.
std::filesystem::path get_flags_folder();

}  // namespace ostrel
