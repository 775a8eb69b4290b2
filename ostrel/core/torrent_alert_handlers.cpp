#include "ostrel/core/torrent_alert_handlers.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/metadata_prefetcher.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/core/torrent_options.hpp"
#include "ostrel/core/torrent_state_store.hpp"
#include "ostrel/core/torrent_table.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/event.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

// What the engine's resume-data check reports when a data file is missing
// or differs in size: libtorrent's own code 134, which means something else
// (or nothing) in any other error category, errno included.
bool is_missing_data_error(const lt::error_code& error)
{
    return error == lt::errors::make_error_code(lt::errors::mismatching_file_size);
}

// One spelling per folder, so that "/a/b/" and "/a/b" compare equal.
std::string normalized_path(std::string_view path)
{
    if (path.empty()) return {};
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
    return text;
}

// What went wrong, for the torrent's message. The alert's whole message
// ends with the same text, after the torrent's name and a file path, either
// of which may hold a ":" itself.
std::string failure_text(const lt::error_code& error)
{
    return std::string(strip_blanks(error.message()));
}

std::string text_option(const Map& options, std::string_view key)
{
    const Value& value = option_of(options, key);
    return value.is_string() ? value.as_string() : std::string();
}

}  // namespace

const std::array<TorrentAlertHandlers::Registration, 26> TorrentAlertHandlers::REGISTRATIONS{{
    {"external_ip", &TorrentAlertHandlers::on_alert_external_ip},
    {"performance", &TorrentAlertHandlers::on_alert_performance},
    {"alerts_dropped", &TorrentAlertHandlers::on_alert_alerts_dropped},
    {"add_torrent", &TorrentAlertHandlers::on_alert_add_torrent},
    {"metadata_received", &TorrentAlertHandlers::on_alert_metadata_received},
    {"torrent_finished", &TorrentAlertHandlers::on_alert_torrent_finished},
    {"torrent_paused", &TorrentAlertHandlers::on_alert_torrent_paused},
    {"torrent_checked", &TorrentAlertHandlers::on_alert_torrent_checked},
    {"torrent_resumed", &TorrentAlertHandlers::on_alert_torrent_resumed},
    {"tracker_reply", &TorrentAlertHandlers::on_alert_tracker_reply},
    {"tracker_announce", &TorrentAlertHandlers::on_alert_tracker_announce},
    {"tracker_warning", &TorrentAlertHandlers::on_alert_tracker_warning},
    {"tracker_error", &TorrentAlertHandlers::on_alert_tracker_error},
    {"file_renamed", &TorrentAlertHandlers::on_alert_file_renamed},
    {"file_rename_failed", &TorrentAlertHandlers::on_alert_file_rename_failed},
    {"file_error", &TorrentAlertHandlers::on_alert_file_error},
    {"file_completed", &TorrentAlertHandlers::on_alert_file_completed},
    {"file_prio", &TorrentAlertHandlers::on_alert_file_prio},
    {"storage_moved", &TorrentAlertHandlers::on_alert_storage_moved},
    {"storage_moved_failed", &TorrentAlertHandlers::on_alert_storage_moved_failed},
    {"cache_flushed", &TorrentAlertHandlers::on_alert_cache_flushed},
    {"state_update", &TorrentAlertHandlers::on_alert_state_update},
    {"state_changed", &TorrentAlertHandlers::on_alert_state_changed},
    {"save_resume_data", &TorrentAlertHandlers::on_alert_save_resume_data},
    {"save_resume_data_failed", &TorrentAlertHandlers::on_alert_save_resume_data_failed},
    {"fastresume_rejected", &TorrentAlertHandlers::on_alert_fastresume_rejected},
}};

