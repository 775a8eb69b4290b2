// Whether the BitTorrent engine is there and recent enough. The daemon and
// the desktop interface are linked with it, so for them it is always
// present and only its version can disappoint; the other interfaces run no
// session and load it only to name its version.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel {

// Not part of the wire error family: it stops a start-up (the desktop
// interface shows it in a dialog) and never crosses a connection.
class LibtorrentImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The oldest engine the code is written for (it uses the 2.0 interfaces:
// v2 info-hashes, the session parameters); building against an older one
// fails at compile time.
inline constexpr std::string_view REQUIRED_VERSION = "2.0.0.0";

// The start of the LibtorrentImportError text when no engine library can
// be loaded.
inline constexpr std::string_view NO_ENGINE_TEXT = "No libtorrent library found";

// The version text of the engine library ("2.0.8.0"), loading it when the
// program is not linked with it. Throws LibtorrentImportError when it
// cannot be loaded.
std::string engine_version();

// Throws LibtorrentImportError when `version_text` is older than
// REQUIRED_VERSION.
void check_engine_version(std::string_view version_text);

// The same for the engine loaded at run time, which must also be of the
// major version the programs were built against (another major version is
// another interface, whatever its number).
void check_engine();

}  // namespace ostrel
