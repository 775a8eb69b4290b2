// A TLS server on loopback that speaks the daemon's message tuples, for
// testing the client end. The test decides every answer: a responder
// answers requests as they arrive (the usual connection handshake by
// default), and anything else is sent by hand, when and how the test
// wants, down to raw bytes.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/tls.hpp"
#include "ostrel/ui/client/known_daemons.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"
#include "ostrel/wire/value.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;

// What the fake answers to daemon.info, through standard_answer.
inline constexpr const char* FAKE_DAEMON_VERSION = "2.1.3";

// The daemon's message tuples, told apart by their first element: 1 for a response and 2 for an
// error, both tied to a request id, and 3 for an event, which answers no request.
inline Value response(std::int64_t id, Value value)
{
    return List{1, id, std::move(value)};
}
inline Value error_message(std::int64_t id, std::string class_name, List args, Map kwargs, std::string traceback)
{
    return List{2, id, std::move(class_name), std::move(args), std::move(kwargs), std::move(traceback)};
}
inline Value event_message(std::string name, List args)
{
    return List{3, std::move(name), std::move(args)};
}

// Both DEFAULT and NORMAL map to 5, so this has five entries while the reverse map has four and
// turns 5 back into NORMAL alone.
inline Map levels_mapping()
{
    return Map{{"NONE", 0}, {"READONLY", 1}, {"DEFAULT", 5}, {"NORMAL", 5}, {"ADMIN", 10}};
}
inline Map levels_mapping_reverse()
{
    return Map{{0, "NONE"}, {1, "READONLY"}, {5, "NORMAL"}, {10, "ADMIN"}};
}

struct CertificateFiles {
    fs::path certificate;
    fs::path private_key;
};

// A new key and self-signed certificate, kept as `folder`/`name`.cert and
// .pkey. Generated in the configuration directory's ssl folder, which it
// leaves behind.
inline CertificateFiles make_certificate(const fs::path& folder, const std::string& name)
{
    // The key pair is made in the configuration directory's ssl folder and then copied, so the
    // current configuration directory decides where the originals stay. The copies overwrite, so
    // asking twice for one folder and name replaces the earlier pair.
    generate_ssl_keys();
    CertificateFiles files{folder / (name + ".cert"), folder / (name + ".pkey")};
    fs::copy_file(get_config_dir("ssl/daemon.cert"), files.certificate, fs::copy_options::overwrite_existing);
    fs::copy_file(get_config_dir("ssl/daemon.pkey"), files.private_key, fs::copy_options::overwrite_existing);
    return files;
}

