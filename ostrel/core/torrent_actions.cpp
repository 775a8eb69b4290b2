// Torrent: the operations that act on the torrent: pause and resume, peer
// connection, storage moves, rechecks and announces, resume data, the
// torrent's metainfo files, tracker lists and renames.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>
#include <system_error>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_destinations.hpp"
#include "ostrel/core/torrent_log.hpp"
#include "ostrel/core/torrent_status_keys.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/real_path.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_log::LOGGER_NAME);

// True only for a non-empty part made wholly of dots (".", "..", "..."); sanitize_filepath drops
// such parts and clean_torrent_filename turns such a name into an empty one. An empty part gives
// false, so callers test emptiness on their own.
bool only_dots(std::string_view part)
{
    return !part.empty() && part.find_first_not_of('.') == std::string_view::npos;
}

// Reads the paused bit from whatever status snapshot the caller passes, so the caller decides how
// fresh it is.
bool is_paused(const lt::torrent_status& st)
{
    return static_cast<bool>(st.flags & lt::torrent_flags::paused);
}

// Resolves symlinks and dot parts as far as the path exists. If the filesystem reports an error,
// it falls back to a purely lexical normal form, so the containment checks still have a path to
// compare.
fs::path resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// Removes `folder` and then each parent that became empty, stopping
// before `root`.
void remove_with_empty_parents(fs::path folder, const fs::path& root)
{
    std::error_code ec;
    // Stops at root, and stops as soon as the folder has left root, so nothing at or above the
    // download location is ever touched.
    while (folder != root && is_within(folder, root)) {
        // fs::remove fails with an error on a folder that still holds entries, and returns false
        // without one when nothing was there; either case ends the climb.
        if (!fs::remove(folder, ec) || ec) {
            if (ec) logger().debug("{}", ec.message());
            return;
        }
        logger().debug("Removed Empty Folder {}", folder.string());
        folder = folder.parent_path();
        // The parent is tried next only if it is a real folder, not a symlink, and now empty. For
        // example, removing root/a/b/c leaves root/a/b, which goes only if c was its last entry.
        if (!fs::is_directory(fs::symlink_status(folder, ec)) || !fs::is_empty(folder, ec) || ec) return;
    }
}

// The start that the paths of a folder's files share: "a" and "a/" alike
// give "a/", so that the folder "a" never takes in "ab/x". The whole
// torrent is no folder to rename: its empty folders would be looked for in
// the download location itself, among other torrents' folders.
std::string folder_prefix(std::string_view folder)
{
    std::string prefix(folder);
    std::ranges::replace(prefix, '\\', '/');
    // Trailing slashes are trimmed, so "a", "a/" and "a//" give the same prefix. If every
    // character is a slash, find_last_not_of gives npos and npos + 1 wraps to 0, which erases
    // everything and leads to the refusal below.
    prefix.erase(prefix.find_last_not_of('/') + 1);
    if (prefix.empty()) throw std::invalid_argument("Invalid folder to rename: " + Value(std::string(folder)).repr());
    return prefix + '/';
}

}  // namespace

std::string sanitize_filepath(std::string_view path, bool folder)
{
    std::string unified(path);
    std::ranges::replace(unified, '\\', '/');
    std::string out;
    std::string_view rest = unified;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = strip_blanks(rest.substr(0, slash));
        if (!part.empty() && !only_dots(part)) {
            if (!out.empty()) out += '/';
            out += part;
        }
        // The last part, including the empty one after a trailing slash, has already been handled
        // above.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // A bare "/" would make the folder's files absolute paths.
    if (folder && !out.empty()) out += '/';
    return out;
}

