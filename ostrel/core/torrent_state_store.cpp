#include "ostrel/core/torrent_state_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_journal.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/core/torrent_options.hpp"
#include "ostrel/core/torrent_state_options.hpp"
#include "ostrel/core/torrent_table.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/files/temp_name.hpp"
#include "ostrel/files/unique_fd.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/memory_release.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/event.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

// Elapsed time as hours:minutes:seconds with microseconds.
std::string elapsed_text(std::chrono::steady_clock::duration elapsed)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const auto seconds = us / 1000000;
    return fmt::format("{}:{:02}:{:02}.{:06}", seconds / 3600, seconds / 60 % 60, seconds % 60, us % 1000000);
}

// Saved torrents given to the engine at once when the daemon starts. The
// engine answers each add with an alert holding a copy of everything added;
// the alert queue keeps the memory of its largest batch for the rest of the
// run, so adding thousands at once would hold tens of megabytes for good.
// This many keep the engine busy while each batch stays small.
constexpr std::size_t SAVED_ADDS_IN_FLIGHT = 256;
// Saved torrents are made ready for their adds (torrent file parsed,
// resume data copied and read, options built) on worker threads, this many
// at a time, in the groups that begin within this many records of the next
// add: the first adds start as soon as the first group is ready, while the
// records behind them are still read, and no more than a few groups wait
// in memory.
constexpr std::size_t SAVED_ADD_GROUP = 256;
constexpr std::size_t SAVED_ADDS_READIED_AHEAD = 3 * SAVED_ADD_GROUP;
// The first group is this small, and each next one twice the one before
// up to SAVED_ADD_GROUP: nothing is added until the first group is ready,
// and the groups behind it are made meanwhile on other workers.
constexpr std::size_t SAVED_ADD_FIRST_GROUP = 16;

// Where each group of `count` saved torrents begins, and `count` last.
std::vector<std::size_t> saved_add_group_starts(std::size_t count)
{
    std::vector<std::size_t> starts{0};
    for (std::size_t size = SAVED_ADD_FIRST_GROUP; starts.back() < count; size = std::min(2 * size, SAVED_ADD_GROUP))
        starts.push_back(std::min(count, starts.back() + size));
    return starts;
}

// Adds `count` saved torrents in order through `add`, at most
// SAVED_ADDS_IN_FLIGHT waiting at a time, each group of requests made by
// `prepare` on a worker thread first; done when every add has settled. A
// failed add, or a group that could not be made, is logged and the others
// go on. Once `owner` is gone (the daemon stops while it loads) nothing
// more is added.
class SavedAdds : public std::enable_shared_from_this<SavedAdds> {
public:
    // Makes the requests of records [first, end); runs on a worker thread.
    using Prepare = std::function<std::vector<AddTorrentRequest>(std::size_t first, std::size_t end)>;

    SavedAdds(std::size_t count, Prepare prepare, TorrentStateStore::AddSavedTorrent add,
              Liveness<TorrentStateStore>::Watch owner)
        : count_(count),
          prepare_(std::move(prepare)),
          add_(std::move(add)),
          owner_(std::move(owner)),
          starts_(saved_add_group_starts(count)),
          groups_(starts_.size() - 1)
    {
    }

    Pending<void> run()
    {
        if (count_ == 0) done_.resolve();
        issue();
        return done_;
    }

private:
    // A group of requests: made (or failed) once `ready`.
    struct Group {
        bool started = false;
        bool ready = false;
        std::vector<AddTorrentRequest> requests;
    };

    bool owner_alive() const { return static_cast<bool>(owner_); }

    void prepare_ahead()
    {
        for (std::size_t g = group_; g < groups_.size() && starts_[g] < next_ + SAVED_ADDS_READIED_AHEAD; ++g) {
            if (std::exchange(groups_[g].started, true)) continue;
            const std::size_t first = starts_[g];
            const std::size_t end = starts_[g + 1];
            Loop::current()
                .defer_to_thread([prepare = prepare_, first, end] {
                    return std::make_shared<std::vector<AddTorrentRequest>>(prepare(first, end));
                })
                .add_callbacks(
                    [self = shared_from_this(), g](const std::shared_ptr<std::vector<AddTorrentRequest>>& requests) {
                        self->groups_[g].requests = std::move(*requests);
                        self->prepared(g);
                    },
                    [self = shared_from_this(), g, first, end](const Failure& f) {
                        logger().error("Unable to read saved torrents {} to {}: {}", first + 1, end, f.describe());
                        self->prepared(g);
                    });
        }
    }

