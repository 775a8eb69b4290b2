/*
 * Stores the list of daemons to connect to in a versioned Config file, and adds, updates, removes
 * and probes its entries. Each entry is a five-item list of id, host, port, user name and
 * password; parse_entry is the only gate that turns such a list into a StoredHost, and entries it
 * rejects stay in the file but are skipped everywhere. HostList owns a shared State holding the
 * resolver and the Config. add_host and update_host resolve the name and check the port first,
 * then reach State through a weak pointer, so a list closed meanwhile fails the change. A status
 * check resolves the name, asks the process's own client when it is already connected to that
 * daemon as that user, and otherwise connects a separate client that never logs in.
 */
#include "ostrel/ui/services/host_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/hex.hpp"
#include "ostrel/ui/client/client.hpp"

namespace ostrel::ui {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

OSTREL_LOGGER("ostrel.ui.services.host_list");

constexpr std::string_view HOSTS_KEY = "hosts";
// Shown in place of the last item of each stored entry when the hosts list is written to the log.
constexpr std::string_view PASSWORD_MASK = "**********";
// Largest TCP port; parse_entry and check_port both reject anything above it or below zero.
constexpr std::int64_t MAX_PORT = 65535;

// A stored entry: [host id, host name, port, user name, password].
struct StoredHost {
    std::string host_id;
    std::string host;
    int port = 0;
    std::string username;
    std::string password;

