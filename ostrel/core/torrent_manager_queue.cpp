// TorrentManager: queue moves and metadata prefetches.
#include <openssl/evp.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <system_error>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "ostrel/core/core.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_manager_detail.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/torrent/magnet.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

using namespace torrent_manager_detail;

// Standard base64 with "=" padding: every 3 input bytes become 4 characters, so 5 bytes take 4 *
// ((5 + 2) / 3) = 8 characters. Empty input gives an empty string, which is what callers see when
// a prefetch ends without metadata.
std::string base64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    // Trims the buffer to the count EVP_EncodeBlock reports having written.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// A fresh private folder below the system's temporary folder.
fs::path make_prefetch_folder()
{
    // mkdtemp swaps the trailing XXXXXX for a unique suffix in place and creates the folder
    // readable only by its owner; on failure it returns null and sets errno, which the exception
    // carries.
    std::string pattern = (fs::temp_directory_path() / "ostrel-prefetch-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "Unable to create a folder for the prefetch");
    // The pattern now holds the name of the folder that was created.
    return pattern;
}

}  // namespace

// ---- Queue ----

int TorrentManager::get_queue_position(const std::string& torrent_id)
{
    return (*this)[torrent_id].get_queue_position();
}

// The caller decides can_move from the position it read; when that is false the engine is not
// asked to move anything.
bool TorrentManager::queue_move(const std::string& torrent_id, bool can_move,
                                void (*move)(const lt::torrent_handle&))
{
    const lt::torrent_handle& handle = (*this)[torrent_id].handle();
    if (!can_move) return false;
    const lt::queue_position_t before = handle.queue_position();
    move(handle);
    // The engine applies the move before it answers the next question, so
    // this tells whether anything moved (queued_torrents may still count a
    // torrent that has left the engine's queue).
    return handle.queue_position() != before;
}

bool TorrentManager::queue_top(const std::string& torrent_id)
{
    // Position 0 is already first, and a negative position means the torrent is not in the queue,
    // so neither is moved up.
    return queue_move(torrent_id, get_queue_position(torrent_id) > 0,
                      [](const lt::torrent_handle& h) { h.queue_position_top(); });
}

bool TorrentManager::queue_up(const std::string& torrent_id)
{
    return queue_move(torrent_id, get_queue_position(torrent_id) > 0,
                      [](const lt::torrent_handle& h) { h.queue_position_up(); });
}

bool TorrentManager::queue_down(const std::string& torrent_id)
{
    const int position = get_queue_position(torrent_id);
    // The last queue index is taken as the size of queued_torrents_ minus one: with 3 queued,
    // position 2 is refused and position 1 moves. If that count is off, queue_move's
    // before-and-after compare still gives the true answer.
    return queue_move(torrent_id, position >= 0 && position != static_cast<int>(queued_torrents_.size()) - 1,
                      [](const lt::torrent_handle& h) { h.queue_position_down(); });
}

bool TorrentManager::queue_bottom(const std::string& torrent_id)
{
    const int position = get_queue_position(torrent_id);
    return queue_move(torrent_id, position >= 0 && position != static_cast<int>(queued_torrents_.size()) - 1,
                      [](const lt::torrent_handle& h) { h.queue_position_bottom(); });
}

// ---- Metadata prefetch ----

