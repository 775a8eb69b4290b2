// The file tree of the torrent detail screen on its own: how the daemon's
// file list groups into folders, and the folders' priority and progress.
#include "ostrel/ui/console/modes/file_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {
namespace {

std::vector<std::string> names(const std::vector<FileEntry>& level)
{
    std::vector<std::string> out;
    for (const FileEntry& entry : level) out.push_back(entry.name);
    return out;
}

TEST(FileTreeTest, FilesOfAFolderGroupOnlyWhenTheyFollowEachOther)
{
    const std::vector<FileEntry> grouped =
        build_file_tree({{0, "a/x", 10}, {1, "a/y", 20}, {2, "b", 5}}, {}, {4, 4, 4});
    ASSERT_EQ(names(grouped), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(grouped[0].children), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(grouped[0].index, 3);  // folders are numbered from the file count up
    EXPECT_EQ(grouped[0].size, 30);
    EXPECT_FALSE(grouped[0].expanded);
    EXPECT_EQ(grouped[1].index, 2);

    const std::vector<FileEntry> split = build_file_tree({{0, "a/x", 1}, {1, "b", 1}, {2, "a/y", 1}}, {}, {});
    EXPECT_EQ(names(split), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(split[0].index, 3);
    EXPECT_EQ(split[2].index, 4);

    // Padding files (index 1 here) have no row, but folders never take
    // their index.
    const std::vector<FileEntry> padded = build_file_tree({{0, "a/x", 1}, {2, "a/y", 1}}, {}, {});
    EXPECT_EQ(padded[0].index, 3);

    const std::vector<FileEntry> nested = build_file_tree({{0, "a/b/x", 1}, {1, "a/b/y", 2}, {2, "a/z", 4}}, {}, {});
    ASSERT_EQ(names(nested), (std::vector<std::string>{"a"}));
    EXPECT_EQ(names(nested[0].children), (std::vector<std::string>{"b", "z"}));
    EXPECT_EQ(nested[0].size, 7);
    EXPECT_EQ(nested[0].children[0].size, 3);
}

TEST(FileTreeTest, FolderPriorityIsTheSharedOneOrMixed)
{
    struct Case {
        std::vector<int> priorities;
        int folder;
    };
    for (const Case& c : std::vector<Case>{{{4, 4}, 4}, {{4, 7}, MIXED_PRIORITY}, {{0, 0}, 0}}) {
        std::vector<FileEntry> tree = build_file_tree({{0, "a/x", 1}, {1, "a/y", 1}}, {}, c.priorities);
        update_folder_priorities(tree);
        EXPECT_EQ(tree[0].priority, c.folder);
        EXPECT_EQ(format_priority(tree[0].priority),
                  c.folder == MIXED_PRIORITY ? "[Mixed]" : format_priority(c.folder));
    }
}

TEST(FileTreeTest, FolderProgressIsItsShareOfBytesDone)
{
    // 100 bytes done of 200: the small file complete, the large one at 0.
    std::vector<FileEntry> tree = build_file_tree({{0, "a/x", 100}, {1, "a/y", 100}}, {}, {});
    update_progress_texts(tree, {1.0, 0.0});
    EXPECT_EQ(tree[0].progress, "50%");
    EXPECT_EQ(tree[0].children[0].progress, "100%");

    update_progress_texts(tree, {0.5, 0.25});
    EXPECT_EQ(tree[0].progress, "37.5%");

    // A folder of empty files has no bytes to share: it shows its files'.
    std::vector<FileEntry> empty = build_file_tree({{0, "e/x", 0}}, {}, {});
    update_progress_texts(empty, {1.0});
    EXPECT_EQ(empty[0].progress, "100%");
}

}  // namespace
}  // namespace ostrel::console
