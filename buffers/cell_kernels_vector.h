#pragma once

// The vector row loops of the fill, multiply and shift kernels, each in the unit of its instruction
// set. Each handles the largest multiple of its group not above nCount from the start of one row and
// returns how many cells that was; the caller does the rest of the row one cell at a time. Loads and
// stores are unaligned. A group is read whole before it is written, so a row may be done in place.

#include <cstddef>
#include <cstdint>

namespace QRX::detail {

// Repeats the low nCellSize bytes (1, 2, 4 or 8) of nCellBits, 16 or 32 bytes per store.
size_t FillRowSse2(void* pRow, size_t nCount, uint32_t nCellSize, uint64_t nCellBits) noexcept;
size_t FillRowAvx(void* pRow, size_t nCount, uint32_t nCellSize, uint64_t nCellBits) noexcept;

// Low 16 or 32 bits of the product.
size_t MultiplyInt16RowSse2(int16_t* pDestination, const int16_t* pSource, size_t nCount, int16_t nFactor) noexcept;
size_t MultiplyInt16RowAvx2(int16_t* pDestination, const int16_t* pSource, size_t nCount, int16_t nFactor) noexcept;
size_t MultiplyInt32RowSse41(int32_t* pDestination, const int32_t* pSource, size_t nCount, int32_t nFactor) noexcept;
size_t MultiplyInt32RowAvx2(int32_t* pDestination, const int32_t* pSource, size_t nCount, int32_t nFactor) noexcept;

// cell * factor, the cell's NaN first as MultiplySingle. The AVX loop takes a last group of four.
size_t MultiplySingleRowSse2(float* pDestination, const float* pSource, size_t nCount, float fFactor) noexcept;
size_t MultiplySingleRowAvx(float* pDestination, const float* pSource, size_t nCount, float fFactor) noexcept;

// nShift >= 0: arithmetic right shift; < 0: left shift by -nShift. Counts of the width or more follow
// ShiftRight and ShiftLeft.
size_t ShiftInt16RowSse2(int16_t* pDestination, const int16_t* pSource, size_t nCount, int32_t nShift) noexcept;
size_t ShiftInt16RowAvx2(int16_t* pDestination, const int16_t* pSource, size_t nCount, int32_t nShift) noexcept;
size_t ShiftInt32RowSse2(int32_t* pDestination, const int32_t* pSource, size_t nCount, int32_t nShift) noexcept;
size_t ShiftInt32RowAvx2(int32_t* pDestination, const int32_t* pSource, size_t nCount, int32_t nShift) noexcept;

// The count register of the vector shifts: the magnitude, capped where every count gives the same
// result (the instructions take 64 bits and treat anything above the width alike).
inline uint64_t VectorShiftCount(int32_t nShift) noexcept
{
    const int64_t magnitude = nShift < 0 ? -int64_t{nShift} : int64_t{nShift};
    return static_cast<uint64_t>(magnitude > 64 ? 64 : magnitude);
}

}  // namespace QRX::detail