TorrentAlertHandlers::TorrentAlertHandlers(lt::session& session, AlertManager& alerts, EventManager& events,
                                           TorrentTable& torrents, TorrentStateStore& store,
                                           MetadataPrefetcher& prefetcher, Callbacks callbacks)
    : session_(session),
      alerts_(alerts),
      events_(events),
      torrents_(torrents),
      store_(store),
      prefetcher_(prefetcher),
      callbacks_(std::move(callbacks))
{
    const auto weak = alive_.watch();
    handlers_.reserve(REGISTRATIONS.size());
    for (const auto& [type, handle] : REGISTRATIONS) {
        // The names keep the manager's: log lines and the alert manager's
        // time-out reports show them.
        handlers_.emplace_back(type, make_alert_handler(fmt::format("TorrentManager.on_alert_{}", type),
                                                        [weak, handle](const lt::alert& alert) {
                                                            if (auto* const alive = weak.get()) (alive->*handle)(alert);
                                                        }));
    }
    for (const auto& [type, handler] : handlers_) alerts_.register_handler(type, handler);
    batch_end_ = std::make_shared<const std::function<void()>>([weak] {
        if (auto* const alive = weak.get()) alive->read_engine_after_batch();
    });
    alerts_.register_batch_end_handler(batch_end_);
}

TorrentAlertHandlers::~TorrentAlertHandlers()
{
    alive_.revoke();
    for (const auto& [type, handler] : handlers_) alerts_.deregister_handler(handler);
    alerts_.deregister_batch_end_handler(batch_end_);
}

Torrent* TorrentAlertHandlers::torrent_of(const lt::alert& alert) const
{
    const auto* torrent_alert = dynamic_cast<const lt::torrent_alert*>(&alert);
    if (!torrent_alert) return nullptr;
    try {
        return torrents_.find(torrent_alert->handle.info_hashes());
    } catch (const std::exception&) {
        // The handle is gone with its torrent.
    }
    return nullptr;
}

// ---- Session-wide alerts ----

void TorrentAlertHandlers::on_alert_external_ip(const lt::alert& alert)
{
    const auto* external = lt::alert_cast<lt::external_ip_alert>(&alert);
    if (!external) return;
    const std::string address = external->external_address.to_string();
    logger().info("on_alert_external_ip: {}", address);
    events_.emit(ExternalIPEvent(address));
}

void TorrentAlertHandlers::on_alert_performance(const lt::alert& alert)
{
    const auto* warning = lt::alert_cast<lt::performance_alert>(&alert);
    if (!warning) return;
    logger().warning("on_alert_performance: {}, {}", warning->message(), static_cast<int>(warning->warning_code));
    if (warning->warning_code == lt::performance_alert::send_buffer_watermark_too_low)
        raise_send_buffer_watermark(session_);
}

void raise_send_buffer_watermark(lt::session& session)
{
    const int current = session.get_settings().get_int(lt::settings_pack::send_buffer_watermark);
    if (current >= SEND_BUFFER_WATERMARK_LIMIT) {
        logger().warning("send_buffer_watermark reached maximum value: {} Bytes", SEND_BUFFER_WATERMARK_LIMIT);
        return;
    }
    const int raised = current + SEND_BUFFER_WATERMARK_STEP;
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::send_buffer_watermark, raised);
    session.apply_settings(std::move(pack));
    logger().info("Increasing send_buffer_watermark from {} to {} Bytes", current, raised);
}

void TorrentAlertHandlers::on_alert_alerts_dropped(const lt::alert& alert)
{
    const auto* dropped = lt::alert_cast<lt::alerts_dropped_alert>(&alert);
    if (!dropped) return;
    // The engine reports what it dropped once per batch of alerts taken.
    std::vector<std::string_view> types;
    for (std::size_t type = 0; type < dropped->dropped_alerts.size(); ++type)
        if (dropped->dropped_alerts.test(type)) types.emplace_back(lt::alert_name(static_cast<int>(type)));
    logger().warning("on_alert_alerts_dropped: the engine's alert queue was full; dropped: {}", fmt::join(types, ", "));
    if (dropped->dropped_alerts.test(lt::state_update_alert::alert_type)) callbacks_.state_update_lost();
    // A finish waiting for a flush whose alert was lost would wait for good.
    if (dropped->dropped_alerts.test(lt::cache_flushed_alert::alert_type))
        for (const std::string& id : std::exchange(waiting_on_finish_flush_, {})) finish_completed_move(id);
}

// ---- Adds and metadata ----

void TorrentAlertHandlers::on_alert_add_torrent(const lt::alert& alert)
{
    if (const auto* added = lt::alert_cast<lt::add_torrent_alert>(&alert)) callbacks_.complete_add(*added);
}

