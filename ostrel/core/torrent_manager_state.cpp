// TorrentManager: torrents.state and torrents.fastresume across restarts.
//
// The records and the copy of the resume data are made on the loop thread;
// only the serialization and the file work (torrent_state.cpp) run on
// worker threads, and their answers come back to the loop thread before any
// member changes. The coroutines here hold a copy of alive_ and check it
// after every wait, since the manager may be gone by then.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_manager_detail.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

using namespace torrent_manager_detail;

// Reads a stored option as a bool: a bool as itself and an int as nonzero, so 0 gives false and 2
// gives true. Any other kind, including a missing option, gives the fallback.
bool flag_of(const Value& value, bool fallback)
{
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int() != 0;
    return fallback;
}

// Reads a whole number from an int or a float, with the float truncated toward zero by the cast,
// so 3.9 gives 3. Any other kind gives the fallback, which create_state takes from the record's
// own default.
int int_of(const Value& value, int fallback)
{
    if (value.is_int()) return static_cast<int>(value.as_int());
    if (value.is_float()) return static_cast<int>(value.as_float());
    return fallback;
}

// Reads both ints and floats through as_float, so a stored speed of 50 gives 50.0. Strings, bools
// and missing values give the fallback.
double real_of(const Value& value, double fallback)
{
    return value.is_int() || value.is_float() ? value.as_float() : fallback;
}

// A non-list gives an empty vector. Each entry goes through int_of with fallback 4, so an entry
// that is not a number is saved as 4 and not dropped, and the count stays the same.
std::vector<int> priorities_of(const Value& value)
{
    std::vector<int> out;
    if (!value.is_list()) return out;
    for (const Value& priority : value.as_list()) out.push_back(int_of(priority, 4));
    return out;
}

// Elapsed time as hours:minutes:seconds with microseconds.
std::string elapsed_text(std::chrono::steady_clock::duration elapsed)
{
    // Worked example: 3725.5 s is 3725500000 us, which gives 3725 whole seconds, 1 hour, 2
    // minutes, 5 seconds and "1:02:05.500000". Hours are not padded and are not wrapped at 24.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const auto seconds = us / 1000000;
    return fmt::format("{}:{:02}:{:02}.{:06}", seconds / 3600, seconds / 60 % 60, seconds % 60, us % 1000000);
}

// The options a saved record stands for, over fresh defaults. The record's
// field names match the option keys except for the four mapped at the end.
Map options_of(const TorrentState& s)
{
    Map options;
    options.set("auto_managed", s.auto_managed);
    options.set("max_connections", s.max_connections);
    options.set("max_upload_slots", s.max_upload_slots);
    options.set("max_upload_speed", s.max_upload_speed);
    options.set("max_download_speed", s.max_download_speed);
    options.set("move_completed", s.move_completed);
    options.set("move_completed_path", s.move_completed_path);
    options.set("remove_at_ratio", s.remove_at_ratio);
    options.set("sequential_download", s.sequential_download);
    options.set("shared", s.shared);
    options.set("stop_at_ratio", s.stop_at_ratio);
    options.set("stop_ratio", s.stop_ratio);
    options.set("super_seeding", s.super_seeding);
    options.set("file_priorities", List(s.file_priorities.begin(), s.file_priorities.end()));
    options.set("name", s.name);
    options.set("owner", s.owner);
    options.set("download_location", s.save_path);
    // Only the exact text "allocate" turns pre-allocation on. Any other storage mode, an empty one
    // included, loads as false.
    options.set("pre_allocate_storage", s.storage_mode == "allocate");
    options.set("prioritize_first_last_pieces", s.prioritize_first_last);
    // The saved pause flag becomes add_paused, so a torrent saved paused comes back paused instead
    // of being started by the add.
    options.set("add_paused", s.paused);
    return options;
}

}  // namespace

// ---- Lifecycle ----

Pending<void> TorrentManager::start()
{
    // The marker is removed only at the end of stop(), after resume data was written. Finding it
    // here means the last run never got that far, so its state files are set aside before they are
    // loaded.
    if (safe_state_marker_exists(state_dir_)) {
        archive_state(state_dir_, "Bad shutdown detected so archiving state files");
        remove_safe_state_marker(state_dir_);
    }
    // The marker is made again before loading, so a crash at any point in this run is caught by
    // the next start.
    create_safe_state_marker(state_dir_);
    // The returned Pending is not awaited. loading_state_ stays set until every saved torrent is
    // added, and save_state refuses to write during that time.
    load_state();
    // Timers may fire while loading is still under way. Their state saves return early then, and
    // resume-data rounds cover only torrents already in the session.
    start_timers();
    return make_ready();
}