Pending<PrefetchResult> TorrentManager::prefetch_metadata(const std::string& magnet, Duration timeout)
{
    // The info hash must be a 40-character string; anything else fails before the engine is
    // touched.
    const Map info = get_magnet_info(magnet);
    const Value* hash = info.find(Value("info_hash"));
    if (!hash || !hash->is_string() || hash->as_string().size() != 40)
        return make_failed<PrefetchResult>(
            AddTorrentError(fmt::format("Unable to add magnet, invalid magnet info: {}", magnet)));
    const std::string id = hash->as_string();

    // A prefetch of this torrent is already running: the new caller waits in its list and gets the
    // same answer when it ends.
    if (const auto running = prefetching_metadata_.find(id); running != prefetching_metadata_.end()) {
        Pending<PrefetchResult> result;
        running->second->waiting.push_back(result);
        return result;
    }
    // The engine holds such a torrent already; a second engine add would
    // be refused and its failure taken for that add's.
    if (contains(id) || is_loading(id)) {
        logger().debug("Not prefetching metadata of {}: the torrent is in the session", id);
        // Callers get the id with empty metadata.
        return make_ready(PrefetchResult{id, ""});
    }

    // Every failure below, including a folder that cannot be created, becomes a failed result
    // rather than an exception.
    auto prefetch = std::make_unique<Prefetch>();
    try {
        lt::error_code ec;
        lt::add_torrent_params params = lt::parse_magnet_uri(magnet, ec);
        if (ec) throw AddTorrentError(fmt::format("Unable to add magnet, invalid magnet info: {}", magnet));
        // The folder is made only after the magnet parses, so a bad magnet leaves nothing on disk.
        prefetch->folder = make_prefetch_folder();
        params.save_path = prefetch->folder.string();
        params.flags = PREFETCH_ADD_FLAGS;
        prefetch->handle = core_.session().add_torrent(std::move(params), ec);
        if (ec || !prefetch->handle.is_valid()) {
            std::error_code ignored;
            // A refused add must not leave its empty folder behind.
            fs::remove_all(prefetch->folder, ignored);
            throw AddTorrentError(fmt::format("Unable to add torrent to session: {}",
                                              ec ? ec.message() : "Torrent handle is invalid!"));
        }
    } catch (...) {
        return make_failed<PrefetchResult>(Failure::current());
    }

    // The time-out may fire after the manager is gone; it acts only if the weak pointer still
    // locks and the pointer it holds is not null.
    const std::weak_ptr<TorrentManager*> weak = alive_;
    prefetch->timeout = Loop::current().call_later(timeout, [weak, id] {
        const auto alive = weak.lock();
        if (!alive || !*alive) return;
        logger().debug("Prefetching metadata for {} timed out", id);
        (*alive)->finish_prefetch(id, {});
    });
    // Taken before the move, since prefetch is empty once it is moved into the map.
    const Pending<PrefetchResult> result = prefetch->result;
    prefetching_metadata_.emplace(id, std::move(prefetch));
    return result;
}

// A cancelled prefetch resolves its callers with empty metadata, just like a time-out.
void TorrentManager::cancel_prefetch(const std::string& torrent_id)
{
    logger().debug("Prefetching metadata for {} cancelled", torrent_id);
    finish_prefetch(torrent_id, {});
}

void TorrentManager::finish_prefetch(const std::string& id, std::string metadata)
{
    // A copy: the caller's text may live in the time-out call cancelled below.
    const std::string torrent_id = id;
    // Extracting first makes a second finish (a time-out racing the metadata, or a cancel) find
    // nothing and return; the node keeps the Prefetch alive until this function ends.
    auto node = prefetching_metadata_.extract(torrent_id);
    if (!node) return;
    Prefetch& prefetch = *node.mapped();
    prefetch.timeout.cancel();
    if (metadata.empty()) logger().debug("Prefetching metadata for {} ended without metadata", torrent_id);
    try {
        // Removal with delete_files; a failure is only logged, so the callers are still answered.
        core_.session().remove_torrent(prefetch.handle, lt::session::delete_files);
    } catch (const std::exception& e) {
        logger().warning("Error removing torrent: {}", e.what());
    }
    // The prefetch never writes piece data, so the folder is empty or
    // holds only what the engine is deleting.
    std::error_code ec;
    fs::remove_all(prefetch.folder, ec);

    // Callers run only now: one of them may start the next prefetch of
    // this torrent or add it.
    const PrefetchResult answer{torrent_id, base64(metadata)};
    prefetch.result.resolve(answer);
    for (auto& waiting : prefetch.waiting) waiting.resolve(answer);
}

void TorrentManager::on_alert_metadata_received(const lt::alert& alert)
{
    const auto* received = lt::alert_cast<lt::metadata_received_alert>(&alert);
    if (!received) return;
    std::string id;
    try {
        // An alert whose handle yields no usable id is ignored.
        id = torrent_id_of(received->handle.info_hashes());
    } catch (const std::exception&) {
        return;
    }
    // A handle compare: the alert may be of a prefetch torrent removed when
    // the same torrent was added for real.
    if (Torrent* torrent = find(id)) {
        // A real torrent takes the alert only if it owns this very handle.
        if (torrent->handle() == received->handle) torrent->on_metadata_received();
        return;
    }
    const auto prefetch = prefetching_metadata_.find(id);
    // Only the running prefetch's own handle ends it; a stale prefetch handle is ignored.
    if (prefetch == prefetching_metadata_.end() || !(prefetch->second->handle == received->handle)) return;
    const std::shared_ptr<const lt::torrent_info> info = received->handle.torrent_file();
    std::string metadata;
    // Without torrent_file the metadata stays empty and the prefetch is reported as ending without
    // metadata.
    if (info) {
        // The raw info section bytes, which finish_prefetch hands back base64-encoded.
        const lt::span<const char> section = info->info_section();
        metadata.assign(section.data(), static_cast<std::size_t>(section.size()));
    }
    finish_prefetch(id, std::move(metadata));
}

}  // namespace ostrel::core
