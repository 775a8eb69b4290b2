/*
 * Builds a version-one torrent metainfo file from a file or folder and writes it to disk. save
 * lists the content, picks a piece length (fixed or from the total size), and builds the info
 * dictionary, with pad entries when asked. It hashes the content through hash_content, forwarding
 * progress piece by piece, then adds trackers, web seeds and the comment and writes the bencoded
 * result. The setters check their input up front, so save only has to check the data path.
 */
#include "ostrel/torrent/torrent_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "ostrel/torrent/bencode.hpp"
#include "ostrel/torrent/content_walk.hpp"
#include "ostrel/torrent/piece_hasher.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MIN_AUTO_PIECE = 16 * KIB;
constexpr std::int64_t MAX_AUTO_PIECE = 8192 * KIB;
constexpr std::int64_t AUTO_PIECE_COUNT = 1024;
constexpr std::string_view PAD_NAME = "_____padding_file_";

// Doubles from 16 KiB until the content fits in at most 1024 pieces or 8 MiB is reached. For 100
// MiB: 6400 pieces at 16 KiB, 3200 at 32, 1600 at 64, 800 at 128, so 128 KiB. Empty content stays
// at 16 KiB. Content over 8 GiB gets 8 MiB pieces and more than 1024 of them.
std::int64_t automatic_piece_length(std::int64_t total)
{
    std::int64_t length = MIN_AUTO_PIECE;
    while (ceil_div(total, length) > AUTO_PIECE_COUNT && length < MAX_AUTO_PIECE) length *= 2;
    return length;
}

std::vector<std::string> parent_of(const ContentFile& file)
{
    // Requires at least one path component, since it drops the last one (the file name).
    return {file.components.begin(), file.components.end() - 1};
}

// One `files` entry per file and, with pads, the pads that start every file
// but the first of a folder on a piece boundary. Sets each input's pad.
List files_with_pads(const std::vector<ContentFile>& files, std::vector<HashInput>& inputs, std::int64_t piece_length,
                     bool pads)
{
    List list;
    std::int64_t offset = 0;
    int pad_number = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        list.emplace_back(Map{{"length", files[i].length}, {"path", text_list(files[i].components)}});
        offset += files[i].length;
        // Only adjacent files are compared: a file is last of its folder when the next file's
        // parent path differs, or when it is the last file of all.
        const bool last_of_folder = i + 1 == files.size() || parent_of(files[i + 1]) != parent_of(files[i]);
        // No pad after a folder's last file, or when the running offset already sits on a
        // boundary.
        if (!pads || last_of_folder || offset % piece_length == 0) continue;
        // With 16384-byte pieces and a first file of 10000 bytes, the pad is 6384, bringing the
        // offset to 16384.
        const std::int64_t pad = piece_length - offset % piece_length;
        auto path = parent_of(files[i]);
        // Pad numbers keep counting across folders, so each pad name in the torrent is distinct.
        path.push_back(fmt::format("{}{}", PAD_NAME, pad_number++));
        list.emplace_back(Map{{"length", pad}, {"path", text_list(path)}, {"attr", "p"}});
        // Tells the hasher to add this many bytes after file i, so the piece hashes match the
        // listed layout.
        inputs[i].pad_after = pad;
        offset += pad;
    }
    return list;
}

void write_file(const fs::path& target, const std::string& content)
{
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing first flushes the buffer, so a failed write shows in the stream state checked next.
    out.close();
    if (!out)
        throw fs::filesystem_error("Unable to write the torrent file", target,
                                   std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

}  // namespace

void TorrentMetadata::set_data_path(const fs::path& path)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) throw InvalidPath(fmt::format("No such file or directory: {}", path.string()));
    data_path_ = path;
}

void TorrentMetadata::set_piece_size(std::int64_t kib)
{
    // 0 (automatic), 16 and 32 pass; 24 or -16 throw. The value is kept in KiB.
    if (kib < 0 || kib % 16 != 0) throw InvalidPieceSize("Piece size must be a multiple of 16 KiB");
    piece_size_ = kib;
}

void TorrentMetadata::save(const fs::path& target, const Progress& progress) const
{
    if (data_path_.empty()) throw InvalidPath("Need to set a data_path!");
    const bool is_folder = fs::is_directory(data_path_);
    std::vector<ContentFile> files;
    if (is_folder) {
        files = walk_content_top_down(data_path_);
        if (files.empty())
            throw InvalidPath(fmt::format("The folder holds no files to put in a torrent: {}", data_path_.string()));
    } else {
        files.push_back({{content_name(data_path_)}, data_path_, static_cast<std::int64_t>(fs::file_size(data_path_))});
    }
    std::int64_t total = 0;
    for (const auto& file : files) total += file.length;
    // A set size is stored in KiB and turned into bytes here; otherwise it is chosen from the
    // unpadded total.
    const std::int64_t piece_length = piece_size_ > 0 ? piece_size_ * KIB : automatic_piece_length(total);

    // Every input starts with pad_after 0; only files_with_pads changes it.
    HashRequest request{.files = {}, .piece_length = piece_length, .v1 = true, .v2 = false};
    for (const auto& file : files) request.files.push_back({file.source, file.length, 0});
    // Bencoding sorts the keys of every dictionary, whatever the order they
    // are set in here.
    Map info{{"piece length", piece_length}, {"name", content_name(data_path_)}};
    if (private_) info.set("private", 1);
    if (is_folder)
        info.set("files", files_with_pads(files, request.files, piece_length, pad_files_));
    else
        info.set("length", total);

    std::int64_t padded_total = 0;
    // Pads count toward the piece total, so progress totals match the hashed layout.
    for (const auto& input : request.files) padded_total += input.length + input.pad_after;
    const std::int64_t piece_count = ceil_div(padded_total, piece_length);
    std::int64_t reported = 0;
    // Only folders get the opening (0, total) report.
    if (is_folder && progress) progress(0, piece_count);
    info.set("pieces", hash_content(request, [&](std::int64_t, std::int64_t pieces_done) {
                           while (progress && reported < pieces_done) progress(++reported, piece_count);
                       }).pieces);

    Map metainfo{{"info", std::move(info)}};
    if (!comment_.empty()) metainfo.set("comment", comment_);
    // Unlike make_meta_file_content, one tracker is also listed as a tier,
    // and no tracker still writes an (empty) announce URL.
    if (!trackers_.empty() && !trackers_.front().empty()) {
        metainfo.set("announce", trackers_.front().front());
        List tiers;
        for (const auto& tier : trackers_) tiers.emplace_back(text_list(tier));
        metainfo.set("announce-list", std::move(tiers));
    } else {
        metainfo.set("announce", "");
    }
    std::vector<std::string> url_list;
    std::vector<std::string> http_seeds;
    // URLs ending in ".php" go to "httpseeds", all others to "url-list".
    for (const auto& url : webseeds_) (url.ends_with(".php") ? http_seeds : url_list).push_back(url);
    if (!url_list.empty()) metainfo.set("url-list", text_list(url_list));
    if (!http_seeds.empty()) metainfo.set("httpseeds", text_list(http_seeds));
    write_file(target, bencode(Value(std::move(metainfo))));
}

}  // namespace ostrel
