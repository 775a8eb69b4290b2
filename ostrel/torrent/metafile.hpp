// Making torrent metainfo files (BEP 3) from a file or a folder, in one of
// three formats: v1 (SHA-1 pieces over the concatenated data), v2 (BEP 52
// per-file SHA-256 merkle trees) or hybrid (both, with pad entries aligning
// every file to a piece in the v1 view).
//
// The functions block for as long as hashing takes: the daemon and the
// desktop interface call them on a worker thread. They touch no shared state
// except through the progress function, which they call on the calling
// thread; a caller that reports to the loop hands each call over itself.
//
// Refusals of the request throw std::invalid_argument; a file that cannot
// be listed or read throws std::filesystem::filesystem_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

enum class TorrentFormat { v1, v2, hybrid };

// "v1", "v2" or "hybrid", in any case. Anything else, the empty text
// included, throws std::invalid_argument.
TorrentFormat torrent_format_from_text(std::string_view text);
std::string_view torrent_format_text(TorrentFormat format);
inline bool has_v1_data(TorrentFormat format)
{
    return format != TorrentFormat::v2;
}
inline bool has_v2_data(TorrentFormat format)
{
    return format != TorrentFormat::v1;
}

// (bytes hashed so far, total bytes): called whenever another piece length
// of data has been read since the last call, and once more at the end with
// both numbers equal.
using MetafileProgress = std::function<void(std::int64_t hashed, std::int64_t total)>;

// Everything of a metainfo besides the content, its tracker and its piece
// length. Empty texts and lists are left out of the metainfo.
struct MetafileOptions {
    MetafileProgress progress;
    std::string comment;
    std::vector<std::string> webseeds;
    bool is_private = false;
    std::string created_by;
    // Tiers of tracker URLs; written as `announce-list` only when there is
    // more than one tracker.
    std::vector<std::vector<std::string>> trackers;
    std::string title;
    std::string safe;
    // Written into each file entry of the v1 `files` list.
    std::string content_type;
    // Replaces the name of a folder; a single file keeps its own.
    std::string name;
};

// The bencoded metainfo of the file or folder at `path`. An empty `tracker`
// means none. A folder whose walk finds exactly one file still gets the
// multi-file v1 layout (a one-entry `files` list), so that the file keeps
// its place inside the folder when the torrent is downloaded.
std::string make_meta_file_content(const std::filesystem::path& path, std::string_view tracker,
                                   std::int64_t piece_length, const MetafileOptions& options = {},
                                   TorrentFormat format = TorrentFormat::v1);

// The same content in v1 format, written to `target` (replacing it), by
// default to default_meta_file_path(path).
void make_meta_file(const std::filesystem::path& path, std::string_view tracker, std::int64_t piece_length,
                    const MetafileOptions& options = {},
                    const std::optional<std::filesystem::path>& target = std::nullopt);

// Beside the content: its path, less a trailing separator, with ".torrent"
// appended.
std::filesystem::path default_meta_file_path(const std::filesystem::path& content);

}  // namespace ostrel
