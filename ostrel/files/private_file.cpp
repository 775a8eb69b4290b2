/*
 * Creates, replaces and reads the process's private files. create_private_file makes an empty file
 * with mode 0600 only when the name is free, then syncs the file and its folder.
 * replace_private_file hands the whole new content to safe_replace with PRIVATE_FILE_MODE and no
 * backup, and turns the last error note it receives into an exception. read_whole_file returns the
 * full content.
 */
#include "ostrel/files/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "ostrel/files/safe_replace.hpp"
#include "ostrel/files/unique_fd.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int err = errno)
{
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace

bool create_private_file(const fs::path& path)
{
    // O_EXCL makes the existence check and the creation one step, so an existing file is reported
    // and never truncated.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST) return false;
        throw_file_error("create", path);
    }
    if (::fsync(fd.get()) != 0) throw_file_error("fsync", path);
    if (fd.close() != 0) throw_file_error("close", path);
    // Syncing the folder makes the new name itself survive a crash.
    sync_folder(path.parent_path());
    return true;
}

void replace_private_file(const fs::path& path, std::string_view content)
{
    std::optional<fs::filesystem_error> failure;
    const auto keep_failure = [&](const ReplaceNote& note) {
        if (note.error) failure.emplace(std::string(note.call), note.file, note.error);
    };
    if (safe_replace(path, content, PRIVATE_FILE_MODE, BackupRule::none, keep_failure) != ReplaceOutcome::replaced)
        throw failure.value_or(fs::filesystem_error("replace", path, std::make_error_code(std::errc::io_error)));
}

std::string read_whole_file(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_file_error("open", path);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            throw_file_error("read", path);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace ostrel
