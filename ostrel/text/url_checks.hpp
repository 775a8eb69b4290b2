// Recognising URLs, info-hashes and magnet URIs in text typed or pasted by
// users, and turning URLs in comments into links.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Whether the scheme before "://" is http, https, ftp or udp.
bool is_url(std::string_view text);
// Whether the text is a hexadecimal info-hash (40 characters). A Base32
// hash is accepted only inside a magnet URI.
bool is_infohash(std::string_view text);
// Whether the text begins with "magnet:?" and names a BitTorrent info-hash.
bool is_magnet(std::string_view text);

// The URL as it may stand in a log line: without a user name and password
// and without its query and fragment, which often carry a tracker's
// passkey.
std::string url_for_log(std::string_view url);

// Markup of the text with every http(s), ftp(s) or udp(s) address up to the
// next blank made an anchor whose target and text are the address. The
// text comes from torrent files, so all of it is HTML-escaped.
std::string anchorify_urls(std::string_view text);

}  // namespace ostrel
