/*
 * Connects to a daemon over TLS, checks its self-signed certificate against the pins in
 * KnownDaemons, and carries RPC requests and replies over the link. DaemonSSLProxy forwards every
 * call to a shared State, which holds the request table, the connection facts and the pending
 * results. State makes one DaemonSSLConnection, which resolves, connects, handshakes, checks the
 * certificate and then reads and writes frames through OstrelRPCProtocol. The connection reports
 * back through connection_made, connection_failed or connection_lost, and State settles its
 * results: connect_pending resolves, on_connect sends daemon.info, and daemon_info_pending fires
 * with the version. State and connection hold only weak pointers to each other; the connection is
 * kept alive by the handlers of its outstanding operations.
 */
#include "ostrel/ui/client/daemon_ssl_proxy.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/known_daemons.hpp"
#include "ostrel/ui/client/ostrel_rpc_protocol.hpp"

namespace ostrel::ui {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

OSTREL_LOGGER("ostrel.ui.client.daemon_ssl_proxy");

constexpr std::string_view CLOSED_CLEANLY = "Connection was closed cleanly.";

// The daemon closing the stream (eof) counts as a clean close, so the message is the same as for a
// close the client asked for; any other code keeps its system error.
Failure reason_of(const boost::system::error_code& ec)
{
    if (ec == asio::error::eof) return Failure(ConnectionLostError(CLOSED_CLEANLY));
    return Failure(boost::system::system_error(ec));
}

// The DER form of the certificate the daemon showed in the handshake.
std::string peer_certificate_der(SSL* ssl)
{
    // The get1 variant hands over a reference the caller must free; the guard below frees it on
    // every exit, including the throw at the encoding step.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) throw CertificateMismatchError("The daemon showed no certificate.");
    const std::unique_ptr<X509, decltype(&X509_free)> guard(cert, X509_free);
    // With a null output pointer i2d_X509 only measures, so the buffer can be sized before the
    // real encoding.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) throw CertificateMismatchError("The daemon's certificate cannot be encoded.");
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    // i2d_X509 advances the pointer it is given past the bytes written, which is why a separate
    // copy `out` is passed rather than der.data().
    i2d_X509(cert, &out);
    return der;
}

ssl::context client_context()
{
    // Only TLS 1.2 or later can be negotiated; no certificate chain is checked, so the pin check
    // in handshake_done is the only check of the daemon's identity.
    ssl::context context(ssl::context::tls_client);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // Daemon certificates are self-signed: no authority can vouch for
    // them, so they are checked against the pins after the handshake.
    context.set_verify_mode(ssl::verify_none);
    return context;
}

// Frames queued together are joined into one write up to this size.
constexpr std::size_t JOINED_WRITE = 64 * 1024;

}  // namespace

// One TLS connection to a daemon, carrying the client end of the protocol.
class DaemonSSLConnection;

// Shared so that callbacks and the connection can hold weak_from_this() and do nothing once the
// proxy is gone; as the protocol's Peer it gives the connection the request table and the event
// handlers.
struct DaemonSSLProxy::State final : OstrelRPCProtocol::Peer, std::enable_shared_from_this<State> {
    State(Loop& l, EventHandlerTable h, Duration timeout) : loop(l), handlers(std::move(h)), connect_timeout(timeout) {}
    ~State();

    // Each id can be taken once; a second pop of the same id throws KeyError.
    Pending<Value> pop_deferred(std::int64_t request_id) override;
    const EventHandlerTable& event_handlers() const override { return handlers; }

    Pending<Value> connect(const std::string& host, int port);
    Pending<Value> authenticate(const std::string& username, const std::string& password);
    Pending<Value> call(const std::string& method, List args, Map kwargs);
    Pending<Value> disconnect();
    void register_event_handler(const std::string& event, const EventHandler& handler);

