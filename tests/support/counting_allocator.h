#pragma once

// Counts, and on request fails, the allocations of the calling thread: every form of the global
// operator new, and the C allocator's entry points as called from the objects linked into the program
// (wrapped at link time), which is where the memory manager's blocks come from once it is pinned to
// the C allocator (method 3). A program gets it by linking qrx_counting_allocator; since it replaces
// global functions, it stays out of every other program.

#include <cstdint>

namespace QRX::test {

struct SAllocations {
    uint64_t nCalls = 0;
    uint64_t nBytes = 0;  // as requested (for realloc, the new size)
};

// What the calling thread has allocated so far.
SAllocations ThreadAllocations();

// What the calling thread allocates while `call` runs.
template <class Call>
SAllocations AllocationsDuring(Call&& call)
{
    const SAllocations before = ThreadAllocations();
    call();
    const SAllocations after = ThreadAllocations();
    return {after.nCalls - before.nCalls, after.nBytes - before.nBytes};
}

// Allocations on this thread fail, after the first nAllowed ones, until the scope ends.
class CFailingAllocations {
public:
    explicit CFailingAllocations(int nAllowed = 0);
    ~CFailingAllocations();
    CFailingAllocations(const CFailingAllocations&) = delete;
    CFailingAllocations& operator=(const CFailingAllocations&) = delete;
};

}  // namespace QRX::test
