// The daemon's TLS key and certificate, and the TLS settings every server
// of ostrel (RPC, web) listens with.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

// OpenSSL's SSL_CTX, declared here so that users of the context type need
// not see OpenSSL's headers.
struct ssl_ctx_st;

namespace ostrel {

// The TLS 1.2 suites: forward-secret (ephemeral ECDH) AEAD suites only, so a
// key that leaks later cannot open recorded sessions; nothing
// unauthenticated, unencrypted or MD5-based. TLS 1.3 keeps OpenSSL's suites,
// which are all forward-secret.
inline constexpr std::string_view TLS_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20:!DSS!aNULL:!eNULL:!MD5";

struct SSLContextDeleter {
    void operator()(ssl_ctx_st* context) const;
};
// An SSL_CTX* that frees itself.
using SSLContextPtr = std::unique_ptr<ssl_ctx_st, SSLContextDeleter>;

// Makes sure `ssl/daemon.pkey` and `ssl/daemon.cert` exist in the
// configuration directory, generating both when either is missing.
void check_ssl_keys();

// A new RSA-2048 key and a self-signed certificate for it (version 1,
// serial 0, CN "Ostrel Daemon", SHA-256, valid 1095 days from now), written
// over `ssl/daemon.pkey` and `ssl/daemon.cert` with mode 0600 from their
// creation; the `ssl` folder is made with mode 0700. Throws
// std::filesystem::filesystem_error or std::runtime_error.
void generate_ssl_keys();

// A server context: TLS 1.2 or later, TLS_CIPHERS in the server's order, no
// renegotiation, the whole certificate chain of `certificate` and the PEM
// key `private_key`. Throws std::runtime_error naming OpenSSL's reason.
SSLContextPtr get_context_factory(const std::filesystem::path& certificate, const std::filesystem::path& private_key);

}  // namespace ostrel
