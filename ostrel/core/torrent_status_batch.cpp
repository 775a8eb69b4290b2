#include "ostrel/core/torrent_status_batch.hpp"

#include <algorithm>
#include <functional>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <unordered_set>
#include <utility>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_status_keys.hpp"
#include "ostrel/core/torrent_table.hpp"
#include "ostrel/platform/memory_release.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"
#include "ostrel/wire/vexpack.hpp"

namespace lt = libtorrent;

namespace ostrel::core {

namespace {

constexpr lt::status_flags_t REFRESH_FLAGS =
    lt::torrent_handle::query_distributed_copies | lt::torrent_handle::query_accurate_download_counters |
    lt::torrent_handle::query_last_seen_complete | lt::torrent_handle::query_name;

}  // namespace

// The statuses of one refresh, in one block: those of the torrents that had
// no cached status (after a quiet time, all of them) become their caches
// where they lie, where an allocation each cost a list of thousands more
// than the engine's read. The block is megabytes: huge pages spare faulting
// it in 4 KiB at a time when it is made, and the batch keeps the last one
// for the next refresh once no torrent holds a status in it.
struct TorrentStatusBatch::StatusBlock {
    std::vector<lt::torrent_status> statuses;
    // Whether every status is as a new one starts out.
    bool cleared = true;
    // Declared after the statuses, so withdrawn before they are freed.
    HugePageAdvice advice;

