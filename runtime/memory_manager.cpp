#include "runtime/memory_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "platform/scalable_allocator.h"
#include "runtime/allocator_set.h"
#include "runtime/multiple_heaps.h"

constinit std::atomic<QRXScalableAlignedMallocFunction> QRXScalableAlignedMalloc{nullptr};
constinit std::atomic<QRXScalableAlignedFreeFunction> QRXScalableAlignedFree{nullptr};

namespace QRX::detail {

namespace {

constexpr const char* kVariable = "SORREL_MEMORY_MANAGEMENT_METHOD";
constexpr size_t kVariableBufferSize = 256;  // the value and its terminator must fit
constexpr uint64_t kMaxSize = std::numeric_limits<uint64_t>::max();

constexpr int32_t kMethodTbb = 1;
constexpr int32_t kMethodHeaps = 2;
constexpr int32_t kMethodCrt = 3;

// The chosen set is published with a release store, after the method number and the status text, and
// read with an acquire load; null means the choice has not been made yet.
constinit std::atomic<const SAllocatorSet*> g_pSet{nullptr};
constinit std::mutex g_choiceLock;
constinit int32_t g_nMethod = 0;
constinit char g_szStatus[1024] = {};
// Written before any set that uses it is published; the library is never unloaded.
constinit const platform::SScalableAllocator* g_pTbb = nullptr;

// --- the C allocator ---------------------------------------------------------------------------------

void* CrtMalloc(uint64_t nSize, int32_t&)
{
    return std::malloc(nSize);
}

void* CrtRealloc(void* pBlock, uint64_t nSize, int32_t&)
{
    return std::realloc(pBlock, nSize);
}

void* CrtCalloc(uint64_t nCount, uint64_t nSize, int32_t&)
{
    uint64_t nTotal = 0;
    if (__builtin_mul_overflow(nCount, nSize, &nTotal))
        return nullptr;
    return std::calloc(1, nTotal);
}

void CrtFree(void* pBlock, int32_t)
{
    std::free(pBlock);
}

uint32_t CrtOverhead()
{
    return 0;
}

void* CrtMallocAligned(uint64_t nSize, uint64_t nAlignment, int32_t&)
{
    if (!IsPowerOfTwo(nAlignment) || nSize > kMaxSize - nAlignment)
        return nullptr;
    // posix_memalign refuses alignments below the size of a pointer; they are met by that one anyway.
    if (nAlignment < sizeof(void*))
        nAlignment = sizeof(void*);
    void* pBlock = nullptr;
    return ::posix_memalign(&pBlock, nAlignment, nSize) == 0 ? pBlock : nullptr;
}

uint32_t CrtAlignedOverhead(uint32_t nAlignment)
{
    return nAlignment;
}

constexpr SAllocatorSet kCrt{CrtMalloc, CrtRealloc,       CrtCalloc, CrtFree,
                             CrtOverhead, CrtMallocAligned, CrtFree,   CrtAlignedOverhead};

// --- the scalable allocator --------------------------------------------------------------------------

void* TbbMalloc(uint64_t nSize, int32_t&)
{
    return g_pTbb->pfnMalloc(nSize);
}

void* TbbRealloc(void* pBlock, uint64_t nSize, int32_t&)
{
    return g_pTbb->pfnRealloc(pBlock, nSize);
}

void* TbbCalloc(uint64_t nCount, uint64_t nSize, int32_t&)
{
    uint64_t nTotal = 0;
    if (__builtin_mul_overflow(nCount, nSize, &nTotal))
        return nullptr;
    return g_pTbb->pfnCalloc(nCount, nSize);
}

void TbbFree(void* pBlock, int32_t)
{
    g_pTbb->pfnFree(pBlock);
}

uint32_t TbbOverhead()
{
    return 64;
}

void* TbbMallocAligned(uint64_t nSize, uint64_t nAlignment, int32_t&)
{
    if (!IsPowerOfTwo(nAlignment) || nSize > kMaxSize - nAlignment)
        return nullptr;
    return g_pTbb->pfnAlignedMalloc(nSize, nAlignment);
}

void TbbFreeAligned(void* pBlock, int32_t)
{
    g_pTbb->pfnAlignedFree(pBlock);
}

uint32_t TbbAlignedOverhead(uint32_t)
{
    return 64;
}

constexpr SAllocatorSet kTbb{TbbMalloc,   TbbRealloc,       TbbCalloc,      TbbFree,
                             TbbOverhead, TbbMallocAligned, TbbFreeAligned, TbbAlignedOverhead};

// --- the choice ----------------------------------------------------------------------------------------

// Loads the scalable allocator once per process; true when all its entry points are there.
bool LoadTbb()
{
    const platform::SScalableAllocator* pTbb = platform::LoadScalableAllocator();
    if (!pTbb)
        return false;
    if (!g_pTbb)  // written once, so the allocation paths may read it without the lock
        g_pTbb = pTbb;
    QRXScalableAlignedMalloc.store(pTbb->pfnAlignedMalloc, std::memory_order_release);
    QRXScalableAlignedFree.store(pTbb->pfnAlignedFree, std::memory_order_release);
    return true;
}

void SetStatus(std::string_view text)
{
    const size_t nLength = std::min(text.size(), sizeof(g_szStatus) - 1);
    std::memcpy(g_szStatus, text.data(), nLength);
    g_szStatus[nLength] = '\0';
}

// Leading blanks and a sign are allowed, trailing characters ignored. False when there are no digits
// or the number does not fit in 32 bits.
bool ParseLeadingInt32(const char* pszValue, int32_t& nValue)
{
    const char* p = pszValue;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool bNegative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    int64_t nMagnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        nMagnitude = nMagnitude * 10 + (*p - '0');
        if (nMagnitude > int64_t{1} << 31)
            return false;
    }
    const int64_t nSigned = bNegative ? -nMagnitude : nMagnitude;
    if (nSigned > std::numeric_limits<int32_t>::max())
        return false;
    nValue = static_cast<int32_t>(nSigned);
    return true;
}

// 0 for an unset or empty variable, -2 (with the error number) when it cannot be read, -1 when it is
// not a 32-bit number, otherwise the number.
int32_t ReadMemoryManagementMethod(std::string& sRawValue, int& nErrorNumber)
{
    nErrorNumber = 0;
    const char* pszValue = std::getenv(kVariable);
    if (!pszValue)
        return 0;
    if (::strnlen(pszValue, kVariableBufferSize) >= kVariableBufferSize) {
        nErrorNumber = ERANGE;
        return -2;
    }
    if (*pszValue == '\0')
        return 0;
    sRawValue = pszValue;
    int32_t nValue = 0;
    return ParseLeadingInt32(pszValue, nValue) ? nValue : -1;
}

void Install(const SAllocatorSet& set, int32_t nMethod, std::string_view status)
{
    g_nMethod = nMethod;
    SetStatus(status);
    g_pSet.store(&set, std::memory_order_release);
}

// Runs under g_choiceLock.
void Choose()
{
    std::string sRawValue;
    int nErrorNumber = 0;
    const int32_t nRequest = ReadMemoryManagementMethod(sRawValue, nErrorNumber);
    const bool bAutomatic = nRequest == 0 || nRequest == 1;

    if (bAutomatic && LoadTbb()) {
        Install(kTbb, kMethodTbb, "Memory Manager is using Tbb malloc memory allocation method");
        return;
    }
    if (bAutomatic || nRequest == 2) {
        EnsureDefaultHeap();
        Install(MultipleHeapsAllocatorSet(), kMethodHeaps,
                "Memory Manager is using multiple heaps memory allocation method");
        return;
    }
    std::string sStatus = "Memory Manager is using malloc memory allocation method.";
    if (nRequest == -1) {
        sStatus += "Error parsing SORREL_MEMORY_MANAGEMENT_METHOD variable. Value is : ";
        sStatus += sRawValue;
    } else if (nRequest == -2) {
        sStatus += "Error getting SORREL_MEMORY_MANAGEMENT_METHOD variable. Error code was : ";
        sStatus += std::to_string(nErrorNumber);
    }
    Install(kCrt, kMethodCrt, sStatus);
}

// Every entry point goes through here, so a call made before start-up makes the choice first instead
// of jumping through an empty set.
const SAllocatorSet& Set()
{
    const SAllocatorSet* pSet = g_pSet.load(std::memory_order_acquire);
    if (pSet)
        return *pSet;
    std::lock_guard<std::mutex> hold(g_choiceLock);
    pSet = g_pSet.load(std::memory_order_acquire);
    if (!pSet) {
        Choose();
        pSet = g_pSet.load(std::memory_order_relaxed);
    }
    return *pSet;
}

void Rechoose()
{
    std::lock_guard<std::mutex> hold(g_choiceLock);
    Choose();
}

// The switches keep the method number and the status text of the choice, which is made first.
void Switch(const SAllocatorSet& set)
{
    Set();
    std::lock_guard<std::mutex> hold(g_choiceLock);
    g_pSet.store(&set, std::memory_order_release);
}

void SwitchToTbb()
{
    Set();
    std::lock_guard<std::mutex> hold(g_choiceLock);
    if (LoadTbb())
        g_pSet.store(&kTbb, std::memory_order_release);
}

const char* Status()
{
    Set();
    return g_szStatus;
}

const int32_t* Method()
{
    Set();
    return &g_nMethod;
}

}  // namespace

}  // namespace QRX::detail

