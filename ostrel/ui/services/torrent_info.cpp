/*
 * Reads a torrent's bencoded metainfo, from a file of bounded size or from a value already
 * decoded, and derives its name, its torrent id, a flat file list and a file tree in one of two
 * layouts. The TorrentInfo constructor decodes the metainfo, hashes the info dictionary's original
 * bytes into the id, and then has Reader read the name first, since the paths are built from it,
 * and the files second. Reader picks a v1, v2 or single-file reading, and each of these fills a
 * FileTree, FileTree2, FiletreeBTv2 or FileTree2BTv2. It then walks that tree with a callback that
 * annotates or replaces each node. Every path component is checked for being empty, "." or "..",
 * and for depth, and every length for being negative or overflowing, before anything is stored.
 */
#include "ostrel/ui/services/torrent_info.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/torrent/bencode.hpp"
#include "ostrel/torrent/torrent_id.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::ui {

namespace {

OSTREL_LOGGER("ostrel.ui.services.torrent_info");

// The engine's own bounds for torrent files (with the decoding bounds of
// BdecodeLimits): whatever it would refuse to load we refuse to read, and a
// hostile file cannot make either of us allocate without limit.
constexpr std::size_t MAX_TORRENT_FILE_SIZE = 10'000'000;

// Trees are walked recursively, so no path may nest deeper than bencoding
// itself is allowed to.
std::size_t max_path_depth()
{
    return static_cast<std::size_t>(BdecodeLimits{}.max_depth);
}

// The message names the offending key; for example wrong_type("length", "an integer") reads
// "Invalid torrent: 'length' is not an integer".
InvalidTorrentError wrong_type(std::string_view key, std::string_view expected)
{
    return InvalidTorrentError(fmt::format("Invalid torrent: '{}' is not {}", key, expected));
}

// A missing key throws KeyError, not InvalidTorrentError, so an absent entry and a badly typed one
// surface as different exceptions.
const Value& require(const Map& map, std::string_view key)
{
    const Value* value = map.find(Value(key));
    if (!value) throw KeyError(std::string(key));
    return *value;
}

const Map& require_map(const Map& map, std::string_view key)
{
    const Value& value = require(map, key);
    if (!value.is_map()) throw wrong_type(key, "a dictionary");
    return value.as_map();
}

const List& require_list(const Map& map, std::string_view key)
{
    const Value& value = require(map, key);
    if (!value.is_list()) throw wrong_type(key, "a list");
    return value.as_list();
}

// `key` only names the entry in the error message; the value itself may come from anywhere, such
// as a list element.
const std::string& string_of(const Value& value, std::string_view key)
{
    if (!value.is_string()) throw wrong_type(key, "a string");
    return value.as_string();
}

// Lengths are summed into folder sizes; a negative or overflowing length
// would make those sums meaningless (or undefined), so such a torrent is
// refused.
std::int64_t require_length(const Map& map)
{
    const Value& value = require(map, "length");
    if (!value.is_int()) throw wrong_type("length", "an integer");
    if (value.as_int() < 0)
        throw InvalidTorrentError(fmt::format("Invalid torrent: negative file length {}", value.as_int()));
    return value.as_int();
}

std::int64_t add_lengths(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    // The builtin returns true when the exact sum does not fit; the wrapped result left in `sum`
    // is then thrown away with the exception.
    if (__builtin_add_overflow(a, b, &sum))
        throw InvalidTorrentError("Invalid torrent: total file length out of range");
    return sum;
}

bool is_meta_version_2(const Map& info)
{
    // Only an integer 2 counts: a missing entry, a string "2" or any other number all read as not
    // v2.
    const Value* version = info.find("meta version");
    return version && version->is_int() && version->as_int() == 2;
}

// A path from a torrent ends up joined onto a download folder; an empty,
// "." or ".." component would point outside the torrent's folder or at the
// folder itself. Such torrents are refused rather than silently renamed, so
// the list shown never differs from the names the torrent carries.
std::vector<std::string_view> split_safe_path(std::string_view path)
{
    // The views point into `path`, so the caller's string must outlive the returned parts.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        // With no slash left, the count npos takes the rest of the string as the last part.
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // For example "a//b" and a trailing "a/" both produce an empty part and throw, which is
        // why the insert functions strip one trailing slash before calling this.
        if (part.empty() || part == "." || part == "..")
            throw InvalidTorrentError(fmt::format("Unsafe file path in torrent: {}", path));
        // The check runs before the push, so a path of exactly max_path_depth() components is
        // accepted and one more throws.
        if (parts.size() == max_path_depth())
            throw InvalidTorrentError(fmt::format("File path nested too deep in torrent: {}", path));
        parts.push_back(part);
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// One tree key standing for one file or folder: a clean path component.
// Backslashes count as separators, as they do in v1 file paths.
void check_node_name(std::string_view name)
{
    // Unlike split_safe_path, this also refuses a backslash, because a tree key must be a single
    // component.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
        throw InvalidTorrentError(fmt::format("Unsafe file name in torrent: {}", name));
}

std::string join_path(const std::string& parent, const std::string& name)
{
    // An empty parent yields the bare name, so top-level paths carry no leading slash.
    return parent.empty() ? name : parent + "/" + name;
}

// Format 1 ------------------------------------------------------------------

void insert_path1(Map& root, std::string_view path)
{
    // Only one trailing slash is removed: "a//" still leaves an empty last part, and
    // split_safe_path refuses it.
    const bool folder = path.ends_with('/');
    if (folder) path.remove_suffix(1);
    const auto parts = split_safe_path(path);
    Map* parent = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const Value key(parts[i]);
        Value* child = parent->find(key);
        // Anything that is not a folder standing where a folder is needed, such as a file of an
        // earlier path, is overwritten by an empty folder.
        if (!child || !child->is_map()) {
            parent->set(key, Map{});
            // The stored folder is looked up again so that `parent` points at the value inside the
            // map.
            child = parent->find(key);
        }
        parent = &child->as_map();
    }
    const Value leaf(parts.back());
    // A file leaf overwrites whatever had that name, a folder and its children included, while a
    // folder leaf keeps an existing folder and its contents.
    if (!folder) {
        parent->set(leaf, List{});
    } else if (const Value* existing = parent->find(leaf); !existing || !existing->is_map()) {
        parent->set(leaf, Map{});
    }
}

void walk1(Value& folder, const std::string& parent_path, const TreeWalkCallback& callback)
{
    // Paths are built with "/" from the root's empty prefix; for example a node "b" inside folder
    // "a" is visited as "a/b".
    for (auto& [key, node] : folder.as_map()) {
        const std::string path = join_path(parent_path, key.as_string());
        const bool was_folder = node.is_map();
        if (auto replacement = callback(path, node)) node = std::move(*replacement);
        // The walk descends only when the node was a folder and still is after the callback, so a
        // folder replaced by a non-map is skipped, and so is a file replaced by a map.
        if (was_folder && node.is_map()) walk1(node, path, callback);
    }
}

// Format 2 ------------------------------------------------------------------

Value new_folder2()
{
    return Map{{"type", "dir"}, {"contents", Map{}}};
}

Value* contents_of(Value& node)
{
    if (!node.is_map()) return nullptr;
    Value* contents = node.as_map().find("contents");
    return contents && contents->is_map() ? contents : nullptr;
}

bool is_folder2(Value& node)
{
    // A format-2 folder needs both a "contents" map and the type "dir"; a node with only one of
    // them counts as a file.
    if (!contents_of(node)) return false;
    const Value* type = node.as_map().find("type");
    return type && type->is_string() && type->as_string() == "dir";
}

void insert_path2(Value& root, std::string_view path)
{
    const bool folder = path.ends_with('/');
    if (folder) path.remove_suffix(1);
    const auto parts = split_safe_path(path);
    Value* parent = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // `parent` is the root or a node that is_folder2 accepted or that new_folder2 made, so
        // contents_of is not null here.
        Map& contents = contents_of(*parent)->as_map();
        const Value key(parts[i]);
        Value* child = contents.find(key);
        // The replacement rules are the same as in insert_path1.
        if (!child || !is_folder2(*child)) {
            contents.set(key, new_folder2());
            child = contents.find(key);
        }
        parent = child;
    }
    Map& contents = contents_of(*parent)->as_map();
    const Value leaf(parts.back());
    if (!folder) {
        contents.set(leaf, Map{{"type", "file"}});
    } else if (Value* existing = contents.find(leaf); !existing || !is_folder2(*existing)) {
        contents.set(leaf, new_folder2());
    }
}

