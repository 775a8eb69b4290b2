// The page's first sort by a column asks for that column's values of every
// torrent. Keyed by torrent id, most of that answer is the ids themselves
// (40 characters a row), which the page holds already. When the page holds
// exactly the torrents of the status cache, the values go instead as one
// list per key in the ids' sorted order, an order both sides know; the page
// names the torrents it holds by their count and a digest of their ids in
// that order, and gets the keyed list when they differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::web {

// The torrents the page holds, as it names them in web.update_ui's options.
struct HeldTorrents {
    std::int64_t count = 0;
    std::string digest;
};

// `options`' "held" {"count": whole number, "digest": text}, or nothing
// without it; a malformed one is std::invalid_argument.
std::optional<HeldTorrents> held_torrents(const Map& options);

// The digest of ids taken in their sorted order: two 32-bit lanes over each
// id's bytes and a line feed after each, as 16 hex digits. The page computes
// the same over its ids (as UTF-16 code units: ids outside ASCII differ, and
// get the keyed list).
class IdsDigest {
public:
    void add(std::string_view id);
    std::string hex() const;

private:
    void add_byte(std::uint32_t byte);

    std::uint32_t first_ = 0x811c9dc5;
    std::uint32_t second_ = 0x9747b28c;
};

// Status key -> list of every torrent's value of that key, in the ids'
// sorted order (each key once), when the cache alone answers every torrent's
// `keys` at `age`, it holds just the `held` torrents and each of their
// statuses has every key; otherwise nothing, and the caller answers the
// list keyed by id.
std::optional<Map> ordered_columns(const ui::SessionProxy& cache, const ui::SessionProxy::Keys& keys,
                                   ui::SessionProxy::Age age, const HeldTorrents& held);

// The list of every torrent that the cache answers alone, as the member of
// web.update_ui's answer that carries it: "columns" (ordered_columns) where
// the page told what it holds and that matches, else "torrents" keyed by id;
// nothing where the daemon must be asked.
std::optional<Map::Entry> cached_answer(const ui::SessionProxy& cache, const ui::SessionProxy::Keys& keys,
                                        ui::SessionProxy::Age age, const std::optional<HeldTorrents>& held);

}  // namespace ostrel::web
