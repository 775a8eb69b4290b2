#include "ostrel/platform/memory_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"

namespace ostrel {

namespace {

// Blocks from this size up get their own mapping. glibc otherwise raises the
// threshold after each large free (up to 32 MiB), and the buffers of the
// next large replies then land in the arenas and stay there.
constexpr int MMAP_THRESHOLD = 128 * 1024;
// Free memory at the top of the heap stays until the releaser's next check
// rather than going back at every free: the next large reply would fault
// it all in again.
constexpr int TRIM_THRESHOLD = 64 * 1024 * 1024;

// Arenas of the allocator. glibc gives each thread that meets contention
// an arena of its own, up to eight per core, and each keeps its own free
// blocks: the loop's workers, which parse thousands of torrents at start,
// leave their arenas with the torrents' long-lived data scattered among
// the freed temporaries. Two arenas hold the same data in about a fifth
// less resident memory at 10,000 torrents.
constexpr int ARENAS = 2;

// Growth of the anonymous resident size, and free memory held, below which
// a release is not worth its walk of the heap.
constexpr std::size_t SLACK = 4 * 1024 * 1024;
// A burst of calls makes one check at most this often.
constexpr Duration MIN_GAP{0.25};

}  // namespace

void tune_allocator()
{
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
    tune_allocator_for_engine();
}

void tune_allocator_for_engine()
{
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, ARENAS);
#endif
}

std::size_t allocator_free_bytes()
{
#if defined(__GLIBC__)
    return ::mallinfo2().fordblks;
#else
    return 0;
#endif
}

namespace {

struct ResidentPages {
    std::size_t all = 0;
    // Backed by files or shared: pages the allocator can neither hold nor
    // release.
    std::size_t shared = 0;
};

ResidentPages read_resident_pages()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    ResidentPages pages;
    if (!(statm >> size >> pages.all >> pages.shared)) return {};
    return pages;
}

std::size_t page_bytes(std::size_t pages)
{
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::size_t resident_bytes()
{
    return page_bytes(read_resident_pages().all);
}

std::size_t anonymous_resident_bytes()
{
    const ResidentPages pages = read_resident_pages();
    return page_bytes(pages.all >= pages.shared ? pages.all - pages.shared : 0);
}

namespace {

#if defined(MADV_HUGEPAGE)
// The size of a huge page, 0 where there are none.
std::size_t huge_page_bytes()
{
    static const std::size_t bytes = [] {
        std::size_t size = 0;
        std::ifstream("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") >> size;
        return size;
    }();
    return bytes;
}
#endif

}  // namespace

std::size_t HugePageAdvice::reserve_for(std::size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    const std::size_t huge = huge_page_bytes();
    if (huge != 0 && bytes >= huge) return bytes + huge;
#endif
    return bytes;
}

void HugePageAdvice::advise(void* data, std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    const std::size_t huge = huge_page_bytes();
    if (huge == 0) return;
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + huge - 1) / huge * huge;
    const std::uintptr_t end = (first + size) / huge * huge;
    if (begin == reinterpret_cast<std::uintptr_t>(begin_) && end == reinterpret_cast<std::uintptr_t>(end_)) return;
    withdraw();
    if (end <= begin) return;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
    begin_ = reinterpret_cast<char*>(begin);
    end_ = reinterpret_cast<char*>(end);
#else
    (void)data;
    (void)size;
#endif
}

void HugePageAdvice::withdraw()
{
#if defined(MADV_NOHUGEPAGE)
    // Fails harmlessly where the range is no longer mapped.
    if (begin_) ::madvise(begin_, static_cast<std::size_t>(end_ - begin_), MADV_NOHUGEPAGE);
#endif
    begin_ = end_ = nullptr;
}

void FreeBytes::operator()(char* bytes) const
{
    std::free(bytes);
}

AlignedBytes allocate_huge_aligned(std::size_t size)
{
    void* bytes = nullptr;
#if defined(MADV_HUGEPAGE)
    const std::size_t huge = huge_page_bytes();
    // aligned_alloc asks for a size that is a multiple of the alignment.
    if (huge != 0 && size >= huge) bytes = std::aligned_alloc(huge, (size + huge - 1) / huge * huge);
#endif
    if (!bytes) bytes = std::malloc(std::max<std::size_t>(size, 1));
    if (!bytes) throw std::bad_alloc();
    return AlignedBytes(static_cast<char*>(bytes));
}

