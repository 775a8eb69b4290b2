/*
 * Stores and checks pinned daemon certificate fingerprints in a JSON file of "host:port" keys.
 * Every call rereads the file through read_pins, so nothing is cached between calls. check looks
 * up key(host, port), throws on a different fingerprint, and otherwise adds the new pin and
 * rewrites the whole table through replace_private_file. certificate_fingerprint makes the
 * colon-separated hex text stored in the table.
 */
#include "ostrel/ui/client/known_daemons.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::ui {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.client.known_daemons");

// Missing file: nothing pinned yet. Anything unreadable is refused rather
// than taken as empty, which would silently accept any certificate.
nlohmann::json read_pins(const fs::path& file)
{
    std::error_code ec;
    // Only a clean "does not exist" means an empty table; if the existence check itself fails, the
    // read below is attempted and any error refuses the connection.
    if (!fs::exists(file, ec) && !ec) return nlohmann::json::object();
    try {
        nlohmann::json pins = nlohmann::json::parse(read_whole_file(file));
        if (!pins.is_object()) throw std::runtime_error("not a JSON object");
        // Every value must be text, as pinned and check read entries with get<std::string>.
        for (const auto& [key, value] : pins.items())
            if (!value.is_string()) throw std::runtime_error(fmt::format("the entry \"{}\" is not text", key));
        return pins;
    } catch (const std::exception& e) {
        throw CertificateMismatchError(
            fmt::format("Cannot read the pinned daemon certificates in {}: {}. Fix or remove that file to connect.",
                        file.string(), e.what()));
    }
}

}  // namespace

std::string certificate_fingerprint(std::string_view der)
{
    // EVP_MAX_MD_SIZE fits any digest; SHA-256 sets length to 32, giving 32 hex pairs joined by 31
    // colons, 95 characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) out += ':';
        out += fmt::format("{:02X}", digest[i]);
    }
    return out;
}

KnownDaemons::KnownDaemons() : KnownDaemons(get_config_dir(KNOWN_DAEMONS_FILENAME)) {}

KnownDaemons::KnownDaemons(fs::path file) : file_(std::move(file)) {}

std::string KnownDaemons::key(std::string_view host, int port)
{
    // A bare IPv6 address would make the port ambiguous.
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::optional<std::string> KnownDaemons::pinned(std::string_view host, int port) const
{
    const nlohmann::json pins = read_pins(file_);
    const auto it = pins.find(key(host, port));
    if (it == pins.end()) return std::nullopt;
    return it->get<std::string>();
}

bool KnownDaemons::check(std::string_view host, int port, const std::string& fingerprint) const
{
    nlohmann::json pins = read_pins(file_);
    const std::string name = key(host, port);
    if (const auto it = pins.find(name); it != pins.end()) {
        // A match returns false without writing the file.
        if (it->get<std::string>() == fingerprint) return false;
        throw CertificateMismatchError(fmt::format(
            "The certificate of the daemon at {} has changed: its SHA-256 fingerprint is {}, but {} was pinned on "
            "the first connection. Someone may be intercepting the connection. If the change was expected (the "
            "daemon's certificate was regenerated), remove the entry \"{}\" from {} and connect again.",
            name, fingerprint, it->get<std::string>(), name, file_.string()));
    }
    // The whole table, with the new pin added, is written back.
    pins[name] = fingerprint;
    try {
        std::error_code ec;
        // Its error is ignored; a directory that could not be made shows up as a throw from
        // replace_private_file.
        create_private_directories(file_.parent_path(), ec);
        replace_private_file(file_, pins.dump(JSON_INDENT) + "\n");
        logger().info("Pinned the certificate of the daemon at {} ({}) in {}", name, fingerprint, file_.string());
    } catch (const std::exception& e) {
        logger().warning("Could not pin the certificate of the daemon at {} in {}: {}", name, file_.string(), e.what());
    }
    // Returned even when the pin could not be written, so the connection goes on.
    return true;
}

}  // namespace ostrel::ui
