#include "runtime/multiple_heaps.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/heap.h"
#include "runtime/memory_manager.h"

namespace QRX::detail {

namespace {

using platform::CHeap;

// A pool never moves or frees its heaps: the count alone says how many are in use, so a thread that
// read an older count still picks a heap that exists.
struct SHeapPool {
    CHeap aHeaps[kHeapPoolCapacity]{};
    std::atomic<uint32_t> nCount{0};
    std::atomic<uint32_t> nNext{0};  // round-robin counter
};

constinit SHeapPool g_pool1;
constinit SHeapPool g_pool2;
constinit SHeapPool g_defaultPool;
constinit std::mutex g_countLock;  // serialises the writers of the counts

constexpr uint64_t kMaxSize = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kPool2Tag = 0x80000000u;
constexpr uint32_t kPool1Tag = 0x40000000u;

// Default-pool block: 12 bytes of header plus up to 15 of alignment in front of the user block.
constexpr uint64_t kHeaderSpace = 27;
constexpr uintptr_t kHeaderAlignment = 16;
constexpr size_t kIndexOffset = 12;
constexpr size_t kRawOffset = 8;

bool NextIndex(SHeapPool& pool, uint32_t& nIndex)
{
    const uint32_t nCount = pool.nCount.load(std::memory_order_acquire);
    if (nCount == 0)
        return false;
    nIndex = pool.nNext.fetch_add(1, std::memory_order_relaxed) % nCount;
    return true;
}

const CHeap& HeapInPool(const SHeapPool& pool, uint32_t nIndex)
{
    return nIndex < kHeapPoolCapacity ? pool.aHeaps[nIndex] : CHeap::Process();
}

// Chooses the heap for an allocation request and writes back the id the block must be freed with.
const CHeap& PickHeap(int32_t& nHeapId)
{
    uint32_t nIndex = 0;
    if (nHeapId == 2 && NextIndex(g_pool2, nIndex)) {
        nHeapId = static_cast<int32_t>(nIndex | kPool2Tag);
        return g_pool2.aHeaps[nIndex];
    }
    if (nHeapId == 1 && NextIndex(g_pool1, nIndex)) {
        nHeapId = static_cast<int32_t>(nIndex | kPool1Tag);
        return g_pool1.aHeaps[nIndex];
    }
    nHeapId = 0;
    return CHeap::Process();
}

// The heap a tagged id names; untagged ids, and indexes past the pool, name the process heap.
const CHeap& HeapOfId(int32_t nHeapId)
{
    const uint32_t nId = static_cast<uint32_t>(nHeapId);
    if (nId & kPool2Tag)
        return HeapInPool(g_pool2, nId & ~kPool2Tag);
    if (nId & kPool1Tag)
        return HeapInPool(g_pool1, nId & ~kPool1Tag);
    return CHeap::Process();
}

unsigned char* DefaultUserPointer(void* pRaw)
{
    const uintptr_t nRaw = reinterpret_cast<uintptr_t>(pRaw);
    const uintptr_t nUser = (nRaw + kHeaderSpace) & ~(kHeaderAlignment - 1);
    return static_cast<unsigned char*>(pRaw) + (nUser - nRaw);
}

void* WriteDefaultHeader(void* pRaw, uint32_t nIndex)
{
    unsigned char* pUser = DefaultUserPointer(pRaw);
    std::memcpy(pUser - kIndexOffset, &nIndex, sizeof(nIndex));
    std::memcpy(pUser - kRawOffset, &pRaw, sizeof(pRaw));
    return pUser;
}

struct SDefaultHeader {
    uint32_t nIndex;
    void* pRaw;
};

SDefaultHeader ReadDefaultHeader(const void* pUser)
{
    const auto* p = static_cast<const unsigned char*>(pUser);
    SDefaultHeader header{};
    std::memcpy(&header.nIndex, p - kIndexOffset, sizeof(header.nIndex));
    std::memcpy(&header.pRaw, p - kRawOffset, sizeof(header.pRaw));
    return header;
}

void* DefaultPoolAlloc(uint64_t nSize, bool bZeroed)
{
    if (nSize > kMaxSize - kHeaderSpace)
        return nullptr;
    uint32_t nIndex = 0;  // an empty pool (after shutdown) still has its first heap
    NextIndex(g_defaultPool, nIndex);
    void* pRaw = g_defaultPool.aHeaps[nIndex].Alloc(nSize + kHeaderSpace, bZeroed);
    return pRaw ? WriteDefaultHeader(pRaw, nIndex) : nullptr;
}

void* DefaultPoolRealloc(void* pUser, uint64_t nSize)
{
    if (!pUser)
        return DefaultPoolAlloc(nSize, false);
    if (nSize > kMaxSize - kHeaderSpace)
        return nullptr;
    const SDefaultHeader header = ReadDefaultHeader(pUser);
    const size_t nOldOffset = static_cast<size_t>(static_cast<unsigned char*>(pUser) -
                                                  static_cast<unsigned char*>(header.pRaw));
    auto* pRaw = static_cast<unsigned char*>(
        HeapInPool(g_defaultPool, header.nIndex).ReAlloc(header.pRaw, nSize + kHeaderSpace));
    if (!pRaw)
        return nullptr;
    // The C allocator may hand back a block of another alignment than before; the data then moves.
    unsigned char* pNewUser = DefaultUserPointer(pRaw);
    if (static_cast<size_t>(pNewUser - pRaw) != nOldOffset)
        std::memmove(pNewUser, pRaw + nOldOffset, nSize);
    return WriteDefaultHeader(pRaw, header.nIndex);
}

void DefaultPoolFree(void* pUser)
{
    const SDefaultHeader header = ReadDefaultHeader(pUser);
    HeapInPool(g_defaultPool, header.nIndex).Free(header.pRaw);
}

void* AlignedAlloc(const CHeap& heap, uint64_t nSize, uint64_t nAlignment)
{
    if (!IsPowerOfTwo(nAlignment) || nAlignment > kMaxSize - 7 || nSize > kMaxSize - 7 - nAlignment)
        return nullptr;
    auto* pRaw = static_cast<unsigned char*>(heap.Alloc(nSize + nAlignment + 7, false));
    if (!pRaw)
        return nullptr;
    const uintptr_t nRaw = reinterpret_cast<uintptr_t>(pRaw);
    const uintptr_t nUser = (nRaw + nAlignment + 7) & ~static_cast<uintptr_t>(nAlignment - 1);
    unsigned char* pUser = pRaw + (nUser - nRaw);
    std::memcpy(pUser - kRawOffset, &pRaw, sizeof(pRaw));
    return pUser;
}

void* HeapsMalloc(uint64_t nSize, int32_t& nHeapId)
{
    if (nHeapId == -1)
        return DefaultPoolAlloc(nSize, false);
    return PickHeap(nHeapId).Alloc(nSize, false);
}

// A tagged id resizes on its own heap and stays as it is.
void* HeapsRealloc(void* pBlock, uint64_t nSize, int32_t& nHeapId)
{
    if (nHeapId == -1)
        return DefaultPoolRealloc(pBlock, nSize);
    const CHeap& heap = HeapOfId(nHeapId);
    return pBlock ? heap.ReAlloc(pBlock, nSize) : heap.Alloc(nSize, false);
}

void* HeapsCalloc(uint64_t nCount, uint64_t nSize, int32_t& nHeapId)
{
    uint64_t nTotal = 0;
    if (__builtin_mul_overflow(nCount, nSize, &nTotal))
        return nullptr;
    if (nHeapId == -1)
        return DefaultPoolAlloc(nTotal, true);
    return PickHeap(nHeapId).Alloc(nTotal, true);
}

void HeapsFree(void* pBlock, int32_t nHeapId)
{
    if (!pBlock)
        return;
    if (nHeapId == -1)
        DefaultPoolFree(pBlock);
    else
        HeapOfId(nHeapId).Free(pBlock);
}

uint32_t HeapsOverhead()
{
    return 8;
}

// The unspecified heap (-1) takes the aligned layout on the process heap and keeps its id, so the
// matching free finds the block.
void* HeapsMallocAligned(uint64_t nSize, uint64_t nAlignment, int32_t& nHeapId)
{
    const CHeap& heap = nHeapId == -1 ? CHeap::Process() : PickHeap(nHeapId);
    return AlignedAlloc(heap, nSize, nAlignment);
}

void HeapsFreeAligned(void* pBlock, int32_t nHeapId)
{
    if (!pBlock)
        return;
    void* pRaw = nullptr;
    std::memcpy(&pRaw, static_cast<unsigned char*>(pBlock) - kRawOffset, sizeof(pRaw));
    HeapOfId(nHeapId).Free(pRaw);  // -1 names the process heap
}

uint32_t HeapsAlignedOverhead(uint32_t nAlignment)
{
    return nAlignment + 8;
}

constexpr SAllocatorSet kMultipleHeaps{HeapsMalloc,       HeapsRealloc,    HeapsCalloc,
                                       HeapsFree,         HeapsOverhead,   HeapsMallocAligned,
                                       HeapsFreeAligned,  HeapsAlignedOverhead};

void GrowTo(SHeapPool& pool, uint32_t nCount)
{
    nCount = std::min(nCount, kHeapPoolCapacity);
    if (nCount > pool.nCount.load(std::memory_order_relaxed)) {
        for (uint32_t i = pool.nCount.load(std::memory_order_relaxed); i < nCount; ++i)
            pool.aHeaps[i].EnableLowFragmentation();
        pool.nCount.store(nCount, std::memory_order_release);
    }
}

}  // namespace

const SAllocatorSet& MultipleHeapsAllocatorSet()
{
    return kMultipleHeaps;
}

void EnsureDefaultHeap()
{
    std::lock_guard<std::mutex> hold(g_countLock);
    GrowTo(g_defaultPool, 1);
}

}  // namespace QRX::detail

void QRXSetHeapCounts(uint32_t nPool1Count, uint32_t nPool2Count)
{
    using namespace QRX::detail;
    std::lock_guard<std::mutex> hold(g_countLock);
    GrowTo(g_pool1, nPool1Count);
    GrowTo(g_pool2, nPool2Count);
    GrowTo(g_defaultPool, ((nPool1Count + nPool2Count) >> 1) + 1);
}

void QRXShutdownMemoryManager()
{
    using namespace QRX::detail;
    std::lock_guard<std::mutex> hold(g_countLock);
    for (SHeapPool* pPool : {&g_pool1, &g_pool2, &g_defaultPool})
        pPool->nCount.store(0, std::memory_order_release);
}