Pending<void> TorrentManager::stop()
{
    // The timers stop first, so no periodic save can start between the steps below. restart_timer
    // also leaves a stopped timer alone, so the saves below do not restart them.
    stop_timers();
    const std::weak_ptr<TorrentManager*> weak = alive_;
    // Each step runs only while the manager still exists.
    auto step = [weak](Pending<void> (*run)(TorrentManager&)) {
        return [weak, run]() -> Pending<void> {
            const auto alive = weak.lock();
            return alive && *alive ? run(**alive) : make_ready();
        };
    };
    // A state written before every saved torrent is back would lose the
    // rest; a save under way may predate the latest changes.
    const Pending<void> loaded = loading_state_ ? *loading_state_ : make_ready();
    // Order: wait for loading, wait for any running save and its follow-up, write the state once
    // more, pause the session, then flush resume data. Pausing first means the resume data
    // requested last is taken from torrents that are no longer transferring.
    return loaded.then(step([](TorrentManager& self) { return self.wait_for_state_save(); }))
        .then(step([](TorrentManager& self) { return self.save_state(); }))
        .then(step([](TorrentManager& self) {
            try {
                // A failed pause is only logged, so the resume data is still saved and the marker
                // can still be removed.
                self.core_.session().pause();
            } catch (const std::exception& e) {
                logger().warning("Unable to pause the session: {}", e.what());
            }
            // nullopt asks only for torrents the engine flags as needing a save. true flushes the
            // disk cache, and it makes save_resume_data write the file even while other requests
            // still wait.
            return self.save_resume_data(std::nullopt, true)
                .then([alive = self.alive_](const std::optional<bool>& written) {
                    // alive is a strong copy of alive_; a null pointer inside it means the manager
                    // has gone.
                    if (!*alive) return;
                    // Only an actual write of true removes the marker. false (a failed write) and
                    // nullopt (no write was made) both leave it, so the next start archives the
                    // state.
                    if (written == true) {
                        remove_safe_state_marker((*alive)->state_dir_);
                    } else {
                        logger().warning("Resume data not saved; the next start treats this shutdown as unclean");
                    }
                });
        }));
}

Pending<void> TorrentManager::wait_for_state_save()
{
    // Returns at once when no save is running. Otherwise it keeps waiting through each chained
    // follow-up save until saving_state_ is empty.
    if (!saving_state_) return make_ready();
    const std::weak_ptr<TorrentManager*> weak = alive_;
    // The save that ends may start a follow-up save: wait for that too.
    return saving_state_->then([weak]() -> Pending<void> {
        const auto alive = weak.lock();
        return alive && *alive ? (*alive)->wait_for_state_save() : make_ready();
    });
}

void TorrentManager::start_timers()
{
    // Each timer callback holds only a weak copy of alive_ and does nothing once the manager is
    // gone. The timers themselves belong to the manager through unique_ptr.
    Loop& loop = Loop::current();
    const std::weak_ptr<TorrentManager*> weak = alive_;
    // The Pending that start returns gets a callback only for failure, which it logs under the
    // timer's name. A normal end is ignored.
    auto log_end = [](const char* timer) {
        return [timer](const Failure& f) { logger().error("The {} timer failed: {}", timer, f.describe()); };
    };
    save_state_timer_ = std::make_unique<LoopingCall>(loop, [weak]() -> Pending<void> {
        const auto alive = weak.lock();
        return alive && *alive ? (*alive)->save_state() : make_ready();
    });
    save_resume_data_timer_ = std::make_unique<LoopingCall>(loop, [weak]() -> Pending<void> {
        const auto alive = weak.lock();
        if (!alive || !*alive) return make_ready();
        // A failed round must not end the timer.
        return (*alive)->save_resume_data().discard_value().on_error(
            [](const Failure& f) { logger().error("Unable to save resume data: {}", f.describe()); });
    });
    prev_status_cleanup_timer_ = std::make_unique<LoopingCall>(loop, [weak]() -> Pending<void> {
        if (const auto alive = weak.lock(); alive && *alive) (*alive)->cleanup_torrents_prev_status();
        return make_ready();
    });
    // The two save timers are started with false and the cleanup timer with true. The same false
    // is passed again by restart_timer.
    save_state_timer_->start(SAVE_STATE_INTERVAL, false).add_callbacks([] {}, log_end("save state"));
    save_resume_data_timer_->start(SAVE_RESUME_DATA_INTERVAL, false).add_callbacks([] {}, log_end("resume data"));
    prev_status_cleanup_timer_->start(PREV_STATUS_CLEANUP_INTERVAL, true)
        .add_callbacks([] {}, log_end("prev-status cleanup"));
}

