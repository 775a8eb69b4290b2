/*
 * Stores and checks the tray lock's password. hash_tray_password draws a random salt and writes a
 * PBKDF2-HMAC-SHA256 hash as four '$'-separated fields. check_tray_password parses that text back,
 * derives a hash again with the stored salt, iteration count and hash length, and compares the two
 * in constant time. A stored value of 40 hex characters is checked first, as a bare SHA-1 digest
 * of the password.
 */
#include "ostrel/ui/gtk3/tray_password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ostrel/text/hex.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view SCHEME = "pbkdf2_sha256";
constexpr int ITERATIONS = 260000;
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;
// Stored iteration counts beyond this are refused: a crafted file must not
// make an unlock take minutes.
constexpr long MAX_ITERATIONS = 10'000'000;

// Stored salts and hashes are never empty.
std::optional<std::vector<unsigned char>> stored_bytes(std::string_view text)
{
    // An empty field is refused here, before the hex decoder sees it.
    if (text.empty()) return std::nullopt;
    return try_from_hex<std::vector<unsigned char>>(text);
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
                                  std::size_t length)
{
    std::vector<unsigned char> out(length);
    // A return other than 1 becomes an exception, so callers never receive an unfilled buffer.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

bool same_bytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    // Different lengths fail before any byte is compared. CRYPTO_memcmp takes the same time
    // wherever the first differing byte is.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct StoredHash {
    int iterations;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

std::optional<StoredHash> parse_stored(std::string_view stored)
{
    std::array<std::string_view, 4> parts;
    // Splits into exactly four fields. For each of the first three a '$' must follow, and the last
    // must have none. "a$b$c$d" parses, while "a$b$c" and "a$b$c$d$e" are rejected.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto dollar = stored.find('$');
        if ((dollar == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
        parts[i] = stored.substr(0, dollar);
        stored = dollar == std::string_view::npos ? std::string_view{} : stored.substr(dollar + 1);
    }
    if (parts[0] != SCHEME) return std::nullopt;
    long iterations = 0;
    // The whole field must be digits within 1..MAX_ITERATIONS, so "260000x" or "0" rejects the
    // text.
    const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    if (ec != std::errc{} || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > MAX_ITERATIONS)
        return std::nullopt;
    auto salt = stored_bytes(parts[2]);
    auto hash = stored_bytes(parts[3]);
    // Hash lengths outside 16 to 64 bytes are refused, which also limits how long a hash
    // check_tray_password derives.
    if (!salt || !hash || hash->size() < 16 || hash->size() > 64) return std::nullopt;
    return StoredHash{static_cast<int>(iterations), std::move(*salt), std::move(*hash)};
}

}  // namespace

std::string hash_tray_password(std::string_view password)
{
    std::vector<unsigned char> salt(SALT_BYTES);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes for the password salt");
    const auto hash = pbkdf2(password, salt, ITERATIONS, HASH_BYTES);
    // A fresh salt per call means hashing the same password twice gives different texts, and both
    // still check.
    return std::string(SCHEME) + "$" + std::to_string(ITERATIONS) + "$" + to_hex(salt) + "$" + to_hex(hash);
}

bool is_legacy_tray_password(std::string_view stored)
{
    // SHA_DIGEST_LENGTH is 20, so a legacy value is exactly 40 characters that decode as hex. A
    // PBKDF2 text always contains '$' and never decodes this way.
    return stored.size() == SHA_DIGEST_LENGTH * 2 && stored_bytes(stored).has_value();
}

bool check_tray_password(std::string_view stored, std::string_view entered)
{
    if (is_legacy_tray_password(stored)) {
        std::vector<unsigned char> digest(SHA_DIGEST_LENGTH);
        SHA1(reinterpret_cast<const unsigned char*>(entered.data()), entered.size(), digest.data());
        // The dereference is covered by the decode success that is_legacy_tray_password just
        // checked.
        return same_bytes(digest, *stored_bytes(stored));
    }
    const auto parsed = parse_stored(stored);
    if (!parsed) return false;
    // The derived length follows the stored hash, so a 64-byte stored hash is compared against a
    // 64-byte derivation.
    return same_bytes(pbkdf2(entered, parsed->salt, parsed->iterations, parsed->hash.size()), parsed->hash);
}

}  // namespace ostrel::gtkui
