#include "ostrel/platform/version.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#ifndef OSTREL_DATA_DIR
#define OSTREL_DATA_DIR "/usr/local/share/ostrel"
#endif
// An installed tree holds the files the build made beside the others.
#ifndef OSTREL_GENERATED_DATA_DIR
#define OSTREL_GENERATED_DATA_DIR OSTREL_DATA_DIR
#endif
#ifndef OSTREL_FLAGS_DIR
#define OSTREL_FLAGS_DIR "/usr/share/flags/countries/16x11"
#endif

namespace ostrel {

namespace {

constexpr std::string_view ROOT_PACKAGE = "ostrel";

// Uninstalled runs and tests point at a whole data tree of their own, one
// that holds the generated files too, as an installed tree does.
const char* data_dir_override()
{
    const char* dir = std::getenv("OSTREL_DATA_DIR");
    return dir && *dir ? dir : nullptr;
}

std::filesystem::path package_path(std::filesystem::path root, std::string_view package,
                                   const std::filesystem::path& relative_path)
{
    if (!package.starts_with(ROOT_PACKAGE) ||
        (package.size() > ROOT_PACKAGE.size() && package[ROOT_PACKAGE.size()] != '.'))
        throw std::invalid_argument(fmt::format("{} is not a package of ostrel", package));
    std::string_view rest = package.substr(ROOT_PACKAGE.size());
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "."
        const auto dot = rest.find('.');
        const auto part = rest.substr(0, dot);
        if (!part.empty()) root /= part;
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
    }
    // An absolute relative_path would otherwise replace the whole root.
    return root / relative_path.relative_path();
}

}  // namespace

std::string get_version()
{
    return OSTREL_VERSION_TEXT;
}

std::filesystem::path resource_filename(std::string_view package, const std::filesystem::path& relative_path)
{
    const char* dir = data_dir_override();
    return package_path(dir ? dir : OSTREL_DATA_DIR, package, relative_path);
}

std::filesystem::path generated_resource_filename(std::string_view package, const std::filesystem::path& relative_path)
{
    const char* dir = data_dir_override();
    return package_path(dir ? dir : OSTREL_GENERATED_DATA_DIR, package, relative_path);
}

std::filesystem::path get_pixmap(std::string_view filename)
{
    return resource_filename(ROOT_PACKAGE, std::filesystem::path("ui") / "data" / "pixmaps" / filename);
}

std::filesystem::path get_flags_folder()
{
    return OSTREL_FLAGS_DIR;
}

}  // namespace ostrel
