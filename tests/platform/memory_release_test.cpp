#include "ostrel/platform/memory_release.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"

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

// The flags the system keeps for the mapping that holds `address`
// (the "VmFlags" line of /proc/self/smaps); empty where it tells none.
std::string mapping_flags(const void* address)
{
    std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (!smaps) return {};
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    std::string flags;
    char line[512];
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long begin = 0, end = 0;
        if (std::sscanf(line, "%lx-%lx ", &begin, &end) == 2) {
            inside = at >= begin && at < end;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(smaps);
    return flags;
}

bool has_flag(const std::string& flags, const char* flag)
{
    return flags.find(std::string(" ") + flag) != std::string::npos;
}

// The size of the system's huge pages, 0 where it has none.
std::size_t system_huge_page_bytes()
{
    std::size_t huge = 0;
    std::FILE* size_file = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r");
    if (size_file) {
        if (std::fscanf(size_file, "%zu", &huge) != 1) huge = 0;
        std::fclose(size_file);
    }
    return huge;
}

// The advice covers the whole huge pages inside a buffer and goes again
// when withdrawn: freed heap that kept it would take a huge page for each
// small block later made there.
TEST(HugePageAdvice, CoversTheWholeHugePagesInsideABufferUntilWithdrawn)
{
    const std::size_t huge = system_huge_page_bytes();
    if (huge == 0) GTEST_SKIP() << "the system has no huge pages";
    const std::size_t size = 4 * huge;
    void* const mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // A buffer that starts a little into the mapping: its first whole
    // huge page starts at the next boundary.
    char* const buffer = static_cast<char*>(mapped) + 4096;
    const auto boundary = [&](std::size_t n) {
        const auto first = (reinterpret_cast<std::uintptr_t>(buffer) + huge - 1) / huge * huge;
        return reinterpret_cast<char*>(first + n * huge);
    };
    const std::size_t length = static_cast<std::size_t>(boundary(2) - buffer) + 100;
    {
        HugePageAdvice advice;
        advice.advise(buffer, length);
        EXPECT_FALSE(has_flag(mapping_flags(buffer), "hg")) << "the part before the first boundary";
        EXPECT_TRUE(has_flag(mapping_flags(boundary(0)), "hg"));
        EXPECT_TRUE(has_flag(mapping_flags(boundary(1)), "hg"));
        EXPECT_FALSE(has_flag(mapping_flags(boundary(2)), "hg")) << "the part after the last whole huge page";
        // The same range again changes nothing; withdrawn, none is left.
        advice.advise(buffer, length);
        EXPECT_TRUE(has_flag(mapping_flags(boundary(1)), "hg"));
        advice.withdraw();
        EXPECT_FALSE(has_flag(mapping_flags(boundary(0)), "hg"));
        EXPECT_FALSE(has_flag(mapping_flags(boundary(1)), "hg"));

        // A buffer too small to hold a whole huge page gets none.
        advice.advise(boundary(0) + 1, huge);
        EXPECT_FALSE(has_flag(mapping_flags(boundary(0) + huge / 2), "hg"));
        // Advice that moves to another buffer leaves the first.
        advice.advise(boundary(0), huge);
        advice.advise(boundary(1), huge);
        EXPECT_FALSE(has_flag(mapping_flags(boundary(0)), "hg"));
        EXPECT_TRUE(has_flag(mapping_flags(boundary(1)), "hg"));
    }
    EXPECT_FALSE(has_flag(mapping_flags(boundary(1)), "hg")) << "withdrawn when the advice goes";
    ::munmap(mapped, size);
}

// A buffer reserved for its content and advised over its capacity has the
// end of a content of a huge page or more inside an advised huge page;
// smaller contents get no room a huge page would fill.
TEST(HugePageAdvice, RoomReservedPastAContentPutsItsEndInAHugePage)
{
    const std::size_t huge = system_huge_page_bytes();
    if (huge == 0) GTEST_SKIP() << "the system has no huge pages";
    struct Case {
        std::size_t content;
        std::size_t reserved;
    };
    for (const Case& c : {Case{0, 0}, Case{4096, 4096}, Case{huge - 1, huge - 1}, Case{huge, 2 * huge},
                          Case{2 * huge + 100, 3 * huge + 100}})
        EXPECT_EQ(HugePageAdvice::reserve_for(c.content), c.reserved) << c.content;

    const std::size_t size = 6 * huge;
    void* const mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto first = (reinterpret_cast<std::uintptr_t>(mapped) + huge - 1) / huge * huge;
    // A buffer that starts a little after a boundary, with a content that
    // ends a little after two more.
    char* const buffer = reinterpret_cast<char*>(first) + 4096;
    const std::size_t content = 2 * huge + 100;
    {
        HugePageAdvice advice;
        advice.advise(buffer, HugePageAdvice::reserve_for(content));
        EXPECT_TRUE(has_flag(mapping_flags(buffer + content - 1), "hg"));
        // Advised over the content alone, its end is not.
        advice.advise(buffer, content);
        EXPECT_FALSE(has_flag(mapping_flags(buffer + content - 1), "hg"));
    }
    ::munmap(mapped, size);
}

// A block of a huge page or more starts at a huge page boundary, so that
// advice over it covers its start; smaller ones are plain blocks.
TEST(AllocateHugeAligned, StartsLargeBlocksAtAHugePageBoundary)
{
    const std::size_t huge = system_huge_page_bytes();
    if (huge == 0) GTEST_SKIP() << "the system has no huge pages";
    const AlignedBytes large = allocate_huge_aligned(huge + 100);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.get()) % huge, 0u);
    touch(large.get(), huge + 100);
    HugePageAdvice advice;
    advice.advise(large.get(), huge + 100);
    EXPECT_TRUE(has_flag(mapping_flags(large.get()), "hg"));
    advice.withdraw();

    const AlignedBytes small = allocate_huge_aligned(100);
    ASSERT_NE(small.get(), nullptr);
    touch(small.get(), 100);
}

