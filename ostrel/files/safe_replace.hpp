// Replacing a file's content so that neither a crash nor a failed step
// leaves it half-written, with the previous content kept as "<path>.bak" in
// the order each kind of file relies on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel {

namespace log {
class Logger;
}

// Where the previous content goes, and when.
enum class BackupRule {
    // Nothing is kept. The content goes to a temporary file of a unique name
    // beside `path`, which is then renamed over it.
    none,
    // "<path>.bak" is first made a copy of the current file, keeping its
    // modification time; when that fails nothing is written. The content
    // goes to "<path>.tmp", renamed over `path`; when either step fails the
    // backup is moved back over `path`. The file never leaves `path`, so a
    // reader that opens only the file itself always finds a whole one.
    copy_first,
    // The content goes to "<path>.tmp"; the current file is renamed to
    // "<path>.bak", which replaces the older backup atomically, so that one
    // survives until there is a newer; "<path>.tmp" is renamed over `path`.
    // When that last rename fails the backup is moved back. At every moment
    // the file or its backup holds a complete version.
    move_aside,
    // The content goes to a temporary file of a unique name; "<path>.bak"
    // becomes a second name of the current file (a copy where the file
    // system has no hard links), which is reported when it fails but does
    // not stop the save; the temporary file is renamed over `path`. The
    // current file never leaves `path` before the new one takes its place.
    hard_link,
};

// The permissions of the new file. They are given to the temporary file as
// it is created, so that the content is never readable by more than this.
// Without `keep_current`, a backup that is the current file itself
// (hard_link, move_aside) is narrowed to these bits before it takes its
// name: the previous content of a private file is as secret as the new.
struct FileMode {
    // For a file that does not exist yet; the process umask applies.
    mode_t bits = 0600;
    // A file being replaced passes its own permissions on.
    bool keep_current = false;
};

inline constexpr FileMode PRIVATE_FILE_MODE{0600, false};

// The steps of a replacement as they happen, for the caller's log.
enum class ReplaceEvent {
    backing_up,  // a current file exists and is about to be backed up
    backup_failed,
    writing,  // the temporary file exists; the content goes in next
    write_failed,
    placing,  // the temporary file is about to be renamed over `path`
    place_failed,
    restoring,  // the backup is about to be moved back over `path`
    restore_failed,
};

struct ReplaceNote {
    ReplaceEvent event;
    const std::filesystem::path& path;
    const std::filesystem::path& backup;
    // Empty until the temporary file exists.
    const std::filesystem::path& temp;
    // For the *_failed events: the system call that failed, the file it was
    // about and why.
    std::string_view call = {};
    std::filesystem::path file = {};
    std::error_code error = {};

    // "call file: why", for a failure.
    std::string reason() const;
};

using ReplaceObserver = std::function<void(const ReplaceNote&)>;

// The log lines of a save of the file called `name` by the copy-first rule,
// written to `logger`; the backup step at `backup_level`.
ReplaceObserver copy_first_log(const log::Logger& logger, std::string name, int backup_level);

// How a replacement ended. A failed backup that the rule does not wait for
// still ends as `replaced`.
enum class ReplaceOutcome { replaced, backup_failed, write_failed, place_failed };

// Replaces the content of `path` by `bytes` as `rule` says, syncing the file
// and its folder. Never throws for a failed step: the outcome says which
// one failed and `observe` hears every step and why it failed.
ReplaceOutcome safe_replace(const std::filesystem::path& path, std::string_view bytes, FileMode mode, BackupRule rule,
                            const ReplaceObserver& observe = {});

// "<path>.bak".
std::filesystem::path backup_path(const std::filesystem::path& path);

// Damaged copies kept of one file; older ones are removed.
inline constexpr std::size_t MAX_DAMAGED_COPIES = 3;

// Copies the content of `path`, which its reader found damaged, to
// "<path>.damaged-<UTC time>" beside it with `mode` (keep_current: the
// damaged file's own), and removes the oldest such copies beyond
// MAX_DAMAGED_COPIES. `path` itself is left alone. Answers the copy, or none
// when the file is empty (nothing worth keeping). Throws
// std::filesystem::filesystem_error.
std::optional<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& path, FileMode mode);

// For a `path` found damaged whose backup was read instead: keeps the
// damaged content aside (keep_damaged_copy), then puts the backup's content
// back in `path`. The file and its backup then both hold the last good
// version, so the next save backs up that version, not the damage. Answers
// the damaged copy, if one was made. Throws std::filesystem::filesystem_error;
// `path` then still holds either the damaged or the good content.
std::optional<std::filesystem::path> recover_from_backup(const std::filesystem::path& path, FileMode mode);

// Makes the renames and creations in `folder` survive a crash. Not every
// file system can sync a folder; nothing to do about that.
void sync_folder(const std::filesystem::path& folder);

}  // namespace ostrel
