#include "ostrel/files/new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "ostrel/files/safe_replace.hpp"
#include "ostrel/files/temp_name.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* call, const fs::path& file, int err = errno)
{
    throw fs::filesystem_error(call, file, std::error_code(err, std::generic_category()));
}

// Removes the temporary file however the write ends.
class TempFile {
public:
    // Hidden: a file manager or a directory listing shows nothing of a
    // write in progress.
    TempFile(const fs::path& beside, mode_t mode) : TempFile(create_temp_beside(beside, mode, ".", fail)) {}
    ~TempFile()
    {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_synced(std::string_view bytes)
    {
        write_all(fd_, bytes, path_, fail);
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
    explicit TempFile(OpenTempFile created) : path_(std::move(created.path)), fd_(created.fd) {}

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