void walk2(Value& folder, const std::string& parent_path, const TreeWalkCallback& callback)
{
    // A folder lacking a "contents" map is not descended into.
    Value* contents = contents_of(folder);
    if (!contents) return;
    for (auto& [key, node] : contents->as_map()) {
        const std::string path = join_path(parent_path, key.as_string());
        const bool was_folder = is_folder2(node);
        if (auto replacement = callback(path, node)) node = std::move(*replacement);
        if (was_folder && is_folder2(node)) walk2(node, path, callback);
    }
}

// BitTorrent v2 file trees ----------------------------------------------------

// In a v2 `file tree` a node holding the empty key is a file, its length
// under that key; any other node is a folder of named nodes.
const Map* v2_file_attributes(const Value& node, std::string_view name)
{
    // A node that is not a map throws, with its own name in the message.
    if (!node.is_map()) throw wrong_type(name, "a dictionary");
    const Value* attributes = node.as_map().find("");
    // Without the attribute entry the node is a folder, and the caller descends into it.
    if (!attributes) return nullptr;
    if (!attributes->is_map()) throw wrong_type(name, "a dictionary");
    return &attributes->as_map();
}

// One counter is shared across the whole recursion, so file indices run 0, 1, 2, … across the tree
// in the order the Map iterates its keys.
struct V2Counter {
    std::int64_t next_index = 0;
};

