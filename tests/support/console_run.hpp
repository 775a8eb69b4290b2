// One run of the ostrel-console program for end-to-end tests: its exit
// status and output, with a kill and a test failure when it does not end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/ostreld_process.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::test {

inline const std::filesystem::path CONSOLE_PROGRAM = OSTREL_CONSOLE_PROGRAM;

struct ConsoleRun {
    int status = -1;
    std::string output;
    std::vector<std::string> lines;
    // Standard error, when it was kept apart from the output.
    std::string errors;

    // A whole line of the output.
    bool printed(const std::string& line) const { return std::ranges::find(lines, line) != lines.end(); }
    // Anywhere in the output.
    bool shows(std::string_view text) const { return output.find(text) != std::string::npos; }
    // The first line beginning with `prefix`; none when there is none.
    std::optional<std::string> line_starting(std::string_view prefix) const
    {
        const auto found = std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
        if (found == lines.end()) return std::nullopt;
        return *found;
    }
};

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Waits for a started console to end (killing it at the time-out).
inline ConsoleRun finish_console(Process& process)
{
    ConsoleRun run;
    if (!process.exited_within(E2E_TIMEOUT)) {
        process.end(SIGKILL);
        ADD_FAILURE() << "ostrel-console did not end:\n" << process.output();
    }
    run.status = process.wait();
    run.output = process.output();
    run.lines = lines_of(run.output);
    return run;
}

// Runs `args` (the program first) to its end, output into `output_file`;
// standard error into `error_file` when one is given.
inline ConsoleRun run_console(std::vector<std::string> args, const std::filesystem::path& output_file,
                              const std::filesystem::path& error_file = {})
{
    Process process = spawn_process(std::move(args), output_file, error_file);
    ConsoleRun run = finish_console(process);
    if (!error_file.empty()) run.errors = read_file(error_file);
    return run;
}

}  // namespace ostrel::test