    void prepared(std::size_t group)
    {
        groups_[group].ready = true;
        issue();
    }

    void issue()
    {
        // An add that settles at once comes back here through settled();
        // this loop then goes on instead of growing the stack.
        if (issuing_ || !owner_alive()) return;
        issuing_ = true;
        while (in_flight_ < SAVED_ADDS_IN_FLIGHT && next_ < count_ && !done_.is_ready()) {
            Group& group = groups_[group_];
            if (!group.ready) break;
            const std::size_t at = next_++ - starts_[group_];
            if (next_ == starts_[group_ + 1]) ++group_;
            if (at >= group.requests.size()) {
                // Its group could not be made: nothing to add.
                count_settled();
                continue;
            }
            AddTorrentRequest request = std::move(group.requests[at]);
            if (at + 1 == group.requests.size()) group.requests = {};
            const std::string id = request.state ? request.state->torrent_id : std::string();
            ++in_flight_;
            add_(std::move(request))
                .discard_value()
                .add_callbacks([self = shared_from_this()] { self->settled(); },
                               [self = shared_from_this(), id](const Failure& f) {
                                   // Not in the session, so later saves leave it out.
                                   logger().warning("Error when adding torrent {} from the saved state: {}", id,
                                                    f.message());
                                   self->settled();
                               });
            if (!owner_alive()) break;
        }
        if (!done_.is_ready() && owner_alive()) prepare_ahead();
        issuing_ = false;
    }

    void count_settled()
    {
        if (++settled_ == count_) done_.resolve();
    }

    void settled()
    {
        --in_flight_;
        count_settled();
        if (!done_.is_ready()) issue();
    }

    std::size_t count_;
    Prepare prepare_;
    TorrentStateStore::AddSavedTorrent add_;
    Liveness<TorrentStateStore>::Watch owner_;
    // Record index where each group begins, then the count.
    std::vector<std::size_t> starts_;
    std::vector<Group> groups_;
    Pending<void> done_;
    std::size_t next_ = 0;
    // The group of the record added next.
    std::size_t group_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t settled_ = 0;
    bool issuing_ = false;
};

// What a torrent's record takes from the engine.
struct EngineRecord {
    lt::queue_position_t queue;
    lt::storage_mode_t storage_mode;
    lt::torrent_flags_t flags;

    explicit EngineRecord(const lt::torrent_status& status)
        : queue(status.queue_position), storage_mode(status.storage_mode), flags(status.flags)
    {
    }
};

bool saved_paused(const Torrent& torrent, const EngineRecord& engine, bool session_paused)
{
    if (session_paused) return static_cast<bool>(engine.flags & lt::torrent_flags::paused);
    if (torrent.forced_error()) return torrent.forced_error()->was_paused;
    const std::string& state = torrent.state();
    if (state == torrent_state::ERROR || state == torrent_state::MOVING) return false;
    // The engine's flags as of now, not the torrent's state: that follows
    // the engine's alerts, and a torrent resumed a moment ago (most are
    // added paused and then resumed) still says "Paused" until its alert
    // comes. A queued torrent (paused but auto-managed) is saved as not
    // paused: the queue starts it.
    return (engine.flags & lt::torrent_flags::paused) && !(engine.flags & lt::torrent_flags::auto_managed);
}

TorrentState record_of(const Torrent& torrent, const EngineRecord& engine, bool session_paused)
{
    TorrentState s;
    s.torrent_id = torrent.torrent_id();
    s.filename = torrent.filename();
    s.trackers = torrent.trackers();
    s.storage_mode = engine.storage_mode == lt::storage_mode_allocate ? "allocate" : "sparse";
    s.paused = saved_paused(torrent, engine, session_paused);
    take_options(s, torrent.get_options());
    s.queue = static_cast<int>(engine.queue);
    s.is_finished = torrent.is_finished();
    s.magnet = torrent.magnet();
    return s;
}

}  // namespace

