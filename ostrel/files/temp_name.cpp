/*
 * Creates temporary files under fresh random names beside a target and writes buffers out in full.
 * create_temp_beside asks random_temp_name for a name and opens it with O_EXCL and O_NOFOLLOW,
 * retrying on a clash, then hands the descriptor to the caller. write_all fills that descriptor,
 * and every failure goes to the caller's FailFunction, which throws.
 */
#include "ostrel/files/temp_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <random>
#include <string>
#include <utility>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NAME_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RANDOM_NAME_LENGTH = 6;

// The file name may come from elsewhere (a server, a torrent), so it is cut
// rather than trusted to leave room for the suffix.
fs::path random_temp_name(const fs::path& path, std::string_view prefix, std::random_device& random)
{
    std::string name = std::string(prefix) + path.filename().string();
    // Leaves room for the dot and six random characters: prefix plus name is cut to NAME_MAX - 7,
    // so the final name is at most NAME_MAX long.
    name.resize(std::min<std::size_t>(name.size(), NAME_MAX - RANDOM_NAME_LENGTH - 1));
    name += '.';
    std::uniform_int_distribution<std::size_t> pick(0, NAME_CHARACTERS.size() - 1);
    for (std::size_t i = 0; i < RANDOM_NAME_LENGTH; ++i) name += NAME_CHARACTERS[pick(random)];
    return folder_of(path) / name;
}

}  // namespace

fs::path folder_of(const fs::path& path)
{
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

OpenTempFile create_temp_beside(const fs::path& path, mode_t mode, std::string_view prefix, FailFunction fail)
{
    std::random_device random;
    for (int tries = 1;; ++tries) {
        fs::path temp = random_temp_name(path, prefix, random);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return OpenTempFile{fd, std::move(temp)};
        // Only a clash (EEXIST) earns another name; any other error, or the MAX_NAME_ATTEMPTS-th
        // clash, goes to fail, which never returns.
        if (errno != EEXIST || tries == MAX_NAME_ATTEMPTS) fail("create", temp, errno);
    }
}

void write_all(int fd, std::string_view bytes, const fs::path& path, FailFunction fail)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // Interrupted by a signal before anything was written: try the same bytes again.
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        // A short write drops only what was written, and the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ostrel
