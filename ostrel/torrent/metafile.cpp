/*
 * Builds a bencoded torrent metainfo file for a file or a folder, in the v1, v2 or hybrid format.
 * make_meta_file_content checks the piece length, gathers the files in hashing order through
 * find_content, and passes them with their hybrid padding to hash_content. ProgressReports turns
 * the hasher's byte counts into reports roughly one piece length apart. The top-level dictionary
 * is then assembled around the info dictionary (the v1 file list and piece hashes, the v2 file
 * tree) together with the v2 piece layers. make_meta_file writes the v1 format to the given target
 * or next to the content.
 */
#include "ostrel/torrent/metafile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/torrent/bencode.hpp"
#include "ostrel/torrent/content_walk.hpp"
#include "ostrel/torrent/piece_hasher.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<std::string_view, TorrentFormat>, 3> FORMAT_NAMES = {{
    {"v1", TorrentFormat::v1},
    {"v2", TorrentFormat::v2},
    {"hybrid", TorrentFormat::hybrid},
}};

void check_piece_length(std::int64_t piece_length, TorrentFormat format)
{
    // A length of 0 would never finish a piece, whatever the format.
    if (piece_length <= 0)
        throw std::invalid_argument(
            fmt::format("Piece length must be a positive number of bytes, not {}", piece_length));
    // Example: 49152 fails the single-bit test and is refused for any format carrying v2 data,
    // while v1 alone accepts it.
    if (has_v2_data(format) &&
        (!std::has_single_bit(static_cast<std::uint64_t>(piece_length)) || piece_length < V2_BLOCK_LENGTH))
        throw std::invalid_argument("Bittorrent v2 piece size must be a power of 2; and bigger than 16 KiB");
}

struct Content {
    std::string name;
    bool is_folder = false;
    std::vector<ContentFile> files;  // in hashing order
    std::int64_t total = 0;
};

