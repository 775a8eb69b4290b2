// The torrent id: the one name a torrent has everywhere in ostrel (daemon
// tables, state files, RPC arguments, events).
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The id of the torrent whose bencoded info dictionary is `bencoded_info`:
// the SHA-1 of those bytes when the torrent carries v1 data (v1 and hybrid),
// otherwise the first 20 bytes of their SHA-256 (v2 only); 40 lower-case
// hexadecimal characters either way. Hybrid torrents take the v1 hash so that
// v1-only peers, trackers and magnet links name them the same way.
std::string torrent_id_from_info(std::string_view bencoded_info, bool has_v1);

// The same rule over info-hashes already computed (raw digest bytes): `v1`
// when it is not empty, else the first 20 bytes of `v2`.
std::string torrent_id_from_hashes(std::string_view v1, std::string_view v2);

}  // namespace ostrel
