// TorrentStatusBatch: the status of many torrents at once, served from one
// engine-wide status update.
//
// Asking the engine for each torrent's status in turn costs a round trip to
// its thread per torrent; one `post_torrent_updates` brings the status of
// every torrent that changed in a single state_update alert instead. A
// request waits in a first-in first-out list for that alert, and each alert
// answers the oldest waiting request. Clients poll their torrent lists
// every second or so, often several clients at once: a request arriving
// within STATE_UPDATE_REUSE_WINDOW of the last alert is answered from the
// statuses that alert cached, without asking the engine again.
//
// The engine statuses an answer cached are of no use once older than
// TORRENT_STATUS_MAX_AGE: STALE_STATUS_SWEEP_DELAY after an answer, those
// that are are dropped, so a list of every torrent does not leave a status
// of every torrent behind. Once no answer was made for that long, the freed
// heap is given back to the system: a list of every torrent builds
// megabytes of small blocks, which the allocator would otherwise keep. The
// lists' own buffers stay for the next list, whenever it comes: the two its
// answers are encoded into, the last large answer sent and its compressed
// form (OstrelTransferProtocol), and one block with room for the status of
// as many torrents as the last answer had, held by no torrent, into which
// the next list reads the engine's statuses again. Made afresh after the
// quiet time, their megabytes would be faulted in a page at a time, which
// cost the first list after it several times a list's own work. Nothing is
// kept before the first answer.
//
// A difference is always computed against the previous answer to the RPC
// session that made the request, recorded when the request is made: the
// answer may be built on a later loop turn, by when other sessions have
// asked too. Time is the loop's, so virtual time drives the reuse window in
// tests. Loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/core/torrent_status_keys.hpp"
#include "ostrel/platform/memory_release.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/value.hpp"

namespace libtorrent {
struct session;
}

namespace ostrel::core {

class Torrent;
class TorrentTable;

// How long the statuses of an engine-wide update answer later requests.
inline constexpr Duration STATE_UPDATE_REUSE_WINDOW{1.5};

// Requested torrents whose cached engine status is too old, from which on
// all are read from the engine at once rather than one by one.
inline constexpr std::size_t BULK_REFRESH_MIN = 8;

// How long after an answer the cached engine statuses that have grown too
// old are dropped, and how long without answers before the memory the
// answers used is released.
inline constexpr Duration STALE_STATUS_SWEEP_DELAY{10};

// A requested key list split into the torrents' status keys and the rest,
// which plugins may provide.
struct SeparatedKeys {
    std::vector<std::string> torrent_keys;
    std::vector<std::string> plugin_keys;
};

// The answer to a batched status request.
struct TorrentsStatus {
    // Torrent id -> its status map, for the requested ids still in the
    // session. A pending result hands its value on as const; the one
    // consumer of an answer moves the statuses out rather than copying
    // thousands of maps, hence mutable.
    mutable Map statuses;
    std::vector<std::string> plugin_keys;
    // For an encoded request, the vexpack bytes of what `statuses` would
    // hold (which then stays empty), after room for the message around
    // them. The batch fills the same buffer again for a later answer once
    // nothing else holds it.
    EncodedValue encoded;
};

class TorrentStatusBatch {
public:
    // The session and the table must outlive the batch.
    TorrentStatusBatch(libtorrent::session& session, TorrentTable& torrents);
    ~TorrentStatusBatch();
    TorrentStatusBatch(const TorrentStatusBatch&) = delete;
    TorrentStatusBatch& operator=(const TorrentStatusBatch&) = delete;

    // The status of each id still in the session when the answer is built
    // (others are left out): every status key for an empty key list, else
    // the status keys among `keys`; with `diff` only what changed since the
    // caller's session was last answered. Never answers in the same turn.
    // Requests still waiting when the batch goes are never answered.
    Pending<TorrentsStatus> torrents_status_update(std::vector<std::string> ids, std::vector<std::string> keys,
                                                   bool diff, const CallContext& caller);

    // torrents_status_update without a difference, answered in its
    // encoding: TorrentsStatus::encoded holds the bytes of the status maps
    // by id, none of them built. Plugin fields are not added to it.
    Pending<TorrentsStatus> torrents_status_encoded(std::vector<std::string> ids, std::vector<std::string> keys);
    // The same for the torrents `torrents` answers when the answer is made
    // (every torrent a caller may see): no id is made and looked up again.
    Pending<TorrentsStatus> torrents_status_encoded(std::function<std::vector<Torrent*>()> torrents,
                                                    std::vector<std::string> keys);

    // The engine's state_update alert arrived and its statuses are stored
    // in their torrents: answers the oldest waiting request, if any.
    void on_state_update();

