#include "ostrel/core/metadata_prefetcher.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <system_error>
#include <vector>

#include "ostrel/core/torrent_add_flags.hpp"
#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/files/temp_folder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/wire/error.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

}  // namespace

struct MetadataPrefetcher::Prefetch {
    lt::torrent_handle handle;
    // The first caller's result, then those who asked while it ran.
    Pending<PrefetchResult> result;
    std::vector<Pending<PrefetchResult>> waiting;
    DelayedCall timeout;
    // The prefetch's own save folder: removing the torrent with its data
    // can then touch nothing else.
    fs::path folder;
};

MetadataPrefetcher::MetadataPrefetcher(lt::session& session, KnownTorrent known)
    : session_(session), known_(std::move(known))
{
}

MetadataPrefetcher::~MetadataPrefetcher()
{
    alive_.revoke();
    for (auto& [id, prefetch] : prefetches_) prefetch->timeout.cancel();
}

Pending<PrefetchResult> MetadataPrefetcher::prefetch_metadata(const std::string& magnet, Duration timeout)
{
    const Map info = get_magnet_info(magnet);
    const Value* hash = info.find(Value("info_hash"));
    if (!hash || !hash->is_string() || hash->as_string().size() != 40)
        return make_failed<PrefetchResult>(
            AddTorrentError(fmt::format("Unable to add magnet, invalid magnet info: {}", magnet)));
    const std::string id = hash->as_string();

    if (const auto running = prefetches_.find(id); running != prefetches_.end()) {
        Pending<PrefetchResult> result;
        running->second->waiting.push_back(result);
        return result;
    }
    // The engine holds such a torrent already; a second engine add would
    // be refused and its failure taken for that add's.
    if (known_(id)) {
        logger().debug("Not prefetching metadata of {}: the torrent is in the session", id);
        return make_ready(PrefetchResult{id, ""});
    }

    auto prefetch = std::make_unique<Prefetch>();
    try {
        lt::error_code ec;
        lt::add_torrent_params params = lt::parse_magnet_uri(magnet, ec);
        if (ec) throw AddTorrentError(fmt::format("Unable to add magnet, invalid magnet info: {}", magnet));
        prefetch->folder = make_private_temp_folder("ostrel-prefetch-");
        params.save_path = prefetch->folder.string();
        params.flags = PREFETCH_ADD_FLAGS;
        prefetch->handle = session_.add_torrent(std::move(params), ec);
        if (ec || !prefetch->handle.is_valid()) {
            std::error_code ignored;
            fs::remove_all(prefetch->folder, ignored);
            throw AddTorrentError(
                fmt::format("Unable to add torrent to session: {}", ec ? ec.message() : "Torrent handle is invalid!"));
        }
    } catch (...) {
        return make_failed<PrefetchResult>(Failure::current());
    }

    const auto weak = alive_.watch();
    prefetch->timeout = Loop::current().call_later(timeout, [weak, id] {
        MetadataPrefetcher* const alive = weak.get();
        if (!alive) return;
        logger().debug("Prefetching metadata for {} timed out", id);
        alive->finish_prefetch(id, {});
    });
    const Pending<PrefetchResult> result = prefetch->result;
    prefetches_.emplace(id, std::move(prefetch));
    return result;
}

void MetadataPrefetcher::cancel_prefetch(const std::string& torrent_id)
{
    logger().debug("Prefetching metadata for {} cancelled", torrent_id);
    finish_prefetch(torrent_id, {});
}

void MetadataPrefetcher::on_metadata_received(const std::string& torrent_id, const lt::torrent_handle& handle)
{
    // A handle compare: the alert may be of an engine torrent that is no
    // longer this prefetch's.
    const auto prefetch = prefetches_.find(torrent_id);
    if (prefetch == prefetches_.end() || !(prefetch->second->handle == handle)) return;
    const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
    std::string metadata;
    if (info) {
        const lt::span<const char> section = info->info_section();
        metadata.assign(section.data(), static_cast<std::size_t>(section.size()));
    }
    finish_prefetch(torrent_id, std::move(metadata));
}

void MetadataPrefetcher::finish_prefetch(const std::string& id, std::string metadata)
{
    // A copy: the caller's text may live in the time-out call cancelled below.
    const std::string torrent_id = id;
    auto node = prefetches_.extract(torrent_id);
    if (!node) return;
    Prefetch& prefetch = *node.mapped();
    prefetch.timeout.cancel();
    if (metadata.empty()) logger().debug("Prefetching metadata for {} ended without metadata", torrent_id);
    try {
        session_.remove_torrent(prefetch.handle, lt::session::delete_files);
    } catch (const std::exception& e) {
        logger().warning("Error removing torrent: {}", e.what());
    }
    // The prefetch never writes piece data, so the folder is empty or
    // holds only what the engine is deleting.
    std::error_code ec;
    fs::remove_all(prefetch.folder, ec);

    // Callers run only now: one of them may start the next prefetch of
    // this torrent or add it.
    const PrefetchResult answer{torrent_id, base64_encode(metadata)};
    prefetch.result.resolve(answer);
    for (auto& waiting : prefetch.waiting) waiting.resolve(answer);
}

}  // namespace ostrel::core
