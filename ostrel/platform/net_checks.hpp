// Checks of the address and interface texts that users put into the
// listen and outgoing-interface settings.
#pragma once

#include <string>

namespace ostrel {

// Whether the system's text-to-address conversion accepts the text for
// that family.
bool is_ipv4(const std::string& text);
bool is_ipv6(const std::string& text);
bool is_ip(const std::string& text);

// Whether the system knows a network interface of that name ("lo", "eth0").
bool is_interface_name(const std::string& name);

// An address or an interface name.
bool is_interface(const std::string& text);

}  // namespace ostrel
