#include "ostrel/platform/version.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#ifndef OSTREL_DATA_DIR
#define OSTREL_DATA_DIR "/usr/local/share/ostrel"
#endif

namespace ostrel {

namespace {

constexpr std::string_view ROOT_PACKAGE = "ostrel";

std::filesystem::path data_root()
{
    // Uninstalled runs and tests point at a data tree of their own.
    if (const char* dir = std::getenv("OSTREL_DATA_DIR"); dir && *dir) return dir;
    return OSTREL_DATA_DIR;
}

}  // namespace

std::string get_version()
{
    return OSTREL_VERSION_TEXT;
}

std::filesystem::path resource_filename(std::string_view package, const std::filesystem::path& relative_path)
{
    if (!package.starts_with(ROOT_PACKAGE) ||
        (package.size() > ROOT_PACKAGE.size() && package[ROOT_PACKAGE.size()] != '.'))
        throw std::invalid_argument(fmt::format("{} is not a package of ostrel", package));
    std::filesystem::path path = data_root();
    std::string_view rest = package.substr(ROOT_PACKAGE.size());
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "."
        const auto dot = rest.find('.');
        const auto part = rest.substr(0, dot);
        if (!part.empty()) path /= part;
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
    }
    // An absolute relative_path would otherwise replace the whole root.
    return path / relative_path.relative_path();
}

std::filesystem::path get_pixmap(std::string_view filename)
{
    return resource_filename(ROOT_PACKAGE, std::filesystem::path("ui") / "data" / "pixmaps" / filename);
}

}  // namespace ostrel
