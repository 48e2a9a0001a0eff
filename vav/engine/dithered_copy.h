#pragma once

// The dithered copy of 8-bit VAV reads: each cell of a rectangle plus the noise of the table, as
// 16-bit signed cells with wrap-around addition.

#include <cstddef>
#include <cstdint>

namespace QRX::VAV::detail {

// D(q, r) = S(q, r) + N[(r * nNoiseRowStep + q) mod kNoiseTableSize] for every column q and row r of
// a nWidth x nHeight rectangle, counted from the corner the pointers give; strides are in cells. The
// noise index therefore restarts at 0 at that corner and advances by nNoiseRowStep (the level tree's
// block width) per row; taking it modulo the table keeps blocks of more than kNoiseTableSize cells
// inside the table. pNoise holds kNoiseTableSize cells (GetNoiseTable()); without it the cells are
// copied unchanged. Destination and source may be the same cells. Does nothing for an empty
// rectangle or a missing destination or source.
void DitheredCopy(int16_t* pDestination, int32_t nDestinationStride, const int16_t* pSource,
                  int32_t nSourceStride, int32_t nWidth, int32_t nHeight, uint32_t nNoiseRowStep,
                  const int16_t* pNoise) noexcept;

// The vector path for a first destination row at this address: AVX2 on a 32-byte boundary, else on
// a 16-byte boundary SSE3 when present, else SSE2; otherwise one cell at a time.
enum class DitherPath { Scalar, Sse2, Sse3, Avx2 };
DitherPath ChooseDitherPath(const void* pFirstDestinationCell) noexcept;

// The vector rows: the largest multiple of the group not above nCount from the start; the count
// done is returned.
size_t DitherRowAvx2(int16_t* pDestination, const int16_t* pSource, const int16_t* pNoise, size_t nCount) noexcept;
size_t DitherRowSse3(int16_t* pDestination, const int16_t* pSource, const int16_t* pNoise, size_t nCount) noexcept;
size_t DitherRowSse2(int16_t* pDestination, const int16_t* pSource, const int16_t* pNoise, size_t nCount) noexcept;

}  // namespace QRX::VAV::detail
