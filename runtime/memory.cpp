/*
 * Wraps the memory manager's default-heap entry points for blocks that cross the flat interface,
 * adding guards for null pointers and lengths of zero or less. It also duplicates text, byte-swaps
 * arrays of any alignment and reports physical memory figures. QRXStrDup and QRXWcsDup allocate
 * through QRXMemAlloc, so their copies are freed with QRXMemFree. The memory figures come from the
 * platform layer and are rounded up to 4 MiB units before any narrowing to 32 bits.
 */
#include "runtime/memory.h"

#include <cstring>
#include <limits>
#include <string>

#include "platform/system_memory.h"
#include "runtime/memory_manager.h"

void* QRXMemAlloc(uint32_t nSize, bool bZeroed)
{
    // Size 0 returns null without reaching the allocator.
    if (nSize == 0)
        return nullptr;
    return bZeroed ? QRXCallocDefault(1, nSize) : QRXMallocDefault(nSize);
}

void* QRXMemRealloc(void* pBlock, uint32_t nSize)
{
    if (!pBlock)
        return QRXMallocDefault(nSize);
    // A live block with size 0 is freed here rather than passed to the allocator's realloc.
    if (nSize == 0) {
        QRXFreeDefault(pBlock);
        return nullptr;
    }
    return QRXReallocDefault(pBlock, nSize);
}

void QRXMemFree(void* pBlock)
{
    if (pBlock)
        QRXFreeDefault(pBlock);
}

void QRXMemCopy(void* pDestination, const void* pSource, int32_t nLength)
{
    if (nLength > 0 && pDestination && pSource)
        std::memcpy(pDestination, pSource, static_cast<size_t>(nLength));
}

int32_t QRXMemZero(void* pBuffer, int32_t nLength)
{
    if (nLength > 0 && pBuffer)
        std::memset(pBuffer, 0, static_cast<size_t>(nLength));
    return 0;
}

namespace {

template <typename Char>
Char* Duplicate(const Char* pszText, bool bZeroed)
{
    const size_t nLength = pszText ? std::char_traits<Char>::length(pszText) : 0;
    // This keeps (nLength + 1) * sizeof(Char) within 32 bits. For char16_t the limit is
    // 2147483647, so the longest accepted text, 2147483646 units, needs 4294967294 bytes.
    if (nLength >= std::numeric_limits<uint32_t>::max() / sizeof(Char))
        return nullptr;
    const auto nBytes = static_cast<uint32_t>((nLength + 1) * sizeof(Char));
    auto* pCopy = static_cast<Char*>(QRXMemAlloc(nBytes, bZeroed));
    if (!pCopy)
        return nullptr;
    if (nLength)
        std::memcpy(pCopy, pszText, nLength * sizeof(Char));
    // The terminator is written explicitly because the narrow copy is not zero-filled.
    pCopy[nLength] = Char{};
    return pCopy;
}

// Elements are moved through memcpy so that unaligned arrays are fine; the compiler turns each into a
// plain load, a byte reversal and a store.
template <typename Element, Element (*Swap)(Element)>
void SwapArray(void* pDestination, const void* pSource, int32_t nCount)
{
    if (nCount <= 0 || !pDestination || !pSource)
        return;
    auto* pOut = static_cast<unsigned char*>(pDestination);
    const auto* pIn = static_cast<const unsigned char*>(pSource);
    // Swapping in place works because each element is read whole into value before its slot is
    // written.
    for (size_t i = 0, n = static_cast<size_t>(nCount); i < n; ++i) {
        Element value;
        std::memcpy(&value, pIn + i * sizeof(Element), sizeof(Element));
        value = Swap(value);
        std::memcpy(pOut + i * sizeof(Element), &value, sizeof(Element));
    }
}

}  // namespace

char* QRXStrDup(const char* pszText)
{
    return Duplicate(pszText, false);
}

char16_t* QRXWcsDup(const char16_t* pszText)
{
    return Duplicate(pszText, true);
}

void QRXSwapBytesArray16(void* pDestination, const void* pSource, int32_t nCount)
{
    SwapArray<uint16_t, QRXSwapBytes16>(pDestination, pSource, nCount);
}

void QRXSwapBytesArray32(void* pDestination, const void* pSource, int32_t nCount)
{
    SwapArray<uint32_t, QRXSwapBytes32>(pDestination, pSource, nCount);
}

void QRXSwapBytesArray64(void* pDestination, const void* pSource, int32_t nCount)
{
    SwapArray<uint64_t, QRXSwapBytes64>(pDestination, pSource, nCount);
}

namespace QRX::detail {

namespace {
constexpr uint64_t kMemoryUnit = 0x400000;  // 4 MiB
}

uint64_t RoundUpToMemoryUnit(uint64_t nBytes)
{
    // Example: 5 MiB (5242880 bytes) is one unit with a remainder, so it becomes two units, 8 MiB.
    const uint64_t nUnits = nBytes / kMemoryUnit + (nBytes % kMemoryUnit != 0 ? 1 : 0);
    // Only inputs above the largest 4 MiB multiple reach this line; they are clamped down to that
    // multiple instead of wrapping to 0.
    if (nUnits > std::numeric_limits<uint64_t>::max() / kMemoryUnit)
        return std::numeric_limits<uint64_t>::max() / kMemoryUnit * kMemoryUnit;
    return nUnits * kMemoryUnit;
}

int32_t MemoryFigureAsInt32(uint64_t nBytes)
{
    const uint64_t nRounded = RoundUpToMemoryUnit(nBytes);
    // Example: 2147483647 bytes rounds up to 2^31 and so yields 2147483647, while 2 GiB less 4 MiB
    // is returned as it is.
    if (nRounded >= uint64_t{1} << 31)
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(nRounded);
}

}  // namespace QRX::detail

int32_t QRXPhysicalMemorySize()
{
    return QRX::detail::MemoryFigureAsInt32(QRX::platform::TotalPhysicalMemory());
}

int32_t QRXFreePhysicalMemory()
{
    return QRX::detail::MemoryFigureAsInt32(QRX::platform::AvailablePhysicalMemory());
}

uint64_t QRXPhysicalMemorySize64()
{
    return QRX::detail::RoundUpToMemoryUnit(QRX::platform::TotalPhysicalMemory());
}

uint64_t QRXFreePhysicalMemory64()
{
    return QRX::detail::RoundUpToMemoryUnit(QRX::platform::AvailablePhysicalMemory());
}
