// TorrentMetadata: a builder of v1 metainfo files with its own rules (piece
// size chosen from the content's size, the file system's walk order, named
// pad files). Kept for plugins and scripts; ostrel's own components make
// torrents with make_meta_file_content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {

class InvalidPath : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InvalidPieceSize : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TorrentMetadata {
public:
    // (pieces hashed, pieces in total).
    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

    const std::filesystem::path& data_path() const { return data_path_; }
    // Throws InvalidPath when nothing is at `path`.
    void set_data_path(const std::filesystem::path& path);

    // In KiB; 0 lets save choose one from the content's size.
    std::int64_t piece_size() const { return piece_size_; }
    // Throws InvalidPieceSize unless `kib` is 0 or a positive multiple of 16.
    void set_piece_size(std::int64_t kib);

    const std::string& comment() const { return comment_; }
    void set_comment(std::string comment) { comment_ = std::move(comment); }
    bool is_private() const { return private_; }
    void set_private(bool on) { private_ = on; }
    // Tiers of URLs; the first URL is the announce URL.
    const std::vector<std::vector<std::string>>& trackers() const { return trackers_; }
    void set_trackers(std::vector<std::vector<std::string>> tiers) { trackers_ = std::move(tiers); }
    const std::vector<std::string>& webseeds() const { return webseeds_; }
    void set_webseeds(std::vector<std::string> urls) { webseeds_ = std::move(urls); }
    bool pad_files() const { return pad_files_; }
    void set_pad_files(bool on) { pad_files_ = on; }

    // Hashes the content and writes the metainfo to `target`. Throws
    // InvalidPath without a data path or for a folder without files, and
    // std::filesystem::filesystem_error when the content cannot be read or
    // the target written. For a folder, progress starts with (0, total).
    void save(const std::filesystem::path& target, const Progress& progress = {}) const;

private:
    std::filesystem::path data_path_;
    std::int64_t piece_size_ = 0;
    std::string comment_;
    bool private_ = false;
    std::vector<std::vector<std::string>> trackers_;
    std::vector<std::string> webseeds_;
    bool pad_files_ = false;
};

}  // namespace ostrel
