#include "ostrel/core/torrent_id_map.hpp"

#include <algorithm>

#include "ostrel/text/hex.hpp"

namespace lt = libtorrent;

namespace ostrel::core {

std::optional<lt::sha1_hash> torrent_key_of(std::string_view torrent_id)
{
    // Ids are made lower-case: the bytes of an upper-case text would name
    // the torrent of its lower-case twin.
    if (torrent_id.size() != 2 * lt::sha1_hash::size()) return std::nullopt;
    if (std::any_of(torrent_id.begin(), torrent_id.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
        return std::nullopt;
    lt::sha1_hash key;
    if (!detail::decode_hex_into(torrent_id, reinterpret_cast<unsigned char*>(key.data()))) return std::nullopt;
    return key;
}

std::string_view torrent_id_text(const lt::sha1_hash& key, std::array<char, 40>& out)
{
    detail::encode_hex_into(reinterpret_cast<const unsigned char*>(key.data()), lt::sha1_hash::size(), out.data());
    return {out.data(), out.size()};
}

}  // namespace ostrel::core