TorrentStateStore::TorrentStateStore(lt::session& session, EventManager& events, const Config& config,
                                     TorrentTable& torrents, AddSavedTorrent add)
    : session_(session),
      events_(events),
      config_(config),
      torrents_(torrents),
      add_(std::move(add)),
      state_dir_(get_config_dir("state"))
{
    journal_ = std::make_shared<JournalFile>(state_dir_);
    std::error_code ec;
    if (!fs::is_directory(state_dir_, ec)) {
        logger().info("Creating state folder: {}", state_dir_.string());
        if (!create_private_directories(state_dir_, ec))
            logger().error("Unable to create state folder {}: {}", state_dir_.string(), ec.message());
    }
}

TorrentStateStore::~TorrentStateStore()
{
    alive_.revoke();
    stop_timers();
    torrent_files_sync_soon_.cancel();
}

// ---- Lifecycle ----

void TorrentStateStore::start()
{
    stopping_ = false;
    if (safe_state_marker_exists(state_dir_)) {
        archive_state(state_dir_, "Bad shutdown detected so archiving state files");
        remove_safe_state_marker(state_dir_);
    }
    create_safe_state_marker(state_dir_);
    load_state();
    start_timers();
}

Pending<void> TorrentStateStore::stop()
{
    stop_timers();
    stopping_ = true;
    torrent_files_sync_soon_.cancel();
    // Under way while the stop waits for the engine, rather than at the
    // fold that ends it.
    sync_journal_files();
    const auto weak = alive_.watch();
    // Each step runs only while the store still exists.
    auto step = [weak](Pending<void> (*run)(TorrentStateStore&)) {
        return [weak, run]() -> Pending<void> {
            TorrentStateStore* const alive = weak.get();
            return alive ? run(*alive) : make_ready();
        };
    };
    // A state written before every saved torrent is back would lose the
    // rest; a save under way may predate the latest changes.
    const Pending<void> loaded = loading_state_ ? *loading_state_ : make_ready();
    return loaded.then(step([](TorrentStateStore& self) { return self.wait_for_state_save(); }))
        .then(step([](TorrentStateStore& self) -> Pending<void> {
            // The records are taken before the pause and written while the
            // engine makes the resume data, unless the state save must
            // first drop removed torrents' entries from the resume file.
            const bool resume_file_first = self.holds_stale_resume_data();
            const Pending<void> state_saved = self.save_state();
            const auto alive = self.alive_.watch();
            // Every torrent whose data changed, its disk cache flushed.
            auto save_resume = [alive]() -> Pending<std::optional<bool>> {
                TorrentStateStore* const store = alive.get();
                if (!store) return make_ready(std::optional<bool>());
                try {
                    store->session_.pause();
                } catch (const std::exception& e) {
                    logger().warning("Unable to pause the session: {}", e.what());
                }
                return store->save_resume_data(std::nullopt, true);
            };
            Pending<std::optional<bool>> resume_saved =
                resume_file_first ? state_saved.then(save_resume) : save_resume();
            return resume_saved
                .then([state_saved](const std::optional<bool>& written) {
                    return state_saved.then([written] { return written; });
                })
                // The fold empties the journal: a clean stop leaves none
                // to replay.
                .then([alive](const std::optional<bool>& written) -> Pending<std::optional<bool>> {
                    TorrentStateStore* const store = alive.get();
                    if (!store) return make_ready(written);
                    return store->journal_synced().then([written] { return written; });
                })
                .then([alive](const std::optional<bool>& written) {
                    TorrentStateStore* const store = alive.get();
                    if (!store) return;
                    if (written == true) {
                        remove_safe_state_marker(store->state_dir_);
                    } else {
                        logger().warning("Resume data not saved; the next start treats this shutdown as unclean");
                    }
                });
        }));
}

Pending<void> TorrentStateStore::wait_for_state_save()
{
    if (!saving_state_) return make_ready();
    const auto weak = alive_.watch();
    // The save that ends may start a follow-up save: wait for that too.
    return saving_state_->then([weak]() -> Pending<void> {
        TorrentStateStore* const alive = weak.get();
        return alive ? alive->wait_for_state_save() : make_ready();
    });
}

