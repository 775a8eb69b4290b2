/*
 * Checks TorrentInfo, which reads bencoded metainfo into a name, an info hash, a flat file list
 * and one of two tree shapes. It also checks the tree builders and bdecode_value on their own. The
 * metainfo comes either from a file path or from a Value passed in, and small helpers build such
 * Values by hand. A fixture writes real torrents with mktorrent and libtorrent into a per-test
 * temporary folder and compares TorrentInfo with libtorrent's own reading of them. The constructor
 * takes a file name, a tree format (1 or 2), the metainfo, and optionally a BitTorrent version
 * that picks the v1 or v2 view of hybrid torrents. The later groups feed unreadable files and
 * malformed or folder-escaping metainfo and expect KeyError or InvalidTorrentError.
 */
#include "ostrel/ui/services/torrent_info.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <vector>

#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"

// posix_spawnp takes the environment to hand to the child. Passing this process's own keeps PATH
// and the rest unchanged for mktorrent.
extern char** environ;

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;

// A folder of its own per test, removed afterwards.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
    // std::string rather than a literal. On failure it throws, so no test runs with an empty path.
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "ostrel-torrent-info-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // remove_all takes the whole folder, including every torrent and source file the tests wrote
    // into it.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

    // Creates any missing parent folders, so callers can pass nested relative paths such as
    // src/album/cd2/b.mp3. An existing file is overwritten. The temporary ofstream is flushed and
    // closed at the end of its statement, so the file is complete before the path is returned.
    fs::path write(const fs::path& relative, const std::string& bytes) const
    {
        const fs::path target = path_ / relative;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << bytes;
        return target;
    }

private:
    fs::path path_;
};

// Reads the whole file as raw bytes so it can be compared byte for byte with
// TorrentInfo::filedata. A file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts a program found through PATH with its standard output discarded, waits for it, and fails
// the test if it cannot start or does not exit with status 0. Being gtest ASSERTs inside a void
// helper, a failure returns from this helper only.
void run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers point into args, which outlives the spawn. The const_cast only fits the char*
    // element type that posix_spawnp's argv expects.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the argument list by a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptor 1 (stdout) is reopened on /dev/null. Standard error stays attached,
    // so tool errors still show in the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp reports failure through its return value (an error number), not errno.
    ASSERT_EQ(rc, 0) << "cannot start " << args[0];
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal is not WIFEXITED and counts as a failure too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " failed";
}

// Lowercase hex of the first size bytes of a hash, two digits per byte, high nibble first (a byte
// 0xAB gives "ab"). By default the whole hash is used. Passing 20 for a 32-byte SHA-256 keeps only
// the 20 bytes used as a v2-only torrent's id.
template <typename Hash>
std::string hex(const Hash& hash, std::size_t size = Hash::size())
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // Converting to unsigned char first keeps the shift and mask within 0..15 even where char
        // is signed.
        const auto byte = static_cast<unsigned char>(hash.data()[i]);
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

