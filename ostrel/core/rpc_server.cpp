#include "ostrel/core/rpc_server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/rpc_server_protocol.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/tls.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/server/login_throttle.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/passkey_methods.hpp"

namespace ostrel::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

OSTREL_LOGGER("ostrel.core.rpc_server");

// Failures outside the error family travel as WrappedException under
// their class name; these carry the names clients know for such failures.
class AttributeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class ValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

constexpr Duration ACCEPT_RETRY_DELAY{0.5};
// A flood of connections closed for room writes one log line this often.
constexpr Duration EVICTION_LOG_INTERVAL{60};
// What failed logins with a user name that has no account are counted
// under, all together: guessing names threatens no account, and the table
// of names must not fill with made-up ones. No account name holds ":".
constexpr std::string_view UNKNOWN_NAMES_KEY = ":no such account";

// Methods whose arguments carry passwords: their arguments never reach a
// log line.
constexpr std::array<std::string_view, 3> SECRET_ARGUMENT_METHODS{
    "daemon.login",
    "core.create_account",
    "core.update_account",
};

std::string describe_request(const std::string& method, const Value& args, const Value& kwargs)
{
    if (std::find(SECRET_ARGUMENT_METHODS.begin(), SECRET_ARGUMENT_METHODS.end(), method) !=
            SECRET_ARGUMENT_METHODS.end() ||
        carries_passkeys(method))
        return method + "(<arguments hidden>)";
    return fmt::format("{}(*{}, **{})", method, args.repr(), kwargs.repr());
}

std::string trace_text(const Failure& failure)
{
    std::string text = fmt::format("{}: {}", failure.type_name(), failure.message());
    if (!failure.traceback().empty()) text = failure.traceback() + "\n" + text;
    return text;
}

void set_int_option(tcp::socket& socket, int level, int name, int value)
{
    // Best effort: a connection without them still works.
    ::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

int whole_seconds(Duration d)
{
    return static_cast<int>(d.count());
}

void configure_socket(tcp::socket& socket)
{
    boost::system::error_code ignored;
    // Requests and answers are small messages waiting on each other:
    // Nagle's algorithm would hold each back for the peer's ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(KEEPALIVE_IDLE));
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(KEEPALIVE_INTERVAL));
    set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES);
    // Keep-alive probes wait while sent data is unacknowledged; without
    // this a peer that vanished with answers in flight is only noticed
    // after the retransmissions give up, a quarter of an hour later.
    const Duration unacknowledged = KEEPALIVE_IDLE + KEEPALIVE_INTERVAL * KEEPALIVE_PROBES;
    set_int_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, whole_seconds(unacknowledged) * 1000);
}

TimePoint after(TimePoint t, Duration d)
{
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

tcp::endpoint listen_endpoint(asio::io_context& io, const std::string& address, int port)
{
    const auto port_number = static_cast<unsigned short>(port);
    if (address.empty()) return tcp::endpoint(tcp::v4(), port_number);
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(address, ec);
    if (!ec) return tcp::endpoint(literal, port_number);
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(address, std::to_string(port_number));
    // "localhost" may name both loopback addresses; clients connect to
    // 127.0.0.1, so IPv4 wins.
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) return entry.endpoint();
    if (results.empty()) throw std::runtime_error(fmt::format("cannot resolve {}", address));
    return results.begin()->endpoint();
}

}  // namespace

struct RPCServer::Impl final : RPCConnectionOwner, std::enable_shared_from_this<RPCServer::Impl> {
    struct Registered {
        std::string object;
        std::shared_ptr<const ExportedMethod> method;
    };

    Impl(Loop& loop, bool listen, const RPCLimits& limits, RPCServerManagers managers)
        : loop(loop),
          listen(listen),
          limits(limits),
          managers(managers),
          throttle(LoginThrottleSettings{limits.first_login_failure_delay, limits.max_login_failure_delay,
                                         limits.login_failure_names, limits.login_failure_memory})
    {
    }

    Loop& loop;
    bool listen;
    RPCLimits limits;
    // Cleared when the server goes: the object may outlive it.
    RPCServerManagers managers;
    LoginThrottle throttle;
    bool running = true;
    int port = 0;
    std::optional<asio::ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::int64_t next_session_id = 0;

