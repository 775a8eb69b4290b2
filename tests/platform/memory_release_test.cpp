#include "ostrel/platform/memory_release.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ostrel {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

// Blocks this small come from the heap, never from mappings of their own,
// so once freed they stay resident until released.
constexpr std::size_t BLOCK = 1024;
constexpr std::size_t HEAP_GARBAGE = 64 * MIB;

// Writes every byte, and reads one back so that the writes are not dropped
// as dead.
void touch(char* memory, std::size_t size)
{
    std::memset(memory, 1, size);
    static volatile char sink;
    sink = memory[size - 1];
}

TEST(ReleaseFreeMemory, HandsFreedHeapBlocksBackToTheSystem)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "only glibc's allocator keeps freed blocks this way";
#endif
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(HEAP_GARBAGE / BLOCK);
    for (std::size_t i = 0; i < HEAP_GARBAGE / BLOCK; ++i) {
        blocks.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
        touch(blocks.back().get(), BLOCK);
    }
    // A live block above the garbage: free() alone gives back only the top
    // of the heap, so without a release the garbage stays resident.
    const auto above = std::make_unique<char[]>(BLOCK);
    blocks.clear();

    const std::size_t held = resident_bytes();
    ASSERT_GE(allocator_free_bytes(), HEAP_GARBAGE / 2);
    release_free_memory();
    EXPECT_LE(resident_bytes() + HEAP_GARBAGE / 2, held);
}

TEST(ResidentBytes, GrowsWithTouchedMemory)
{
    const std::size_t before = resident_bytes();
    ASSERT_GT(before, 0u);
    const auto big = std::make_unique_for_overwrite<char[]>(32 * MIB);
    touch(big.get(), 32 * MIB);
    EXPECT_GE(resident_bytes(), before + 16 * MIB);
}

}  // namespace
}  // namespace ostrel