void TorrentStateStore::start_timers()
{
    Loop& loop = Loop::current();
    const auto weak = alive_.watch();
    save_state_timer_ = std::make_unique<LoopingCall>(loop, [weak]() -> Pending<void> {
        TorrentStateStore* const alive = weak.get();
        return alive ? alive->save_state() : make_ready();
    });
    save_resume_data_timer_ = std::make_unique<LoopingCall>(loop, [weak]() -> Pending<void> {
        TorrentStateStore* const alive = weak.get();
        if (!alive) return make_ready();
        // A failed round must not end the timer.
        return alive->save_resume_data().discard_value().on_error(
            [](const Failure& f) { logger().error("Unable to save resume data: {}", f.describe()); });
    });
    start_timer(*save_state_timer_, SAVE_STATE_INTERVAL, SAVE_STATE_TIMER);
    start_timer(*save_resume_data_timer_, SAVE_RESUME_DATA_INTERVAL, RESUME_DATA_TIMER);
}

void TorrentStateStore::stop_timers()
{
    for (auto* timer : {&save_state_timer_, &save_resume_data_timer_})
        if (*timer) (*timer)->stop();
}

void TorrentStateStore::start_timer(LoopingCall& timer, Duration interval, const char* name)
{
    // A failure ends the timer's calls: it is logged, as nothing else would
    // tell that the saves stopped.
    timer.start(interval, false)
        .add_callbacks([] {},
                       [name](const Failure& f) { logger().error("The {} timer failed: {}", name, f.describe()); });
}

void TorrentStateStore::restart_timer(LoopingCall* timer, Duration interval, const char* name)
{
    if (!timer || !timer->running()) return;
    timer->stop();
    start_timer(*timer, interval, name);
}

// ---- torrents.state ----

TorrentManagerState TorrentStateStore::create_state()
{
    const bool session_paused = session_.is_paused();
    // One round trip to the engine's thread for every torrent's queue
    // position and storage mode, rather than one or two per torrent. The
    // filter runs there while this thread waits, and keeps only those:
    // a list of ten thousand whole statuses costs the engine's thread more
    // to move than to make.
    std::unordered_map<lt::torrent_handle, EngineRecord> engine_records;
    engine_records.reserve(torrents_.size());
    session_.get_torrent_status(
        [&engine_records](const lt::torrent_status& status) {
            engine_records.emplace(status.handle, EngineRecord(status));
            return false;
        },
        {});
    TorrentManagerState state;
    state.torrents.reserve(torrents_.size());
    for (const auto& torrent : torrents_.all()) {
        const auto found = engine_records.find(torrent->handle());
        // A torrent the engine no longer has answers as it would alone.
        const EngineRecord engine = found != engine_records.end() ? found->second : EngineRecord(torrent->lt_status());
        state.torrents.push_back(record_of(*torrent, engine, session_paused));
    }
    return state;
}

Pending<void> TorrentStateStore::save_state()
{
    if (is_saving_state_) {
        // The running save may have taken its records before this change:
        // one more save follows it, so that a crash soon after cannot lose
        // the change (it writes nothing when nothing changed).
        save_state_again_ = true;
        return make_ready();
    }
    if (loading_state_) {
        // A state written now would lack the saved torrents not added yet;
        // the save follows the load, so that a torrent added meanwhile is
        // kept before the first timed save.
        logger().debug("Saved torrents still loading, torrent state saved once they are in");
        save_state_again_ = true;
        return make_ready();
    }
    is_saving_state_ = true;
    // This save takes its records after every call that joined the
    // follow-up, so it is their save.
    Pending<void> done = follow_up_.value_or(Pending<void>());
    follow_up_.reset();
    saving_state_ = done;
    if (holds_stale_resume_data()) {
        write_state_after_resume_file(done);
    } else {
        write_state_file(done);
    }
    return done;
}

Pending<void> TorrentStateStore::save_state_including_now()
{
    if (!is_saving_state_ && !loading_state_) return save_state();
    // Marks the follow-up, whose records are taken only when it starts.
    save_state();
    if (!follow_up_) follow_up_.emplace();
    return *follow_up_;
}

