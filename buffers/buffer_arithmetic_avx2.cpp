// The 256-bit integer loops of the buffer arithmetic (AVX2).

#include <immintrin.h>

#include "buffers/buffer_arithmetic_vector.h"

namespace QRX::detail {

namespace {

// Unaligned load, so a row needs no 32-byte alignment even when the stride moves it off the first
// cell's.
__attribute__((target("avx2"))) inline __m256i Load(const void* pCells) noexcept
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(pCells));
}

// Unaligned store, matching Load.
__attribute__((target("avx2"))) inline void Store(void* pCells, __m256i cells) noexcept
{
    _mm256_storeu_si256(static_cast<__m256i*>(pCells), cells);
}

}  // namespace

__attribute__((target("avx2"))) size_t AddInt8RowAvx2(int8_t* pRow, size_t nCount, int8_t nOffset) noexcept
{
    const __m256i offset = _mm256_set1_epi8(nOffset);
    // Whole groups of 32 only: nCount 70 gives 64, and the caller's cell rule takes the last 6.
    const size_t done = nCount / 32 * 32;
    // The lane-wise 8-bit add wraps like WrappingAdd, e.g. 127 + 1 gives -128.
    for (size_t x = 0; x < done; x += 32)
        Store(pRow + x, _mm256_add_epi8(Load(pRow + x), offset));
    return done;
}

__attribute__((target("avx2"))) size_t AddShiftInt16RowAvx2(int16_t* pRow, size_t nCount, int16_t nOffset,
                                                             int32_t nShift) noexcept
{
    const __m256i offset = _mm256_set1_epi16(nOffset);
    // The count sits in the low 64 bits, which sra reads whole; any count of 16 or more fills each
    // lane with its sign bit.
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(RightShiftCount(nShift)));
    const size_t done = nCount / 16 * 16;
    // Add first, then arithmetic shift, the order of the cell rule; this loop is chosen only for
    // signed cells.
    for (size_t x = 0; x < done; x += 16)
        Store(pRow + x, _mm256_sra_epi16(_mm256_add_epi16(Load(pRow + x), offset), count));
    return done;
}

__attribute__((target("avx2"))) size_t AddShiftInt32RowAvx2(int32_t* pRow, size_t nCount, int32_t nOffset,
                                                             int32_t nShift) noexcept
{
    const __m256i offset = _mm256_set1_epi32(nOffset);
    // For 32-bit lanes a count of 32 or more likewise fills each lane with its sign bit.
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(RightShiftCount(nShift)));
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8)
        Store(pRow + x, _mm256_sra_epi32(_mm256_add_epi32(Load(pRow + x), offset), count));
    return done;
}

// min with high, then max with low, so low above high gives low in every lane, as ClampIntegers
// does.
__attribute__((target("avx2"))) size_t ClampInt8RowAvx2(int8_t* pRow, size_t nCount, int8_t nLow, int8_t nHigh) noexcept
{
    const __m256i low = _mm256_set1_epi8(nLow);
    const __m256i high = _mm256_set1_epi8(nHigh);
    const size_t done = nCount / 32 * 32;
    for (size_t x = 0; x < done; x += 32)
        Store(pRow + x, _mm256_max_epi8(_mm256_min_epi8(Load(pRow + x), high), low));
    return done;
}

// Signed 16-bit lanes, 16 cells per step, same min-then-max order.
__attribute__((target("avx2"))) size_t ClampInt16RowAvx2(int16_t* pRow, size_t nCount, int16_t nLow,
                                                          int16_t nHigh) noexcept
{
    const __m256i low = _mm256_set1_epi16(nLow);
    const __m256i high = _mm256_set1_epi16(nHigh);
    const size_t done = nCount / 16 * 16;
    for (size_t x = 0; x < done; x += 16)
        Store(pRow + x, _mm256_max_epi16(_mm256_min_epi16(Load(pRow + x), high), low));
    return done;
}

// Signed 32-bit lanes, 8 cells per step; the remainder goes back to the cell rule.
__attribute__((target("avx2"))) size_t ClampInt32RowAvx2(int32_t* pRow, size_t nCount, int32_t nLow,
                                                          int32_t nHigh) noexcept
{
    const __m256i low = _mm256_set1_epi32(nLow);
    const __m256i high = _mm256_set1_epi32(nHigh);
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8)
        Store(pRow + x, _mm256_max_epi32(_mm256_min_epi32(Load(pRow + x), high), low));
    return done;
}

}  // namespace QRX::detail
