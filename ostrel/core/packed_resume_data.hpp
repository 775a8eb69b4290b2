// PackedResumeData: the resume data of every torrent, kept in memory
// between saves in deflated form.
//
// The engine's resume data of one session's torrents differ in a few dozen
// bytes (hashes, name, times, pieces): the keys, the save path and most
// values repeat. Each entry is deflated on its own with the first entry
// ever stored as the preset dictionary, so ten thousand torrents keep a
// few dozen bytes each instead of about a kilobyte. Entries are unpacked
// only to be read or written out.
//
// Loop thread only; a Snapshot may be unpacked on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/torrent_id_map.hpp"
#include "ostrel/core/torrent_state_files.hpp"

namespace ostrel::core {

class PackedResumeData {
public:
    // The packed entries of one moment and the dictionary they need, laid
    // one after the other in one buffer: ten thousand entries are copied
    // out in one pass instead of one allocation each.
    class Snapshot {
    public:
        std::size_t size() const { return slices_.size(); }
        // The torrent ids, in byte order.
        std::vector<std::string> ids() const;
        // The same, kept as TorrentIdList keeps them.
        TorrentIdList id_list() const;
        // Every entry unpacked. Throws std::runtime_error for an entry
        // that does not unpack (memory gone bad).
        ResumeData unpack() const;
        // The bencoded dictionary of every torrent id (in byte order) to
        // its unpacked entry: what torrents.fastresume holds. Throws like
        // unpack().
        std::string bencode() const;

    private:
        friend class PackedResumeData;
        struct Slice {
            std::size_t at = 0;  // the id, then right after it the entry
            std::size_t id_size = 0;
            std::size_t entry_size = 0;
        };
        std::string_view id(const Slice& slice) const { return {bytes_.data() + slice.at, slice.id_size}; }
        std::string_view entry(const Slice& slice) const
        {
            return {bytes_.data() + slice.at + slice.id_size, slice.entry_size};
        }

        std::shared_ptr<const std::string> dictionary_;
        std::string bytes_;
        // In the order of their ids.
        std::vector<Slice> slices_;
    };

    // Packs entries against a dictionary on any thread, one packer per
    // thread. Without a dictionary entries are stored as they are.
    class Packer {
    public:
        explicit Packer(std::shared_ptr<const std::string> dictionary);
        ~Packer();
        Packer(const Packer&) = delete;
        Packer& operator=(const Packer&) = delete;

        std::string pack(std::string_view data);

    private:
        class Deflater;

        std::shared_ptr<const std::string> dictionary_;
        std::unique_ptr<Deflater> deflater_;
    };

    PackedResumeData();
    ~PackedResumeData();
    PackedResumeData(const PackedResumeData&) = delete;
    PackedResumeData& operator=(const PackedResumeData&) = delete;

    bool contains(std::string_view torrent_id) const { return entries_.contains(torrent_id); }
    // The torrent's resume data unpacked. Throws std::out_of_range without
    // an entry.
    std::string at(const std::string& torrent_id) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    void set(const std::string& torrent_id, std::string_view data);
    // Kept as it is: for data written out right after (a stop's), which
    // packing would only delay.
    void set_unpacked(const std::string& torrent_id, std::string_view data);
    // An entry packed by a Packer of dictionary_for().
    void set_packed(const std::string& torrent_id, std::string entry)
    {
        entries_.insert_or_assign(torrent_id, std::move(entry));
    }
    // The dictionary every entry is packed against, taken from `sample`
    // when there is none yet: the first resume data stands for all that
    // follow (same engine, same keys, most often the same save path).
    const std::shared_ptr<const std::string>& dictionary_for(std::string_view sample);
    void erase(const std::string& torrent_id) { entries_.erase(torrent_id); }
    // Room for `count` entries in all (TorrentIdMap::reserve).
    void reserve(std::size_t count) { entries_.reserve(count); }

    Snapshot snapshot() const;

private:
    std::shared_ptr<const std::string> dictionary_;
    std::unique_ptr<Packer> packer_;
    // Torrent id -> its entry.
    TorrentIdMap<std::string> entries_;
};

}  // namespace ostrel::core
