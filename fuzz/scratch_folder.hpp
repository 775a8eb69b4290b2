// A folder of the fuzz process's own for targets whose code reads and
// saves files, removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/quiet_logging.hpp"
#include "ostrel/files/config_dir.hpp"

namespace ostrel::fuzz {

// Made on first use, on a memory file system where there is one: the code
// under test syncs every file it saves. Logging is quietened, since hostile
// inputs would log on nearly every run. With `as_config_dir` it is also the
// process's configuration folder.
inline const std::filesystem::path& scratch_folder(std::string_view name, bool as_config_dir = false)
{
    namespace fs = std::filesystem;
    // Never destroyed, so that the exit handler can still remove it.
    static const fs::path* dir = nullptr;
    if (!dir) {
        quiet_logging();
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        dir = new fs::path(fs::path(base) / ("ostrel-" + std::string(name) + "-fuzz-" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*dir, ignored);
        });
        if (as_config_dir) set_config_dir(dir->string());
    }
    return *dir;
}

}  // namespace ostrel::fuzz
