#include "ostrel/torrent/engine_check.hpp"

#include <fmt/format.h>
#include <libtorrent/version.hpp>

#include "ostrel/platform/version.hpp"
#include "ostrel/text/version_split.hpp"

namespace ostrel {

std::string engine_version() { return lt::version(); }

void check_engine_version(std::string_view version_text)
{
    if (VersionSplit(version_text) < VersionSplit(REQUIRED_VERSION))
        throw LibtorrentImportError(
            fmt::format("Ostrel {} requires libtorrent >= {}", get_version(), REQUIRED_VERSION));
}

void check_engine() { check_engine_version(engine_version()); }

}  // namespace ostrel
