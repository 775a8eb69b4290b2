// Temporary files written beside the file they are to become, shared by the
// writers that must never leave a half-written file under the real name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace ostrel {

// Names tried for a temporary file before giving up; a clash means another
// writer picked the same random name at the same moment.
inline constexpr int MAX_NAME_ATTEMPTS = 16;

// Reports that `call` failed on `file` with `err` by throwing; it never
// returns. Each writer passes its own, so its callers see the error type
// they expect.
using FailFunction = void (*)(const char* call, const std::filesystem::path& file, int err);

// The folder `path` names an entry of: "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

struct OpenTempFile {
    int fd;  // the caller owns it
    std::filesystem::path path;
};

// Creates "<prefix><name>.XXXXXX" beside `path` with `mode` (less the
// umask), a name nothing had: neither an existing file nor a link planted
// there is opened. The name is cut short where the suffix would make it
// longer than a file name can be. Failures go to `fail` as "create".
[[nodiscard]] OpenTempFile create_temp_beside(const std::filesystem::path& path, mode_t mode, std::string_view prefix,
                                              FailFunction fail);

// Writes the whole of `bytes` to `fd`; a failure goes to `fail` as "write"
// on `path`.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path, FailFunction fail);

}  // namespace ostrel