void TorrentStateStore::write_state_after_resume_file(Pending<void> done)
{
    // Resume data that a removed torrent left in torrents.fastresume goes
    // first: a start reading a state that names a torrent of the same id
    // would hand it to that torrent, which would take another's pieces
    // for its own.
    const auto weak = alive_.watch();
    auto write_state_if = [weak, done](bool resume_file_written) mutable {
        TorrentStateStore* const alive = weak.get();
        if (!alive) {
            done.resolve();
            return;
        }
        if (resume_file_written) {
            alive->write_state_file(done);
            return;
        }
        logger().error("Torrent state not saved: {} still holds resume data of removed torrents", RESUME_DATA_FILE);
        alive->end_state_save(SavedStateFile{});
        done.resolve();
    };
    save_resume_data_file(true).add_callbacks(
        [write_state_if](const std::optional<bool>& written) mutable { write_state_if(written == true); },
        [write_state_if](const Failure& f) mutable {
            logger().error("Unable to save {}: {}", RESUME_DATA_FILE, f.describe());
            write_state_if(false);
        });
}

bool TorrentStateStore::holds_stale_resume_data() const
{
    // Also the entry of a torrent that left the session: once this save
    // folds its removal, nothing on disk tells of it any more, and a
    // torrent of that id added again would be journaled beside the entry.
    return resume_data_on_disk_.any_of([this](std::string_view id) { return !resume_data_.contains(id); });
}

void TorrentStateStore::write_state_file(Pending<void> done)
{
    // Shared with the worker, which only reads it.
    std::shared_ptr<const TorrentManagerState> state;
    try {
        state = std::make_shared<const TorrentManagerState>(create_state());
    } catch (const std::exception& e) {
        logger().error("Unable to save the torrent state: {}", e.what());
    }
    // The journal's changes so far are in these records.
    const std::uint64_t covered = next_journal_seq_;
    Pending<SavedStateFile> written = Loop::current().defer_to_thread(
        [folder = state_dir_, state, previous = prev_saved_digest_]() -> SavedStateFile {
            if (!state) return {};
            SavedStateFile saved;
            try {
                saved.digest = state_digest(state->torrents);
            } catch (const std::exception& e) {
                // Only costs the next save the comparison.
                logger().warning("Unable to digest the torrent state: {}", e.what());
            }
            // A file that already holds this state holds what the journal
            // adds: writing it again would change nothing a start reads.
            saved.written = (saved.digest && saved.digest == previous) || write_state(folder, *state, nullptr);
            return saved;
        });
    const auto weak = alive_.watch();
    auto finish = [weak, done, covered](const SavedStateFile& saved) mutable {
        if (TorrentStateStore* const alive = weak.get()) {
            if (saved.written) alive->journal_folded(covered);
            alive->end_state_save(saved);
        }
        done.resolve();
    };
    written.add_callbacks([finish](const SavedStateFile& saved) mutable { finish(saved); },
                          [finish](const Failure& f) mutable {
                              logger().error("Unable to save the torrent state: {}", f.describe());
                              finish(SavedStateFile{});
                          });
}

void TorrentStateStore::end_state_save(const SavedStateFile& saved)
{
    is_saving_state_ = false;
    saving_state_.reset();
    if (saved.written) prev_saved_digest_ = saved.digest;
    restart_timer(save_state_timer_.get(), SAVE_STATE_INTERVAL, SAVE_STATE_TIMER);
    if (std::exchange(save_state_again_, false)) save_state();
}

// What a start reads from the state folder before any saved torrent is
// added, gathered off the loop: the records in the order of their adds and
// torrents.fastresume. The workers that make the adds take the records
// out, each its own.
struct SavedTorrents {
    TorrentManagerState state;
    ResumeDataIndex resume;
    // Torrents the journal removed: the resume data the file holds for
    // them may be of the torrent that went.
    std::set<std::string> stale_resume;
    // Whether the journal of the last run changed the records.
    bool replayed = false;
    // Whether `resume` came from torrents.fastresume itself.
    bool resume_from_main_file = false;
    // The digest of the records as torrents.state holds them; none when
    // they came from elsewhere or the file is not as this daemon writes it.
    std::optional<StateDigest> file_digest;
};

