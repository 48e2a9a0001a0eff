/*
 * Routes every record allocation through one size check and a per-thread failure countdown.
 * AllocateRecordBlock rejects a zero size and sizes above UINT32_MAX, consults the countdown, then
 * calls QRXMemAlloc. Both text duplicators allocate through it, so the test hook fails them too.
 */
#include "view/record_memory.h"

#include <cstring>
#include <string_view>

#include "runtime/memory.h"

namespace QRX::detail {

namespace {

thread_local int32_t t_nAllocationsBeforeFailure = -1;

bool SimulatedFailure()
{
    // Negative disables the countdown; at 0 every call fails and the counter stays 0. Set to 2,
    // two allocations succeed and all later ones fail.
    if (t_nAllocationsBeforeFailure < 0)
        return false;
    if (t_nAllocationsBeforeFailure == 0)
        return true;
    --t_nAllocationsBeforeFailure;
    return false;
}

template <typename Char>
Char* Duplicate(const Char* pszText)
{
    const std::basic_string_view<Char> text = pszText ? std::basic_string_view<Char>(pszText)
                                                      : std::basic_string_view<Char>();
    auto* pCopy = static_cast<Char*>(AllocateRecordBlock(text.size() + 1, sizeof(Char), false));
    if (!pCopy)
        return nullptr;
    if (!text.empty())
        std::memcpy(pCopy, text.data(), text.size() * sizeof(Char));
    // The terminator is written even for null or empty text, which gets a one-element block.
    pCopy[text.size()] = Char{};
    return pCopy;
}

}  // namespace

void* AllocateRecordBlock(uint64_t nCount, uint64_t nElementSize, bool bZeroed)
{
    // Dividing instead of multiplying keeps the check free of overflow: count 3 with size 2^31
    // gives UINT32_MAX / 2^31 = 1 < 3, so it is rejected.
    if (nCount == 0 || nElementSize == 0 || nCount > UINT32_MAX / nElementSize)
        return nullptr;
    if (SimulatedFailure())
        return nullptr;
    return QRXMemAlloc(static_cast<uint32_t>(nCount * nElementSize), bZeroed);
}

char* DuplicateRecordText(const char* pszText)
{
    return Duplicate(pszText);
}

char16_t* DuplicateRecordText(const char16_t* pwszText)
{
    return Duplicate(pwszText);
}

void SimulateRecordAllocationFailure(int32_t nSucceeding)
{
    t_nAllocationsBeforeFailure = nSucceeding;
}

}  // namespace QRX::detail
