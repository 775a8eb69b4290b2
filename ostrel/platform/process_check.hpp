// Whether a process lives (behind the daemon's pid file), and the timing
// report of a whole program run (the --profile option).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace ostrel {

// Whether signal 0 can be sent to `pid`: a process of another user counts
// as not running, and so does any pid below 1.
bool is_process_running(int pid);

// Runs `function`. With `profile`, measures the run (wall-clock time, user
// and system CPU time of the process, largest resident size) and, when the
// function returns or throws, writes the report to `output_file` (logging
// and printing "Profile stats saved to <file>") or, without a file, prints
// it to standard output, longest time first. Exceptions of the function
// pass through after the report.
void run_profiled(const std::function<void()>& function, bool profile = true,
                  const std::optional<std::filesystem::path>& output_file = std::nullopt);

}  // namespace ostrel
