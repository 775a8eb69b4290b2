/*
 * Tests write_new_file, which creates a file only when its name is free. On a free name it returns
 * true, and the file holds the content with no mode bits beyond those asked for. An existing file,
 * folder or dangling link makes it return false and leaves everything as it was. A missing parent
 * folder throws filesystem_error. names_in checks that nothing else is left in the folder.
 */
#include "ostrel/files/new_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::names_in;

TEST(NewFile, AFreeNameGetsTheWholeContentAndNothingElseIsLeft)
{
    const test::TempDir dir;
    const fs::path path = dir / "made.torrent";
    ASSERT_TRUE(write_new_file(path, "content", 0640));
    EXPECT_EQ(test::read_file(path), "content");
    // Only bits outside 0640 are checked, since the umask may narrow the mode further.
    EXPECT_EQ(test::file_mode(path) & ~0640u, 0u) << "no more than asked for";
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"made.torrent"}));
}

TEST(NewFile, ATakenNameIsLeftAsItIs)
{
    const test::TempDir dir;
    std::ofstream(dir / "file") << "old";
    fs::create_directory(dir / "folder");
    // The link points at a name that does not exist; the check on target shows the write was not
    // made through it.
    fs::create_symlink(dir / "target", dir / "dangling");
    for (const char* name : {"file", "folder", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(write_new_file(dir / name, "new"));
    }
    EXPECT_EQ(test::read_file(dir / "file"), "old");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_FALSE(fs::exists(dir / "target")) << "a link is not followed";
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"file", "folder", "dangling"}));
}

TEST(NewFile, AFolderThatIsNotThereFailsClearly)
{
    const test::TempDir dir;
    try {
        write_new_file(dir / "missing" / "x.torrent", "new");
        ADD_FAILURE() << "written";
    } catch (const fs::filesystem_error& e) {
        // The error code, not the message, identifies the missing folder.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace ostrel