    // Called by the connection.
    void verify_certificate(const std::string& fingerprint) const;
    void connection_made(const std::shared_ptr<DaemonSSLConnection>& conn, std::string address, int peer_port);
    void connection_failed(const std::shared_ptr<DaemonSSLConnection>& conn, const Failure& reason);
    void connection_lost(const std::shared_ptr<DaemonSSLConnection>& conn, const std::string& reason);

    void on_connect();
    void on_login(const std::string& user, const Value& level);
    void fire_disconnect_pending(const std::string& reason);
    void log_failure(const Pending<Value>& result, std::string what) const;

    Loop& loop;
    EventHandlerTable handlers;
    Duration connect_timeout;
    // The id of the next request, so daemon.info, the first call after connecting, gets 0; an id
    // is used up even when its send fails.
    std::int64_t request_counter = 0;
    // Holds only requests that were sent; an entry leaves through pop_deferred or is rejected in
    // connection_lost.
    std::map<std::int64_t, Pending<Value>> requests;
    // The connection owns itself through its outstanding operations, so
    // that it dies with the loop's io_context and never outlives it; the
    // proxy only looks at it. `protocol` is set once it is connected.
    std::weak_ptr<DaemonSSLConnection> connection;
    // Set only in connection_made; call needs it and throws while it is unset.
    std::weak_ptr<DaemonSSLConnection> protocol;
    // Blocks a second connect even after the connection was lost.
    bool ever_connected = false;
    // Once set, call answers with a failed Pending instead of sending.
    std::optional<std::string> lost_reason;
    // Counters kept at loss so get_bytes_recv and get_bytes_sent still answer once the connection
    // is gone.
    std::uint64_t bytes_recv_at_loss = 0;
    std::uint64_t bytes_sent_at_loss = 0;
    // The host and port given to connect: the key of the certificate pin.
    std::string connect_host;
    int connect_port = 0;
    // The peer's numeric address from the socket, unlike connect_host; cleared on loss.
    std::string host;
    int port = 0;
    std::string username;
    std::string daemon_version;
    int authentication_level = 0;
    bool connected = false;
    // Resolved with [host, port] by connection_made, rejected by connection_failed; connect hangs
    // the next step on it.
    Pending<Value> connect_pending;
    // What connect returns: settled by the daemon.info answer or by a failed connect.
    Pending<Value> daemon_info_pending;
    // Present only while a close asked for by disconnect awaits its report;
    // fire_disconnect_pending clears it.
    std::optional<Pending<Value>> disconnect_deferred;
    std::function<void()> disconnect_callback;
    // Both maps stay empty unless login ran with a non-empty handler table and the daemon answered
    // with two maps.
    Map auth_levels_mapping;
    Map auth_levels_mapping_reverse;
};

// Each async handler captures shared_from_this(), so the object lives while any operation, timer
// callback or posted report remains and is destroyed after its last one completes.
class DaemonSSLConnection final : public OstrelRPCProtocol, public std::enable_shared_from_this<DaemonSSLConnection> {
public:
    // context_ is declared before stream_, so it is built first; stream_ is constructed from it.
    DaemonSSLConnection(Loop& loop, const std::shared_ptr<DaemonSSLProxy::State>& state)
        : OstrelRPCProtocol(loop, std::weak_ptr<OstrelRPCProtocol::Peer>(state)),
          loop_(loop),
          state_(state),
          context_(client_context()),
          stream_(loop.io(), context_),
          resolver_(loop.io())
    {
    }

