// The 128-bit loops of the cell kernels over SSE2 instructions. The dispatchers take them under the
// SSE2 or SSE3 flag (or SSE4.1, where the tables say so); none needs more than SSE2.

#include <emmintrin.h>

#include "buffers/cell_kernels_vector.h"

namespace QRX::detail {

namespace {

// The 16-byte counterpart of the AVX broadcast: the low nCellSize bytes of nCellBits repeated,
// with 8 (and any size besides 1, 2 and 4) taking the 64-bit form.
__attribute__((target("sse2"))) inline __m128i Broadcast128(uint32_t nCellSize, uint64_t nCellBits) noexcept
{
    switch (nCellSize) {
    case 1:
        return _mm_set1_epi8(static_cast<char>(nCellBits));
    case 2:
        return _mm_set1_epi16(static_cast<short>(nCellBits));
    case 4:
        return _mm_set1_epi32(static_cast<int>(nCellBits));
    default:
        return _mm_set1_epi64x(static_cast<long long>(nCellBits));
    }
}

// Unaligned 128-bit load and store, so row starts need no 16-byte alignment.
__attribute__((target("sse2"))) inline __m128i Load(const void* pCells) noexcept
{
    return _mm_loadu_si128(static_cast<const __m128i*>(pCells));
}

__attribute__((target("sse2"))) inline void Store(void* pCells, __m128i cells) noexcept
{
    _mm_storeu_si128(static_cast<__m128i*>(pCells), cells);
}

// See MultiplySingle: the cells' NaN wins whatever the compiler would reorder.
__attribute__((target("sse2"))) inline __m128 MultiplyPinned(__m128 cells, __m128 factor) noexcept
{
    // SSE's mulps has two operands and writes its first source; tying cells to the destination
    // with "+x" makes the cells that first source, and the product replaces the register's copy of
    // them.
    __asm__("mulps %1, %0" : "+x"(cells) : "x"(factor));
    return cells;
}

}  // namespace

__attribute__((target("sse2"))) size_t FillRowSse2(void* pRow, size_t nCount, uint32_t nCellSize,
                                                    uint64_t nCellBits) noexcept
{
    const __m128i pattern = Broadcast128(nCellSize, nCellBits);
    // One-byte cells fill 16 per store: nCount 50 gives 3 groups and 48 cells returned, 2 left for
    // the caller.
    const size_t groups = nCount / (16 / nCellSize);
    auto* pBytes = static_cast<unsigned char*>(pRow);
    size_t g = 0;
    for (; g + 4 <= groups; g += 4) {  // four stores per turn: the loop, not the stores, would limit
        Store(pBytes + 16 * (g + 0), pattern);
        Store(pBytes + 16 * (g + 1), pattern);
        Store(pBytes + 16 * (g + 2), pattern);
        Store(pBytes + 16 * (g + 3), pattern);
    }
    // Up to three groups remain after the unrolled turns.
    for (; g < groups; ++g)
        Store(pBytes + 16 * g, pattern);
    return groups * (16 / nCellSize);
}

// Eight 16-bit cells per group; pmullw keeps the low 16 bits of each product.
__attribute__((target("sse2"))) size_t MultiplyInt16RowSse2(int16_t* pDestination, const int16_t* pSource,
                                                             size_t nCount, int16_t nFactor) noexcept
{
    const __m128i factor = _mm_set1_epi16(nFactor);
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8)
        Store(pDestination + x, _mm_mullo_epi16(Load(pSource + x), factor));
    return done;
}

__attribute__((target("sse2"))) size_t MultiplySingleRowSse2(float* pDestination, const float* pSource,
                                                              size_t nCount, float fFactor) noexcept
{
    const __m128 factor = _mm_set1_ps(fFactor);
    // Four cells per group with no shorter tail group, unlike the AVX loop; nCount 7 returns 4.
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4)
        _mm_storeu_ps(pDestination + x, MultiplyPinned(_mm_loadu_ps(pSource + x), factor));
    return done;
}

__attribute__((target("sse2"))) size_t ShiftInt16RowSse2(int16_t* pDestination, const int16_t* pSource,
                                                          size_t nCount, int32_t nShift) noexcept
{
    // VectorShiftCount gives the magnitude, capped at 64, in the low 64 bits that psraw and psllw
    // read as the count; 16 or more empties a left shift and leaves only sign bits on a right
    // shift.
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(VectorShiftCount(nShift)));
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8) {
        const __m128i cells = Load(pSource + x);
        // The sign of nShift, fixed for the call, picks right or left for each group: nShift 2
        // turns -8 into -2.
        Store(pDestination + x, nShift >= 0 ? _mm_sra_epi16(cells, count) : _mm_sll_epi16(cells, count));
    }
    return done;
}

__attribute__((target("sse2"))) size_t ShiftInt32RowSse2(int32_t* pDestination, const int32_t* pSource,
                                                          size_t nCount, int32_t nShift) noexcept
{
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(VectorShiftCount(nShift)));
    // Four 32-bit cells per group; counts of 32 or more saturate as for 16-bit cells.
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4) {
        const __m128i cells = Load(pSource + x);
        Store(pDestination + x, nShift >= 0 ? _mm_sra_epi32(cells, count) : _mm_sll_epi32(cells, count));
    }
    return done;
}

}  // namespace QRX::detail
