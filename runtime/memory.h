#pragma once

// Allocation of every block handed across the flat interface (the receiver frees it with QRXMemFree),
// byte swapping for the big-endian formats, and the machine's physical memory figures.

#include <cstdint>

// Null for size 0 or when the memory cannot be had; zero-filled when bZeroed.
[[nodiscard]] void* QRXMemAlloc(uint32_t nSize, bool bZeroed);
// A null block allocates nSize bytes; size 0 frees the block and returns null; otherwise the block is
// resized. Null when the memory cannot be had, and the old block is then kept.
[[nodiscard]] void* QRXMemRealloc(void* pBlock, uint32_t nSize);
// Null is ignored.
void QRXMemFree(void* pBlock);

// A length of 0 or less (and a null pointer) does nothing. QRXMemZero returns 0.
void QRXMemCopy(void* pDestination, const void* pSource, int32_t nLength);
int32_t QRXMemZero(void* pBuffer, int32_t nLength);

// A copy in a block from QRXMemAlloc, terminator included; null copies as the empty text. Null only
// when the memory cannot be had.
[[nodiscard]] char* QRXStrDup(const char* pszText);
[[nodiscard]] char16_t* QRXWcsDup(const char16_t* pszText);

inline uint16_t QRXSwapBytes16(uint16_t n)
{
    return __builtin_bswap16(n);
}

inline uint32_t QRXSwapBytes32(uint32_t n)
{
    return __builtin_bswap32(n);
}

inline uint64_t QRXSwapBytes64(uint64_t n)
{
    return __builtin_bswap64(n);
}

// Stores in element i of the destination the byte-reversed element i of the source, for i < nCount.
// The arrays need no alignment and may be the same array (swap in place); a count of 0 or less does
// nothing.
void QRXSwapBytesArray16(void* pDestination, const void* pSource, int32_t nCount);
void QRXSwapBytesArray32(void* pDestination, const void* pSource, int32_t nCount);
void QRXSwapBytesArray64(void* pDestination, const void* pSource, int32_t nCount);

// Physical memory, total and available now, rounded up to a multiple of 4 MiB. The 32-bit forms give
// 2147483647 from 2 GiB on; the 64-bit forms have no limit and are the ones the toolkit uses.
int32_t QRXPhysicalMemorySize();
int32_t QRXFreePhysicalMemory();
uint64_t QRXPhysicalMemorySize64();
uint64_t QRXFreePhysicalMemory64();

namespace QRX::detail {

// Rounds up to a multiple of 4 MiB (the largest such multiple when that would overflow).
uint64_t RoundUpToMemoryUnit(uint64_t nBytes);
// Rounded as above, then 2147483647 when the result is 2 GiB or more.
int32_t MemoryFigureAsInt32(uint64_t nBytes);

}  // namespace QRX::detail
