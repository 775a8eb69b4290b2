/*
 * Keeps each Torrent owned by a list node, alongside a vector of raw pointers in addition order
 * and a hash index from the id's 20 bytes to an Entry holding the list iterator and the queue
 * mark. Every lookup by id text first converts it with torrent_key_of, so text that is not a valid
 * id finds nothing. insert and erase keep the list, the vector, the index and queued_count_ in
 * step.
 */
#include "ostrel/core/torrent_table.hpp"

#include <algorithm>
#include <libtorrent/info_hash.hpp>
#include <stdexcept>
#include <utility>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_id_map.hpp"
#include "ostrel/wire/error.hpp"

namespace lt = libtorrent;

namespace ostrel::core {

// Defined here, where Torrent is complete, because destroying a unique_ptr<Torrent> needs the full
// type.
TorrentTable::TorrentTable() = default;
TorrentTable::~TorrentTable() = default;

TorrentTable::Entry* TorrentTable::entry_of(const std::string& torrent_id)
{
    const auto key = torrent_key_of(torrent_id);
    if (!key) return nullptr;
    const auto it = index_.find(*key);
    return it == index_.end() ? nullptr : &it->second;
}

const TorrentTable::Entry* TorrentTable::entry_of(const std::string& torrent_id) const
{
    // The lookup changes nothing, so the const overload reuses the non-const one.
    return const_cast<TorrentTable*>(this)->entry_of(torrent_id);
}

Torrent& TorrentTable::operator[](const std::string& torrent_id)
{
    Entry* entry = entry_of(torrent_id);
    if (!entry) throw KeyError(torrent_id);
    // The first dereference goes through the list iterator and the second through the unique_ptr.
    return **entry->node;
}

Torrent* TorrentTable::find(const std::string& torrent_id)
{
    Entry* entry = entry_of(torrent_id);
    return entry ? entry->node->get() : nullptr;
}

const Torrent* TorrentTable::find(const std::string& torrent_id) const
{
    return const_cast<TorrentTable*>(this)->find(torrent_id);
}

Torrent* TorrentTable::find(const lt::info_hash_t& hashes)
{
    // The id's rule: the v1 hash, else the first 20 bytes of the v2 hash.
    const lt::sha1_hash key = hashes.has_v1() ? hashes.v1 : lt::sha1_hash(hashes.v2.data());
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second.node->get();
}

Torrent& TorrentTable::insert(std::unique_ptr<Torrent> torrent)
{
    Torrent& inserted = *torrent;
    const std::string& id = inserted.torrent_id();
    const auto key = torrent_key_of(id);
    // The id is checked before any container changes, so a bad id leaves the table untouched.
    if (!key) throw std::invalid_argument("Not a torrent id: " + id);
    order_.push_back(&inserted);
    // List nodes never move, so both the stored iterator and the pointer in order_ stay valid
    // across later inserts and erases.
    index_.emplace(*key, Entry{torrents_.insert(torrents_.end(), std::move(torrent))});
    // A new Entry starts queued, so the counter rises with it.
    ++queued_count_;
    return inserted;
}

void TorrentTable::erase(const std::string& torrent_id)
{
    const auto key = torrent_key_of(torrent_id);
    const auto it = key ? index_.find(*key) : index_.end();
    if (it == index_.end()) return;
    // The counter is adjusted before the entry goes, so queued_count_ keeps matching the marks.
    if (it->second.queued) --queued_count_;
    // Every use of the id comes before the object goes: the caller's text
    // may be the torrent's own.
    const Torrents::iterator node = it->second.node;
    index_.erase(it);
    // A linear scan of order_ to find the torrent.
    order_.erase(std::ranges::find(order_, node->get()));
    torrents_.erase(node);
}

bool TorrentTable::queued(const std::string& torrent_id) const
{
    const Entry* entry = entry_of(torrent_id);
    return entry && entry->queued;
}

bool TorrentTable::set_queued(const std::string& torrent_id, bool queued)
{
    Entry* entry = entry_of(torrent_id);
    // Returning false when the mark is unchanged keeps the counter from drifting on repeated
    // calls.
    if (!entry || entry->queued == queued) return false;
    entry->queued = queued;
    if (queued)
        ++queued_count_;
    else
        --queued_count_;
    return true;
}

}  // namespace ostrel::core