// Serialises a libtorrent entry, such as the result of create_torrent::generate, into the bytes of
// a .torrent file.
std::string bencode(const lt::entry& e)
{
    std::string out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

// The shape expected for one element of TorrentInfo::files(): the path joined with '/', the size,
// and download set to true.
Value file_entry(const std::string& path, std::int64_t size)
{
    return Map{{"path", path}, {"size", size}, {"download", true}};
}

// One element of a v1 "files" list: a length and the list of path components.
Value v1_file(List path, std::int64_t length)
{
    return Map{{"length", length}, {"path", std::move(path)}};
}

// The example album: a.mp3 at the top, b.mp3 in the folder cd2.
Value album_metainfo()
{
    // A v1 multi-file torrent of 150 bytes in all, which fits one 16384-byte piece. So "pieces"
    // holds one 20-byte SHA-1-sized entry.
    return Map{{"info", Map{{"name", "album"},
                            {"piece length", 16384},
                            {"pieces", std::string(20, 'x')},
                            {"files", List{v1_file({"a.mp3"}, 100), v1_file({"cd2", "b.mp3"}, 50)}}}}};
}

// Works on a copy, so the Value passed in stays untouched. set adds the key or replaces an
// existing one in info.
Value with_info(const Value& metainfo, const std::string& key, Value value)
{
    Value changed = metainfo;
    changed["info"].as_map().set(key, std::move(value));
    return changed;
}

// A v2 leaf: the file's key maps to a node whose empty-string key holds the length and a 32-byte
// pieces root.
Value v2_file(std::int64_t length)
{
    return Map{{"", Map{{"length", length}, {"pieces root", std::string(32, 'r')}}}};
}

// With "meta version" 2 and a "file tree" but no "pieces" or "files", this is a pure v2 torrent.
Value v2_metainfo(const std::string& name, Map file_tree)
{
    return Map{
        {"info",
         Map{{"name", name}, {"meta version", 2}, {"piece length", 16384}, {"file tree", std::move(file_tree)}}}};
}

// Collects only the path strings from files(), for tests that care about names and order.
std::vector<std::string> file_paths(const TorrentInfo& t)
{
    std::vector<std::string> paths;
    for (const auto& f : t.files()) paths.push_back(f["path"].as_string());
    return paths;
}

// ---------------------------------------------------------------------------
// The two tree shapes of one multi-file torrent.

TEST(TorrentInfoTreesTest, MultiFileFormatTwoSumsFolderLengths)
{
    // Format 2 gives folders "type", "contents", a summed "length" and "download". cd2 sums to 50
    // and album to 100 + 50 = 150. The root carries only contents and type.
    const TorrentInfo t("", 2, album_metainfo());
    const Value expected =
        Map{{"contents",
             Map{{"album", Map{{"type", "dir"},
                               {"contents", Map{{"a.mp3", Map{{"type", "file"},
                                                              {"path", "album/a.mp3"},
                                                              {"index", 0},
                                                              {"length", 100},
                                                              {"download", true}}},
                                                {"cd2", Map{{"type", "dir"},
                                                            {"contents", Map{{"b.mp3", Map{{"type", "file"},
                                                                                           {"path", "album/cd2/b.mp3"},
                                                                                           {"index", 1},
                                                                                           {"length", 50},
                                                                                           {"download", true}}}}},
                                                            {"length", 50},
                                                            {"download", true}}}}},
                               {"length", 150},
                               {"download", true}}}}},
            {"type", "dir"}};
    EXPECT_EQ(t.files_tree(), expected) << t.files_tree().repr();
    EXPECT_EQ(t.name(), "album");
    EXPECT_EQ(t.files(), (List{file_entry("album/a.mp3", 100), file_entry("album/cd2/b.mp3", 50)}));
}

TEST(TorrentInfoTreesTest, MultiFileFormatOneHoldsTriples)
{
    // Format 1 is nested maps whose leaves are [index, length, download] lists, with no folder
    // sums.
    const TorrentInfo t("", 1, album_metainfo());
    const Value expected =
        Map{{"album", Map{{"a.mp3", List{0, 100, true}}, {"cd2", Map{{"b.mp3", List{1, 50, true}}}}}}};
    EXPECT_EQ(t.files_tree(), expected) << t.files_tree().repr();
}

TEST(TorrentInfoTreesTest, TreesKeepTorrentOrderNotSortedOrder)
{
    // Files are given as z before a. Both the file list and the tree keys must keep that order
    // rather than sort.
    const Value metainfo = with_info(album_metainfo(), "files", List{v1_file({"z"}, 1), v1_file({"a"}, 2)});
    EXPECT_EQ(file_paths(TorrentInfo("", 1, metainfo)), (std::vector<std::string>{"album/z", "album/a"}));
    const TorrentInfo t("", 2, metainfo);
    std::vector<std::string> keys;
    for (const auto& [key, node] : t.files_tree()["contents"]["album"]["contents"].as_map())
        keys.push_back(key.as_string());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
}

TEST(TorrentInfoTreesTest, SingleFileTrees)
{
    // A single-file torrent has "length" directly in info and no "files" list. The name is then
    // the file's own name.
    Value metainfo = Map{{"info", Map{{"name", "song.mp3"}, {"length", 4242}, {"piece length", 16384}}}};
    const TorrentInfo two("", 2, metainfo);
    // No "type" on the root and no "path" on the file: the browser reads
    // this shape for single files.
    EXPECT_EQ(
        two.files_tree(),
        Value(Map{{"contents",
                   Map{{"song.mp3", Map{{"type", "file"}, {"index", 0}, {"length", 4242}, {"download", true}}}}}}));
    const TorrentInfo one("", 1, metainfo);
    EXPECT_EQ(one.files_tree(), Value(Map{{"song.mp3", List{0, 4242, true}}}));
    EXPECT_EQ(one.files(), List{file_entry("song.mp3", 4242)});
}

TEST(TorrentInfoTreesTest, EmptyNameLeavesFilesAtTheTop)
{
    // With an empty name, paths get no leading folder and the format-1 tree starts directly with
    // the files.
    const TorrentInfo t("", 1, with_info(album_metainfo(), "name", ""));
    EXPECT_EQ(file_paths(t), (std::vector<std::string>{"a.mp3", "cd2/b.mp3"}));
    EXPECT_EQ(t.files_tree(), Value(Map{{"a.mp3", List{0, 100, true}}, {"cd2", Map{{"b.mp3", List{1, 50, true}}}}}));
}

TEST(TorrentInfoTreesTest, BackslashesSeparateFolders)
{
    // A backslash inside one v1 path component is split like a separator, giving the folder cd1 in
    // both the path and the tree.
    const TorrentInfo t("", 2, with_info(album_metainfo(), "files", List{v1_file({"cd1\\x.mp3"}, 7)}));
    EXPECT_EQ(file_paths(t), std::vector<std::string>{"album/cd1/x.mp3"});
    EXPECT_EQ(t.files_tree()["contents"]["album"]["contents"]["cd1"]["contents"]["x.mp3"]["path"],
              Value("album/cd1/x.mp3"));
}

TEST(TorrentInfoTreesTest, RepeatedPathKeepsBothFilesAndTreeShowsTheLast)
{
    // Hybrid torrents repeat pad-file paths (".pad/N" for equal sizes).
    const TorrentInfo t("", 2,
                        with_info(album_metainfo(), "files",
                                  List{v1_file({".pad", "9"}, 9), v1_file({"x"}, 1), v1_file({".pad", "9"}, 9)}));
    // files() keeps all three entries. In the tree the second .pad/9 lands on the same key: the
    // folder sum counts both (9 + 9 = 18), but the leaf keeps the index of the last one, 2.
    EXPECT_EQ(t.files().size(), 3u);
    const Value& pad_folder = t.files_tree()["contents"]["album"]["contents"][".pad"];
    EXPECT_EQ(pad_folder["length"], Value(18));
    EXPECT_EQ(pad_folder["contents"]["9"]["index"], Value(2));
}

TEST(TorrentInfoTreesTest, V2TreesNumberFilesDepthFirstUnderTopFolder)
{
    // v2 files are numbered depth-first in the tree's key order: a.mp3 0, cd2/b.mp3 1, cd2/c.mp3
    // 2, d 3. album sums to 100 + 50 + 5 + 1 = 156 and cd2 to 50 + 5 = 55.
    const Value metainfo = v2_metainfo(
        "album",
        Map{{"a.mp3", v2_file(100)}, {"cd2", Map{{"b.mp3", v2_file(50)}, {"c.mp3", v2_file(5)}}}, {"d", v2_file(1)}});
    const TorrentInfo one("", 1, metainfo);
    EXPECT_EQ(one.files_tree(),
              Value(Map{{"album", Map{{"a.mp3", List{0, 100, true}},
                                      {"cd2", Map{{"b.mp3", List{1, 50, true}}, {"c.mp3", List{2, 5, true}}}},
                                      {"d", List{3, 1, true}}}}}));
    const List expected_files{file_entry("album/a.mp3", 100), file_entry("album/cd2/b.mp3", 50),
                              file_entry("album/cd2/c.mp3", 5), file_entry("album/d", 1)};
    EXPECT_EQ(one.files(), expected_files);

    const TorrentInfo two("", 2, metainfo);
    EXPECT_EQ(two.files(), expected_files);
    const Value& album = two.files_tree()["contents"]["album"];
    EXPECT_EQ(album["type"], Value("dir"));
    EXPECT_EQ(album["length"], Value(156));
    EXPECT_EQ(album["download"], Value(true));
    EXPECT_EQ(album["contents"]["cd2"]["length"], Value(55));
    EXPECT_EQ(
        album["contents"]["cd2"]["contents"]["c.mp3"],
        Value(Map{{"type", "file"}, {"index", 2}, {"length", 5}, {"path", "album/cd2/c.mp3"}, {"download", true}}));
}

TEST(TorrentInfoTreesTest, V2SingleFileHasNoTopFolder)
{
    // A v2 tree whose only key is the torrent's name, holding a file, is a single-file torrent, so
    // the path gets no extra top folder.
    const TorrentInfo t("", 2, v2_metainfo("song.mp3", Map{{"song.mp3", v2_file(4242)}}));
    EXPECT_EQ(t.files(), List{file_entry("song.mp3", 4242)});
    EXPECT_EQ(t.files_tree()["contents"]["song.mp3"]["path"], Value("song.mp3"));
}

TEST(TorrentInfoTreesTest, V2LoneFolderNamedLikeTorrentKeepsTopFolder)
{
    // A lone folder with the torrent's name is still put under the name, giving album/album/a,
    // because only a lone file drops the top folder.
    const TorrentInfo t("", 1, v2_metainfo("album", Map{{"album", Map{{"a", v2_file(3)}}}}));
    EXPECT_EQ(file_paths(t), std::vector<std::string>{"album/album/a"});
}

TEST(TorrentInfoTreesTest, HybridViewFollowsRequestedVersion)
{
    // A hybrid torrent: the v2 tree has a and b, while the v1 list adds a pad of 16381 = 16384 - 3
    // bytes so that b starts on a piece boundary.
    Value metainfo = v2_metainfo("album", Map{{"a", v2_file(3)}, {"b", v2_file(4)}});
    metainfo["info"].as_map().set("pieces", std::string(20, 'p'));
    metainfo["info"].as_map().set("files",
                                  List{v1_file({"a"}, 3), v1_file({".pad", "16381"}, 16381), v1_file({"b"}, 4)});
    // The default view follows the v1 list and so shows the pad. Passing 2 as the last argument
    // picks the v2 tree, which has no pad. The id does not change with the view.
    EXPECT_EQ(file_paths(TorrentInfo("", 1, metainfo)),
              (std::vector<std::string>{"album/a", "album/.pad/16381", "album/b"}));
    EXPECT_EQ(file_paths(TorrentInfo("", 2, metainfo, 2)), (std::vector<std::string>{"album/a", "album/b"}));
    EXPECT_EQ(TorrentInfo("", 1, metainfo, 2).info_hash(), TorrentInfo("", 1, metainfo).info_hash());
}

// ---------------------------------------------------------------------------
// Names in their text encodings.

struct NameCase {
    // label becomes the gtest case name. The info entries are set in order over a single-file
    // info, and expected is the decoded name in UTF-8.
    const char* label;
    std::vector<std::pair<std::string, Value>> info_entries;
    std::string expected;
};

class TorrentInfoNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(TorrentInfoNameTest, DecodesName)
{
    // A length of 1 makes a valid single-file info, so only the name entries vary between cases.
    Map info{{"length", 1}};
    for (const auto& [key, value] : GetParam().info_entries) info.set(key, value);
    EXPECT_EQ(TorrentInfo("", 1, Map{{"info", info}}).name(), GetParam().expected);
}

// "日本" in Shift_JIS.
const std::string SJIS_NIHON = "\x93\xfa\x96\x7b";

// The cases pin down the order of choice: name.utf-8 wins over name, then an "encoding" entry,
// then a numeric "codepage". An unknown encoding is skipped, and a name that is not valid UTF-8 is
// read as Latin-1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorrentInfoNameTest,
    ::testing::Values(
        NameCase{"Utf8EntryWins", {{"name", "plain"}, {"name.utf-8", "\xc3\xa9t\xc3\xa9"}}, "\xc3\xa9t\xc3\xa9"},
        NameCase{"InvalidUtf8IsLatin1", {{"name", "caf\xe9"}}, "caf\xc3\xa9"},
        NameCase{"EncodingEntry", {{"name", SJIS_NIHON}, {"encoding", "SHIFT_JIS"}}, "\xe6\x97\xa5\xe6\x9c\xac"},
        NameCase{"CodepageNumber", {{"name", SJIS_NIHON}, {"codepage", 932}}, "\xe6\x97\xa5\xe6\x9c\xac"},
        NameCase{"EncodingBeforeCodepage",
                 {{"name", SJIS_NIHON}, {"encoding", "SHIFT_JIS"}, {"codepage", 1252}},
                 "\xe6\x97\xa5\xe6\x9c\xac"},
        NameCase{"UnknownEncodingIgnored", {{"name", "caf\xe9"}, {"encoding", "no-such-charset"}}, "caf\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TorrentInfoPathTest, PathsDecodeInTorrentEncodingUnlessUtf8EntryGiven)
{
    // File paths are decoded in the torrent's "encoding" like the name. A path.utf-8 list replaces
    // "path", so "ignored" never shows up.
    Value metainfo = with_info(album_metainfo(), "encoding", "SHIFT_JIS");
    metainfo["info"].as_map().set(
        "files", List{v1_file({SJIS_NIHON}, 1),
                      Map{{"length", 2}, {"path", List{"ignored"}}, {"path.utf-8", List{"d\xc3\xa9j\xc3\xa0", "x"}}}});
    EXPECT_EQ(file_paths(TorrentInfo("", 1, metainfo)),
              (std::vector<std::string>{"album/\xe6\x97\xa5\xe6\x9c\xac", "album/d\xc3\xa9j\xc3\xa0/x"}));
}

// ---------------------------------------------------------------------------
// Torrents made by other programs read back like the engine reads them.

struct Listed {
    // A path and size pair that both libtorrent's and TorrentInfo's file lists convert to, so the
    // two compare with EXPECT_EQ. The operator<< below lets gtest print mismatches.
    std::string path;
    std::int64_t size;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l)
{
    return out << l.path << " (" << l.size << ")";
}

class TorrentInfoMadeByPeersTest : public ::testing::Test {
protected:
    // The sizes are not multiples of the 16 KiB piece size, so libtorrent's hybrid torrents of the
    // album get pad files. song.mp3 alone exercises the single-file shapes.
    void SetUp() override
    {
        dir.write("src/album/a.mp3", std::string(1000, 'a'));
        dir.write("src/album/cd2/b.mp3", std::string(40000, 'b'));
        dir.write("src/album/cd2/c.mp3", std::string(5, 'c'));
        dir.write("src/song.mp3", std::string(30000, 's'));
    }

    // The announce URL only ends up in the written file; nothing here contacts it. A failed run
    // fails the test through run.
    fs::path mktorrent(const std::string& source)
    {
        const fs::path out = dir.path() / (source + ".mk.torrent");
        run({"mktorrent", "-a", "http://127.0.0.1:1/announce", "-o", out.string(),
             (dir.path() / "src" / source).string()});
        return out;
    }

    // Builds a torrent of src/source with 16 KiB pieces. flags pick v1-only, v2-only or, when
    // empty, hybrid. tag keeps the outputs of one source apart.
    fs::path lt_make(const std::string& source, lt::create_flags_t flags, const std::string& tag)
    {
        lt::file_storage files;
        // add_files records paths starting with the added file or folder's own name.
        lt::add_files(files, (dir.path() / "src" / source).string());
        lt::create_torrent maker(files, 16 * 1024, flags);
        maker.add_tracker("http://127.0.0.1:1/announce");
        // Because the recorded paths start with the source's name, piece hashing reads file data
        // relative to src, the parent folder.
        lt::set_piece_hashes(maker, (dir.path() / "src").string());
        return dir.write(source + "." + tag + ".torrent", bencode(maker.generate()));
    }

    // The files as the engine lists them, pad files when asked for.
    static std::vector<Listed> engine_files(const lt::torrent_info& ti, bool with_pads)
    {
        std::vector<Listed> listed;
        const auto& storage = ti.files();
        for (const auto i : storage.file_range()) {
            if (storage.pad_file_at(i) && !with_pads) continue;
            listed.push_back({storage.file_path(i), storage.file_size(i)});
        }
        return listed;
    }

    static std::vector<Listed> our_files(const TorrentInfo& t)
    {
        std::vector<Listed> listed;
        for (const auto& f : t.files()) listed.push_back({f["path"].as_string(), f["size"].as_int()});
        return listed;
    }

    // A SHA-1 v1 hash if the torrent has one, else the first 20 bytes of the v2 SHA-256.
    // TorrentInfo::info_hash must give the same.
    static std::string engine_id(const lt::torrent_info& ti)
    {
        const auto hashes = ti.info_hashes();
        if (hashes.has_v1()) return hex(hashes.v1);
        return hex(hashes.v2, 20);
    }

    // Every listed file sits in both trees at its path, with its index and
    // length, and nothing else is a file there.
    static void expect_trees_match_files(const fs::path& file, int bt_version)
    {
        // An empty Value as metainfo makes TorrentInfo read and decode the named file.
        const TorrentInfo one(file.string(), 1, Value(), bt_version);
        const TorrentInfo two(file.string(), 2, Value(), bt_version);
        // Both formats must give the same flat list, so one list can check both trees.
        ASSERT_EQ(one.files(), two.files());
        const List& files = one.files();
        std::size_t in_one = 0;
        // A lambda cannot name itself, so it takes itself as self to recurse. Maps are folders and
        // anything else is an [index, size, true] leaf whose joined path must equal the file's
        // path.
        const auto check1 = [&](const Value& tree, const std::string& parent, auto& self) -> void {
            for (const auto& [key, node] : tree.as_map()) {
                const std::string path = parent.empty() ? key.as_string() : parent + "/" + key.as_string();
                if (node.is_map()) {
                    self(node, path, self);
                    continue;
                }
                ++in_one;
                // The ASSERT below returns only from this call of the lambda, and the other leaves
                // are still checked.
                const auto index = static_cast<std::size_t>(node.at(0).as_int());
                ASSERT_LT(index, files.size());
                EXPECT_EQ(node, Value(List{static_cast<std::int64_t>(index), files[index]["size"], true}));
                EXPECT_EQ(files[index]["path"], Value(path));
            }
        };
        check1(one.files_tree(), "", check1);
        std::size_t in_two = 0;
        // Every node, folder or file, must have download true. "path" is checked only when
        // present, because format-2 single-file leaves leave it out.
        const auto check2 = [&](const Value& folder, auto& self) -> void {
            for (const auto& [key, node] : folder["contents"].as_map()) {
                EXPECT_EQ(node["download"], Value(true));
                if (node["type"] == Value("dir")) {
                    self(node, self);
                    continue;
                }
                ++in_two;
                const auto index = static_cast<std::size_t>(node["index"].as_int());
                ASSERT_LT(index, files.size());
                EXPECT_EQ(node["length"], files[index]["size"]);
                if (node.as_map().contains("path")) {
                    EXPECT_EQ(node["path"], files[index]["path"]);
                }
            }
        };
        check2(two.files_tree(), check2);
        // Combined with each leaf's index check, matching counts mean each listed file shows up in
        // each tree. These torrents have no repeated paths.
        EXPECT_EQ(in_one, files.size());
        EXPECT_EQ(in_two, files.size());
    }

    TempDir dir;
};

TEST_F(TorrentInfoMadeByPeersTest, ReadsLikeTheEngine)
{
    struct Made {
        std::string label;
        fs::path file;
    };
    // Seven torrents covering mktorrent v1 and libtorrent's v1, v2 and hybrid layouts, each as a
    // single file and as the album folder, except libtorrent v1 single.
    const std::vector<Made> made{
        {"mktorrent v1 single", mktorrent("song.mp3")},
        {"mktorrent v1 multi", mktorrent("album")},
        {"libtorrent v1 multi", lt_make("album", lt::create_torrent::v1_only, "v1")},
        {"libtorrent v2 single", lt_make("song.mp3", lt::create_torrent::v2_only, "v2")},
        {"libtorrent v2 multi", lt_make("album", lt::create_torrent::v2_only, "v2")},
        {"libtorrent hybrid multi", lt_make("album", {}, "hybrid")},
        {"libtorrent hybrid single", lt_make("song.mp3", {}, "hybrid")},
    };
    for (const auto& [label, file] : made) {
        SCOPED_TRACE(label);
        // libtorrent's own reading of the file is the reference for the id, the name and the file
        // list.
        const lt::torrent_info engine(file.string());
        for (const int bt_version : {1, 2}) {
            SCOPED_TRACE(bt_version);
            const TorrentInfo t(file.string(), 1, Value(), bt_version);
            EXPECT_EQ(t.info_hash(), engine_id(engine));
            EXPECT_EQ(t.name(), engine.name());
            // Pad files are listed only where the torrent file lists them:
            // in the v1 view. The engine lays out v2-only torrents with pad
            // files that no torrent file names.
            const auto& hashes = engine.info_hashes();
            // v1-only torrents give the v1 view for either requested version and v2-only ones
            // never do. Hybrids give it unless version 2 is asked for.
            const bool v1_view = hashes.has_v1() && !(bt_version == 2 && hashes.has_v2());
            EXPECT_EQ(our_files(t), engine_files(engine, v1_view));
            // filedata must be the file's bytes exactly as read.
            EXPECT_EQ(t.filedata(), read_file(file));
            expect_trees_match_files(file, bt_version);
        }
    }
}

TEST_F(TorrentInfoMadeByPeersTest, HybridDefaultViewListsPadFiles)
{
    const fs::path file = lt_make("album", {}, "hybrid");
    // With no further arguments the default view of a hybrid lists the v1 pad files.
    const TorrentInfo t(file.string());
    const auto paths = file_paths(t);
    const auto pads =
        std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("album/.pad/"); });
    EXPECT_GT(pads, 0);
    // album has three real files, so every other path must be a pad.
    EXPECT_EQ(paths.size(), 3u + static_cast<std::size_t>(pads));
}

TEST_F(TorrentInfoMadeByPeersTest, IdUsesInfoBytesAsWrittenEvenWhenKeysUnsorted)
{
    // Re-encoding would sort the keys and give another hash than the
    // engine, which hashes the bytes as they are.
    const std::string info = "d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "e";
    const std::string unsorted = "d4:name1:x6:lengthi5e12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "e";
    const fs::path file = dir.write("unsorted.torrent", "d4:info" + unsorted + "e");
    const TorrentInfo t(file.string());
    EXPECT_EQ(t.info_hash(), engine_id(lt::torrent_info(file.string())));
    // From the file, the id hashes the raw info bytes. Rebuilt from the decoded metainfo, the info
    // is re-encoded with sorted keys and hashes like the sorted info.
    EXPECT_NE(t.info_hash(), TorrentInfo("", 1, t.metainfo()).info_hash());
    EXPECT_EQ(TorrentInfo("", 1, t.metainfo()).info_hash(), hex(lt::hasher(info).final()));
}

// ---------------------------------------------------------------------------
// Torrents from metadata.

TEST(TorrentInfoFromMetadataTest, NonMapAnswersNothing)
{
    // A string that happens to look like bencoding stays a string and is not decoded. Non-maps
    // give an empty optional rather than throw.
    EXPECT_FALSE(TorrentInfo::from_metadata(Value("d4:name1:xe")).has_value());
    EXPECT_FALSE(TorrentInfo::from_metadata(Value(List{})).has_value());
}

TEST(TorrentInfoFromMetadataTest, FiledataIsBencodedMetainfo)
{
    const Value info = Map{{"name", "x"}, {"length", 5}};
    // The info dictionary is wrapped as the only key of a new metainfo, and filedata is that
    // wrapper bencoded.
    const auto plain = TorrentInfo::from_metadata(info);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->filedata(), "d4:infod6:lengthi5e4:name1:xee");
    EXPECT_EQ(plain->files(), List{file_entry("x", 5)});

    // Trackers come as a list of tiers. announce takes the first URL of the first tier and
    // announce-list keeps all tiers, with keys in sorted order before info. The id is the same as
    // without trackers.
    const auto tracked = TorrentInfo::from_metadata(info, List{List{"http://a/1", "http://a/2"}, List{"udp://b/3"}});
    ASSERT_TRUE(tracked);
    EXPECT_EQ(tracked->filedata(),
              "d8:announce10:http://a/1"
              "13:announce-listll10:http://a/110:http://a/2el9:udp://b/3ee"
              "4:infod6:lengthi5e4:name1:xee");
    EXPECT_EQ(tracked->info_hash(), plain->info_hash());
}