    // Must run on an object already owned by a shared_ptr, as it calls shared_from_this().
    // Resolve, TCP connect and handshake run as a chain, each step started by the handler of the
    // one before.
    void start(const std::string& host, int port, Duration timeout)
    {
        // The timer holds only a weak pointer, so it alone does not keep the connection alive; it
        // is cancelled in handshake_done and in close, so only the stages up to the handshake are
        // bounded.
        timeout_ = loop_.call_later(timeout, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close(Failure(boost::system::system_error(asio::error::timed_out)));
        });
        resolver_.async_resolve(
            host, std::to_string(port),
            [self = shared_from_this()](const auto& ec, const tcp::resolver::results_type& found) {
                // A close while the resolve was pending (the timeout, for one) still runs this
                // handler; returning here stops the chain from going on to connect.
                if (self->closed_) return;
                if (ec) return self->close(reason_of(ec));
                asio::async_connect(self->stream_.lowest_layer(), found, [self](const auto& ec2, const tcp::endpoint&) {
                    if (self->closed_) return;
                    if (ec2) return self->close(reason_of(ec2));
                    // Small requests waiting on answers: no Nagle delay.
                    boost::system::error_code ignored;
                    // A failure to set the option only costs latency, so its error is dropped.
                    self->stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
                    self->stream_.async_handshake(ssl::stream_base::client, [self](const auto& ec3) {
                        if (self->closed_) return;
                        if (ec3) return self->close(reason_of(ec3));
                        self->handshake_done();
                    });
                });
            });
    }

    // Ends the connection; the proxy hears of it on a later loop turn, so
    // this is safe from inside a message handler.
    void close(Failure reason)
    {
        if (closed_) return;
        closed_ = true;
        timeout_.cancel();
        resolver_.cancel();
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
        loop_.call_soon([self = shared_from_this(), reason = std::move(reason)] { self->report(reason); });
    }

    bool closed() const { return closed_; }

protected:
    // Throws once closed. writing_ keeps a single async_write in flight, since writes on one
    // stream must not overlap.
    void write_frame(std::string frame) override
    {
        if (closed_) throw ConnectionLostError("The connection to the daemon is closed.");
        out_.push_back(std::move(frame));
        // The first request goes at once (a connection's start waits on
        // each answer in turn); those made while it is written (the
        // refreshes of several components, due together) follow in one.
        if (!writing_) write_next();
    }

private:
    void handshake_done()
    {
        // From here on the connection has no deadline.
        timeout_.cancel();
        const auto state = state_.lock();
        // With the proxy gone, report later finds no state and does nothing.
        if (!state) return close(Failure(ConnectionLostError(CLOSED_CLEANLY)));
        boost::system::error_code ec;
        const tcp::endpoint peer = stream_.lowest_layer().remote_endpoint(ec);
        if (ec) return close(reason_of(ec));
        try {
            // A mismatched or unreadable pin throws CertificateMismatchError; any throw closes the
            // connection, and as established_ is still false the proxy hears it through
            // connection_failed, so connect's result is rejected with that reason.
            state->verify_certificate(certificate_fingerprint(peer_certificate_der(stream_.native_handle())));
        } catch (...) {
            return close(Failure::current());
        }
        // Set before reading starts, so any close from now on is reported as a loss rather than a
        // failed connect.
        established_ = true;
        read_next();
        // Unlike a failure, success reaches the proxy within this same handler.
        state->connection_made(shared_from_this(), peer.address().to_string(), peer.port());
    }

    void read_next()
    {
        // One read at a time into the 64 KiB buffer; data_received answers false for a frame
        // beyond the size limits.
        stream_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const auto& ec, std::size_t n) {
            if (self->closed_) return;
            if (ec) return self->close(reason_of(ec));
            if (!self->data_received(std::string_view(self->buffer_.data(), n)))
                return self->close(Failure(ConnectionLostError("The daemon sent a frame beyond the size limits.")));
            // Handling the data may have closed the connection, so reading is re-armed only if it
            // is still open.
            if (!self->closed_) self->read_next();
        });
    }

    void write_next()
    {
        // write_next runs only when no write is in flight, so the front frame is not being sent
        // and may be merged. Example: queued 1 KiB, 2 KiB and 70 KiB frames give a 3 KiB joined
        // frame, then stop since 3 + 70 KiB exceeds the limit, leaving [3 KiB, 70 KiB].
        if (out_.size() > 1 && out_.front().size() < JOINED_WRITE) {
            // What was queued meanwhile goes out together: one TLS record
            // and one segment for the daemon to wake for, not one each.
            // Large frames (a status list of thousands of torrents) are not
            // copied.
            std::string joined = std::move(out_.front());
            out_.pop_front();
            while (!out_.empty() && joined.size() + out_.front().size() <= JOINED_WRITE) {
                joined += out_.front();
                out_.pop_front();
            }
            // Put back at the front so the frames keep their order.
            out_.push_front(std::move(joined));
        }
        writing_ = true;
        // The buffer points into out_.front(); push_back on a deque keeps references to existing
        // elements valid, and the frame is popped only after the write completes.
        asio::async_write(stream_, asio::buffer(out_.front()),
                          [self = shared_from_this()](const auto& ec, std::size_t) {
                              // Cleared before the closed check so a closed connection is not left
                              // marked as writing.
                              self->writing_ = false;
                              if (self->closed_) return;
                              if (ec) return self->close(reason_of(ec));
                              self->out_.pop_front();
                              if (!self->out_.empty()) self->write_next();
                          });
    }

    // A connection that passed the certificate check reports a loss with the message only; one
    // that never got there reports a failure with the full Failure.
    void report(const Failure& reason)
    {
        const auto state = state_.lock();
        if (!state) return;
        if (established_)
            state->connection_lost(shared_from_this(), reason.message());
        else
            state->connection_failed(shared_from_this(), reason);
    }

    Loop& loop_;
    std::weak_ptr<DaemonSSLProxy::State> state_;
    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
    tcp::resolver resolver_;
    DelayedCall timeout_;
    std::deque<std::string> out_;
    std::array<char, 64 * 1024> buffer_{};
    bool writing_ = false;
    bool closed_ = false;
    bool established_ = false;
};

