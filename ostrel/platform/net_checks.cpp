#include "ostrel/platform/net_checks.hpp"

#include <arpa/inet.h>
#include <net/if.h>

namespace ostrel {

namespace {

// Text with an embedded NUL is refused: the system would see only the part
// before it.
bool has_nul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

bool converts(int family, const std::string& text)
{
    if (has_nul(text)) return false;
    unsigned char address[sizeof(struct in6_addr)];
    return ::inet_pton(family, text.c_str(), address) == 1;
}

}  // namespace

bool is_ipv4(const std::string& text)
{
    return converts(AF_INET, text);
}

bool is_ipv6(const std::string& text)
{
    return converts(AF_INET6, text);
}

bool is_ip(const std::string& text)
{
    return is_ipv4(text) || is_ipv6(text);
}

bool is_interface_name(const std::string& name)
{
    if (has_nul(name)) return false;
    return ::if_nametoindex(name.c_str()) != 0;
}

bool is_interface(const std::string& text)
{
    return is_ip(text) || is_interface_name(text);
}

}  // namespace ostrel
