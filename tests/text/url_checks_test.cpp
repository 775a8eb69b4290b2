#include "ostrel/text/url_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(UrlChecks, IsUrl)
{
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"http://example.com/a.torrent", true},
        {"https://example.com", true},
        {"ftp://host/file", true},
        {"udp://tracker:6969/announce", true},
        {"file:///tmp/a.torrent", false},
        {"magnet:?xt=urn:btih:abc", false},
        {"httpx://host", false},
        {"HTTP://host", false},
        // No "://" at all: there is no scheme to check.
        {"http", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_url(c.text), c.expected) << c.text;
    }
}

TEST(UrlChecks, IsInfohash)
{
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"c12fe1c06bba254a9dc9f519b335aa7c1367a88a", true},  {"C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", true},
        {"c12fe1c06bba254a9dc9f519b335aa7c1367a88g", false}, {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", false},
        {"c12fe1c06bba254a9dc9f519b335aa7c1367a88", false},  {"c12fe1c06bba254a9dc9f519b335aa7c1367a88a0", false},
        {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", false},         {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_infohash(c.text), c.expected) << c.text;
    }
}

TEST(UrlChecks, IsMagnet)
{
    EXPECT_TRUE(is_magnet("magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a"));
    EXPECT_TRUE(is_magnet("magnet:?dn=x&xt=urn:btih:anything"));
    EXPECT_FALSE(is_magnet("magnet:?dn=x"));
    EXPECT_FALSE(is_magnet("magnet:?xt=urn:btmh:1220abcd"));
    EXPECT_FALSE(is_magnet(" magnet:?xt=urn:btih:abc"));
    EXPECT_FALSE(is_magnet("http://x/?magnet:?xt=urn:btih:abc"));
}

TEST(UrlChecks, AnchorifyUrls)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"no links here", "no links here"},
        {"see http://a.b/c here", "see <a href=\"http://a.b/c\">http://a.b/c</a> here"},
        {"https://a\nudp://t:1 ftps://f ftp://g udps://u",
         "<a href=\"https://a\">https://a</a>\n<a href=\"udp://t:1\">udp://t:1</a> "
         "<a href=\"ftps://f\">ftps://f</a> <a href=\"ftp://g\">ftp://g</a> <a href=\"udps://u\">udps://u</a>"},
        // The address may start inside a word.
        {"xhttps://a", "x<a href=\"https://a\">https://a</a>"},
        // Nothing after the scheme, or an unknown scheme: no link.
        {"http:// x", "http:// x"},
        {"http://", "http://"},
        {"gopher://x file://y", "gopher://x file://y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(anchorify_urls(c.text), c.expected) << c.text;
    }
}

TEST(UrlChecks, AnchorifyEscapesTextAndAddresses)
{
    EXPECT_EQ(anchorify_urls("<b>Tom & 'Jerry'</b>"), "&lt;b&gt;Tom &amp; &#39;Jerry&#39;&lt;/b&gt;");
    // A quote in the address must not end the attribute.
    EXPECT_EQ(anchorify_urls("http://a/?x=1&y=\"2\"><script>"),
              "<a href=\"http://a/?x=1&amp;y=&quot;2&quot;&gt;&lt;script&gt;\">"
              "http://a/?x=1&amp;y=&quot;2&quot;&gt;&lt;script&gt;</a>");
}

TEST(UrlChecks, AnchorifyHandlesLongAddresses)
{
    const std::string url = "http://" + std::string(1 << 20, 'a');
    const std::string out = anchorify_urls(url + " end");
    EXPECT_EQ(out, "<a href=\"" + url + "\">" + url + "</a> end");
}

TEST(UrlChecks, UrlForLogKeepsNoCredentialsQueryOrFragment)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://tracker.example/dl/1.torrent?passkey=abc", "https://tracker.example/dl/1.torrent"},
        {"http://user:pw@host:8080/a.torrent", "http://host:8080/a.torrent"},
        {"http://user:p?w#x@host/a?k=v#f", "http://host/a"},
        {"http://host/a@b.torrent", "http://host/a@b.torrent"},
        {"http://host#frag", "http://host"},
        {"host/x?y", "host/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace ostrel
