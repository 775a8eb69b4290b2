// Writing a file that must not take the place of one already there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace ostrel {

// Writes `bytes` as the new file `path`. The content goes to a synced
// temporary file beside it, which takes the name only while nothing (file,
// link or folder) has it, in one step: neither a crash nor a writer racing
// for the name leaves a half-written file there or replaces one. Answers
// false, leaving whatever has the name untouched, when the name is taken.
// New files get `mode` less the process umask. Other failures throw
// std::filesystem::filesystem_error; no temporary file is left behind.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace ostrel