void TorrentAlertHandlers::on_alert_metadata_received(const lt::alert& alert)
{
    const auto* received = lt::alert_cast<lt::metadata_received_alert>(&alert);
    if (!received) return;
    std::string id;
    try {
        id = torrent_id_of(received->handle.info_hashes());
    } catch (const std::exception&) {
        return;
    }
    // A handle compare: the alert may be of a prefetch torrent removed when
    // the same torrent was added for real.
    if (Torrent* torrent = torrents_.find(id)) {
        if (torrent->handle() == received->handle) torrent->on_metadata_received();
        return;
    }
    prefetcher_.on_metadata_received(id, received->handle);
}

// ---- Finished downloads and storage moves ----

void TorrentAlertHandlers::on_alert_torrent_finished(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    // A copy: the finish's event may remove the torrent.
    const std::string id = found->torrent_id();
    Torrent& torrent = *found;
    // Only what came in during this session counts: a complete torrent
    // loaded from disk finishes quietly.
    const std::int64_t downloaded = torrent.get_lt_status().total_payload_download;
    torrent.update_known_state();
    // A link changed since the torrent started may lead its folder into the
    // configuration folder: it stops, and its data stays where it is.
    const bool stopped = torrent.stop_if_location_unsafe();

    if (!torrent.is_finished() && downloaded > 0) {
        const Map& options = torrent.get_options();
        const std::string move_path = normalized_path(text_option(options, "move_completed_path"));
        const bool move = !stopped && option_of(options, "move_completed") == Value(true) && !move_path.empty() &&
                          move_path != normalized_path(text_option(options, "download_location"));
        waiting_on_finish_moving_.insert(id);
        // A move the engine never starts would hold the event back forever.
        if (!move || !torrent.move_storage(move_path)) finish_once_written(torrent);
    } else {
        torrent.set_is_finished(true);
    }

    if (!torrents_.set_queued(id, false)) logger().debug("{} is not in queued torrents set.", id);
    // The engine may count a piece as verified while its blocks still wait
    // to be written: without the flush, resume data saved now could claim
    // pieces that a kill soon after leaves off the disk.
    if (downloaded > 0) store_.save_resume_data(std::vector<std::string>{id}, true);
}

void TorrentAlertHandlers::finish_once_written(Torrent& torrent)
{
    // The engine counts a piece as verified while its blocks may still wait
    // to be written: whoever acts on the finish (a script run on it, say)
    // must find the files whole. The flush ends behind every write queued
    // for the torrent; its alert finishes the download.
    const std::string id = torrent.torrent_id();
    try {
        torrent.handle().flush_cache();
        waiting_on_finish_flush_.insert(id);
    } catch (const std::exception& e) {
        logger().warning("Could not wait for the data of {} to be written: {}", id, e.what());
        finish_completed_move(id);
    }
}

void TorrentAlertHandlers::on_alert_cache_flushed(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (found && waiting_on_finish_flush_.erase(found->torrent_id()) > 0) finish_completed_move(found->torrent_id());
}

void TorrentAlertHandlers::finish_completed_move(const std::string& torrent_id)
{
    if (waiting_on_finish_moving_.erase(torrent_id) == 0) return;
    Torrent* torrent = torrents_.find(torrent_id);
    if (!torrent) return;
    torrent->set_is_finished(true);
    events_.emit(TorrentFinishedEvent(torrent_id));
}

void TorrentAlertHandlers::on_alert_storage_moved(const lt::alert& alert)
{
    const auto* moved = lt::alert_cast<lt::storage_moved_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!moved || !found) return;
    const std::string& id = found->torrent_id();
    Torrent& torrent = *found;
    torrent.set_download_location(normalized_path(moved->storage_path()));
    // The data is where it is meant to stay: a later finish (after a
    // recheck, say) must not move it again.
    torrent.set_move_completed(false);
    torrent.update_state();
    finish_completed_move(id);
}

