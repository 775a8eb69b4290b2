// Where log lines go: a stream (the console), a log file, or a log file
// rotated by size. Lines are UTF-8 text and are written as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/log/log.hpp"

namespace ostrel::log {

class ConsoleHandler : public Handler {
public:
    // The stream must outlive the handler.
    explicit ConsoleHandler(std::ostream& stream) : stream_(stream) {}
    std::string_view kind() const override { return "console"; }

protected:
    void emit(const Record& record, const std::string& line) override;
    // A batch's lines in one write.
    void emit_lines(std::span<const Record> records, const std::string& lines,
                    std::span<const std::size_t> /*ends*/) override
    {
        emit(records.front(), lines);
    }

private:
    std::ostream& stream_;
};

namespace detail {

// An open file descriptor that closes itself.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace detail

// Writes to one log file. When the file is moved or deleted by someone else
// (log rotation by an outside tool), the lines go to a new file of the same
// name instead of following the old one: the name is looked at again before
// the first line written REPLACED_CHECK_INTERVAL or longer after the last
// look. A burst of lines (one per torrent while thousands are added) costs
// a look at the file's name now and then rather than one per line; the
// lines of a burst that came after a move land in the moved file.
class FileHandler : public Handler {
public:
    enum class Mode { truncate, append };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds REPLACED_CHECK_INTERVAL{100};

    // Throws std::system_error when the file cannot be opened. `clock`
    // tells the time for the checks; unset, the steady clock's.
    FileHandler(std::filesystem::path path, Mode mode, Clock clock = {});
    std::string_view kind() const override { return "file"; }

protected:
    void emit(const Record& record, const std::string& line) override;
    // A batch's lines in one write.
    void emit_lines(std::span<const Record> records, const std::string& lines,
                    std::span<const std::size_t> /*ends*/) override
    {
        emit(records.front(), lines);
    }

private:
    std::chrono::steady_clock::time_point now() const;
    void reopen_if_replaced();

    std::filesystem::path path_;
    detail::FileDescriptor fd_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    Clock clock_;
    std::chrono::steady_clock::time_point checked_at_;
};

// Appends to a log file; before a line (or a batch's lines) would make it larger than
// `max_bytes`, the file becomes "<name>.1", the older ones move up to
// "<name>.<backup_count>" and the oldest is dropped.
class RotatingFileHandler : public Handler {
public:
    // Throws std::system_error when the file cannot be opened.
    RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
    std::string_view kind() const override { return "rotating"; }

protected:
    void emit(const Record& record, const std::string& line) override;
    // A batch's lines in one write.
    void emit_lines(std::span<const Record> records, const std::string& lines,
                    std::span<const std::size_t> /*ends*/) override
    {
        emit(records.front(), lines);
    }

private:
    void rotate();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    detail::FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

}  // namespace ostrel::log
