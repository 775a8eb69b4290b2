#include "ostrel/core/torrent_table.hpp"

#include <algorithm>
#include <utility>

#include "ostrel/core/torrent.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::core {

TorrentTable::TorrentTable() = default;
TorrentTable::~TorrentTable() = default;

Torrent& TorrentTable::operator[](const std::string& torrent_id)
{
    const auto it = index_.find(torrent_id);
    if (it == index_.end()) throw KeyError(torrent_id);
    return **it->second;
}

Torrent* TorrentTable::find(const std::string& torrent_id)
{
    const auto it = index_.find(torrent_id);
    return it == index_.end() ? nullptr : it->second->get();
}

const Torrent* TorrentTable::find(const std::string& torrent_id) const
{
    const auto it = index_.find(torrent_id);
    return it == index_.end() ? nullptr : it->second->get();
}

Torrent& TorrentTable::insert(std::unique_ptr<Torrent> torrent)
{
    Torrent& inserted = *torrent;
    const std::string& id = inserted.torrent_id();
    order_.push_back(&inserted);
    index_.emplace(id, torrents_.insert(torrents_.end(), std::move(torrent)));
    queued_.insert(id);
    return inserted;
}

void TorrentTable::erase(const std::string& torrent_id)
{
    const auto it = index_.find(torrent_id);
    if (it == index_.end()) return;
    queued_.erase(torrent_id);
    // Every use of the id comes before the object goes: the caller's text
    // may be the torrent's own.
    const Torrents::iterator node = it->second;
    index_.erase(it);
    order_.erase(std::ranges::find(order_, node->get()));
    torrents_.erase(node);
}

bool TorrentTable::set_queued(const std::string& torrent_id, bool queued)
{
    if (!queued) return queued_.erase(torrent_id) > 0;
    return contains(torrent_id) && queued_.insert(torrent_id).second;
}

}  // namespace ostrel::core