TEST(TorrentInfoFromMetadataTest, MalformedTrackersAreRefused)
{
    const Value info = Map{{"name", "x"}, {"length", 5}};
    // The cases are a bare string, a list of URLs instead of a list of tiers, and a tier holding
    // an integer.
    for (const Value& trackers : {Value("http://a"), Value(List{"http://a"}), Value(List{List{1}})}) {
        SCOPED_TRACE(trackers.repr());
        EXPECT_THROW(TorrentInfo::from_metadata(info, trackers), InvalidTorrentError);
    }
}

TEST(TorrentInfoFromMetadataTest, IdIsSha1OfCanonicalInfo)
{
    // With keys sorted, length comes before name, and the SHA-1 of those exact bytes is the id.
    const auto t = TorrentInfo::from_metadata(Map{{"name", "x"}, {"length", 5}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->info_hash(), hex(lt::hasher(std::string("d6:lengthi5e4:name1:xe")).final()));
}

TEST(TorrentInfoFromMetadataTest, V2OnlyIdIsTruncatedSha256)
{
    const auto t = TorrentInfo::from_metadata(v2_metainfo("a", Map{{"a", v2_file(1)}})["info"]);
    ASSERT_TRUE(t);
    // filedata is "d4:info" (7 bytes), then the info, then one closing "e". So for an info of n
    // bytes the size is n + 8, and the info starts at offset 7 with length size - 8. This holds
    // only while info is the sole key.
    const std::string info = t->filedata().substr(std::string("d4:info").size(), t->filedata().size() - 8);
    const lt::sha256_hash full = lt::hasher256(info).final();
    EXPECT_EQ(t->info_hash(), hex(full, 20));
}

TEST(TorrentInfoAsDictTest, NamedFields)
{
    const TorrentInfo t("", 2, album_metainfo());
    // as_dict copies just the named fields. A name it does not know, such as comment, throws
    // KeyError.
    const Map fields = t.as_dict({"name", "info_hash", "files_tree"});
    EXPECT_EQ(fields, (Map{{"name", "album"}, {"info_hash", t.info_hash()}, {"files_tree", t.files_tree()}}));
    const Map rest = t.as_dict({"files", "metainfo", "filedata"});
    // metainfo is the Value the object was built from, unchanged.
    EXPECT_EQ(rest, (Map{{"files", t.files()}, {"metainfo", album_metainfo()}, {"filedata", t.filedata()}}));
    EXPECT_THROW(t.as_dict({"name", "comment"}), KeyError);
}

// ---------------------------------------------------------------------------
// Files that cannot be read.

class TorrentInfoReadFailureTest : public ::testing::Test {
protected:
    // The open must throw InvalidTorrentError whose text starts with message_start, and that text
    // must be logged exactly once at WARNING. Any other exception type escapes and fails the test.
    void expect_refused(const std::string& filename, const std::string& message_start)
    {
        test::LogCapture log;
        try {
            TorrentInfo t(filename);
            ADD_FAILURE() << "accepted " << filename;
        } catch (const InvalidTorrentError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith(message_start));
            EXPECT_EQ(log.count(log::WARNING, e.what()), 1u);
        }
        // With an empty filename nothing is opened, so the debug line is expected only for real
        // names.
        if (!filename.empty()) {
            EXPECT_EQ(log.count(log::DEBUG, "Attempting to open " + filename + "."), 1u);
        }
    }

    TempDir dir;
};

