/*
 * Checks the TLS key and certificate files written under the configured directory, and the server
 * context built from them. A fixture points the config directory at a temporary root.
 * generate_ssl_keys writes a fresh key and certificate there, check_ssl_keys writes them only when
 * one is missing, and get_context_factory loads a pair into an SSL_CTX. The certificate is
 * inspected with the openssl command and PEM_read_X509. The context's protocol and cipher rules
 * are observed end to end by running openssl s_client against TlsServer, which accepts loopback
 * connections on a thread and queues each handshake's result.
 */
#include "ostrel/platform/tls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Returns only the permission bits: masking with 07777 drops the file-type bits of st_mode, so an
// owner-only directory compares equal to 0700. A failed stat is reported, and the zeroed struct
// then yields 0.
mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class TlsFiles : public ::testing::Test {
protected:
    // Each test gets its own temporary root as the config directory, so its ssl folder and files
    // never mix with another test's.
    void SetUp() override { ASSERT_TRUE(set_config_dir(root_.path().string())); }

    fs::path ssl() const { return root_ / "ssl"; }
    fs::path key() const { return ssl() / "daemon.pkey"; }
    fs::path cert() const { return ssl() / "daemon.cert"; }

    test::TempDir root_;
};

TEST_F(TlsFiles, GeneratedCertificateHasTheFixedForm)
{
    generate_ssl_keys();
    EXPECT_EQ(mode_of(ssl()), 0700);
    EXPECT_EQ(mode_of(key()), 0600);
    EXPECT_EQ(mode_of(cert()), 0600);

    // The text dump is searched for fixed substrings: a version 1 certificate, serial 0, a
    // 2048-bit RSA key signed with SHA-256, and the same common name as both issuer and subject.
    const auto text = test::run_command({"openssl", "x509", "-in", cert().string(), "-text", "-noout"});
    ASSERT_EQ(text.status, 0) << text.output;
    for (const char* expected :
         {"Version: 1 (0x0)", "Serial Number: 0 (0x0)", "Public-Key: (2048 bit)",
          "Signature Algorithm: sha256WithRSAEncryption", "Issuer: CN = Ostrel Daemon", "Subject: CN = Ostrel Daemon"})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    // A version 1 certificate carries no extensions, so the dump must have no extensions section.
    EXPECT_EQ(text.output.find("X509v3 extensions"), std::string::npos) << text.output;

    const auto key_text = test::run_command({"openssl", "pkey", "-in", key().string(), "-noout", "-text"});
    ASSERT_EQ(key_text.status, 0) << key_text.output;
    EXPECT_NE(key_text.output.find("Private-Key: (2048 bit"), std::string::npos) << key_text.output;

    // Valid from now for exactly 1095 days.
    FILE* f = std::fopen(cert().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* x509 = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x509, nullptr);
    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff splits the span from notBefore to notAfter into days and leftover seconds. A
    // result of 1095 days and 0 seconds means the end is exactly three 365-day years later, to the
    // second.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509)), 1);
    EXPECT_EQ(days, 1095);
    EXPECT_EQ(seconds, 0);
    // With a null from argument ASN1_TIME_diff measures from the current time, so notBefore must
    // lie within a minute of now in either direction.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(x509)), 1);
    EXPECT_EQ(days, 0);
    EXPECT_LE(std::abs(seconds), 60);
    X509_free(x509);
}

TEST_F(TlsFiles, RegeneratingReplacesBothFilesAndKeepsThemPrivate)
{
    generate_ssl_keys();
    const auto old_key = read_file(key());
    const auto old_cert = read_file(cert());
    ::chmod(cert().c_str(), 0644);
    generate_ssl_keys();
    EXPECT_NE(read_file(key()), old_key);
    EXPECT_NE(read_file(cert()), old_cert);
    EXPECT_EQ(mode_of(key()), 0600);
    EXPECT_EQ(mode_of(cert()), 0600);
    // The new key and certificate must still belong together for the context to load.
    EXPECT_NO_THROW(get_context_factory(cert(), key()));
    // Counting the directory entries after two generations shows that only the key and certificate
    // remain in the ssl folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(ssl())) ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file left behind";
}