    // The item order must match the indices parse_entry reads.
    Value to_value() const { return List{host_id, host, port, username, password}; }
    // The password is left out of what callers see.
    HostInfo info() const { return HostInfo{host_id, host, port, username}; }
};

// None for an entry of a hand-edited file that is not of the layout; such
// an entry is kept in the file but never offered.
std::optional<StoredHost> parse_entry(const Value& entry)
{
    if (!entry.is_list()) return std::nullopt;
    const List& items = entry.as_list();
    // Exactly five items with an integer port, so a four-item entry from a hand-edited file gives
    // none.
    if (items.size() != 5 || !items[2].is_int()) return std::nullopt;
    // Indices 0, 1, 3 and 4 hold the id, host, user name and password, and each must be a string.
    for (const std::size_t text : {0, 1, 3, 4})
        if (!items[text].is_string()) return std::nullopt;
    const std::int64_t port = items[2].as_int();
    // A stored port of 70000 is rejected here instead of being narrowed by the cast below.
    if (port < 0 || port > MAX_PORT) return std::nullopt;
    return StoredHost{items[0].as_string(), items[1].as_string(), static_cast<int>(port), items[3].as_string(),
                      items[4].as_string()};
}

std::string new_host_id()
{
    // A fresh random UUID in hex, so two entries for the same host still get different ids.
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    return to_hex(std::span<const unsigned char>(id.begin(), id.size()));
}

Credentials local_account_or_none()
{
    // Empty user name and password when this machine has no local auth entry.
    return get_localhost_auth().value_or(Credentials{});
}

// A local entry without credentials, or naming the local account without a
// password, logs in as the account of this machine's `auth` file. A password
// the user typed is kept: a second daemon on this machine (another config
// folder, a service user) has its own local account with another password.
Credentials local_client_substitution(const std::string& host, Credentials given)
{
    // Example: localhost with user alice and no password keeps alice as given; with no user, or
    // with the local-client name, it takes the account from the auth file.
    if (!is_localhost(host) || !given.password.empty()) return given;
    if (!given.username.empty() && given.username != LOCALCLIENT_USERNAME) return given;
    // Without an auth entry, the given empty credentials stand.
    if (auto local = get_localhost_auth()) return *local;
    return given;
}

Pending<std::vector<std::string>> start_resolving(const HostResolver& resolver, const std::string& host)
{
    // A resolver that throws becomes a failed Pending, so callers handle both kinds of error on
    // one path.
    try {
        return resolver(host);
    } catch (...) {
        return Pending<std::vector<std::string>>::failed(Failure::current());
    }
}

void check_port(const Value& port)
{
    // An integer too large for as_int gets the range message rather than the type message.
    if (port.is_big_int()) throw std::invalid_argument("Invalid port. Must be between 0-65535");
    if (!port.is_int()) throw std::invalid_argument("Invalid port. Must be an integer");
    if (port.as_int() < 0 || port.as_int() > MAX_PORT)
        throw std::invalid_argument("Invalid port. Must be between 0-65535");
}

// Offline status carries no version.
HostStatus offline(const std::string& host_id)
{
    return HostStatus{host_id, std::string(HOST_OFFLINE), ""};
}

// A probe with a client of its own, which never logs in: any daemon that
// takes a TLS connection answers its version.
void probe_online(const StoredHost& host, Pending<HostStatus> result)
{
    // Shared and captured by the callbacks, so the probe client outlives this function until its
    // answers arrive.
    auto probe = std::make_shared<Client>();
    Pending<Value> connecting;
    try {
        // Empty user name and password; the connect answer is taken as the daemon's version.
        connecting = probe->connect(host.host, host.port, "", "", true);
    } catch (...) {
        // A synchronous throw is treated like any connection failure below.
        connecting = Pending<Value>::failed(Failure::current());
    }
    connecting.add_callbacks(
        [probe, host_id = host.host_id, result](const Value& version) mutable {
            // Resolved before disconnecting, so the status does not wait for the disconnection.
            result.resolve(HostStatus{host_id, std::string(HOST_ONLINE), version.str()});
            // The disconnection's answer holds the client until the
            // connection is really gone.
            probe->disconnect().add_callbacks([probe](const Value&) {}, [probe](const Failure&) {});
        },
        [host = host.host, host_id = host.host_id, result](const Failure& failure) mutable {
            // Any connect failure is reported as offline; the result is never rejected.
            logger().debug("Host status failed for {}: {}", host, failure.message());
            result.resolve(offline(host_id));
        });
}

// Whether the client of this process is connected to one of the entry's
// addresses, as the user it would log in as.
bool client_connected_to(const StoredHost& host, const std::vector<std::string>& addresses)
{
    // Without a live connection, no entry can match.
    const auto info = client().connection_info();
    if (!info) return false;
    return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
        // An entry with no user on a loopback address is matched as the local-client account, the
        // same name local_client_substitution would log in with.
        const bool local_default = host.username.empty() && is_localhost(address);
        const std::string username = local_default ? std::string(LOCALCLIENT_USERNAME) : host.username;
        // Address, port and user must all equal the live connection.
        return ConnectionInfo{address, host.port, username} == *info;
    });
}

void probe_addresses(const StoredHost& host, const std::vector<std::string>& addresses, Pending<HostStatus> result)
{
    // Not this process's connection: a separate client is used, so the status check never goes
    // through the user's connection.
    if (!client_connected_to(host, addresses)) return probe_online(host, std::move(result));
    // Already connected: daemon.info over the existing session gives the version and the connected
    // status.
    client()
        .call("daemon.info")
        .add_callbacks(
            [host_id = host.host_id, result](const Value& version) mutable {
                logger().debug("Client connected, query info: {}", version.str());
                result.resolve(HostStatus{host_id, std::string(HOST_CONNECTED), version.str()});
            },
            [host_id = host.host_id, result](const Failure& failure) mutable {
                logger().debug("Host status failed for the connected daemon: {}", failure.message());
                result.resolve(offline(host_id));
            });
}

}  // namespace

bool is_localhost(std::string_view host)
{
    // Plain string match against LOCALHOST with no resolution, so another name that resolves to a
    // loopback address does not count.
    return std::find(LOCALHOST.begin(), LOCALHOST.end(), host) != LOCALHOST.end();
}