// ----- State ----------------------------------------------------------------

DaemonSSLProxy::State::~State()
{
    // A live connection means a live loop: its operations own it.
    if (auto conn = connection.lock()) conn->close(Failure(ConnectionLostError(CLOSED_CLEANLY)));
    // Only on this proxy's own loop are owed results rejected; otherwise they are left unsettled.
    if (Loop::current_or_null() != &loop) return;
    std::vector<Pending<Value>> owed;
    for (auto& [id, result] : requests) owed.push_back(result);
    // A connect caller still waiting for the version is owed an answer too.
    if (!daemon_info_pending.is_ready()) owed.push_back(daemon_info_pending);
    if (owed.empty()) return;
    // Not from inside a destructor: the callbacks may reach the client
    // that is dropping this proxy.
    loop.call_soon([owed = std::move(owed)]() mutable {
        for (auto& result : owed)
            if (!result.is_ready()) result.reject(ConnectionLostError("The connection to the daemon was dropped."));
    });
}

Pending<Value> DaemonSSLProxy::State::pop_deferred(std::int64_t request_id)
{
    const auto it = requests.find(request_id);
    if (it == requests.end()) throw KeyError(fmt::format("no request with id {} is waiting for an answer", request_id));
    Pending<Value> result = it->second;
    requests.erase(it);
    return result;
}

Pending<Value> DaemonSSLProxy::State::connect(const std::string& to_host, int to_port)
{
    // A connect that failed before the handshake leaves ever_connected false, so a new connect is
    // allowed once the old connection object no longer exists.
    if (connection.lock() || ever_connected) throw std::logic_error("a daemon proxy connects only once");
    connect_host = to_host;
    connect_port = to_port;
    logger().debug("Connecting to daemon at \"{}:{}\"...", to_host, to_port);
    // Needs shared_from_this(), so the State must be owned by a shared_ptr, as the DaemonSSLProxy
    // constructor makes it.
    auto conn = std::make_shared<DaemonSSLConnection>(loop, shared_from_this());
    connection = conn;
    conn->start(to_host, to_port, connect_timeout);
    std::weak_ptr<State> weak = weak_from_this();
    // connection_made runs only from a completion handler, never inside start, so these callbacks
    // are in place before connect_pending can settle.
    connect_pending.add_callbacks(
        [weak](const Value&) {
            if (auto self = weak.lock()) self->on_connect();
        },
        [weak](const Failure& failure) {
            if (auto self = weak.lock()) self->daemon_info_pending.reject(failure);
        });
    // The caller gets the daemon's version, not the address that connect_pending carries.
    return daemon_info_pending;
}

