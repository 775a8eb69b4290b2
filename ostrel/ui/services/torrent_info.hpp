// Reading torrent metainfo files on the interfaces' side, and the two file
// tree shapes the interfaces display: format 1 (compact, desktop) and
// format 2 (typed nodes, read by the browser app).
//
// Everything here reads outside input. Decoding is bounded by the same
// limits the engine applies to torrent files, and every name that enters a
// tree or a file path is one clean path component, so no entry can point
// outside the torrent's own folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

// Called with the full "/"-separated path of a node and the node itself,
// which it may change in place. A value it answers replaces the node.
using TreeWalkCallback = std::function<std::optional<Value>(const std::string& path, Value& node)>;

// Format 1: a map from name to a folder (a nested map of the same kind) or
// a file, a list (file index, length, download flag).
class FileTree {
public:
    // The keys of `paths` are "/"-separated paths; one ending in "/" is a
    // folder. Files start as empty lists. Throws InvalidTorrentError on a
    // path with an empty, "." or ".." component or too many components.
    explicit FileTree(const Map& paths);

    // Depth first in insertion order; a folder is visited before its
    // contents, and the walk descends into a folder that replaced it.
    void walk(const TreeWalkCallback& callback);
    const Value& get_tree() const;

protected:
    FileTree() = default;
    Value tree_ = Value(Map{});
};

// Format 1 built from a BitTorrent v2 `file tree`: files are (index,
// length) lists, numbered depth first in the order of the tree.
class FiletreeBTv2 : public FileTree {
public:
    explicit FiletreeBTv2(const Map& file_tree);
};

// Format 2: a root {"contents": {...}, "type": "dir"}; folder nodes hold
// "type" "dir" and "contents", file nodes "type" "file".
class FileTree2 {
public:
    // Paths ending in "/" are folders, any other a file; folders along a
    // path are created. A later path replaces an earlier node of the same
    // name. Throws InvalidTorrentError as FileTree does.
    explicit FileTree2(const std::vector<std::string>& paths);

    void walk(const TreeWalkCallback& callback);
    const Value& get_tree() const { return tree_; }

protected:
    FileTree2();
    Value tree_;
};

// Format 2 built from a BitTorrent v2 `file tree`: file nodes carry "index"
// and "length", folder nodes the summed "length" of the files below them.
class FileTree2BTv2 : public FileTree2 {
public:
    explicit FileTree2BTv2(const Map& file_tree);
};

// The value of bencoded bytes (strings as text, dictionaries as maps, the
// first of repeated keys kept), with the depth and size limits torrent
// files are read with. Throws InvalidTorrentError for anything that is not
// one whole bencoded value.
Value bdecode_value(std::string_view bytes);

class TorrentInfo {
public:
    // Reads `metainfo` when it is given, else the file. Tree format 2
    // builds a format-2 tree, anything else format 1; BitTorrent version 2
    // reads a hybrid torrent through its v2 file tree (no pad files).
    //
    // Throws InvalidTorrentError when the file cannot be read or decoded,
    // when neither source is given, and for malformed or unsafe contents;
    // KeyError when an entry the torrent needs is missing.
    explicit TorrentInfo(const std::string& filename = "", int tree_format = 1, Value metainfo = Value(),
                         int bt_version = 1);

    // A torrent from a decoded info dictionary (as a magnet link's metadata
    // arrives); `trackers` is none or a list of tiers of URLs. Nothing when
    // `info` is not a map.
    static std::optional<TorrentInfo> from_metadata(const Value& info, const Value& trackers = Value());

    const std::string& name() const { return name_; }
    // 40 lower-case hex characters; the torrent id the daemon uses too.
    const std::string& info_hash() const { return info_hash_; }
    // Maps "path", "size", "download", in torrent order.
    const List& files() const { return files_; }
    const Value& files_tree() const { return files_tree_; }
    const Value& metainfo() const { return metainfo_; }
    // The file's bytes, or the bencoding of a given metainfo.
    const std::string& filedata() const;

    // The named fields ("name", "info_hash", "files", "files_tree",
    // "metainfo", "filedata"); an unknown name throws KeyError.
    Map as_dict(const std::vector<std::string>& keys) const;

private:
    struct Reader;

    std::string name_;
    std::string info_hash_;
    List files_;
    Value files_tree_;
    Value metainfo_;
    // Computed on first use for torrents made from a map; not guarded, so
    // a TorrentInfo shared between threads must have it computed first.
    mutable std::optional<std::string> filedata_;
};

}  // namespace ostrel::ui
