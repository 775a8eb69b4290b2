/*
 * Builds the daemon's RSA key and self-signed certificate in memory and renders both as PEM text
 * before anything is written to the ssl folder, so a failing OpenSSL step leaves the files as they
 * were. Each OpenSSL object is held by a unique_ptr whose deleter is its free function, and
 * failing calls become std::runtime_error carrying OpenSSL's queued reasons. check_ssl_keys
 * generates the pair when either file is missing; get_context_factory reads such a pair back into
 * a server context.
 */
#include "ostrel/platform/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int KEY_BITS = 2048;
constexpr long VALIDITY_SECONDS = 94608000;  // 1095 days
constexpr const char* COMMON_NAME = "Ostrel Daemon";
constexpr const char* KEY_FILE = "daemon.pkey";
constexpr const char* CERT_FILE = "daemon.cert";

// Turns an OpenSSL free function, given as a template value, into a unique_ptr deleter, so each
// handle is freed on every exit path, throws included.
template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* p) const
    {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Freer<X509_REQ_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;

// The reasons OpenSSL queued for the failed call, oldest first.
[[noreturn]] void throw_openssl_error(std::string_view what)
{
    std::string reasons;
    // Draining the queue also empties it, so a later failure does not report these reasons again.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reasons += reasons.empty() ? "" : "; ";
        reasons += text;
    }
    throw std::runtime_error(fmt::format("{}: {}", what, reasons.empty() ? "unknown OpenSSL failure" : reasons));
}

// Suits calls whose success is exactly 1; the signing calls, which return a size on success, are
// tested for <= 0 instead.
void ensure(int ok, std::string_view what)
{
    if (ok != 1) throw_openssl_error(what);
}

fs::path ssl_dir()
{
    return get_config_dir("ssl");
}

void make_ssl_dir(const fs::path& dir)
{
    // An existing folder is accepted with whatever mode it already has; only a newly made one gets
    // 0700.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("create", dir, std::error_code(errno, std::generic_category()));
}

ReqPtr make_request(EVP_PKEY* key)
{
    ReqPtr req(X509_REQ_new());
    if (!req) throw_openssl_error("X509_REQ_new");
    // The value 0 stands for version 1 of the request format.
    ensure(X509_REQ_set_version(req.get(), 0), "X509_REQ_set_version");
    auto* const subject = X509_REQ_get_subject_name(req.get());
    // Length -1 makes OpenSSL measure the string itself; position -1 appends the entry.
    ensure(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(COMMON_NAME),
                                      -1, -1, 0),
           "X509_NAME_add_entry_by_txt");
    ensure(X509_REQ_set_pubkey(req.get(), key), "X509_REQ_set_pubkey");
    if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) throw_openssl_error("X509_REQ_sign");
    return req;
}

CertPtr make_self_signed(X509_REQ* req, EVP_PKEY* key)
{
    CertPtr cert(X509_new());
    if (!cert) throw_openssl_error("X509_new");
    // Version 1 carries no extensions: a self-signed daemon certificate
    // needs nothing beyond its name and key.
    ensure(X509_set_version(cert.get(), 0), "X509_set_version");
    ensure(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0), "ASN1_INTEGER_set");
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALIDITY_SECONDS))
        throw_openssl_error("X509_gmtime_adj");
    // Issuer and subject are both the request's name, which is what makes the certificate
    // self-signed once the same key signs it below.
    ensure(X509_set_issuer_name(cert.get(), X509_REQ_get_subject_name(req)), "X509_set_issuer_name");
    ensure(X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req)), "X509_set_subject_name");
    ensure(X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req)), "X509_set_pubkey");
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw_openssl_error("X509_sign");
    return cert;
}

template <typename Write>
std::string to_pem(Write write, std::string_view what)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw_openssl_error("BIO_new");
    ensure(write(bio.get()), what);
    char* data = nullptr;
    // The length is what was written into the memory BIO; PEM text there has no terminator, so the
    // string is built from pointer and length.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A key file that wants a passphrase must fail, not stop the process at a
// terminal prompt.
int no_passphrase(char*, int, int, void*)
{
    // Returning 0 hands OpenSSL an empty passphrase, so an encrypted key fails to load with an
    // error.
    return 0;
}

}  // namespace

void SSLContextDeleter::operator()(ssl_ctx_st* context) const
{
    SSL_CTX_free(context);
}

void generate_ssl_keys()
{
    PkeyPtr key(EVP_RSA_gen(KEY_BITS));
    if (!key) throw_openssl_error("EVP_RSA_gen");
    const auto req = make_request(key.get());
    const auto cert = make_self_signed(req.get(), key.get());

    const auto key_pem = to_pem(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
        "PEM_write_bio_PrivateKey");
    const auto cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }, "PEM_write_bio_X509");

    const auto dir = ssl_dir();
    make_ssl_dir(dir);
    replace_private_file(dir / KEY_FILE, key_pem);
    replace_private_file(dir / CERT_FILE, cert_pem);
}

void check_ssl_keys()
{
    const auto dir = ssl_dir();
    std::error_code ec;
    // An error while checking, such as no permission, counts as missing and leads to new keys.
    if (fs::exists(dir / KEY_FILE, ec) && fs::exists(dir / CERT_FILE, ec)) return;
    generate_ssl_keys();
}

SSLContextPtr get_context_factory(const fs::path& certificate, const fs::path& private_key)
{
    SSLContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) throw_openssl_error("SSL_CTX_new");
    auto* const ctx = context.get();
    ensure(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), "SSL_CTX_set_min_proto_version");
    // This call returns the new option mask, not a status, so there is nothing to check.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    ensure(SSL_CTX_set_cipher_list(ctx, std::string(TLS_CIPHERS).c_str()), "SSL_CTX_set_cipher_list");
    // Set before the key file is read so that it governs that read.
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    ensure(SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()),
           fmt::format("certificate chain {}", certificate.string()));
    ensure(SSL_CTX_use_PrivateKey_file(ctx, private_key.c_str(), SSL_FILETYPE_PEM),
           fmt::format("private key {}", private_key.string()));
    // Catches a certificate and key that each load but do not belong together.
    ensure(SSL_CTX_check_private_key(ctx), "the private key does not match the certificate");
    return context;
}

}  // namespace ostrel