void DaemonSSLProxy::State::on_connect()
{
    std::weak_ptr<State> weak = weak_from_this();
    call("daemon.info", {}, {})
        .add_callbacks(
            [weak](const Value& version) {
                const auto self = weak.lock();
                if (!self) return;
                // The version is stored before daemon_info_pending resolves, so its callbacks can
                // read daemon_version.
                self->daemon_version = version.str();
                logger().debug("Got info from daemon: {}", self->daemon_version);
                self->daemon_info_pending.resolve(version);
            },
            [weak](const Failure& failure) {
                const auto self = weak.lock();
                if (!self) return;
                logger().error("Failed to get info from daemon");
                logger().error("{}", failure.describe());
                self->daemon_info_pending.reject(failure);
            });
}

Pending<Value> DaemonSSLProxy::State::authenticate(const std::string& user, const std::string& password)
{
    Pending<Value> login;
    std::weak_ptr<State> weak = weak_from_this();
    call("daemon.login", List{user, password}, Map{{"client_version", get_version()}})
        .add_callbacks(
            [weak, login, user](const Value& level) mutable {
                if (auto self = weak.lock()) self->on_login(user, level);
                // Resolved after on_login has stored the user and level, so the caller's callbacks
                // see the new values.
                login.resolve(level);
            },
            [login](const Failure& failure) mutable { login.reject(failure); });
    return login;
}

void DaemonSSLProxy::State::on_login(const std::string& user, const Value& level)
{
    username = user;
    // A non-integer answer leaves the stored level at 0, though the caller still receives the raw
    // value.
    authentication_level = level.is_int() ? static_cast<int>(level.as_int()) : 0;
    // With no handlers, neither event interest nor the auth level mappings are asked for.
    if (handlers.empty()) return;
    List names;
    for (auto& name : handlers.events()) names.emplace_back(std::move(name));
    log_failure(call("daemon.set_event_interest", List{Value(std::move(names))}, {}), "daemon.set_event_interest");
    std::weak_ptr<State> weak = weak_from_this();
    Pending<Value> mappings = call("core.get_auth_levels_mappings", {}, {});
    mappings.add_callbacks(
        [weak](const Value& answer) {
            const auto self = weak.lock();
            if (!self) return;
            // Only a list of exactly two maps is accepted; anything else is logged and the old
            // mappings stay.
            if (answer.is_list() && answer.as_list().size() == 2 && answer.at(0).is_map() && answer.at(1).is_map()) {
                self->auth_levels_mapping = answer.at(0).as_map();
                self->auth_levels_mapping_reverse = answer.at(1).as_map();
            } else {
                logger().warning("Received invalid auth levels mappings: {}", answer.repr());
            }
        },
        [](const Failure& failure) {
            logger().warning("core.get_auth_levels_mappings failed: {}", failure.message());
        });
}

Pending<Value> DaemonSSLProxy::State::call(const std::string& method, List args, Map kwargs)
{
    if (lost_reason)
        return Pending<Value>::failed(ConnectionLostError(
            fmt::format("Cannot call {}: the connection to the daemon was lost ({})", method, *lost_reason)));
    const auto conn = protocol.lock();
    if (!conn) throw std::logic_error(fmt::format("Cannot call {}: not connected to a daemon", method));
    OstrelRPCRequest request;
    request.request_id = request_counter++;
    request.method = method;
    request.args = std::move(args);
    request.kwargs = std::move(kwargs);
    try {
        conn->send_request(request);
    } catch (...) {
        // Unsent, it can never be answered: the caller hears of it now.
        Failure failure = Failure::current();
        logger().warning("Error occurred when sending message: {}", failure.message());
        return Pending<Value>::failed(std::move(failure));
    }
    Pending<Value> result;
    // Stored only after a successful send, so a failed send leaves no entry to be answered or
    // rejected later.
    requests.emplace(*request.request_id, result);
    return result;
}