TEST(ResidentBytes, GrowsWithTouchedMemory)
{
    const std::size_t before = resident_bytes();
    ASSERT_GT(before, 0u);
    const auto big = std::make_unique_for_overwrite<char[]>(32 * MIB);
    touch(big.get(), 32 * MIB);
    EXPECT_GE(resident_bytes(), before + 16 * MIB);
}

// A file of `size` bytes mapped and read through, so that its pages are
// resident in the process as file pages.
class ResidentMappedFile {
public:
    explicit ResidentMappedFile(std::size_t size) : size_(size)
    {
        std::FILE* file = std::tmpfile();
        if (!file) return;
        fd_ = ::dup(::fileno(file));
        std::fclose(file);
        if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
        const std::vector<char> data(MIB, 1);
        for (std::size_t done = 0; done < size; done += data.size())
            if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(done)) < 0) return;
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) return;
        memory_ = static_cast<const char*>(mapped);
        static volatile char sink;
        for (std::size_t at = 0; at < size; at += 4096) sink = memory_[at];
    }
    ~ResidentMappedFile()
    {
        if (memory_) ::munmap(const_cast<char*>(memory_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    ResidentMappedFile(const ResidentMappedFile&) = delete;
    ResidentMappedFile& operator=(const ResidentMappedFile&) = delete;

    bool mapped() const { return memory_ != nullptr; }

private:
    std::size_t size_;
    int fd_ = -1;
    const char* memory_ = nullptr;
};

// The releaser goes by the anonymous part: a download's mapped file pages
// grow the resident size without anything for the allocator to release.
TEST(AnonymousResidentBytes, CountsTouchedHeapButNotMappedFilePages)
{
    const std::size_t resident = resident_bytes(), anonymous = anonymous_resident_bytes();
    ASSERT_GT(anonymous, 0u);
    ASSERT_LE(anonymous, resident);

    const ResidentMappedFile file(32 * MIB);
    ASSERT_TRUE(file.mapped());
    EXPECT_GE(resident_bytes(), resident + 16 * MIB);
    EXPECT_LT(anonymous_resident_bytes(), anonymous + 8 * MIB);

    const auto big = std::make_unique_for_overwrite<char[]>(32 * MIB);
    touch(big.get(), 32 * MIB);
    EXPECT_GE(anonymous_resident_bytes(), anonymous + 16 * MIB);
}

// A heap that has grown well past what the last release left and, unless a
// test says otherwise, holds plenty free: every check of the releaser finds
// a release worth making. Checks run on the loop's worker thread.
struct GrownHeap {
    std::atomic<std::size_t> anonymous{256 * MIB};
    std::atomic<std::size_t> free{64 * MIB};
    std::atomic<int> releases{0};
    // How often the releaser asked for the free size.
    std::atomic<int> free_asked{0};

    HeapControl control()
    {
        return {[this] { return anonymous.load(); },
                [this] {
                    ++free_asked;
                    return free.load();
                },
                [this] {
                    ++releases;
                    anonymous -= 32 * MIB;
                }};
    }
};

// One worker thread: work it is given runs in order, so a marker sent after
// a tick ends only once the check that tick launched has ended. Each tick
// waits for that, so no check is left running into the next one.
class MemoryReleaserTest : public ::testing::Test {
protected:
    MemoryReleaserTest() : loop(std::make_shared<ManualClock>(), 1), releaser(loop, heap.control()) {}

    void tick()
    {
        transferred += per_tick;
        loop.advance(MemoryReleaser::TICK);
        std::atomic<bool> marker{false};
        loop.run_in_worker([&] { marker = true; });
        ASSERT_TRUE(loop.run_until([&] { return marker.load(); }));
        loop.run_ready();
    }

    Loop loop;
    GrownHeap heap;
    MemoryReleaser releaser;
    std::uint64_t transferred = 0;
    std::uint64_t per_tick = 0;
};

TEST_F(MemoryReleaserTest, ReleasesOnlyWhileTransfersAreQuiet)
{
    struct Case {
        std::string name;
        std::uint64_t per_tick;
        bool releases;
    };
    const Case cases[] = {
        {"nothing moves", 0, true},
        {"a trickle of payload", 64 * 1024, true},
        {"just at the limit", MemoryReleaser::BUSY_BYTES, true},
        {"just above the limit", MemoryReleaser::BUSY_BYTES + 1, false},
        {"a fast download", 200 * MIB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heap.releases = 0;
        heap.anonymous = 256 * MIB;
        per_tick = c.per_tick;
        releaser.start([this] { return transferred; });
        for (int i = 0; i < 3; ++i) tick();
        releaser.stop();
        EXPECT_EQ(heap.releases.load() > 0, c.releases);
    }
}

TEST_F(MemoryReleaserTest, ReleasesOnceTheTransferEnds)
{
    per_tick = 100 * MIB;
    releaser.start([this] { return transferred; });
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(heap.releases.load(), 0);

    per_tick = 0;
    tick();
    EXPECT_EQ(heap.releases.load(), 1);
    // Released down to the floor: quiet ticks after that leave it alone.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(heap.releases.load(), 1);

    // A transfer starting again holds the next release back, until it ends.
    heap.anonymous += 64 * MIB;
    per_tick = 100 * MIB;
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(heap.releases.load(), 1);
    per_tick = 0;
    tick();
    EXPECT_EQ(heap.releases.load(), 2);
}

TEST_F(MemoryReleaserTest, ReleasesWithoutATransferCounter)
{
    releaser.start();
    tick();
    EXPECT_EQ(heap.releases.load(), 1);
}

// Once the free size is found too small, it is asked again at the next
// check only if the resident size moved by RESIDENT_MOVE or more since;
// otherwise every UNCHANGED_RECHECK checks, so that blocks freed without
// pages moving still go back.
TEST_F(MemoryReleaserTest, AsksTheFreeSizeAgainOnlyWhenTheResidentSizeMoves)
{
    constexpr int CHECKS = 3 * MemoryReleaser::UNCHANGED_RECHECK;
    constexpr int SELDOM = 1 + (CHECKS - 1) / MemoryReleaser::UNCHANGED_RECHECK;
    constexpr std::size_t MOVE = MemoryReleaser::RESIDENT_MOVE;
    struct Case {
        std::string name;
        // Added to the resident size before each check, taking turns.
        std::vector<std::ptrdiff_t> growth;
        int asked;
    };
    const Case cases[] = {
        {"not a page moves", {0}, SELDOM},
        {"a page more each check", {4096}, SELDOM},
        {"pages in and out", {64 * 1024, -64 * 1024}, SELDOM},
        {"just short of the move each check",
         {static_cast<std::ptrdiff_t>(MOVE) - 4096, -static_cast<std::ptrdiff_t>(MOVE) + 4096},
         SELDOM},
        {"the move each check", {static_cast<std::ptrdiff_t>(MOVE)}, CHECKS},
        {"the move back and forth", {static_cast<std::ptrdiff_t>(MOVE), -static_cast<std::ptrdiff_t>(MOVE)}, CHECKS},
        // The small steps add up: the check after a mebibyte asks.
        {"a quarter of the move each check", {static_cast<std::ptrdiff_t>(MOVE / 4)}, 1 + (CHECKS - 1) / 4},
    };
    // Each case starts well away from the size the one before left, so its
    // first check asks.
    std::size_t start = 256 * MIB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start += 64 * MIB;
        heap.anonymous = start;
        heap.free = 1 * MIB;
        heap.free_asked = 0;
        heap.releases = 0;
        releaser.start();
        for (int i = 0; i < CHECKS; ++i) {
            heap.anonymous += static_cast<std::size_t>(c.growth[static_cast<std::size_t>(i) % c.growth.size()]);
            tick();
        }
        releaser.stop();
        EXPECT_EQ(heap.free_asked.load(), c.asked);
        EXPECT_EQ(heap.releases.load(), 0);
    }

    // A burst's blocks freed after the check that found them in use: the
    // resident size stays, and the release comes within UNCHANGED_RECHECK
    // checks.
    heap.anonymous = 512 * MIB;
    heap.free_asked = 0;
    releaser.start();
    tick();
    ASSERT_EQ(heap.free_asked.load(), 1);
    heap.free = 64 * MIB;
    for (int i = 0; i < MemoryReleaser::UNCHANGED_RECHECK && heap.releases == 0; ++i) tick();
    EXPECT_EQ(heap.releases.load(), 1);
    // Released: the next growth is checked at once.
    heap.anonymous += 64 * MIB;
    heap.free = 64 * MIB;
    tick();
    EXPECT_EQ(heap.releases.load(), 2);
}

}  // namespace
}  // namespace ostrel