Pending<std::vector<std::string>> resolve_host(const std::string& host)
{
    Pending<std::vector<std::string>> result;
    // Captured by its own handler, so the resolver lives until the handler has run.
    auto resolver = std::make_shared<tcp::resolver>(Loop::current().io());
    // No address_configured flag: a machine whose only interface is the
    // loopback still resolves its own names.
    resolver->async_resolve(
        host, "", tcp::resolver::flags(),
        [resolver, result](const boost::system::error_code& ec, const tcp::resolver::results_type& found) mutable {
            // Any resolver error rejects with its message.
            if (ec) return result.reject(Failure(std::runtime_error(ec.message())));
            std::vector<std::string> addresses;
            // Removes repeated addresses and keeps the order in which they were first found.
            for (const auto& entry : found) {
                std::string address = entry.endpoint().address().to_string();
                if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                    addresses.push_back(std::move(address));
            }
            result.resolve(std::move(addresses));
        });
    return result;
}

Pending<void> validate_host_info(const std::string& host, const Value& port, const HostResolver& resolver)
{
    // A failure to resolve becomes invalid_argument prefixed by the host. The port is checked only
    // after the name resolved, so a bad name is reported before a bad port.
    return start_resolving(resolver, host)
        .on_error([host](const Failure& failure) -> std::vector<std::string> {
            throw std::invalid_argument(fmt::format("Host {}: {}", host, failure.message()));
        })
        .then([port](const std::vector<std::string>&) { check_port(port); });
}

void migrate_hostlist(std::string_view old_filename, std::string_view new_filename)
{
    const fs::path old_file = get_config_dir(old_filename);
    std::error_code ec;
    // With no old file, or when its existence cannot be checked, there is nothing to migrate.
    if (!fs::exists(old_file, ec)) return;
    logger().info("Migrating old hostlist: {}", old_file.string());
    {
        // Written by a Config of the new name, so that the file is private
        // from the moment it holds the passwords.
        Config target{std::string(new_filename), {}, get_config_dir()};
        // Cleared before the old file is loaded into it.
        target.config() = Map{};
        target.load(old_file);
        target.save();
    }
    try {
        // The old file is set aside as .old rather than deleted. A failed rename is only logged,
        // because the new file is already saved.
        fs::rename(old_file, fs::path(old_file.string() + ".old"));
    } catch (...) {
        logger().error("Unable to set aside the old hostlist {}: {}", old_file.string(), Failure::current().describe());
    }
    // A leftover .bak of the old file is removed; any error is ignored through ec.
    fs::remove(fs::path(old_file.string() + ".bak"), ec);
}

Map migrate_config_2_to_3(const Map& data)
{
    const auto local = get_localhost_auth();
    // Without a local auth entry there is nothing to fill in, and the data is returned unchanged.
    if (!local) return data;
    const Value* hosts = data.find(Value(HOSTS_KEY));
    if (!hosts || !hosts->is_list()) return data;
    List converted;
    for (const Value& entry : hosts->as_list()) {
        auto host = parse_entry(entry);
        // Only valid local entries without a user get the local account: for example, an entry
        // with host localhost, port p and empty credentials becomes the same entry with the auth
        // file's user name and password. Every other entry is copied unchanged.
        if (host && is_localhost(host->host) && host->username.empty()) {
            host->username = local->username;
            host->password = local->password;
            converted.push_back(host->to_value());
        } else {
            converted.push_back(entry);
        }
    }
    Map out = data;
    out.set(Value(HOSTS_KEY), Value(std::move(converted)));
    return out;
}

Value mask_hosts_password(const Value& hosts)
{
    // Values that are not lists, and entries that are not lists or are empty, pass through
    // unchanged.
    if (!hosts.is_list()) return hosts;
    List masked;
    for (const Value& entry : hosts.as_list()) {
        if (!entry.is_list() || entry.as_list().empty()) {
            masked.push_back(entry);
            continue;
        }
        List items = entry.as_list();
        // The last item is replaced; in an entry of the stored layout, that is the password.
        items.back() = Value(PASSWORD_MASK);
        masked.push_back(Value(std::move(items)));
    }
    return masked;
}

