#pragma once

// The vector row loops of the in-place line kernels, each in the unit of its instruction set. Each
// handles the largest multiple of its group not above nCount from the start of one row and returns
// how many cells that was; the caller does the rest of the row by the scalar rule. Loads and stores
// are unaligned, so the rows after the first and the other bands need no particular alignment.

#include <cstddef>
#include <cstdint>

namespace QRX::VAV::detail {

// Y, U and V become red, green and blue; pOpacity, when not null, becomes 0 or 255.
size_t ConvertYUVRowInt16Avx2(int16_t* pY, int16_t* pU, int16_t* pV, int16_t* pOpacity, size_t nCount) noexcept;
size_t ConvertYUVRowInt16Sse3(int16_t* pY, int16_t* pU, int16_t* pV, int16_t* pOpacity, size_t nCount) noexcept;
size_t ConvertYUVRowInt32Avx2(int32_t* pY, int32_t* pU, int32_t* pV, int32_t* pOpacity, size_t nCount) noexcept;
size_t ConvertYUVRowInt32Sse41(int32_t* pY, int32_t* pU, int32_t* pV, int32_t* pOpacity, size_t nCount) noexcept;

size_t ThresholdRowInt16Avx2(int16_t* pCells, size_t nCount) noexcept;
size_t ThresholdRowInt16Sse3(int16_t* pCells, size_t nCount) noexcept;
size_t ThresholdRowInt32Avx2(int32_t* pCells, size_t nCount) noexcept;
size_t ThresholdRowInt32Sse41(int32_t* pCells, size_t nCount) noexcept;

}  // namespace QRX::VAV::detail