template <typename MakeFile, typename MakeFolder>
Map build_v2(const Map& folder, std::size_t depth, V2Counter& counter, const MakeFile& make_file,
             const MakeFolder& make_folder)
{
    // Callers start at depth 1; with a limit of D, a tree D folders deep is accepted and the next
    // level throws.
    if (depth > max_path_depth()) throw InvalidTorrentError("Invalid torrent: file tree nested too deep");
    Map contents;
    for (const auto& [key, node] : folder) {
        // Keys are decoded with decode_bytes' default, not with the torrent's `encoding` as v1
        // names are.
        const std::string name = decode_bytes(string_of(key, "file tree"));
        check_node_name(name);
        if (const Map* attributes = v2_file_attributes(node, name)) {
            contents.set(name, make_file(counter.next_index++, require_length(*attributes)));
        } else {
            // v2_file_attributes has already thrown for a non-map, so as_map() cannot fail here.
            contents.set(name, make_folder(build_v2(node.as_map(), depth + 1, counter, make_file, make_folder)));
        }
    }
    return contents;
}

std::int64_t folder2_length(const Map& contents)
{
    std::int64_t total = 0;
    // Each child has a "length": files get it from make_file, and subfolders get it from
    // make_folder before their parent is built, so the sums run bottom-up with overflow checks.
    for (const auto& [name, node] : contents) total = add_lengths(total, node["length"].as_int());
    return total;
}

// Encoding ----------------------------------------------------------------------

std::string bencode_metainfo(const Value& value)
{
    try {
        // Encoding errors are turned into InvalidTorrentError, so callers see a single exception
        // type for a bad torrent.
        return bencode(value);
    } catch (const BencodeError& e) {
        throw InvalidTorrentError(fmt::format("Invalid torrent: {}", e.what()));
    }
}

// v1 piece hashes make a torrent v1 or hybrid, and its id the SHA-1 of the
// info dictionary; only a torrent declaring v2 without them is v2-only.
bool has_v1_data(const Map& info)
{
    // For example a torrent with "meta version" 2 and "pieces" is hybrid and returns true, the
    // same torrent without "pieces" returns false, and one with no version returns true.
    return info.contains("pieces") || !is_meta_version_2(info);
}

struct FileCloser {
    // Closing happens on every way out of read_bounded, a throwing append included.
    int fd;
    ~FileCloser() { ::close(fd); }
};

// The file's bytes, or the reason it cannot be read.
std::optional<std::string> read_bounded(const std::string& filename, std::string& error)
{
    // O_CLOEXEC keeps the descriptor from leaking into processes started later.
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return std::nullopt;
    }
    const FileCloser closer{fd};
    const std::size_t limit = MAX_TORRENT_FILE_SIZE;
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported as an error.
            if (errno == EINTR) continue;
            error = std::generic_category().message(errno);
            return std::nullopt;
        }
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // The check follows each append, so a file of exactly the limit is accepted, one byte more
        // is refused, and at most one buffer beyond the limit is ever held.
        if (bytes.size() > limit) {
            error = fmt::format("larger than {} bytes", limit);
            return std::nullopt;
        }
    }
}