    // The engine dropped state_update alerts, its queue being full: the
    // waiting requests' alerts may be among them and never come. Asks the
    // engine for one update per waiting request, so that each is answered
    // whichever alerts were lost; surplus alerts only refresh the caches.
    void on_state_update_lost();

    // Something changed that the cached statuses of other torrents than the
    // one acted on do not show (a move in the queue shifts the positions of
    // the torrents it passes): later requests wait for an engine update
    // asked for after this call instead of reusing the last one.
    void mark_outdated() { first_current_update_ = updates_asked_ + 1; }

    // Splits `keys` by the status keys of the first id in the session;
    // both lists are empty when none of the ids is in the session.
    SeparatedKeys separate_keys(std::span<const std::string> keys, std::span<const std::string> ids) const;

    // Reads the engine status of the given torrents in one call when at
    // least BULK_REFRESH_MIN of them have caches too old to answer from:
    // one by one, each would be a round trip to the engine's thread.
    void refresh_stale(std::span<Torrent* const> torrents);

    // When the last state_update alert arrived; none before the first.
    const std::optional<TimePoint>& last_state_update_alert_ts() const { return last_state_update_alert_ts_; }
    // Requests waiting for the engine's update.
    std::size_t waiting_requests() const { return torrents_status_requests_.size(); }
    // The bytes of the encoded answers' buffer the batch keeps.
    std::size_t kept_encode_bytes() const;
    // The statuses the kept block has room for, while no torrent holds a
    // status in it; 0 otherwise.
    std::size_t kept_status_room() const;
    // A block of engine statuses, read in one call to the engine (defined
    // where they are read).
    struct StatusBlock;

private:
    struct Request {
        Pending<TorrentsStatus> result;
        std::vector<std::string> ids;
        std::vector<std::string> keys;
        // The caller's session when a difference is asked, else none.
        std::optional<std::int64_t> diff_session;
        bool encoded = false;
        // When set, the torrents to answer for instead of `ids`.
        std::function<std::vector<Torrent*>()> torrents;
    };

    // Waits for the engine's update, or answers on the next turn from a
    // recent one.
    Pending<TorrentsStatus> submit(Request request);

    bool has_fresh_update() const;
    // refresh_stale for a request's ids and their torrents.
    void refresh_stale(std::span<const std::pair<std::string*, Torrent*>> requested);
    // Builds the answer from the torrents' cached statuses and completes
    // the request with it, or with the failure building it raised.
    void answer(Request& request);
    // separate_keys for a request that finds a torrent in the session or
    // none.
    static SeparatedKeys split_keys(std::span<const std::string> keys, bool any_in_session);
    // The encoded answer for the torrents, each given once.
    EncodedValue encode(const StatusKeyRows& rows, std::span<Torrent* const> torrents);
    // Arms the drop of stale cached statuses unless it is armed already.
    void schedule_stale_status_sweep();
    // Drops them; after a quiet time gives the freed heap back and makes
    // the status block ready for the next list, else arms itself again for
    // the end of that time.
    void sweep();

    libtorrent::session& session_;
    TorrentTable& torrents_;
    std::deque<Request> torrents_status_requests_;
    std::optional<TimePoint> last_state_update_alert_ts_;
    // The engine answers its update requests in order, one alert each: the
    // updates asked for and received so far, and the number of the first
    // update that shows what mark_outdated() said had changed. An alert the
    // engine dropped is never received: the count received then lags, which
    // may delay the reuse of an update but never reuses one asked for too
    // early.
    std::uint64_t updates_asked_ = 0;
    std::uint64_t updates_received_ = 0;
    std::uint64_t first_current_update_ = 0;
    DelayedCall stale_status_sweep_;
    std::optional<TimePoint> last_answer_ts_;
    // A buffer of encoded answers, and huge pages for it while it is made
    // afresh (see HugePageAdvice).
    struct EncodeBuffer {
        std::shared_ptr<std::string> bytes;
        HugePageAdvice advice;

        void release()
        {
            advice.withdraw();
            bytes.reset();
        }
    };
    // The buffers of the last encoded answers, kept for the next: a fresh
    // one of megabytes would come from the kernel and be faulted in each
    // time. Two, as the sender keeps the last large answer it sent to
    // compare the next with, and the next is encoded into the other. The
    // bytes per torrent of the last answer size the next (most often the
    // same list again).
    std::array<EncodeBuffer, 2> encode_buffers_;
    std::size_t encoded_bytes_per_torrent_ = 0;
    // The block of the last refresh of many, or the one the quiet sweep
    // made ready, kept for the next; and the torrents the last answer was
    // for.
    std::shared_ptr<StatusBlock> status_block_;
    std::size_t last_answer_size_ = 0;
    // Answers due on the next turn check this before touching the batch.
    Liveness<TorrentStatusBatch> alive_{this};
};

}  // namespace ostrel::core