void TorrentAlertHandlers::on_alert_storage_moved_failed(const lt::alert& alert)
{
    const auto* failed = lt::alert_cast<lt::storage_moved_failed_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!failed || !found) return;
    const std::string& id = found->torrent_id();
    logger().warning("on_alert_storage_moved_failed: {}", alert.message());
    found->force_error_state(fmt::format("Failed to move download folder: {}", failure_text(failed->error)));
    finish_completed_move(id);
}

// ---- Torrent state ----

void TorrentAlertHandlers::on_alert_torrent_paused(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    const std::string& id = found->torrent_id();
    Torrent& torrent = *found;
    torrent.note_paused(true);
    pauses_told_.insert(torrent.handle());
    torrent.take_own_resume();
    torrent.update_known_state();
    if (store_.is_waiting_on_resume_data(id)) return;
    // The engine's queue pauses most auto-managed torrents as soon as they
    // are started, every one loaded at start among them: their resume data
    // is saved only when it would record progress (checked for all of them
    // at once when the batch of alerts is done). A pause by the user saves
    // at once.
    if (torrent.state() == torrent_state::QUEUED) {
        queue_paused_.push_back(torrent.handle());
        return;
    }
    store_.save_resume_data(std::vector<std::string>{id});
}

bool TorrentAlertHandlers::read_state_later(const Torrent& torrent)
{
    if (!store_.is_loading_state() && !callbacks_.adds_waiting()) return false;
    unconfirmed_checks_.insert(torrent.handle());
    return true;
}

void TorrentAlertHandlers::read_engine_after_batch()
{
    // The engine builds the status of every torrent of the session to pick
    // the ones asked for, while this thread waits, and it answers only
    // after every add queued before: during the start-up load or a batch
    // of adds each batch of alerts would pay that for thousands of
    // torrents. The torrents are kept and read together at the first batch
    // end once the adds are in instead. A stop asks every torrent the
    // engine flags for its resume data anyway, those its pause paused among
    // them, and the engine makes that data meanwhile: a read of every
    // status then would only hold it up.
    if ((queue_paused_.empty() && unconfirmed_checks_.empty() && pauses_told_.empty()) || store_.is_loading_state() ||
        store_.is_stopping() || callbacks_.adds_waiting())
        return;
    const std::unordered_set<lt::torrent_handle> paused(queue_paused_.begin(), queue_paused_.end());
    queue_paused_.clear();
    const std::unordered_set<lt::torrent_handle> unconfirmed = std::exchange(unconfirmed_checks_, {});
    const std::unordered_set<lt::torrent_handle> told = std::exchange(pauses_told_, {});
    // One round trip to the engine's thread for the whole batch. The filter
    // runs there while this thread waits: it takes only what it reports of
    // each paused torrent, not whole statuses, and leaves the table and the
    // store to this thread.
    struct Paused {
        lt::torrent_handle handle;
        std::string id;
        lt::torrent_status::state_t state;
        ResumeMark mark;
    };
    std::vector<Paused> reported;
    std::vector<lt::torrent_status> unconfirmed_read;
    // Told of a pause, yet running: resumed after the pause was asked for.
    std::vector<std::pair<lt::torrent_handle, lt::info_hash_t>> running;
    try {
        session_.get_torrent_status(
            [&paused, &reported, &unconfirmed, &unconfirmed_read, &told, &running](const lt::torrent_status& status) {
                const bool is_paused = static_cast<bool>(status.flags & lt::torrent_flags::paused);
                if (!is_paused && told.contains(status.handle)) running.emplace_back(status.handle, status.info_hashes);
                if (paused.contains(status.handle))
                    reported.push_back(
                        {status.handle, torrent_id_of(status.info_hashes), status.state,
                         ResumeMark{status.num_pieces, status.all_time_upload, status.all_time_download}});
                if (unconfirmed.contains(status.handle)) unconfirmed_read.push_back(status);
                return false;
            },
            {});
    } catch (const std::exception& e) {
        logger().warning("Unable to read the status of paused or checking torrents: {}", e.what());
        return;
    }
    for (const auto& [handle, hashes] : running) {
        Torrent* torrent = torrents_.find(hashes);
        if (!torrent || torrent->handle() != handle) continue;
        torrent->note_paused(false);
        torrent->update_known_state();
    }
    for (lt::torrent_status& status : unconfirmed_read) {
        Torrent* torrent = torrents_.find(status.info_hashes);
        if (torrent && torrent->handle() == status.handle) torrent->take_state_read(std::move(status));
    }
    std::vector<std::string> progressed;
    for (Paused& p : reported) {
        const Torrent* torrent = torrents_.find(p.id);
        if (!torrent || torrent->handle() != p.handle || store_.is_waiting_on_resume_data(p.id)) continue;
        const ResumeMark* recorded = store_.resume_mark(p.id);
        if (!recorded ||
            *recorded != resume_mark_now(p.state == lt::torrent_status::checking_resume_data, p.mark, *recorded))
            progressed.push_back(std::move(p.id));
    }
    if (!progressed.empty()) store_.save_resume_data(std::move(progressed));
}

