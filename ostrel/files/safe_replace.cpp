/*
 * Replaces a file's content through a temporary file that is renamed over it, under one of four
 * backup orders, and builds the damaged-copy and recovery helpers on the same machinery. A
 * Replacement holds the path, bytes, mode and rule for one call. Its run() dispatches by rule to a
 * sequence of write, place, restore and backup steps, then removes any temporary file left over
 * and syncs the folder when a rename changed it. Each step signals failure by throwing StepError,
 * which attempt() catches and turns into a *_failed event for the observer, so a failed step
 * reaches safe_replace's caller as an outcome and an event. replace_or_throw and the nested backup
 * copy turn those notes back into exceptions.
 */
#include "ostrel/files/safe_replace.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel/files/private_file.hpp"
#include "ostrel/files/temp_name.hpp"
#include "ostrel/files/unique_fd.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// A step's failure on its way from fail() to attempt(): the call's name, the file it concerned and
// the errno as a generic-category error_code.
struct StepError {
    std::string call;
    fs::path file;
    std::error_code error;
};

// The error defaults to the current errno, so this must be called right after the failing system
// call, before anything else can change errno.
[[noreturn]] void fail(const char* call, const fs::path& file, int err = errno)
{
    throw StepError{call, file, std::error_code(err, std::generic_category())};
}

// Like fail, but throws the library's filesystem_error for the public functions that are
// documented to throw rather than report an event.
[[noreturn]] void fail_filesystem(const char* call, const fs::path& file, int err = errno)
{
    throw fs::filesystem_error(call, file, std::error_code(err, std::generic_category()));
}

// Also true for a link whose target is gone: it is the entry that gets
// replaced.
bool entry_exists(const fs::path& path)
{
    std::error_code ignored;
    // symlink_status does not follow the link, so a dangling link still counts; on error it gives
    // a status for which exists() is false.
    return fs::exists(fs::symlink_status(path, ignored));
}

// The daemon's own files have one writer, and a fixed name lets the next
// save remove what an interrupted one left. Files that several processes
// may write get a name of their own.
bool uses_fixed_temp(BackupRule rule)
{
    // copy_first and move_aside write to "<path>.tmp"; none and hard_link get a unique name from
    // create_temp_beside.
    return rule == BackupRule::copy_first || rule == BackupRule::move_aside;
}

// One replacement of one file: constructed, run once, then dropped. It keeps references to the
// caller's path and observer, so both must outlive run(). temp_ holds the temporary file's name
// from its creation until it is renamed onto path_, which tells remove_temp() whether anything is
// left to delete.
class Replacement {
public:
    Replacement(const fs::path& path, std::string_view bytes, FileMode mode, BackupRule rule,
                const ReplaceObserver& observe)
        : path_(path), backup_(backup_path(path)), bytes_(bytes), mode_(mode), rule_(rule), observe_(observe)
    {
    }

    ReplaceOutcome run()
    {
        ReplaceOutcome outcome;
        // The temporary file is removed on both the throwing and the normal path. After a
        // successful place() temp_ is already empty, so nothing is unlinked.
        try {
            outcome = run_steps();
        } catch (...) {
            remove_temp();
            throw;
        }
        remove_temp();
        // The folder is synced only when a rename changed which file holds the name: a successful
        // place, or a restore, which counts even when its rename failed.
        if (outcome == ReplaceOutcome::replaced || restored_) sync_folder(folder_of(path_));
        return outcome;
    }

private:
    ReplaceOutcome run_steps()
    {
        switch (rule_) {
            case BackupRule::none:
                return write_and_place();
            case BackupRule::copy_first:
                return copy_first();
            case BackupRule::move_aside:
                return move_aside();
            case BackupRule::hard_link:
                return hard_link();
        }
        // Reached only for a value outside the enumerators; nothing has been touched, and it ends
        // as a failed write.
        return ReplaceOutcome::write_failed;
    }

