// The torrent status keys: one row per key, holding the function that
// computes the key's value for a torrent. Torrent::get_status answers from
// this table, so adding a key is adding a row.
//
// Loop thread only, like Torrent.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace libtorrent {
struct torrent_status;
class file_storage;
}  // namespace libtorrent

namespace ostrel::core {

class Torrent;

struct TorrentStatusKey {
    std::string_view name;
    // Reads the torrent's cached engine status only when the key needs it,
    // so a refresh happens only for keys that depend on the engine. A few
    // fill in what the torrent works out lazily (file priorities, tracker
    // host), hence the non-const torrent.
    Value (*value)(Torrent& torrent);
};

// Every status key, in the order an answer for all keys lists them.
std::span<const TorrentStatusKey> torrent_status_keys();
// The row of a key; nullptr for a name that is not a status key.
const TorrentStatusKey* find_torrent_status_key(std::string_view name);

// A request's key list resolved once for all the torrents it asks about:
// one row per distinct key, in the order of its first mention (a repeated
// key keeps its first place, as in a map built key by key).
using StatusKeyRows = std::vector<const TorrentStatusKey*>;
// Throws KeyError for a name that is not a status key.
StatusKeyRows resolve_status_keys(std::span<const std::string> names);
// Every row, in table order.
StatusKeyRows all_status_key_rows();

// The name a torrent is shown by: the option "name" when set, else the
// first part of its first content file's path (its folder, or its only
// file), else the engine's name for it, else its id.
std::string torrent_name(Torrent& torrent);
// That first part of the path of the first file of `files` that is not
// padding, as text; none when every file is padding.
std::optional<std::string> metainfo_name_of(const libtorrent::file_storage& files);

// The share ratio: all-time upload over total done, -1.0 while nothing is
// done.
double share_ratio(const libtorrent::torrent_status& status);

}  // namespace ostrel::core
