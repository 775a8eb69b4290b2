/*
 * Packs a list of files, plus an optional text message, into a timestamped xz-compressed tar under
 * the archive folder of the config directory. archive_files picks the target name and either
 * creates the folder or trims old archives. write_archive then opens a libarchive writer, adds
 * each file through add_file and the message through add_message, and closes the writer last.
 * Wrapper objects free libarchive handles and close descriptors on every exit path. A failure
 * after the target is opened removes it, and any exception is logged and turns into nullopt.
 */
#include "ostrel/files/archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/libarchive.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MESSAGE_MEMBER = "archive_message.txt";

OSTREL_LOGGER("ostrel.files.archive");

struct ArchiveFree {
    // Frees a write handle through the libarchive wrapper.
    void operator()(struct archive* a) const { libarchive().write_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

struct EntryFree {
    // Frees an entry through the libarchive wrapper.
    void operator()(archive_entry* e) const { libarchive().entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    // Closes the descriptor on every exit from add_file, including throws.
    ~FdCloser() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(struct archive* a)
{
    throw std::runtime_error(libarchive().error_string(a));
}

void check(struct archive* a, int rc)
{
    // Only codes below ARCHIVE_WARN throw, so warnings let writing go on.
    if (rc < ARCHIVE_WARN) fail(a);
}

// ISO local time to the second, ":" replaced so the name is valid on
// every file system.
std::string time_text(std::time_t now)
{
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[32];
    // Hyphens separate the time fields, so the names sort in time order.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S", &local);
    return buffer;
}

void rotate_old_archives(const fs::path& folder, std::string_view name, int rotate)
{
    std::vector<fs::path> existing;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(name)) existing.push_back(entry.path());
    // One archive is removed once the count reaches rotate: with rotate 3 and three existing
    // archives, the oldest goes and the new one makes three. A rotate of zero or less removes one
    // whenever any exist.
    if (existing.empty() || existing.size() < static_cast<std::size_t>(std::max(rotate, 0))) return;
    logger().warning("Too many existing archives for {}. Deleting oldest archive.", name);
    // The smallest file name is the oldest, because the time text sorts in time order.
    fs::remove(*std::min_element(existing.begin(), existing.end(),
                                 [](const auto& a, const auto& b) { return a.filename() < b.filename(); }));
}

void write_data(struct archive* a, const void* data, std::size_t size)
{
    // Zero-length writes are skipped, and a negative return is an error.
    if (size > 0 && libarchive().write_data(a, data, size) < 0) fail(a);
}

// A path that vanished or turned into something else since the caller
// named it is skipped like any path that is not a regular file.
void add_file(struct archive* a, const fs::path& path)
{
    std::error_code ec;
    // The error_code overload treats an unreadable path as not a regular file instead of throwing.
    if (!fs::is_regular_file(path, ec)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file removed between the check and the open is skipped rather than failing the
        // archive.
        if (errno == ENOENT) return;
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    FdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    // Checked again on the open descriptor, because the path may have been replaced since the
    // first check.
    if (!S_ISREG(st.st_mode)) return;

    EntryPtr entry(libarchive().entry_new());
    libarchive().entry_copy_stat(entry.get(), &st);
    // Only the file name is stored, so the archive has no folders.
    libarchive().entry_set_pathname(entry.get(), path.filename().c_str());
    check(a, libarchive().write_header(a, entry.get()));
    // The file is copied in 64 KiB reads.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (n == 0) break;
        write_data(a, buffer, static_cast<std::size_t>(n));
    }
    check(a, libarchive().write_finish_entry(a));
}

void add_message(struct archive* a, const std::string& message, std::time_t now)
{
    EntryPtr entry(libarchive().entry_new());
    // The temporary string gives the string_view a null terminator for the call.
    libarchive().entry_set_pathname(entry.get(), std::string(MESSAGE_MEMBER).c_str());
    libarchive().entry_set_filetype(entry.get(), AE_IFREG);
    libarchive().entry_set_perm(entry.get(), 0644);
    // The tar header records the size, so it must be set before write_header.
    libarchive().entry_set_size(entry.get(), static_cast<la_int64_t>(message.size()));
    libarchive().entry_set_mtime(entry.get(), now, 0);
    check(a, libarchive().write_header(a, entry.get()));
    write_data(a, message.data(), message.size());
    check(a, libarchive().write_finish_entry(a));
}

void write_archive(const fs::path& target, const std::vector<fs::path>& filepaths,
                   const std::optional<std::string>& message, std::time_t now)
{
    ArchivePtr a(libarchive().write_new());
    // A null writer is treated as an allocation failure.
    if (!a) throw std::bad_alloc();
    check(a.get(), libarchive().write_add_filter_xz(a.get()));
    check(a.get(), libarchive().write_set_format_pax_restricted(a.get()));
    check(a.get(), libarchive().write_open_filename(a.get(), target.c_str()));
    try {
        for (const auto& path : filepaths) add_file(a.get(), path);
        if (message) add_message(a.get(), *message, now);
        // Closing flushes the xz stream; its failure means a truncated archive.
        check(a.get(), libarchive().write_close(a.get()));
    } catch (...) {
        // A half-written archive would only mislead whoever restores from it.
        a.reset();
        std::error_code ec;
        fs::remove(target, ec);
        throw;
    }
}

}  // namespace

std::optional<fs::path> archive_files(std::string_view name, const std::vector<fs::path>& filepaths,
                                      const std::optional<std::string>& message, int rotate)
{
    const auto folder = get_config_dir("archive");
    const std::time_t now = std::time(nullptr);
    const auto target = folder / fmt::format("{}-{}.tar.xz", name, time_text(now));
    try {
        // A newly created folder holds nothing to rotate.
        if (!fs::exists(folder)) {
            fs::create_directories(folder);
        } else {
            rotate_old_archives(folder, name, rotate);
        }
        write_archive(target, filepaths, message, now);
    } catch (const std::exception& e) {
        std::vector<std::string> names;
        for (const auto& p : filepaths) names.push_back(p.string());
        // The file list is logged as an error and the exception's text only at debug level.
        logger().error("Problem occurred archiving filepaths: {}", names);
        logger().debug("Archiving failed: {}", e.what());
        return std::nullopt;
    }
    return target;
}

}  // namespace ostrel