void TorrentAlertHandlers::on_alert_torrent_checked(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    Torrent& torrent = *found;
    if (torrent.forcing_recheck()) {
        torrent.set_forcing_recheck(false);
        // A recheck runs the torrent; one paused before goes back to rest.
        if (torrent.forcing_recheck_paused()) torrent.handle().pause();
    }
    torrent.update_known_state();
}

void TorrentAlertHandlers::on_alert_torrent_resumed(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    const std::string& id = found->torrent_id();
    Torrent& torrent = *found;
    torrent.note_paused(false);
    pauses_told_.erase(torrent.handle());
    // The engine's queue starts torrents without the daemon's resume, which
    // checks where the data goes first.
    if (torrent.take_own_resume() || !torrent.stop_if_location_unsafe()) torrent.update_known_state();
    events_.emit(TorrentResumedEvent(id));
}

void TorrentAlertHandlers::on_alert_state_changed(const lt::alert& alert)
{
    const auto* changed = lt::alert_cast<lt::state_changed_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!changed || !found) return;
    const std::string& id = found->torrent_id();
    Torrent& torrent = *found;
    if (changed->state != lt::torrent_status::checking_resume_data) unconfirmed_checks_.erase(torrent.handle());
    torrent.note_engine_state(changed->state);
    torrent.update_known_state();
    // A recheck or newly wanted files make a finished torrent download
    // again.
    if (torrent.state() == torrent_state::CHECKING || torrent.state() == torrent_state::DOWNLOADING) {
        torrent.set_is_finished(false);
        torrents_.set_queued(id, true);
    }
}

void TorrentAlertHandlers::on_alert_file_error(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    found->update_state();
}

void TorrentAlertHandlers::on_alert_state_update(const lt::alert& alert)
{
    const auto* update = lt::alert_cast<lt::state_update_alert>(&alert);
    if (!update) return;
    for (const lt::torrent_status& status : update->status) {
        Torrent* torrent = torrents_.find(status.info_hashes);
        if (torrent && torrent->handle() == status.handle) torrent->store_lt_status(status);
    }
    // Answered from the statuses just stored; alerts that nobody waits for
    // only refresh them.
    callbacks_.state_updated();
}

// ---- Resume data ----

void TorrentAlertHandlers::on_alert_save_resume_data(const lt::alert& alert)
{
    const auto* saved = lt::alert_cast<lt::save_resume_data_alert>(&alert);
    if (!saved) return;
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    const std::string& id = found->torrent_id();
    const std::vector<char> bytes = lt::write_resume_data_buf(saved->params);
    const ResumeMark mark{saved->params.have_pieces.count(), saved->params.total_uploaded,
                          saved->params.total_downloaded};
    store_.receive_resume_data(id, std::string(bytes.begin(), bytes.end()), mark);
}

void TorrentAlertHandlers::on_alert_save_resume_data_failed(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    const std::string& id = found->torrent_id();
    store_.fail_resume_data_wait(id, alert.message());
}