void TorrentManager::stop_timers()
{
    for (auto* timer : {&save_state_timer_, &save_resume_data_timer_, &prev_status_cleanup_timer_})
        if (*timer) (*timer)->stop();
}

// Called after each finished save so that the next periodic run comes a full interval later. A
// null timer, or one stopped by stop_timers during shutdown, is left as it is.
void TorrentManager::restart_timer(LoopingCall* timer, Duration interval)
{
    if (!timer || !timer->running()) return;
    timer->stop();
    timer->start(interval, false).ignore_failure();
}

// ---- torrents.state ----

TorrentManagerState TorrentManager::create_state()
{
    // Read once for all records. While the whole session is paused, each torrent's own engine flag
    // is used instead of its state text.
    const bool session_paused = core_.session().is_paused();
    // Only storage_mode is asked of get_status; the other fields come from options or from
    // accessors.
    const std::vector<std::string> keys{"storage_mode"};
    TorrentManagerState state;
    state.torrents.reserve(torrents_.size());
    for (const auto& torrent : torrents_) {
        const Map& options = torrent->get_options();
        auto option = [&](std::string_view key) -> const Value& { return option_of(options, key); };
        TorrentState s;
        s.torrent_id = torrent->torrent_id();
        s.filename = torrent->filename();
        s.trackers = torrent->trackers();
        s.storage_mode = torrent->get_status(keys).at("storage_mode").string_or();
        if (session_paused)
            s.paused = static_cast<bool>(torrent->handle().flags() & lt::torrent_flags::paused);
        else if (torrent->forced_error())
            s.paused = torrent->forced_error()->was_paused;
        else
            // A queued torrent is saved as not paused: the queue starts it.
            s.paused = torrent->state() == "Paused";
        // A missing or non-text location gives whatever string_or yields for it.
        s.save_path = option("download_location").string_or();
        // The fallbacks are the record's own defaults, so a missing or non-numeric limit keeps the
        // TorrentState default and is not zeroed.
        s.max_connections = int_of(option("max_connections"), s.max_connections);
        s.max_upload_slots = int_of(option("max_upload_slots"), s.max_upload_slots);
        s.max_upload_speed = real_of(option("max_upload_speed"), s.max_upload_speed);
        s.max_download_speed = real_of(option("max_download_speed"), s.max_download_speed);
        s.prioritize_first_last = flag_of(option("prioritize_first_last_pieces"), false);
        s.sequential_download = flag_of(option("sequential_download"), false);
        s.file_priorities = priorities_of(option("file_priorities"));
        // The queue position may be empty. load_state sorts an empty position as -1.
        s.queue = torrent->get_queue_position();
        s.auto_managed = flag_of(option("auto_managed"), true);
        s.is_finished = torrent->is_finished();
        s.stop_ratio = real_of(option("stop_ratio"), s.stop_ratio);
        s.stop_at_ratio = flag_of(option("stop_at_ratio"), false);
        s.remove_at_ratio = flag_of(option("remove_at_ratio"), false);
        s.move_completed = flag_of(option("move_completed"), false);
        s.move_completed_path = option("move_completed_path").string_or();
        s.magnet = torrent->magnet();
        s.owner = option("owner").string_or();
        s.shared = flag_of(option("shared"), false);
        s.super_seeding = flag_of(option("super_seeding"), false);
        s.name = option("name").string_or();
        state.torrents.push_back(std::move(s));
    }
    return state;
}

