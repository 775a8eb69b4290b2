// The rules of torrent creation that no other maker shares: the walk, the
// refusals, the layout of the metainfo, the progress reports.
#include "ostrel/torrent/metafile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/torrent_file_fixtures.hpp"

namespace ostrel {
namespace {

using namespace ostrel::test;

// Computes SHA-1 with OpenSSL's one-shot EVP_Digest and returns the 20 raw bytes; the v1 test
// below joins these digests to rebuild the expected pieces string.
std::string sha1(std::string_view bytes)
{
    unsigned char digest[20];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha1(), nullptr);
    return {reinterpret_cast<char*>(digest), 20};
}

// Runs a program (no shell) with its output thrown away; answers its status.
// ------------------------------------------------------- format and refusals

TEST(MetafileFormat, TextsAreReadWithoutRegardToCase)
{
    // Texts match whatever their case, and the output of torrent_format_text must read back to the
    // same format.
    const std::vector<std::pair<std::string, TorrentFormat>> good = {{"v1", TorrentFormat::v1},
                                                                     {"V2", TorrentFormat::v2},
                                                                     {"Hybrid", TorrentFormat::hybrid},
                                                                     {"HYBRID", TorrentFormat::hybrid}};
    for (const auto& [text, format] : good) {
        EXPECT_EQ(torrent_format_from_text(text), format) << text;
        EXPECT_EQ(torrent_format_from_text(torrent_format_text(format)), format);
    }
    // Blanks around a text, an empty text and an unknown version are all refused.
    for (const char* bad : {"", "v3", " v1", "hybrid "})
        EXPECT_THROW(torrent_format_from_text(bad), std::invalid_argument) << bad;
}

TEST(MetafileRefusal, PieceLengthsEachFormatRefuses)
{
    ContentDir dir;
    const auto file = dir.file("data", 100);
    // v2 and hybrid refuse any length that is not a power of two with this exact text. 16 KiB
    // itself is accepted, as shown below.
    const std::string v2_text = "Bittorrent v2 piece size must be a power of 2; and bigger than 16 KiB";
    struct Case {
        TorrentFormat format;
        std::int64_t piece_length;
        bool v2_message;
    };
    // 24 KiB is above 16 KiB but not a power of two, and 8 KiB is a power of two but too small.
    // The v2 case with 0 shows that the check for a positive length answers first, with its own
    // message.
    const std::vector<Case> refused = {
        {TorrentFormat::v2, 24 * KIB, true},     {TorrentFormat::v2, 8 * KIB, true},
        {TorrentFormat::hybrid, 24 * KIB, true}, {TorrentFormat::hybrid, 8 * KIB, true},
        {TorrentFormat::v2, 0, false},           {TorrentFormat::v1, 0, false},
        {TorrentFormat::v1, -16 * KIB, false},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(fmt::format("{} {}", torrent_format_text(c.format), c.piece_length));
        try {
            make_meta_file_content(file, "", c.piece_length, {}, c.format);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            if (c.v2_message)
                EXPECT_EQ(e.what(), v2_text);
            else
                EXPECT_NE(std::string(e.what()).find("positive"), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(make_meta_file_content(file, "", 16 * KIB, {}, TorrentFormat::v2));
    // v1 takes any positive length, so 10000 passes where v2 would refuse it.
    EXPECT_NO_THROW(make_meta_file_content(file, "", 10000, {}, TorrentFormat::v1));
}

TEST(MetafileRefusal, MissingContentAndFoldersWithoutFiles)
{
    ContentDir dir;
    // A missing path surfaces as the filesystem's own error, not as invalid_argument.
    EXPECT_THROW(make_meta_file_content(dir / "missing", "", 16 * KIB), fs::filesystem_error);

    fs::create_directories(dir / "empty");
    // A folder whose only entries are excluded names counts as having no files, the same as an
    // empty one.
    dir.write("only_excluded/.hidden", "x");
    dir.write("only_excluded/Thumbs.db", "x");
    dir.write("only_excluded/.git/config", "x");
    for (const char* name : {"empty", "only_excluded"}) {
        for (auto format : {TorrentFormat::v1, TorrentFormat::v2, TorrentFormat::hybrid}) {
            try {
                make_meta_file_content(dir / name, "", 16 * KIB, {}, format);
                ADD_FAILURE() << name << " accepted";
            } catch (const std::invalid_argument& e) {
                // Each refusal message must name the path of the refused folder, for every format.
                EXPECT_NE(std::string(e.what()).find((dir / name).string()), std::string::npos) << e.what();
            }
        }
    }
}

// ---------------------------------------------------------------- the walk

TEST(MetafileWalk, ExcludedNamesAreLeftOutAnywhere)
{
    ContentDir dir;
    // Kept files: names that merely contain an excluded word, such as core.txt and score.
    for (const char* path : {"c/a", "c/sub/b", "c/core.txt", "c/score"}) dir.file(path, 5);
    // Excluded at any depth: dot names, Thumbs.db, core, CVS and desktop.ini. A dot folder or CVS
    // drops everything under it.
    for (const char* path : {"c/.hidden/x", "c/.dotfile", "c/Thumbs.db", "c/core", "c/CVS/Entries", "c/desktop.ini",
                             "c/sub/core", "c/sub/.x", "c/sub/desktop.ini"})
        dir.file(path, 5);
    const Metainfo m(make_meta_file_content(dir / "c", "", 16 * KIB, {}, TorrentFormat::v2));
    const auto tree = m.info().dict_find_dict("file tree");
    // The v2 file tree shows which names made it in, without regard to walk order.
    EXPECT_EQ(keys_of(tree), (std::set<std::string>{"a", "core.txt", "score", "sub"}));
    EXPECT_EQ(keys_of(tree.dict_find_dict("sub")), std::set<std::string>{"b"});
}

TEST(MetafileWalk, LinksToFoldersAreNotFollowedAndLinksToFilesAreRead)
{
    ContentDir dir;
    dir.file("c/real", 50000);
    dir.file("outside/target", 70000);
    // A link to the parent folder would make the walk endless if it were followed.
    fs::create_directory_symlink("..", dir / "c/loop");  // a cycle: would never end
    fs::create_directory_symlink(dir / "outside", dir / "c/folder_link");
    fs::create_symlink(dir / "outside/target", dir / "c/file_link");
    fs::create_symlink(dir / "c/real", dir / "c/same_as_real");
    fs::create_symlink(dir / "nowhere", dir / "c/dangling");
    ASSERT_EQ(::mkfifo((dir / "c/fifo").c_str(), 0600), 0);  // reading it would block for good

    const Metainfo m(make_meta_file_content(dir / "c", "", 16 * KIB, {}, TorrentFormat::v2));
    const auto tree = m.info().dict_find_dict("file tree");
    // Only regular files and links to files are kept. The two folder links, the dangling link and
    // the fifo are all left out.
    EXPECT_EQ(keys_of(tree), (std::set<std::string>{"file_link", "real", "same_as_real"}));
    const auto leaf = [&](const char* name) { return tree.dict_find_dict(name).dict_find_dict(""); };
    // A file link is read through, so its length is the target's 70000 bytes.
    EXPECT_EQ(leaf("file_link").dict_find_int_value("length"), 70000);
    // Two names for the same data must hash to the same pieces root.
    EXPECT_EQ(leaf("same_as_real").dict_find_string_value("pieces root"),
              leaf("real").dict_find_string_value("pieces root"));
}

TEST(MetafileWalk, V1KeepsTheWalkOrderAndV2SortsByPathComponents)
{
    ContentDir dir;
    // "a-b" sorts before "a/..." as text but after it component by
    // component ("a" < "a-b").
    for (const char* path : {"c/a-b", "c/a/z", "c/a/y", "c/b", "c/A"}) dir.file(path, 10);
    // Hybrid sorts byte-wise by path components, so "A" precedes "a", and a/y and a/z precede a-b.
    // Pad entries, marked with attr "p", are skipped here.
    const Metainfo hybrid(make_meta_file_content(dir / "c", "", 16 * KIB, {}, TorrentFormat::hybrid));
    std::vector<std::string> real;
    for (const auto& e : files_of(hybrid))
        if (e.attr != "p") real.push_back(e.path);
    EXPECT_EQ(real, (std::vector<std::string>{"A", "a/y", "a/z", "a-b", "b"}));

    // v1: the last listed entry of each folder comes first.
    const Metainfo v1(make_meta_file_content(dir / "c", "", 16 * KIB));
    // v1 order is checked against the folder's actual listing reversed, since listing order
    // differs between file systems.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(dir / "c")) listed.push_back(e.path().filename().string());
    std::vector<std::string> top_level_order;
    for (const auto& e : files_of(v1)) {
        // Only the first path component is kept, and consecutive entries under the same top-level
        // name count once, so a/z and a/y add "a" a single time.
        const auto first = e.path.substr(0, e.path.find('/'));
        if (top_level_order.empty() || top_level_order.back() != first) top_level_order.push_back(first);
    }
    std::reverse(listed.begin(), listed.end());
    EXPECT_EQ(top_level_order, listed);
}

// ------------------------------------------------------------ the metainfo

TEST(MetafileLayout, KeysOfEachFormat)
{
    ContentDir dir;
    const auto single = dir.file("single.bin", 40000);
    dir.file("folder/a", 10);
    dir.file("folder/b", 20);
    struct Case {
        fs::path path;
        TorrentFormat format;
        std::set<std::string> top;
        std::set<std::string> info;
    };
    // Every format has creation date, encoding and info at the top; v2 and hybrid add piece
    // layers. In info, a single file uses length and a folder uses files. v2 uses file tree for
    // both, and hybrid carries both sets.
    const std::set<std::string> top_v1 = {"creation date", "encoding", "info"};
    const std::set<std::string> top_v2 = {"creation date", "encoding", "info", "piece layers"};
    const std::vector<Case> cases = {
        {single, TorrentFormat::v1, top_v1, {"length", "name", "piece length", "pieces"}},
        {dir / "folder", TorrentFormat::v1, top_v1, {"files", "name", "piece length", "pieces"}},
        {single, TorrentFormat::v2, top_v2, {"file tree", "meta version", "name", "piece length"}},
        {dir / "folder", TorrentFormat::v2, top_v2, {"file tree", "meta version", "name", "piece length"}},
        {single,
         TorrentFormat::hybrid,
         top_v2,
         {"file tree", "length", "meta version", "name", "piece length", "pieces"}},
        {dir / "folder",
         TorrentFormat::hybrid,
         top_v2,
         {"file tree", "files", "meta version", "name", "piece length", "pieces"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.path.filename().string(), torrent_format_text(c.format)));
        const Metainfo m(make_meta_file_content(c.path, "", 16 * KIB, {}, c.format));
        EXPECT_EQ(keys_of(m.root), c.top);
        EXPECT_EQ(keys_of(m.info()), c.info);
        EXPECT_EQ(m.root.dict_find_string_value("encoding"), "UTF-8");
        // The name key is the content's own file or folder name when no name option is given.
        EXPECT_EQ(m.info().dict_find_string_value("name"), c.path.filename().string());
        if (has_v2_data(c.format)) {
            EXPECT_EQ(m.info().dict_find_int_value("meta version"), 2);
        }
    }
}

TEST(MetafileLayout, OptionalKeys)
{
    ContentDir dir;
    const auto file = dir.file("data", 100);
    struct Case {
        const char* label;
        std::string tracker;
        MetafileOptions options;
        std::map<std::string, std::string> expected;  // key -> bencoded value
    };
    // Builds options by applying a setter lambda to defaults, so each case stays one expression.
    const auto with = [](auto set) {
        MetafileOptions o;
        set(o);
        return o;
    };
    // Expected values are the raw bencoded bytes of each key. announce is the tracker argument
    // with surrounding blanks trimmed, and announce-list appears only when the tiers hold more
    // than one tracker. Here seed.php goes to httpseeds and the other two web seeds to url-list.
    const std::vector<Case> cases = {
        {"a tracker, blanks trimmed",
         " \thttp://t.example/announce \n",
         {},
         {{"announce", "25:http://t.example/announce"}}},
        {"one tier of one tracker",
         "http://a/",
         with([](auto& o) { o.trackers = {{"http://a/"}}; }),
         {{"announce", "9:http://a/"}}},
        {"one tier of two trackers",
         "http://a/",
         with([](auto& o) {
             o.trackers = {{"http://a/", "http://b/"}};
         }),
         {{"announce", "9:http://a/"}, {"announce-list", "ll9:http://a/9:http://b/ee"}}},
        {"two tiers",
         "http://a/",
         with([](auto& o) {
             o.trackers = {{"http://a/"}, {"http://b/"}};
         }),
         {{"announce", "9:http://a/"}, {"announce-list", "ll9:http://a/el9:http://b/ee"}}},
        {"web seeds split by kind",
         "",
         with([](auto& o) {
             o.webseeds = {"http://w/seed.php", "http://w/files/", "http://v/x"};
         }),
         {{"httpseeds", "l17:http://w/seed.phpe"}, {"url-list", "l15:http://w/files/10:http://v/xe"}}},
        {"texts",
         "",
         with([](auto& o) {
             o.comment = "a comment";
             o.created_by = "ostrel";
             o.title = "T";
             o.safe = "S";
         }),
         {{"comment", "9:a comment"}, {"created by", "6:ostrel"}, {"title", "1:T"}, {"safe", "1:S"}}},
    };
    // These keys appear in every result. Comparing the whole key set makes any stray key fail the
    // case.
    const std::set<std::string> always = {"creation date", "encoding", "info"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Metainfo m(make_meta_file_content(file, c.tracker, 16 * KIB, c.options));
        auto expected_keys = always;
        for (const auto& [key, value] : c.expected) {
            expected_keys.insert(key);
            EXPECT_EQ(Metainfo::section(m.root.dict_find(key)), value) << key;
        }
        EXPECT_EQ(keys_of(m.root), expected_keys);
    }
}

TEST(MetafileLayout, CreationDateIsNow)
{
    ContentDir dir;
    // The date is bracketed by clock readings taken just before and just after the creation.
    const auto before = std::time(nullptr);
    const Metainfo m(make_meta_file_content(dir.file("data", 1), "", 16 * KIB));
    const auto after = std::time(nullptr);
    EXPECT_GE(m.root.dict_find_int_value("creation date"), before);
    EXPECT_LE(m.root.dict_find_int_value("creation date"), after);
}

TEST(MetafileLayout, PrivateNameAndContentType)
{
    ContentDir dir;
    const auto single = dir.file("single.bin", 10);
    dir.file("folder/a", 10);
    dir.file("folder/b", 10);
    MetafileOptions options;
    options.is_private = true;
    options.name = "renamed";
    options.content_type = "text/plain";

    // options.name replaces the folder's name. content_type is written on each real file entry but
    // not on pad entries.
    const Metainfo folder(make_meta_file_content(dir / "folder", "", 16 * KIB, options, TorrentFormat::hybrid));
    EXPECT_EQ(folder.info().dict_find_int_value("private"), 1);
    EXPECT_EQ(folder.info().dict_find_string_value("name"), "renamed");
    const auto files = folder.info().dict_find_list("files");
    for (int i = 0; i < files.list_size(); ++i) {
        const auto item = files.list_at(i);
        if (item.dict_find_string_value("attr") != "p") {
            EXPECT_EQ(item.dict_find_string_value("content_type"), "text/plain");
        }
    }
    const Metainfo file(make_meta_file_content(single, "", 16 * KIB, options));
    // For a single file the name option is not applied, so the file keeps its own name.
    EXPECT_EQ(file.info().dict_find_string_value("name"), "single.bin");
    // Not private: no key at all, not a 0.
    EXPECT_FALSE(Metainfo(make_meta_file_content(single, "", 16 * KIB)).info().dict_find("private"));
}

TEST(MetafileLayout, HybridPadsEveryFileToAPiece)
{
    ContentDir dir;
    dir.file("folder/a", 10);
    dir.file("folder/b", 20);
    const Metainfo m(make_meta_file_content(dir / "folder", "", 16 * KIB, {}, TorrentFormat::hybrid));
    // Each file is followed by a pad entry of the piece length minus its size, named after that
    // size: 16384 - 10 = 16374 and 16384 - 20 = 16364. That makes two pieces, so 40 bytes of SHA-1
    // digests.
    EXPECT_EQ(files_of(m), (std::vector<FileEntry>{
                               {"a", 10, ""}, {".pad/16374", 16374, "p"}, {"b", 20, ""}, {".pad/16364", 16364, "p"}}));
    EXPECT_EQ(m.info().dict_find_string_value("pieces").size(), 40U);
}

TEST(MetafileLayout, HybridPadsNothingForAFileEndingOnAPiece)
{
    ContentDir dir;
    dir.file("folder/a", 16 * KIB);
    dir.file("folder/b", 0);
    dir.file("folder/c", 1);
    const Metainfo m(make_meta_file_content(dir / "folder", "", 16 * KIB, {}, TorrentFormat::hybrid));
    // a fills its piece exactly and b is empty, so neither gets padding. c's single byte is padded
    // by 16383, even though c is the last file.
    EXPECT_EQ(files_of(m),
              (std::vector<FileEntry>{{"a", 16 * KIB, ""}, {"b", 0, ""}, {"c", 1, ""}, {".pad/16383", 16383, "p"}}));
}

TEST(MetafileLayout, PieceLayersOnlyForFilesOfSeveralPieces)
{
    ContentDir dir;
    dir.file("folder/one_piece", 16 * KIB);
    dir.file("folder/two_pieces", 16 * KIB + 1);
    dir.file("folder/empty", 0);
    const Metainfo m(make_meta_file_content(dir / "folder", "", 16 * KIB, {}, TorrentFormat::v2));
    const auto tree = m.info().dict_find_dict("file tree");
    const auto leaf = [&](const char* name) { return tree.dict_find_dict(name).dict_find_dict(""); };
    // An empty file's leaf holds only length, with no pieces root.
    EXPECT_EQ(keys_of(leaf("empty")), std::set<std::string>{"length"});
    const auto layers = m.root.dict_find_dict("piece layers");
    // Only two_pieces spans several pieces, so it alone is listed, keyed by its pieces root. Its
    // layer holds two 32-byte hashes, 64 bytes in all.
    ASSERT_EQ(layers.dict_size(), 1);
    EXPECT_EQ(layers.dict_at(0).first, leaf("two_pieces").dict_find_string_value("pieces root"));
    EXPECT_EQ(layers.dict_at(0).second.string_value().size(), 64U);

    const Metainfo one(make_meta_file_content(dir / "folder/one_piece", "", 16 * KIB, {}, TorrentFormat::v2));
    // A lone one-piece file leaves piece layers as an empty dictionary, bencoded "de".
    EXPECT_EQ(one.layers_bytes(), "de");
}

TEST(MetafileLayout, AFolderOfOneFileKeepsTheFolder)
{
    ContentDir dir;
    dir.file("folder/only", 100);
    for (auto format : {TorrentFormat::v1, TorrentFormat::hybrid}) {
        const Metainfo m(make_meta_file_content(dir / "folder", "", 16 * KIB, {}, format));
        // A folder with one file still gives a files list and the folder's name, never the
        // single-file length key.
        EXPECT_EQ(m.info().dict_find_string_value("name"), "folder");
        EXPECT_EQ(files_of(m), (std::vector<FileEntry>{{"only", 100, ""}}));
        EXPECT_FALSE(m.info().dict_find("length"));
    }
}

TEST(MetafileLayout, V1PieceLengthNeedNotBeAPowerOfTwo)
{
    // libtorrent's creator and mktorrent both refuse such lengths, so the
    // pieces are checked against SHA-1 over the files joined in listed order.
    ContentDir dir;
    dir.file("folder/a", 25000);
    dir.file("folder/b", 7);
    dir.file("folder/c", 12000);
    // With 10000-byte pieces the pieces cross file boundaries. The files total 25000 + 7 + 12000 =
    // 37007 bytes, which gives four pieces, the last one 7007 bytes long.
    const Metainfo m(make_meta_file_content(dir / "folder", "", 10000));
    std::string joined;
    for (const auto& e : files_of(m)) joined += read_file(dir / "folder" / e.path);
    std::string expected;
    for (std::size_t at = 0; at < joined.size(); at += 10000) expected += sha1(joined.substr(at, 10000));
    EXPECT_EQ(hex(std::string(m.info().dict_find_string_value("pieces"))), hex(expected));
}

// -------------------------------------------------------------- progress

using Report = std::pair<std::int64_t, std::int64_t>;

// Records every progress call and checks that each one arrives on the calling thread, even though
// hashing may run on others.
std::vector<Report> reports_of(const fs::path& content, std::int64_t piece_length, TorrentFormat format)
{
    std::vector<Report> reports;
    MetafileOptions options;
    const auto caller = std::this_thread::get_id();
    options.progress = [&](std::int64_t done, std::int64_t total) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        reports.emplace_back(done, total);
    };
    make_meta_file_content(content, "", piece_length, options, format);
    return reports;
}

TEST(MetafileProgress, ReportsAfterEachPieceLengthReadAndAtTheEnd)
{
    constexpr std::int64_t P = 16 * KIB;
    ContentDir dir;
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, std::int64_t>> files;
        TorrentFormat format;
        std::vector<Report> expected;
    };
    // A report comes each time another piece length has been read, and once more at the end. With
    // three whole pieces the final report repeats (3P, 3P). With 2.5P the last partial piece and
    // the end share one report, and 10 bytes give only the end.
    const std::vector<Case> cases = {
        {"three whole pieces",
         {{"f", 3 * P}},
         TorrentFormat::v1,
         {{P, 3 * P}, {2 * P, 3 * P}, {3 * P, 3 * P}, {3 * P, 3 * P}}},
        {"two and a half pieces",
         {{"f", 5 * P / 2}},
         TorrentFormat::v2,
         {{P, 5 * P / 2}, {2 * P, 5 * P / 2}, {5 * P / 2, 5 * P / 2}}},
        {"less than a piece", {{"f", 10}}, TorrentFormat::hybrid, {{10, 10}}},
        // Portions stop at the end of each file: P/2, P/2 (report), P
        // (report), P/2.
        {"sorted v2 files",
         {{"d/a", P / 2}, {"d/b", P / 2}, {"d/c", 3 * P / 2}},
         TorrentFormat::v2,
         {{P, 5 * P / 2}, {2 * P, 5 * P / 2}, {5 * P / 2, 5 * P / 2}}},
        // Same sizes, so the walk order does not matter: P (report),
        // P/2, P (report), P/2, P (report), P/2.
        {"v1 files across pieces",
         {{"e/a", 3 * P / 2}, {"e/b", 3 * P / 2}, {"e/c", 3 * P / 2}},
         TorrentFormat::v1,
         {{P, 9 * P / 2}, {5 * P / 2, 9 * P / 2}, {4 * P, 9 * P / 2}, {9 * P / 2, 9 * P / 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // All cases share one ContentDir. Their top-level names differ (f, d, e), and each case
        // re-writes f, so one case's content never mixes with another's.
        for (const auto& [path, size] : c.files) dir.file(path, size);
        // The content is the first component of the first path: the lone file or the folder.
        const auto content = dir / fs::path(c.files.front().first).begin()->string();
        EXPECT_EQ(reports_of(content, P, c.format), c.expected);
    }
}

TEST(MetafileProgress, InOrderWhenHashedOnManyThreads)
{
    // Enough data for many jobs on every core.
    constexpr std::int64_t P = 16 * KIB;
    ContentDir dir;
    // 40 MiB plus 100 bytes at 16 KiB pieces: 2560 whole-piece reports, then a final one at the
    // full size.
    const std::int64_t size = 40 * 1024 * KIB + 100;
    const auto file = dir.file("big", size);
    std::vector<Report> expected;
    for (std::int64_t at = P; at <= size; at += P) expected.emplace_back(at, size);
    expected.emplace_back(size, size);
    for (auto format : {TorrentFormat::v1, TorrentFormat::v2, TorrentFormat::hybrid}) {
        SCOPED_TRACE(torrent_format_text(format));
        // Whatever the format, reports must come in increasing order and on the caller's thread.
        EXPECT_EQ(reports_of(file, P, format), expected);
    }
}

TEST(MetafileProgress, AFailingProgressFunctionEndsTheHashing)
{
    ContentDir dir;
    const auto file = dir.file("big", 20 * 1024 * KIB);
    MetafileOptions options;
    int calls = 0;
    // The exception thrown from the first call must propagate out of make_meta_file_content and
    // stop the hashing, so exactly one call happens.
    options.progress = [&](std::int64_t, std::int64_t) {
        ++calls;
        throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(make_meta_file_content(file, "", 16 * KIB, options, TorrentFormat::hybrid), std::runtime_error);
    EXPECT_EQ(calls, 1);
}

// ------------------------------------------------------------ files

TEST(MetafileFile, DefaultPathIsBesideTheContent)
{
    // The .torrent suffix is added after the full file name, and a trailing slash on a folder is
    // ignored.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"/data/movie.mkv", "/data/movie.mkv.torrent"},
        {"/data/folder/", "/data/folder.torrent"},
        {"relative/folder", "relative/folder.torrent"},
    };
    for (const auto& [content, expected] : cases) EXPECT_EQ(default_meta_file_path(content), expected) << content;
}

TEST(MetafileFile, WritesV1ToTheTargetOrBesideTheContent)
{
    ContentDir dir;
    const auto content = dir.file("data.bin", 50000);
    // With no target the file is written beside the content, and its info keys show v1 as the
    // default format.
    make_meta_file(content, "http://t/", 16 * KIB);
    const Metainfo beside(read_file(dir / "data.bin.torrent"));
    EXPECT_EQ(keys_of(beside.info()), (std::set<std::string>{"length", "name", "piece length", "pieces"}));
    EXPECT_EQ(beside.root.dict_find_string_value("announce"), "http://t/");

    const auto target = dir.write("elsewhere.torrent", std::string(100000, 'x'));
    // An existing 100000-byte target is overwritten: what is read back parses as a metainfo with
    // the same info as the one beside the content.
    make_meta_file(content, "", 16 * KIB, {}, target);
    EXPECT_EQ(Metainfo(read_file(target)).info_bytes(), beside.info_bytes());
}

}  // namespace
}  // namespace ostrel
