/*
 * Hashes and checks the web password and makes random secrets, all through OpenSSL. hash_password
 * writes a record that parse_record reads back, and verify_pbkdf2 reruns PBKDF2 with the record's
 * salt and count, then compares digests in constant time. match_password chooses between that
 * record and the legacy salted SHA-1 digest. generate_password and random_hex draw on the same
 * secure source, which throws rather than hand back unfilled bytes.
 */
#include "ostrel/ui/web/api/web_password.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ostrel/text/hex.hpp"
#include "ostrel/text/split.hpp"

namespace ostrel::web {

namespace {

constexpr std::string_view SCHEME = "pbkdf2-sha256";
constexpr std::size_t SALT_BYTES = 16;
// parse_record refuses any stored digest of another length, which lets verify_pbkdf2 compare
// exactly this many bytes.
constexpr std::size_t DIGEST_BYTES = 32;
// Records come from web.conf, which its owner may edit: a count beyond this
// would stall every login rather than protect anything.
constexpr int MAX_ITERATIONS = 10'000'000;
constexpr std::string_view PASSWORD_ALPHABET = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::size_t GENERATED_LENGTH = 16;

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(std::size_t count)
{
    Bytes bytes(count);
    // RAND_bytes answers 1 on success; anything else throws, so a caller never receives the
    // zero-filled buffer.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no secure random bytes available");
    return bytes;
}

Bytes pbkdf2(std::string_view password, const Bytes& salt, int iterations)
{
    Bytes out(DIGEST_BYTES);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1)
        throw std::runtime_error("password hashing failed");
    return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    // size is what EVP_Digest wrote, so only the real digest is hexed: 20 bytes for SHA-1 and 32
    // for SHA-256, not the whole EVP_MAX_MD_SIZE array.
    return to_hex(std::span(digest.data(), size));
}

struct Record {
    int iterations = 0;
    Bytes salt;
    Bytes digest;
};

// Example: "pbkdf2-sha256$210000$<salt hex>$<digest hex>" splits into four parts. Any of these
// gives nullopt: another part count or scheme, a count such as "12x" (from_chars stops early), 0,
// a count above MAX_ITERATIONS, an empty or bad salt, or a digest other than 32 bytes.
std::optional<Record> parse_record(std::string_view text)
{
    const auto parts = split(text, '$');
    if (parts.size() != 4 || parts[0] != SCHEME) return std::nullopt;
    Record record;
    const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), record.iterations);
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || record.iterations < 1 ||
        record.iterations > MAX_ITERATIONS)
        return std::nullopt;
    auto salt = try_from_hex<Bytes>(parts[2]);
    auto digest = try_from_hex<Bytes>(parts[3]);
    if (!salt || salt->empty() || !digest || digest->size() != DIGEST_BYTES) return std::nullopt;
    record.salt = std::move(*salt);
    record.digest = std::move(*digest);
    return record;
}

bool same_text(std::string_view a, std::string_view b)
{
    // Differing lengths return at once; equal lengths are compared in time that does not depend on
    // where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string hash_password(std::string_view password)
{
    const Bytes salt = random_bytes(SALT_BYTES);
    const Bytes digest = pbkdf2(password, salt, PBKDF2_ITERATIONS);
    // PBKDF2_ITERATIONS lies within 1..MAX_ITERATIONS, so the record written here parses back.
    return fmt::format("{}${}${}${}", SCHEME, PBKDF2_ITERATIONS, to_hex(salt), to_hex(digest));
}

bool verify_pbkdf2(std::string_view record_text, std::string_view password)
{
    const auto record = parse_record(record_text);
    if (!record) return false;
    const Bytes digest = pbkdf2(password, record->salt, record->iterations);
    // Both sides are DIGEST_BYTES long: pbkdf2 writes that many, and parse_record refused any
    // other stored length.
    return CRYPTO_memcmp(digest.data(), record->digest.data(), DIGEST_BYTES) == 0;
}

std::string legacy_sha1_digest(std::string_view salt, std::string_view password)
{
    std::string data(salt);
    data += password;
    return digest_hex(EVP_sha1(), data);
}

PasswordMatch match_password(const StoredPassword& stored, std::string_view password)
{
    // A stored record wins: a wrong password against it answers wrong without trying the SHA-1
    // digest.
    if (!stored.pbkdf2.empty())
        return verify_pbkdf2(stored.pbkdf2, password) ? PasswordMatch::right : PasswordMatch::wrong;
    if (stored.sha1.empty()) return PasswordMatch::no_password_stored;
    return same_text(legacy_sha1_digest(stored.salt, password), stored.sha1) ? PasswordMatch::right_legacy
                                                                             : PasswordMatch::wrong;
}

std::string generate_password()
{
    // Bytes at or above the largest multiple of the alphabet's size are
    // dropped, so that no character is likelier than another.
    const std::size_t limit = 256 - 256 % PASSWORD_ALPHABET.size();
    std::string password;
    // Dropped bytes can leave a round short, so rounds repeat. Surplus bytes in the last round are
    // skipped by the length check.
    while (password.size() < GENERATED_LENGTH) {
        for (const unsigned char byte : random_bytes(GENERATED_LENGTH)) {
            if (byte >= limit || password.size() == GENERATED_LENGTH) continue;
            password += PASSWORD_ALPHABET[byte % PASSWORD_ALPHABET.size()];
        }
    }
    return password;
}

std::string random_hex(std::size_t bytes)
{
    const Bytes data = random_bytes(bytes);
    return to_hex(data);
}

std::string sha256_hex(std::string_view data)
{
    return digest_hex(EVP_sha256(), data);
}

}  // namespace ostrel::web