// The `encoding` entry names the encoding of the torrent's byte strings;
// old clients wrote a Windows code page number as `codepage` instead. An
// encoding the platform does not know is ignored: the names are still
// readable as UTF-8 or ISO-8859-1.
std::string text_encoding(const Map& info)
{
    // "encoding" wins over "codepage"; when "encoding" exists but is neither a string nor an
    // integer, "codepage" is not consulted and the result is UTF-8.
    const Value* entry = info.find("encoding");
    if (!entry) entry = info.find("codepage");
    std::string encoding;
    if (entry && entry->is_string()) encoding = entry->as_string();
    // An integer becomes a code page name, for example 1252 becomes "CP1252".
    if (entry && entry->is_int()) encoding = fmt::format("CP{}", entry->as_int());
    if (encoding.empty()) return "UTF-8";
    try {
        // Decoding a single letter only probes whether the encoding is known; an unknown one
        // throws invalid_argument, and any other exception propagates.
        decode_bytes("a", encoding);
    } catch (const std::invalid_argument&) {
        return "UTF-8";
    }
    return encoding;
}

Value file_entry(const std::string& path, std::int64_t size)
{
    // Every file starts marked for download.
    return Map{{"path", path}, {"size", size}, {"download", true}};
}

}  // namespace

// Trees -----------------------------------------------------------------------

FileTree::FileTree(const Map& paths)
{
    // Only the map's keys are used, as paths; the values are ignored, and a key that is not a
    // string throws.
    for (const auto& [path, unused] : paths) insert_path1(tree_.as_map(), string_of(path, "path"));
}

void FileTree::walk(const TreeWalkCallback& callback)
{
    walk1(tree_, "", callback);
}

// Files are plain lists here already: the wire has a single sequence kind,
// so the (index, length, download) triple needs no conversion.
const Value& FileTree::get_tree() const
{
    return tree_;
}

FiletreeBTv2::FiletreeBTv2(const Map& file_tree)
{
    // In this layout files become [index, length] lists and folders become plain maps with no
    // length.
    V2Counter counter;
    tree_ = build_v2(
        file_tree, 1, counter,
        [](std::int64_t index, std::int64_t length) {
            return Value(List{index, length});
        },
        [](Map contents) { return Value(std::move(contents)); });
}

// The root carries neither a length nor a path, only its contents.
FileTree2::FileTree2() : tree_(Map{{"contents", Map{}}, {"type", "dir"}}) {}

FileTree2::FileTree2(const std::vector<std::string>& paths) : FileTree2()
{
    // Paths are inserted in the order given, so a later path can override an earlier one by the
    // insert_path2 rules.
    for (const auto& path : paths) insert_path2(tree_, path);
}

void FileTree2::walk(const TreeWalkCallback& callback)
{
    walk2(tree_, "", callback);
}

FileTree2BTv2::FileTree2BTv2(const Map& file_tree)
{
    V2Counter counter;
    // make_folder runs only after build_v2 has built that folder's contents, so each folder's
    // length is summed from children that already carry theirs.
    tree_.as_map().set(
        "contents", build_v2(
                        file_tree, 1, counter,
                        [](std::int64_t index, std::int64_t length) {
                            return Value(Map{{"type", "file"}, {"index", index}, {"length", length}});
                        },
                        [](Map contents) {
                            const std::int64_t length = folder2_length(contents);
                            return Value(Map{{"type", "dir"}, {"contents", std::move(contents)}, {"length", length}});
                        }));
}

// TorrentInfo -------------------------------------------------------------------

struct TorrentInfo::Reader {
    TorrentInfo& torrent;
    const Map& info;
    int tree_format;
    // Declared after `info`, so this initializer reads an already bound dictionary.
    std::string encoding = text_encoding(info);
    // Every folder's length is a part of this sum, so while it fits no
    // folder sum can overflow either.
    std::int64_t total_length = 0;