// The SHA-256 fingerprint of a PEM certificate file.
inline std::string fingerprint_of(const fs::path& certificate)
{
    // An empty string, with no exception, when the file cannot be opened or holds no PEM
    // certificate.
    FILE* f = std::fopen(certificate.c_str(), "r");
    if (!f) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return {};
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the DER buffer itself; it is copied into `bytes` before
    // being freed with OPENSSL_free.
    const int length = i2d_X509(cert, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_free(cert);
    return ui::certificate_fingerprint(bytes);
}

struct ReceivedRequest {
    // The index of the accepting connection, counted from 0 in accept order, as send, close and
    // is_open take it.
    std::size_t connection;
    std::int64_t id;
    std::string method;
    List args;
    Map kwargs;
    // Which read of its connection brought it (1 for the first): requests
    // of one write share it.
    std::size_t read = 0;
};

// What a daemon answers during the connection sequence; nothing for any
// other method.
inline std::optional<Value> standard_answer(const ReceivedRequest& r)
{
    if (r.method == "daemon.info") return response(r.id, FAKE_DAEMON_VERSION);
    // A login answers 10, which levels_mapping names ADMIN.
    if (r.method == "daemon.login") return response(r.id, 10);
    if (r.method == "daemon.set_event_interest") return response(r.id, true);
    if (r.method == "core.get_auth_levels_mappings")
        return response(r.id, List{levels_mapping(), levels_mapping_reverse()});
    // No answer is sent, and the request stays unanswered until the test answers it with send.
    return std::nullopt;
}

class FakeDaemon {
public:
    using Responder = std::function<std::optional<Value>(const ReceivedRequest&)>;

    // Port 0 on loopback lets the system pick a free port, which port() reads back. The
    // certificate is pushed before the first accept, because each accept takes contexts_.back().
    FakeDaemon(Loop& loop, const CertificateFiles& certificate)
        : acceptor_(loop.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        use_certificate(certificate);
        accept_next();
    }
    ~FakeDaemon()
    {
        // Closing the acceptor ends the pending accept with an error, and its handler then returns
        // without touching this object. Connections are kept alive by their own pending handlers,
        // so each one is marked closed here.
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& c : connections_) c->close();
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    int port() const { return acceptor_.local_endpoint().port(); }

    // The certificate shown to connections accepted from now on.
    void use_certificate(const CertificateFiles& certificate)
    {
        // The earlier contexts are kept, because connections already accepted hold references to
        // them; only later accepts use the newest one.
        SSLContextPtr native = get_context_factory(certificate.certificate, certificate.private_key);
        contexts_.push_back(std::make_unique<boost::asio::ssl::context>(native.release()));
    }

    // Called once for each decoded request after it is recorded; a test may replace it, and a
    // returned value is sent on the same connection at once.
    Responder responder = standard_answer;
    // Every request from every connection, in the order they were decoded.
    std::vector<ReceivedRequest> requests;

    std::size_t connection_count() const { return connections_.size(); }
    // at() throws std::out_of_range for an index no connection has had.
    bool is_open(std::size_t connection) const { return connections_.at(connection)->open; }

    std::vector<ReceivedRequest> requests_for(const std::string& method) const
    {
        std::vector<ReceivedRequest> out;
        for (const auto& r : requests)
            if (r.method == method) out.push_back(r);
        return out;
    }

    // The message is encoded by the protocol and reaches write_frame, so it queues behind any
    // earlier frames.
    void send(std::size_t connection, const Value& message) { connections_.at(connection)->transfer_message(message); }
    void send_raw(std::size_t connection, std::string bytes)
    {
        connections_.at(connection)->write_raw(std::move(bytes));
    }
    void close(std::size_t connection) { connections_.at(connection)->close(); }

private:
    class Connection : public OstrelTransferProtocol, public std::enable_shared_from_this<Connection> {
    public:
        Connection(FakeDaemon& server, std::size_t index, boost::asio::ip::tcp::socket socket,
                   boost::asio::ssl::context& context)
            : server_(server), index_(index), stream_(std::move(socket), context)
        {
        }

        bool open = true;
        // Raised before each read's bytes are decoded, so every request decoded from that read
        // carries its number.
        std::size_t reads = 0;

        void start()
        {
            stream_.async_handshake(boost::asio::ssl::stream_base::server, [self = shared_from_this()](const auto& ec) {
                // A failed TLS handshake closes the connection without reading anything.
                if (ec) return self->close();
                self->read_next();
            });
        }
        void write_raw(std::string bytes) { write_frame(std::move(bytes)); }
        void close()
        {
            open = false;
            boost::system::error_code ignored;
            stream_.lowest_layer().close(ignored);
        }

    protected:
        void message_received(Value message) override { server_.on_message(index_, message); }
        // Only one async_write is in flight at a time, so frames leave in the order they were
        // queued even when several are sent at once.
        void write_frame(std::string frame) override
        {
            out_.push_back(std::move(frame));
            if (!writing_) write_next();
        }

    private:
        // Handlers look at `open` before the server: a closed connection
        // may outlive its server.
        void read_next()
        {
            stream_.async_read_some(boost::asio::buffer(buffer_),
                                    [self = shared_from_this()](const auto& ec, std::size_t n) {
                                        if (!self->open) return;
                                        if (ec) return self->close();
                                        ++self->reads;
                                        // Bytes the protocol refuses close the connection.
                                        if (!self->data_received(std::string_view(self->buffer_.data(), n)))
                                            return self->close();
                                        self->read_next();
                                    });
        }
        void write_next()
        {
            writing_ = true;
            boost::asio::async_write(stream_, boost::asio::buffer(out_.front()),
                                     [self = shared_from_this()](const auto& ec, std::size_t) {
                                         self->writing_ = false;
                                         // After an error or a close, the frame stays at the head
                                         // of the queue and nothing more is written.
                                         if (!self->open || ec) return;
                                         self->out_.pop_front();
                                         if (!self->out_.empty()) self->write_next();
                                     });
        }

        FakeDaemon& server_;
        std::size_t index_;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
        std::deque<std::string> out_;
        std::array<char, 16384> buffer_{};
        bool writing_ = false;
    };

    void accept_next()
    {
        acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;  // closed: this server may be gone
            // The new connection's index is the count before the push, so it equals its position
            // in connections_.
            auto c = std::make_shared<Connection>(*this, connections_.size(), std::move(socket), *contexts_.back());
            connections_.push_back(c);
            c->start();
            accept_next();
        });
    }

    void on_message(std::size_t connection, const Value& message)
    {
        // A message is a list of requests, each being [id, method, args, kwargs]; any other shape
        // throws from as_list, as_int or at().
        for (const auto& item : message.as_list()) {
            const List& r = item.as_list();
            ReceivedRequest request{connection,        r.at(0).as_int(), r.at(1).as_string(),
                                    r.at(2).as_list(), r.at(3).as_map(), connections_.at(connection)->reads};
            // The request is recorded before the responder runs, so a responder that reads
            // `requests` already finds it there.
            requests.push_back(request);
            if (auto answer = responder(request)) send(connection, *answer);
        }
    }

    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<boost::asio::ssl::context>> contexts_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

// One certificate for every test of a binary: generating keys is slow.
inline const CertificateFiles& shared_certificate()
{
    // Function statics are built once, on the first call, and live until the program exits, so
    // every test of the binary gets the same files.
    static const TempDir folder;
    static const CertificateFiles files = [] {
        // The configuration directory is switched for the duration of the call so that the ssl
        // folder is made inside the scratch folder; the previous directory is restored afterwards.
        const fs::path previous = get_config_dir();
        set_config_dir(folder.path().string());
        CertificateFiles made = make_certificate(folder.path(), "daemon");
        set_config_dir(previous.string());
        return made;
    }();
    return files;
}

}  // namespace ostrel::test