// Keeps only the text after the last slash or backslash, so the name cannot point into another
// folder; for example "..\\x/ a.torrent" gives "a.torrent". An empty result tells callers to fall
// back to another name.
std::string clean_torrent_filename(std::string_view filename)
{
    const std::size_t separator = filename.find_last_of("/\\");
    const std::string_view last = separator == std::string_view::npos ? filename : filename.substr(separator + 1);
    std::string kept;
    // A NUL would end the name early when it reaches the system, and other
    // control characters have no place in a file name that is shown.
    std::ranges::copy_if(last, std::back_inserter(kept),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
    const std::string_view name = strip_blanks(kept);
    // A name made only of dots would name the folder itself or a parent, so it becomes empty as
    // well.
    return only_dots(name) ? std::string() : std::string(name);
}

// ---- Where the data goes ----

void Torrent::check_data_folder(const std::string& folder, std::string_view what, const CallContext& caller) const
{
    // move_storage expects a refusal to arrive as InvalidPathError. The written file paths are
    // passed as a callable rather than a list, so the check decides when to gather them.
    check_torrent_destination(core_.config(), folder, what, session_caller(core_.eventmanager().rpc_server(), caller),
                              [this] { return written_file_paths(); });
}

bool Torrent::stop_if_location_unsafe()
{
    const Value& location = options_["download_location"];
    auto problem = files_destination_problem(
        location.string_or(), [this] { return written_file_paths(); }, "The download folder");
    if (!problem) return false;
    logger().error("Torrent {} stopped: {}", torrent_id_, *problem);
    force_error_state(std::move(*problem), false);
    return true;
}

// ---- Pause, resume, peers ----

void Torrent::pause()
{
    // Keeps the engine's queue from starting it again.
    set_engine_flag(lt::torrent_flags::auto_managed, false);
    // The auto-managed flag was cleared above, so even a torrent in error stays out of the
    // engine's queue.
    if (state_ == torrent_state::ERROR) {
        logger().debug("Unable to pause torrent while in Error state");
        return;
    }
    if (handle_.flags() & lt::torrent_flags::paused) {
        // The queue had paused it; the engine sends no paused alert for a
        // paused torrent, so the change to "Paused" is told here.
        update_state();
        emit_state(std::string(torrent_state::PAUSED));
        return;
    }
    // note_paused runs only once the engine has accepted the pause; a throwing pause leaves it
    // untouched.
    try {
        handle_.pause();
        note_paused(true);
    } catch (const std::exception& e) {
        logger().debug("Unable to pause torrent: {}", e.what());
    }
}

void Torrent::resume()
{
    // A refused download location ends resume here, before any flag or error state is changed.
    if (stop_if_location_unsafe()) return;
    // The known flags, not a fresh status: resuming every torrent at start
    // would otherwise wait on the engine's thread once per torrent.
    const bool queued = (known_flags_ & lt::torrent_flags::paused) && (known_flags_ & lt::torrent_flags::auto_managed);
    // A torrent that is both paused and auto-managed is left to the engine's queue to start.
    if (queued) {
        logger().debug("Resume not possible for auto-managed torrent!");
    } else if (forced_error() && forced_error()->was_paused) {
        logger().debug("Resume skipped for forced_error torrent as it was originally paused.");
    } else if (options_["stop_at_ratio"] == Value(true) && get_lt_status().is_finished &&
               share_ratio(*status_) >=
                   (options_["stop_ratio"].is_number() ? options_["stop_ratio"].as_float() : 0.0)) {
        logger().debug("Skipping resume of {}: it has reached its stop_seed_ratio", torrent_id_);
    } else {
        // auto_managed is set again only if the options ask for it, undoing the clear that pause
        // makes.
        if (options_["auto_managed"] == Value(true)) set_engine_flag(lt::torrent_flags::auto_managed, true);
        try {
            handle_.resume();
            note_paused(false);
            // own_resume_ is set only when this call itself resumed the engine.
            own_resume_ = true;
        } catch (const std::exception& e) {
            logger().debug("Unable to resume torrent: {}", e.what());
        }
    }

    // Runs whichever branch was taken above. A forced error that needs no restart is cleared,
    // while an engine error with no forced error behind it is cleared in the engine.
    if (forced_error() && !forced_error()->restart_to_resume) {
        clear_forced_error_state();
    } else if (state_ == torrent_state::ERROR && !forced_error()) {
        handle_.clear_error();
    }
}

bool Torrent::connect_peer(const std::string& address, const Value& port)
{
    try {
        std::int64_t number = -1;
        if (port.is_int())
            number = port.as_int();
        else if (port.is_string())
            number = std::stoll(port.as_string());
        if (number < 0 || number > 65535) throw std::invalid_argument("invalid port " + port.repr());
        handle_.connect_peer(
            lt::tcp::endpoint(boost::asio::ip::make_address(address), static_cast<std::uint16_t>(number)));
    } catch (const std::exception& e) {
        logger().debug("Unable to connect to peer: {}", e.what());
        return false;
    }
    return true;
}

// ---- Storage ----

bool Torrent::move_storage(const std::string& dest, std::string* why)
{
    // Each refusal returns false and, if the caller passed why, fills it with the reason.
    const auto refuse = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    const std::string destination = decode_bytes(dest);
    try {
        // Only a refused destination also puts the torrent in a forced error; the later failures
        // just log and return false.
        check_data_folder(destination, "The destination", CallContext::local());
    } catch (const InvalidPathError& e) {
        logger().error("Could not move storage for torrent {}: {}", torrent_id_, e.what());
        force_error_state(fmt::format("Not moved: {}", e.what()), false);
        return refuse(e.what());
    }
    std::error_code ec;
    // A missing destination is created, parents included, before the engine is asked to move data
    // there.
    if (!fs::exists(destination, ec)) {
        fs::create_directories(destination, ec);
        if (ec) {
            logger().error(
                "Could not move storage for torrent {} since {} does not exist and could not create the "
                "directory: {}",
                torrent_id_, destination, ec.message());
            return refuse(fmt::format("{} does not exist and could not be created: {}", destination, ec.message()));
        }
    }
    try {
        // The move finishes later in the engine. The destination is recorded only after the
        // request is accepted, so a throwing call leaves the previous destination in place.
        handle_.move_storage(destination, static_cast<lt::move_flags_t>(MOVE_STORAGE_DONT_REPLACE));
    } catch (const std::exception& e) {
        logger().error("Error calling libtorrent move_storage: {}", e.what());
        return refuse(e.what());
    }
    rare().moving_storage_dest_path = destination;
    update_state();
    return true;
}

void Torrent::save_resume_data(bool flush_disk_cache)
{
    if (forced_error()) {
        // Resume data of a torrent in error would record the error's state.
        if (hooks_ && hooks_->skip_resume_data)
            hooks_->skip_resume_data(torrent_id_, "Skipped creating resume_data while in Error state");
        return;
    }
    // The engine answers with an alert rather than a return value. The disk cache is flushed first
    // only when the caller asks for it.
    handle_.save_resume_data(flush_disk_cache ? lt::torrent_handle::flush_disk_cache : lt::resume_data_flags_t{});
}

bool Torrent::force_reannounce()
{
    try {
        handle_.force_reannounce();
    } catch (const std::exception& e) {
        logger().debug("Unable to force reannounce: {}", e.what());
        return false;
    }
    return true;
}

bool Torrent::scrape_tracker()
{
    try {
        handle_.scrape_tracker();
    } catch (const std::exception& e) {
        logger().debug("Unable to scrape tracker: {}", e.what());
        return false;
    }
    return true;
}

bool Torrent::force_recheck()
{
    // The recheck resumes the torrent.
    if (stop_if_location_unsafe()) return false;
    // Remembers whether the torrent was paused before the recheck, taken from the forced error if
    // there is one and otherwise from a fresh status, because the resume below would hide it.
    if (const auto& forced = forced_error()) {
        forcing_recheck_paused_ = forced->was_paused;
        clear_forced_error_state(false);
    } else {
        forcing_recheck_paused_ = is_paused(get_lt_status());
    }
    try {
        handle_.force_recheck();
        // After this resume, the earlier paused state is known only from forcing_recheck_paused_.
        handle_.resume();
        forcing_recheck_ = true;
    } catch (const std::exception& e) {
        logger().debug("Unable to force recheck: {}", e.what());
        forcing_recheck_ = false;
    }
    // Returns false when the engine refused; forcing_recheck_ is then reset.
    return forcing_recheck_;
}

// ---- Torrent files ----

void Torrent::write_torrentfile(const std::optional<std::string>& filedump)
{
    std::string bytes;
    // A given dump is written as it is. Otherwise the file is rebuilt from the engine's metadata,
    // preferring the copy that keeps piece hashes.
    if (filedump) {
        bytes = *filedump;
    } else {
        std::shared_ptr<const lt::torrent_info> info = handle_.torrent_file_with_hashes();
        if (!info) info = handle_.torrent_file();
        if (!info) {
            logger().warning("Unable to save torrent file of {}: its metadata is missing", torrent_id_);
            return;
        }
        const lt::create_torrent maker(*info);
        lt::bencode(std::back_inserter(bytes), maker.generate());
    }

    // Write failures are logged, not thrown, so a failed state copy does not stop the user copy.
    const auto write = [&](const fs::path& path) {
        logger().debug("Writing torrent file to: {}", path.string());
        try {
            replace_private_file(path, bytes);
        } catch (const std::exception& e) {
            logger().error("Unable to save torrent file to: {}", e.what());
        }
    };

    std::error_code ec;
    const fs::path state_dir = get_config_dir("state");
    create_private_directories(state_dir, ec);
    // The state copy is always named by the torrent id, whatever filename_ holds.
    write(state_dir / (torrent_id_ + ".torrent"));

    Config& config = core_.config();
    if (config.get("copy_torrent_file") == Value(true)) {
        // The name may come from a client or from the torrent's own
        // metadata: cleaned, it names one file in the folder and no other.
        std::string name = clean_torrent_filename(filename_);
        // Falls back to the torrent's name plus ".torrent", then to the id, so a name that cleans
        // to nothing still gives a file.
        if (name.empty()) name = clean_torrent_filename(torrent_name(*this) + ".torrent");
        if (name.empty()) name = torrent_id_ + ".torrent";
        // The cleaned name is stored, so delete_torrentfile later removes this same file.
        filename_ = name;
        const Value location = config.get("torrentfiles_location");
        if (!location.is_string()) {
            logger().error("Unable to save torrent file to: {}", filename_);
            return;
        }
        const fs::path copy = fs::path(location.as_string()) / filename_;
        try {
            // The full copy path is checked against torrentfiles_location's rules before anything
            // is written there.
            check_destination(config, copy.string(), "torrentfiles_location", CallContext::local());
        } catch (const InvalidPathError& e) {
            logger().error("Unable to save torrent file to: {}", e.what());
            return;
        }
        write(copy);
    }
}

void Torrent::delete_torrentfile(bool delete_copies)
{
    std::vector<fs::path> paths{get_config_dir("state") / (torrent_id_ + ".torrent")};
    const Value location = core_.config().get("torrentfiles_location");
    if (delete_copies && location.is_string()) {
        const std::string name = clean_torrent_filename(filename_);
        if (!name.empty()) paths.push_back(fs::path(location.as_string()) / name);
    }
    for (const fs::path& path : paths) {
        std::error_code ec;
        // fs::remove returns false both for a missing file and on error; the message tells the two
        // apart.
        if (!fs::remove(path, ec))
            logger().warning("Unable to delete the torrent file: {}",
                             ec ? ec.message() + ": " + path.string() : "No such file: " + path.string());
    }
}

// ---- Trackers ----

void Torrent::set_trackers(const std::optional<List>& trackers)
{
    // With no list, the stored list is reread from the engine; merge_trackers relies on this after
    // adding entries to the engine directly.
    if (!trackers) {
        trackers_.clear();
        for (const auto& entry : handle_.trackers())
            trackers_.emplace_back(Map{{"url", entry.url}, {"tier", int{entry.tier}}});
        tracker_host_.reset();
        core_.note_torrent_change();
        return;
    }

    std::vector<lt::announce_entry> entries;
    entries.reserve(trackers->size());
    for (const Value& tracker : *trackers) {
        const Value* url = tracker.is_map() ? tracker.as_map().find("url") : nullptr;
        const Value* tier = tracker.is_map() ? tracker.as_map().find("tier") : nullptr;
        // Every entry is checked before anything changes, so one bad tracker leaves the old list
        // in place. For example, {"url": "x", "tier": 256} is refused.
        if (!url || !url->is_string() || !tier || !tier->is_int() || tier->as_int() < 0 || tier->as_int() > 255)
            throw std::invalid_argument("A tracker needs a text \"url\" and a \"tier\" from 0 to 255, not " +
                                        tracker.repr());
        lt::announce_entry entry(url->as_string());
        entry.tier = static_cast<std::uint8_t>(tier->as_int());
        entries.push_back(std::move(entry));
    }
    // Reading the list back is a round trip to the engine's thread: only
    // for the debug log.
    const bool debug = logger().enabled_for(log::DEBUG);
    if (debug) logger().debug("Setting trackers for {}: {}", torrent_id_, Value(*trackers).repr());
    // When engine_has_options_ is set, only the stored list changes and the engine's list is left
    // as it is.
    if (!engine_has_options_) handle_.replace_trackers(entries);
    if (debug)
        for (const auto& entry : handle_.trackers()) logger().debug(" [tier {}]: {}", int{entry.tier}, entry.url);
    trackers_ = *trackers;
    // An empty list skips the reannounce.
    if (!trackers_.empty()) force_reannounce();
    // tracker_host_ is cleared so it is worked out again from the new list.
    tracker_host_.reset();
    core_.note_torrent_change();
}

void Torrent::set_tracker_status(std::string status)
{
    // The host is worked out again from the current tracker, which may
    // have moved since.
    tracker_host_.reset();
    core_.note_torrent_change();
    // An unchanged status emits no event, though the change note above is still sent.
    if (status == tracker_status_) return;
    tracker_status_ = std::move(status);
    core_.eventmanager().emit(TorrentTrackerStatusEvent(torrent_id_, tracker_status_));
}

void Torrent::merge_trackers(const std::shared_ptr<const lt::torrent_info>& info)
{
    logger().info("Adding any new trackers to torrent ({}) already in session...", torrent_id_);
    if (!info) return;
    // Nothing is merged when either the new metadata or the torrent's own metadata is marked
    // private.
    if (info->priv() || (has_metadata_ && torrent_info_ && torrent_info_->priv())) {
        logger().info("Adding trackers aborted: Torrent has private flag set.");
        return;
    }
    // Entries go straight to the engine; set_trackers() with no list then copies the engine's
    // merged list back into trackers_.
    for (const auto& tracker : info->trackers()) {
        lt::announce_entry entry(tracker.url);
        entry.tier = tracker.tier;
        handle_.add_tracker(entry);
    }
    set_trackers();
}

// ---- Renames ----

void Torrent::rename_files(const std::vector<std::pair<std::int64_t, std::string>>& renames)
{
    // Without metadata the count is 0, so every index is refused.
    const std::int64_t num_files = has_metadata_ && torrent_info_ ? torrent_info_->num_files() : 0;
    std::vector<std::pair<int, std::string>> cleaned;
    cleaned.reserve(renames.size());
    // Every rename is checked before any is sent, so one bad index or name stops the whole batch.
    for (const auto& [index, path] : renames) {
        if (index < 0 || index >= num_files)
            throw std::invalid_argument(fmt::format("Torrent {} has no file with index {}", torrent_id_, index));
        // For example, "../x.txt" becomes "x.txt", while ".." becomes empty and is refused.
        std::string clean = sanitize_filepath(decode_bytes(path));
        if (clean.empty()) throw std::invalid_argument("Invalid file name: " + Value(path).repr());
        cleaned.emplace_back(static_cast<int>(index), std::move(clean));
    }
    check_new_names(cleaned);
    for (const auto& [index, path] : cleaned) handle_.rename_file(lt::file_index_t{index}, path);
}

Pending<void> Torrent::rename_folder(const std::string& folder, const std::string& new_folder)
{
    logger().debug("Attempting to rename folder: {} to {}", folder, new_folder);
    // folder_prefix throws for an empty or slash-only folder before anything else happens.
    const std::string prefix = folder_prefix(folder);
    const std::string target = sanitize_filepath(new_folder, true);
    // Nothing left would put the folder's files loose in the download
    // location, among other torrents' files.
    if (target.empty()) throw std::invalid_argument("Invalid folder name: " + Value(new_folder).repr());

    std::vector<std::pair<int, std::string>> renames;
    const std::vector<std::string> paths = file_paths(false);
    // Padding lies below the torrent's folders too ("album/.pad/12285"), yet
    // it is no file of the user's and never on disk.
    for (const lt::file_index_t file : content_files()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(file));
        const std::string& path = paths[index];
        // Matching against "a/" keeps "ab/x" out. For example, folder "a" with new name "b/c"
        // turns "a/x/y" into "b/c/x/y".
        if (!path.starts_with(prefix)) continue;
        renames.emplace_back(static_cast<int>(index), target + path.substr(prefix.size()));
    }
    check_new_names(renames);

    // alive lets the completion callback find out whether the torrent still exists before using
    // it.
    Rare& rare_part = rare();
    if (!rare_part.alive) rare_part.alive.emplace(this);
    // Each folder rename gets its own map keyed by file index. waiting[index] creates the entry
    // that complete_file_rename looks up when that file's rename ends.
    auto& waiting = rare_part.waiting_on_folder_rename.emplace_back();
    std::vector<Pending<void>> completions;
    for (const auto& [index, path] : renames) completions.push_back(waiting[index]);

    // A failed file rename counts as done too: the caller is answered
    // either way, and the files' names tell what moved.
    Pending<void> done;
    all_settled(std::move(completions))
        .then([alive = rare_part.alive->watch(), folder, target, done](const auto&) mutable {
            // If the torrent was removed in the meantime, the caller gets an error instead of a
            // folder event.
            Torrent* const torrent = alive.get();
            if (!torrent) {
                done.reject(Failure(InvalidTorrentError("torrent_id is not in session")));
                return;
            }
            torrent->finish_folder_rename(folder, target);
            done.resolve();
        });

    // Renames are sent only after the waiting entries exist, so a completion that arrives at once,
    // like the one in the catch below, finds its entry.
    for (const auto& [index, path] : renames) {
        try {
            handle_.rename_file(lt::file_index_t{index}, path);
        } catch (const std::exception& e) {
            // No alert will come for a rename the engine refused.
            logger().error("Could not rename file: {}", e.what());
            complete_file_rename(index, false);
        }
    }
    return done;
}

