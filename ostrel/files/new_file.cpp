#include "ostrel/files/new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "ostrel/files/safe_replace.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_NAME_ATTEMPTS = 16;
constexpr std::string_view NAME_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RANDOM_NAME_LENGTH = 6;

[[noreturn]] void fail(const char* call, const fs::path& file, int err = errno)
{
    throw fs::filesystem_error(call, file, std::error_code(err, std::generic_category()));
}

fs::path folder_of(const fs::path& path)
{
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// ".<name>.XXXXXX" beside `path`: hidden, and cut short where the suffix
// would make it longer than a file name can be.
fs::path random_temp_name(const fs::path& path, std::random_device& random)
{
    std::string name = "." + path.filename().string();
    name.resize(std::min<std::size_t>(name.size(), NAME_MAX - RANDOM_NAME_LENGTH - 1));
    name += '.';
    std::uniform_int_distribution<std::size_t> pick(0, NAME_CHARACTERS.size() - 1);
    for (std::size_t i = 0; i < RANDOM_NAME_LENGTH; ++i) name += NAME_CHARACTERS[pick(random)];
    return folder_of(path) / name;
}

void write_all(int fd, std::string_view bytes, const fs::path& path)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Removes the temporary file however the write ends.
class TempFile {
public:
    TempFile(const fs::path& beside, mode_t mode)
    {
        std::random_device random;
        for (int tries = 1;; ++tries) {
            path_ = random_temp_name(beside, random);
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd >= 0) {
                fd_ = fd;
                return;
            }
            if (errno != EEXIST || tries == MAX_NAME_ATTEMPTS) fail("create", path_);
        }
    }
    ~TempFile()
    {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_synced(std::string_view bytes)
    {
        write_all(fd_, bytes, path_);
        if (::fsync(fd_) != 0) fail("sync", path_);
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) fail("close", path_);
    }

    // Gives the written file the name unless something has it. False when
    // something has.
    bool take_free_name(const fs::path& path)
    {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            path_.clear();
            return true;
        }
        if (errno == EEXIST) return false;
        if (errno != EINVAL && errno != ENOSYS) fail("rename", path_);
        // A file system without the no-replace rename: a second name can
        // also only be made where none is, and the temporary one goes with
        // this object.
        if (::link(path_.c_str(), path.c_str()) == 0) return true;
        if (errno == EEXIST) return false;
        fail("link", path_);
    }

private:
    fs::path path_;
    int fd_ = -1;
};

}  // namespace

bool write_new_file(const fs::path& path, std::string_view bytes, mode_t mode)
{
    TempFile temp(path, mode);
    temp.write_synced(bytes);
    if (!temp.take_free_name(path)) return false;
    sync_folder(folder_of(path));
    return true;
}

}  // namespace ostrel
