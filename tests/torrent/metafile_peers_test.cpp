// Created torrents checked against independent makers (libtorrent's own
// creator, mktorrent) and against their data in a real libtorrent session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <stdexcept>

#include "ostrel/platform/utf8_locale.hpp"
#include "ostrel/torrent/metafile.hpp"
#include "tests/support/torrent_file_fixtures.hpp"

namespace ostrel {
namespace {

using namespace ostrel::test;

// The engine reads and hashes the files here, some named with non-ASCII
// letters, as the daemon's does: in a process set up as the programs set
// theirs up, whatever locale the tests were started in (ctest runs these
// suites once more with no locale variable set).
const bool UTF8_CTYPE = use_utf8_ctype();

constexpr std::int64_t BLOCK = 16 * KIB;

struct MadeByLibtorrent {
    std::string info;
    std::string layers;
};

std::string bencoded(const lt::entry& e)
{
    std::string out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

MadeByLibtorrent generate(lt::file_storage& files, const fs::path& save_path, std::int64_t piece_length,
                          lt::create_flags_t flags, bool is_private)
{
    lt::create_torrent creator(files, static_cast<int>(piece_length), flags | lt::create_torrent::no_attributes);
    creator.set_priv(is_private);
    lt::set_piece_hashes(creator, save_path.string());
    const lt::entry e = creator.generate();
    const lt::entry* layers = e.find_key("piece layers");
    return {bencoded(e["info"]), layers ? bencoded(*layers) : "de"};
}

// libtorrent's creator walking the content itself (v2 and hybrid sort files,
// so its walk order does not matter).
MadeByLibtorrent made_by_libtorrent(const fs::path& content, std::int64_t piece_length, lt::create_flags_t flags,
                                    bool is_private)
{
    lt::file_storage files;
    lt::add_files(files, content.string(), lt::create_torrent::no_attributes);
    return generate(files, content.parent_path(), piece_length, flags, is_private);
}

// libtorrent's v1 creator given the files in the order of our torrent.
MadeByLibtorrent made_by_libtorrent_v1(const Metainfo& ours, const fs::path& save_path, bool is_private)
{
    lt::file_storage files;
    const std::string name(ours.info().dict_find_string_value("name"));
    if (ours.info().dict_find_list("files"))
        for (const auto& entry : files_of(ours)) files.add_file(name + "/" + entry.path, entry.length);
    else
        files.add_file(name, ours.info().dict_find_int_value("length"));
    return generate(files, save_path, ours.info().dict_find_int_value("piece length"), lt::create_torrent::v1_only,
                    is_private);
}

std::string print(const std::string& bencoded_bytes)
{
    lt::error_code ec;
    const auto node = lt::bdecode(bencoded_bytes, ec);
    return ec ? "(not bencoded)" : lt::print_entry(node, false, 2);
}

// Content shapes that exercise the tree rules: leaves rounded up for files
// of one piece, padded piece counts, empty files, nested folders.
struct ContentCase {
    const char* label;
    std::int64_t piece_length;
    std::vector<std::pair<const char*, std::int64_t>> files;  // one entry without "/": a single file
    bool is_private = false;
};

const std::vector<ContentCase>& content_cases()
{
    static const std::vector<ContentCase> cases = {
        {"one byte", 16 * KIB, {{"one.bin", 1}}},
        {"exactly one piece", 32 * KIB, {{"one.bin", 32 * KIB}}},
        {"one piece and a byte", 32 * KIB, {{"one.bin", 32 * KIB + 1}}},
        {"three blocks and a bit in a big piece", 256 * KIB, {{"one.bin", 3 * BLOCK + 7}}},
        {"65 pieces, the last partial", 16 * KIB, {{"one.bin", 1024 * KIB + 12345}}, true},
        {"nested folder",
         16 * KIB,
         {{"top/a.txt", 10},
          // Sorted by components "a" < "a-b", though "a/x" > "a-b" as text;
          // a name of bytes above ASCII sorts after every ASCII one.
          {"top/a/x", 7},
          {"top/a-b", 9},
          {"top/\u00e9t\u00e9", 11},
          {"top/b/empty", 0},
          {"top/b/d.bin", 40000},
          {"top/e/f/two_pieces", 32 * KIB},
          {"top/z.bin", 100000}}},
        {"nested folder, big pieces",
         64 * KIB,
         {{"top/a.txt", 10}, {"top/b/d.bin", 140000}, {"top/e/f/g", 64 * KIB}, {"top/Z", 3}},
         true},
        // Several jobs per file and jobs that end inside files: the hashing is
        // spread over threads.
        {"many jobs",
         16 * KIB,
         {{"big/a", 9 * 1024 * KIB + 3}, {"big/b", 0}, {"big/c", 6 * 1024 * KIB + 12345}, {"big/d", 5}}},
        {"many jobs, big pieces", 1024 * KIB, {{"big.bin", 13 * 1024 * KIB + 1}}},
    };
    return cases;
}

// Writes the case's files and answers the content path.
fs::path make_content(const ContentDir& dir, const ContentCase& c)
{
    for (const auto& [path, size] : c.files) dir.file(path, size);
    return dir / fs::path(c.files.front().first).begin()->string();
}

MetafileOptions private_if(bool on)
{
    MetafileOptions options;
    options.is_private = on;
    return options;
}

// --------------------------------------------------- independent makers

class MetafileAgainstLibtorrent : public ::testing::TestWithParam<TorrentFormat> {};

TEST_P(MetafileAgainstLibtorrent, SameInfoAndPieceLayers)
{
    const TorrentFormat format = GetParam();
    for (const auto& c : content_cases()) {
        SCOPED_TRACE(c.label);
        ContentDir dir;
        const auto content = make_content(dir, c);
        const Metainfo ours(make_meta_file_content(content, "", c.piece_length, private_if(c.is_private), format));
        const MadeByLibtorrent theirs =
            format == TorrentFormat::v1
                ? made_by_libtorrent_v1(ours, content.parent_path(), c.is_private)
                : made_by_libtorrent(content, c.piece_length,
                                     format == TorrentFormat::v2 ? lt::create_torrent::v2_only : lt::create_flags_t{},
                                     c.is_private);
        EXPECT_EQ(ours.info_bytes(), theirs.info) << "ours:\n"
                                                  << print(ours.info_bytes()) << "\nlibtorrent's:\n"
                                                  << print(theirs.info);
        if (has_v2_data(format)) {
            EXPECT_EQ(hex(ours.layers_bytes()), hex(theirs.layers));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Metafile, MetafileAgainstLibtorrent,
                         ::testing::Values(TorrentFormat::v1, TorrentFormat::v2, TorrentFormat::hybrid),
                         [](const auto& info) { return std::string(torrent_format_text(info.param)); });

// Names that this file system lists in descending order: the walk takes the
// last listed entry first, so it visits them in ascending order, which is
// the order mktorrent always uses. Listing order is the file system's own
// (hash order on ext4, creation order on others), so it is found by trying.
std::vector<std::string> names_walked_in_sorted_order(const fs::path& scratch, std::size_t count)
{
    for (bool create_descending : {true, false}) {
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        std::vector<std::string> candidates;
        for (int i = 0; i < 24; ++i) candidates.push_back(fmt::format("f{:02}", i));
        if (create_descending) std::reverse(candidates.begin(), candidates.end());
        for (const auto& name : candidates) std::ofstream(scratch / name).put('x');
        std::vector<std::string> listed;
        for (const auto& e : fs::directory_iterator(scratch)) listed.push_back(e.path().filename().string());
        // Longest strictly descending run that may skip names.
        std::vector<std::vector<std::string>> best(listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            best[i] = {listed[i]};
            for (std::size_t j = 0; j < i; ++j)
                if (listed[j] > listed[i] && best[j].size() + 1 > best[i].size()) {
                    best[i] = best[j];
                    best[i].push_back(listed[i]);
                }
            if (best[i].size() == count) {
                fs::remove_all(scratch);
                // Created in the same relative order as in the scratch folder.
                std::vector<std::string> order = best[i];
                std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
                    return std::find(candidates.begin(), candidates.end(), a) <
                           std::find(candidates.begin(), candidates.end(), b);
                });
                return order;
            }
        }
    }
    throw std::runtime_error("no names that this file system lists in descending order");
}

TEST(MetafileAgainstMktorrent, SameInfoForV1)
{
    ContentDir dir;
    struct Case {
        const char* label;
        std::vector<std::int64_t> sizes;  // one: a single file
        int piece_power;
        bool is_private;
    };
    const std::vector<Case> cases = {
        {"short file", {1000}, 15, false},
        {"whole pieces", {4 * 32 * KIB}, 15, true},
        {"pieces and a bit", {3 * 64 * KIB + 5}, 16, false},
        {"folder, pieces across files", {40000, 3, 70000}, 15, true},
        {"folder, big piece", {1, 300000, 20000}, 18, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ContentDir content_dir;
        fs::path content;
        if (c.sizes.size() == 1) {
            content = content_dir.file("single.bin", c.sizes.front());
        } else {
            content = content_dir / "folder";
            const auto names = names_walked_in_sorted_order(content, c.sizes.size());
            for (std::size_t i = 0; i < names.size(); ++i) content_dir.file("folder/" + names[i], c.sizes[i]);
        }
        const std::int64_t piece_length = std::int64_t{1} << c.piece_power;
        const Metainfo ours(make_meta_file_content(content, "", piece_length, private_if(c.is_private)));
        if (c.sizes.size() > 1) {
            auto paths = files_of(ours);
            ASSERT_TRUE(std::is_sorted(paths.begin(), paths.end(),
                                       [](const auto& a, const auto& b) { return a.path < b.path; }));
        }
        const auto target = dir / "mk.torrent";
        std::vector<std::string> args = {"mktorrent", "-d", "-l", std::to_string(c.piece_power), "-o", target.string()};
        if (c.is_private) args.push_back("-p");
        args.push_back(content.string());
        fs::remove(target);
        ASSERT_EQ(run_program(args), 0) << "mktorrent failed (is the mktorrent package installed?)";
        const Metainfo theirs(read_file(target));
        EXPECT_EQ(ours.info_bytes(), theirs.info_bytes()) << "ours:\n"
                                                          << print(ours.info_bytes()) << "\nmktorrent's:\n"
                                                          << print(theirs.info_bytes());
    }
}

// ---------------------------------------------------------- real session

TEST(MetafileSeeding, CreatedTorrentsSeedTheirData)
{
    SeedingCheck check;
    for (const auto& c : content_cases()) {
        ContentDir dir;
        const auto content = make_content(dir, c);
        for (auto format : {TorrentFormat::v1, TorrentFormat::v2, TorrentFormat::hybrid}) {
            // libtorrent wants a power of two of at least 16 KiB (all cases are).
            SCOPED_TRACE(fmt::format("{}, {}", c.label, torrent_format_text(format)));
            EXPECT_TRUE(check.seeds(make_meta_file_content(content, "", c.piece_length, {}, format), dir.path()));
        }
    }
}

}  // namespace
}  // namespace ostrel
