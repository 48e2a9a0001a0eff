#include "platform/heap.h"

#include <cstdlib>

namespace QRX::platform {

void* CHeap::Alloc(size_t nSize, bool bZeroed) const
{
    return bZeroed ? std::calloc(1, nSize) : std::malloc(nSize);
}

void* CHeap::ReAlloc(void* pBlock, size_t nSize) const
{
    // realloc frees and returns null for size 0; a heap resize keeps a (small) block instead.
    return std::realloc(pBlock, nSize == 0 ? 1 : nSize);
}

void CHeap::Free(void* pBlock) const
{
    std::free(pBlock);
}

const CHeap& CHeap::Process()
{
    static constexpr CHeap s_process;
    return s_process;
}

}  // namespace QRX::platform
