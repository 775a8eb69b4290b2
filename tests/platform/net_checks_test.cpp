/*
 * Table tests for the textual address checks and the interface checks. is_ipv4 and is_ipv6 must
 * accept only the exact text of an address, and is_ip must accept exactly what either accepts.
 * Interface names are checked against the interfaces this system has. is_interface accepts an
 * address or such a name.
 */
#include "ostrel/platform/net_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(NetChecks, AddressFamilies)
{
    struct Case {
        std::string text;
        bool v4;
        bool v6;
    };
    // Rejected: octets above 255, too few or too many parts, leading space, brackets, extra colons
    // and names. The two cases with \0 are built with an explicit length, so the text after the
    // NUL byte is part of the input and must make it fail.
    const Case cases[] = {
        {"127.0.0.1", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.0.0.1", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {" 1.2.3.4", false, false},
        {"::1", false, true},
        {"::", false, true},
        {"fe80::1", false, true},
        {"2001:db8::8a2e:370:7334", false, true},
        {"::ffff:192.0.2.1", false, true},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"2001:db8:::1", false, false},
        {"[::1]", false, false},
        {"", false, false},
        {"localhost", false, false},
        {std::string("1.2.3.4\0junk", 12), false, false},
        {std::string("::1\0junk", 8), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ipv4(c.text), c.v4) << c.text;
        EXPECT_EQ(is_ipv6(c.text), c.v6) << c.text;
        EXPECT_EQ(is_ip(c.text), c.v4 || c.v6) << c.text;
    }
}

// "lo" is taken to exist on the test machine; a name with an embedded NUL byte fails even though
// "lo" precedes it.
TEST(NetChecks, InterfaceNames)
{
    EXPECT_TRUE(is_interface_name("lo"));
    EXPECT_FALSE(is_interface_name("ostrel-nope0"));
    EXPECT_FALSE(is_interface_name(""));
    EXPECT_FALSE(is_interface_name(std::string("lo\0x", 4)));
}

TEST(NetChecks, InterfaceIsAnAddressOrAName)
{
    EXPECT_TRUE(is_interface("lo"));
    EXPECT_TRUE(is_interface("10.0.0.1"));
    EXPECT_TRUE(is_interface("fe80::1"));
    EXPECT_FALSE(is_interface("ostrel-nope0"));
    EXPECT_FALSE(is_interface("10.0.0.256"));
}

}  // namespace
}  // namespace ostrel