    void add_file(const std::string& path, std::int64_t length)
    {
        // The sum is checked before the file is appended, so an overflowing file never reaches
        // files_.
        total_length = add_lengths(total_length, length);
        torrent.files_.push_back(file_entry(path, length));
    }

    void read_name()
    {
        // "name.utf-8" takes precedence and is decoded without the torrent's declared encoding.
        if (const Value* utf8 = info.find("name.utf-8")) {
            torrent.name_ = decode_bytes(string_of(*utf8, "name.utf-8"));
        } else {
            torrent.name_ = decode_bytes(string_of(require(info, "name"), "name"), encoding);
        }
    }

    // A hybrid torrent, with both "files" and meta version 2, reads its v2 tree only when
    // bt_version is 2. A v2 torrent without a "file tree" falls through to read_single and must
    // then carry a "length".
    void read_view(int bt_version)
    {
        const bool has_files = info.contains("files");
        const bool v2 = is_meta_version_2(info);
        if (has_files && v2) {
            bt_version == 2 ? read_v2() : read_v1();
        } else if (has_files) {
            read_v1();
        } else if (v2 && info.contains("file tree")) {
            read_v2();
        } else {
            read_single();
        }
    }

    std::string v1_path(const Map& file) const
    {
        // "path.utf-8" takes precedence over "path" and decides how the joined path is decoded.
        const bool utf8 = file.contains("path.utf-8");
        const std::string_view key = utf8 ? "path.utf-8" : "path";
        std::string joined;
        bool first = true;
        // Components are joined before decoding, so the whole path is decoded in one call.
        for (const Value& part : require_list(file, key)) {
            if (!first) joined += '/';
            joined += string_of(part, key);
            first = false;
        }
        std::string path = utf8 ? decode_bytes(joined) : decode_bytes(joined, encoding);
        // With an empty name the path stays relative to the tree's root.
        if (!torrent.name_.empty()) path = torrent.name_ + "/" + path;
        std::replace(path.begin(), path.end(), '\\', '/');
        // This only validates and its result is discarded; for example an empty path list gives
        // "name/", whose empty last part throws.
        split_safe_path(path);
        return path;
    }

    void read_v1()
    {
        struct Spot {
            std::int64_t index;
            std::int64_t length;
        };
        std::vector<std::string> paths;
        std::unordered_map<std::string, Spot> files_by_path;
        std::unordered_map<std::string, std::int64_t> folder_lengths;
        std::int64_t index = 0;
        for (const Value& entry : require_list(info, "files")) {
            if (!entry.is_map()) throw wrong_type("files", "a list of dictionaries");
            std::string path = v1_path(entry.as_map());
            const std::int64_t length = require_length(entry.as_map());
            add_file(path, length);
            // For a duplicate path the later index replaces the earlier one in this map, while
            // files_ and paths keep both entries.
            files_by_path[path] = {index++, length};
            // For example "t/a/b.txt" of length 5 adds 5 to "t/a" and then to "t". The `slash > 0`
            // test stops before rfind would be called with slash - 1 wrapping around.
            for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = path.rfind('/', slash - 1)) {
                auto& total = folder_lengths[path.substr(0, slash)];
                total = add_lengths(total, length);
            }
            paths.push_back(std::move(path));
        }

