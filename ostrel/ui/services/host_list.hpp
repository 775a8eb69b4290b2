// The user's list of known daemons, `hostlist.conf`, shared by every
// interface: entries added, changed, removed and listed, the local client
// account filled in for local entries, a daemon's reachability probed, and
// the client connected to an entry.
//
// An entry is stored as [host id, host name, port, user name, password]; the
// password is kept in clear, so the file is private from its creation and
// every log line shows the passwords masked. Nothing here hands a password
// back out, except to `connect`.
//
// Host names are resolved without blocking the loop, so the operations that
// check a name (add, update, probe) answer pending results. Loop thread
// only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/local_auth.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = DEFAULT_DAEMON_PORT;
// The names taken for this machine.
inline constexpr std::array<std::string_view, 3> LOCALHOST = {"127.0.0.1", "localhost", "::1"};

inline constexpr std::string_view HOSTLIST_FILENAME = "hostlist.conf";
// The name the list had before the current layout.
inline constexpr std::string_view OLD_HOSTLIST_FILENAME = "hostlist.conf.1.2";
inline constexpr std::int64_t HOSTLIST_FILE_VERSION = 3;

// The three answers of the status probe.
inline constexpr std::string_view HOST_ONLINE = "Online";
inline constexpr std::string_view HOST_CONNECTED = "Connected";
inline constexpr std::string_view HOST_OFFLINE = "Offline";

bool is_localhost(std::string_view host);

// An entry without its password.
struct HostInfo {
    std::string host_id;
    std::string host;
    int port = 0;
    std::string username;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct HostStatus {
    std::string host_id;
    std::string status;
    // The daemon's version text; "" when offline.
    std::string version;
    friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// The distinct addresses a host name stands for, as text, in the order the
// resolver gave them. Fails with the resolver's reason as the message.
using HostResolver = std::function<Pending<std::vector<std::string>>(const std::string& host)>;

// The system's resolver, queried off the loop thread.
Pending<std::vector<std::string>> resolve_host(const std::string& host);

// Fails with std::invalid_argument "Host <host>: <reason>" when the name does
// not resolve, then "Invalid port. Must be an integer" when the port is not
// a whole number (text is refused, even of digits), then "Invalid port.
// Must be between 0-65535".
Pending<void> validate_host_info(const std::string& host, const Value& port,
                                 const HostResolver& resolver = resolve_host);

// Moves the configuration directory's `old_filename` to `new_filename`
// (replacing it, keeping the old file's version), then sets the old file
// aside as "<old>.old" and deletes "<old>.bak". Nothing happens without
// the old file.
void migrate_hostlist(std::string_view old_filename, std::string_view new_filename);

// Versions 1 and 2 to 3: local entries without a user name get the local
// client account (entries are left alone when there is none).
Map migrate_config_2_to_3(const Map& data);

// The `hosts` list with every entry's last item (the password) masked.
Value mask_hosts_password(const Value& hosts);

// {"hosts": [the DEFAULT_HOST entry with the local client account]}.
Map default_hostlist();

class HostList {
public:
    // Opens `hostlist.conf` of the configuration directory, moving an old
    // list over first and bringing an older layout up to date.
    HostList();
    explicit HostList(HostResolver resolver);
    ~HostList();
    HostList(const HostList&) = delete;
    HostList& operator=(const HostList&) = delete;

    // The open file; its `hosts` list may be read directly.
    Config& config();
    const Config& config() const;

    // The new host id. Fails with std::invalid_argument when the details are
    // invalid or name an entry already in the list ("Host details already
    // in hostlist").
    Pending<std::string> add_host(const std::string& host, const Value& port, const std::string& username,
                                  const std::string& password);
    // True once the entry was replaced and saved; false for an unknown id.
    // Fails as add_host does; the entry itself is not its own duplicate.
    Pending<bool> update_host(const std::string& host_id, const std::string& host, const Value& port,
                              const std::string& username, const std::string& password);
    // False, touching nothing, for an unknown id.
    bool remove_host(const std::string& host_id);
    std::optional<HostInfo> get_host_info(const std::string& host_id) const;
    // Every entry in file order.
    std::vector<HostInfo> get_hosts_info() const;
    // Never fails: whatever goes wrong reads "Offline". Logs in nowhere.
    Pending<HostStatus> get_host_status(const std::string& host_id) const;
    // DEFAULT_HOST, DEFAULT_PORT with the local client account.
    Pending<std::string> add_default_host();
    // The client's connect with the entry's details; fails with "Bad host
    // id" for an unknown id.
    Pending<Value> connect_host(const std::string& host_id) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::ui