TEST_F(TorrentInfoReadFailureTest, NoSource)
{
    // No filename and no metainfo leaves nothing to read.
    expect_refused("", "Requires valid arguments.");
}

TEST_F(TorrentInfoReadFailureTest, UnreadableFiles)
{
    const std::string missing = (dir.path() / "missing.torrent").string();
    // The text after the colon is the system's error description for the failed open.
    expect_refused(missing, "Unable to open " + missing + ": No such file or directory");
    expect_refused(dir.path().string(), "Unable to open " + dir.path().string() + ": Is a directory");
    // One byte over ten million, which is expected to be over the size limit.
    const fs::path big = dir.write("big.torrent", std::string(10'000'001, 'x'));
    expect_refused(big.string(), "Unable to open " + big.string() + ": larger than");
}

TEST_F(TorrentInfoReadFailureTest, UndecodableFiles)
{
    // A valid single-file torrent from which the broken cases below are derived.
    const std::string good = "d4:infod6:lengthi5e4:name1:xee";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 3)},
        {"not bencoding", "<html>not a torrent</html>"},
        {"string longer than file", "d4:info999:abce"},
        {"integer overflow", "d4:infod6:lengthi99999999999999999999e4:name1:xee"},
        {"too deep", std::string(200, 'l') + std::string(200, 'e')},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        const fs::path file = dir.write(label + ".torrent", bytes);
        expect_refused(file.string(), "Failed to decode " + file.string() + ": ");
    }
}