Pending<void> TorrentManager::save_state()
{
    if (is_saving_state_) {
        // The running save may have taken its records before this change:
        // one more save follows it, so that a crash soon after cannot lose
        // the change (it writes nothing when nothing changed).
        save_state_again_ = true;
        return make_ready();
    }
    // Saving now would write only the torrents added so far and drop the rest from the file.
    if (loading_state_) {
        logger().debug("Saved torrents still loading, torrent state not saved");
        return make_ready();
    }
    // is_saving_state_ guards re-entry. saving_state_ shares done, so wait_for_state_save and stop
    // can wait on this save.
    is_saving_state_ = true;
    Pending<void> done;
    saving_state_ = done;

    // Shared with the worker, which only reads it.
    std::shared_ptr<const TorrentManagerState> state;
    // If building the records throws, written resolves false below. finish still runs, so the
    // flags are reset and the timer restarts.
    try {
        state = std::make_shared<const TorrentManagerState>(create_state());
    } catch (const std::exception& e) {
        logger().error("Unable to save the torrent state: {}", e.what());
    }
    Pending<bool> written;
    if (state) {
        written = Loop::current().defer_to_thread(
            [folder = state_dir_, state, previous = prev_saved_state_] { return write_state(folder, *state, previous); });
    } else {
        written.resolve(false);
    }
    const std::weak_ptr<TorrentManager*> weak = alive_;
    // finish resolves done even when the manager has gone, so nothing waiting on this save hangs.
    auto finish = [weak, done, state](bool ok) mutable {
        if (const auto alive = weak.lock(); alive && *alive) {
            TorrentManager& self = **alive;
            self.is_saving_state_ = false;
            self.saving_state_.reset();
            // prev_saved_state_ advances only after a successful write, so a failed save is
            // compared against the last state that reached disk.
            if (ok) self.prev_saved_state_ = *state;
            restart_timer(self.save_state_timer_.get(), SAVE_STATE_INTERVAL);
            // The follow-up starts only after the flags are reset, so it does a real save rather
            // than setting save_state_again_ again. Its Pending becomes the new saving_state_,
            // which wait_for_state_save then follows.
            if (std::exchange(self.save_state_again_, false)) self.save_state();
        }
        done.resolve();
    };
    written.add_callbacks([finish](bool ok) mutable { finish(ok); },
                          [finish](const Failure& f) mutable {
                              logger().error("Unable to save the torrent state: {}", f.describe());
                              finish(false);
                          });
    return done;
}

Pending<void> TorrentManager::load_state()
{
    // A second call during loading gets the same Pending; it does not start a second load.
    if (loading_state_) return *loading_state_;
    Pending<void> done;
    loading_state_ = done;
    const auto started = std::chrono::steady_clock::now();

    // The file layer logs and archives what it cannot read; these catch
    // the unforeseen. The files are archived then, since the next save
    // would replace them with a list lacking the torrents not loaded.
    TorrentManagerState state;
    try {
        state = fixup_state(state_dir_, open_state(state_dir_));
    } catch (const std::exception& e) {
        archive_state(state_dir_, fmt::format("Unable to load the torrent state: {}", e.what()));
    }
    ResumeData resume;
    try {
        resume = load_resume_data_file(state_dir_, get_config_dir(), !torrents_.empty());
    } catch (const std::exception& e) {
        // Torrents without resume data are only rechecked.
        logger().error("Unable to load {}: {}", RESUME_DATA_FILE, e.what());
    }
    // Re-adding in queue order rebuilds the queue; with new torrents going
    // to the top it takes the reverse order.
    const bool to_top = config_->get("queue_new_to_top") == Value(true);
    // Example: positions 2, none and 0 sort to none(-1), 0, 2 ascending, or to 2, 0, none when new
    // torrents go to the top. stable_sort keeps the file order among equal positions.
    std::stable_sort(state.torrents.begin(), state.torrents.end(), [to_top](const auto& a, const auto& b) {
        return to_top ? a.queue.value_or(-1) > b.queue.value_or(-1) : a.queue.value_or(-1) < b.queue.value_or(-1);
    });

    std::vector<Pending<void>> adds;
    adds.reserve(state.torrents.size());
    for (TorrentState& record : state.torrents) {
        AddTorrentRequest request;
        request.options = options_of(record);
        // A torrent may have no .torrent file in the state folder, as a magnet without metadata
        // does. It is then added from its filename or magnet alone.
        const fs::path metainfo = state_dir_ / (record.torrent_id + ".torrent");
        std::error_code ec;
        // The error_code overload makes an unreadable path count as absent instead of throwing out
        // of the loop.
        if (fs::is_regular_file(metainfo, ec)) request.torrent_info = get_torrent_info_from_file(metainfo);
        if (const auto it = resume.find(record.torrent_id); it != resume.end())
            request.resume_data = std::move(it->second);
        request.filename = record.filename;
        request.magnet = record.magnet;
        request.save_state = false;
        // The id is copied before the record is moved into the request, because the error callback
        // still needs it.
        const std::string id = record.torrent_id;
        request.state = std::move(record);
        // Every add is started before any finishes. Their order of entry follows the sort above.
        adds.push_back(
            add_async(std::move(request), CallContext::local()).discard_value().on_error([id](const Failure& f) {
                // Not in the session, so later saves leave it out.
                logger().warning("Error when adding torrent {} from the saved state: {}", id, f.message());
            }));
    }

    const std::size_t count = adds.size();
    const std::weak_ptr<TorrentManager*> weak = alive_;
    // all_settled waits for each add, failed or not; failures were already logged per torrent.
    all_settled(std::move(adds))
        .add_callbacks(
            [weak, done, count, started](const auto&) mutable {
                if (const auto alive = weak.lock(); alive && *alive) {
                    TorrentManager& self = **alive;
                    // loading_state_ is cleared before SessionStartedEvent, so saves made in
                    // reaction to the event are no longer refused.
                    self.loading_state_.reset();
                    logger().info("Finished loading {} torrents in {}", count,
                                  elapsed_text(std::chrono::steady_clock::now() - started));
                    self.core_.eventmanager().emit(SessionStartedEvent());
                }
                done.resolve();
            },
            [](const Failure&) {});
    return done;
}