void Torrent::check_new_names(const std::vector<std::pair<int, std::string>>& renames) const
{
    std::vector<std::string> names;
    names.reserve(renames.size());
    for (const auto& [index, path] : renames) names.push_back(path);
    // Only the new paths matter for the check, so the file indexes are dropped; refusing is left
    // to check_new_file_names.
    check_new_file_names(options_["download_location"].string_or(), names);
}

bool Torrent::complete_file_rename(std::int64_t index, bool succeeded)
{
    // Returns false when no folder rename is waiting on this file, so the caller can tell it was a
    // plain file rename.
    if (!rare_) return false;
    // Only the first waiting entry for this index is settled. If two folder renames both wait on
    // file 3, each call settles one of them, oldest first.
    for (auto& waiting : rare_->waiting_on_folder_rename) {
        const auto it = waiting.find(index);
        if (it == waiting.end()) continue;
        Pending<void> completion = std::move(it->second);
        // The entry is erased before it is settled, so the map is already updated when settling
        // runs the all_settled callback.
        waiting.erase(it);
        if (succeeded)
            completion.resolve();
        else
            completion.reject(Failure(std::runtime_error(fmt::format("Renaming file {} failed", index))));
        return true;
    }
    return false;
}

void Torrent::finish_folder_rename(const std::string& folder, const std::string& new_folder)
{
    // The event names the folder as the caller wrote it, which is how the
    // caller knows it.
    core_.eventmanager().emit(TorrentFolderRenamedEvent(torrent_id_, folder, new_folder));
    // Removes the folders that the rename left empty under the old prefix.
    remove_empty_folders(folder_prefix(folder));
    // Drops the maps of folder renames whose files have all finished.
    rare().waiting_on_folder_rename.remove_if([](const auto& waiting) { return waiting.empty(); });
    // Resume data is requested so that the new names are saved.
    if (hooks_ && hooks_->request_resume_data) hooks_->request_resume_data(torrent_id_);
}