namespace {

SavedTorrents read_saved_torrents(const fs::path& state_dir, const fs::path& config_dir, bool session_has_torrents,
                                  bool to_top)
{
    SavedTorrents saved;
    // The two files are read side by side: neither needs the other.
    auto resume = std::async(std::launch::async, [&] {
        try {
            return load_resume_data_index(state_dir, config_dir, session_has_torrents, &saved.resume_from_main_file);
        } catch (const std::exception& e) {
            // Torrents without resume data are only rechecked.
            logger().error("Unable to load {}: {}", RESUME_DATA_FILE, e.what());
            return ResumeDataIndex();
        }
    });
    // The file layer logs and archives what it cannot read; these catch
    // the unforeseen. The files are archived then, since the next save
    // would replace them with a list lacking the torrents not loaded.
    try {
        bool from_main_file = false;
        SavedState opened = open_state(state_dir, &from_main_file);
        const bool as_written = from_main_file && holds_current_fields(opened);
        saved.state = fixup_state(state_dir, std::move(opened));
        // What torrents.state holds, before the journal changes the records
        // and the sort their order: a stop with nothing changed since need
        // not write it again.
        if (as_written) saved.file_digest = state_digest(saved.state.torrents);
    } catch (const std::exception& e) {
        archive_state(state_dir, fmt::format("Unable to load the torrent state: {}", e.what()));
    }
    // The adds and removals since torrents.state was written, when the
    // last run ended before it could fold them in.
    try {
        const JournalReplay replay = replay_journal(state_dir, saved.state, to_top);
        saved.replayed = replay.added > 0 || !replay.removed.empty();
        saved.stale_resume = replay.removed;
    } catch (const std::exception& e) {
        logger().error("Unable to replay {}: {}", JOURNAL_FILE, e.what());
    }
    saved.resume = resume.get();
    // Re-adding in queue order rebuilds the queue; with new torrents going
    // to the top it takes the reverse order.
    auto& records = saved.state.torrents;
    const auto in_queue_order = [to_top](const auto& a, const auto& b) {
        return to_top ? a.queue.value_or(-1) > b.queue.value_or(-1) : a.queue.value_or(-1) < b.queue.value_or(-1);
    };
    // A state saved by this daemon lists its torrents in queue order: the
    // sort would only move every record through a buffer of its own.
    if (!std::is_sorted(records.begin(), records.end(), in_queue_order))
        std::stable_sort(records.begin(), records.end(), in_queue_order);
    return saved;
}

// The add of a saved record, made on a worker thread: its torrent file
// parsed and its resume data read and packed ahead of the add.
AddTorrentRequest saved_add_request(TorrentState record, const fs::path& state_dir, const SavedTorrents& saved,
                                    PackedResumeData::Packer& packer)
{
    const ResumeDataIndex& resume = saved.resume;
    AddTorrentRequest request;
    // Made in the order the add keeps them, which then takes them as they
    // are instead of making them again on the loop.
    Map options = options_of(record);
    request.options = options_without_conf(options).value_or(std::move(options));
    request.torrent_info = TorrentManager::get_torrent_info_from_file(state_dir / (record.torrent_id + ".torrent"));
    const auto data = saved.stale_resume.contains(record.torrent_id) ? std::nullopt : resume.find(record.torrent_id);
    if (data) {
        lt::error_code bad;
        auto params = std::make_shared<lt::add_torrent_params>(
            lt::read_resume_data(lt::span<const char>(data->data(), static_cast<std::ptrdiff_t>(data->size())), bad));
        // Packed straight from the file's bytes: a full copy made here and
        // freed on the loop would leave a hole of a kilobyte per torrent
        // among what this thread keeps.
        if (!bad) {
            request.read_resume_data = std::move(params);
            request.packed_resume_data = packer.pack(*data);
        } else {
            request.resume_data = std::string(*data);
        }
    }
    // The look at the download folder its resume would make on the loop,
    // made here so that the torrent can enter the engine as it was saved.
    // The files are not asked for: a folder that holds the configuration
    // folder is left to the loop's look, which knows them.
    const Value& location = option_of(request.options, "download_location");
    request.folder_checked =
        location.is_string() &&
        !files_destination_problem(
            location.as_string(), []() -> std::optional<std::vector<std::string>> { return std::nullopt; },
            "The download folder");
    request.filename = record.filename;
    request.magnet = record.magnet;
    request.save_state = false;
    request.state = std::move(record);
    return request;
}

bool new_torrents_to_top(const Config& config)
{
    return config.get("queue_new_to_top") == Value(true);
}

// Reading the files and parsing every torrent file take time in proportion
// to the number of torrents: a worker does it, and the loop goes on serving
// meanwhile.
Pending<std::shared_ptr<SavedTorrents>> read_saved_torrents_on_worker(fs::path state_dir, bool session_has_torrents,
                                                                      bool to_top)
{
    return Loop::current().defer_to_thread(
        [state_dir = std::move(state_dir), config_dir = get_config_dir(), session_has_torrents, to_top] {
            return std::make_shared<SavedTorrents>(
                read_saved_torrents(state_dir, config_dir, session_has_torrents, to_top));
        });
}

}  // namespace