    ReplaceOutcome write_and_place()
    {
        if (!write()) return ReplaceOutcome::write_failed;
        return place() ? ReplaceOutcome::replaced : ReplaceOutcome::place_failed;
    }

    ReplaceOutcome copy_first()
    {
        std::error_code ignored;
        // exists() follows links and ignores errors, so with a dangling link or an unreadable
        // status no backup is made.
        if (fs::exists(path_, ignored)) {
            note(ReplaceEvent::backing_up);
            // A failed copy returns before anything is written, so path_ and any older backup stay
            // as they were.
            if (!attempt(ReplaceEvent::backup_failed, [&] { copy_to_backup(); })) return ReplaceOutcome::backup_failed;
        }
        const ReplaceOutcome outcome = write_and_place();
        if (outcome != ReplaceOutcome::replaced) {
            // Whatever backup there is, even one of an earlier save, is the
            // last content known to be whole.
            if (fs::exists(backup_, ignored)) restore();
        }
        return outcome;
    }

    ReplaceOutcome move_aside()
    {
        // The new content is complete and synced before the current file is moved, so a failed
        // write leaves everything in place.
        if (!write()) return ReplaceOutcome::write_failed;
        bool moved = false;
        if (entry_exists(path_)) {
            note(ReplaceEvent::backing_up);
            // moved stays false when the file vanished between the check and the rename; a later
            // failed place then has nothing to move back.
            if (!attempt(ReplaceEvent::backup_failed, [&] { moved = move_to_backup(); }))
                return ReplaceOutcome::backup_failed;
        }
        if (place()) return ReplaceOutcome::replaced;
        if (moved) restore();
        return ReplaceOutcome::place_failed;
    }

    ReplaceOutcome hard_link()
    {
        if (!write()) return ReplaceOutcome::write_failed;
        if (entry_exists(path_)) {
            note(ReplaceEvent::backing_up);
            // The result is dropped on purpose: a failed link or copy is reported as
            // backup_failed, but the save goes on.
            attempt(ReplaceEvent::backup_failed, [&] { link_to_backup(); });
        }
        return place() ? ReplaceOutcome::replaced : ReplaceOutcome::place_failed;
    }

    // ----- steps --------------------------------------------------------

    bool write()
    {
        // Creating, setting the mode, writing, syncing and closing all run in one attempt, so the
        // first failure among them becomes a single write_failed event. temp_ may already be set
        // by then, and run() removes that file.
        return attempt(ReplaceEvent::write_failed, [&] {
            UniqueFd fd(create_temp());
            note(ReplaceEvent::writing);
            // The temporary file is still empty when its bits change to the current file's, so no
            // content is readable under any other bits.
            if (mode_.keep_current) pass_current_mode(fd.get());
            write_all(fd.get(), bytes_, temp_, fail);
            // The data reaches the disk before the rename points the name at it; otherwise a crash
            // could leave path_ naming a partial file.
            if (::fsync(fd.get()) != 0) fail("sync", temp_);
            // close is checked as well, because a write error can surface there.
            if (fd.close() != 0) fail("close", temp_);
        });
    }

    bool place()
    {
        note(ReplaceEvent::placing);
        return attempt(ReplaceEvent::place_failed, [&] {
            // rename within one folder swaps the name atomically. On failure temp_ is kept, so
            // run() unlinks the file.
            if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("rename", temp_);
            // Cleared so that remove_temp() does not unlink the file that now carries path_'s
            // name.
            temp_.clear();
        });
    }

    void restore()
    {
        note(ReplaceEvent::restoring);
        // Set before the attempt so that run() syncs the folder even when this rename fails.
        restored_ = true;
        attempt(ReplaceEvent::restore_failed, [&] {
            // After this rename the backup name is gone: the backup has become path_ again.
            if (::rename(backup_.c_str(), path_.c_str()) != 0) fail("rename", backup_);
        });
    }

