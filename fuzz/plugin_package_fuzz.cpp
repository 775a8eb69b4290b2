// Plugin packages come from outside (the web upload, the plugin folders).
// The first byte chooses what the rest is: the package file itself, or the
// text of its "EGG-INFO/PKG-INFO" and "EGG-INFO/entry_points.txt" (split at
// the first NUL byte) packed into a valid zip here, so the metadata parsers
// are reached through the archive. Reading gives the package or
// PluginPackageError, never anything else; a package has all metadata keys
// in order and a name, and no entry point's shared object is absolute or
// leaves the package. A package built here reads back as its parts parse.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/plugins/plugin_package.hpp"
#include "tests/support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_file()
{
    static const fs::path path = "/tmp/ostrel-plugin-package-fuzz-" + std::to_string(::getpid()) + ".egg";
    return path;
}

bool is_identifier(std::string_view text)
{
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
    for (const char c : text)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void check_entry_points(const ostrel::PluginEntryPoints& groups)
{
    for (const auto& [group, entries] : groups) {
        if (group.empty()) std::abort();
        for (const auto& entry : entries) {
            if (entry.name.empty() || !is_identifier(entry.symbol)) std::abort();
            const auto& path = entry.shared_object;
            if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) std::abort();
            for (const auto& part : fs::path(path))
                if (part == "..") std::abort();
        }
    }
}

void check_package(const ostrel::PluginPackage& package)
{
    if (package.metadata.size() != ostrel::METADATA_KEYS.size()) std::abort();
    for (std::size_t i = 0; i < package.metadata.size(); ++i)
        if (package.metadata[i].first != ostrel::METADATA_KEYS[i]) std::abort();
    if (package.name().empty() || package.location != scratch_file()) std::abort();
    check_entry_points(package.entry_points);
}

std::optional<ostrel::PluginPackage> read_scratch()
{
    try {
        auto package = ostrel::read_plugin_package(scratch_file());
        check_package(package);
        return package;
    } catch (const ostrel::PluginPackageError&) {
        return std::nullopt;
    }
}

void read_raw(std::string_view bytes)
{
    {
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    (void)read_scratch();
}

void read_built(std::string_view bytes, bool with_entry_points)
{
    const auto nul = bytes.find('\0');
    const std::string pkg_info(bytes.substr(0, nul));
    const std::string entry_points(nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1));
    ostrel::test::ZipMembers members = {{"EGG-INFO/PKG-INFO", pkg_info},
                                        {"plugin/core.so",
                                         "\x7f"
                                         "ELF"}};
    if (with_entry_points) members.push_back({"EGG-INFO/entry_points.txt", entry_points});
    ostrel::test::write_zip(scratch_file(), members);

    const auto metadata = ostrel::parse_pkg_info(pkg_info);
    std::optional<ostrel::PluginEntryPoints> entries = ostrel::PluginEntryPoints{};
    if (with_entry_points) {
        try {
            entries = ostrel::parse_entry_points(entry_points);
            check_entry_points(*entries);
        } catch (const ostrel::PluginPackageError&) {
            entries.reset();
        }
    }
    const bool readable = entries && !metadata[0].second.empty();
    const auto package = read_scratch();
    if (package.has_value() != readable) std::abort();
    if (package && (package->metadata != metadata || package->entry_points != *entries)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            read_raw(rest);
            break;
        case 1:
            read_built(rest, true);
            break;
        default:
            read_built(rest, false);
            break;
    }
    std::error_code ignored;
    fs::remove(scratch_file(), ignored);
    return 0;
}
