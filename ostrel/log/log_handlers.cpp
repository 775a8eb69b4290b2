#include "ostrel/log/log_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace ostrel::log {

namespace detail {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace detail

namespace {

using detail::FileDescriptor;

// Log lines name users, paths and peers: a new log file is its owner's
// alone. A file that already exists keeps the mode its owner gave it.
FileDescriptor open_log_file(const std::filesystem::path& path, int extra_flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    return FileDescriptor(fd);
}

struct ::stat stat_of(const FileDescriptor& fd)
{
    struct ::stat st {};
    ::fstat(fd.get(), &st);
    return st;
}

// A line whose write fails cannot be logged: the log is what failed.
void write_line(int fd, const std::string& line, const std::filesystem::path& path)
{
    std::string data = line + '\n';
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "Unable to write to log file %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::filesystem::path backup_name(const std::filesystem::path& path, int number)
{
    auto name = path;
    name += "." + std::to_string(number);
    return name;
}

}  // namespace

void ConsoleHandler::emit(const Record&, const std::string& line)
{
    stream_ << line << '\n';
    stream_.flush();
}

FileHandler::FileHandler(std::filesystem::path path, Mode mode, Clock clock)
    : path_(std::move(path)),
      fd_(open_log_file(path_, mode == Mode::truncate ? O_TRUNC : O_APPEND)),
      clock_(std::move(clock)),
      checked_at_(now())
{
    const auto st = stat_of(fd_);
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

std::chrono::steady_clock::time_point FileHandler::now() const
{
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FileHandler::reopen_if_replaced()
{
    struct ::stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) return;
    try {
        // Appending: whatever now holds the name is not ours to empty.
        fd_ = open_log_file(path_, O_APPEND);
    } catch (const std::system_error&) {
        // The folder is gone too: keep writing to the file we have.
        return;
    }
    const auto opened = stat_of(fd_);
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
}

void FileHandler::emit(const Record&, const std::string& line)
{
    const auto time = now();
    if (time - checked_at_ >= REPLACED_CHECK_INTERVAL) {
        reopen_if_replaced();
        checked_at_ = time;
    }
    write_line(fd_.get(), line, path_);
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), fd_(open_log_file(path_, O_APPEND))
{
    size_ = static_cast<std::uint64_t>(stat_of(fd_).st_size);
}

void RotatingFileHandler::rotate()
{
    std::error_code ignored;
    for (int i = backup_count_ - 1; i >= 1; --i) {
        const auto from = backup_name(path_, i);
        if (std::filesystem::exists(from, ignored)) std::filesystem::rename(from, backup_name(path_, i + 1), ignored);
    }
    if (backup_count_ > 0) std::filesystem::rename(path_, backup_name(path_, 1), ignored);
    try {
        fd_ = open_log_file(path_, O_TRUNC);
        size_ = 0;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Unable to rotate log file: %s\n", e.what());
    }
}

void RotatingFileHandler::emit(const Record&, const std::string& line)
{
    const std::uint64_t length = line.size() + 1;
    // An empty file takes even an oversized line: rotating it would only
    // push empty files through the backups.
    if (max_bytes_ > 0 && size_ > 0 && size_ + length > max_bytes_) rotate();
    write_line(fd_.get(), line, path_);
    size_ += length;
}

}  // namespace ostrel::log