        const auto spot_of = [&](const std::string& path) {
            const auto found = files_by_path.find(path);
            // A path that is not found gets index 0 and length 0 rather than throwing.
            return found == files_by_path.end() ? Spot{0, 0} : found->second;
        };
        if (tree_format == 2) {
            FileTree2 tree(paths);
            tree.walk([&](const std::string& path, Value& node) -> std::optional<Value> {
                Map& fields = node.as_map();
                if (is_folder2(node)) {
                    const auto total = folder_lengths.find(path);
                    // Folder paths are joined with "/" just as the keys of folder_lengths are, so
                    // the lookup matches; a folder that is not found gets length 0.
                    fields.set("length", total == folder_lengths.end() ? 0 : total->second);
                } else {
                    const Spot spot = spot_of(path);
                    fields.set("path", path);
                    fields.set("index", spot.index);
                    fields.set("length", spot.length);
                }
                fields.set("download", true);
                return std::nullopt;
            });
            torrent.files_tree_ = tree.get_tree();
        } else {
            // Duplicate paths collapse into one key here, so the format-1 tree holds each path
            // once.
            Map keyed;
            for (const auto& path : paths) keyed.set(path, Value());
            FileTree tree(keyed);
            tree.walk([&](const std::string& path, Value& node) -> std::optional<Value> {
                // Folders stay plain maps; each file becomes [index, length, true].
                if (node.is_map()) return std::nullopt;
                const Spot spot = spot_of(path);
                return List{spot.index, spot.length, true};
            });
            torrent.files_tree_ = tree.get_tree();
        }
    }

    // A torrent of one file has a file tree of that one file under the
    // torrent's name; everything else is laid out in a folder of that name.
    // A lone folder named like the torrent still gets its own top folder,
    // as the engine places it on disk.
    Map v2_source() const
    {
        const Map& tree = require_map(info, "file tree");
        // For example a tree whose only key equals the name and holds a file is used as it is; any
        // other tree, a lone folder of that name included, is wrapped under the name.
        if (tree.size() == 1) {
            const auto& [key, node] = *tree.begin();
            if (key.is_string() && decode_bytes(key.as_string()) == torrent.name_ && node.is_map() &&
                node.as_map().contains(""))
                return tree;
        }
        // The name becomes a tree key here, so it must be a single clean component.
        check_node_name(torrent.name_);
        return Map{{torrent.name_, tree}};
    }

    void read_v2()
    {
        const Map source = v2_source();
        if (tree_format == 2) {
            FileTree2BTv2 tree(source);
            tree.walk([&](const std::string& path, Value& node) -> std::optional<Value> {
                Map& fields = node.as_map();
                if (!is_folder2(node)) {
                    fields.set("path", path);
                    // Files are recorded during the walk, so files_ follows the tree's iteration
                    // order and the total is checked for overflow.
                    add_file(path, fields.at("length").as_int());
                }
                fields.set("download", true);
                return std::nullopt;
            });
            torrent.files_tree_ = tree.get_tree();
        } else {
            FiletreeBTv2 tree(source);
            tree.walk([&](const std::string& path, Value& node) -> std::optional<Value> {
                if (node.is_map()) return std::nullopt;
                // Index and length are copied out before the node is replaced.
                const Value index = node.at(0);
                const Value length = node.at(1);
                add_file(path, length.as_int());
                return List{index, length, true};
            });
            torrent.files_tree_ = tree.get_tree();
        }
    }

    void read_single()
    {
        // The name alone becomes the single file's path, so it must be a clean component.
        check_node_name(torrent.name_);
        const std::int64_t length = require_length(info);
        add_file(torrent.name_, length);
        if (tree_format == 2) {
            torrent.files_tree_ = Map{
                {"contents",
                 Map{{torrent.name_, Map{{"type", "file"}, {"index", 0}, {"length", length}, {"download", true}}}}}};
        } else {
            // The single file always has index 0.
            torrent.files_tree_ = Map{{torrent.name_, List{0, length, true}}};
        }
    }
};

namespace {

struct Decoded {
    Value metainfo;
    // The info dictionary exactly as the file holds it: the engine hashes
    // these bytes, so re-encoding (which sorts keys) could disagree with it.
    std::string info_bencoded;
};

Decoded decode_metainfo(std::string_view bytes, std::string& error)
{
    Decoded decoded;
    try {
        decoded.metainfo = bdecode(bytes);
    } catch (const BencodeError& e) {
        error = e.what();
        // An empty Decoded is returned; callers tell failure apart by the non-empty `error`.
        return {};
    }
    // The raw bytes are kept only when the entry is a dictionary; otherwise they stay empty and
    // the constructor re-encodes the decoded info.
    if (const auto info = bencoded_entry(bytes, "info"); info && info->starts_with('d')) decoded.info_bencoded = *info;
    return decoded;
}

}  // namespace

Value bdecode_value(std::string_view bytes)
{
    std::string error;
    Decoded decoded = decode_metainfo(bytes, error);
    // Only the decoded value is returned; the raw info bytes are dropped.
    if (!error.empty()) throw InvalidTorrentError(error);
    return std::move(decoded.metainfo);
}

