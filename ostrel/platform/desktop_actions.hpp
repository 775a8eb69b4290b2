// Opening files, folders and web addresses with the desktop's own
// programs. Each call starts a program and returns without waiting for it;
// the program gets an argument vector, never a shell command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// The "file:" URL of an absolute path: bytes other than letters, digits,
// "-._~/" percent-encoded.
std::string file_url(const std::filesystem::path& absolute_path);

}  // namespace ostrel
