// Opening files, folders and web addresses with the desktop's own
// programs. Each call starts a program and returns without waiting for it;
// the program gets an argument vector, never a shell command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// `xdg-open` with the (absolute) path. `timestamp` (whole seconds, now when
// none) goes into the startup id that lets the desktop place the window.
// Throws std::system_error when the program cannot be started.
void open_file(const std::filesystem::path& path, std::optional<std::int64_t> timestamp = std::nullopt);

// The file manager with the item selected: the FileManager1 D-Bus service
// when the session bus has one, else `xdg-open` with the item's folder.
// Throws std::system_error when no program can be started.
void show_file(const std::filesystem::path& path, std::optional<std::int64_t> timestamp = std::nullopt);

// The desktop's default web browser, through `xdg-open`.
void open_url_in_browser(const std::string& url);

// The executable file `name` in the first of `folders` that has one.
std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     const std::vector<std::filesystem::path>& folders);

// The absolute folders of a ":"-separated list of PATH's form, in order;
// empty and relative entries are left out.
std::vector<std::filesystem::path> absolute_folders(std::string_view list);

// The folder of the running program; empty when it cannot be read.
std::filesystem::path running_program_folder();

// Where this system's programs are looked for: `own_folder` (the running
// program's, unless empty) first, so that programs run from a build folder
// find their siblings there, then the absolute folders of `search_path`
// (PATH's form).
std::vector<std::filesystem::path> program_folders(const std::filesystem::path& own_folder,
                                                   std::string_view search_path);

// Which output of a program run_to_end keeps; the rest goes to /dev/null.
enum class CapturedOutput { errors, output, both };

struct ProgramRun {
    // The exit status; -1 when it did not exit normally or did not start.
    int status = -1;
    // What it wrote (at most 64 KiB), without trailing white space; the
    // reason when it could not start.
    std::string text;
};

// Runs `program` (with `args`, its name first) to its end, standard input
// empty, and answers its status and the output `captured` names. For short
// requests only: nothing bounds the wait. Throws std::system_error when no
// pipe can be made.
ProgramRun run_to_end(const std::filesystem::path& program, std::vector<std::string> args, CapturedOutput captured);

// The "file:" URL of an absolute path: bytes other than letters, digits,
// "-._~/" percent-encoded.
std::string file_url(const std::filesystem::path& absolute_path);

}  // namespace ostrel