Content find_content(const fs::path& path, TorrentFormat format, std::string_view folder_name)
{
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A missing path gives a not-found status; ec carries the reason when status failed, otherwise
    // a no-such-file code is made up.
    if (!fs::exists(status))
        throw fs::filesystem_error("No such file or directory", path,
                                   ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    Content content;
    content.name = content_name(path);
    if (fs::is_regular_file(status)) {
        // A single file is its own only component, named by content_name; folder_name is not used
        // for it.
        content.files.push_back({{content.name}, path, static_cast<std::int64_t>(fs::file_size(path))});
    } else if (fs::is_directory(status)) {
        content.is_folder = true;
        if (!folder_name.empty()) content.name = folder_name;
        content.files = walk_content_stack(path);
        if (content.files.empty())
            throw std::invalid_argument(
                fmt::format("The folder holds no files to put in a torrent: {}", path.string()));
        // v2 lays files out in a fixed order, so that the same content gives
        // the same torrent wherever it is made.
        if (has_v2_data(format)) std::ranges::sort(content.files, {}, &ContentFile::components);
    } else {
        throw std::invalid_argument(fmt::format("Neither a file nor a folder: {}", path.string()));
    }
    // The total counts file bytes only, never padding, and is the denominator of every progress
    // report.
    for (const auto& file : content.files) content.total += file.length;
    return content;
}

// The v1 zero bytes that align the next file to a piece: hybrid folders
// only, after every file that ends inside a piece, the last one included.
std::int64_t pad_after(const Content& content, const ContentFile& file, std::int64_t piece_length, TorrentFormat format)
{
    // This is zero for single-file content and for a folder holding one file, even in hybrid.
    if (format != TorrentFormat::hybrid || content.files.size() < 2) return 0;
    // Example: piece 16384, file 10000 gives 6384; a file of 32768 gives (16384 - 0) % 16384 = 0.
    return (piece_length - file.length % piece_length) % piece_length;
}

// Turns the hasher's prefixes into the reports the caller sees: the data is
// read in portions of at most a piece length, never across the end of a
// file, and a report is due whenever a piece length has been read since the
// last one.
class ProgressReports {
public:
    // mark_ starts at one piece length, so no report comes before that much has been read.
    ProgressReports(const Content& content, std::int64_t piece_length, const MetafileProgress& progress)
        : content_(content), piece_length_(piece_length), progress_(progress), mark_(piece_length)
    {
    }

    void advance(std::int64_t bytes_done)
    {
        // Without a callback nothing is tracked at all, and finish reports nothing either.
        if (!progress_) return;
        while (file_ < content_.files.size()) {
            const std::int64_t length = content_.files[file_].length;
            // A zero-length file is stepped over here without a portion, which keeps the loop from
            // stalling.
            if (offset_ >= length) {
                ++file_;
                offset_ = 0;
                continue;
            }
            const std::int64_t portion = std::min(piece_length_, length - offset_);
            // A portion counts only once bytes_done covers it whole. Example: piece 16384, files
            // 10000 and 30000 give portions 10000, 16384 and 13616; bytes_done 26384 reports
            // (26384, 40000) and moves the mark to 42768, so the last portion adds no report and
            // finish sends (40000, 40000).
            if (read_ + portion > bytes_done) return;
            read_ += portion;
            offset_ += portion;
            if (read_ >= mark_) {
                progress_(read_, content_.total);
                mark_ = read_ + piece_length_;
            }
        }
    }

    void finish()
    {
        advance(content_.total);
        if (progress_) progress_(content_.total, content_.total);
    }

private:
    const Content& content_;
    const std::int64_t piece_length_;
    // This refers to the caller's callback, so the options must outlive the reports, as they do
    // within make_meta_file_content.
    const MetafileProgress& progress_;
    std::size_t file_ = 0;
    std::int64_t offset_ = 0;
    std::int64_t read_ = 0;
    std::int64_t mark_;
};

// Every dictionary below is bencoded with its keys sorted, whatever the
// order they are set in here.

List v1_files(const Content& content, std::int64_t piece_length, TorrentFormat format, const std::string& content_type)
{
    List files;
    for (const auto& file : content.files) {
        Map item{{"length", file.length}, {"path", text_list(file.components)}};
        if (!content_type.empty()) item.set("content_type", content_type);
        files.emplace_back(std::move(item));
        if (const std::int64_t pad = pad_after(content, file, piece_length, format); pad > 0)
            files.emplace_back(Map{{"length", pad}, {"attr", "p"}, {"path", text_list({".pad", std::to_string(pad)})}});
    }
    return files;
}

Map file_tree(const Content& content, const ContentHashes& hashes)
{
    Value tree = Map{};
    for (std::size_t i = 0; i < content.files.size(); ++i) {
        Value* node = &tree;
        for (const auto& component : content.files[i].components) {
            // Files sharing folders reuse the same nested maps, since an entry is made only when
            // the looked-up child is none.
            Value& child = (*node)[component];
            if (child.is_none()) child = Map{};
            node = &child;
        }
        // The leaf goes under the empty key inside the file's own node; its pieces root is added
        // only when the hasher produced one.
        Map leaf{{"length", content.files[i].length}};
        if (const auto& root = hashes.files[i].pieces_root)
            leaf.set("pieces root", std::string(root->begin(), root->end()));
        (*node)[""] = std::move(leaf);
    }
    return std::move(tree.as_map());
}

Map piece_layers(const ContentHashes& hashes)
{
    Map layers;
    // Files whose piece layer is empty are skipped; each entry is keyed by the raw bytes of the
    // file's pieces root.
    for (const auto& file : hashes.files)
        if (!file.piece_layer.empty())
            layers.set(std::string(file.pieces_root->begin(), file.pieces_root->end()), file.piece_layer);
    return layers;
}

Map info_dictionary(const Content& content, const ContentHashes& hashes, std::int64_t piece_length,
                    TorrentFormat format, const MetafileOptions& options)
{
    Map info{{"piece length", piece_length}, {"name", content.name}};
    if (options.is_private) info.set("private", 1);
    // v1 data describes a folder with a "files" list and a single file with one "length".
    if (has_v1_data(format)) {
        info.set("pieces", hashes.pieces);
        if (content.is_folder)
            info.set("files", v1_files(content, piece_length, format, options.content_type));
        else
            info.set("length", content.total);
    }
    if (has_v2_data(format)) {
        info.set("meta version", 2);
        info.set("file tree", file_tree(content, hashes));
    }
    return info;
}

void add_web_seeds(Map& metainfo, const std::vector<std::string>& webseeds)
{
    // Seeds ending in ".php" speak the BEP 17 HTTP seeding protocol; the
    // others are plain web servers (BEP 19).
    std::vector<std::string> url_list;
    std::vector<std::string> http_seeds;
    for (const auto& url : webseeds) (url.ends_with(".php") ? http_seeds : url_list).push_back(url);
    if (!url_list.empty()) metainfo.set("url-list", text_list(url_list));
    if (!http_seeds.empty()) metainfo.set("httpseeds", text_list(http_seeds));
}

void add_trackers(Map& metainfo, std::string_view tracker, const std::vector<std::vector<std::string>>& tiers)
{
    if (!tracker.empty()) metainfo.set("announce", strip_blanks(tracker));
    // The list is written only when there are several trackers. Example: [[a]] writes none, while
    // [[a],[b]] or [[a,b]] write one. "announce" comes from tracker alone.
    if (tiers.size() > 1 || (tiers.size() == 1 && tiers.front().size() > 1)) {
        List list;
        for (const auto& tier : tiers) list.emplace_back(text_list(tier));
        metainfo.set("announce-list", std::move(list));
    }
}

void add_text(Map& metainfo, const char* key, const std::string& text)
{
    if (!text.empty()) metainfo.set(key, text);
}

}  // namespace