    // `count` statuses as new ones start out.
    void clear(std::size_t count)
    {
        if (!cleared)
            for (lt::torrent_status& status : statuses) status = lt::torrent_status();
        statuses.resize(count);
        cleared = true;
    }
};

namespace {

// The bytes the processor fetches at once.
constexpr std::size_t CACHE_LINE = 64;

// Room before an encoded answer for the start of the message around it.
constexpr std::size_t ENCODED_ROOM = 32;

// A block with room for `count` statuses: the kept one when no torrent
// holds a status in it and it has the room, its pages being there already,
// else a new one, which becomes the kept one.
std::shared_ptr<TorrentStatusBatch::StatusBlock> status_block_for(
    std::shared_ptr<TorrentStatusBatch::StatusBlock>& kept, std::size_t count)
{
    // Room past the last status, never filled, so that the advice reaches
    // past it (HugePageAdvice::reserve_for).
    const std::size_t room = HugePageAdvice::reserve_for(count * sizeof(lt::torrent_status));
    const std::size_t capacity = (room + sizeof(lt::torrent_status) - 1) / sizeof(lt::torrent_status);
    if (!kept || kept.use_count() > 1 || kept->statuses.capacity() < capacity) {
        kept = std::make_shared<TorrentStatusBatch::StatusBlock>();
        kept->statuses.reserve(capacity);
        kept->advice.advise(kept->statuses.data(), kept->statuses.capacity() * sizeof(lt::torrent_status));
    }
    return kept;
}

// Reads the engine status of the torrents in one call when at least
// BULK_REFRESH_MIN of them have caches too old to answer from. The engine's
// state_update holds only the torrents that changed since the last one, so
// the caches of idle torrents age past their limit even while clients poll.
// Read one by one, each would be a round trip to the engine's thread; one
// call reads them all, each into a status that names its torrent by handle,
// so that none is looked up again by id and the list is never grown (and
// copied) while the engine fills it. Only the given torrents are read, and
// only what the status keys read from the cache: the piece bitfields are
// left out (the pieces key reads its own when the cached one does not fit),
// as are the save path and metainfo, which the torrent keeps.
template <typename Range, typename Projection>
void refresh_stale_of(lt::session& session, const Range& entries, Projection torrent_of,
                      std::shared_ptr<TorrentStatusBatch::StatusBlock>& kept)
{
    std::size_t stale = 0;
    const TimePoint now = Loop::current().now();
    for (const auto& entry : entries)
        if (!std::invoke(torrent_of, entry)->lt_status_current_at(now) && ++stale >= BULK_REFRESH_MIN) break;
    if (stale < BULK_REFRESH_MIN) return;
    const auto all = std::ranges::begin(entries);
    const std::size_t count = std::size(entries);
    const std::shared_ptr<TorrentStatusBatch::StatusBlock> block = status_block_for(kept, count);
    std::vector<lt::torrent_status>& statuses = block->statuses;
    // Cleared of what an earlier refresh left in it, then filled.
    block->clear(count);
    block->cleared = false;
    for (std::size_t i = 0; i < count; ++i) statuses[i].handle = std::invoke(torrent_of, all[i])->handle();
    session.refresh_torrent_status(&statuses, REFRESH_FLAGS);
    for (std::size_t i = 0; i < count; ++i) {
        // A torrent the engine no longer has is left as it is: its status
        // comes back unfilled, without info-hashes.
        lt::torrent_status& status = statuses[i];
        if (status.info_hashes.has_v1() || status.info_hashes.has_v2())
            std::invoke(torrent_of, all[i])->store_lt_status(std::shared_ptr<lt::torrent_status>(block, &status), now);
    }
}

// The torrents found for the requested ids, each once: a map keeps the
// first of repeated keys. Ids come from filters and are nearly always
// distinct, which a sorted copy shows cheaply.
std::vector<Torrent*> distinct_torrents(std::span<const std::pair<std::string*, Torrent*>> requested)
{
    std::vector<Torrent*> torrents(requested.size());
    std::ranges::transform(requested, torrents.begin(), &std::pair<std::string*, Torrent*>::second);
    std::vector<Torrent*> sorted = torrents;
    std::ranges::sort(sorted);
    if (std::ranges::adjacent_find(sorted) != sorted.end()) {
        std::unordered_set<Torrent*> seen;
        std::erase_if(torrents, [&](Torrent* torrent) { return !seen.insert(torrent).second; });
    }
    return torrents;
}

}  // namespace

TorrentStatusBatch::TorrentStatusBatch(lt::session& session, TorrentTable& torrents)
    : session_(session), torrents_(torrents)
{
}

TorrentStatusBatch::~TorrentStatusBatch()
{
    alive_.revoke();
    stale_status_sweep_.cancel();
}

bool TorrentStatusBatch::has_fresh_update() const
{
    return last_state_update_alert_ts_ && updates_received_ >= first_current_update_ &&
           Loop::current().now() - *last_state_update_alert_ts_ < STATE_UPDATE_REUSE_WINDOW;
}

Pending<TorrentsStatus> TorrentStatusBatch::torrents_status_update(std::vector<std::string> ids,
                                                                   std::vector<std::string> keys, bool diff,
                                                                   const CallContext& caller)
{
    return submit(Request{Pending<TorrentsStatus>(),
                          std::move(ids),
                          std::move(keys),
                          diff ? std::optional<std::int64_t>(caller.session_id) : std::nullopt,
                          false,
                          {}});
}

Pending<TorrentsStatus> TorrentStatusBatch::torrents_status_encoded(std::vector<std::string> ids,
                                                                    std::vector<std::string> keys)
{
    return submit(Request{Pending<TorrentsStatus>(), std::move(ids), std::move(keys), std::nullopt, true, {}});
}

Pending<TorrentsStatus> TorrentStatusBatch::torrents_status_encoded(std::function<std::vector<Torrent*>()> torrents,
                                                                    std::vector<std::string> keys)
{
    return submit(Request{Pending<TorrentsStatus>(), {}, std::move(keys), std::nullopt, true, std::move(torrents)});
}

Pending<TorrentsStatus> TorrentStatusBatch::submit(Request request)
{
    const Pending<TorrentsStatus> result = request.result;
    if (has_fresh_update()) {
        const auto weak = alive_.watch();
        Loop::current().call_soon([weak, request = std::move(request)]() mutable {
            if (TorrentStatusBatch* const alive = weak.get()) alive->answer(request);
        });
        return result;
    }
    torrents_status_requests_.push_back(std::move(request));
    try {
        // Only the torrents that changed since the last call come back: the
        // others' cached statuses are still current.
        session_.post_torrent_updates();
        ++updates_asked_;
    } catch (...) {
        torrents_status_requests_.pop_back();
        return make_failed<TorrentsStatus>(Failure::current());
    }
    return result;
}

void TorrentStatusBatch::on_state_update()
{
    last_state_update_alert_ts_ = Loop::current().now();
    ++updates_received_;
    if (torrents_status_requests_.empty()) return;
    // Out of the list before it is answered: the caller's callbacks may ask
    // again at once.
    Request request = std::move(torrents_status_requests_.front());
    torrents_status_requests_.pop_front();
    answer(request);
}

void TorrentStatusBatch::on_state_update_lost()
{
    try {
        for (std::size_t i = 0; i < torrents_status_requests_.size(); ++i) {
            session_.post_torrent_updates();
            ++updates_asked_;
        }
    } catch (...) {
        // Without the engine's updates the waiting requests cannot be
        // answered. Out of the list first: the callers' callbacks may ask
        // again at once.
        const Failure failure = Failure::current();
        for (Request& request : std::exchange(torrents_status_requests_, {})) request.result.reject(failure);
    }
}

SeparatedKeys TorrentStatusBatch::separate_keys(std::span<const std::string> keys,
                                                std::span<const std::string> ids) const
{
    return split_keys(keys, std::ranges::any_of(ids, [&](const std::string& id) { return torrents_.contains(id); }));
}

SeparatedKeys TorrentStatusBatch::split_keys(std::span<const std::string> keys, bool any_in_session)
{
    SeparatedKeys separated;
    if (!any_in_session) return separated;
    for (const std::string& key : keys)
        (Torrent::is_status_key(key) ? separated.torrent_keys : separated.plugin_keys).push_back(key);
    return separated;
}

void TorrentStatusBatch::refresh_stale(std::span<Torrent* const> torrents)
{
    refresh_stale_of(session_, torrents, std::identity{}, status_block_);
}

void TorrentStatusBatch::refresh_stale(std::span<const std::pair<std::string*, Torrent*>> requested)
{
    refresh_stale_of(session_, requested, &std::pair<std::string*, Torrent*>::second, status_block_);
}

void TorrentStatusBatch::schedule_stale_status_sweep()
{
    if (stale_status_sweep_.active()) return;
    const auto weak = alive_.watch();
    const Duration delay = *last_answer_ts_ + STALE_STATUS_SWEEP_DELAY - Loop::current().now();
    stale_status_sweep_ = Loop::current().call_later(std::max(delay, Duration::zero()), [weak] {
        if (TorrentStatusBatch* const alive = weak.get()) alive->sweep();
    });
}

void TorrentStatusBatch::sweep()
{
    Loop& loop = Loop::current();
    // Once clients have stopped asking, no block of statuses read together
    // is kept for the few of them still current.
    const bool quiet = loop.now() - *last_answer_ts_ >= STALE_STATUS_SWEEP_DELAY;
    for (Torrent* torrent : torrents_.in_order()) torrent->drop_stale_lt_status(quiet);
    if (!quiet) {
        schedule_stale_status_sweep();
        return;
    }
    // The next list of every torrent reads every status from the engine
    // again, and encodes and sends megabytes: their buffers made afresh
    // then, from memory given back to the system, would be faulted in a
    // page at a time, which took such a list several times its own work.
    // So the lists' buffers stay, and a block with room for the statuses
    // of as many torrents as the last answer had, held by none, is made
    // ready in place of the statuses just dropped. What other answers left
    // goes.
    OstrelTransferProtocol::release_thread_buffers(true);
    if (last_answer_size_ >= BULK_REFRESH_MIN)
        status_block_for(status_block_, last_answer_size_)->clear(last_answer_size_);
    loop.run_in_worker(release_free_memory);
}

void TorrentStatusBatch::answer(Request& request)
{
    last_answer_ts_ = Loop::current().now();
    schedule_stale_status_sweep();
    TorrentsStatus status;
    try {
        // Each id looked up once: with thousands of torrents the lookups
        // are a good part of the answer.
        std::vector<std::pair<std::string*, Torrent*>> requested;
        std::vector<Torrent*> torrents;
        if (request.torrents) {
            torrents = request.torrents();
        } else {
            requested.reserve(request.ids.size());
            for (std::string& id : request.ids)
                if (Torrent* torrent = torrents_.find(id)) requested.emplace_back(&id, torrent);
        }
        SeparatedKeys keys = split_keys(request.keys, !requested.empty() || !torrents.empty());
        const StatusKeyRows rows =
            request.keys.empty() ? all_status_key_rows() : resolve_status_keys(keys.torrent_keys);
        last_answer_size_ = request.torrents ? torrents.size() : requested.size();
        if (request.torrents)
            refresh_stale(torrents);
        else
            refresh_stale(requested);
        if (request.encoded) {
            if (!request.torrents) torrents = distinct_torrents(requested);
            status.encoded = encode(rows, torrents);
        } else {
            status.statuses.reserve(requested.size());
            for (const auto& [id, torrent] : requested) {
                // A repeated id would be answered a second time with an
                // empty difference, hiding the first. The request is done
                // with its ids once answered, so each becomes its key
                // without a copy.
                auto [slot, added] = status.statuses.try_emplace(Value(std::move(*id)));
                if (added) slot = torrent->get_status(rows, request.diff_session);
            }
        }
        status.plugin_keys = std::move(keys.plugin_keys);
    } catch (...) {
        request.result.reject(Failure::current());
        return;
    }
    request.result.resolve(std::move(status));
}

EncodedValue TorrentStatusBatch::encode(const StatusKeyRows& rows, std::span<Torrent* const> torrents)
{
    const TimePoint now = Loop::current().now();
    // Each key's name is encoded once for all the maps.
    std::vector<std::string> names(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) vexpack::Writer(names[i]).string(rows[i]->name);

    // A buffer nobody else holds: an answer still on its way holds its
    // buffer, and the sender keeps the last one it sent.
    const auto unheld = std::ranges::find_if(
        encode_buffers_, [](const EncodeBuffer& buffer) { return buffer.bytes && buffer.bytes.use_count() == 1; });
    EncodeBuffer& buffer = unheld != encode_buffers_.end() ? *unheld
                           : !encode_buffers_[0].bytes     ? encode_buffers_[0]
                                                           : encode_buffers_[1];
    if (unheld == encode_buffers_.end()) {
        buffer.release();
        buffer.bytes = std::make_shared<std::string>();
    }
    std::string& out = *buffer.bytes;
    // Room for the start of the message that carries the answer: a
    // response's type and request id.
    out.assign(ENCODED_ROOM, '\0');
    // Made large enough at once: growing by doubling would copy megabytes.
    out.reserve(HugePageAdvice::reserve_for(
        ENCODED_ROOM + torrents.size() * (encoded_bytes_per_torrent_ + encoded_bytes_per_torrent_ / 8) + 16));
    buffer.advice.advise(out.data(), out.capacity());
    // As the RPC layer encodes every message.
    vexpack::Writer writer(out, 32, vexpack::InvalidUtf8::replace);
    writer.open_map(torrents.size());
    // Each torrent's data is fetched a few torrents ahead of its turn, and
    // the torrent object itself further ahead, as what it points to is
    // read from it.
    constexpr std::size_t DATA_AHEAD = 4;
    constexpr std::size_t OBJECT_AHEAD = 2 * DATA_AHEAD;
    for (std::size_t i = 0; i < torrents.size(); ++i) {
        if (i + OBJECT_AHEAD < torrents.size()) {
            const char* const object = reinterpret_cast<const char*>(torrents[i + OBJECT_AHEAD]);
            for (std::size_t offset = 0; offset < sizeof(Torrent); offset += CACHE_LINE)
                __builtin_prefetch(object + offset);
        }
        if (i + DATA_AHEAD < torrents.size()) torrents[i + DATA_AHEAD]->prefetch_status();
        Torrent* const torrent = torrents[i];
        writer.string(torrent->torrent_id());
        torrent->write_status(rows, names, writer, now);
    }
    writer.close_map(torrents.size());
    // Grown past the room made for it, the buffer moved: its old place is
    // freed.
    buffer.advice.advise(out.data(), out.capacity());
    if (!torrents.empty()) encoded_bytes_per_torrent_ = (out.size() - ENCODED_ROOM) / torrents.size();
    return EncodedValue{buffer.bytes, ENCODED_ROOM};
}

std::size_t TorrentStatusBatch::kept_encode_bytes() const
{
    std::size_t kept = 0;
    for (const EncodeBuffer& buffer : encode_buffers_)
        if (buffer.bytes) kept += buffer.bytes->capacity();
    return kept;
}

std::size_t TorrentStatusBatch::kept_status_room() const
{
    return status_block_ && status_block_.use_count() == 1 ? status_block_->statuses.capacity() : 0;
}

}  // namespace ostrel::core
