// Loading the code of one entry point of a plugin package: the package's
// metadata must name this program's plugin ABI version, then the shared
// object is copied out of the package into a private folder, loaded, its
// own ABI version checked, and only then its factory called. Loaded code is
// never unloaded: objects it created may outlive every reference the host
// keeps to the package.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrel/plugins/plugin_base.hpp"
#include "ostrel/plugins/plugin_package.hpp"

namespace ostrel {

// Upper bound on the size of a shared object taken from a package.
inline constexpr std::size_t MAX_PLUGIN_SHARED_OBJECT_SIZE = 256 * 1024 * 1024;

// An entry point that cannot be loaded; the message names the package.
class PluginLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "My Plugin" / "My-Plugin" -> "My_Plugin": the name a plugin is created with.
std::string plugin_module_name(std::string_view plugin_name);

// Throws PluginLoadError, naming the package, when its metadata names no
// plugin ABI version or another one than this program's: nothing of such a
// package may be loaded.
void check_plugin_package_abi(const PluginPackage& package);

// Copies the regular file `member` of the package at `package` (its exact
// name in the archive) to `target`, which must not exist yet; the member's
// name never becomes part of a path on disk. Throws PluginLoadError, naming
// the package, when the member is missing, not a regular file, larger than
// MAX_PLUGIN_SHARED_OBJECT_SIZE, or cannot be read or written.
void extract_plugin_member(const std::filesystem::path& package, std::string_view member,
                           const std::filesystem::path& target);

// Loads the shared object of `entry` of the package at `package` and
// answers the address of its symbol, after the same checks as
// load_plugin_entry_point (the package's metadata first, then the shared
// object's own ABI version); nothing of the shared object is called.
void* load_plugin_entry_symbol(const std::filesystem::path& package, const PluginEntryPoint& entry);

// Loads `entry` of the package at `package` and creates its entry object
// for `plugin_name` (any of its forms). Throws PluginLoadError when the
// package's metadata cannot be read or names no plugin ABI version or
// another one (then nothing of the shared object is opened), when the
// shared object is not a regular file at exactly that path in the package
// or is larger than MAX_PLUGIN_SHARED_OBJECT_SIZE, cannot be loaded, has no
// ABI version function or another ABI version (then nothing of it is
// called), lacks the factory symbol, or the factory answers nothing.
// Exceptions of the factory itself pass through unchanged (for example
// ComponentAlreadyRegistered).
std::unique_ptr<PluginInitBase> load_plugin_entry_point(const std::filesystem::path& package,
                                                        const PluginEntryPoint& entry, std::string_view plugin_name);

}  // namespace ostrel