Map default_hostlist()
{
    const Credentials local = local_account_or_none();
    // One entry for the default host and port, with the local account or empty credentials.
    const StoredHost host{new_host_id(), std::string(DEFAULT_HOST), DEFAULT_PORT, local.username, local.password};
    return Map{{Value(HOSTS_KEY), Value(List{host.to_value()})}};
}

// ----- HostList ---------------------------------------------------------------

struct HostList::State {
    // default_hostlist() is evaluated on every open, whether or not the file already holds a list.
    explicit State(HostResolver r)
        : resolver(std::move(r)),
          config(std::string(HOSTLIST_FILENAME), default_hostlist(), get_config_dir(), HOSTLIST_FILE_VERSION,
                 Config::LogMasks{{std::string(HOSTS_KEY), mask_hosts_password}})
    {
    }

    List hosts() const
    {
        // A missing or non-list hosts value reads as an empty list.
        const Value value = config.get(HOSTS_KEY);
        return value.is_list() ? value.as_list() : List{};
    }

    std::optional<std::size_t> index_of(const List& hosts, const std::string& host_id) const
    {
        // The first valid entry with the id wins; invalid entries never match.
        for (std::size_t i = 0; i < hosts.size(); ++i)
            if (const auto host = parse_entry(hosts[i]); host && host->host_id == host_id) return i;
        return std::nullopt;
    }

    std::optional<StoredHost> find(const std::string& host_id) const
    {
        const List list = hosts();
        const auto index = index_of(list, host_id);
        return index ? parse_entry(list[*index]) : std::nullopt;
    }

    // Two entries clash when host, port and user name match; passwords are not compared. The
    // candidate's own id is excluded, so updating an entry without changes passes.
    void check_duplicate(const List& list, const StoredHost& candidate) const
    {
        for (const Value& entry : list) {
            const auto host = parse_entry(entry);
            if (host && host->host_id != candidate.host_id && host->host == candidate.host &&
                host->port == candidate.port && host->username == candidate.username)
                throw std::invalid_argument("Host details already in hostlist");
        }
    }

    // Every change is written to disk at once.
    void store(List list)
    {
        config.set_item(HOSTS_KEY, Value(std::move(list)));
        config.save();
    }

    HostResolver resolver;
    Config config;
};

namespace {

std::shared_ptr<HostList::State> open_state(HostResolver resolver)
{
    // Runs before the Config is opened, so the file it writes is the one the Config loads.
    migrate_hostlist(OLD_HOSTLIST_FILENAME, HOSTLIST_FILENAME);
    auto state = std::make_shared<HostList::State>(std::move(resolver));
    // Converts files of versions 1 and 2 to HOSTLIST_FILE_VERSION, then saves, so the converted
    // form is on disk.
    state->config.run_converter({1, 2}, HOSTLIST_FILE_VERSION, migrate_config_2_to_3);
    state->config.save();
    return state;
}

// The state of a list still open; a change finishing after the list was
// closed has nowhere to go.
std::shared_ptr<HostList::State> still_open(const std::weak_ptr<HostList::State>& weak)
{
    auto state = weak.lock();
    // Fails the change whose answer came after the HostList was destroyed, rather than writing to
    // freed state.
    if (!state) throw std::runtime_error("The host list was closed");
    return state;
}

}  // namespace

HostList::HostList() : HostList(resolve_host) {}

HostList::HostList(HostResolver resolver) : state_(open_state(std::move(resolver))) {}

HostList::~HostList() = default;

Config& HostList::config()
{
    return state_->config;
}

const Config& HostList::config() const
{
    return state_->config;
}

