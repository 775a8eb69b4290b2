// TorrentManager: the engine alerts that keep each Torrent in step with the
// engine — finished downloads and the move of completed data, state and
// tracker changes, storage moves, renames, file errors and completions,
// rejected resume data — and the daemon events they turn into. Adds,
// metadata and resume-data alerts are handled where those live.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_manager_detail.hpp"
#include "ostrel/wire/event.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

using namespace torrent_manager_detail;

// The engine's send buffer grows by this step on each "watermark too low"
// warning, until it passes the limit.
constexpr int SEND_BUFFER_WATERMARK_STEP = 512000;
constexpr int SEND_BUFFER_WATERMARK_LIMIT = 3145728;

// The errno the resume-data check reports for missing data files.
constexpr int FASTRESUME_MISSING_DATA_ERROR = 134;

// One spelling per folder, so that "/a/b/" and "/a/b" compare equal.
std::string normalized_path(std::string_view path)
{
    if (path.empty()) return {};
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
    return text;
}

// The engine's alert messages put their subject before the first ":"; the
// daemon shows what follows.
std::string after_first_colon(const std::string& message)
{
    const auto colon = message.find(':');
    if (colon == std::string::npos) return message;
    const auto begin = message.find_first_not_of(" \t\r\n", colon + 1);
    if (begin == std::string::npos) return {};
    const auto end = message.find_last_not_of(" \t\r\n");
    return message.substr(begin, end - begin + 1);
}

std::string text_option(const Map& options, std::string_view key)
{
    const Value& value = option_of(options, key);
    return value.is_string() ? value.as_string() : std::string();
}

}  // namespace

// ---- Session-wide alerts ----

void TorrentManager::on_alert_external_ip(const lt::alert& alert)
{
    const auto* external = lt::alert_cast<lt::external_ip_alert>(&alert);
    if (!external) return;
    const std::string address = external->external_address.to_string();
    logger().info("on_alert_external_ip: {}", address);
    core_.eventmanager().emit(ExternalIPEvent(address));
}

void TorrentManager::on_alert_performance(const lt::alert& alert)
{
    const auto* warning = lt::alert_cast<lt::performance_alert>(&alert);
    if (!warning) return;
    logger().warning("on_alert_performance: {}, {}", warning->message(), static_cast<int>(warning->warning_code));
    if (warning->warning_code == lt::performance_alert::send_buffer_watermark_too_low) raise_send_buffer_watermark();
}

void TorrentManager::raise_send_buffer_watermark()
{
    const int current = core_.session().get_settings().get_int(lt::settings_pack::send_buffer_watermark);
    if (current >= SEND_BUFFER_WATERMARK_LIMIT) {
        logger().warning("send_buffer_watermark reached maximum value: {} Bytes", SEND_BUFFER_WATERMARK_LIMIT);
        return;
    }
    const int raised = current + SEND_BUFFER_WATERMARK_STEP;
    core_.apply_session_setting("send_buffer_watermark", Value(std::int64_t{raised}));
    logger().info("Increasing send_buffer_watermark from {} to {} Bytes", current, raised);
}

// ---- Finished downloads and storage moves ----

void TorrentManager::on_alert_torrent_finished(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    Torrent& torrent = (*this)[*id];
    // Only what came in during this session counts: a complete torrent
    // loaded from disk finishes quietly.
    const std::int64_t downloaded = torrent.get_lt_status().total_payload_download;
    torrent.update_state();

    if (!torrent.is_finished() && downloaded > 0) {
        const Map& options = torrent.get_options();
        const std::string move_path = normalized_path(text_option(options, "move_completed_path"));
        const bool move = option_of(options, "move_completed") == Value(true) && !move_path.empty() &&
                          move_path != normalized_path(text_option(options, "download_location"));
        waiting_on_finish_moving_.insert(*id);
        // A move the engine never starts would hold the event back forever.
        if (!move || !torrent.move_storage(move_path)) finish_completed_move(*id);
    } else {
        torrent.set_is_finished(true);
    }

    if (queued_torrents_.erase(*id) == 0) logger().debug("{} is not in queued torrents set.", *id);
    if (downloaded > 0) save_resume_data(std::vector<std::string>{*id});
}

void TorrentManager::finish_completed_move(const std::string& torrent_id)
{
    if (waiting_on_finish_moving_.erase(torrent_id) == 0) return;
    Torrent* torrent = find(torrent_id);
    if (!torrent) return;
    torrent->set_is_finished(true);
    core_.eventmanager().emit(TorrentFinishedEvent(torrent_id));
}

void TorrentManager::on_alert_storage_moved(const lt::alert& alert)
{
    const auto* moved = lt::alert_cast<lt::storage_moved_alert>(&alert);
    const auto id = session_torrent_of(alert);
    if (!moved || !id) return;
    Torrent& torrent = (*this)[*id];
    torrent.set_download_location(normalized_path(moved->storage_path()));
    // The data is where it is meant to stay: a later finish (after a
    // recheck, say) must not move it again.
    torrent.set_move_completed(false);
    torrent.update_state();
    finish_completed_move(*id);
}

void TorrentManager::on_alert_storage_moved_failed(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    const std::string message = alert.message();
    logger().warning("on_alert_storage_moved_failed: {}", message);
    (*this)[*id].force_error_state(fmt::format("Failed to move download folder: {}", after_first_colon(message)));
    finish_completed_move(*id);
}

