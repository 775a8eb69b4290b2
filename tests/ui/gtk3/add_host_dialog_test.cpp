/*
 * Checks parse_pasted_host on pasted connection texts: lowercased host, optional port, user and
 * password, an IPv6 host without brackets and a scheme prefix dropped. An out-of-range port drops
 * only the port; an empty host or text that is no network location gives no result.
 */
#include "ostrel/ui/gtk3/add_host_dialog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace ostrel::gtkui {
namespace {

TEST(ParsePastedHost, ReadsTheNetworkLocation)
{
    struct Case {
        std::string_view text;
        std::optional<PastedHost> expected;
    };
    // The password is everything after the user's first colon, so "a:b:c" gives user a and
    // password b:c.
    const Case cases[] = {
        {"user:pw@Host:80", PastedHost{"host", 80, "user", "pw"}},
        {"user@host", PastedHost{"host", std::nullopt, "user", std::nullopt}},
        {"a:b:c@host:1", PastedHost{"host", 1, "a", "b:c"}},
        {"ostrel://[FE80::1]:7", PastedHost{"fe80::1", 7, std::nullopt, std::nullopt}},
        {"host:99999", PastedHost{"host", std::nullopt, std::nullopt, std::nullopt}},
        {"user@:80", std::nullopt},
        {"//", std::nullopt},
        {"not a scheme//host", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_pasted_host(c.text), c.expected);
    }
}

}  // namespace
}  // namespace ostrel::gtkui