Pending<std::string> HostList::add_host(const std::string& host, const Value& port, const std::string& username,
                                        const std::string& password)
{
    // Substitution runs before validation, on the values the caller gave.
    const Credentials credentials = local_client_substitution(host, {username, password});
    return validate_host_info(host, port, state_->resolver)
        .then([weak = std::weak_ptr<State>(state_), host, port, credentials] {
            // Held only for this step; the weak pointer in the capture keeps a pending resolution
            // from extending the list's life.
            const auto state = still_open(weak);
            // check_port has accepted the port by now, so the cast keeps its value.
            const StoredHost entry{new_host_id(), host, static_cast<int>(port.as_int()), credentials.username,
                                   credentials.password};
            List list = state->hosts();
            // Checked against the list as it is after resolution, so an entry added meanwhile is
            // seen.
            state->check_duplicate(list, entry);
            list.push_back(entry.to_value());
            state->store(std::move(list));
            return entry.host_id;
        });
}

Pending<bool> HostList::update_host(const std::string& host_id, const std::string& host, const Value& port,
                                    const std::string& username, const std::string& password)
{
    // An unknown id answers false at once, without resolving.
    if (!state_->find(host_id)) return Pending<bool>::ready(false);
    return validate_host_info(host, port, state_->resolver)
        .then([weak = std::weak_ptr<State>(state_), host_id, host, port, username, password] {
            const auto state = still_open(weak);
            List list = state->hosts();
            // The entry may have gone while the name was being resolved.
            const auto index = state->index_of(list, host_id);
            // The id was removed during resolution: false, and nothing is stored.
            if (!index) return false;
            // The check runs on the details as they will be stored: a local
            // entry given without credentials is the same entry as one
            // holding the local account.
            const Credentials credentials = local_client_substitution(host, {username, password});
            const StoredHost entry{host_id, host, static_cast<int>(port.as_int()), credentials.username,
                                   credentials.password};
            state->check_duplicate(list, entry);
            list[*index] = entry.to_value();
            state->store(std::move(list));
            return true;
        });
}

bool HostList::remove_host(const std::string& host_id)
{
    List list = state_->hosts();
    const auto index = state_->index_of(list, host_id);
    if (!index) return false;
    // The other entries keep their order.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*index));
    state_->store(std::move(list));
    return true;
}

std::optional<HostInfo> HostList::get_host_info(const std::string& host_id) const
{
    const auto host = state_->find(host_id);
    return host ? std::optional<HostInfo>(host->info()) : std::nullopt;
}

std::vector<HostInfo> HostList::get_hosts_info() const
{
    std::vector<HostInfo> out;
    for (const Value& entry : state_->hosts())
        if (const auto host = parse_entry(entry)) out.push_back(host->info());
    return out;
}

Pending<HostStatus> HostList::get_host_status(const std::string& host_id) const
{
    const auto host = state_->find(host_id);
    if (!host) {
        logger().warning("Problem getting host_id info from hostlist");
        // An unknown id is reported offline rather than as a failure.
        return Pending<HostStatus>::ready(offline(host_id));
    }
    Pending<HostStatus> result;
    // Resolves first, so the connected client can be compared by address, and a name that cannot
    // be resolved is reported offline.
    start_resolving(state_->resolver, host->host)
        .add_callbacks([host = *host, result](
                           const std::vector<std::string>& addresses) { probe_addresses(host, addresses, result); },
                       [host = host->host, host_id, result](const Failure& failure) mutable {
                           logger().warning("Unable to resolve host {} to IP: {}", host, failure.message());
                           result.resolve(offline(host_id));
                       });
    return result;
}

Pending<std::string> HostList::add_default_host()
{
    const Credentials local = local_account_or_none();
    // Goes through add_host, so a second default entry with the same host, port and user is
    // rejected as a duplicate.
    return add_host(std::string(DEFAULT_HOST), DEFAULT_PORT, local.username, local.password);
}

Pending<Value> HostList::connect_host(const std::string& host_id) const
{
    const auto host = state_->find(host_id);
    // An unknown id fails the connection instead of throwing.
    if (!host) return Pending<Value>::failed(Failure(std::invalid_argument("Bad host id")));
    // Connects the process's shared client with the stored credentials, password included.
    return client().connect(host->host, host->port, host->username, host->password);
}

}  // namespace ostrel::ui