    std::vector<std::string> method_order;
    std::unordered_map<std::string, Registered> methods;
    std::map<std::int64_t, SessionAuthlevel> authorized_sessions;
    std::map<std::int64_t, std::shared_ptr<RPCServerProtocol>> session_protocols;
    std::map<std::int64_t, std::vector<std::string>> interested_events;
    // Every open connection, so that the server can close them when it goes.
    std::map<std::int64_t, std::shared_ptr<RPCServerProtocol>> connections;
    // Every connection object made, to tell whether closed ones are freed.
    std::vector<std::weak_ptr<RPCServerProtocol>> made;
    // Connections not logged in, in all and by address_group, each group's
    // oldest first (session numbers grow in order of acceptance).
    std::size_t unauthenticated = 0;
    std::unordered_map<std::string, std::set<std::int64_t>> unauthenticated_by_address;
    SparseLog eviction_log{EVICTION_LOG_INTERVAL};

    void start_listening(const std::string& address, int wanted_port);
    void accept();
    void make_room(const std::string& group, const std::string& host);
    void evict_oldest(const std::string& group, const std::string& host, const std::string& why);
    void connection_made(tcp::socket socket);
    void release_unauthenticated(RPCServerProtocol& connection);

    void dispatch(const std::shared_ptr<RPCServerProtocol>& connection, const List& request,
                  RequestSlotPtr slot) override;
    void connection_lost(RPCServerProtocol& connection, const std::string& reason) override;

    void login(const std::shared_ptr<RPCServerProtocol>& connection, const List& request, RequestSlotPtr slot);
    TimePoint record_login_failure(RPCServerProtocol& connection, const std::string& username, TimePoint now);
    void set_event_interest(const std::shared_ptr<RPCServerProtocol>& connection, const List& request);
    void call_method(const std::shared_ptr<RPCServerProtocol>& connection, const List& request,
                     const std::string& method, const SessionAuthlevel& session, RequestSlotPtr slot);

    const Registered& registered(const std::string& name) const;
    void send_event(RPCServerProtocol& connection, const OstrelEvent& event);
};

// Answers and error messages. Every dispatched request with a session
// record gets exactly one of them, unless its connection has gone.
namespace {

void send_error(RPCServerProtocol& connection, const Value& request_id, const Failure& failure)
{
    if (!connection.is_open()) return;
    const std::string trace = trace_text(failure);
    Value message;
    if (const auto* error = failure.get<OstrelError>()) {
        message = List{RPC_ERROR, request_id, std::string(error->class_name()), error->args(), error->kwargs(), trace};
    } else {
        logger().warning(
            "An exception occurred while sending RPC_ERROR to client. Wrapping it and resending. Error "
            "to send(causing exception goes next):\n{}",
            trace);
        const WrappedException wrapped(failure.message(), failure.type_name(), trace);
        message = List{RPC_ERROR, request_id, "WrappedException", wrapped.args(), wrapped.kwargs(), trace};
    }
    try {
        connection.send(message);
    } catch (...) {
        logger().error("An exception occurred while sending RPC_ERROR to client: {}", Failure::current().message());
    }
}

void send_response(RPCServerProtocol& connection, const Value& request_id, const Value& value)
{
    if (!connection.is_open()) return;
    try {
        const Value code(RPC_RESPONSE);
        const Value* const message[] = {&code, &request_id, &value};
        connection.send_list(message);
    } catch (...) {
        send_error(connection, request_id, Failure::current());
    }
}

void send_response(RPCServerProtocol& connection, const Value& request_id, const EncodedValue& value)
{
    if (!connection.is_open()) return;
    try {
        const Value code(RPC_RESPONSE);
        const Value* const head[] = {&code, &request_id};
        connection.send_list(head, value.bytes, value.room);
    } catch (...) {
        send_error(connection, request_id, Failure::current());
    }
}

// Answers the request once its result is there. Only the connection is
// needed to answer; a connection that has gone meanwhile lets the answer
// drop. The slot counts the request as pending until it is answered.
template <typename T>
void answer_when_ready(const Pending<T>& result, const std::shared_ptr<RPCServerProtocol>& connection,
                       const Value& request_id, RequestSlotPtr slot)
{
    std::weak_ptr<RPCServerProtocol> weak = connection;
    result.add_callbacks(
        [weak, request_id, slot](const T& value) {
            if (auto c = weak.lock()) send_response(*c, request_id, value);
            slot->release();
        },
        [weak, request_id, slot](const Failure& failure) {
            if (auto c = weak.lock()) send_error(*c, request_id, failure);
            slot->release();
        });
}

}  // namespace

