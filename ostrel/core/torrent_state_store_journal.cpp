// TorrentStateStore's journal of adds and removals: the writes of
// torrents.journal, one at a time, and its fold into torrents.state.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_journal.hpp"
#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/core/torrent_state_store.hpp"
#include "ostrel/core/torrent_table.hpp"
#include "ostrel/log/log.hpp"

namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

}  // namespace

Pending<void> TorrentStateStore::journal_add(const Torrent& torrent, std::optional<std::string> metainfo, bool write)
{
    const TorrentState record = journal_record(torrent);
    if (metainfo) journal_files_[record.torrent_id] = *metainfo;
    return append_journal(encode_journal_add(record, metainfo.value_or(std::string())), write);
}

Pending<void> TorrentStateStore::journal_remove(const std::string& torrent_id, bool write)
{
    return append_journal(encode_journal_remove(torrent_id), write);
}

Pending<void> TorrentStateStore::append_journal(std::string bytes, bool write)
{
    journal_queued_.push_back({next_journal_seq_++, std::move(bytes)});
    if (!journal_queued_done_) journal_queued_done_.emplace();
    Pending<void> done = *journal_queued_done_;
    // The adds of one turn of the loop (a batch, or calls that came
    // together) share one write; those that come while it runs share the
    // next.
    if (write && !journal_write_soon_) {
        journal_write_soon_ = true;
        const auto weak = alive_.watch();
        Loop::current().call_soon([weak] {
            if (TorrentStateStore* const alive = weak.get()) {
                alive->journal_write_soon_ = false;
                alive->write_journal();
            }
        });
    }
    return done;
}

Pending<void> TorrentStateStore::journal_synced()
{
    write_journal();
    if (!journal_writing_) return make_ready();
    const auto weak = alive_.watch();
    return journal_writing_->then([weak]() -> Pending<void> {
        TorrentStateStore* const alive = weak.get();
        return alive ? alive->journal_synced() : make_ready();
    });
}

void TorrentStateStore::write_journal()
{
    if (journal_writing_) return;
    const bool replace = journal_replace_;
    if (!replace && journal_queued_.empty()) return;
    std::string bytes;
    if (replace) {
        for (const JournalRecord& r : journal_on_disk_) bytes += r.bytes;
    }
    for (const JournalRecord& r : journal_queued_) {
        // A change a save of torrents.state folded before it reached the
        // journal: an append still carries it, as its torrent file may not
        // be on disk yet, but a rewrite syncs the torrent files before it
        // takes the journal's place and needs it no more. A stop that
        // folds a change queued behind another write leaves no journal.
        if (replace && r.seq < folded_seq_) continue;
        bytes += r.bytes;
    }
    auto records = std::make_shared<std::vector<JournalRecord>>(std::exchange(journal_queued_, {}));
    if (!records->empty()) logger().debug("Journaling {} changes", records->size());
    auto files = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (auto& [id, metainfo] : journal_files_)
        if (torrents_.contains(id)) files->emplace_back(id, std::move(metainfo));
    journal_files_.clear();
    // Nobody waits on a rewrite alone but journal_synced.
    Pending<void> done = journal_queued_done_.value_or(Pending<void>());
    journal_queued_done_.reset();
    Pending<void> writing;
    journal_writing_ = writing;
    journal_replace_ = false;

    Pending<bool> written =
        Loop::current().defer_to_thread([journal = journal_, replace, bytes = std::move(bytes), files] {
            if (!replace) return journal->append(*files, bytes);
            journal->append(*files, {});
            return journal->replace(bytes);
        });
    const auto weak = alive_.watch();
    auto finish = [weak, done, writing, records, files](bool ok) mutable {
        TorrentStateStore* const alive = weak.get();
        if (!alive) {
            done.resolve();
            writing.resolve();
            return;
        }
        TorrentStateStore& self = *alive;
        self.journal_writing_.reset();
        // A torrent removed while its file was being written leaves no
        // file behind.
        for (const auto& [id, bytes] : *files) {
            std::error_code ec;
            if (!self.torrents_.contains(id)) fs::remove(self.state_dir_ / (id + ".torrent"), ec);
        }
        // Kept until a save of torrents.state holds them; after a failure
        // the whole journal is written anew, these included.
        for (JournalRecord& r : *records)
            if (r.seq >= self.folded_seq_) self.journal_on_disk_.push_back(std::move(r));
        if (!files->empty()) self.sync_torrent_files_soon();
        if (ok) {
            done.resolve();
        } else {
            self.journal_replace_ = true;
            // What the journal could not hold, torrents.state must.
            self.save_state_including_now().add_callbacks([done]() mutable { done.resolve(); },
                                                          [done](const Failure&) mutable { done.resolve(); });
        }
        self.write_journal();
        writing.resolve();
    };
    written.add_callbacks([finish](bool ok) mutable { finish(ok); },
                          [finish](const Failure& f) mutable {
                              logger().error("Unable to save {}: {}", JOURNAL_FILE, f.describe());
                              finish(false);
                          });
}

void TorrentStateStore::sync_journal_files()
{
    if (journal_writing_) return;
    Pending<void> writing;
    journal_writing_ = writing;
    const auto weak = alive_.watch();
    auto finish = [weak, writing]() mutable {
        if (TorrentStateStore* const alive = weak.get()) {
            alive->journal_writing_.reset();
            // What came while the files were synced.
            alive->write_journal();
        }
        writing.resolve();
    };
    Loop::current()
        .defer_to_thread([journal = journal_] { return journal->sync_files(); })
        .add_callbacks([finish](bool) mutable { finish(); },
                       [finish](const Failure& f) mutable {
                           logger().error("Unable to sync the torrent files: {}", f.describe());
                           finish();
                       });
}

bool TorrentStateStore::torrent_files_unsynced() const
{
    return journal_->files_unsynced();
}

void TorrentStateStore::sync_torrent_files_soon()
{
    // The stop syncs them itself, at once.
    if (stopping_ || torrent_files_syncing_) return;
    if (torrent_files_sync_soon_.active()) {
        torrent_files_sync_soon_.reset(TORRENT_FILES_SYNC_DELAY);
        return;
    }
    const auto weak = alive_.watch();
    torrent_files_sync_soon_ = Loop::current().call_later(TORRENT_FILES_SYNC_DELAY, [weak] {
        if (TorrentStateStore* const alive = weak.get()) alive->sync_torrent_files();
    });
}

void TorrentStateStore::sync_torrent_files()
{
    torrent_files_syncing_ = true;
    const auto weak = alive_.watch();
    auto finish = [weak] {
        TorrentStateStore* const alive = weak.get();
        if (!alive) return;
        alive->torrent_files_syncing_ = false;
        // Written while it ran, or failed: the next quiet spell tries again.
        if (alive->journal_->files_unsynced()) alive->sync_torrent_files_soon();
    };
    Loop::current()
        .defer_to_thread([journal = journal_] { return journal->sync_files(); })
        .add_callbacks([finish](bool) { finish(); },
                       [finish](const Failure& f) {
                           logger().error("Unable to sync the torrent files: {}", f.describe());
                           finish();
                       });
}

void TorrentStateStore::journal_folded(std::uint64_t covered)
{
    if (covered <= folded_seq_ && !journal_replace_on_fold_) return;
    folded_seq_ = std::max(folded_seq_, covered);
    journal_replace_on_fold_ = false;
    while (!journal_on_disk_.empty() && journal_on_disk_.front().seq < folded_seq_) journal_on_disk_.pop_front();
    journal_replace_ = true;
    write_journal();
}

}  // namespace ostrel::core
