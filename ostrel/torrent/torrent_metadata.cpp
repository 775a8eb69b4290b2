#include "ostrel/torrent/torrent_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <system_error>

#include "ostrel/torrent/content_walk.hpp"
#include "ostrel/torrent/piece_hasher.hpp"

namespace ostrel {

namespace fs = std::filesystem;
using lt::entry;

namespace {

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MIN_AUTO_PIECE = 16 * KIB;
constexpr std::int64_t MAX_AUTO_PIECE = 8192 * KIB;
constexpr std::int64_t AUTO_PIECE_COUNT = 1024;
constexpr std::string_view PAD_NAME = "_____padding_file_";

std::int64_t ceil_div(std::int64_t a, std::int64_t b)
{
    return (a + b - 1) / b;
}

std::int64_t automatic_piece_length(std::int64_t total)
{
    std::int64_t length = MIN_AUTO_PIECE;
    while (ceil_div(total, length) > AUTO_PIECE_COUNT && length < MAX_AUTO_PIECE) length *= 2;
    return length;
}

std::vector<std::string> parent_of(const ContentFile& file)
{
    return {file.components.begin(), file.components.end() - 1};
}

entry text_list(const std::vector<std::string>& texts)
{
    entry::list_type list;
    for (const auto& text : texts) list.emplace_back(text);
    return list;
}

// One `files` entry per file and, with pads, the pads that start every file
// but the first of a folder on a piece boundary. Sets each input's pad.
entry files_with_pads(const std::vector<ContentFile>& files, std::vector<HashInput>& inputs, std::int64_t piece_length,
                      bool pads)
{
    entry::list_type list;
    std::int64_t offset = 0;
    int pad_number = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        entry item(entry::dictionary_t);
        item["length"] = entry::integer_type(files[i].length);
        item["path"] = text_list(files[i].components);
        list.push_back(std::move(item));
        offset += files[i].length;
        const bool last_of_folder = i + 1 == files.size() || parent_of(files[i + 1]) != parent_of(files[i]);
        if (!pads || last_of_folder || offset % piece_length == 0) continue;
        const std::int64_t pad = piece_length - offset % piece_length;
        auto path = parent_of(files[i]);
        path.push_back(fmt::format("{}{}", PAD_NAME, pad_number++));
        entry pad_item(entry::dictionary_t);
        pad_item["length"] = entry::integer_type(pad);
        pad_item["path"] = text_list(path);
        pad_item["attr"] = std::string("p");
        list.push_back(std::move(pad_item));
        inputs[i].pad_after = pad;
        offset += pad;
    }
    return list;
}

void write_file(const fs::path& target, const std::string& content)
{
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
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
    const std::int64_t piece_length = piece_size_ > 0 ? piece_size_ * KIB : automatic_piece_length(total);

    HashRequest request{.files = {}, .piece_length = piece_length, .v1 = true, .v2 = false};
    for (const auto& file : files) request.files.push_back({file.source, file.length, 0});
    entry info(entry::dictionary_t);
    info["piece length"] = entry::integer_type(piece_length);
    info["name"] = content_name(data_path_);
    if (private_) info["private"] = entry::integer_type(1);
    if (is_folder)
        info["files"] = files_with_pads(files, request.files, piece_length, pad_files_);
    else
        info["length"] = entry::integer_type(total);

    std::int64_t padded_total = 0;
    for (const auto& input : request.files) padded_total += input.length + input.pad_after;
    const std::int64_t piece_count = ceil_div(padded_total, piece_length);
    std::int64_t reported = 0;
    if (is_folder && progress) progress(0, piece_count);
    info["pieces"] = hash_content(request, [&](std::int64_t, std::int64_t pieces_done) {
                         while (progress && reported < pieces_done) progress(++reported, piece_count);
                     }).pieces;

    entry metainfo(entry::dictionary_t);
    metainfo["info"] = std::move(info);
    if (!comment_.empty()) metainfo["comment"] = comment_;
    // Unlike make_meta_file_content, one tracker is also listed as a tier,
    // and no tracker still writes an (empty) announce URL.
    if (!trackers_.empty() && !trackers_.front().empty()) {
        metainfo["announce"] = trackers_.front().front();
        entry::list_type tiers;
        for (const auto& tier : trackers_) tiers.push_back(text_list(tier));
        metainfo["announce-list"] = std::move(tiers);
    } else {
        metainfo["announce"] = std::string();
    }
    std::vector<std::string> url_list;
    std::vector<std::string> http_seeds;
    for (const auto& url : webseeds_) (url.ends_with(".php") ? http_seeds : url_list).push_back(url);
    if (!url_list.empty()) metainfo["url-list"] = text_list(url_list);
    if (!http_seeds.empty()) metainfo["httpseeds"] = text_list(http_seeds);

    std::string out;
    lt::bencode(std::back_inserter(out), metainfo);
    write_file(target, out);
}

}  // namespace ostrel
