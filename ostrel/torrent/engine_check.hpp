// Whether the BitTorrent engine the programs are linked with is recent
// enough. The engine is linked at build time, so it is always present; only
// its version can disappoint.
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

// The version text of the linked engine ("2.0.8.0").
std::string engine_version();

// Throws LibtorrentImportError when `version_text` is older than
// REQUIRED_VERSION.
void check_engine_version(std::string_view version_text);

// The same for the engine loaded at run time, which must also be of the
// major version the programs were built against (another major version is
// another interface, whatever its number).
void check_engine();

}  // namespace ostrel