Pending<Value> DaemonSSLProxy::State::disconnect()
{
    // A second disconnect while the first is still waiting gets the same Pending.
    if (disconnect_deferred && !disconnect_deferred->is_ready()) return *disconnect_deferred;
    Pending<Value> result;
    const auto conn = connection.lock();
    if (!conn || conn->closed()) {
        // Nothing left to close, so no loss will be reported to fire it.
        result.resolve(Value(lost_reason.value_or("Not connected")));
        return result;
    }
    disconnect_deferred = result;
    // The report comes on a later turn; connection_lost or connection_failed then resolves
    // disconnect_deferred with the clean-close message.
    conn->close(Failure(ConnectionLostError(CLOSED_CLEANLY)));
    return result;
}

void DaemonSSLProxy::State::register_event_handler(const std::string& event, const EventHandler& handler)
{
    auto [list, created] = handlers.get_or_create(event);
    // Interest is sent only for an event new to the table while connected; events added before
    // login go out with the whole table from on_login.
    if (created && connected)
        log_failure(call("daemon.set_event_interest", List{Value(List{event})}, {}), "daemon.set_event_interest");
    add_handler_once(*list, handler);
}

void DaemonSSLProxy::State::verify_certificate(const std::string& fingerprint) const
{
    // The pin file is read again on each check, and the pin is keyed by the host and port given to
    // connect, not the resolved address. A mismatch throws; the answer (pinned now or already) is
    // not used.
    KnownDaemons().check(connect_host, connect_port, fingerprint);
}

void DaemonSSLProxy::State::connection_made(const std::shared_ptr<DaemonSSLConnection>& conn, std::string address,
                                            int peer_port)
{
    // Reports from a connection other than the current one are ignored.
    if (conn != connection.lock()) return;
    protocol = conn;
    ever_connected = true;
    host = std::move(address);
    port = peer_port;
    connected = true;
    logger().debug("Connected to daemon at {}:{}..", host, port);
    connect_pending.resolve(List{host, port});
}

void DaemonSSLProxy::State::connection_failed(const std::shared_ptr<DaemonSSLConnection>& conn, const Failure& reason)
{
    if (conn != connection.lock()) return;
    // Keeps the State alive while rejecting, since callbacks may drop the last outside owner of
    // the proxy.
    const auto self = shared_from_this();
    logger().debug("Connection to daemon at \"{}:{}\" failed: {}", connect_host, connect_port, reason.message());
    if (!connect_pending.is_ready()) connect_pending.reject(reason);
    fire_disconnect_pending(reason.message());
}

void DaemonSSLProxy::State::connection_lost(const std::shared_ptr<DaemonSSLConnection>& conn, const std::string& reason)
{
    if (conn != connection.lock()) return;
    const auto self = shared_from_this();
    logger().debug("Connection lost to daemon at \"{}:{}\" reason: {}", host, port, reason);
    const std::string where = fmt::format("{}:{}", host, port);
    host.clear();
    port = 0;
    username.clear();
    daemon_version.clear();
    connected = false;
    lost_reason = reason;
    // Taken while conn is still at hand, before protocol can expire.
    bytes_recv_at_loss = conn->get_bytes_recv();
    bytes_sent_at_loss = conn->get_bytes_sent();
    // The table is moved out before rejecting, so a rejected caller that calls again sees an empty
    // table and, with lost_reason set, an immediate failure; clear makes the moved-from map
    // certainly empty.
    auto waiting = std::move(requests);
    requests.clear();
    for (auto& [id, result] : waiting)
        result.reject(ConnectionLostError(fmt::format("Connection lost to daemon at {}: {}", where, reason)));
    // Order: waiting requests fail first, then a requested disconnect resolves, then the
    // disconnect callback runs.
    fire_disconnect_pending(reason);
    if (disconnect_callback) disconnect_callback();
}

