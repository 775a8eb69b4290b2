/*
 * Carries out the destination checks the header sets out: each resolves the path and the
 * configuration folder with resolved_folder, then uses is_within to test whether one lies inside
 * the other. resolved_folder goes through the innermost ResolvedFolders of the thread, when there
 * is one, so a run of checks resolves each folder once. ResolvedFolders objects form a per-thread
 * stack through outer_, so they must be destroyed in the reverse order of their creation. After
 * the configuration-folder test, check_user_folder limits callers below the administrator's level
 * to the folders core.conf names.
 */
#include "ostrel/core/torrent_destinations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/real_path.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"

namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

// The core.conf folders a session below the administrator's level may
// name, and the folders below them.
constexpr std::array<std::string_view, 2> USER_FOLDER_KEYS{"download_location", "move_completed_path"};

// Turns a failed resolution into the InvalidPathError callers see. It names the path asked about
// even when the configuration folder was the one that could not be resolved.
InvalidPathError unknown_destination(std::string_view what, const std::string& path, const std::system_error& e)
{
    return InvalidPathError(fmt::format("Unable to tell where {} \"{}\" leads: {}", what, path, e.code().message()));
}

std::string in_config_folder(std::string_view what, const std::string& path)
{
    return fmt::format("{} \"{}\" lies in the daemon's configuration folder, where no torrent data may go", what, path);
}

// Where a path and the configuration folder really are. Both are resolved
// at every check: a link on the way to either may change while the daemon
// runs.
struct Placement {
    fs::path real;
    fs::path config;
};

// The innermost ResolvedFolders of this thread, if any.
thread_local ResolvedFolders* current_folders = nullptr;

}  // namespace

ResolvedFolders::ResolvedFolders() : ResolvedFolders(std::make_shared<FolderCache>()) {}

// Pushes itself onto the thread's stack: outer_ keeps the previous innermost one, and the
// destructor puts it back. Several ResolvedFolders built on one shared cache fill and read the
// same map.
ResolvedFolders::ResolvedFolders(std::shared_ptr<FolderCache> cache)
    : outer_(current_folders), resolved_(std::move(cache))
{
    current_folders = this;
}

ResolvedFolders::~ResolvedFolders()
{
    current_folders = outer_;
}

// real_path, or what it gave earlier within the thread's ResolvedFolders.
fs::path resolved_folder(const std::string& path)
{
    if (!current_folders) return real_path(path);
    auto& resolved = *current_folders->resolved_;
    if (const auto found = resolved.find(path); found != resolved.end()) return found->second;
    // real_path runs before emplace, so a path whose resolution throws leaves no entry and is
    // tried again at its next check.
    return resolved.emplace(path, real_path(path)).first->second;
}