TEST_F(TlsFiles, CheckSslKeysGeneratesOnlyWhatIsMissing)
{
    struct Case {
        const char* name;
        bool remove_key;
        bool remove_cert;
        bool expect_new;
    };
    // The first call finds neither file, so it creates the folder with mode 0700 and both files.
    // Each loop case then starts from the files the previous case left behind.
    check_ssl_keys();
    EXPECT_EQ(mode_of(ssl()), 0700);
    ASSERT_TRUE(fs::exists(key()));
    ASSERT_TRUE(fs::exists(cert()));
    // Removing either file makes the contents of both change, while with both present neither
    // changes.
    for (const auto& c : {Case{"both present", false, false, false}, Case{"key missing", true, false, true},
                          Case{"certificate missing", false, true, true}}) {
        const auto old_key = read_file(key());
        const auto old_cert = read_file(cert());
        if (c.remove_key) fs::remove(key());
        if (c.remove_cert) fs::remove(cert());
        check_ssl_keys();
        EXPECT_EQ(read_file(key()) != old_key, c.expect_new) << c.name;
        EXPECT_EQ(read_file(cert()) != old_cert, c.expect_new) << c.name;
        EXPECT_NO_THROW(get_context_factory(cert(), key())) << c.name;
    }
}

TEST_F(TlsFiles, ContextRefusesMissingOrMismatchedFiles)
{
    generate_ssl_keys();
    // first_key keeps the key from the first generation. It no longer matches the second
    // generation's certificate, so the third get_context_factory call must fail on the mismatch
    // rather than on a missing file.
    const auto first_key = root_ / "first.pkey";
    fs::copy_file(key(), first_key);
    generate_ssl_keys();
    EXPECT_THROW(get_context_factory(root_ / "missing.cert", key()), std::runtime_error);
    EXPECT_THROW(get_context_factory(cert(), root_ / "missing.pkey"), std::runtime_error);
    EXPECT_THROW(get_context_factory(cert(), first_key), std::runtime_error);
    // The failed loads leave entries on OpenSSL's per-thread error queue; clearing it keeps them
    // out of later error checks on this thread.
    ERR_clear_error();
}

TEST_F(TlsFiles, ContextSettings)
{
    generate_ssl_keys();
    const auto context = get_context_factory(cert(), key());
    // The context's lowest allowed protocol is TLS 1.2; the TLS 1.1 case against TlsServer shows
    // the refusal from the client's side.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
    const auto options = SSL_CTX_get_options(context.get());
    EXPECT_TRUE(options & SSL_OP_NO_RENEGOTIATION);
    // Besides checking that the flag is set, this pins the constant itself to 1073741824, a single
    // bit.
    EXPECT_EQ(SSL_OP_NO_RENEGOTIATION, 1073741824u);
    EXPECT_TRUE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// A loopback TLS server that handshakes with each client in turn and
// reports how each handshake ended.
class TlsServer {
public:
    // Result of one handshake: on success, the negotiated protocol and cipher names; on failure,
    // the SSL reason code of the last queued error. reason stays 0 on success.
    struct Outcome {
        bool ok = false;
        std::string protocol;
        std::string cipher;
        int reason = 0;
    };

    explicit TlsServer(SSL_CTX* context) : context_(context)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer()
    {
        // Wakes the accept() of the server thread.
        ::shutdown(listener_, SHUT_RDWR);
        // join must come after shutdown, because serve returns only once accept4 fails. It must
        // come before close, so the thread never touches a closed descriptor.
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

    // Waits up to 30 seconds for the next queued outcome and pops it in arrival order. nullopt
    // means no handshake finished in that time.
    std::optional<Outcome> next_outcome()
    {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, std::chrono::seconds(30), [&] { return !outcomes_.empty(); })) return std::nullopt;
        auto outcome = outcomes_.front();
        outcomes_.pop_front();
        return outcome;
    }

private:
    void serve()
    {
        for (;;) {
            // Connections are handled one at a time on this thread; any accept failure, including
            // the one shutdown causes, ends the loop.
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            Outcome outcome;
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            // Clearing the error queue before and after each handshake means ERR_peek_last_error
            // sees only this connection's errors.
            ERR_clear_error();
            if (SSL_accept(ssl) == 1) {
                outcome.ok = true;
                outcome.protocol = SSL_get_version(ssl);
                outcome.cipher = SSL_get_cipher_name(ssl);
                SSL_shutdown(ssl);
            } else {
                // Only the reason part of the last queued error is kept; the test compares it with
                // SSL_R_ constants.
                outcome.reason = ERR_GET_REASON(ERR_peek_last_error());
            }
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            {
                std::lock_guard lock(mutex_);
                // The outcome is queued under the mutex and announced after the lock is released,
                // so next_outcome wakes to find it present.
                outcomes_.push_back(outcome);
            }
            ready_.notify_one();
        }
    }

    SSL_CTX* context_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Outcome> outcomes_;
};