TorrentInfo::TorrentInfo(const std::string& filename, int tree_format, Value metainfo, int bt_version)
{
    std::string info_bencoded;
    // A metainfo value passed in takes precedence over the filename, and with neither the
    // constructor throws.
    if (!metainfo.is_none()) {
        metainfo_ = std::move(metainfo);
    } else if (!filename.empty()) {
        logger().debug("Attempting to open {}.", filename);
        std::string error;
        auto bytes = read_bounded(filename, error);
        if (!bytes) {
            const std::string message = fmt::format("Unable to open {}: {}", filename, error);
            logger().warning("{}", message);
            throw InvalidTorrentError(message);
        }
        Decoded decoded = decode_metainfo(*bytes, error);
        if (!error.empty()) {
            const std::string message = fmt::format("Failed to decode {}: {}", filename, error);
            logger().warning("{}", message);
            throw InvalidTorrentError(message);
        }
        metainfo_ = std::move(decoded.metainfo);
        info_bencoded = std::move(decoded.info_bencoded);
        // The file's original bytes are kept, so filedata() returns them unchanged rather than
        // re-encoding.
        filedata_ = std::move(*bytes);
    } else {
        logger().warning("Requires valid arguments.");
        throw InvalidTorrentError("Requires valid arguments.");
    }

    if (!metainfo_.is_map()) throw wrong_type("metainfo", "a dictionary");
    const Map& info = require_map(metainfo_.as_map(), "info");
    // Re-encoding happens only when the metainfo came in as a value or the raw info bytes were not
    // found.
    if (info_bencoded.empty()) info_bencoded = bencode_metainfo(Value(info));
    info_hash_ = torrent_id_from_info(info_bencoded, has_v1_data(info));

    // The name is read first because v1_path, v2_source and read_single all build on name_.
    Reader reader{*this, info, tree_format};
    reader.read_name();
    reader.read_view(bt_version);
}

std::optional<TorrentInfo> TorrentInfo::from_metadata(const Value& info, const Value& trackers)
{
    // Info that is not a map yields no result, while malformed trackers throw.
    if (!info.is_map()) return std::nullopt;
    Map metainfo{{"info", info}};
    if (!trackers.is_none()) {
        if (!trackers.is_list()) throw InvalidTorrentError("Invalid trackers: not a list of tiers");
        std::optional<std::string> first_url;
        for (const Value& tier : trackers.as_list()) {
            if (!tier.is_list()) throw InvalidTorrentError("Invalid trackers: not a list of tiers");
            for (const Value& url : tier.as_list()) {
                if (!url.is_string()) throw InvalidTorrentError("Invalid trackers: a URL is not text");
                // The first URL of the first tier that has one becomes "announce"; when every tier
                // is empty neither "announce" nor "announce-list" is set.
                if (!first_url) first_url = url.as_string();
            }
        }
        if (first_url) {
            metainfo.set("announce", *first_url);
            metainfo.set("announce-list", trackers);
        }
    }
    // Metadata-built torrents always use the format-1 tree and the constructor's default
    // bt_version.
    return TorrentInfo("", 1, Value(std::move(metainfo)));
}

const std::string& TorrentInfo::filedata() const
{
    // Computed on first use only when no file bytes were kept, and then cached for later calls.
    if (!filedata_) filedata_ = bencode_metainfo(metainfo_);
    return *filedata_;
}

Map TorrentInfo::as_dict(const std::vector<std::string>& keys) const
{
    using Getter = Value (*)(const TorrentInfo&);
    static constexpr std::array<std::pair<std::string_view, Getter>, 6> FIELDS{{
        {"name", [](const TorrentInfo& t) { return Value(t.name()); }},
        {"info_hash", [](const TorrentInfo& t) { return Value(t.info_hash()); }},
        {"files", [](const TorrentInfo& t) { return Value(t.files()); }},
        {"files_tree", [](const TorrentInfo& t) { return t.files_tree(); }},
        {"metainfo", [](const TorrentInfo& t) { return t.metainfo(); }},
        {"filedata", [](const TorrentInfo& t) { return Value(t.filedata()); }},
    }};
    Map fields;
    for (const auto& key : keys) {
        // An unknown key throws KeyError; a key repeated in `keys` is set twice with the same
        // value.
        const auto field = std::find_if(FIELDS.begin(), FIELDS.end(), [&](const auto& f) { return f.first == key; });
        if (field == FIELDS.end()) throw KeyError(key);
        fields.set(key, field->second(*this));
    }
    return fields;
}

}  // namespace ostrel::ui