void Torrent::remove_empty_folders(const std::string& folder)
{
    const Value& location = options_["download_location"];
    // With no download location there is no root to stay within, so nothing is removed.
    if (!location.is_string() || location.as_string().empty()) return;
    const fs::path root = resolved(fs::absolute(location.as_string()));
    std::string relative = folder;
    // Leading separators are stripped, so root / relative stays under root instead of becoming an
    // absolute path.
    relative.erase(0, relative.find_first_not_of("/\\"));
    const fs::path full = resolved(root / relative);
    // After symlinks and ".." are resolved, a folder outside the download location is left alone.
    if (!is_within(full, root)) return;

    std::error_code ec;
    try {
        // symlink_status keeps a symlink to a folder from counting as a folder. The throw reaches
        // the catch below, like any other filesystem error.
        if (!fs::is_directory(fs::symlink_status(full)))
            throw fs::filesystem_error("not a folder", full, std::make_error_code(std::errc::not_a_directory));
        // The root itself is never removed, only walked.
        if (full != root && fs::is_empty(full)) {
            remove_with_empty_parents(full, root);
            return;
        }
        // Deepest first, so that a folder emptied by its children goes too.
        std::vector<fs::path> folders;
        for (auto it = fs::recursive_directory_iterator(full); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
        // Reverse order puts each folder before its parent; for example, "r/a/b" sorts ahead of
        // "r/a".
        std::ranges::sort(folders, std::ranges::greater{});
        for (const fs::path& sub : folders) {
            // A folder that still holds entries, or one already removed by an earlier climb, which
            // makes is_empty fail, is skipped.
            if (!fs::is_empty(sub, ec) || ec) continue;
            remove_with_empty_parents(sub, root);
        }
    } catch (const fs::filesystem_error& e) {
        logger().debug("Cannot Remove Folder: {}", e.what());
    }
}

}  // namespace ostrel::core