TEST_F(TorrentInfoReadFailureTest, ManyItemsWithinSizeLimitAreRefused)
{
    // Small items are cheap in the file and dear in memory: the item count
    // is bounded, not just the size.
    std::string many = "d4:infod4:name1:x6:lengthi1e1:zl";
    // 3.1 million empty strings take about 6.2 MB, under the file size limit, but their number
    // goes over the decoder's item limit.
    for (int i = 0; i < 3'100'000; ++i) many += "0:";
    many += "eee";
    const fs::path file = dir.write("many.torrent", many);
    expect_refused(file.string(), "Failed to decode " + file.string() + ": ");
}

// ---------------------------------------------------------------------------
// Malformed metainfo.

struct MalformedCase {
    const char* label;
    // A function rather than a Value, so each test builds a fresh metainfo.
    std::function<Value()> metainfo;
};

class TorrentInfoMissingKeyTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(TorrentInfoMissingKeyTest, FailsWithKeyError)
{
    // Missing keys must fail the same way in both tree formats.
    for (const int format : {1, 2}) EXPECT_THROW(TorrentInfo("", format, GetParam().metainfo()), KeyError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TorrentInfoMissingKeyTest,
    ::testing::Values(MalformedCase{"NoInfo",
                                    [] {
                                        return Value(Map{{"announce", "http://a"}});
                                    }},
                      MalformedCase{"NoName",
                                    [] {
                                        return Value(Map{{"info", Map{{"length", 1}}}});
                                    }},
                      MalformedCase{"SingleFileWithoutLength",
                                    [] {
                                        return Value(Map{{"info", Map{{"name", "x"}}}});
                                    }},
                      MalformedCase{"FileWithoutLength",
                                    [] {
                                        return with_info(album_metainfo(), "files", List{Map{{"path", List{"a"}}}});
                                    }},
                      MalformedCase{"FileWithoutPath",
                                    [] {
                                        return with_info(album_metainfo(), "files", List{Map{{"length", 1}}});
                                    }},
                      MalformedCase{"V2FileWithoutLength",
                                    [] {
                                        // The leaf node under "" is empty, so it has no length.
                                        return v2_metainfo("d", Map{{"a", Map{{"", Map{}}}}});
                                    }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TorrentInfoTreesTest, HybridV2ViewWithoutFileTreeFailsOnlyWhenChosen)
{
    // The album marked as meta version 2 has no file tree. Only the v2 view needs one, so only
    // that view throws.
    const Value metainfo = with_info(album_metainfo(), "meta version", 2);
    EXPECT_THROW(TorrentInfo("", 1, metainfo, 2), KeyError);
    EXPECT_NO_THROW(TorrentInfo("", 1, metainfo, 1));
}

class TorrentInfoInvalidTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(TorrentInfoInvalidTest, FailsWithInvalidTorrentError)
{
    // Each malformed case is tried in all four combinations of tree format and version.
    for (const int format : {1, 2})
        for (const int version : {1, 2})
            EXPECT_THROW(TorrentInfo("", format, GetParam().metainfo(), version), InvalidTorrentError);
}

// Each element must be a List of path components, and each becomes a file of length 1 in the
// album.
Value album_with_paths(List paths)
{
    List files;
    for (auto& p : paths) files.push_back(v1_file(std::move(p.as_list()), 1));
    return with_info(album_metainfo(), "files", std::move(files));
}

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, TorrentInfoInvalidTest,
    ::testing::Values(
        MalformedCase{"MetainfoNotMap", [] { return Value(List{}); }},
        MalformedCase{"InfoNotMap",
                      [] {
                          return Value(Map{{"info", "x"}});
                      }},
        MalformedCase{"NameNotString", [] { return with_info(album_metainfo(), "name", 5); }},
        MalformedCase{"FilesNotList", [] { return with_info(album_metainfo(), "files", Map{}); }},
        MalformedCase{"FileNotMap", [] { return with_info(album_metainfo(), "files", List{"a"}); }},
        MalformedCase{"PathNotList",
                      [] {
                          return with_info(album_metainfo(), "files", List{Map{{"length", 1}, {"path", "a"}}});
                      }},
        MalformedCase{"PathPartNotString",
                      [] {
                          return album_with_paths(List{List{"a", 3}});
                      }},
        MalformedCase{"LengthNotInteger",
                      [] {
                          return with_info(album_metainfo(), "files", List{Map{{"length", "1"}, {"path", List{"a"}}}});
                      }},
        MalformedCase{"FileTreeNotMap",
                      [] {
                          return Value(Map{{"info", Map{{"name", "d"}, {"meta version", 2}, {"file tree", List{}}}}});
                      }},
        MalformedCase{"V2NodeNotMap",
                      [] {
                          return v2_metainfo("d", Map{{"a", 5}});
                      }},
        MalformedCase{"NotBencodable", [] { return with_info(album_metainfo(), "private", 1.5); }}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Lengths, TorrentInfoInvalidTest,
    ::testing::Values(
        MalformedCase{"Negative", [] { return with_info(album_metainfo(), "files", List{v1_file({"a"}, -1)}); }},
        MalformedCase{"SingleNegative",
                      [] {
                          return Value(Map{{"info", Map{{"name", "x"}, {"length", -5}}}});
                      }},
        MalformedCase{
            "FolderSumOverflows",
            [] {
                // INT64_MAX + 1 would overflow the album's folder sum, so it must be refused
                // rather than wrap.
                return with_info(album_metainfo(), "files", List{v1_file({"a"}, INT64_MAX), v1_file({"b"}, 1)});
            }},
        MalformedCase{"V2FolderSumOverflows",
                      [] {
                          return v2_metainfo("d", Map{{"a", v2_file(INT64_MAX)}, {"b", v2_file(1)}});
                      }}),
    [](const auto& info) { return std::string(info.param.label); });

// Names and paths that would lead outside the torrent's folder.
INSTANTIATE_TEST_SUITE_P(
    HostilePaths, TorrentInfoInvalidTest,
    ::testing::Values(MalformedCase{"DotDot", [] { return album_with_paths(List{List{".."}}); }},
                      MalformedCase{"DotDotInside",
                                    [] {
                                        // The two ".." components would climb two levels above the
                                        // torrent's folder.
                                        return album_with_paths(List{List{"a", "..", "..", "etc"}});
                                    }},
                      MalformedCase{"Dot",
                                    [] {
                                        return album_with_paths(List{List{".", "a"}});
                                    }},
                      MalformedCase{"AbsoluteComponent", [] { return album_with_paths(List{List{"/etc/passwd"}}); }},
                      MalformedCase{"EmptyComponent",
                                    [] {
                                        return album_with_paths(List{List{"a", "", "b"}});
                                    }},
                      MalformedCase{"EmptyPath", [] { return album_with_paths(List{List{}}); }},
                      MalformedCase{"BackslashDotDot", [] { return album_with_paths(List{List{"..\\..\\x"}}); }},
                      MalformedCase{"SeparatorHidesDotDot", [] { return album_with_paths(List{List{"a/../../x"}}); }},
                      MalformedCase{"Utf8PathDotDot",
                                    [] {
                                        // path.utf-8 replaces path and is checked the same way.
                                        return with_info(
                                            album_metainfo(), "files",
                                            List{Map{
                                                {"length", 1}, {"path", List{"a"}}, {"path.utf-8", List{"..", "x"}}}});
                                    }},
                      MalformedCase{"NameDotDot", [] { return with_info(album_metainfo(), "name", ".."); }},
                      MalformedCase{"NameAbsolute", [] { return with_info(album_metainfo(), "name", "/tmp"); }},
                      MalformedCase{"NameUtf8DotDot", [] { return with_info(album_metainfo(), "name.utf-8", ".."); }},
                      MalformedCase{"SingleNameDotDot",
                                    [] {
                                        return Value(Map{{"info", Map{{"name", ".."}, {"length", 1}}}});
                                    }},
                      MalformedCase{"SingleNameEmpty",
                                    [] {
                                        // An empty name would leave the single file with no name
                                        // at all.
                                        return Value(Map{{"info", Map{{"name", ""}, {"length", 1}}}});
                                    }},
                      MalformedCase{"SingleNameWithSeparator",
                                    [] {
                                        return Value(Map{{"info", Map{{"name", "../x"}, {"length", 1}}}});
                                    }},
                      MalformedCase{"SingleNameWithBackslash",
                                    [] {
                                        return Value(Map{{"info", Map{{"name", "a\\b"}, {"length", 1}}}});
                                    }},
                      MalformedCase{"TooDeep",
                                    [] {
                                        // 101 components are refused, while the 99 in
                                        // DeepButBoundedPathsAreRead are read, which places the
                                        // depth limit between them.
                                        List path;
                                        for (int i = 0; i < 101; ++i) path.push_back("d");
                                        return album_with_paths(List{path});
                                    }},
                      MalformedCase{"V2DotDot",
                                    [] {
                                        return v2_metainfo("d", Map{{"..", v2_file(1)}});
                                    }},
                      MalformedCase{"V2Separator",
                                    [] {
                                        return v2_metainfo("d", Map{{"x/../../y", v2_file(1)}});
                                    }},
                      MalformedCase{"V2EmptyName",
                                    [] {
                                        // Unlike v1, whose files then sit at the top, a v2 torrent
                                        // with several files and an empty name is refused.
                                        return v2_metainfo("", Map{{"a", v2_file(1)}, {"b", v2_file(1)}});
                                    }},
                      MalformedCase{"V2NameDotDot",
                                    [] {
                                        return v2_metainfo("..", Map{{"a", v2_file(1)}});
                                    }},
                      MalformedCase{"V2TooDeep",
                                    [] {
                                        // Wraps the leaf in 101 nested folders named d.
                                        Value node = v2_file(1);
                                        for (int i = 0; i < 101; ++i) node = Map{{"d", node}};
                                        return v2_metainfo("d", node.as_map());
                                    }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TorrentInfoPathTest, DeepButBoundedPathsAreRead)
{
    List path;
    for (int i = 0; i < 99; ++i) path.push_back("d");
    const TorrentInfo t("", 2, album_with_paths(List{path}));
    ASSERT_EQ(t.files().size(), 1u);
    // album plus 99 "/d" parts: 5 + 99 * 2 = 203 characters.
    EXPECT_EQ(t.files()[0]["path"].as_string().size(), std::string("album").size() + 99 * 2);
}

TEST(TorrentInfoPathTest, NameWithSeparatorBecomesFoldersOfMultiFileTorrent)
{
    // For a multi-file torrent a separator in the name becomes nested folders. For a single file
    // it is refused, as the hostile cases show.
    const TorrentInfo t("", 1, with_info(album_metainfo(), "name", "music\\album"));
    EXPECT_EQ(file_paths(t), (std::vector<std::string>{"music/album/a.mp3", "music/album/cd2/b.mp3"}));
    EXPECT_TRUE(t.files_tree()["music"]["album"].is_map());
}

// ---------------------------------------------------------------------------
// The tree builders on their own.

TEST(FileTree2Test, BuildsFoldersAlongPaths)
{
    // A trailing slash makes an empty folder. Without one the last part is a file. The root is a
    // dir node like every folder.
    const FileTree2 tree({"top/sub/file.txt", "top/empty/", "top/b"});
    const Value expected =
        Map{{"contents",
             Map{{"top", Map{{"type", "dir"},
                             {"contents",
                              Map{{"sub", Map{{"type", "dir"}, {"contents", Map{{"file.txt", Map{{"type", "file"}}}}}}},
                                  {"empty", Map{{"type", "dir"}, {"contents", Map{}}}},
                                  {"b", Map{{"type", "file"}}}}}}}}},
            {"type", "dir"}};
    EXPECT_EQ(tree.get_tree(), expected) << tree.get_tree().repr();
}

TEST(FileTree2Test, LaterPathReplacesEarlierNode)
{
    // A path through an earlier file turns it into a folder, and a file
    // path replaces a folder of that name; no input leaves a half-made tree.
    const FileTree2 tree({"a", "a/b", "c/d", "c"});
    EXPECT_EQ(tree.get_tree()["contents"]["a"]["contents"]["b"]["type"], Value("file"));
    EXPECT_EQ(tree.get_tree()["contents"]["c"], Value(Map{{"type", "file"}}));
}

TEST(FileTree2Test, FolderPathKeepsExistingFolder)
{
    // A folder path naming an existing folder keeps its contents rather than emptying it.
    const FileTree2 tree({"a/b", "a/"});
    EXPECT_TRUE(tree.get_tree()["contents"]["a"]["contents"].as_map().contains("b"));
}

TEST(FileTree2Test, RefusesUnsafePaths)
{
    // Each path must be refused by both builders. FileTree takes its paths as the keys of a Map.
    for (const std::string path : {"", "/", "/abs", "a//b", "../x", "a/./b", "a/.."}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(FileTree2({path}), InvalidTorrentError);
        EXPECT_THROW(FileTree(Map{{path, Value()}}), InvalidTorrentError);
    }
}

TEST(FileTree2Test, WalkVisitsFolderBeforeContentsInInsertionOrder)
{
    // The walk is pre-order in insertion order, which is why z/y comes before z/x.
    FileTree2 tree({"z/y", "z/x/w", "a"});
    std::vector<std::string> visited;
    tree.walk([&](const std::string& path, Value&) -> std::optional<Value> {
        visited.push_back(path);
        return std::nullopt;
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"z", "z/y", "z/x", "z/x/w", "a"}));
}

TEST(FileTree2Test, WalkReplacesNodesAndDescendsIntoReplacement)
{
    FileTree2 tree({"d/old", "f"});
    std::vector<std::string> visited;
    // Returning a Value replaces the node and the walk descends into the replacement, so d/old is
    // never visited. Returning nullopt keeps the node, which may still be changed through the
    // reference.
    tree.walk([&](const std::string& path, Value& node) -> std::optional<Value> {
        visited.push_back(path);
        if (path == "d") return Value(Map{{"type", "dir"}, {"contents", Map{{"new", Map{{"type", "file"}}}}}});
        if (path == "f") return Value(Map{{"type", "file"}, {"seen", true}});
        node.as_map().set("seen", true);
        return std::nullopt;
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"d", "d/new", "f"}));
    EXPECT_EQ(tree.get_tree()["contents"]["d"]["contents"]["new"]["seen"], Value(true));
    EXPECT_FALSE(tree.get_tree()["contents"]["d"]["contents"].as_map().contains("old"));
    EXPECT_EQ(tree.get_tree()["contents"]["f"]["seen"], Value(true));
}

TEST(FileTreeTest, FilesAreEmptyListsUntilWalked)
{
    // FileTree ignores the map's values: files start as empty lists and folders as maps, with the
    // trailing slash marking sub as a folder.
    FileTree tree(Map{{"top/a", 1}, {"top/sub/", 2}, {"b", 3}});
    EXPECT_EQ(tree.get_tree(), Value(Map{{"top", Map{{"a", List{}}, {"sub", Map{}}}}, {"b", List{}}}));

    std::vector<std::string> visited;
    tree.walk([&](const std::string& path, Value& node) -> std::optional<Value> {
        visited.push_back(path);
        // Each file is replaced by a list holding its path's length: top/a gives 5 and b gives 1.
        if (node.is_list()) return List{path.size()};
        return std::nullopt;
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"top", "top/a", "top/sub", "b"}));
    EXPECT_EQ(tree.get_tree(), Value(Map{{"top", Map{{"a", List{5}}, {"sub", Map{}}}}, {"b", List{1}}}));
}

TEST(FileTreeTest, BTv2BuildersNumberFilesAndSumFolders)
{
    // FiletreeBTv2 gives [index, length] pairs numbered x/p 0, x/q 1, y 2. FileTree2BTv2 gives dir
    // and file nodes with folder x summed to 2 + 3 = 5. Neither adds download flags.
    const Map file_tree{{"x", Map{{"p", v2_file(2)}, {"q", v2_file(3)}}}, {"y", v2_file(4)}};
    EXPECT_EQ(FiletreeBTv2(file_tree).get_tree(),
              Value(Map{{"x", Map{{"p", List{0, 2}}, {"q", List{1, 3}}}}, {"y", List{2, 4}}}));
    const Value two = FileTree2BTv2(file_tree).get_tree();
    EXPECT_EQ(two["contents"]["x"],
              Value(Map{{"type", "dir"},
                        {"contents", Map{{"p", Map{{"type", "file"}, {"index", 0}, {"length", 2}}},
                                         {"q", Map{{"type", "file"}, {"index", 1}, {"length", 3}}}}},
                        {"length", 5}}));
    EXPECT_EQ(two["contents"]["y"], Value(Map{{"type", "file"}, {"index", 2}, {"length", 4}}));
}

// Magnet metadata arrives as bencoded bytes: only one whole value decodes.
TEST(BdecodeValue, DecodesWholeValuesAndRefusesBrokenOnes)
{
    EXPECT_EQ(bdecode_value("d4:infod6:lengthi5e4:name1:aee"), Value(Map{{"info", Map{{"length", 5}, {"name", "a"}}}}));
    EXPECT_EQ(bdecode_value("l0:i-3ei0ee"), Value(List{"", -3, 0}));
    // With a repeated key, the first value is kept and the second is dropped.
    EXPECT_EQ(bdecode_value("d1:ai1e1:ai2ee"), Value(Map{{"a", 1}})) << "the first of repeated keys counts";
    // The cases are: empty input, an unfinished integer, an integer with no digits, a string
    // shorter than its length, a key without a value, a non-string key, an unclosed list, an
    // unknown type byte, a negative length, an unclosed dictionary, an overflowing integer and
    // nesting 2000 deep.
    const std::vector<std::string> broken{
        "",
        "i12",
        "ie",
        "5:abc",
        "d1:ae",
        "di1ei2ee",
        "l",
        "x",
        "-1:a",
        "d1:a",
        "i99999999999999999999e",
        std::string(2000, 'l') + std::string(2000, 'e'),
    };
    // Only the first 20 bytes go into a failure message, so the 4000-byte case stays readable.
    for (const auto& bytes : broken) EXPECT_THROW(bdecode_value(bytes), InvalidTorrentError) << bytes.substr(0, 20);
}

}  // namespace
}  // namespace ostrel::ui