    int create_temp()
    {
        // O_EXCL with O_NOFOLLOW refuses any existing entry, links included, so the descriptor
        // always names a newly created file. O_CLOEXEC keeps it out of child processes.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
        if (uses_fixed_temp(rule_)) {
            fs::path temp = path_;
            temp += ".tmp";
            // A leftover file, or a link planted there, goes first so that
            // the file written is a fresh one of ours.
            if (::unlink(temp.c_str()) != 0 && errno != ENOENT) fail("remove", temp);
            // mode_.bits is reduced by the process umask here.
            const int fd = ::open(temp.c_str(), flags, mode_.bits);
            if (fd < 0) fail("create", temp);
            temp_ = std::move(temp);
            return fd;
        }
        // With the other rules, naming and its failures are left to create_temp_beside, which
        // reports through the same fail.
        OpenTempFile created = create_temp_beside(path_, mode_.bits, "", fail);
        temp_ = std::move(created.path);
        return created.fd;
    }

    void pass_current_mode(int fd)
    {
        struct stat st {};
        // When stat fails (for example, no current file), the temporary file keeps mode_.bits.
        // Only the permission bits are copied: a current mode of 0100644 gives fchmod 0644.
        if (::stat(path_.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) fail("chmod", temp_);
    }

    // The backup is itself replaced whole, so a crash while copying leaves
    // the previous backup.
    void copy_to_backup()
    {
        // The bits are settled here (mode_.bits, or the current file's own when keep_current and
        // stat works), so the nested replacement gets keep_current false.
        FileMode backup_mode{mode_.bits, false};
        struct stat st {};
        if (mode_.keep_current && ::stat(path_.c_str(), &st) == 0) backup_mode.bits = st.st_mode & 07777;
        try {
            // Kept so that a backup put back after a failed write reads as
            // the unchanged file it is.
            const auto mtime = fs::last_write_time(path_);
            std::optional<StepError> failure;
            const ReplaceObserver keep_failure = [&](const ReplaceNote& n) {
                if (n.error) failure = StepError{std::string(n.call), n.file, n.error};
            };
            // The backup is written by a nested Replacement with rule none, so it gets its own
            // unique temporary file and rename. Its observer captures the step that failed.
            if (Replacement(backup_, read_whole_file(path_), backup_mode, BackupRule::none, keep_failure).run() !=
                ReplaceOutcome::replaced)
                throw failure.value_or(StepError{"copy", backup_, {}});
            // Applied after the nested rename, to the backup under its final name.
            fs::last_write_time(backup_, mtime);
        } catch (const fs::filesystem_error& e) {
            // read_whole_file and last_write_time throw filesystem_error. Converting it lets
            // attempt() report backup_failed instead of the exception leaving safe_replace.
            throw StepError{"copy", e.path1(), e.code()};
        }
    }

    // False when the file went away meanwhile: there is nothing to back up.
    bool move_to_backup()
    {
        narrow_current_mode();
        // The rename replaces any older backup atomically, so one backup exists at every moment.
        if (::rename(path_.c_str(), backup_.c_str()) == 0) return true;
        // ENOENT: the file went away after entry_exists saw it.
        if (errno == ENOENT) return false;
        fail("rename", path_);
    }

    // The current file is about to become the backup as it is, content and
    // permissions: it must not stay readable by more than the new file.
    void narrow_current_mode()
    {
        if (mode_.keep_current) return;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0) {
            if (errno == ENOENT) return;
            fail("stat", path_);
        }
        // A link is renamed or linked as a link; its target is not ours.
        if (!S_ISREG(st.st_mode)) return;
        const mode_t current = st.st_mode & 07777;
        // Only bits present in both are kept, and none is ever added: 0644 with 0600 gives 0600,
        // and 0400 with 0600 stays 0400.
        const mode_t narrowed = current & mode_.bits;
        if (narrowed != current && ::chmod(path_.c_str(), narrowed) != 0) fail("chmod", path_);
    }