void RPCServer::Impl::start_listening(const std::string& address, int wanted_port)
{
    logger().info("Starting OstrelRPC server {}:{}", address, wanted_port);
    try {
        check_ssl_keys();
        SSLContextPtr context =
            get_context_factory(get_config_dir("ssl") / "daemon.cert", get_config_dir("ssl") / "daemon.pkey");
        tls.emplace(context.release());
        const tcp::endpoint endpoint = listen_endpoint(loop.io(), address, wanted_port);
        acceptor.emplace(loop.io());
        acceptor->open(endpoint.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
        port = acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        logger().debug("Daemon already running or port not available.: {}", e.what());
        throw;
    }
    accept();
}

void RPCServer::Impl::accept()
{
    acceptor->async_accept([weak = weak_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        auto self = weak.lock();
        if (!self || !self->acceptor || !self->acceptor->is_open()) return;
        if (!ec) {
            self->connection_made(std::move(socket));
            self->accept();
            return;
        }
        // Out of descriptors, say: retrying at once would only spin.
        logger().warning("Error accepting an RPC connection: {}", ec.message());
        self->loop.call_later(ACCEPT_RETRY_DELAY, [weak] {
            if (auto again = weak.lock(); again && again->acceptor && again->acceptor->is_open()) again->accept();
        });
    });
}

// A newcomer is always let in: refusing it would let anyone who holds the
// places (with idle connections, say) keep every user out. The oldest
// connection not logged in goes instead; an attacker has to keep opening
// connections to stay ahead, and a logged-in session is never touched.
void RPCServer::Impl::make_room(const std::string& group, const std::string& host)
{
    const auto own = unauthenticated_by_address.find(group);
    if (own != unauthenticated_by_address.end() && own->second.size() >= limits.max_unauthenticated_per_address)
        evict_oldest(group, host,
                     fmt::format("{} connections from there wait for a login (the limit is {})", own->second.size(),
                                 limits.max_unauthenticated_per_address));
    if (unauthenticated < limits.max_unauthenticated_connections || unauthenticated_by_address.empty()) return;
    const auto most = most_crowded(unauthenticated_by_address);
    evict_oldest(most->first, host,
                 fmt::format("{} connections wait for a login (the limit is {}), {} of them from {}", unauthenticated,
                             limits.max_unauthenticated_connections, most->second.size(), most->first));
}

void RPCServer::Impl::evict_oldest(const std::string& group, const std::string& host, const std::string& why)
{
    const auto waiting = unauthenticated_by_address.find(group);
    if (waiting == unauthenticated_by_address.end() || waiting->second.empty()) return;
    const auto found = connections.find(*waiting->second.begin());
    if (found == connections.end()) {
        // Not open any more: its place is free already.
        --unauthenticated;
        waiting->second.erase(waiting->second.begin());
        if (waiting->second.empty()) unauthenticated_by_address.erase(waiting);
        return;
    }
    const std::shared_ptr<RPCServerProtocol> oldest = found->second;

    if (const std::size_t closed = eviction_log.count(loop.now()))
        logger().warning("Closing the oldest connection not logged in, from {}:{}, to admit one from {}: {}{}",
                         oldest->peer_host(), oldest->peer_port(), host, why,
                         closed > 1 ? fmt::format(" ({} closed for room since the last such line)", closed) : "");
    // Its place is free now, not when its socket is done.
    release_unauthenticated(*oldest);
    oldest->drop("closed to make room for a newer connection");
}

void RPCServer::Impl::connection_made(tcp::socket socket)
{
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string host = ec ? std::string("?") : peer.address().to_string();
    const int peer_port = ec ? 0 : peer.port();
    const std::string group = address_group(host);
    make_room(group, host);
    configure_socket(socket);
    const std::int64_t session_id = next_session_id++;
    logger().info("Ostrel Client connection made from: {}:{}", host, peer_port);
    auto connection =
        std::make_shared<RPCServerProtocol>(loop, RPCServerProtocol::Stream(std::move(socket), *tls), session_id, host,
                                            peer_port, std::weak_ptr<RPCConnectionOwner>(shared_from_this()), limits);
    ++unauthenticated;
    unauthenticated_by_address[group].insert(session_id);
    authorized_sessions[session_id] = SessionAuthlevel{AUTH_LEVEL_NONE, ""};
    connections[session_id] = connection;
    std::erase_if(made, [](const auto& weak) { return weak.expired(); });
    made.push_back(connection);
    connection->start();
}

// The connection no longer counts against the limits for connections
// that have not logged in. Once only: a connection closed for room is
// released before its loss is reported.
void RPCServer::Impl::release_unauthenticated(RPCServerProtocol& connection)
{
    const auto found = unauthenticated_by_address.find(address_group(connection.peer_host()));
    if (found == unauthenticated_by_address.end() || found->second.erase(connection.session_id()) == 0) return;
    --unauthenticated;
    if (found->second.empty()) unauthenticated_by_address.erase(found);
}

void RPCServer::Impl::connection_lost(RPCServerProtocol& connection, const std::string& reason)
{
    const std::int64_t session_id = connection.session_id();
    if (!connection.has_logged_in()) release_unauthenticated(connection);
    authorized_sessions.erase(session_id);
    session_protocols.erase(session_id);
    interested_events.erase(session_id);
    // The connection object stays alive until the handler that reported
    // the loss returns: it holds its own reference.
    connections.erase(session_id);
    if (running) {
        if (managers.events) managers.events->emit(ClientDisconnectedEvent(session_id));
    }
    logger().info("Ostrel client disconnected: {}", reason);
}

void RPCServer::Impl::dispatch(const std::shared_ptr<RPCServerProtocol>& connection, const List& request,
                               RequestSlotPtr slot)
{
    if (!connection->is_open()) return;
    const Value& method_value = request[1];
    const std::string method = method_value.is_string() ? method_value.as_string() : method_value.repr();

    if (method == "daemon.info") {
        send_response(*connection, request[0], get_version());
        return;
    }
    if (method == "daemon.login") {
        login(connection, request, std::move(slot));
        return;
    }
    const auto session = authorized_sessions.find(connection->session_id());
    if (session == authorized_sessions.end()) return;
    if (method == "daemon.set_event_interest") {
        set_event_interest(connection, request);
        return;
    }
    call_method(connection, request, method, session->second, std::move(slot));
}

void RPCServer::Impl::login(const std::shared_ptr<RPCServerProtocol>& connection, const List& request,
                            RequestSlotPtr slot)
{
    const TimePoint now = loop.now();
    const TimePoint ready = connection->login_pace().ready_at;
    if (now < ready) {
        // One login in flight per connection: the next waits until the
        // failure before it has been answered, so that guesses sent
        // together on one connection go no faster than one by one. Later
        // ones queue up behind, in order, as they are read. Only the
        // connection's own failures hold it back.
        loop.call_later(std::chrono::duration_cast<Duration>(ready - now),
                        [weak_self = weak_from_this(), weak = std::weak_ptr<RPCServerProtocol>(connection), request,
                         slot = std::move(slot)]() mutable {
                            auto self = weak_self.lock();
                            auto c = weak.lock();
                            if (self && c && c->is_open()) self->login(c, request, std::move(slot));
                        });
        return;
    }
    const Value& request_id = request[0];
    std::string username;
    try {
        const List& args = positional_arguments(request[2]);
        Map kwargs = keyword_arguments(request[3]);
        if (!kwargs.contains("client_version")) throw IncompatibleClient(get_version());
        kwargs.erase("client_version");
        static const std::vector<Param> authorize_params{Param{"username"}, Param{"password"}};
        const BoundArgs bound = bind_arguments("authorize", authorize_params, args, kwargs);
        username = text_argument(bound[0], "username");
        const std::string& password = text_argument(bound[1], "password");
        AuthManager* auth = managers.accounts;
        if (!auth) throw std::logic_error("no AuthManager to check the login with");
        const int level = auth->authorize(username, password);
        if (level != AUTH_LEVEL_NONE) {
            authorized_sessions[connection->session_id()] = SessionAuthlevel{level, username};
            session_protocols[connection->session_id()] = connection;
            if (!connection->has_logged_in()) release_unauthenticated(*connection);
            connection->logged_in();
        }
        send_response(*connection, request_id, level);
        if (level == AUTH_LEVEL_NONE) connection->close("logged in with auth level 0");
    } catch (...) {
        const Failure failure = Failure::current();
        if (!failure.is<ClientSideRecreateError>())
            logger().error("Login failed: {}\nRequest: {}", failure.describe(),
                           describe_request("daemon.login", request[2], request[3]));
        if (const auto* bad = failure.get<BadLoginError>())
            logger().error("Ostrel client authentication error made from: {}:{} ({})", connection->peer_host(),
                           connection->peer_port(), bad->what());
        if (!failure.is<BadLoginError>() && !failure.is<AuthenticationRequired>()) {
            send_error(*connection, request_id, failure);
            return;
        }
        // A guess answered at once would let a client try thousands of
        // passwords a second. Only the failure waits: a right password was
        // answered at once above.
        const TimePoint answer_at = record_login_failure(*connection, username, now);
        loop.call_later(
            std::chrono::duration_cast<Duration>(answer_at - now),
            [weak = std::weak_ptr<RPCServerProtocol>(connection), request_id, failure, slot = std::move(slot)] {
                if (auto c = weak.lock()) send_error(*c, request_id, failure);
                slot->release();
            });
    }
}

// When the failure is answered: after the wait the connection's own
// failures in a row have earned, and in turn among the failures of the
// user name from every connection, so that guessing one account's password
// over many connections at once gets its answers no faster than one by
// one. Other connections' failures never delay a login's check.
TimePoint RPCServer::Impl::record_login_failure(RPCServerProtocol& connection, const std::string& username,
                                                TimePoint now)
{
    auto& pace = connection.login_pace();
    ++pace.failures;
    const AuthManager* auth = managers.accounts;
    const bool known = !username.empty() && auth && auth->has_account(username);
    const TimePoint by_name = throttle.record_failure(known ? username : std::string(UNKNOWN_NAMES_KEY), now);
    pace.ready_at = std::max(after(now, throttle.delay_after(pace.failures)), by_name);
    return pace.ready_at;
}

void RPCServer::Impl::set_event_interest(const std::shared_ptr<RPCServerProtocol>& connection, const List& request)
{
    const Value& request_id = request[0];
    std::string username;
    try {
        const List& args = positional_arguments(request[2]);
        if (args.empty() || !args[0].is_list())
            throw TypeError("set_event_interest takes a list of event names as its first argument");
        std::vector<std::string> names;
        for (const auto& name : args[0].as_list()) names.push_back(text_argument(name, "an event name"));
        auto& interest = interested_events[connection->session_id()];
        if (interest.size() + names.size() > MAX_INTERESTED_EVENTS)
            throw ValueError(fmt::format("A session may ask for at most {} event names", MAX_INTERESTED_EVENTS));
        interest.insert(interest.end(), names.begin(), names.end());
        send_response(*connection, request_id, true);
    } catch (...) {
        send_error(*connection, request_id, Failure::current());
    }
}

void RPCServer::Impl::call_method(const std::shared_ptr<RPCServerProtocol>& connection, const List& request,
                                  const std::string& method, const SessionAuthlevel& session, RequestSlotPtr slot)
{
    const Value& request_id = request[0];
    const auto found = methods.find(method);
    if (found == methods.end()) {
        send_error(*connection, request_id,
                   Failure(AttributeError(fmt::format("RPC call on invalid function: {}", method))));
        return;
    }
    const auto target = found->second.method;
    if (session.auth_level < target->auth_level) {
        logger().debug("Session {} is attempting an unauthorized method call!", connection->session_id());
        send_error(*connection, request_id, Failure(NotAuthorizedError(session.auth_level, target->auth_level)));
        return;
    }
    const CallContext caller{connection->session_id(), session.username, session.auth_level};
    Pending<Value> result;
    std::optional<Pending<EncodedValue>> encoded;
    try {
        BoundArgs args = bind_request_arguments(method, target->params, request[2], request[3]);
        if (target->call_encoded) encoded = target->call_encoded(caller, args);
        if (!encoded) result = target->call(caller, args);
    } catch (...) {
        const Failure failure = Failure::current();
        if (!failure.is<OstrelError>())
            logger().error("Exception calling RPC request: {}\nRequest: {}", failure.describe(),
                           describe_request(method, request[2], request[3]));
        send_error(*connection, request_id, failure);
        return;
    }
    if (encoded)
        answer_when_ready(*encoded, connection, request_id, std::move(slot));
    else
        answer_when_ready(result, connection, request_id, std::move(slot));
}

const RPCServer::Impl::Registered& RPCServer::Impl::registered(const std::string& name) const
{
    const auto found = methods.find(name);
    if (found == methods.end()) throw KeyError(name);
    return found->second;
}

void RPCServer::Impl::send_event(RPCServerProtocol& connection, const OstrelEvent& event)
{
    try {
        connection.send(List{RPC_EVENT, event.name(), event.args()});
    } catch (...) {
        // Logged by send; the other sessions still get the event.
    }
}

// ----- RPCServer ------------------------------------------------------------

RPCServer::RPCServer(int port, std::string interface, bool allow_remote, bool listen, const RPCLimits& limits,
                     RPCServerManagers managers)
    : Component("RPCServer"), impl_(std::make_shared<Impl>(Loop::current(), listen, limits, managers))
{
    impl_->port = port;
    if (listen) {
        std::string address = allow_remote ? "" : "localhost";
        if (!interface.empty()) address = interface;
        impl_->start_listening(address, port);
    }
    // Only once nothing can throw: a server that was never made must not
    // stay attached.
    if (managers.events) managers.events->set_rpc_server(this);
}

RPCServer::~RPCServer()
{
    boost::system::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    for (auto& [id, connection] : impl_->connections) connection->abandon();
    if (EventManager* events = impl_->managers.events; events && events->rpc_server() == this)
        events->set_rpc_server(nullptr);
    impl_->managers = {};
}

int RPCServer::port() const
{
    return impl_->port;
}

void RPCServer::register_object(const std::string& name, const MethodTable& table)
{
    MethodTable sorted = table;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& method : sorted) {
        const std::string full = name + "." + method.name;
        logger().debug("Registering method: {}", full);
        auto entry = std::make_shared<const ExportedMethod>(std::move(method));
        auto [it, inserted] = impl_->methods.insert_or_assign(full, Impl::Registered{name, std::move(entry)});
        if (inserted) impl_->method_order.push_back(full);
    }
}