// ---- Resume data ----

Pending<std::optional<bool>> TorrentManager::save_resume_data(std::optional<std::vector<std::string>> torrent_ids,
                                                              bool flush_disk_cache)
{
    std::vector<std::string> ids;
    // An explicit list is used as given, even ids whose torrents do not need a save. Without one,
    // only torrents the engine flags as needing it are asked.
    if (torrent_ids) {
        ids = std::move(*torrent_ids);
    } else {
        for (const auto& torrent : torrents_)
            if (torrent->handle().need_save_resume_data()) ids.push_back(torrent->torrent_id());
    }

    std::vector<Pending<void>> waits;
    for (const std::string& id : ids) {
        Torrent* torrent = find(id);
        // Ids not in the manager are skipped without a wait, so they neither block nor fail the
        // result.
        if (!torrent) continue;
        auto it = waiting_on_resume_data_.find(id);
        // A torrent already waiting shares the existing Pending, so asking twice adds no second
        // entry, and one alert settles both callers.
        if (it == waiting_on_resume_data_.end()) it = waiting_on_resume_data_.emplace(id, Pending<void>()).first;
        waits.push_back(it->second);
        // The wait exists first: a torrent that skips the request fails it
        // right away.
        torrent->save_resume_data(flush_disk_cache);
    }

    const std::weak_ptr<TorrentManager*> weak = alive_;
    // Settles whether each wait resolved on an alert or was rejected by a failure or skip.
    return all_settled(std::move(waits)).then([weak, flush_disk_cache](const auto&) -> Pending<std::optional<bool>> {
        const auto alive = weak.lock();
        // nullopt means nothing was written: the manager has gone, or, below, other requests still
        // wait.
        if (!alive || !*alive) return make_ready(std::optional<bool>());
        TorrentManager& self = **alive;
        // While other requests wait, the last of them writes the file.
        if (self.waiting_on_resume_data_.empty() || flush_disk_cache)
            return self.save_resume_data_file(flush_disk_cache);
        return make_ready(std::optional<bool>());
    });
}

Pending<std::optional<bool>> TorrentManager::save_resume_data_file(bool queue_task)
{
    // An ordinary request made while a write holds the lock returns nullopt without writing. The
    // shutdown flush passes true and queues behind the running write.
    if (resume_file_locked_ && !queue_task) return make_ready(std::optional<bool>());
    const std::weak_ptr<TorrentManager*> weak = alive_;
    return acquire_resume_file_lock().then([weak]() -> Pending<std::optional<bool>> {
        const auto alive = weak.lock();
        if (!alive || !*alive) return make_ready(std::optional<bool>());
        TorrentManager& self = **alive;
        Pending<std::optional<bool>> written;
        try {
            // The copy is taken on the loop thread after the lock is granted, so the worker never
            // reads resume_data_ while alerts change it.
            ResumeData data(self.resume_data_.begin(), self.resume_data_.end());
            written = Loop::current().defer_to_thread([folder = self.state_dir_, data = std::move(data)]() mutable {
                return write_resume_data_file(folder, std::move(data));
            });
        } catch (const std::exception& e) {
            // Failure::current keeps the caught exception, so the error branch below logs it like
            // a worker failure.
            written = make_failed<std::optional<bool>>(Failure::current());
        }
        return written
            .on_error([](const Failure& f) -> std::optional<bool> {
                logger().error("Unable to save {}: {}", RESUME_DATA_FILE, f.describe());
                return false;
            })
            .then([weak](const std::optional<bool>& result) {
                if (const auto alive = weak.lock(); alive && *alive) {
                    // The lock is released only while the manager exists; a manager that has gone
                    // has no waiters left to serve.
                    restart_timer((*alive)->save_resume_data_timer_.get(), SAVE_RESUME_DATA_INTERVAL);
                    (*alive)->release_resume_file_lock();
                }
                return result;
            });
    });
}