    void link_to_backup()
    {
        narrow_current_mode();
        // link() refuses an existing name, so the old backup is removed first. Between these two
        // calls there is no backup.
        if (::unlink(backup_.c_str()) != 0 && errno != ENOENT) fail("remove", backup_);
        if (::link(path_.c_str(), backup_.c_str()) == 0) return;
        // File systems without hard links get a copy.
        std::error_code ec;
        // Any failure of link leads here, and only the copy's error is reported.
        fs::copy_file(path_, backup_, fs::copy_options::overwrite_existing, ec);
        if (ec) throw StepError{"copy", path_, ec};
    }

    void remove_temp()
    {
        // Errors are ignored: this is cleanup, which also runs while an exception is on its way
        // out.
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }

    // ----- notes --------------------------------------------------------

    // Runs `step`; its failure becomes the `failed` event. True when it
    // succeeded.
    template <typename Step>
    bool attempt(ReplaceEvent failed, Step&& step)
    {
        // Only StepError is caught. Any other exception leaves attempt, and run() removes the
        // temporary file and rethrows it.
        try {
            step();
            return true;
        } catch (const StepError& e) {
            note_failure(failed, e);
            return false;
        }
    }

    void note(ReplaceEvent event) const
    {
        // The note refers to temp_ as it is now: empty before creation and again after placing.
        if (observe_) observe_(ReplaceNote{event, path_, backup_, temp_});
    }

    void note_failure(ReplaceEvent event, const StepError& e) const
    {
        if (observe_) observe_(ReplaceNote{event, path_, backup_, temp_, e.call, e.file, e.error});
    }

    // path_ and observe_ are references into the caller's arguments. backup_ is computed once per
    // replacement.
    const fs::path& path_;
    const fs::path backup_;
    const std::string_view bytes_;
    const FileMode mode_;
    const BackupRule rule_;
    const ReplaceObserver& observe_;
    fs::path temp_;
    bool restored_ = false;
};

// Used both to name copies and to find them, so the prefix written and the prefix searched always
// match.
constexpr std::string_view DAMAGED_MARK = ".damaged-";

// "<name>.damaged-<UTC date and time to the microsecond>Z": names that sort
// in the order the copies were made.
fs::path damaged_copy_name(const fs::path& path)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The sub-second part of the same time point as seconds. For example, 5'000'123 microseconds
    // since the epoch gives 123, printed as ".000123".
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    // gmtime_r fills the caller's struct instead of shared static storage.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // Every field has a fixed width and zero padding, so name order equals time order.
    // remove_old_damaged_copies sorts by name on that basis.
    return fs::path(fmt::format("{}{}{:%Y%m%dT%H%M%S}.{:06d}Z", path.string(), DAMAGED_MARK, utc, micros));
}

void remove_old_damaged_copies(const fs::path& path)
{
    // Only file names are compared, so the prefix holds the file name without its folder.
    const std::string prefix = path.filename().string() + std::string(DAMAGED_MARK);
    std::vector<fs::path> copies;
    // directory_iterator throws filesystem_error on failure, which reaches keep_damaged_copy's
    // caller.
    for (const auto& entry : fs::directory_iterator(folder_of(path)))
        if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
    if (copies.size() <= MAX_DAMAGED_COPIES) return;
    std::sort(copies.begin(), copies.end());
    // Sorted oldest first, the loop removes all but the last MAX_DAMAGED_COPIES: five copies with
    // a limit of 3 remove indexes 0 and 1.
    for (std::size_t i = 0; i + MAX_DAMAGED_COPIES < copies.size(); ++i) fs::remove(copies[i]);
}

