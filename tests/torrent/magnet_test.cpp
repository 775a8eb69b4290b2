/*
 * Tests the magnet link reader and writer. get_magnet_info turns a URI into a Map of name,
 * info_hash, files_tree and trackers (tracker to tier), or an empty Map when no usable btih hash
 * is found. create_magnet_uri builds a URI from a hex hash, an optional name and trackers given as
 * a tiered Map or a plain list. The tests pin name decoding, tier numbering, hash refusals and
 * round trips, then compare both directions with libtorrent's parse_magnet_uri and
 * make_magnet_uri.
 */
#include "ostrel/torrent/magnet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/wire/constants.hpp"

namespace ostrel {
namespace {

// The same hash in lower-case hex, upper-case hex and Base32; the cases below expect every form to
// come back as the lower-case hex HASH, and creation to write the Base32 form.
const std::string HASH = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
const std::string HASH_UPPER = "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A";
const std::string HASH_BASE32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";
const std::string PREFIX = "magnet:?xt=urn:btih:";

using Trackers = std::vector<std::pair<std::string, std::int64_t>>;

// The trackers in the map's order, which is the order of first appearance.
Trackers trackers_of(const Map& info)
{
    Trackers out;
    for (const auto& [tracker, tier] : info.at("trackers").as_map())
        out.emplace_back(tracker.as_string(), tier.as_int());
    return out;
}

TEST(Magnet, InfoHasExactlyTheDocumentedKeys)
{
    const Map info = get_magnet_info(PREFIX + HASH + "&dn=n&tr=http://a");
    // Comparing whole maps proves there are no extra keys; files_tree is an empty string, since a
    // magnet carries no file list.
    const Map expected{{"name", "n"}, {"info_hash", HASH}, {"files_tree", ""}, {"trackers", Map{{"http://a", 0}}}};
    EXPECT_EQ(info, expected);
}

TEST(Magnet, GetMagnetInfo)
{
    // Upper-case hex and Base32 hashes come back as lower-case hex. A missing or empty dn falls
    // back to the hash as the name. '+' becomes a blank, valid %XX escapes decode, and broken ones
    // like %zz or a trailing %4 stay as typed. A lone %FF becomes U+FFFD. Plain tr parameters get
    // tiers 0, 1, ... by position, while tr.N takes N.
    const struct {
        std::string uri;
        std::string name;
        Trackers trackers;
    } cases[] = {
        {PREFIX + HASH_UPPER, HASH, {}},
        {PREFIX + HASH_BASE32 + "&dn=x", "x", {}},
        {"magnet:?dn=x&" + PREFIX.substr(8) + "yex6dqdlxisuvhoj6um3gnnkpqjwpkek", "x", {}},
        {PREFIX + HASH + "&dn=a+b%20c%C3%A9%2B%zz%4", "a b c\xC3\xA9+%zz%4", {}},
        {PREFIX + HASH + "&dn=%FF", "\xEF\xBF\xBD", {}},
        {PREFIX + HASH + "&dn=", HASH, {}},
        {PREFIX + HASH + "&tr=udp%3A%2F%2Fa&tr=http://b", HASH, {{"udp://a", 0}, {"http://b", 1}}},
        {PREFIX + HASH + "&tr.2=http%3A%2F%2Fa&tr.0=http://b", HASH, {{"http://a", 2}, {"http://b", 0}}},
        // Only the text up to a blank is the tracker.
        {PREFIX + HASH + "&tr.1=http://a b", HASH, {{"http://a", 1}}},
        {PREFIX + HASH + "&tr.x=http://a&tr.=http://b&tr.1=&tr.-1=http://c&tr.99999999999999999999=http://d&tr.3e=f",
         HASH,
         {}},
        // A later parameter for the same tracker sets its tier.
        {PREFIX + HASH + "&tr=http://a&tr=http://b&tr.7=http://a", HASH, {{"http://a", 7}, {"http://b", 1}}},
        // Plain trackers keep their own count around explicit tiers.
        {PREFIX + HASH + "&tr=a&tr.5=b&tr=c", HASH, {{"a", 0}, {"b", 5}, {"c", 1}}},
        // An empty tracker is none, but it still counts for the tiers.
        {PREFIX + HASH + "&tr=&tr=a", HASH, {{"a", 1}}},
        // Parameters after a broken hash are not looked at.
        {PREFIX + HASH + "&xt=urn:btih:bad&dn=x&tr=http://a", HASH, {}},
        {"magnet:?dn=x&xt=urn:btih:" + HASH + "&xt=urn:btmh:1220ab", "x", {}},
    };
    // The dropped cases: tr.x, tr., tr.-1, a tier too large for an integer, tr.3e and tr.1 with an
    // empty value all give no tracker, so that case yields an empty trackers map.
    for (const auto& c : cases) {
        const Map info = get_magnet_info(c.uri);
        // ASSERT rather than EXPECT, because info.at would throw on the empty map returned for an
        // unparsed URI.
        ASSERT_FALSE(info.empty()) << c.uri;
        EXPECT_EQ(info.at("info_hash"), HASH) << c.uri;
        EXPECT_EQ(info.at("name"), c.name) << c.uri;
        EXPECT_EQ(info.at("files_tree"), "") << c.uri;
        EXPECT_EQ(trackers_of(info), c.trackers) << c.uri;
    }
}

TEST(Magnet, NoUsableHashGivesEmptyMap)
{
    // Each of these must yield an empty map. The scheme is matched case-sensitively, a btmh hash
    // alone is not used, and a btih hash must be 40 hex digits or 32 Base32 letters decoding to 20
    // bytes. The last case shows that a broken first xt ends the search before a good second one.
    const std::string cases[] = {
        "",
        "http://example.com/a.torrent",
        "MAGNET:?xt=urn:btih:" + HASH,
        "magnet:?dn=x&tr=http://a",
        "magnet:?xt=urn:btmh:1220" + HASH + HASH.substr(0, 24),
        PREFIX + std::string(32, '1'),
        PREFIX + HASH_BASE32.substr(1),
        // Valid Base32 of 32 characters whose padding leaves 19, 18 or 16
        // bytes: too short for an info-hash.
        PREFIX + HASH_BASE32.substr(0, 31) + "=",
        PREFIX + HASH_BASE32.substr(0, 29) + "===",
        PREFIX + HASH_BASE32.substr(0, 26) + "======",
        PREFIX + HASH + "0",
        // Forty characters, but not hexadecimal.
        PREFIX + std::string(40, 'g'),
        PREFIX + "zz&" + PREFIX.substr(8) + HASH,
    };
    for (const auto& uri : cases) {
        EXPECT_TRUE(get_magnet_info(uri).empty()) << uri;
    }
}

// The parser matches tiered trackers by hand; it must agree with the
// published pattern.
TEST(Magnet, TieredTrackersFollowTheTierPattern)
{
    // Group 1 of TR_TIER_REGEX is read as the tier and group 2 as the tracker. Where the pattern
    // finds a match the parser must return exactly that one pair, and where it does not, no
    // tracker at all.
    const std::regex pattern{std::string(TR_TIER_REGEX)};
    const std::string params[] = {
        "tr.1=http://a", "tr.12=udp://b c", "tr.007=z", "tr.=x", "tr.a=x", "tr.1=", "tr.1= x", "tr.1x=y", "tr.1==",
    };
    for (const auto& param : params) {
        std::smatch match;
        Trackers expected;
        // regex_search rather than regex_match, so the pattern's own anchors decide what happens
        // with a blank, a second '=' or trailing text.
        if (std::regex_search(param, match, pattern)) expected.emplace_back(match[2], std::stoll(match[1]));
        EXPECT_EQ(trackers_of(get_magnet_info(PREFIX + HASH + "&" + param)), expected) << param;
    }
}

TEST(Magnet, CreateMagnetUri)
{
    const std::string base = PREFIX + HASH_BASE32;
    // With no name and no trackers the URI is just the prefix and the Base32 form of the hash; an
    // empty name adds no dn at all.
    EXPECT_EQ(create_magnet_uri(HASH), base);
    EXPECT_EQ(create_magnet_uri(HASH_UPPER, ""), base);
    // Names are percent-encoded except for A-Z, a-z, 0-9 and -._~, so an embedded &tr= stays part
    // of the name instead of becoming a separate parameter.
    EXPECT_EQ(create_magnet_uri(HASH, "a b&tr=http://evil/\xC3\xA9"),
              base + "&dn=a%20b%26tr%3Dhttp%3A%2F%2Fevil%2F%C3%A9");
    EXPECT_EQ(create_magnet_uri(HASH, "Az09-._~"), base + "&dn=Az09-._~");
    // A tiered Map writes tr.N parameters ordered by tier, with ties kept in the Map's order (x
    // before a). A vector writes plain tr parameters in its order, with each URL fully escaped.
    EXPECT_EQ(create_magnet_uri(HASH, "", Map{{"a", 1}, {"b", 0}}), base + "&tr.0=b&tr.1=a");
    EXPECT_EQ(create_magnet_uri(HASH, "", Map{{"x", 1}, {"a", 1}, {"b", 0}}), base + "&tr.0=b&tr.1=x&tr.1=a");
    EXPECT_EQ(create_magnet_uri(HASH, "n", std::vector<std::string>{"udp://t:1/announce", "http://b"}),
              base + "&dn=n&tr=udp%3A%2F%2Ft%3A1%2Fannounce&tr=http%3A%2F%2Fb");
}

TEST(Magnet, CreateRejectsAnyOtherInfoHash)
{
    // Only 40-digit hex is accepted here. Base32, non-hex, empty, 41-character and 39-character
    // inputs throw std::invalid_argument, with or without a name and trackers.
    const std::string cases[] = {HASH_BASE32, std::string(40, 'g'), "", HASH + "0", HASH.substr(1)};
    for (const auto& hash : cases) {
        EXPECT_THROW(create_magnet_uri(hash), std::invalid_argument) << hash;
        EXPECT_THROW(create_magnet_uri(hash, "n", std::vector<std::string>{"http://a"}), std::invalid_argument);
    }
}

TEST(Magnet, CreatedUrisParseBackUnchanged)
{
    const std::string names[] = {
        "plain", "a b", "a+b", "a&tr=http://evil", "x%41", "50% & more", "\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"};
    // The tracker URLs carry query separators, a blank and a percent escape, which must survive
    // escaping and decoding with their tiers intact.
    const Map tiers{{"udp://t:1/announce?a=1&b=2", 1}, {"http://b/x y", 0}, {"https://c/%41", 3}};
    for (const auto& name : names) {
        const Map info = get_magnet_info(create_magnet_uri(HASH, name, tiers));
        EXPECT_EQ(info.at("info_hash"), HASH) << name;
        EXPECT_EQ(info.at("name"), name);
        EXPECT_EQ(info.at("trackers"), tiers) << name;
    }
}

// ----- agreement with libtorrent ---------------------------------------------

struct Parsed {
    std::string info_hash;
    std::string name;
    std::vector<std::string> trackers;
    std::vector<int> tiers;
};

// Any parse error is recorded as a test failure. The v1 hash is streamed out as hex, so each field
// compares directly with get_magnet_info's.
Parsed parse_with_libtorrent(const std::string& uri)
{
    lt::error_code ec;
    const lt::add_torrent_params params = lt::parse_magnet_uri(uri, ec);
    EXPECT_FALSE(ec) << uri << ": " << ec.message();
    std::ostringstream hash;
    hash << params.info_hashes.v1;
    return {hash.str(), params.name, params.trackers, params.tracker_tiers};
}

Parsed parse_with_ostrel(const std::string& uri)
{
    const Map info = get_magnet_info(uri);
    // Tiers are narrowed to int to match the type of libtorrent's tracker_tiers.
    Parsed out{info.at("info_hash").as_string(), info.at("name").as_string(), {}, {}};
    for (const auto& [tracker, tier] : trackers_of(info)) {
        out.trackers.push_back(tracker);
        out.tiers.push_back(static_cast<int>(tier));
    }
    return out;
}

void expect_same(const Parsed& ostrel_view, const Parsed& libtorrent_view, const std::string& uri)
{
    EXPECT_EQ(ostrel_view.info_hash, libtorrent_view.info_hash) << uri;
    EXPECT_EQ(ostrel_view.name, libtorrent_view.name) << uri;
    EXPECT_EQ(ostrel_view.trackers, libtorrent_view.trackers) << uri;
    EXPECT_EQ(ostrel_view.tiers, libtorrent_view.tiers) << uri;
}

// Lower-case escapes, '+' and %26 in a name, upper-case hex and dn before xt must all read the
// same in both parsers.
TEST(MagnetLibtorrent, ForeignUrisParseAlike)
{
    const std::string uris[] = {
        PREFIX + HASH + "&dn=Some%20Linux%20ISO&tr=udp%3A%2F%2Ftracker.example%3A6969%2Fannounce&tr=http://b/announce",
        PREFIX + HASH_BASE32 + "&dn=a+b%26c&tr=http%3a%2f%2fa&tr=udp%3a%2f%2fb&tr=https%3a%2f%2fc",
        PREFIX + HASH_UPPER + "&dn=%C3%A9t%C3%A9%20%E6%97%A5%E6%9C%AC",
        "magnet:?dn=first&xt=urn:btih:" + HASH + "&tr=http://a",
    };
    for (const auto& uri : uris) expect_same(parse_with_ostrel(uri), parse_with_libtorrent(uri), uri);
}

TEST(MagnetLibtorrent, LibtorrentReadsOurUris)
{
    const std::vector<std::string> trackers = {"udp://tracker.example:6969/announce", "http://b/a?x=1&y=2",
                                               "https://c/"};
    const std::string names[] = {"Some Linux ISO", "a&tr=http://evil", "a+b", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5"};
    for (const auto& name : names) {
        const std::string uri = create_magnet_uri(HASH, name, trackers);
        // A plain tracker list must come back from libtorrent in the same order, with position
        // tiers 0, 1 and 2.
        expect_same({HASH, name, trackers, {0, 1, 2}}, parse_with_libtorrent(uri), uri);
    }
    // Libtorrent numbers trackers by position, so only the order is shared.
    const std::string tiered = create_magnet_uri(HASH, "n", Map{{"http://late", 4}, {"http://early", 0}});
    EXPECT_EQ(parse_with_libtorrent(tiered).trackers, (std::vector<std::string>{"http://early", "http://late"}));
}

TEST(MagnetLibtorrent, WeReadLibtorrentUris)
{
    const std::string names[] = {"Some Linux ISO", "a&tr=http://evil", "a+b", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5"};
    for (const auto& name : names) {
        lt::error_code ec;
        // libtorrent writes the URI itself from a parsed hash, a name and two trackers; our parser
        // must read back the same fields with tiers 0 and 1.
        lt::add_torrent_params params = lt::parse_magnet_uri(PREFIX + HASH, ec);
        ASSERT_FALSE(ec);
        params.name = name;
        params.trackers = {"udp://tracker.example:6969/announce", "http://b/a?x=1&y=2"};
        const std::string uri = lt::make_magnet_uri(params);
        expect_same(parse_with_ostrel(uri), {HASH, name, params.trackers, {0, 1}}, uri);
    }
}

}  // namespace
}  // namespace ostrel
