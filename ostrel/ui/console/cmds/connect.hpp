// What the connect command makes of its host text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::console {

struct HostPort {
    std::string host;
    int port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host:port"; a text that does not split at ":" into exactly two parts is
// the host as a whole (an IPv6 address), and a missing port is the daemon's
// default port. Throws std::invalid_argument for a port that is not a
// number from 1 to 65535.
HostPort split_host_port(std::string_view text);

// What a password typed into a kept or shown command line becomes.
inline constexpr std::string_view PASSWORD_MASK = "********";

struct ByteSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// Where the password of each `connect` command of a command line lies:
// from the command's fourth word to the end of its last word, commands
// being separated by ";" outside quotes. Quotes and backslashes are read as
// the command parser reads them, except that an unclosed quote runs to the
// end of the line instead of being refused: a line the parser would refuse
// still keeps its password hidden.
std::vector<ByteSpan> connect_password_spans(std::string_view line);

// The line with each such password replaced by PASSWORD_MASK; any other
// text unchanged.
std::string mask_connect_passwords(std::string_view line);

}  // namespace ostrel::console
