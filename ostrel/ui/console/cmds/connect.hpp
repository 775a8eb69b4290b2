// What the connect command makes of its host text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::console {

struct HostPort {
    std::string host;
    int port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host:port"; a text that does not split at ":" into exactly two parts is
// the host as a whole, and a missing or non-numeric port is the daemon's
// default port.
HostPort split_host_port(std::string_view text);

}  // namespace ostrel::console
