// The 128-bit loops of the buffer arithmetic over SSE2 instructions. The dispatchers take them under
// the SSE2, SSE3 or SSE4.1 flag as their tables say; none needs more than SSE2.

#include <emmintrin.h>

#include "buffers/buffer_arithmetic_vector.h"

namespace QRX::detail {

namespace {

__attribute__((target("sse2"))) inline __m128i Load(const void* pCells) noexcept
{
    return _mm_loadu_si128(static_cast<const __m128i*>(pCells));
}

__attribute__((target("sse2"))) inline void Store(void* pCells, __m128i cells) noexcept
{
    _mm_storeu_si128(static_cast<__m128i*>(pCells), cells);
}

// (offset + cells) * factor with the operand order pinned, as AddSingle and MultiplySingle.
__attribute__((target("sse2"))) inline __m128 AddScalePinned(__m128 offset, __m128 cells, __m128 factor) noexcept
{
    // Inline assembly fixes which register is the destination. When both operands are NaN, addps
    // and mulps keep the destination's NaN, so the offset's NaN wins over the cells', and the
    // sum's NaN wins over the factor's. _mm_add_ps would leave the compiler free to swap the
    // operands, since addition commutes.
    __asm__("addps %1, %0" : "+x"(offset) : "x"(cells));
    __asm__("mulps %1, %0" : "+x"(offset) : "x"(factor));
    return offset;
}

// Where the mask is set, a; elsewhere b.
__attribute__((target("sse2"))) inline __m128i Select(__m128i mask, __m128i a, __m128i b) noexcept
{
    // Works bit by bit, so every mask lane must be all ones or all zeros, as the compares give.
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

}  // namespace

__attribute__((target("sse2"))) size_t AddInt8RowSse2(int8_t* pRow, size_t nCount, int8_t nOffset) noexcept
{
    // done rounds nCount down to whole groups of 16: 37 cells give 32 here and leave 5 to the
    // caller, and fewer than 16 give 0.
    const __m128i offset = _mm_set1_epi8(nOffset);
    const size_t done = nCount / 16 * 16;
    for (size_t x = 0; x < done; x += 16)
        Store(pRow + x, _mm_add_epi8(Load(pRow + x), offset));
    return done;
}

__attribute__((target("sse2"))) size_t AddShiftInt16RowSse2(int16_t* pRow, size_t nCount, int16_t nOffset,
                                                             int32_t nShift) noexcept
{
    const __m128i offset = _mm_set1_epi16(nOffset);
    // The count sits in the low 64 bits of a register, and psraw treats any count above 15 as a
    // fill with sign bits. So the 64 that RightShiftCount gives for a negative or oversized nShift
    // turns every cell into 0 or -1.
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(RightShiftCount(nShift)));
    const size_t done = nCount / 8 * 8;
    // The add wraps before the shift: with offset 1 a cell of 32767 becomes -32768, and nShift 4
    // then gives -2048. The shift rounds toward minus infinity, so -9 shifted by 1 gives -5.
    for (size_t x = 0; x < done; x += 8)
        Store(pRow + x, _mm_sra_epi16(_mm_add_epi16(Load(pRow + x), offset), count));
    return done;
}

__attribute__((target("sse2"))) size_t AddShiftInt32RowSse2(int32_t* pRow, size_t nCount, int32_t nOffset,
                                                             int32_t nShift) noexcept
{
    const __m128i offset = _mm_set1_epi32(nOffset);
    // Same count rule as the 16-bit loop; psrad fills with the sign for any count above 31.
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(RightShiftCount(nShift)));
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4)
        Store(pRow + x, _mm_sra_epi32(_mm_add_epi32(Load(pRow + x), offset), count));
    return done;
}

__attribute__((target("sse2"))) size_t ClampInt16RowSse2(int16_t* pRow, size_t nCount, int16_t nLow,
                                                          int16_t nHigh) noexcept
{
    const __m128i low = _mm_set1_epi16(nLow);
    const __m128i high = _mm_set1_epi16(nHigh);
    const size_t done = nCount / 8 * 8;
    // Minimum, then maximum: when nLow exceeds nHigh every cell ends as nLow, because the minimum
    // is at most nHigh.
    for (size_t x = 0; x < done; x += 8)
        Store(pRow + x, _mm_max_epi16(_mm_min_epi16(Load(pRow + x), high), low));
    return done;
}

// SSE2 has no 32-bit minimum or maximum; comparing and selecting keeps every value exact.
__attribute__((target("sse2"))) size_t ClampInt32RowSse2(int32_t* pRow, size_t nCount, int32_t nLow,
                                                          int32_t nHigh) noexcept
{
    const __m128i low = _mm_set1_epi32(nLow);
    const __m128i high = _mm_set1_epi32(nHigh);
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4) {
        const __m128i cells = Load(pRow + x);
        // capped is min(v, high), since the compare sets the lanes above high. The second select
        // raises the lanes below low, so every cell matches max(low, min(v, high)), including when
        // nLow is above nHigh.
        const __m128i capped = Select(_mm_cmpgt_epi32(cells, high), high, cells);
        Store(pRow + x, Select(_mm_cmpgt_epi32(low, capped), low, capped));
    }
    return done;
}

__attribute__((target("sse2"))) size_t AddScaleSingleRowSse2(float* pRow, size_t nCount, float fOffset,
                                                              float fFactor) noexcept
{
    const __m128 offset = _mm_set1_ps(fOffset);
    const __m128 factor = _mm_set1_ps(fFactor);
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4)
        _mm_storeu_ps(pRow + x, AddScalePinned(offset, _mm_loadu_ps(pRow + x), factor));
    return done;
}

__attribute__((target("sse2"))) size_t ClampSingleRowSse2(float* pRow, size_t nCount, float fLow,
                                                           float fHigh) noexcept
{
    const __m128 low = _mm_set1_ps(fLow);
    const __m128 high = _mm_set1_ps(fHigh);
    // minps returns its second operand when either is NaN, so a NaN cell becomes fHigh before the
    // maximum. A NaN fHigh makes every minimum NaN and so every result fLow.
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4)
        _mm_storeu_ps(pRow + x, _mm_max_ps(_mm_min_ps(_mm_loadu_ps(pRow + x), high), low));
    return done;
}

}  // namespace QRX::detail
