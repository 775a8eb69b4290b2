// The web password: how it is stored and checked.
//
// A password is stored as a PBKDF2-HMAC-SHA256 record,
// "pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>", slow enough that a
// stolen web.conf does not give the password away at guessing speed. Older
// files hold a salted SHA-1 digest instead (`pwd_salt` + `pwd_sha1`); it is
// still accepted so that an upgrade does not lock anyone out, and replaced
// by a record at the next successful login. Every comparison takes the same
// time whatever the guess. All of it is pure and thread-safe: the slow
// hashing runs on worker threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::web {

inline constexpr int PBKDF2_ITERATIONS = 210000;

// What web.conf holds about the password, copied so that a worker can
// check it without touching the configuration.
struct StoredPassword {
    std::string pbkdf2;
    std::string salt;
    std::string sha1;
};

enum class PasswordMatch {
    no_password_stored,
    wrong,
    right,
    // Right, against the older SHA-1 digest: the caller stores a record.
    right_legacy,
};

// A record of `password` with a new random salt. Slow.
std::string hash_password(std::string_view password);
// Whether the record holds `password`; false for a record that does not
// parse. Slow.
bool verify_pbkdf2(std::string_view record, std::string_view password);
// The older form: hex SHA-1 of the salt's bytes followed by the password's.
std::string legacy_sha1_digest(std::string_view salt, std::string_view password);
// The record first; the SHA-1 digest only when there is no record.
PasswordMatch match_password(const StoredPassword& stored, std::string_view password);

// A password for a first start: 16 characters of an alphabet without
// look-alikes (no 0/O, 1/l/I), about 90 bits from the secure source.
std::string generate_password();
// `bytes` random bytes from the secure source, as lower-case hex.
std::string random_hex(std::size_t bytes);
std::string sha256_hex(std::string_view data);

}  // namespace ostrel::web