void RPCServer::deregister_object(const std::string& name)
{
    std::vector<std::string> owned;
    for (const auto& [full, entry] : impl_->methods)
        if (entry.object == name) owned.push_back(full);
    for (const auto& full : owned) {
        impl_->methods.erase(full);
        std::erase(impl_->method_order, full);
    }
}

std::shared_ptr<const ExportedMethod> RPCServer::get_object_method(const std::string& name) const
{
    return impl_->registered(name).method;
}

std::vector<std::string> RPCServer::get_method_list() const
{
    return impl_->method_order;
}

int RPCServer::get_rpc_auth_level(const std::string& name) const
{
    return impl_->registered(name).method->auth_level;
}

std::int64_t RPCServer::get_session_id(const CallContext& caller) const
{
    return caller.session_id;
}

std::string RPCServer::get_session_user(const CallContext& caller) const
{
    if (!impl_->listen) return "localclient";
    if (caller.session_id > -1 && is_session_valid(caller.session_id)) return caller.username;
    return "";
}

int RPCServer::get_session_auth_level(const CallContext& caller) const
{
    // A call that outlives its connection keeps the level it was made
    // with: answering the administrator's level there would hand a closed
    // session every right.
    if (!impl_->listen || caller.session_id < 0) return AUTH_LEVEL_ADMIN;
    return caller.auth_level;
}