using QRX::detail::Set;

// The unspecified-heap entry points pass their own -1, which no operation changes.

void* QRXMallocDefault(uint64_t nSize)
{
    int32_t nHeapId = -1;
    return Set().pfnMalloc(nSize, nHeapId);
}

void* QRXMalloc(uint64_t nSize, int32_t& nHeapId)
{
    return Set().pfnMalloc(nSize, nHeapId);
}

void* QRXMallocAlignedDefault(uint64_t nSize, uint64_t nAlignment)
{
    int32_t nHeapId = -1;
    return Set().pfnMallocAligned(nSize, nAlignment, nHeapId);
}

void* QRXMallocAligned(uint64_t nSize, uint64_t nAlignment, int32_t& nHeapId)
{
    return Set().pfnMallocAligned(nSize, nAlignment, nHeapId);
}

void* QRXCallocDefault(uint64_t nCount, uint64_t nSize)
{
    int32_t nHeapId = -1;
    return Set().pfnCalloc(nCount, nSize, nHeapId);
}

void* QRXReallocDefault(void* pBlock, uint64_t nSize)
{
    int32_t nHeapId = -1;
    return Set().pfnRealloc(pBlock, nSize, nHeapId);
}

void QRXFreeDefault(void* pBlock)
{
    Set().pfnFree(pBlock, -1);
}

