#pragma once

#include <cstddef>

namespace QRX::platform {

// A private heap. The C allocator already keeps per-thread arenas, so a heap needs no state of its own:
// it is an identity that blocks are charged to, and it frees what it handed out. It keeps no list of its
// blocks, so destroying one frees nothing; a block still allocated at exit is its owner's leak.
class CHeap {
public:
    constexpr CHeap() = default;

    // Null when the memory cannot be had.
    void* Alloc(size_t nSize, bool bZeroed) const;
    // Null when the memory cannot be had; the old block then stays valid.
    void* ReAlloc(void* pBlock, size_t nSize) const;
    // Null is ignored.
    void Free(void* pBlock) const;

    // Callers ask for the low-fragmentation mode; the C allocator's arenas need no switch.
    void EnableLowFragmentation() const {}

    // The heap of the whole process, used when no private heap is asked for.
    static const CHeap& Process();
};

}  // namespace QRX::platform
