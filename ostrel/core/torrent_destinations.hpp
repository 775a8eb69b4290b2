// Where the daemon may write torrent data: downloads, moved data, renamed
// files and created torrent files.
//
// Never into the daemon's own configuration folder, nor the folder itself:
// a file written there could replace the auth file, core.conf, the state
// or the TLS key, or place a plugin. Every path is judged by where it
// really leads (real_path), so no "..", symbolic link or later rename gets
// there. A path from a client must be absolute: a relative one would lead
// wherever the daemon's working folder is. A session below the
// administrator's level may name only folders inside (or equal to) the
// download_location or move_completed_path of core.conf.
//
// A torrent's files lie below its folder by relative names that cannot
// climb out of it, so they can reach the configuration folder only when the
// folder holds it: only then are the files looked at one by one, and a
// torrent whose files are not known yet (a magnet) may not go there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/wire/rpc_export.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::core {

// A torrent's files as relative paths, nullopt while they are not known;
// asked for only when they matter.
using TorrentFileList = std::function<std::optional<std::vector<std::string>>()>;

// Throws InvalidPathError "<what> must be an absolute path, not "<path>""
// for a relative path.
void require_absolute(const std::string& path, std::string_view what);

// While one lives on a thread, the checks of that thread resolve each
// folder once: a batch of adds names the same download folder (and the
// configuration folder) thousands of times, and each resolution looks at
// every part of the path. A link changed while it lives counts from the
// next one on, as had it changed just after the batch; so it lives only
// for one uninterrupted run of checks, never across a wait. Failures are
// not kept. The innermost one counts.
//
// A task made of many such runs (a start adding thousands of saved
// torrents, or a batch of adds, each torrent completed on its own alert)
// shares one FolderCache among them: each run takes it up again, so the
// task resolves each folder once, while the checks made between its runs
// (other requests) resolve anew.
class ResolvedFolders {
public:
    using FolderCache = std::unordered_map<std::string, std::filesystem::path>;

    ResolvedFolders();
    explicit ResolvedFolders(std::shared_ptr<FolderCache> cache);
    ~ResolvedFolders();
    ResolvedFolders(const ResolvedFolders&) = delete;
    ResolvedFolders& operator=(const ResolvedFolders&) = delete;

private:
    ResolvedFolders* outer_;
    std::shared_ptr<FolderCache> resolved_;

    friend std::filesystem::path resolved_folder(const std::string& path);
};

// Throws InvalidPathError unless `path` may receive data written for
// `caller` (as the RPC server sees its session: session_caller): it is
// absolute, it does not lead into the configuration folder,
// and for a caller below the administrator's level it lies inside one of
// the folders of `core_conf` named above. `what` names the path in the
// message.
void check_destination(const Config& core_conf, const std::string& path, std::string_view what,
                       const CallContext& caller);

// Throws InvalidPathError unless the files of a torrent may be written
// below `folder` for `caller`: check_destination's rules, and nothing
// that files_destination_problem finds.
void check_torrent_destination(const Config& core_conf, const std::string& folder, std::string_view what,
                               const CallContext& caller, const TorrentFileList& files);

// Why the files of a torrent must not be written below `folder`: it leads
// into the configuration folder, or holds it and one of the files leads
// into it (or the files are not known). Nullopt when nothing stands in the
// way. A relative `folder` starts from the current folder, as the engine
// takes it. `what` names the folder in the message.
std::optional<std::string> files_destination_problem(const std::string& folder, const TorrentFileList& files,
                                                     std::string_view what);

// Throws InvalidPathError when the content a torrent is made of, at the
// absolute `path`, lies in the configuration folder or holds it: its files
// would travel in the torrent and, added to the session, to every peer.
void check_torrent_content(const std::string& path);

// Throws InvalidPathError when one of `names` (relative paths below
// `folder`, the torrent's folder) leads into the configuration folder, by
// any link below `folder`.
void check_new_file_names(const std::string& folder, std::span<const std::string> names);

}  // namespace ostrel::core