Pending<void> TorrentManager::acquire_resume_file_lock()
{
    // A plain flag is enough because every caller runs on the loop thread. Later callers queue in
    // FIFO order.
    if (!resume_file_locked_) {
        resume_file_locked_ = true;
        return make_ready();
    }
    Pending<void> turn;
    resume_file_waiters_.push_back(turn);
    return turn;
}

void TorrentManager::release_resume_file_lock()
{
    // The lock is freed only when nobody waits; otherwise it stays held and is handed to the next
    // waiter.
    if (resume_file_waiters_.empty()) {
        resume_file_locked_ = false;
        return;
    }
    // The lock passes straight to the next waiter, which runs inside this
    // call up to its worker hand-off.
    Pending<void> next = std::move(resume_file_waiters_.front());
    resume_file_waiters_.pop_front();
    next.resolve();
}

void TorrentManager::fail_resume_data_wait(const std::string& torrent_id, const std::string& message)
{
    // extract removes the entry as it rejects it, so the emptiness test in save_resume_data sees
    // this torrent as done. An id with no wait is ignored.
    auto node = waiting_on_resume_data_.extract(torrent_id);
    if (node) node.mapped().reject(Failure(std::runtime_error(message)));
}

TorrentManagerHooks TorrentManager::torrent_hooks()
{
    // The hooks hold only a weak copy, so a torrent that outlives the manager calls nothing.
    const std::weak_ptr<TorrentManager*> weak = alive_;
    TorrentManagerHooks hooks;
    hooks.request_resume_data = [weak](const std::string& torrent_id) {
        if (const auto alive = weak.lock(); alive && *alive)
            (*alive)->save_resume_data(std::vector<std::string>{torrent_id});
    };
    hooks.skip_resume_data = [weak](const std::string& torrent_id, const std::string& message) {
        if (const auto alive = weak.lock(); alive && *alive) (*alive)->fail_resume_data_wait(torrent_id, message);
    };
    return hooks;
}

// ---- Alerts ----

std::optional<std::string> TorrentManager::session_torrent_of(const lt::alert& alert) const
{
    // Alerts that are not about a torrent, and torrents this manager does not hold, give nullopt,
    // so every handler below ignores them.
    const auto* torrent_alert = dynamic_cast<const lt::torrent_alert*>(&alert);
    if (!torrent_alert) return std::nullopt;
    try {
        std::string id = torrent_id_of(torrent_alert->handle.info_hashes());
        if (contains(id)) return id;
    } catch (const std::exception&) {
        // The handle is gone with its torrent.
    }
    return std::nullopt;
}

void TorrentManager::on_alert_torrent_paused(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    (*this)[*id].update_state();
    // No new request is made while one is outstanding; its pending alert will store the data
    // anyway.
    if (!waiting_on_resume_data_.contains(*id)) save_resume_data(std::vector<std::string>{*id});
}

void TorrentManager::on_alert_save_resume_data(const lt::alert& alert)
{
    const auto* saved = lt::alert_cast<lt::save_resume_data_alert>(&alert);
    if (!saved) return;
    const auto id = session_torrent_of(alert);
    if (!id) return;
    // write_resume_data_buf gives the bencoded resume data. It replaces this torrent's earlier
    // entry whole.
    const std::vector<char> bytes = lt::write_resume_data_buf(saved->params);
    resume_data_[*id] = std::string(bytes.begin(), bytes.end());
    // The data is stored before the wait resolves, so a file write started by that resolution
    // includes it.
    if (auto node = waiting_on_resume_data_.extract(*id)) node.mapped().resolve();
}

void TorrentManager::on_alert_save_resume_data_failed(const lt::alert& alert)
{
    const auto id = session_torrent_of(alert);
    if (!id) return;
    // The alert's message becomes the failure text of the rejected wait.
    fail_resume_data_wait(*id, alert.message());
}

}  // namespace ostrel::core
