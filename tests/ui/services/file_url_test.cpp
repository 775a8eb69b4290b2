/*
 * Runs a table of texts through file_url_path. A file URL whose host is empty or localhost yields
 * its path, with the scheme matched in any case, percent escapes decoded, and query and fragment
 * dropped. Malformed escapes are kept as written. Other hosts, schemes and plain paths yield no
 * path.
 */
#include "ostrel/ui/services/file_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::ui {
namespace {

TEST(FileURL, NamesLocalPaths)
{
    struct Case {
        std::string text;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///tmp/a.torrent", "/tmp/a.torrent"},
        {"FILE:///tmp/a%20b%2Fc.torrent", "/tmp/a b/c.torrent"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"file:/tmp/x?query#frag", "/tmp/x"},
        {"file:///tmp/100%", "/tmp/100%"},
        {"file:///tmp/%zz%4", "/tmp/%zz%4"},
        {"file://elsewhere/tmp/x", std::nullopt},
        {"/tmp/file:x", std::nullopt},
        {"http://host/x.torrent", std::nullopt},
        {"file", std::nullopt},
        {"file:/plain", "/plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_url_path(c.text), c.path) << c.text;
}

}  // namespace
}  // namespace ostrel::ui
