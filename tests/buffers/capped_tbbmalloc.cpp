// A stand-in libtbbmalloc.so.2 with a cap on the bytes it has handed out and not yet taken back, so
// that a test can make the memory manager run out of memory. The cap is set through
// qrx_test_set_allocation_cap (no cap at first).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A header sits just before each block handed out, so that release and realloc can find the
// pointer malloc returned and the size to subtract from the outstanding count.
struct SHeader {
    void* pRaw;
    size_t nSize;
};

std::atomic<uint64_t> g_nOutstanding{0};
std::atomic<uint64_t> g_nCap{UINT64_MAX};

bool Reserve(size_t nSize)
{
    // The size is added before the check, so threads racing near the cap each see the other's
    // bytes.
    const uint64_t nNow = g_nOutstanding.fetch_add(nSize) + nSize;
    // The second test catches wrap-around: if the sum overflowed, it comes out smaller than nSize.
    // On failure the bytes are taken back.
    if (nNow <= g_nCap.load() && nNow >= nSize)
        return true;
    g_nOutstanding.fetch_sub(nSize);
    return false;
}

SHeader* HeaderOf(void* pBlock)
{
    return reinterpret_cast<SHeader*>(static_cast<unsigned char*>(pBlock) - sizeof(SHeader));
}

void* Allocate(size_t nSize, size_t nAlignment)
{
    // The plain calls pass 0, which is raised here to the alignment malloc already guarantees.
    if (nAlignment < alignof(std::max_align_t))
        nAlignment = alignof(std::max_align_t);
    // An alignment that is not a power of two fails here before any bytes are reserved.
    if ((nAlignment & (nAlignment - 1)) != 0 || nSize > SIZE_MAX / 2 || !Reserve(nSize))
        return nullptr;
    // The extra nAlignment plus header bytes leave room to round the block up to the alignment
    // while still keeping the header in front of it.
    void* pRaw = std::malloc(nSize + nAlignment + sizeof(SHeader));
    if (!pRaw) {
        g_nOutstanding.fetch_sub(nSize);
        return nullptr;
    }
    const uintptr_t nFirst = reinterpret_cast<uintptr_t>(pRaw) + sizeof(SHeader);
    // Example with alignment 64 and a 16-byte header, as on a 64-bit platform: raw 0x1008 gives
    // nFirst 0x1018, which rounds up to 0x1040, and the header is written at 0x1030.
    void* pBlock = reinterpret_cast<void*>((nFirst + nAlignment - 1) & ~uintptr_t(nAlignment - 1));
    *HeaderOf(pBlock) = SHeader{pRaw, nSize};
    return pBlock;
}

void Release(void* pBlock)
{
    if (!pBlock)
        return;
    // The header is copied out before free, because it lives inside the raw allocation.
    const SHeader header = *HeaderOf(pBlock);
    g_nOutstanding.fetch_sub(header.nSize);
    std::free(header.pRaw);
}

}  // namespace

extern "C" {

// The cap counts only the sizes asked for, not the alignment slack or the header that malloc also
// takes. Lowering it below the outstanding count makes every later allocation fail until enough is
// released.
__attribute__((visibility("default"))) void qrx_test_set_allocation_cap(uint64_t nBytes)
{
    g_nCap.store(nBytes);
}

__attribute__((visibility("default"))) uint64_t qrx_test_outstanding_bytes()
{
    return g_nOutstanding.load();
}

__attribute__((visibility("default"))) void* scalable_malloc(size_t nSize)
{
    return Allocate(nSize, 0);
}

__attribute__((visibility("default"))) void* scalable_calloc(size_t nCount, size_t nSize)
{
    size_t nTotal = 0;
    // A count-times-size product that overflows size_t yields null instead of a short block.
    if (__builtin_mul_overflow(nCount, nSize, &nTotal))
        return nullptr;
    void* pBlock = Allocate(nTotal, 0);
    if (pBlock)
        std::memset(pBlock, 0, nTotal);
    return pBlock;
}

__attribute__((visibility("default"))) void* scalable_realloc(void* pBlock, size_t nSize)
{
    // A null block makes realloc behave as a plain allocation.
    if (!pBlock)
        return Allocate(nSize, 0);
    // The new block is reserved before the old one is released, so growing near the cap needs room
    // for both. If that fails, the old block is left as it was.
    void* pNew = Allocate(nSize, 0);
    if (!pNew)
        return nullptr;
    // Only the smaller of the old and new sizes is copied, so a shrink truncates the contents.
    const size_t nOld = HeaderOf(pBlock)->nSize;
    std::memcpy(pNew, pBlock, nOld < nSize ? nOld : nSize);
    Release(pBlock);
    return pNew;
}

__attribute__((visibility("default"))) void scalable_free(void* pBlock)
{
    Release(pBlock);
}

__attribute__((visibility("default"))) void* scalable_aligned_malloc(size_t nSize, size_t nAlignment)
{
    return Allocate(nSize, nAlignment);
}

__attribute__((visibility("default"))) void scalable_aligned_free(void* pBlock)
{
    Release(pBlock);
}

}
