#pragma once

// Every block that the plain C records own comes from here, so that sizes taken from files and peers
// are checked once and a test can make any of these allocations fail.

#include <cstdint>

namespace QRX::detail {

// nCount elements of nElementSize bytes from the toolkit allocator (free with QRXMemFree). The size is
// computed in 64 bits; null for a size of 0, for a size the allocator cannot take (above 4 GiB - 1)
// and when the memory cannot be had.
[[nodiscard]] void* AllocateRecordBlock(uint64_t nCount, uint64_t nElementSize, bool bZeroed);

// A copy of a zero-terminated text, terminator included; null copies as the empty text. Null only
// when the memory cannot be had.
[[nodiscard]] char* DuplicateRecordText(const char* pszText);
[[nodiscard]] char16_t* DuplicateRecordText(const char16_t* pwszText);

// Test hook for the calling thread: after nSucceeding more record allocations, every further one
// fails as if memory had run out. A negative value switches the failure off.
void SimulateRecordAllocationFailure(int32_t nSucceeding);

}  // namespace QRX::detail
