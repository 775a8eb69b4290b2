#include "ostrel/torrent/engine_check.hpp"

#include <fmt/format.h>

#include <libtorrent/version.hpp>

#include "ostrel/platform/version.hpp"
#include "ostrel/text/version_split.hpp"

static_assert(LIBTORRENT_VERSION_MAJOR >= 2, "ostrel needs libtorrent-rasterbar 2.0 or later");

namespace ostrel {

// lt::version() is compiled into the shared library, so it names the
// engine actually loaded, not the headers.
std::string engine_version()
{
    return lt::version();
}

void check_engine_version(std::string_view version_text)
{
    if (VersionSplit(version_text) < VersionSplit(REQUIRED_VERSION))
        throw LibtorrentImportError(
            fmt::format("Ostrel {} requires libtorrent >= {}", get_version(), REQUIRED_VERSION));
}

void check_engine()
{
    const std::string loaded = engine_version();
    check_engine_version(loaded);
    const auto numbers = VersionSplit(loaded).version;
    if (numbers.empty() || numbers.front() != LIBTORRENT_VERSION_MAJOR)
        throw LibtorrentImportError(fmt::format("Ostrel {} was built for libtorrent {} but libtorrent {} is loaded",
                                                get_version(), LIBTORRENT_VERSION, loaded));
}

}  // namespace ostrel
