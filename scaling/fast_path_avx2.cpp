// The 256-bit lanes of the fixed-point fast paths (AVX2): sixteen 16-bit cells, and variant A of the
// 32-bit path with eight 32-bit cells.

#include <immintrin.h>

#include "scaling/fast_path_vector.h"

namespace QRX::detail {

// Does the steps of ScaleRowSameTypeInt16 on sixteen cells at once. It returns the columns it did,
// nWidth rounded down to a multiple of 16 (40 gives 32), and leaves the rest to the scalar row
// function.
__attribute__((target("avx2"))) ptrdiff_t ScaleRowSameTypeInt16Avx2(const int16_t* pSource, int16_t* pDestination,
                                                                     ptrdiff_t nWidth,
                                                                     const CInt16PathConstants& c) noexcept
{
    const __m256i cellLow = _mm256_set1_epi16(c.nCellLow);
    const __m256i cellHigh = _mm256_set1_epi16(c.nCellHigh);
    const __m256i sourceMin = _mm256_set1_epi16(c.nSourceMin);
    const __m256i multiplier = _mm256_set1_epi16(c.nMultiplier);
    const __m256i offset = _mm256_set1_epi16(c.nOffset);
    const __m256i low = _mm256_set1_epi16(c.nLow);
    const __m256i high = _mm256_set1_epi16(c.nHigh);
    const ptrdiff_t nDone = nWidth > 0 ? nWidth / 16 * 16 : 0;
    for (ptrdiff_t x = 0; x < nDone; x += 16) {
        // The loads are unaligned because only the destination's alignment chose this variant; the
        // source may start anywhere.
        const __m256i source = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSource + x));
        const __m256i cells = _mm256_min_epi16(_mm256_max_epi16(source, cellLow), cellHigh);
        // mullo keeps the low 16 bits of each product, as Wrap16 does; the cell clamp keeps the
        // true product within 16 bits.
        const __m256i product = _mm256_mullo_epi16(_mm256_sub_epi16(cells, sourceMin), multiplier);
        // srai shifts in the sign bit, the same flooring shift as the scalar >> 5.
        const __m256i value = _mm256_sub_epi16(_mm256_srai_epi16(product, 5), offset);
        // nHigh is applied first and nLow second, as in the scalar row, so nLow wins when it is
        // the greater.
        const __m256i clamped = _mm256_max_epi16(_mm256_min_epi16(value, high), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDestination + x), clamped);
    }
    return nDone;
}

__attribute__((target("avx2"))) ptrdiff_t ScaleRowSameTypeInt32Avx2(const int32_t* pSource, int32_t* pDestination,
                                                                     ptrdiff_t nWidth,
                                                                     const CInt32PathConstants& c) noexcept
{
    const __m256i cellLow = _mm256_set1_epi32(c.nCellLow);
    const __m256i cellHigh = _mm256_set1_epi32(c.nCellHigh);
    const __m256i sourceMin = _mm256_set1_epi32(c.nSourceMin);
    const __m256i multiplier = _mm256_set1_epi32(c.nMultiplier);
    const __m256i offset = _mm256_set1_epi32(c.nOffset);
    const __m256i low = _mm256_set1_epi32(c.nLow);
    const __m256i high = _mm256_set1_epi32(c.nHigh);
    // Eight 32-bit cells per step: a width of 20 gives 16 columns here and 4 for the scalar row
    // function.
    const ptrdiff_t nDone = nWidth > 0 ? nWidth / 8 * 8 : 0;
    for (ptrdiff_t x = 0; x < nDone; x += 8) {
        const __m256i source = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSource + x));
        const __m256i cells = _mm256_min_epi32(_mm256_max_epi32(source, cellLow), cellHigh);
        // _mm256_mullo_epi32 keeps the low 32 bits of each product, matching Wrap32 in
        // ScaleRowSameTypeInt32.
        const __m256i product = _mm256_mullo_epi32(_mm256_sub_epi32(cells, sourceMin), multiplier);
        const __m256i value = _mm256_sub_epi32(_mm256_srai_epi32(product, 8), offset);
        const __m256i clamped = _mm256_max_epi32(_mm256_min_epi32(value, high), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDestination + x), clamped);
    }
    return nDone;
}

}  // namespace QRX::detail
