#include "ostrel/platform/real_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// A folder of links: "abs" and "rel" lead to "dir" (by an absolute and a
// relative target), "deep" to "dir/sub", "dir/up" to its own parent,
// "dangling" to a folder that does not exist, and "loop1" and "loop2" to
// each other.
class RealPathTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    // Real already: the temporary folder itself may lie behind a link.
    const fs::path root = fs::canonical(tmp.path());

    void SetUp() override
    {
        fs::create_directories(root / "dir" / "sub");
        std::ofstream(root / "dir" / "file") << "x";
        fs::create_directory_symlink(root / "dir", root / "abs");
        fs::create_directory_symlink("dir", root / "rel");
        fs::create_directory_symlink(root / "dir" / "sub", root / "deep");
        fs::create_directory_symlink("..", root / "dir" / "up");
        fs::create_directory_symlink(root / "missing" / "sub", root / "dangling");
        fs::create_symlink("loop2", root / "loop1");
        fs::create_symlink("loop1", root / "loop2");
    }
};

TEST_F(RealPathTest, ResolvesWhatExistsAndKeepsWhatWouldBeCreated)
{
    const struct {
        const char* path;
        const char* real;
    } cases[] = {
        {"dir", "dir"},
        {"dir/file", "dir/file"},
        {"dir/new/deeper", "dir/new/deeper"},
        {"dir/./../dir/file", "dir/file"},
        {"abs/file", "dir/file"},
        {"rel/new", "dir/new"},
        // ".." leaves the folder the link led to, not the link's name.
        {"deep/../file", "dir/file"},
        {"dir/up/dir/up", ""},
        // Stepping back over a name that does not exist reaches the disk
        // again, and its links count.
        {"new/../abs/x", "dir/x"},
        {"new/more/../../rel", "dir"},
        // Writing through a dangling link creates its target.
        {"dangling/x", "missing/sub/x"},
        {"dir/file/x", "dir/file/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(real_path(root / c.path), *c.real ? root / c.real : root);
    }
    EXPECT_EQ(real_path_below(root / "dir", "../abs/x"), root / "dir" / "x");
}

TEST_F(RealPathTest, LinksInACircleCannotBeResolved)
{
    EXPECT_THROW(real_path(root / "loop1" / "x"), std::system_error);
}

TEST(IsWithin, ComparesWholeNames)
{
    const struct {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"/x/conf", "/x/conf", true},
        {"/x/conf/a/b", "/x/conf", true},
        {"/x/conf2", "/x/conf", false},
        {"/x/conf2/a", "/x/conf", false},
        {"/x", "/x/conf", false},
        {"/x/conf/", "/x/conf", true},
        {"/x/conf", "/x/conf/", true},
        {"/a", "/", true},
        {"/", "/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(is_within(c.path, c.folder), c.within);
    }
}

}  // namespace
}  // namespace ostrel