void replace_or_throw(const fs::path& path, std::string_view content, FileMode mode)
{
    // Runs a rule-none replacement and turns the failing step's note into the filesystem_error the
    // public functions promise.
    std::optional<fs::filesystem_error> failure;
    const ReplaceObserver keep_failure = [&](const ReplaceNote& note) {
        if (note.error) failure.emplace(std::string(note.call), note.file, note.error);
    };
    if (Replacement(path, content, mode, BackupRule::none, keep_failure).run() != ReplaceOutcome::replaced)
        throw failure.value_or(fs::filesystem_error("replace", path, std::make_error_code(std::errc::io_error)));
}

}  // namespace

std::optional<fs::path> keep_damaged_copy(const fs::path& path, FileMode mode)
{
    const std::string content = read_whole_file(path);
    // An empty file makes no copy and prunes nothing.
    if (content.empty()) return std::nullopt;
    if (mode.keep_current) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) fail_filesystem("stat", path);
        // The damaged file's bits are resolved here, because the copy is a new file and has no
        // current bits to keep. A failed stat throws.
        mode = FileMode{static_cast<mode_t>(st.st_mode & 07777), false};
    }
    fs::path copy = damaged_copy_name(path);
    // Two damaged copies within one microsecond: the next name is a later
    // one.
    for (int tries = 1; entry_exists(copy); ++tries) {
        if (tries == MAX_NAME_ATTEMPTS) fail_filesystem("create", copy, EEXIST);
        copy = damaged_copy_name(path);
    }
    replace_or_throw(copy, content, mode);
    // Pruning runs after the new copy exists, so the new copy counts among those kept.
    remove_old_damaged_copies(path);
    return copy;
}

std::optional<fs::path> recover_from_backup(const fs::path& path, FileMode mode)
{
    // The backup is read first. If it cannot be read, this throws before any copy is made or
    // anything changes.
    const std::string good = read_whole_file(backup_path(path));
    auto copy = keep_damaged_copy(path, mode);
    // The damaged copy exists before path is overwritten. The backup file stays in place.
    replace_or_throw(path, good, mode);
    return copy;
}

std::string ReplaceNote::reason() const
{
    // For example, call "rename", file "a.tmp" and ENOENT give "rename a.tmp: " followed by the
    // system's message for ENOENT.
    return fmt::format("{} {}: {}", call, file.string(), error.message());
}

ReplaceOutcome safe_replace(const fs::path& path, std::string_view bytes, FileMode mode, BackupRule rule,
                            const ReplaceObserver& observe)
{
    return Replacement(path, bytes, mode, rule, observe).run();
}

fs::path backup_path(const fs::path& path)
{
    fs::path out = path;
    out += ".bak";
    return out;
}

void sync_folder(const fs::path& folder)
{
    // An empty folder means the current directory. Failures to open or sync are ignored, as the
    // declaration allows.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

ReplaceObserver copy_first_log(const log::Logger& logger, std::string name, int backup_level)
{
    // logger is captured by reference and must outlive the observer; name is moved into it.
    return [&logger, name = std::move(name), backup_level](const ReplaceNote& note) {
        switch (note.event) {
            case ReplaceEvent::backing_up:
                logger.log(backup_level, "Creating backup of {} at: {}", name, note.backup.string());
                break;
            case ReplaceEvent::backup_failed:
                logger.error("Unable to backup {} to {}: {}", note.path.string(), note.backup.string(), note.reason());
                break;
            case ReplaceEvent::writing:
                logger.info("Saving the {} at: {}", name, note.path.string());
                break;
            case ReplaceEvent::write_failed:
            case ReplaceEvent::place_failed:
                logger.error("Unable to save {}: {}", name, note.reason());
                break;
            case ReplaceEvent::restoring:
                logger.info("Restoring backup of {} from: {}", note.path.string(), note.backup.string());
                break;
            // These events write nothing.
            case ReplaceEvent::placing:
            case ReplaceEvent::restore_failed:
                break;
        }
    };
}

}  // namespace ostrel