void TorrentAlertHandlers::on_alert_fastresume_rejected(const lt::alert& alert)
{
    const auto* rejected = lt::alert_cast<lt::fastresume_rejected_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!rejected || !found) return;
    const std::string message = alert.message();
    logger().error("on_alert_fastresume_rejected: {}", message);
    Torrent& torrent = *found;
    std::string error;
    if (is_missing_data_error(rejected->error)) {
        std::error_code ec;
        const bool folder_exists = fs::is_directory(text_option(torrent.get_options(), "download_location"), ec);
        error = folder_exists ? "Missing or invalid torrent data!" : "Unable to locate Download Folder!";
    } else {
        error = fmt::format("Problem with resume data: {}", failure_text(rejected->error));
    }
    torrent.force_error_state(std::move(error), true);
}

// ---- Trackers ----

void TorrentAlertHandlers::on_alert_tracker_reply(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    Torrent& torrent = *found;
    torrent.set_tracker_status("Announce OK");
    const lt::torrent_status& status = torrent.get_lt_status();
    // Some trackers leave the swarm counts out of the announce reply.
    if (status.num_complete == -1 || status.num_incomplete == -1) torrent.scrape_tracker();
}

void TorrentAlertHandlers::on_alert_tracker_announce(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    found->set_tracker_status("Announce Sent");
}

void TorrentAlertHandlers::on_alert_tracker_warning(const lt::alert& alert)
{
    const auto* warning = lt::alert_cast<lt::tracker_warning_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!warning || !found) return;
    found->set_tracker_status(fmt::format("Warning: {}", warning->warning_message()));
}

void TorrentAlertHandlers::on_alert_tracker_error(const lt::alert& alert)
{
    const auto* failed = lt::alert_cast<lt::tracker_error_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!failed || !found) return;
    std::string error = failed->error_message();
    if (error.empty()) error = failed->error.message();
    logger().debug("Tracker Error Alert: {} [{}]", alert.message(), error);

    Torrent& torrent = *found;
    const std::string url = failed->tracker_url();
    for (const lt::announce_entry& tracker : torrent.handle().trackers()) {
        if (tracker.url != url) continue;
        // A tracker reached over several local addresses fails on some of
        // them (IPv6 on an IPv4-only host, say) while others work.
        bool other_endpoint_ok = false;
        for (const lt::announce_endpoint& endpoint : tracker.endpoints)
            if (endpoint.info_hashes[failed->version].last_error.value() == 0) other_endpoint_ok = true;
        torrent.set_tracker_status(other_endpoint_ok ? std::string("Announce OK") : "Error: " + error);
        return;
    }
}

// ---- Files ----

void TorrentAlertHandlers::on_alert_file_renamed(const lt::alert& alert)
{
    const auto* renamed = lt::alert_cast<lt::file_renamed_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!renamed || !found) return;
    // A copy: the rename's event may remove the torrent.
    const std::string id = found->torrent_id();
    const std::string new_name = renamed->new_name();
    const auto index = static_cast<std::int64_t>(static_cast<int>(renamed->index));
    logger().debug("index: {} name: {}", index, new_name);
    Torrent& torrent = *found;
    torrent.on_file_renamed();
    // A folder rename tells of itself once all its files are done.
    if (torrent.complete_file_rename(index)) return;
    events_.emit(TorrentFileRenamedEvent(id, index, new_name));
    store_.save_resume_data(std::vector<std::string>{id});
}

void TorrentAlertHandlers::on_alert_file_rename_failed(const lt::alert& alert)
{
    const auto* failed = lt::alert_cast<lt::file_rename_failed_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!failed || !found) return;
    logger().warning("on_alert_file_rename_failed: {}", alert.message());
    // Without this a folder rename with a failed file would never finish.
    found->complete_file_rename(static_cast<int>(failed->index), false);
}

void TorrentAlertHandlers::on_alert_file_completed(const lt::alert& alert)
{
    const auto* completed = lt::alert_cast<lt::file_completed_alert>(&alert);
    Torrent* const found = torrent_of(alert);
    if (!completed || !found) return;
    const std::string& id = found->torrent_id();
    events_.emit(TorrentFileCompletedEvent(id, static_cast<std::int64_t>(static_cast<int>(completed->index))));
}

void TorrentAlertHandlers::on_alert_file_prio(const lt::alert& alert)
{
    Torrent* const found = torrent_of(alert);
    if (!found) return;
    found->on_file_priorities_applied();
}

}  // namespace ostrel::core