// Each case runs openssl s_client to completion, then takes exactly one server outcome, so clients
// and outcomes pair up in order. The client's exit status must agree with the server's verdict.
TEST_F(TlsFiles, ServerSettingsSeenByOpensslClient)
{
    check_ssl_keys();
    const auto context = get_context_factory(cert(), key());
    TlsServer server(context.get());
    const std::string target = "127.0.0.1:" + std::to_string(server.port());

    struct Case {
        const char* name;
        std::vector<std::string> client_options;
        bool ok;
        const char* protocol;
        const char* cipher;
        int reason;
    };
    // In the cipher-order case the client lists the AES128 suite first, so getting AES256 shows
    // the server's order wins. The two refused cipher cases offer only suites without ECDHE key
    // exchange and must end in SSL_R_NO_SHARED_CIPHER.
    const Case cases[] = {
        // The client is allowed everything down to TLS 1.1: only the server can refuse.
        {"TLS 1.1 refused", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, "", "", SSL_R_UNSUPPORTED_PROTOCOL},
        {"TLS 1.2 accepted", {"-tls1_2"}, true, "TLSv1.2", nullptr, 0},
        {"TLS 1.3 accepted", {"-tls1_3"}, true, "TLSv1.3", nullptr, 0},
        {"server's cipher order wins",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
         true,
         "TLSv1.2",
         "ECDHE-RSA-AES256-GCM-SHA384",
         0},
        {"ciphers outside the list refused",
         {"-tls1_2", "-cipher", "AES128-SHA"},
         false,
         "",
         "",
         SSL_R_NO_SHARED_CIPHER},
        {"TLS 1.2 without forward secrecy refused",
         {"-tls1_2", "-cipher", "AES256-GCM-SHA384:AES128-GCM-SHA256"},
         false,
         "",
         "",
         SSL_R_NO_SHARED_CIPHER},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"openssl", "s_client", "-connect", target};
        args.insert(args.end(), c.client_options.begin(), c.client_options.end());
        const auto client = test::run_command(args);
        const auto outcome = server.next_outcome();
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->ok, c.ok) << c.name << "\n" << client.output;
        EXPECT_EQ(client.status == 0, c.ok) << c.name << "\n" << client.output;
        if (c.ok) {
            EXPECT_EQ(outcome->protocol, c.protocol) << c.name;
            // A null cipher in a case means any negotiated suite is accepted; only the protocol is
            // checked.
            if (c.cipher) {
                EXPECT_EQ(outcome->cipher, c.cipher) << c.name;
            }
        } else {
            // ERR_PACK turns the reason back into a packed error so a mismatch prints a readable
            // reason text.
            EXPECT_EQ(outcome->reason, c.reason)
                << c.name << ": " << ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, outcome->reason));
        }
    }
}

}  // namespace
}  // namespace ostrel
