/*
 * Hands out fixed-size blocks of input cells for a writer context. Blocks come from the optional
 * scalable allocator when its library loads and both aligned functions resolve, and from the
 * context's pool otherwise. Each block records its source, so a release goes back to the place
 * that gave it. CreateMemoryPool must run before any acquire, because the block size always comes
 * from the pool. Two process-wide test switches can force the pool path or make acquisitions fail
 * from a chosen request on.
 */
#include "vav/engine/writer_context.h"

#include <atomic>

#include "buffers/buffer_2d.h"
#include "runtime/dynamic_library.h"

namespace QRX::VAV {

namespace {

// The scalable allocator's library, found through the normal library search.
constexpr const char* kAllocatorLibrary = "libtbbmalloc.so.2";
// Read only in LoadScalableAllocator, so setting it after a context has loaded the allocator
// changes nothing for that context.
std::atomic<bool> g_bForcePool{false};
// 0 turns the failure off. Otherwise it is compared with the counter below, which every context
// shares.
std::atomic<uint64_t> g_nFailInputCellsFrom{0};
std::atomic<uint64_t> g_nInputCellsAcquired{0};

// The race detector cannot see how the uninstrumented allocator passes memory from one thread to
// another, and reports the reuse as a race: a thread-sanitised build keeps to the pool.
#if defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorUsable = false;
#else
constexpr bool kAllocatorUsable = true;
#endif

}  // namespace

CScalableAllocatorPair::CScalableAllocatorPair()
    : m_pLibrary(kAllocatorUsable ? QRXLoadLibrary(kAllocatorLibrary) : nullptr)
{
    if (m_pLibrary == nullptr)
        return;
    // Both symbols are looked up. If either one is missing, IsLoaded reports false, and the
    // library stays loaded until the destructor frees it.
    m_pfnMalloc = reinterpret_cast<void* (*)(size_t, size_t)>(QRXGetProcAddressA(m_pLibrary, "scalable_aligned_malloc"));
    m_pfnFree = reinterpret_cast<void (*)(void*)>(QRXGetProcAddressA(m_pLibrary, "scalable_aligned_free"));
}

CScalableAllocatorPair::~CScalableAllocatorPair()
{
    if (m_pLibrary != nullptr)
        (void)QRXFreeLibrary(m_pLibrary);
}

void* CScalableAllocatorPair::Allocate(uint64_t nBytes, uint64_t nAlignment) const
{
    // A zero size returns null without calling the allocator. The SIZE_MAX test keeps the size_t
    // narrowing exact.
    if (!IsLoaded() || nBytes == 0 || nBytes > SIZE_MAX)
        return nullptr;
    return m_pfnMalloc(size_t(nBytes), size_t(nAlignment));
}

void CScalableAllocatorPair::Free(void* pBlock) const
{
    if (IsLoaded() && pBlock != nullptr)
        m_pfnFree(pBlock);
}

CFile::IWriterContext::~IWriterContext() = default;

bool CFile::IWriterContext::CreateMemoryPool(int32_t nWidth, int32_t nHeight, SDK::CellType eCellType,
                                             uint64_t nCount, SDK::CAtomicUnsignedInt64* pCounter)
{
    // A second call leaves the first pool in place, so blocks already handed out still belong to
    // it.
    if (m_pPool != nullptr)
        return false;
    m_pPool = std::make_unique<CFixedSizeMemoryPool>(nWidth, nHeight, eCellType, nCount, pCounter,
                                                     SDK::CBuffer2D::GetAlignment());
    return true;
}

bool CFile::IWriterContext::LoadScalableAllocator()
{
    // An allocator already loaded answers true without a reload. With the pool forced and nothing
    // loaded, no load is tried.
    if (m_pAllocator != nullptr || g_bForcePool.load())
        return m_pAllocator != nullptr;
    // Built in a temporary, so a library that loaded without both functions is freed at once by
    // the destructor.
    auto pAllocator = std::make_unique<CScalableAllocatorPair>();
    if (pAllocator->IsLoaded())
        m_pAllocator = std::move(pAllocator);
    return m_pAllocator != nullptr;
}

void CFile::IWriterContext::ForcePoolForTests(bool bForce)
{
    g_bForcePool.store(bForce);
}

void CFile::IWriterContext::FailInputCellsForTests(uint64_t nFrom)
{
    g_nFailInputCellsFrom.store(nFrom);
    // Resetting the counter makes nFrom count from the next request.
    g_nInputCellsAcquired.store(0);
}

CFile::IWriterContext::InputCells CFile::IWriterContext::AcquireInputCells()
{
    // Even with the allocator the pool is required, because GetBlockSize supplies the size of
    // every block.
    if (m_pPool == nullptr)
        return {};
    // The counter only moves while the switch is on. With nFrom 3, the first two requests succeed,
    // and the third and every later one get null cells.
    if (const uint64_t nFailFrom = g_nFailInputCellsFrom.load(); nFailFrom != 0 && ++g_nInputCellsAcquired >= nFailFrom)
        return {};
    if (m_pAllocator == nullptr)
        return {m_pPool->Acquire(), false};
    const uint64_t nBytes = m_pPool->GetBlockSize();
    void* pCells = m_pAllocator->Allocate(nBytes, uint64_t(SDK::CBuffer2D::GetAlignment()));
    // Counted only on success. A failed allocation returns null cells marked as allocator cells,
    // and ReleaseInputCells ignores them.
    if (pCells != nullptr)
        SDK::CBuffer2D::GetCacheMemoryCounter()->Add(nBytes);
    return {pCells, true};
}

void CFile::IWriterContext::ReleaseInputCells(const InputCells& cells)
{
    if (cells.pCells == nullptr || m_pPool == nullptr)
        return;
    if (!cells.bFromAllocator) {
        m_pPool->Release(cells.pCells);
        return;
    }
    if (m_pAllocator != nullptr) {
        m_pAllocator->Free(cells.pCells);
        // Subtracts the same pool block size that AcquireInputCells added, which keeps the cache
        // counter balanced.
        SDK::CBuffer2D::GetCacheMemoryCounter()->Subtract(m_pPool->GetBlockSize());
    }
}

}  // namespace QRX::VAV