void DaemonSSLProxy::State::fire_disconnect_pending(const std::string& reason)
{
    // Cleared before resolving, so a disconnect made from the resolve callback starts a fresh one.
    if (auto d = std::exchange(disconnect_deferred, std::nullopt); d && !d->is_ready()) d->resolve(Value(reason));
}

void DaemonSSLProxy::State::log_failure(const Pending<Value>& result, std::string what) const
{
    // Success is ignored; only a failure is logged, under the name given.
    result.add_callbacks([](const Value&) {},
                         [what = std::move(what)](const Failure& failure) {
                             logger().warning("{} failed: {}", what, failure.message());
                         });
}

// ----- DaemonSSLProxy -------------------------------------------------------

DaemonSSLProxy::DaemonSSLProxy(EventHandlerTable event_handlers, Duration connect_timeout)
    : state_(std::make_shared<State>(Loop::current(), std::move(event_handlers), connect_timeout))
{
}

DaemonSSLProxy::~DaemonSSLProxy() = default;

Pending<Value> DaemonSSLProxy::connect(const std::string& host, int port)
{
    return state_->connect(host, port);
}

Pending<Value> DaemonSSLProxy::authenticate(const std::string& username, const std::string& password)
{
    return state_->authenticate(username, password);
}

Pending<Value> DaemonSSLProxy::call(const std::string& method, List args, Map kwargs)
{
    return state_->call(method, std::move(args), std::move(kwargs));
}

Pending<Value> DaemonSSLProxy::disconnect()
{
    return state_->disconnect();
}

void DaemonSSLProxy::register_event_handler(const std::string& event, const EventHandler& handler)
{
    state_->register_event_handler(event, handler);
}

// No interest change is sent, even when the event's handler list becomes empty.
void DaemonSSLProxy::deregister_event_handler(const std::string& event, const EventHandler& handler)
{
    // The daemon keeps sending the event; with no handler it is dropped.
    if (auto list = state_->handlers.find(event)) remove_handler(*list, handler);
}

Pending<Value> DaemonSSLProxy::pop_deferred(std::int64_t request_id)
{
    return state_->pop_deferred(request_id);
}

void DaemonSSLProxy::set_disconnect_callback(std::function<void()> callback)
{
    state_->disconnect_callback = std::move(callback);
}

bool DaemonSSLProxy::connected() const
{
    return state_->connected;
}
std::string DaemonSSLProxy::host() const
{
    return state_->host;
}
int DaemonSSLProxy::port() const
{
    return state_->port;
}
std::string DaemonSSLProxy::username() const
{
    return state_->username;
}
std::string DaemonSSLProxy::daemon_version() const
{
    return state_->daemon_version;
}
int DaemonSSLProxy::authentication_level() const
{
    return state_->authentication_level;
}
Map DaemonSSLProxy::auth_levels_mapping() const
{
    return state_->auth_levels_mapping;
}
Map DaemonSSLProxy::auth_levels_mapping_reverse() const
{
    return state_->auth_levels_mapping_reverse;
}

std::uint64_t DaemonSSLProxy::get_bytes_recv() const
{
    const auto conn = state_->protocol.lock();
    // While connected, the live counts; after a loss, those kept at loss; before any connection,
    // 0.
    return conn ? conn->get_bytes_recv() : state_->bytes_recv_at_loss;
}

std::uint64_t DaemonSSLProxy::get_bytes_sent() const
{
    const auto conn = state_->protocol.lock();
    return conn ? conn->get_bytes_sent() : state_->bytes_sent_at_loss;
}

}  // namespace ostrel::ui