bool RPCServer::is_session_valid(std::int64_t session_id) const
{
    return impl_->authorized_sessions.contains(session_id);
}

void RPCServer::emit_event(const OstrelEvent& event, const TorrentAudience* audience)
{
    if (logger().enabled_for(log::DEBUG)) {
        Map table;
        for (const auto& [id, names] : impl_->interested_events) {
            List list(names.begin(), names.end());
            table.set(Value(id), Value(std::move(list)));
        }
        logger().debug("intevents: {}", Value(std::move(table)).repr());
    }
    // A copy: sending may close a connection, which edits the tables.
    const auto interests = impl_->interested_events;
    for (const auto& [id, names] : interests) {
        if (std::find(names.begin(), names.end(), event.name()) == names.end()) continue;
        const auto protocol = impl_->session_protocols.find(id);
        if (protocol == impl_->session_protocols.end()) continue;
        if (audience) {
            const auto session = impl_->authorized_sessions.find(id);
            if (session == impl_->authorized_sessions.end() ||
                !audience->admits(session->second.username, session->second.auth_level))
                continue;
        }
        logger().debug("Emit Event: {} {}", event.name(), Value(event.args()).repr());
        impl_->send_event(*protocol->second, event);
    }
}

bool RPCServer::wants_event(std::string_view name) const
{
    return std::ranges::any_of(impl_->interested_events, [name](const auto& interest) {
        return std::ranges::find(interest.second, name) != interest.second.end();
    });
}