void release_free_memory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

struct MemoryReleaser::State {
    State(Loop& l, HeapControl h) : loop(l), heap(std::move(h)) {}

    Loop& loop;
    const HeapControl heap;
    // Loop thread only.
    TransferCounter transferred;
    std::uint64_t transferred_before = 0;
    bool stopped = false;
    bool in_flight = false;
    bool again = false;
    TimePoint last_start{};
    DelayedCall delayed;
    // Touched only by the one check in flight: the anonymous resident size
    // the last release left, lowered whenever the process shrinks by
    // itself. Free counts do not tell when to release again: blocks
    // released once stay counted as free, and the next large reply takes
    // them back into use and frees them again without the count changing.
    // Pages of mapped files do not count: a download maps what it writes,
    // its resident size grows all along, and releasing the heap every few
    // seconds meanwhile gains nothing and slows the transfer (each release
    // locks the arenas while it walks them, and the freed blocks the
    // transfer reuses must be faulted in again).
    std::size_t resident_floor = 0;
    // Also the check's own: the anonymous resident size when the free size
    // was last found too small, and the checks since that found it within
    // RESIDENT_MOVE of it.
    std::optional<std::size_t> short_at;
    int unchanged_checks = 0;

    static bool moved_less(std::size_t resident, std::size_t before)
    {
        return (resident > before ? resident - before : before - resident) < MemoryReleaser::RESIDENT_MOVE;
    }

    void check_on_worker()
    {
        const std::size_t resident = heap.anonymous_resident();
        if (resident < resident_floor) resident_floor = resident;
        if (resident < resident_floor + SLACK) return;
        if (short_at && moved_less(resident, *short_at) && ++unchanged_checks < MemoryReleaser::UNCHANGED_RECHECK)
            return;
        unchanged_checks = 0;
        if (heap.free_bytes() < SLACK) {
            short_at = resident;
            return;
        }
        short_at.reset();
        heap.release();
        resident_floor = heap.anonymous_resident();
    }

    // Whether more than BUSY_BYTES moved since the last tick. A counter
    // that went back (an engine restarted) counts as quiet.
    bool transfer_running()
    {
        if (!transferred) return false;
        const std::uint64_t now = transferred();
        const bool busy = now > transferred_before && now - transferred_before > BUSY_BYTES;
        transferred_before = now;
        return busy;
    }

    static void launch(const std::shared_ptr<State>& self)
    {
        self->in_flight = true;
        self->last_start = self->loop.now();
        self->loop.run_in_worker([self] {
            self->check_on_worker();
            self->loop.call_soon_threadsafe([self] {
                self->in_flight = false;
                if (!self->again) return;
                self->again = false;
                request(self);
            });
        });
    }

    static void request(const std::shared_ptr<State>& self)
    {
        if (self->stopped) return;
        if (self->in_flight) {
            self->again = true;
            return;
        }
        if (self->delayed.active()) return;
        const Duration wait = self->last_start + MIN_GAP - self->loop.now();
        if (wait <= Duration::zero()) {
            launch(self);
            return;
        }
        self->delayed = self->loop.call_later(wait, [weak = std::weak_ptr<State>(self)] {
            if (const auto alive = weak.lock(); alive && !alive->stopped) launch(alive);
        });
    }
};

MemoryReleaser::MemoryReleaser(Loop& loop, HeapControl heap) : state_(std::make_shared<State>(loop, std::move(heap))) {}

MemoryReleaser::~MemoryReleaser()
{
    stop();
}

void MemoryReleaser::start(TransferCounter transferred)
{
    state_->stopped = false;
    state_->transferred = std::move(transferred);
    state_->transferred_before = state_->transferred ? state_->transferred() : 0;
    ticker_ = std::make_unique<LoopingCall>(state_->loop, [weak = std::weak_ptr<State>(state_)] {
        if (const auto alive = weak.lock(); alive && !alive->transfer_running()) State::request(alive);
        return make_ready();
    });
    ticker_->start(TICK, false);
}

void MemoryReleaser::stop()
{
    state_->stopped = true;
    state_->delayed.cancel();
    if (ticker_) ticker_->stop();
    ticker_.reset();
}

}  // namespace ostrel
