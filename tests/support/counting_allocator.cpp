/*
 * Keeps per-thread totals of allocation calls and bytes, and while a CFailingAllocations scope is
 * open, refuses requests beyond its allowance. Admit is the one gate: the link-wrapped C allocator
 * entry points and every global operator new pass through it before reaching the real allocator,
 * and every operator delete returns memory with std::free.
 */
#include "tests/support/counting_allocator.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// The replacement pairs malloc with free; GCC cannot see that once it inlines both into a container.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Plain thread-local values: no constructor runs, so the allocator may be entered before anything else.
thread_local uint64_t t_nCalls = 0;
thread_local uint64_t t_nBytes = 0;
thread_local bool t_bFailing = false;
thread_local int t_nStillAllowed = 0;

// Counts one allocation of nBytes; false when it is to fail.
bool Admit(std::size_t nBytes)
{
    ++t_nCalls;
    t_nBytes += nBytes;
    // The allowance is checked before it drops: with nAllowed 2, the first two calls pass (2 > 0,
    // then 1 > 0) and every later one fails. Refused attempts are still counted.
    return !t_bFailing || t_nStillAllowed-- > 0;
}

}  // namespace

namespace QRX::test {

SAllocations ThreadAllocations()
{
    return {t_nCalls, t_nBytes};
}

CFailingAllocations::CFailingAllocations(int nAllowed)
{
    // Only this thread's values change, so allocations on other threads keep succeeding.
    t_bFailing = true;
    t_nStillAllowed = nAllowed;
}

CFailingAllocations::~CFailingAllocations()
{
    t_bFailing = false;
}

}  // namespace QRX::test

extern "C" {
// With the linker's --wrap option these resolve to the C library functions, while callers in
// wrapped objects reach the __wrap_ versions below.
void* __real_malloc(size_t nSize);
void* __real_calloc(size_t nCount, size_t nSize);
void* __real_realloc(void* pBlock, size_t nSize);
int __real_posix_memalign(void** ppBlock, size_t nAlignment, size_t nSize);
void* __real_aligned_alloc(size_t nAlignment, size_t nSize);

void* __wrap_malloc(size_t nSize)
{
    return Admit(nSize) ? __real_malloc(nSize) : nullptr;
}
void* __wrap_calloc(size_t nCount, size_t nSize)
{
    return Admit(nCount * nSize) ? __real_calloc(nCount, nSize) : nullptr;
}
void* __wrap_realloc(void* pBlock, size_t nSize)
{
    return Admit(nSize) ? __real_realloc(pBlock, nSize) : nullptr;
}
int __wrap_posix_memalign(void** ppBlock, size_t nAlignment, size_t nSize)
{
    // posix_memalign reports failure through its return value, so a refusal yields ENOMEM and
    // leaves ppBlock unset.
    return Admit(nSize) ? __real_posix_memalign(ppBlock, nAlignment, nSize) : ENOMEM;
}
void* __wrap_aligned_alloc(size_t nAlignment, size_t nSize)
{
    return Admit(nSize) ? __real_aligned_alloc(nAlignment, nSize) : nullptr;
}
}

namespace {

void* NewBlock(std::size_t nSize)
{
    // malloc(0) may return null, which operator new would take as failure, so a zero-size request
    // asks for one byte.
    return Admit(nSize) ? __real_malloc(nSize ? nSize : 1) : nullptr;
}

void* NewAlignedBlock(std::size_t nSize, std::align_val_t eAlignment)
{
    const auto nAlignment = static_cast<std::size_t>(eAlignment);
    // aligned_alloc wants a whole number of alignments.
    const std::size_t nRounded = (nSize + nAlignment - 1) / nAlignment * nAlignment;
    // For 100 bytes at alignment 64, nRounded is (100 + 63) / 64 * 64 = 128, and Admit still
    // counts the 100 requested.
    return Admit(nSize) ? __real_aligned_alloc(nAlignment, nRounded ? nRounded : nAlignment) : nullptr;
}

}  // namespace

void* operator new(std::size_t nSize)
{
    if (void* p = NewBlock(nSize))
        return p;
    // A refused allocation surfaces as the standard exception, as real exhaustion would.
    throw std::bad_alloc();
}
void* operator new[](std::size_t nSize)
{
    return operator new(nSize);
}
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    return NewBlock(nSize);
}
void* operator new[](std::size_t nSize, const std::nothrow_t&) noexcept
{
    return NewBlock(nSize);
}
void* operator new(std::size_t nSize, std::align_val_t eAlignment)
{
    if (void* p = NewAlignedBlock(nSize, eAlignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t nSize, std::align_val_t eAlignment)
{
    return operator new(nSize, eAlignment);
}
void* operator new(std::size_t nSize, std::align_val_t eAlignment, const std::nothrow_t&) noexcept
{
    return NewAlignedBlock(nSize, eAlignment);
}
void* operator new[](std::size_t nSize, std::align_val_t eAlignment, const std::nothrow_t&) noexcept
{
    return NewAlignedBlock(nSize, eAlignment);
}
void operator delete(void* p) noexcept
{
    // Every block, aligned or not, came from the C allocator, so each delete form frees it the
    // same way and ignores size and alignment.
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