TorrentFormat torrent_format_from_text(std::string_view text)
{
    const std::string lower = ascii_lower(text);
    // The match ignores ASCII case, so "Hybrid" and "HYBRID" both give hybrid.
    for (const auto& [name, format] : FORMAT_NAMES)
        if (name == lower) return format;
    throw std::invalid_argument(fmt::format("'{}' is not a valid TorrentFormat", text));
}

std::string_view torrent_format_text(TorrentFormat format)
{
    for (const auto& [name, value] : FORMAT_NAMES)
        if (value == format) return name;
    throw std::invalid_argument("unknown torrent format");
}

std::string make_meta_file_content(const fs::path& path, std::string_view tracker, std::int64_t piece_length,
                                   const MetafileOptions& options, TorrentFormat format)
{
    check_piece_length(piece_length, format);
    const Content content = find_content(path, format, options.name);

    HashRequest request{
        .files = {}, .piece_length = piece_length, .v1 = has_v1_data(format), .v2 = has_v2_data(format)};
    for (const auto& file : content.files)
        request.files.push_back({file.source, file.length, pad_after(content, file, piece_length, format)});
    ProgressReports reports(content, piece_length, options.progress);
    // Reports happen during hashing, and finish then sends the closing one even when the last
    // portions reached no mark.
    const ContentHashes hashes =
        hash_content(request, [&](std::int64_t bytes_done, std::int64_t) { reports.advance(bytes_done); });
    reports.finish();

    // The creation date is in seconds since the epoch, as std::time returns it.
    Map metainfo{{"creation date", static_cast<std::int64_t>(std::time(nullptr))}};
    add_trackers(metainfo, tracker, options.trackers);
    metainfo.set("info", info_dictionary(content, hashes, piece_length, format, options));
    if (has_v2_data(format)) metainfo.set("piece layers", piece_layers(hashes));
    add_text(metainfo, "comment", options.comment);
    add_text(metainfo, "created by", options.created_by);
    add_web_seeds(metainfo, options.webseeds);
    metainfo.set("encoding", "UTF-8");
    add_text(metainfo, "title", options.title);
    add_text(metainfo, "safe", options.safe);
    // The keys come out in byte order whatever order they were set in here.
    return bencode(Value(std::move(metainfo)));
}

void make_meta_file(const fs::path& path, std::string_view tracker, std::int64_t piece_length,
                    const MetafileOptions& options, const std::optional<fs::path>& target)
{
    // The format is fixed to v1 here; v2 and hybrid are reached only through
    // make_meta_file_content.
    const std::string content = make_meta_file_content(path, tracker, piece_length, options, TorrentFormat::v1);
    const fs::path out_path = target.value_or(default_meta_file_path(path));
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // The stream state is checked after close, so a failed open, write or flush all land here;
    // errno may not belong to this failure, and EIO stands in when it is zero.
    if (!out)
        throw fs::filesystem_error("Unable to write the torrent file", out_path,
                                   std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

fs::path default_meta_file_path(const fs::path& content)
{
    std::string text = content.string();
    while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
    return text + ".torrent";
}

}  // namespace ostrel
