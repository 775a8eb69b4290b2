#include "ostrel/files/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "ostrel/files/unique_fd.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err = errno)
{
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void write_all(int fd, std::string_view content, const fs::path& path)
{
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Without this a rename can be lost in a crash even though the file's data
// was synced.
void sync_folder(const fs::path& folder)
{
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

bool create_private_file(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST) return false;
        fail("create", path);
    }
    if (::fsync(fd.get()) != 0) fail("fsync", path);
    if (fd.close() != 0) fail("close", path);
    sync_folder(path.parent_path());
    return true;
}

namespace {

// Writes and syncs `content` into the open temporary file, then moves it
// over `path`; the temporary file is removed on any failure.
void finish_replace(UniqueFd& fd, const fs::path& temp_path, const fs::path& path, std::string_view content)
{
    try {
        write_all(fd.get(), content, temp_path);
        if (::fsync(fd.get()) != 0) fail("fsync", temp_path);
        if (fd.close() != 0) fail("close", temp_path);
        if (::rename(temp_path.c_str(), path.c_str()) != 0) fail("rename", path);
    } catch (...) {
        ::unlink(temp_path.c_str());
        throw;
    }
    sync_folder(path.parent_path());
}

}  // namespace

void replace_private_file(const fs::path& path, std::string_view content)
{
    // mkstemp creates the file with mode 0600 whatever the umask.
    std::string temp = path.string() + ".tmp-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) fail("create", temp);
    finish_replace(fd, fs::path(name.data()), path, content);
}

void replace_private_file_via(const fs::path& temp, const fs::path& path, std::string_view content)
{
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) fail("unlink", temp);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("create", temp);
    finish_replace(fd, temp, path, content);
}

std::string read_whole_file(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("open", path);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read", path);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace ostrel
