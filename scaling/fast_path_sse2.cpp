// The 128-bit lanes of the 16-bit and the single-precision fast paths (SSE2, the x86-64 baseline).

#include <emmintrin.h>

#include "scaling/fast_path_vector.h"

namespace QRX::detail {

ptrdiff_t ScaleRowSameTypeInt16Sse2(const int16_t* pSource, int16_t* pDestination, ptrdiff_t nWidth,
                                    const CInt16PathConstants& c) noexcept
{
    const __m128i cellLow = _mm_set1_epi16(c.nCellLow);
    const __m128i cellHigh = _mm_set1_epi16(c.nCellHigh);
    const __m128i sourceMin = _mm_set1_epi16(c.nSourceMin);
    const __m128i multiplier = _mm_set1_epi16(c.nMultiplier);
    const __m128i offset = _mm_set1_epi16(c.nOffset);
    const __m128i low = _mm_set1_epi16(c.nLow);
    const __m128i high = _mm_set1_epi16(c.nHigh);
    const ptrdiff_t nDone = nWidth > 0 ? nWidth / 8 * 8 : 0;
    for (ptrdiff_t x = 0; x < nDone; x += 8) {
        __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + x));
        cells = _mm_min_epi16(_mm_max_epi16(cells, cellLow), cellHigh);
        const __m128i product = _mm_mullo_epi16(_mm_sub_epi16(cells, sourceMin), multiplier);
        const __m128i value = _mm_sub_epi16(_mm_srai_epi16(product, 5), offset);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDestination + x), _mm_max_epi16(_mm_min_epi16(value, high), low));
    }
    return nDone;
}

ptrdiff_t ScaleRowSameTypeIEEE4Sse2(const float* pSource, float* pDestination, ptrdiff_t nWidth,
                                    const CSinglePathConstants& c) noexcept
{
    const __m128 sourceMin = _mm_set1_ps(c.fSourceMin);
    const __m128 scale = _mm_set1_ps(c.fScale);
    const __m128 low = _mm_set1_ps(c.fLow);
    const __m128 high = _mm_set1_ps(c.fHigh);
    const ptrdiff_t nDone = nWidth > 0 ? nWidth / 4 * 4 : 0;
    for (ptrdiff_t x = 0; x < nDone; x += 4) {
        const __m128 value = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(pSource + x), sourceMin), scale), low);
        // minps and maxps keep their first operand only strictly inside the bound, so a NaN takes the
        // bound, as in the scalar row function.
        _mm_storeu_ps(pDestination + x, _mm_max_ps(_mm_min_ps(value, high), low));
    }
    return nDone;
}

}  // namespace QRX::detail
