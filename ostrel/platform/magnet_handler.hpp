// Making a program the desktop's handler of magnet links the way today's
// Linux desktops look it up: a desktop entry that declares the URI scheme
// in the user's own data folder, made the default for
// "x-scheme-handler/magnet" in the user's mimeapps.list. Nothing needs
// root, and nothing outside the user's XDG folders is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr std::string_view MAGNET_MIME_TYPE = "x-scheme-handler/magnet";
// The desktop entry's name (its desktop file id).
inline constexpr std::string_view MAGNET_DESKTOP_ENTRY = "ostrel-gtk.desktop";

// The user's folders of desktop entries and MIME defaults as the XDG base
// directory rules give them: $XDG_DATA_HOME/applications and
// $XDG_CONFIG_HOME (each ignored unless absolute), else under $HOME.
std::filesystem::path user_applications_folder();
std::filesystem::path user_config_folder();

// `arg` as one argument of a desktop entry's Exec key: '%' doubled, and
// when it holds a reserved character (blanks, quotes, shell characters)
// quoted as the desktop entry rules say ('"', '`', '$' and '\' escaped
// inside double quotes); then escaped as a string value ('\' doubled,
// control characters as \n, \t, \r). None when it holds a character a
// desktop entry cannot carry (another control character, or text that is
// not UTF-8).
std::optional<std::string> desktop_exec_argument(std::string_view arg);

// The desktop entry that starts `program` with the magnet link, or none
// when the program's path cannot be written in one.
std::optional<std::string> magnet_desktop_entry(const std::filesystem::path& program);

// The default for magnet links in the [Default Applications] of the
// mimeapps.list files, read in the order the XDG rules give (the current
// desktops' own lists first in each folder); an entry counts only when its
// desktop file exists. None when there is none.
std::optional<std::string> default_magnet_handler();

// The desktop file id magnet links are opened with, none when there is
// none: the default_magnet_handler(), else the first desktop entry that
// declares the scheme (the user's folder first), as the desktops fall back
// on. Read here rather than asked of xdg-mime, whose answer takes a shell
// script and a second of processor time at every start.
std::optional<std::string> magnet_handler();

// Makes `program` the magnet-link handler when magnet_handler() is none, or
// always with `overwrite`: writes the desktop entry MAGNET_DESKTOP_ENTRY to
// user_applications_folder() and makes it the default, through xdg-mime
// when it is installed (found on PATH, absolute folders only), else in
// user_config_folder()/mimeapps.list. True only when the desktop then names
// that entry as the handler; a failure is logged with its reason.
bool register_magnet_handler(const std::filesystem::path& program, bool overwrite);

}  // namespace ostrel
