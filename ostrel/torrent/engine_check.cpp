#include "ostrel/torrent/engine_check.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

// Macros only: the version the programs are built against.
#include <libtorrent/version.hpp>

#include "ostrel/platform/version.hpp"
#include "ostrel/text/version_split.hpp"

static_assert(LIBTORRENT_VERSION_MAJOR >= 2, "ostrel needs libtorrent-rasterbar 2.0 or later");

namespace ostrel {

namespace {

#define OSTREL_TEXT_OF(x) #x
#define OSTREL_NUMBER_TEXT(x) OSTREL_TEXT_OF(x)
// The engine's shared library by the name a program linking it loads: its
// major and minor version are part of the name.
constexpr const char* ENGINE_LIBRARY = "libtorrent-rasterbar.so." OSTREL_NUMBER_TEXT(
    LIBTORRENT_VERSION_MAJOR) "." OSTREL_NUMBER_TEXT(LIBTORRENT_VERSION_MINOR);
#undef OSTREL_NUMBER_TEXT
#undef OSTREL_TEXT_OF

// lt::version() as the library exports it.
constexpr const char* VERSION_SYMBOL = "_ZN10libtorrent7versionEv";

}  // namespace

// The daemon and the desktop interface link the engine, and dlopen finds
// the copy already loaded. The other interfaces run no session and do not
// carry it: they load it here, only when asked for its version, and keep it
// (unloading a library whose objects registered exit handlers is unsafe).
// Either way the answer comes from the library actually loaded, not from
// the headers.
std::string engine_version()
{
    void* library = dlopen(ENGINE_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    if (!library) throw LibtorrentImportError(fmt::format("{}: {}", NO_ENGINE_TEXT, dlerror()));
    const auto version = reinterpret_cast<const char* (*)()>(dlsym(library, VERSION_SYMBOL));
    if (!version) throw LibtorrentImportError(fmt::format("{}: {}", NO_ENGINE_TEXT, dlerror()));
    return version();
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
