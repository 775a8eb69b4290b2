/*
 * Keeps each torrent's resume data as an entry whose first byte tells whether the rest is the data
 * as it is or raw deflate output. Deflating is done against a dictionary taken from the first
 * non-empty data set, so many similar entries each pack small on their own. A Packer creates its
 * Deflater on first use and reuses it, while every unpack builds a short-lived Inflater. A
 * snapshot copies all entries into one buffer, sorts slices into it by id, and from there lists
 * ids, unpacks all entries or writes them straight into one bencoded dictionary.
 */
#include "ostrel/core/packed_resume_data.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "ostrel/platform/memory_release.hpp"

namespace ostrel::core {

namespace {

// A small window is plenty for entries of about a kilobyte, and keeps the
// kept deflate state at a few dozen kilobytes instead of a quarter of a
// megabyte. The dictionary is never longer than the window.
constexpr int WINDOW_BITS = 12;
// 4096 bytes, the most the window can reach back to.
constexpr std::size_t DICTIONARY_SIZE = std::size_t{1} << WINDOW_BITS;
constexpr int MEM_LEVEL = 6;
// Against the dictionary the fastest level packs nearly as tight as the
// best, at a fraction of the time a start of thousands of torrents spends.
constexpr int LEVEL = 1;

// The first byte of an entry tells how the rest holds the data.
constexpr char STORED = 's';
constexpr char DEFLATED = 'd';
// After DEFLATED: the unpacked size, four bytes, least significant first.
constexpr std::size_t SIZE_BYTES = 4;

const Bytef* bytes_of(std::string_view text)
{
    return reinterpret_cast<const Bytef*>(text.data());
}

std::string stored(std::string_view data)
{
    std::string entry(1, STORED);
    entry.append(data);
    return entry;
}

class Inflater {
public:
    Inflater()
    {
        // Negative window bits select raw deflate with no header or checksum, matching the
        // Deflater.
        if (inflateInit2(&stream_, -WINDOW_BITS) != Z_OK) throw std::runtime_error("resume data: no inflate state");
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    std::string unpack(std::string_view entry, const std::string* dictionary)
    {
        std::string data;
        unpack_onto(entry, dictionary, data);
        return data;
    }

    // The size of the entry's data once unpacked.
    static std::size_t unpacked_size(std::string_view entry)
    {
        if (entry.empty()) throw std::runtime_error("resume data: empty entry");
        if (entry.front() == STORED) return entry.size() - 1;
        if (entry.front() != DEFLATED || entry.size() < 1 + SIZE_BYTES)
            throw std::runtime_error("resume data: bad entry");
        std::size_t size = 0;
        // Bytes 0x10 0x27 0x00 0x00 give 0x2710, an unpacked size of 10000.
        for (std::size_t i = 0; i < SIZE_BYTES; ++i)
            size |= std::size_t{static_cast<unsigned char>(entry[1 + i])} << (8 * i);
        return size;
    }

    // Appends the entry's data to `out`.
    void unpack_onto(std::string_view entry, const std::string* dictionary, std::string& out)
    {
        const std::size_t size = unpacked_size(entry);
        if (entry.front() == STORED) {
            out.append(entry.substr(1));
            return;
        }
        // A deflated entry cannot be read back without the dictionary it was packed against.
        if (!dictionary) throw std::runtime_error("resume data: bad entry");
        const std::string_view packed = entry.substr(1 + SIZE_BYTES);
        const std::size_t at = out.size();
        // The output is grown to its exact final size first, so inflate writes straight into the
        // new tail.
        out.resize(at + size);
        // Each entry was deflated alone, so the stream is reset and the dictionary set again for
        // every entry.
        inflateReset(&stream_);
        inflateSetDictionary(&stream_, bytes_of(*dictionary), static_cast<uInt>(dictionary->size()));
        stream_.next_in = const_cast<Bytef*>(bytes_of(packed));
        stream_.avail_in = static_cast<uInt>(packed.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
        stream_.avail_out = static_cast<uInt>(size);
        // The data must end exactly at the recorded size; too few or too many bytes throws.
        if (inflate(&stream_, Z_FINISH) != Z_STREAM_END || stream_.avail_out != 0)
            throw std::runtime_error("resume data: entry does not unpack");
    }

private:
    z_stream stream_{};
};

}  // namespace

class PackedResumeData::Packer::Deflater {
public:
    Deflater()
    {
        if (deflateInit2(&stream_, LEVEL, Z_DEFLATED, -WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("resume data: no deflate state");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Stored as it is when deflating does not make it smaller.
    std::string pack(std::string_view data, const std::string& dictionary)
    {
        // A size over 32 bits cannot be written into the four size bytes.
        if (data.size() > std::numeric_limits<std::uint32_t>::max()) return stored(data);
        deflateReset(&stream_);
        deflateSetDictionary(&stream_, bytes_of(dictionary), static_cast<uInt>(dictionary.size()));
        // deflateBound gives the worst case, so one Z_FINISH call always has room for the whole
        // output.
        std::string entry(1 + SIZE_BYTES + deflateBound(&stream_, static_cast<uLong>(data.size())), '\0');
        entry[0] = DEFLATED;
        for (std::size_t i = 0; i < SIZE_BYTES; ++i) entry[1 + i] = static_cast<char>((data.size() >> (8 * i)) & 0xff);
        stream_.next_in = const_cast<Bytef*>(bytes_of(data));
        stream_.avail_in = static_cast<uInt>(data.size());
        stream_.next_out = reinterpret_cast<Bytef*>(entry.data() + 1 + SIZE_BYTES);
        stream_.avail_out = static_cast<uInt>(entry.size() - 1 - SIZE_BYTES);
        // On any deflate failure the data is kept as it is instead.
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return stored(data);
        entry.resize(entry.size() - stream_.avail_out);
        // A stored entry is the data plus one byte. For 100 bytes of data, a deflated entry of 101
        // bytes or more is not kept, and a tie goes to storing.
        if (entry.size() >= data.size() + 1) return stored(data);
        // Drops the slack left by the worst-case allocation, since entries stay in memory.
        entry.shrink_to_fit();
        return entry;
    }

private:
    z_stream stream_{};
};

PackedResumeData::Packer::Packer(std::shared_ptr<const std::string> dictionary) : dictionary_(std::move(dictionary)) {}

PackedResumeData::Packer::~Packer() = default;

std::string PackedResumeData::Packer::pack(std::string_view data)
{
    // With no dictionary there is nothing to deflate against.
    if (!dictionary_) return stored(data);
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    return deflater_->pack(data, *dictionary_);
}

PackedResumeData::PackedResumeData() = default;
PackedResumeData::~PackedResumeData() = default;

std::string PackedResumeData::at(const std::string& torrent_id) const
{
    Inflater inflater;
    const std::string* entry = entries_.find(torrent_id);
    if (!entry) throw std::out_of_range("no resume data of torrent " + torrent_id);
    // The dictionary may be null here; stored entries still unpack.
    return inflater.unpack(*entry, dictionary_.get());
}

const std::shared_ptr<const std::string>& PackedResumeData::dictionary_for(std::string_view sample)
{
    // Empty data never starts a dictionary, so it is stored and the next non-empty data is sampled
    // instead.
    if (!dictionary_ && !sample.empty())
        dictionary_ = std::make_shared<const std::string>(sample.substr(0, DICTIONARY_SIZE));
    return dictionary_;
}

void PackedResumeData::set(const std::string& torrent_id, std::string_view data)
{
    // Made once the dictionary is known, which then never changes.
    if (!packer_ && dictionary_for(data)) packer_ = std::make_unique<Packer>(dictionary_);
    // Until a dictionary exists, every entry is stored as it is.
    entries_.insert_or_assign(torrent_id, packer_ ? packer_->pack(data) : stored(data));
}

void PackedResumeData::set_unpacked(const std::string& torrent_id, std::string_view data)
{
    entries_.insert_or_assign(torrent_id, stored(data));
}

PackedResumeData::Snapshot PackedResumeData::snapshot() const
{
    Snapshot snapshot;
    snapshot.dictionary_ = dictionary_;
    std::size_t size = 0;
    // A first pass sums the sizes so bytes_ is allocated once; the advised pointer then stays
    // valid while appending.
    entries_.for_each([&size](std::string_view id, const std::string& entry) { size += id.size() + entry.size(); });
    snapshot.bytes_.reserve(size);
    // Megabytes at ten thousand torrents, faulted in a page at a time
    // otherwise.
    HugePageAdvice advice;
    advice.advise(snapshot.bytes_.data(), snapshot.bytes_.capacity());
    snapshot.slices_.reserve(entries_.size());
    entries_.for_each([&snapshot](std::string_view id, const std::string& entry) {
        // Each slice records where its id starts, with the entry following the id directly.
        snapshot.slices_.push_back({snapshot.bytes_.size(), id.size(), entry.size()});
        snapshot.bytes_.append(id);
        snapshot.bytes_.append(entry);
    });
    // Only the slices are sorted by id; the bytes keep the order of entries_.
    std::ranges::sort(snapshot.slices_, {}, [&snapshot](const Snapshot::Slice& slice) { return snapshot.id(slice); });
    return snapshot;
}

std::vector<std::string> PackedResumeData::Snapshot::ids() const
{
    std::vector<std::string> ids;
    ids.reserve(slices_.size());
    for (const Slice& slice : slices_) ids.emplace_back(id(slice));
    return ids;
}

TorrentIdList PackedResumeData::Snapshot::id_list() const
{
    TorrentIdList ids;
    ids.reserve(slices_.size());
    for (const Slice& slice : slices_) ids.push_back(id(slice));
    return ids;
}

ResumeData PackedResumeData::Snapshot::unpack() const
{
    ResumeData data;
    // Returns before building an Inflater when there is nothing to unpack.
    if (slices_.empty()) return data;
    Inflater inflater;
    for (const Slice& slice : slices_)
        data.emplace_hint(data.end(), id(slice), inflater.unpack(entry(slice), dictionary_.get()));
    return data;
}

std::string PackedResumeData::Snapshot::bencode() const
{
    // The bytes of bencode_resume_data(unpack()), each entry unpacked
    // straight into place instead of into a copy of its own.
    std::size_t size = 2;
    // Two bytes cover the opening 'd' and closing 'e'; each entry adds its id, its unpacked data
    // and room for two length prefixes.
    for (const Slice& slice : slices_)
        size += slice.id_size + Inflater::unpacked_size(entry(slice)) + 2 * MAX_BENCODED_LENGTH_PREFIX;
    std::string out;
    out.reserve(size);
    HugePageAdvice advice;
    advice.advise(out.data(), out.capacity());
    out += 'd';
    Inflater inflater;
    for (const Slice& slice : slices_) {
        const std::string_view packed = entry(slice);
        // Keys come out in slice order, sorted by id, as a bencoded dictionary requires.
        append_bencoded_length(out, slice.id_size);
        out += id(slice);
        append_bencoded_length(out, Inflater::unpacked_size(packed));
        // Inflates onto the end of the output, right after its length prefix.
        inflater.unpack_onto(packed, dictionary_.get(), out);
    }
    out += 'e';
    return out;
}

}  // namespace ostrel::core
