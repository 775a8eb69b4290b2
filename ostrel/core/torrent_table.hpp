// TorrentTable: the daemon's Torrent objects by torrent id, in order of
// addition, and which of them are still in the download queue.
//
// The torrent manager owns the table; its state store and alert handlers
// are handed it to read and update torrents without reaching the manager.
// Loop thread only.
#pragma once

#include <cstddef>
#include <libtorrent/sha1_hash.hpp>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace libtorrent {
struct info_hash_t;
}

namespace ostrel::core {

class Torrent;

class TorrentTable {
public:
    using Torrents = std::list<std::unique_ptr<Torrent>>;

    TorrentTable();
    ~TorrentTable();
    TorrentTable(const TorrentTable&) = delete;
    TorrentTable& operator=(const TorrentTable&) = delete;

    // Throws KeyError for an id not in the table.
    Torrent& operator[](const std::string& torrent_id);
    // Null for an id not in the table.
    Torrent* find(const std::string& torrent_id);
    const Torrent* find(const std::string& torrent_id) const;
    // The torrent whose id the engine's hashes make (see torrent_id_of),
    // found without making the id's text: the alerts carry the hashes.
    Torrent* find(const libtorrent::info_hash_t& hashes);
    bool contains(const std::string& torrent_id) const { return find(torrent_id) != nullptr; }
    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // In order of addition.
    const Torrents& all() const { return torrents_; }
    // The same as one array: a status list walks every torrent, and through
    // the nodes of all() each step was a miss of the cache.
    const std::vector<Torrent*>& in_order() const { return order_; }

    // Appends the torrent, queued: a new torrent counts as unfinished until
    // the engine says otherwise.
    Torrent& insert(std::unique_ptr<Torrent> torrent);
    // Room for `count` torrents in all, so that adding up to that many
    // neither rehashes the index nor moves the order.
    void reserve(std::size_t count)
    {
        order_.reserve(count);
        index_.reserve(count);
    }
    // Drops the torrent and its queue mark; nothing for an unknown id.
    void erase(const std::string& torrent_id);

    // Whether the torrent is marked as not finished; false for an id not
    // in the table, since erase() drops the mark with the torrent.
    bool queued(const std::string& torrent_id) const;
    // The torrents so marked.
    std::size_t queued_count() const { return queued_count_; }
    // Answers whether the mark changed. Ids not in the table are never
    // marked.
    bool set_queued(const std::string& torrent_id, bool queued);

private:
    // A torrent's place in the list and its queue mark. The mark lives
    // here rather than in a set of its own: a set of id texts held a node
    // and a copy of the id for every unfinished torrent, about a tenth of
    // what the daemon keeps per torrent.
    struct Entry {
        Torrents::iterator node;
        bool queued = true;
    };
    Entry* entry_of(const std::string& torrent_id);
    const Entry* entry_of(const std::string& torrent_id) const;

    Torrents torrents_;
    std::vector<Torrent*> order_;
    // By the bytes of the id rather than its text: no text is hashed.
    std::unordered_map<libtorrent::sha1_hash, Entry> index_;
    std::size_t queued_count_ = 0;
};

}  // namespace ostrel::core
