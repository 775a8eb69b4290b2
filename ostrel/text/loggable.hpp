// Outside text (a request path, a header) as it may appear in a log line:
// one line, printable ASCII, bounded in length, so a client can neither
// forge log lines nor flood the log.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

inline std::string loggable(std::string_view text, std::size_t limit = 120)
{
    std::string out;
    for (const char c : text.substr(0, limit)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace ostrel
