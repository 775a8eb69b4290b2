// TorrentIdMap and TorrentIdList: what the daemon keeps per torrent id,
// keyed by the 20 bytes the id's 40 lower-case hex digits stand for rather
// than by its text.
//
// A 40-character id text is a block of its own beside the string that
// points to it: as the key of the resume data, of what it records and of
// the list of what is on disk, that came to about 200 bytes a torrent.
// The ids are made of info-hashes (torrent_id_from_hashes), so the bytes
// say the same. Any other text, which names no torrent of the session but
// may come from a file or a caller, is kept as it is beside them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <libtorrent/sha1_hash.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::core {

// The 20 bytes a torrent id's 40 lower-case hex digits stand for; none for
// any other text, which names no torrent ("ABC..." never did).
std::optional<libtorrent::sha1_hash> torrent_key_of(std::string_view torrent_id);

// The id text of those bytes, written into `out`.
std::string_view torrent_id_text(const libtorrent::sha1_hash& key, std::array<char, 40>& out);

template <typename Value>
class TorrentIdMap {
public:
    Value* find(std::string_view torrent_id)
    {
        if (const auto key = torrent_key_of(torrent_id)) {
            const auto it = hashed_.find(*key);
            return it == hashed_.end() ? nullptr : &it->second;
        }
        const auto it = others_.find(std::string(torrent_id));
        return it == others_.end() ? nullptr : &it->second;
    }
    const Value* find(std::string_view torrent_id) const { return const_cast<TorrentIdMap*>(this)->find(torrent_id); }
    bool contains(std::string_view torrent_id) const { return find(torrent_id) != nullptr; }
    std::size_t size() const { return hashed_.size() + others_.size(); }
    bool empty() const { return hashed_.empty() && others_.empty(); }

    // The value, value-initialized when new.
    Value& operator[](std::string_view torrent_id)
    {
        if (const auto key = torrent_key_of(torrent_id)) return hashed_[*key];
        return others_[std::string(torrent_id)];
    }
    void insert_or_assign(std::string_view torrent_id, Value value) { (*this)[torrent_id] = std::move(value); }
    // Room for `count` entries of ids made of info-hashes in all, so that
    // adding up to that many does not rehash.
    void reserve(std::size_t count) { hashed_.reserve(count); }
    void erase(std::string_view torrent_id)
    {
        if (const auto key = torrent_key_of(torrent_id))
            hashed_.erase(*key);
        else
            others_.erase(std::string(torrent_id));
    }
    void clear()
    {
        hashed_.clear();
        others_.clear();
    }

    // Calls f(id, value) for every entry, in no particular order; the id's
    // text lasts for the call only.
    template <typename F>
    void for_each(F&& f) const
    {
        std::array<char, 40> text;
        for (const auto& [key, value] : hashed_) f(torrent_id_text(key, text), value);
        for (const auto& [id, value] : others_) f(std::string_view(id), value);
    }

private:
    std::unordered_map<libtorrent::sha1_hash, Value> hashed_;
    std::unordered_map<std::string, Value> others_;
};

// Torrent ids kept the same way, in no particular order: 20 bytes each
// instead of a node and a text each.
class TorrentIdList {
public:
    void push_back(std::string_view torrent_id)
    {
        if (const auto key = torrent_key_of(torrent_id))
            hashed_.push_back(*key);
        else
            others_.emplace_back(torrent_id);
    }
    std::size_t size() const { return hashed_.size() + others_.size(); }
    bool empty() const { return hashed_.empty() && others_.empty(); }
    // Room for `count` ids made of info-hashes, which all ids of the
    // session are.
    void reserve(std::size_t count) { hashed_.reserve(count); }
    void clear()
    {
        hashed_.clear();
        others_.clear();
    }

    // Whether pred(id) holds for any id; the id's text lasts for the call
    // only.
    template <typename Pred>
    bool any_of(Pred&& pred) const
    {
        std::array<char, 40> text;
        return std::ranges::any_of(
                   hashed_, [&](const libtorrent::sha1_hash& key) { return pred(torrent_id_text(key, text)); }) ||
               std::ranges::any_of(others_, [&](const std::string& id) { return pred(std::string_view(id)); });
    }

private:
    std::vector<libtorrent::sha1_hash> hashed_;
    std::vector<std::string> others_;
};

}  // namespace ostrel::core
