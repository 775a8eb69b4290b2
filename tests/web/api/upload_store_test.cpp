/*
 * Exercises UploadStore, which writes uploaded bytes into a private folder per session under the
 * system temporary folder and later answers whether a path names a file it wrote for that session.
 * The fixture points TMPDIR at a scratch folder before the store exists, so every folder it makes
 * can be found and checked there. The tests move from storing, through the paths ownership must
 * refuse, to download folders made for a session, removal of one file or a whole session, and
 * cleanup when the store itself is destroyed.
 */
#include "ostrel/ui/web/api/upload_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;

// Every folder the store makes lands in a scratch temporary folder of the
// test's own.
class UploadStoreTest : public ::testing::Test {
protected:
    ostrel::test::TempDir tmp;
    // Members are built in declaration order, so TMPDIR already names the scratch folder when the
    // store below is constructed; declaring store above these two would build it before TMPDIR
    // changes.
    ostrel::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    UploadStore store;

    // Canonical form, because the store's folders compare equal only to the fully resolved path,
    // which differs from tmp.path() when the temporary folder sits behind a symlink.
    fs::path resolved_tmp() const { return fs::canonical(tmp.path()); }
};

TEST_F(UploadStoreTest, StoresPrivateFilesInAFolderPerSession)
{
    // With no third argument the file gets the .torrent extension; a third argument replaces it,
    // as with the .egg upload below.
    const fs::path first = store.store("session-a", "d8:announce0:e");
    const fs::path second = store.store("session-a", "second");
    const fs::path other = store.store("session-b", "other", ".egg");

    EXPECT_EQ(ostrel::test::read_file(first), "d8:announce0:e");
    EXPECT_EQ(first.extension(), ".torrent");
    EXPECT_EQ(other.extension(), ".egg");
    EXPECT_EQ(first.parent_path(), second.parent_path());
    EXPECT_NE(first.parent_path(), other.parent_path());
    EXPECT_EQ(first.parent_path(), store.session_folder("session-a"));
    EXPECT_EQ(first.parent_path().parent_path(), resolved_tmp());
    EXPECT_TRUE(first.parent_path().filename().string().starts_with("ostrelweb-"));
    // Owner-only modes: 0700 on the session folder and 0600 on each stored file.
    EXPECT_EQ(ostrel::test::file_mode(first.parent_path()), 0700u);
    EXPECT_EQ(ostrel::test::file_mode(first), 0600u);

    EXPECT_TRUE(store.owns("session-a", first));
    EXPECT_TRUE(store.owns("session-a", second));
    EXPECT_TRUE(store.owns("session-b", other));
}

// Only files the store wrote itself count: a file placed in the session folder some other way, a
// symlink even to a file the store did write, anything in a subfolder, a path that steps out
// through .., the folder itself, a missing file, a bare relative name and an empty path are all
// refused.
TEST_F(UploadStoreTest, OwnsOnlyWhatItStoredForThatSession)
{
    const fs::path mine = store.store("session-a", "mine");
    const fs::path theirs = store.store("session-b", "theirs");
    const fs::path folder = mine.parent_path();
    const fs::path outside = tmp / "outside.torrent";
    std::ofstream(outside) << "outside";
    std::ofstream(folder / "planted.torrent") << "planted";
    fs::create_symlink(outside, folder / "link.torrent");
    fs::create_symlink(theirs, folder / "link-to-theirs.torrent");
    fs::create_directory(folder / "sub");
    std::ofstream(folder / "sub" / "nested.torrent") << "nested";

    const std::vector<fs::path> refused = {
        theirs,
        outside,
        folder / "planted.torrent",
        folder / "link.torrent",
        folder / "link-to-theirs.torrent",
        folder / "sub" / "nested.torrent",
        folder / ".." / "outside.torrent",
        folder / "sub" / ".." / ".." / "outside.torrent",
        folder,
        folder / "never-made.torrent",
        mine.filename(),
        "/etc/passwd",
        "",
    };
    for (const auto& path : refused) EXPECT_FALSE(store.owns("session-a", path)) << path;
    EXPECT_FALSE(store.owns("session-c", mine));
    EXPECT_FALSE(store.owns("", mine));
    // The same file reached through a parent step is still that file.
    EXPECT_TRUE(store.owns("session-a", folder / "sub" / ".." / mine.filename()));
}

// A download folder from make_folder sits directly in the temporary folder and owns any plain file
// placed straight in it, though the store did not write that file; subfolders and missing files
// are still refused.
TEST_F(UploadStoreTest, DownloadFoldersHoldFilesOfTheSession)
{
    const fs::path folder = store.make_folder("session-a");
    EXPECT_EQ(ostrel::test::file_mode(folder), 0700u);
    EXPECT_EQ(folder.parent_path(), resolved_tmp());
    std::ofstream(folder / "file.torrent") << "downloaded";
    fs::create_directory(folder / "sub");
    std::ofstream(folder / "sub" / "deeper.torrent") << "deeper";

    EXPECT_TRUE(store.owns("session-a", folder / "file.torrent"));
    EXPECT_FALSE(store.owns("session-b", folder / "file.torrent"));
    EXPECT_FALSE(store.owns("session-a", folder / "sub" / "deeper.torrent"));
    EXPECT_FALSE(store.owns("session-a", folder / "missing.torrent"));
}

TEST_F(UploadStoreTest, RemovingFilesAndSessions)
{
    const fs::path first = store.store("session-a", "1");
    const fs::path second = store.store("session-a", "2");
    const fs::path download = store.make_folder("session-a");
    const fs::path kept = store.store("session-b", "3");

    // Removal under the wrong session leaves the file where it is.
    store.remove("session-b", first);
    EXPECT_TRUE(fs::exists(first));
    store.remove("session-a", first);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(store.owns("session-a", first));
    EXPECT_TRUE(store.owns("session-a", second));

    // Dropping a session removes its upload folder and its download folders together, and leaves
    // other sessions' files owned.
    store.remove_session("session-a");
    EXPECT_FALSE(fs::exists(second.parent_path()));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_FALSE(store.owns("session-a", second));
    EXPECT_TRUE(store.owns("session-b", kept));
    store.remove_session("never-seen");

    // A session that comes back gets a new folder.
    const fs::path again = store.store("session-a", "again");
    EXPECT_NE(again.parent_path(), second.parent_path());
}

TEST_F(UploadStoreTest, EverythingGoesWithTheStore)
{
    auto own = std::make_unique<UploadStore>();
    const fs::path file = own->store("session-a", "x");
    const fs::path download = own->make_folder("session-b");
    // Destroying the store removes every folder it made, for every session, leaving the scratch
    // folder empty.
    own.reset();
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace ostrel::web
