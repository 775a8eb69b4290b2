#include "ostrel/torrent/magnet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "ostrel/log/log.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/base32.hpp"
#include "ostrel/text/hex.hpp"
#include "ostrel/text/percent_decode.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel {

namespace {

constexpr std::size_t BASE32_HASH_LENGTH = 32;
constexpr std::size_t INFOHASH_BYTES = 20;
std::string upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    return out;
}

// Form decoding: "+" is a blank, "%XX" a byte, a "%" without two hex
// digits stays. The result is made valid UTF-8, as it ends up in the UI.
std::string unquote_plus(std::string_view text)
{
    return replace_invalid_utf8(*ostrel::percent_decode(text, {.plus_is_space = true}));
}

// Everything but the unreserved characters of RFC 3986 is escaped, so that
// a name or URL holding "&" or "=" cannot add parameters to the URI.
std::string quote(std::string_view text)
{
    std::string out;
    for (char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// The tracker and tier of a parameter matching TR_TIER_REGEX. Matched by
// hand: std::regex recurses once per character and a pasted URI can be
// long enough to exhaust the stack.
bool match_tier_param(std::string_view param, std::int64_t& tier, std::string_view& tracker)
{
    if (!param.starts_with(TR_TIER_PARAM)) return false;
    const char* digits = param.data() + TR_TIER_PARAM.size();
    const char* end = param.data() + param.size();
    if (digits == end || *digits < '0' || *digits > '9') return false;
    const auto [after, ec] = std::from_chars(digits, end, tier);
    // A tier too large for a number is treated like a malformed one.
    if (ec != std::errc{} || after == end || *after != '=') return false;
    const auto rest = param.substr(static_cast<std::size_t>(after + 1 - param.data()));
    tracker = rest.substr(0, rest.find_first_of(" \t\n\r\f\v"));
    return !tracker.empty();
}

// The info-hash in hex of an "xt" value, or nothing when it is unusable.
std::optional<std::string> parse_info_hash(std::string_view xt)
{
    if (xt.size() == BASE32_HASH_LENGTH) {
        try {
            // Padding lets 32 characters carry fewer than the 20 bytes of
            // an info-hash; such a value is no hash.
            const std::string bytes = base32_decode(upper(xt));
            if (bytes.size() != INFOHASH_BYTES) throw std::invalid_argument("not the length of an info-hash");
            return to_hex(bytes);
        } catch (const std::invalid_argument& e) {
            log::get_logger("ostrel.common").debug("Invalid base32 magnet hash: {}, {}", xt, e.what());
            return std::nullopt;
        }
    }
    if (is_infohash(xt)) return ascii_lower(xt);
    return std::nullopt;
}

std::string uri_start(std::string_view info_hash, std::string_view name)
{
    if (!is_infohash(info_hash)) throw std::invalid_argument(fmt::format("Invalid info-hash: {}", info_hash));
    std::string uri = fmt::format("{}{}{}", MAGNET_SCHEME, XT_BTIH_PARAM, base32_encode(from_hex(info_hash)));
    if (!name.empty()) uri += fmt::format("&{}{}", DN_PARAM, quote(name));
    return uri;
}

}  // namespace

Map get_magnet_info(std::string_view uri)
{
    if (!uri.starts_with(MAGNET_SCHEME)) return {};
    uri.remove_prefix(MAGNET_SCHEME.size());

    std::string info_hash;
    std::string name;
    Map trackers;
    // Plain "tr=" trackers keep their own running tier, whatever explicit
    // "tr.N=" tiers come between them: mixing both forms is rare, and an
    // explicit tier says nothing about where the unnumbered ones belong.
    std::int64_t next_tier = 0;
    std::size_t start = 0;
    while (start <= uri.size()) {
        const std::size_t end = std::min(uri.find('&', start), uri.size());
        const auto param = uri.substr(start, end - start);
        start = end + 1;
        std::int64_t tier = 0;
        std::string_view tracker;
        if (param.starts_with(XT_BTIH_PARAM)) {
            auto parsed = parse_info_hash(param.substr(XT_BTIH_PARAM.size()));
            // The rest of an URI with a broken hash is not trusted either.
            if (!parsed) break;
            info_hash = std::move(*parsed);
        } else if (param.starts_with(DN_PARAM)) {
            name = unquote_plus(param.substr(DN_PARAM.size()));
        } else if (param.starts_with(TR_PARAM)) {
            // An empty URL is no tracker (the tiered form cannot even carry
            // one); it still takes its tier number.
            const auto url = param.substr(TR_PARAM.size());
            const std::int64_t own_tier = next_tier++;
            if (!url.empty()) trackers.set(unquote_plus(url), own_tier);
        } else if (match_tier_param(param, tier, tracker)) {
            trackers.set(unquote_plus(tracker), tier);
        }
    }
    if (info_hash.empty()) return {};
    if (name.empty()) name = info_hash;
    return Map{{"name", name}, {"info_hash", info_hash}, {"files_tree", ""}, {"trackers", std::move(trackers)}};
}

std::string create_magnet_uri(std::string_view info_hash, std::string_view name)
{
    return uri_start(info_hash, name);
}

std::string create_magnet_uri(std::string_view info_hash, std::string_view name, const Map& tracker_tiers)
{
    std::string uri = uri_start(info_hash, name);
    std::vector<std::pair<std::int64_t, std::string_view>> ordered;
    for (const auto& [tracker, tier] : tracker_tiers) ordered.emplace_back(tier.as_int(), tracker.as_string());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [tier, tracker] : ordered) uri += fmt::format("&{}{}={}", TR_TIER_PARAM, tier, quote(tracker));
    return uri;
}

std::string create_magnet_uri(std::string_view info_hash, std::string_view name,
                              const std::vector<std::string>& trackers)
{
    std::string uri = uri_start(info_hash, name);
    for (const auto& tracker : trackers) uri += fmt::format("&{}{}", TR_PARAM, quote(tracker));
    return uri;
}

}  // namespace ostrel
