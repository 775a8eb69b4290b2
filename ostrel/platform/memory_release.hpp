// Giving freed heap memory back to the system.
//
// A daemon holding thousands of torrents builds replies of tens of
// megabytes out of small blocks and frees them at once; loading its
// torrents does the same. glibc keeps such memory resident: a free block
// below a live one is never returned, and every thread arena keeps its own.
// Without help the resident size climbs with the largest reply ever built
// and stays there.
#pragma once

#include <cstddef>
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

// Bytes the allocator holds in free blocks, resident or not; 0 where it
// cannot tell.
std::size_t allocator_free_bytes();

// The process's resident size; 0 where it cannot tell.
std::size_t resident_bytes();

// The part of it not backed by files or shared memory (the heap, stacks
// and private mappings); 0 where it cannot tell.
std::size_t anonymous_resident_bytes();

// Returns the whole free pages the allocator holds to the system. Takes
// each arena's lock in turn: call it off the loop thread.
void release_free_memory();

// Releases freed memory once the process's anonymous memory has grown since
// the last release
// and the allocator holds enough of it free: checked every few seconds, the
// check and the release on a worker thread. Not after every large reply:
// memory given back is faulted in again by the next one.
class MemoryReleaser {
public:
    explicit MemoryReleaser(Loop& loop);
    ~MemoryReleaser();
    MemoryReleaser(const MemoryReleaser&) = delete;
    MemoryReleaser& operator=(const MemoryReleaser&) = delete;

    void start();
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<LoopingCall> ticker_;
};

}  // namespace ostrel