void QRXFree(void* pBlock, int32_t nHeapId)
{
    Set().pfnFree(pBlock, nHeapId);
}

void QRXFreeAlignedDefault(void* pBlock)
{
    Set().pfnFreeAligned(pBlock, -1);
}

void QRXFreeAligned(void* pBlock, int32_t nHeapId)
{
    Set().pfnFreeAligned(pBlock, nHeapId);
}

uint32_t QRXGetAllocationOverhead()
{
    return Set().pfnOverhead();
}

uint32_t QRXGetAlignedAllocationOverhead(uint32_t nAlignment)
{
    return Set().pfnAlignedOverhead(nAlignment);
}

void QRXInitMemoryManager()
{
    QRX::detail::Rechoose();
}

const char* QRXGetMemoryManagerStatus()
{
    return QRX::detail::Status();
}

const int32_t* QRXGetMemoryManagerMethod()
{
    return QRX::detail::Method();
}

void QRXUseMallocMemoryManager()
{
    QRX::detail::Switch(QRX::detail::kCrt);
}

void QRXUseTbbMemoryManager()
{
    QRX::detail::SwitchToTbb();
}

void QRXUseHeapsMemoryManager()
{
    QRX::detail::EnsureDefaultHeap();
    QRX::detail::Switch(QRX::detail::MultipleHeapsAllocatorSet());
}
