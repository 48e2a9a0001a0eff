/*
 * A table of function pointers for one memory method: allocation, reallocation, zeroed and aligned
 * allocation hand back a heap id through the reference, the frees take it back, and the overhead
 * functions report per-block costs.
 */
#pragma once

#include <cstdint>

namespace QRX::detail {

// One memory method's operations. Heap ids are as described in memory_manager.h.
struct SAllocatorSet {
    void* (*pfnMalloc)(uint64_t nSize, int32_t& nHeapId);
    void* (*pfnRealloc)(void* pBlock, uint64_t nSize, int32_t& nHeapId);
    void* (*pfnCalloc)(uint64_t nCount, uint64_t nSize, int32_t& nHeapId);
    void (*pfnFree)(void* pBlock, int32_t nHeapId);
    uint32_t (*pfnOverhead)();
    void* (*pfnMallocAligned)(uint64_t nSize, uint64_t nAlignment, int32_t& nHeapId);
    void (*pfnFreeAligned)(void* pBlock, int32_t nHeapId);
    uint32_t (*pfnAlignedOverhead)(uint32_t nAlignment);
};

constexpr bool IsPowerOfTwo(uint64_t n)
{
    // 0 is excluded explicitly, because 0 & (0 - 1) is also 0.
    return n != 0 && (n & (n - 1)) == 0;
}

}  // namespace QRX::detail
