// MetadataPrefetcher: fetches a magnet's metadata without adding its
// torrent to the daemon.
//
// The engine runs each prefetch as a torrent of its own, in upload mode (it
// never writes piece data) and saving into a private temporary folder, and
// drops it with that folder once the metadata arrived, the time-out passed
// or the torrent is added for real. Loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"

namespace libtorrent {
struct session;
struct torrent_handle;
}  // namespace libtorrent

namespace ostrel::core {

// How long a prefetch waits for a magnet's metadata unless told otherwise.
inline constexpr Duration PREFETCH_METADATA_TIMEOUT{30};

// (torrent id, Base64 text of the raw info section; empty when the
// metadata did not arrive).
using PrefetchResult = std::pair<std::string, std::string>;

class MetadataPrefetcher {
public:
    // Whether the session holds the torrent or is adding it.
    using KnownTorrent = std::function<bool(const std::string& torrent_id)>;

    // The session must outlive the prefetcher; `known` is asked only from
    // within prefetch_metadata.
    MetadataPrefetcher(libtorrent::session& session, KnownTorrent known);
    ~MetadataPrefetcher();
    MetadataPrefetcher(const MetadataPrefetcher&) = delete;
    MetadataPrefetcher& operator=(const MetadataPrefetcher&) = delete;

    // Callers asking for one torrent while its fetch runs share that fetch.
    // A magnet without a valid info-hash fails (AddTorrentError); a torrent
    // the session knows already answers at once with empty metadata.
    Pending<PrefetchResult> prefetch_metadata(const std::string& magnet, Duration timeout = PREFETCH_METADATA_TIMEOUT);
    bool is_prefetching(const std::string& torrent_id) const { return prefetches_.contains(torrent_id); }
    // Ends the prefetch with empty metadata; nothing when none runs.
    void cancel_prefetch(const std::string& torrent_id);
    // The engine's metadata alert of a torrent outside the session: ends
    // the prefetch whose engine torrent `handle` is with its metadata.
    void on_metadata_received(const std::string& torrent_id, const libtorrent::torrent_handle& handle);

private:
    struct Prefetch;

    void finish_prefetch(const std::string& torrent_id, std::string metadata);

    libtorrent::session& session_;
    KnownTorrent known_;
    std::unordered_map<std::string, std::unique_ptr<Prefetch>> prefetches_;
    // Time-outs that fire after the prefetcher is gone check this first.
    Liveness<MetadataPrefetcher> alive_{this};
};

}  // namespace ostrel::core
