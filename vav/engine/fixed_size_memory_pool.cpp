/*
 * Hands out equal-size blocks of padded rows: a block comes from the free list when one is there,
 * else from posix_memalign. Released blocks go back onto the bounded free list, or to the system
 * when the list refuses them. The shared counter goes up by the block size when a block is
 * allocated and down only when a block is freed, so it counts blocks both out and on the list. The
 * destructor frees only what is on the list.
 */
#include "vav/engine/fixed_size_memory_pool.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace QRX {

// The alignment is raised to at least the size of a pointer, as posix_memalign requires.
CFixedSizeMemoryPool::CFixedSizeMemoryPool(int32_t nWidth, int32_t nHeight, SDK::CellType eCellType, uint64_t nCount,
                                           SDK::CAtomicUnsignedInt64* pCounter, int32_t nAlignment)
    : m_nWidth(nWidth), m_nHeight(nHeight), m_eCellType(eCellType), m_nCount(nCount),
      m_nAlignment(size_t(std::max<int32_t>(nAlignment, int32_t(sizeof(void*))))), m_pCounter(pCounter)
{
    const int64_t nCellBytes = QRXCellSize(eCellType);
    if (nWidth > 0 && nHeight > 0 && nCellBytes > 0) {
        const auto nAlign = static_cast<uint64_t>(m_nAlignment);
        // Row bytes are rounded up to the alignment. For example, 100 cells of 2 bytes at
        // alignment 64 give 200 bytes, rounded to 256, so the stride is 128 cells and the block is
        // 256 × height bytes.
        const uint64_t nRowBytes = (uint64_t(nWidth) * uint64_t(nCellBytes) + nAlign - 1) / nAlign * nAlign;
        m_nRowStride = int64_t(nRowBytes) / nCellBytes;
        m_nBlockSize = nRowBytes * uint64_t(nHeight);
    }
    m_FreeList.set_capacity(nCount);
}

CFixedSizeMemoryPool::~CFixedSizeMemoryPool()
{
    Purge();
}

void* CFixedSizeMemoryPool::Acquire()
{
    void* pBlock = nullptr;
    if (m_FreeList.try_pop(pBlock))
        return pBlock;
    // A zero block size comes from a zero or negative dimension or an unknown cell type, and makes
    // every allocation return null.
    if (m_nBlockSize == 0 || m_nBlockSize > SIZE_MAX || ::posix_memalign(&pBlock, m_nAlignment, size_t(m_nBlockSize)) != 0)
        return nullptr;
    if (m_pCounter != nullptr)
        m_pCounter->Add(m_nBlockSize);
    return pBlock;
}

void CFixedSizeMemoryPool::Release(void* pBlock)
{
    if (pBlock == nullptr)
        return;
    bool bKept = false;
    try {
        bKept = m_FreeList.try_push(pBlock);
    } catch (const std::bad_alloc&) {
        // No list node: the block goes back to the system instead.
    }
    if (!bKept)
        FreeBlock(pBlock);
}

void CFixedSizeMemoryPool::Purge()
{
    void* pBlock = nullptr;
    while (m_FreeList.try_pop(pBlock))
        FreeBlock(pBlock);
}

void CFixedSizeMemoryPool::FreeBlock(void* pBlock)
{
    // The counter drops only here, when a block really goes back to the system.
    std::free(pBlock);
    if (m_pCounter != nullptr)
        m_pCounter->Subtract(m_nBlockSize);
}

}  // namespace QRX