void RPCServer::emit_event_for_session_id(std::int64_t session_id, const OstrelEvent& event)
{
    if (!is_session_valid(session_id)) {
        logger().debug("Session ID {} is not valid. Not sending event \"{}\".", session_id, event.name());
        return;
    }
    const auto interest = impl_->interested_events.find(session_id);
    if (interest == impl_->interested_events.end()) {
        logger().debug("Session ID {} does not have an active interest list. Not sending event \"{}\".", session_id,
                       event.name());
        return;
    }
    if (std::find(interest->second.begin(), interest->second.end(), event.name()) == interest->second.end()) {
        logger().debug("Session ID {} is not interested in event \"{}\". Not sending it.", session_id, event.name());
        return;
    }
    const auto protocol = impl_->session_protocols.find(session_id);
    if (protocol == impl_->session_protocols.end()) {
        logger().debug("Session ID {} has not logged in. Not sending event \"{}\".", session_id, event.name());
        return;
    }
    logger().debug("Sending event \"{}\" with args \"{}\" to session id \"{}\"", event.name(),
                   Value(event.args()).repr(), session_id);
    impl_->send_event(*protocol->second, event);
}

Pending<void> RPCServer::stop()
{
    impl_->running = false;
    return make_ready();
}

RPCServerLoad RPCServer::load() const
{
    RPCServerLoad load;
    load.connections = static_cast<std::size_t>(
        std::count_if(impl_->made.begin(), impl_->made.end(), [](const auto& weak) { return !weak.expired(); }));
    load.unauthenticated = impl_->unauthenticated;
    load.login_failure_names = impl_->throttle.size();
    return load;
}

std::optional<RPCConnectionLoad> RPCServer::connection_load(std::int64_t session_id) const
{
    const auto found = impl_->connections.find(session_id);
    if (found == impl_->connections.end()) return std::nullopt;
    return found->second->load();
}

std::string session_user(const RPCServer* server, const CallContext& caller)
{
    return server ? server->get_session_user(caller) : caller.username;
}

int session_auth_level(const RPCServer* server, const CallContext& caller)
{
    return server ? server->get_session_auth_level(caller) : caller.auth_level;
}

CallContext session_caller(const RPCServer* server, const CallContext& caller)
{
    return CallContext{caller.session_id, session_user(server, caller), session_auth_level(server, caller)};
}

}  // namespace ostrel::core