namespace {

// Throws InvalidPathError when either cannot be resolved.
Placement place(const std::string& path, std::string_view what)
{
    try {
        // The configuration folder goes through the same cache, so a batch resolves it once as
        // well.
        return {resolved_folder(path), resolved_folder(get_config_dir())};
    } catch (const std::system_error& e) {
        throw unknown_destination(what, path, e);
    }
}

std::optional<std::string> config_folder_conflict(const Placement& placed, const std::string& path,
                                                  std::string_view what, const TorrentFileList& files)
{
    // There are three cases. A folder inside or equal to the configuration folder is refused at
    // once. A folder that does not hold it never asks for the file list. Only a folder that holds
    // it has each file resolved below it. Example: with the configuration folder at /srv/cfg,
    // /srv/cfg/x is refused, while /srv goes on to the file list.
    if (is_within(placed.real, placed.config)) return in_config_folder(what, path);
    if (!is_within(placed.config, placed.real)) return std::nullopt;
    const std::optional<std::vector<std::string>> paths = files();
    if (!paths)
        return fmt::format(
            "{} \"{}\" holds the daemon's configuration folder, and the torrent's files are not known yet", what, path);
    try {
        for (const std::string& file : *paths)
            if (is_within(real_path_below(placed.real, file), placed.config))
                return fmt::format(
                    "{} \"{}\" would put the torrent's file \"{}\" into the daemon's configuration folder", what, path,
                    file);
    } catch (const std::system_error& e) {
        // Here a resolution failure becomes the returned message rather than an exception.
        return unknown_destination(what, path, e).what();
    }
    return std::nullopt;
}

// Throws InvalidPathError when a caller below the administrator's level
// names a folder outside its own.
void check_user_folder(const Config& core_conf, const fs::path& real, const std::string& path, std::string_view what,
                       const CallContext& caller)
{
    if (caller.auth_level >= AUTH_LEVEL_ADMIN) return;
    std::vector<std::string> allowed;
    for (const std::string_view key : USER_FOLDER_KEYS) {
        const Value folder = core_conf.get(key);
        // Keys that are unset, not strings or relative are skipped, so they neither admit a path
        // nor appear in the message.
        if (!folder.is_string() || !fs::path(folder.as_string()).is_absolute()) continue;
        const std::string named = fmt::format("\"{}\"", folder.as_string());
        // Both keys may name the same folder; it is listed once.
        if (std::ranges::find(allowed, named) == allowed.end()) allowed.push_back(named);
        try {
            // The first allowed folder that holds the path ends the check; both sides are compared
            // in resolved form.
            if (is_within(real, resolved_folder(folder.as_string()))) return;
        } catch (const std::system_error&) {
            // A folder that cannot be resolved holds nothing a user names.
        }
    }
    // Reached only when no key admits the path. The message lists the allowed folders, or "none"
    // when core.conf names no absolute one.
    throw InvalidPathError(
        fmt::format("{} \"{}\" is outside the folders a user below the administrator's level may use: {}", what, path,
                    allowed.empty() ? std::string("none") : fmt::format("{}", fmt::join(allowed, " and "))));
}

}  // namespace

void require_absolute(const std::string& path, std::string_view what)
{
    if (!fs::path(path).is_absolute())
        throw InvalidPathError(fmt::format("{} must be an absolute path, not \"{}\"", what, path));
}

void check_destination(const Config& core_conf, const std::string& path, std::string_view what,
                       const CallContext& caller)
{
    require_absolute(path, what);
    const Placement placed = place(path, what);
    // Unlike check_torrent_destination, a path that holds the configuration folder passes here;
    // only one leading into it is refused.
    if (is_within(placed.real, placed.config)) throw InvalidPathError(in_config_folder(what, path));
    check_user_folder(core_conf, placed.real, path, what, caller);
}

void check_torrent_destination(const Config& core_conf, const std::string& folder, std::string_view what,
                               const CallContext& caller, const TorrentFileList& files)
{
    require_absolute(folder, what);
    const Placement placed = place(folder, what);
    if (auto problem = config_folder_conflict(placed, folder, what, files)) throw InvalidPathError(std::move(*problem));
    check_user_folder(core_conf, placed.real, folder, what, caller);
}

std::optional<std::string> files_destination_problem(const std::string& folder, const TorrentFileList& files,
                                                     std::string_view what)
{
    try {
        // There is no require_absolute here, so a relative folder resolves from the current
        // folder; a throw from place becomes the returned message.
        return config_folder_conflict(place(folder, what), folder, what, files);
    } catch (const InvalidPathError& e) {
        return e.what();
    }
}

void check_torrent_content(const std::string& path)
{
    const Placement placed = place(path, "path");
    if (is_within(placed.real, placed.config)) throw InvalidPathError(in_config_folder("path", path));
    // Content that holds the configuration folder is refused too, because the torrent would then
    // be made partly of its files.
    if (is_within(placed.config, placed.real))
        throw InvalidPathError(fmt::format(
            "path \"{}\" holds the daemon's configuration folder, whose files may not go into a torrent", path));
}

void check_new_file_names(const std::string& folder, std::span<const std::string> names)
{
    // Only the torrent's folder is placed; each new name is resolved below it, and a resolution
    // failure is reported against the folder.
    const Placement placed = place(folder, "the torrent's folder");
    try {
        for (const std::string& name : names)
            if (is_within(real_path_below(placed.real, name), placed.config))
                throw InvalidPathError(
                    fmt::format("The new name \"{}\" leads into the daemon's configuration folder", name));
    } catch (const std::system_error& e) {
        throw unknown_destination("the torrent's folder", folder, e);
    }
}

}  // namespace ostrel::core
