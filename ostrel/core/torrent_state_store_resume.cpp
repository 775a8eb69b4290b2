// TorrentStateStore's resume data: the requests to the engine, what it
// answers, and the writes of torrents.fastresume, one at a time.
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/core/torrent_state_store.hpp"
#include "ostrel/core/torrent_table.hpp"
#include "ostrel/log/log.hpp"

namespace lt = libtorrent;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

}  // namespace

Pending<std::optional<bool>> TorrentStateStore::save_resume_data(std::optional<std::vector<std::string>> torrent_ids,
                                                                 bool flush_disk_cache)
{
    std::vector<std::string> ids;
    if (torrent_ids) {
        ids = std::move(*torrent_ids);
    } else {
        // One request to the engine thread for every torrent's flag, rather
        // than one round trip per torrent; the filter, run there while this
        // thread waits, takes the ids instead of whole statuses.
        session_.get_torrent_status(
            [&ids](const lt::torrent_status& status) {
                if (status.need_save_resume) ids.push_back(torrent_id_of(status.info_hashes));
                return false;
            },
            {});
    }

    std::vector<Pending<void>> waits;
    for (const std::string& id : ids) {
        Torrent* torrent = torrents_.find(id);
        if (!torrent) continue;
        auto it = waiting_on_resume_data_.find(id);
        if (it == waiting_on_resume_data_.end()) it = waiting_on_resume_data_.emplace(id, Pending<void>()).first;
        waits.push_back(it->second);
        // The wait exists first: a torrent that skips the request fails it
        // right away.
        torrent->save_resume_data(flush_disk_cache);
    }

    const auto weak = alive_.watch();
    return all_settled(std::move(waits)).then([weak, flush_disk_cache](const auto&) -> Pending<std::optional<bool>> {
        TorrentStateStore* const alive = weak.get();
        if (!alive) return make_ready(std::optional<bool>());
        TorrentStateStore& self = *alive;
        // While other requests wait, the last of them writes the file.
        if (!self.waiting_on_resume_data_.empty() && !flush_disk_cache) return make_ready(std::optional<bool>());
        // Nothing to add to a file that holds every entry as it is.
        if (self.resume_file_current()) return make_ready(std::optional<bool>(true));
        return self.save_resume_data_file(flush_disk_cache);
    });
}

bool TorrentStateStore::resume_file_current() const
{
    return resume_data_changes_ == resume_data_on_disk_at_ && resume_data_.size() == resume_data_on_disk_.size() &&
           !holds_stale_resume_data();
}

Pending<std::optional<bool>> TorrentStateStore::save_resume_data_file(bool queue_task)
{
    if (resume_file_locked_ && !queue_task) return make_ready(std::optional<bool>());
    const auto weak = alive_.watch();
    return acquire_resume_file_lock().then([weak]() -> Pending<std::optional<bool>> {
        TorrentStateStore* const alive = weak.get();
        if (!alive) return make_ready(std::optional<bool>());
        TorrentStateStore& self = *alive;
        Pending<std::optional<bool>> written;
        // The ids the file holds once written, listed by the writer.
        auto ids = std::make_shared<TorrentIdList>();
        const std::uint64_t changes = self.resume_data_changes_;
        try {
            PackedResumeData::Snapshot packed = self.resume_data_.snapshot();
            // Entries of torrents gone since must leave the file, also when
            // no torrent has resume data any more.
            const bool write_empty = !self.resume_data_on_disk_.empty();
            written = Loop::current().defer_to_thread(
                [folder = self.state_dir_, packed = std::move(packed), write_empty, ids]() -> std::optional<bool> {
                    if (packed.size() == 0 && !write_empty) return true;
                    const std::string bytes = packed.bencode();
                    const std::optional<bool> result = write_encoded_resume_data(folder, bytes);
                    if (result == true) *ids = packed.id_list();
                    return result;
                });
        } catch (const std::exception& e) {
            written = make_failed<std::optional<bool>>(Failure::current());
        }
        return written
            .on_error([](const Failure& f) -> std::optional<bool> {
                logger().error("Unable to save {}: {}", RESUME_DATA_FILE, f.describe());
                return false;
            })
            .then([weak, ids, changes](const std::optional<bool>& result) {
                if (TorrentStateStore* const alive = weak.get()) {
                    if (result == true) {
                        alive->resume_data_on_disk_ = std::move(*ids);
                        alive->resume_data_on_disk_at_ = changes;
                    }
                    restart_timer(alive->save_resume_data_timer_.get(), SAVE_RESUME_DATA_INTERVAL, RESUME_DATA_TIMER);
                    alive->release_resume_file_lock();
                }
                return result;
            });
    });
}

Pending<void> TorrentStateStore::acquire_resume_file_lock()
{
    if (!resume_file_locked_) {
        resume_file_locked_ = true;
        return make_ready();
    }
    Pending<void> turn;
    resume_file_waiters_.push_back(turn);
    return turn;
}

void TorrentStateStore::release_resume_file_lock()
{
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

void TorrentStateStore::set_resume_data(const std::string& torrent_id, std::string data,
                                        const std::optional<ResumeMark>& mark)
{
    resume_data_.set(torrent_id, data);
    ++resume_data_changes_;
    if (mark)
        resume_marks_[torrent_id] = *mark;
    else
        resume_marks_.erase(torrent_id);
}

void TorrentStateStore::set_packed_resume_data(const std::string& torrent_id, std::string entry, const ResumeMark& mark)
{
    resume_data_.set_packed(torrent_id, std::move(entry));
    resume_marks_[torrent_id] = mark;
}

void TorrentStateStore::receive_resume_data(const std::string& torrent_id, std::string data, const ResumeMark& mark)
{
    // A stop writes the resume data of every torrent right away: packing
    // each on the way would cost the loop time while the stop waits.
    if (stopping_)
        resume_data_.set_unpacked(torrent_id, data);
    else
        resume_data_.set(torrent_id, data);
    ++resume_data_changes_;
    resume_marks_[torrent_id] = mark;
    if (auto node = waiting_on_resume_data_.extract(torrent_id)) node.mapped().resolve();
}

const ResumeMark* TorrentStateStore::resume_mark(const std::string& torrent_id) const
{
    return resume_marks_.find(torrent_id);
}

void TorrentStateStore::fail_resume_data_wait(const std::string& torrent_id, const std::string& message)
{
    auto node = waiting_on_resume_data_.extract(torrent_id);
    if (node) node.mapped().reject(Failure(std::runtime_error(message)));
}

void TorrentStateStore::forget(const std::string& torrent_id)
{
    resume_data_.erase(torrent_id);
    resume_marks_.erase(torrent_id);
    journal_files_.erase(torrent_id);
    fail_resume_data_wait(torrent_id, "Torrent removed");
}

}  // namespace ostrel::core
