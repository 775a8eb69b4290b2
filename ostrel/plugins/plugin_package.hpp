// Plugin packages: ".egg" zip files holding "EGG-INFO/PKG-INFO" (metadata
// headers, among them the plugin ABI version the package was built for),
// "EGG-INFO/entry_points.txt" (entry-point groups naming a shared object
// inside the package and its factory symbol) and the shared objects.
// Everything here only reads the archive: nothing is extracted and no code
// of a package is loaded.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// The metadata answered for a plugin, in this order.
inline constexpr std::array<std::string_view, 9> METADATA_KEYS = {
    "Name", "License", "Author", "Home-page", "Summary", "Platform", "Version", "Author-email", "Description"};

// The header of PKG-INFO that names the plugin ABI version (see
// plugin_api.hpp) the package's shared objects were built for, as a whole
// number: "Ostrel-Plugin-ABI: 1". The loader refuses a package without it
// or with another version before any of its code is mapped, since a shared
// object's constructors run as soon as it is.
inline constexpr std::string_view PLUGIN_ABI_HEADER = "Ostrel-Plugin-ABI";

// Upper bound on the size of each metadata file of a package; a package
// comes from outside and is read into memory whole.
inline constexpr std::size_t MAX_PLUGIN_METADATA_SIZE = 1024 * 1024;

// One pair per METADATA_KEYS entry, in that order.
using PluginMetadata = std::vector<std::pair<std::string, std::string>>;

struct PluginEntryPoint {
    std::string name;
    // Relative to the package root; never absolute, never leaving it.
    std::string shared_object;
    std::string symbol;

    friend bool operator==(const PluginEntryPoint&, const PluginEntryPoint&) = default;
};

// Entry-point group ("ostrel.plugin.core", ...) to its entry points in the
// order the package lists them.
using PluginEntryPoints = std::map<std::string, std::vector<PluginEntryPoint>>;

struct PluginPackage {
    std::filesystem::path location;
    PluginMetadata metadata;
    PluginEntryPoints entry_points;
    // The PLUGIN_ABI_HEADER value; none when the header is missing or not
    // a whole number.
    std::optional<int> abi_version;

    // The value of a METADATA_KEYS entry.
    const std::string& info(std::string_view key) const;
    const std::string& name() const { return info("Name"); }
    const std::string& version() const { return info("Version"); }
};

// A package, or its metadata, that cannot be used; the message says which
// package and why.
class PluginPackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses e-mail style headers: each of METADATA_KEYS is the first header of
// that name (names compared without case), or the empty text. Continuation
// lines join the value on new lines, without their indentation. When
// "Description" is empty and "Metadata-Version" begins with "2", the text
// after the headers, stripped of blanks, is the description.
PluginMetadata parse_pkg_info(std::string_view text);

// The whole number of the first PLUGIN_ABI_HEADER header of the metadata
// text (name compared without case), none when there is none or its value
// is not a whole number.
std::optional<int> parse_plugin_abi_version(std::string_view text);

// Parses "[group]" sections of "name = path/to/lib.so:symbol" lines; blank
// lines and lines starting with "#" or ";" are ignored. Throws
// PluginPackageError for a line outside a group, a malformed line, a
// repeated group or entry name, a symbol that is not a C identifier, or a
// shared-object path that is absolute or leaves the package.
PluginEntryPoints parse_entry_points(std::string_view text);

// Reads the metadata and entry points of the package at `path`. Throws
// PluginPackageError for an unreadable, damaged or truncated archive, a
// missing "EGG-INFO/PKG-INFO", metadata without "Name", a metadata file
// larger than MAX_PLUGIN_METADATA_SIZE or bad entry points. A package
// without "EGG-INFO/entry_points.txt" has no entry points.
PluginPackage read_plugin_package(const std::filesystem::path& path);

// "My Plugin" -> "My-Plugin": the form under which packages are looked up.
std::string plugin_package_key(std::string_view plugin_name);

// The ".egg" files directly inside `folders` (missing folders are passed
// over), by package key of their "Name", keeping the newest "Version" of
// each; between equal versions the one found first wins, folders being
// searched in the given order. Packages that cannot be read are logged and
// left out.
std::map<std::string, PluginPackage> find_plugin_packages(const std::vector<std::filesystem::path>& folders);

}  // namespace ostrel
