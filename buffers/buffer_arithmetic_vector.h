#pragma once

// The vector row loops of the buffer arithmetic, each in the unit of its instruction set. Each works
// in place on the largest multiple of its group not above nCount from the start of one row and
// returns how many cells that was; the caller does the rest of the row one cell at a time. Loads and
// stores are unaligned.

#include <cstddef>
#include <cstdint>

namespace QRX::detail {

// v + offset, wrapping.
size_t AddInt8RowSse2(int8_t* pRow, size_t nCount, int8_t nOffset) noexcept;
size_t AddInt8RowAvx2(int8_t* pRow, size_t nCount, int8_t nOffset) noexcept;

// (v + offset, wrapping) shifted right arithmetically by nShift; a count outside 0 to width - 1
// leaves only sign bits, as ShiftRight does.
size_t AddShiftInt16RowSse2(int16_t* pRow, size_t nCount, int16_t nOffset, int32_t nShift) noexcept;
size_t AddShiftInt16RowAvx2(int16_t* pRow, size_t nCount, int16_t nOffset, int32_t nShift) noexcept;
size_t AddShiftInt32RowSse2(int32_t* pRow, size_t nCount, int32_t nOffset, int32_t nShift) noexcept;
size_t AddShiftInt32RowAvx2(int32_t* pRow, size_t nCount, int32_t nOffset, int32_t nShift) noexcept;

// max(low, min(v, high)), signed. The SSE2 loop of 32-bit cells compares and selects, exactly.
size_t ClampInt8RowSse41(int8_t* pRow, size_t nCount, int8_t nLow, int8_t nHigh) noexcept;
size_t ClampInt8RowAvx2(int8_t* pRow, size_t nCount, int8_t nLow, int8_t nHigh) noexcept;
size_t ClampInt16RowSse2(int16_t* pRow, size_t nCount, int16_t nLow, int16_t nHigh) noexcept;
size_t ClampInt16RowAvx2(int16_t* pRow, size_t nCount, int16_t nLow, int16_t nHigh) noexcept;
size_t ClampInt32RowSse2(int32_t* pRow, size_t nCount, int32_t nLow, int32_t nHigh) noexcept;
size_t ClampInt32RowSse41(int32_t* pRow, size_t nCount, int32_t nLow, int32_t nHigh) noexcept;
size_t ClampInt32RowAvx2(int32_t* pRow, size_t nCount, int32_t nLow, int32_t nHigh) noexcept;

// (offset + v) * factor, the offset's NaN first as AddSingle. The AVX loop takes a last group of four.
size_t AddScaleSingleRowSse2(float* pRow, size_t nCount, float fOffset, float fFactor) noexcept;
size_t AddScaleSingleRowAvx(float* pRow, size_t nCount, float fOffset, float fFactor) noexcept;

// m = (v < high ? v : high), then (m > low ? m : low): what minps and maxps compute in this order.
size_t ClampSingleRowSse2(float* pRow, size_t nCount, float fLow, float fHigh) noexcept;
size_t ClampSingleRowAvx(float* pRow, size_t nCount, float fLow, float fHigh) noexcept;

// The count register of an arithmetic right shift: negative counts and counts above 64 act as 64.
inline uint64_t RightShiftCount(int32_t nShift) noexcept
{
    return (nShift < 0 || nShift > 64) ? 64 : static_cast<uint64_t>(nShift);
}

}  // namespace QRX::detail