struct SavedTorrentsRead {
    // The queue order the records were put in.
    bool to_top = false;
    std::chrono::steady_clock::time_point began;
    Pending<std::shared_ptr<SavedTorrents>> saved;
};

std::shared_ptr<SavedTorrentsRead> read_saved_torrents_ahead(const Config& config)
{
    const fs::path state_dir = get_config_dir("state");
    std::error_code ec;
    if (!fs::is_directory(state_dir, ec) || safe_state_marker_exists(state_dir)) return nullptr;
    const bool to_top = new_torrents_to_top(config);
    return std::make_shared<SavedTorrentsRead>(SavedTorrentsRead{
        to_top, std::chrono::steady_clock::now(), read_saved_torrents_on_worker(state_dir, false, to_top)});
}

Pending<void> TorrentStateStore::load_state()
{
    if (loading_state_) return *loading_state_;
    Pending<void> done;
    loading_state_ = done;
    loading_folders_ = std::make_shared<ResolvedFolders::FolderCache>();

    const bool to_top = new_torrents_to_top(config_);
    // The read begun ahead read the files as this one would: nothing can
    // have written them since, as the store saves nothing before its start.
    const std::shared_ptr<SavedTorrentsRead> ahead = std::exchange(read_ahead_, nullptr);
    const bool read_ahead = ahead && ahead->to_top == to_top && torrents_.empty();
    // The load's time, in the log, counts from the beginning of its read.
    const auto started = read_ahead ? ahead->began : std::chrono::steady_clock::now();
    auto read = read_ahead ? ahead->saved : read_saved_torrents_on_worker(state_dir_, !torrents_.empty(), to_top);
    const auto weak = alive_.watch();
    read.add_callbacks(
        [weak, done, started](const std::shared_ptr<SavedTorrents>& saved) mutable {
            TorrentStateStore* const alive = weak.get();
            if (!alive) {
                done.resolve();
                return;
            }
            alive->add_saved_torrents(saved, done, started);
        },
        [weak, done, started](const Failure& f) mutable {
            logger().error("Unable to read the saved torrents: {}", f.describe());
            TorrentStateStore* const alive = weak.get();
            if (!alive) {
                done.resolve();
                return;
            }
            alive->add_saved_torrents(std::make_shared<SavedTorrents>(), done, started);
        });
    return done;
}

