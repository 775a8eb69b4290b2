/*
 * Classifies user-entered text as URL, info-hash or magnet URI, strips credentials, query and
 * fragment from URLs before logging, and rewrites text holding links as escaped markup.
 * anchorify_urls walks the text byte by byte, asks link_length_at at each position, and passes
 * every plain or link stretch through append_escaped.
 */
#include "ostrel/text/url_checks.hpp"

#include <algorithm>
#include <array>

#include "ostrel/text/hex.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel {

namespace {

constexpr std::array<std::string_view, 4> URL_SCHEMES = {"http", "https", "ftp", "udp"};

// The schemes that become links in comments, each with and without "s".
constexpr std::array<std::string_view, 6> LINK_PREFIXES = {"https://", "http://", "ftps://",
                                                           "ftp://",   "udps://", "udp://"};

constexpr std::size_t INFOHASH_HEX_LENGTH = 40;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Safe both as element text and inside a double-quoted attribute, in HTML
// and in Pango markup.
void append_escaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

// Length of the link starting at pos, or 0. A link needs at least one
// character after "://".
std::size_t link_length_at(std::string_view text, std::size_t pos)
{
    const auto rest = text.substr(pos);
    for (auto prefix : LINK_PREFIXES) {
        if (rest.size() > prefix.size() && rest.starts_with(prefix) && !is_blank(rest[prefix.size()])) {
            // The link runs to the next blank or to the end of the text, so a trailing period or
            // bracket belongs to it.
            const auto end =
                std::find_if(rest.begin() + static_cast<std::ptrdiff_t>(prefix.size()), rest.end(), is_blank);
            return static_cast<std::size_t>(end - rest.begin());
        }
    }
    return 0;
}

}  // namespace

bool is_url(std::string_view text)
{
    const auto end = text.find("://");
    if (end == std::string_view::npos) return false;
    return std::find(URL_SCHEMES.begin(), URL_SCHEMES.end(), text.substr(0, end)) != URL_SCHEMES.end();
}

bool is_infohash(std::string_view text)
{
    return text.size() == INFOHASH_HEX_LENGTH && std::all_of(text.begin(), text.end(), is_hex_digit);
}

bool is_magnet(std::string_view text)
{
    // XT_BTIH_PARAM may appear anywhere in the text, not just right after the prefix.
    return text.starts_with(MAGNET_SCHEME) && text.find(XT_BTIH_PARAM) != std::string_view::npos;
}

std::string url_for_log(std::string_view url)
{
    const std::size_t scheme_end = url.find("://");
    // Without "://" the whole text is treated as authority and path.
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::string shown(url.substr(0, authority));
    std::string_view rest = url.substr(authority);
    // A password may hold "?" or "#": the user part ends at the last "@"
    // before the path.
    if (const std::size_t at = rest.substr(0, rest.find('/')).rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    shown += rest.substr(0, rest.find_first_of("?#"));
    return shown;
}

std::string anchorify_urls(std::string_view text)
{
    std::string out;
    // plain_start marks text not yet copied; a plain stretch is escaped in one piece when a link
    // or the end is reached.
    std::size_t plain_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = link_length_at(text, pos);
        if (length == 0) {
            ++pos;
            continue;
        }
        append_escaped(out, text.substr(plain_start, pos - plain_start));
        const auto url = text.substr(pos, length);
        out += "<a href=\"";
        append_escaped(out, url);
        out += "\">";
        append_escaped(out, url);
        out += "</a>";
        pos += length;
        plain_start = pos;
    }
    append_escaped(out, text.substr(plain_start));
    return out;
}

}  // namespace ostrel
