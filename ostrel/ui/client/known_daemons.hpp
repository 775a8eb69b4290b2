// Trust on first use for daemon certificates.
//
// Daemons use self-signed certificates, so there is no authority to check
// them against. Instead the SHA-256 fingerprint of the certificate seen on
// the first successful connection to a host and port is remembered in
// `known_daemons` in the configuration directory, and a later connection
// that shows a different certificate is refused: someone may be in the
// middle. The file is a JSON map "host:port" -> fingerprint; removing an
// entry accepts the daemon's next certificate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/wire/error.hpp"

namespace ostrel::ui {

inline constexpr std::string_view KNOWN_DAEMONS_FILENAME = "known_daemons";

// A daemon showed a certificate other than the one pinned for it, or the
// pins could not be read. Local only: never sent by a daemon.
class CertificateMismatchError : public OstrelError {
public:
    explicit CertificateMismatchError(Value message = Value()) : OstrelError(List{message}, Map{}, message) {}
    std::string_view class_name() const override { return "CertificateMismatchError"; }
};

// "AB:CD:...": the SHA-256 digest of the DER form, as `openssl x509
// -fingerprint -sha256` prints it, so a user can compare the two.
std::string certificate_fingerprint(std::string_view der);

class KnownDaemons {
public:
    // The file `known_daemons` of the configuration directory.
    KnownDaemons();
    explicit KnownDaemons(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // The key of a daemon: the host as given to connect (before name
    // resolution), so that "localhost" and "127.0.0.1" are pinned apart.
    static std::string key(std::string_view host, int port);

    // The pinned fingerprint. Throws CertificateMismatchError when the file
    // exists but cannot be read as a pin table.
    std::optional<std::string> pinned(std::string_view host, int port) const;

    // Accepts the certificate when it matches the pin, pins it when the
    // daemon has none yet (answering true), and throws
    // CertificateMismatchError when another certificate is pinned. A pin
    // that cannot be written is logged; the connection goes on unpinned.
    bool check(std::string_view host, int port, const std::string& fingerprint) const;

private:
    std::filesystem::path file_;
};

}  // namespace ostrel::ui