void TorrentStateStore::add_saved_torrents(std::shared_ptr<SavedTorrents> saved, Pending<void> done,
                                           std::chrono::steady_clock::time_point started)
{
    resume_data_on_disk_.clear();
    resume_data_on_disk_.reserve(saved->resume.size());
    // Resume data read from elsewhere is written to the file at the next
    // save, changed or not.
    resume_data_on_disk_at_ = saved->resume_from_main_file ? resume_data_changes_ : resume_data_changes_ - 1;
    std::string_view sample;
    saved->resume.for_each([this, &sample](std::string_view id, std::string_view data) {
        resume_data_on_disk_.push_back(id);
        if (sample.empty()) sample = data;
    });
    // The workers pack each torrent's resume data against the store's
    // dictionary, which is fixed from here on.
    std::shared_ptr<const std::string> dictionary = resume_data_.dictionary_for(sample);

    const std::size_t count = saved->state.torrents.size();
    // Each add's torrent enters these: grown once rather than rehashed
    // again and again as thousands come in.
    torrents_.reserve(torrents_.size() + count);
    resume_data_.reserve(resume_data_.size() + count);
    resume_marks_.reserve(resume_marks_.size() + count);
    // Each worker takes only the records of its own group out of `saved`,
    // which nothing else changes while the adds run.
    auto prepare = [saved, state_dir = state_dir_, dictionary](std::size_t first, std::size_t end) {
        PackedResumeData::Packer packer(dictionary);
        // The folder checks of the group's adds (saved_add_request) take
        // their folders from here while it exists, through the thread's
        // innermost ResolvedFolders: the group's torrents mostly share a
        // download folder, and each check would otherwise resolve it and
        // the configuration folder again, a look at every part of both.
        const ResolvedFolders folders;
        std::vector<AddTorrentRequest> requests;
        requests.reserve(end - first);
        for (std::size_t i = first; i < end; ++i)
            requests.push_back(saved_add_request(std::move(saved->state.torrents[i]), state_dir, *saved, packer));
        return requests;
    };
    const auto weak = alive_.watch();
    std::make_shared<SavedAdds>(count, std::move(prepare), add_, weak)
        ->run()
        .add_callbacks(
            [weak, done, count, started, replayed = saved->replayed, file_digest = saved->file_digest]() mutable {
                if (TorrentStateStore* const alive = weak.get()) {
                    TorrentStateStore& self = *alive;
                    self.loading_state_.reset();
                    self.loading_folders_.reset();
                    // No save ran while the torrents loaded.
                    self.prev_saved_digest_ = file_digest;
                    self.loading_log_.flush();
                    logger().info("Finished loading {} torrents in {}", count,
                                  elapsed_text(std::chrono::steady_clock::now() - started));
                    self.events_.emit(SessionStartedEvent());
                    // What the journal holds, of the last run or added
                    // meanwhile, goes into torrents.state now.
                    if (std::exchange(self.save_state_again_, false) || replayed || self.next_journal_seq_ > 0)
                        self.save_state();
                    // Reading and adding thousands of torrents frees as much
                    // as it keeps, scattered among what it keeps; the files
                    // read and the requests go once this turn has unwound.
                    Loop::current().call_soon([] { Loop::current().run_in_worker(release_free_memory); });
                }
                done.resolve();
            },
            [](const Failure&) {});
}

void TorrentStateStore::flush_loading_log_soon()
{
    Loop::current().call_soon([weak = alive_.watch()] {
        if (TorrentStateStore* const alive = weak.get()) alive->loading_log_.flush();
    });
}

// ---- Resume data: torrent_state_store_resume.cpp ----

// ---- The journal (the rest in torrent_state_store_journal.cpp) ----

TorrentState TorrentStateStore::journal_record(const Torrent& torrent)
{
    // Made from what the add gave the engine: asking it would cost a round
    // trip per add. The queue position is left out (a replay puts the
    // journal's adds after the others, in their order), and a paused
    // session does not outlive the daemon anyway.
    lt::torrent_status added;
    added.storage_mode = option_of(torrent.get_options(), "pre_allocate_storage") == Value(true)
                             ? lt::storage_mode_allocate
                             : lt::storage_mode_sparse;
    TorrentState record = record_of(torrent, EngineRecord(added), false);
    record.queue.reset();
    // The engine may not have taken the add's resume yet: what the add
    // asked for is what a start after a kill must bring back.
    record.paused = option_of(torrent.get_options(), "add_paused") == Value(true);
    return record;
}

TorrentManagerHooks TorrentStateStore::torrent_hooks()
{
    const auto weak = alive_.watch();
    TorrentManagerHooks hooks;
    hooks.request_resume_data = [weak](const std::string& torrent_id) {
        if (TorrentStateStore* const alive = weak.get()) alive->save_resume_data(std::vector<std::string>{torrent_id});
    };
    hooks.skip_resume_data = [weak](const std::string& torrent_id, const std::string& message) {
        if (TorrentStateStore* const alive = weak.get()) alive->fail_resume_data_wait(torrent_id, message);
    };
    return hooks;
}

}  // namespace ostrel::core
