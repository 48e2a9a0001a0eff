#pragma once

// Equal-size blocks for precinct input buffers, recycled through a bounded first-in-first-out free
// list instead of an aligned allocation and free per precinct. A block is as many rows of the cell
// type as asked for, every row padded to the row alignment, so vector steps may read and write a few
// cells past the row's width. Every block that exists is counted once in the memory counter.
//
// Acquire and Release may run on any number of threads; Purge and the destructor free the free list
// (blocks out at that time are not tracked).

#include <cstdint>

#include "buffers/cell_type.h"
#include "runtime/atomic_counter.h"
#include "runtime/stl_concurrent_queue.h"

namespace QRX {

class CFixedSizeMemoryPool {
public:
    // Blocks of nHeight rows of nWidth cells, each row padded to nAlignment bytes (a power of two of
    // at least the size of a pointer; CBuffer2D::GetAlignment for precinct inputs). At most nCount
    // free blocks are kept. All sizes are 64-bit, so very large blocks are sized exactly (and their
    // allocation may fail).
    CFixedSizeMemoryPool(int32_t nWidth, int32_t nHeight, SDK::CellType eCellType, uint64_t nCount,
                         SDK::CAtomicUnsignedInt64* pCounter, int32_t nAlignment);
    virtual ~CFixedSizeMemoryPool();
    CFixedSizeMemoryPool(const CFixedSizeMemoryPool&) = delete;
    CFixedSizeMemoryPool& operator=(const CFixedSizeMemoryPool&) = delete;

    // A free block, else a new one; null when none can be allocated.
    [[nodiscard]] void* Acquire();
    // Gives a block of this pool back: kept on the free list while it holds fewer than the count, else
    // freed at once.
    void Release(void* pBlock);
    // Frees every block on the free list.
    void Purge();

    int32_t GetWidth() const { return m_nWidth; }
    int32_t GetHeight() const { return m_nHeight; }
    SDK::CellType GetCellType() const { return m_eCellType; }
    uint64_t GetCount() const { return m_nCount; }
    // Cells from one row of a block to the next.
    int64_t GetRowStride() const { return m_nRowStride; }
    uint64_t GetBlockSize() const { return m_nBlockSize; }

private:
    void FreeBlock(void* pBlock);

    int32_t m_nWidth;
    int32_t m_nHeight;
    SDK::CellType m_eCellType;
    uint64_t m_nCount;
    int64_t m_nRowStride = 0;
    uint64_t m_nBlockSize = 0;
    size_t m_nAlignment;
    SDK::CAtomicUnsignedInt64* m_pCounter;
    SDK::stl_concurrent_queue<void*> m_FreeList;
};

}  // namespace QRX