// ---- Torrent state ----

void TorrentManager::on_alert_torrent_checked(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    Torrent& torrent = (*this)[*id];
    if (torrent.forcing_recheck()) {
        torrent.set_forcing_recheck(false);
        // A recheck runs the torrent; one paused before goes back to rest.
        if (torrent.forcing_recheck_paused()) torrent.handle().pause();
    }
    torrent.update_state();
}

void TorrentManager::on_alert_torrent_resumed(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    (*this)[*id].update_state();
    core_.eventmanager().emit(TorrentResumedEvent(*id));
}

void TorrentManager::on_alert_state_changed(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    Torrent& torrent = (*this)[*id];
    torrent.update_state();
    // A recheck or newly wanted files make a finished torrent download
    // again.
    if (torrent.state() == "Checking" || torrent.state() == "Downloading") {
        torrent.set_is_finished(false);
        queued_torrents_.insert(*id);
    }
}

void TorrentManager::on_alert_file_error(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    (*this)[*id].update_state();
}

void TorrentManager::on_alert_state_update(const lt::alert& alert)
{
    const auto* update = lt::alert_cast<lt::state_update_alert>(&alert);
    if (!update) return;
    for (const lt::torrent_status& status : update->status) {
        Torrent* torrent = find(torrent_id_of(status.info_hashes));
        if (torrent && torrent->handle() == status.handle) torrent->store_lt_status(status);
    }
}

void TorrentManager::on_alert_fastresume_rejected(const lt::alert& alert)
{
    const auto* rejected = lt::alert_cast<lt::fastresume_rejected_alert>(&alert);
    const auto id = session_torrent_of(alert);
    if (!rejected || !id) return;
    const std::string message = alert.message();
    logger().error("on_alert_fastresume_rejected: {}", message);
    Torrent& torrent = (*this)[*id];
    std::string error;
    if (rejected->error.value() == FASTRESUME_MISSING_DATA_ERROR) {
        std::error_code ec;
        const bool folder_exists = fs::is_directory(text_option(torrent.get_options(), "download_location"), ec);
        error = folder_exists ? "Missing or invalid torrent data!" : "Unable to locate Download Folder!";
    } else {
        error = fmt::format("Problem with resume data: {}", after_first_colon(message));
    }
    torrent.force_error_state(std::move(error), true);
}

// ---- Trackers ----

void TorrentManager::on_alert_tracker_reply(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    Torrent& torrent = (*this)[*id];
    torrent.set_tracker_status("Announce OK");
    const lt::torrent_status& status = torrent.get_lt_status();
    // Some trackers leave the swarm counts out of the announce reply.
    if (status.num_complete == -1 || status.num_incomplete == -1) torrent.scrape_tracker();
}

void TorrentManager::on_alert_tracker_announce(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    (*this)[*id].set_tracker_status("Announce Sent");
}

void TorrentManager::on_alert_tracker_warning(const lt::alert& alert)
{
    const auto* warning = lt::alert_cast<lt::tracker_warning_alert>(&alert);
    const auto id = session_torrent_of(alert);
    if (!warning || !id) return;
    (*this)[*id].set_tracker_status(fmt::format("Warning: {}", warning->warning_message()));
}

void TorrentManager::on_alert_tracker_error(const lt::alert& alert)
{
    const auto* failed = lt::alert_cast<lt::tracker_error_alert>(&alert);
    const auto id = session_torrent_of(alert);
    if (!failed || !id) return;
    std::string error = failed->error_message();
    if (error.empty()) error = failed->error.message();
    logger().debug("Tracker Error Alert: {} [{}]", alert.message(), error);

    Torrent& torrent = (*this)[*id];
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

void TorrentManager::on_alert_file_renamed(const lt::alert& alert)
{
    const auto* renamed = lt::alert_cast<lt::file_renamed_alert>(&alert);
    const auto id = session_torrent_of(alert);
    if (!renamed || !id) return;
    const std::string new_name = renamed->new_name();
    const auto index = static_cast<std::int64_t>(static_cast<int>(renamed->index));
    logger().debug("index: {} name: {}", index, new_name);
    Torrent& torrent = (*this)[*id];
    torrent.on_file_renamed();
    // A folder rename tells of itself once all its files are done.
    if (torrent.complete_file_rename(index)) return;
    core_.eventmanager().emit(TorrentFileRenamedEvent(*id, index, new_name));
    save_resume_data(std::vector<std::string>{*id});
}

void TorrentManager::on_alert_file_rename_failed(const lt::alert& alert)
{
    const auto* failed = lt::alert_cast<lt::file_rename_failed_alert>(&alert);
    const auto id = session_torrent_of(alert);
    if (!failed || !id) return;
    logger().warning("on_alert_file_rename_failed: {}", alert.message());
    // Without this a folder rename with a failed file would never finish.
    (*this)[*id].complete_file_rename(static_cast<int>(failed->index), false);
}

void TorrentManager::on_alert_file_completed(const lt::alert& alert)
{
    const auto* completed = lt::alert_cast<lt::file_completed_alert>(&alert);
    const auto id = session_torrent_of(alert);
    if (!completed || !id) return;
    core_.eventmanager().emit(
        TorrentFileCompletedEvent(*id, static_cast<std::int64_t>(static_cast<int>(completed->index))));
}

void TorrentManager::on_alert_file_prio(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    (*this)[*id].on_file_priorities_applied();
}

}  // namespace ostrel::core
