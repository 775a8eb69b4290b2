// Giving freed heap memory back to the system.
//
// A daemon holding thousands of torrents builds replies of tens of
// megabytes out of small blocks and frees them at once; loading its
// torrents does the same. glibc keeps such memory resident: a free block
// below a live one is never returned, and every thread arena keeps its own.
// Without help the resident size climbs with the largest reply ever built
// and stays there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ostrel {

class Loop;
class LoopingCall;

// Sets the C allocator up for a long-running process: large blocks are
// always mapped on their own, so that freeing them returns them, and all
// threads share a few arenas rather than fragmenting one each. Call first
// in main, before any thread starts. Does nothing where the allocator is
// not glibc's.
void tune_allocator();

// The same for a process that runs the engine: the arenas only. The
// engine's receive buffers grow past any fixed mapping threshold during a
// fast transfer, and each growth would then map fresh pages and fault
// every one of them in again; with the allocator's own thresholds they are
// reused from the heap, which the MemoryReleaser gives back once the
// transfers are quiet.
void tune_allocator_for_engine();

// Bytes the allocator holds in free blocks, resident or not; 0 where it
// cannot tell.
std::size_t allocator_free_bytes();

// The process's resident size; 0 where it cannot tell.
std::size_t resident_bytes();

// The part of it not backed by files or shared memory (the heap, stacks
// and private mappings); 0 where it cannot tell.
std::size_t anonymous_resident_bytes();

// Huge pages for a buffer of megabytes about to be written afresh. Memory
// given back to the system after a quiet time is faulted in again a page
// at a time by the next answer that large, and on a virtual machine each
// 4 KiB fault costs tens of microseconds: a status list of thousands of
// torrents spent more on its faults than on its bytes. The whole huge pages
// inside the buffer are asked for as such (a fault each), until withdrawn:
// freed heap that kept the advice would take whole huge pages for the small
// blocks later made in it, so the advice is withdrawn before the buffer is
// freed or moves. Pages already faulted in stay as they are either way.
// Does nothing for buffers too small to hold a huge page, or where the
// system has none.
class HugePageAdvice {
public:
    HugePageAdvice() = default;
    ~HugePageAdvice() { withdraw(); }
    HugePageAdvice(const HugePageAdvice&) = delete;
    HugePageAdvice& operator=(const HugePageAdvice&) = delete;

    // Advises [data, data + size), withdrawing any earlier advice first
    // unless it covers the same range.
    void advise(void* data, std::size_t size);
    // Withdraws the advice, if any.
    void withdraw();

    // The bytes to reserve for a buffer whose content will take `bytes`.
    // Only the whole huge pages inside what is advised are asked for, so
    // the content's end, from its last huge page boundary on, would fault
    // in 4 KiB at a time: up to a huge page of it. A content of a huge page
    // or more gets one more huge page of room, and a buffer advised over
    // its whole capacity then has its end inside a huge page. Smaller
    // contents are not padded: a huge page would hold more than the buffer.
    static std::size_t reserve_for(std::size_t bytes);

private:
    char* begin_ = nullptr;
    char* end_ = nullptr;
};

// Bytes from std::malloc or std::aligned_alloc, given back with std::free.
struct FreeBytes {
    void operator()(char* bytes) const;
};
using AlignedBytes = std::unique_ptr<char[], FreeBytes>;

// `size` bytes, left uninitialized, for a buffer to be advised huge pages.
// A block of a huge page or more starts at a huge page boundary: where the
// allocator puts it, the part before the first boundary inside it shares
// its huge page with other blocks and can only fault in 4 KiB at a time.
// Throws std::bad_alloc.
AlignedBytes allocate_huge_aligned(std::size_t size);

// Returns the whole free pages the allocator holds to the system. Takes
// each arena's lock in turn: call it off the loop thread.
void release_free_memory();

// What the releaser reads and does to the heap; the process's own by
// default. Called on a worker thread.
struct HeapControl {
    std::function<std::size_t()> anonymous_resident = anonymous_resident_bytes;
    std::function<std::size_t()> free_bytes = allocator_free_bytes;
    std::function<void()> release = release_free_memory;
};

// Bytes the process has moved for its users so far (payload received and
// sent). Read on the loop thread.
using TransferCounter = std::function<std::uint64_t()>;

// Releases freed memory once the process's anonymous memory has grown since
// the last release and the allocator holds enough of it free: checked every
// few seconds, the check and the release on a worker thread. Not after
// every large reply: memory given back is faulted in again by the next one.
// Nor while a transfer runs: what a transfer frees it takes again at once,
// so a release then only makes it fault those pages in anew.
//
// Asking the allocator how much it holds free walks every free block of
// every arena, which was most of what an idle daemon did: once it is found
// too small, it is asked again at the next check only if the anonymous
// resident size moved by RESIDENT_MOVE or more meanwhile, else every
// UNCHANGED_RECHECK checks (for blocks freed without pages moving). A
// daemon answering a client's small requests moves some pages at every
// check, which frees nothing worth a release.
class MemoryReleaser {
public:
    static constexpr std::chrono::duration<double> TICK{2.0};
    // A tick that moved more than this counts as a transfer running (1 MiB/s).
    static constexpr std::uint64_t BUSY_BYTES = 2 * 1024 * 1024;
    static constexpr int UNCHANGED_RECHECK = 5;
    static constexpr std::size_t RESIDENT_MOVE = 1024 * 1024;

    explicit MemoryReleaser(Loop& loop, HeapControl heap = {});
    ~MemoryReleaser();
    MemoryReleaser(const MemoryReleaser&) = delete;
    MemoryReleaser& operator=(const MemoryReleaser&) = delete;

    // Without a counter every tick counts as quiet.
    void start(TransferCounter transferred = {});
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<LoopingCall> ticker_;
};

}  // namespace ostrel
