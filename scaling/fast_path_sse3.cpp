// Variant C of the 32-bit fast path, for processors with SSE3 but without SSE4.1. Lacking the 32-bit
// low product, minimum and maximum, it multiplies in single precision and clamps there; the cell clamp
// is an SSE2 compare-and-select. Every conversion rounds by the caller's rounding mode.

#include <pmmintrin.h>

#include "scaling/fast_path_vector.h"

namespace QRX::detail {

namespace {

__attribute__((target("sse3"))) inline __m128i Select(__m128i mask, __m128i whereSet, __m128i whereClear) noexcept
{
    return _mm_or_si128(_mm_and_si128(mask, whereSet), _mm_andnot_si128(mask, whereClear));
}

// Through single precision and back, as the clamps of this variant go.
__attribute__((target("sse3"))) inline __m128i MinimumInSingle(__m128i values, __m128 bound) noexcept
{
    return _mm_cvtps_epi32(_mm_min_ps(_mm_cvtepi32_ps(values), bound));
}

__attribute__((target("sse3"))) inline __m128i MaximumInSingle(__m128i values, __m128 bound) noexcept
{
    return _mm_cvtps_epi32(_mm_max_ps(_mm_cvtepi32_ps(values), bound));
}

}  // namespace

__attribute__((target("sse3"))) ptrdiff_t ScaleRowSameTypeInt32Sse3(const int32_t* pSource, int32_t* pDestination,
                                                                    ptrdiff_t nWidth,
                                                                    const CInt32PathConstants& c) noexcept
{
    const __m128i cellLow = _mm_set1_epi32(c.nCellLow);
    const __m128i cellHigh = _mm_set1_epi32(c.nCellHigh);
    const __m128i sourceMin = _mm_set1_epi32(c.nSourceMin);
    const __m128 multiplier = _mm_cvtepi32_ps(_mm_set1_epi32(c.nMultiplier));
    const __m128i offset = _mm_set1_epi32(c.nOffset);
    const __m128 low = _mm_cvtepi32_ps(_mm_set1_epi32(c.nLow));
    const __m128 high = _mm_cvtepi32_ps(_mm_set1_epi32(c.nHigh));
    const ptrdiff_t nDone = nWidth > 0 ? nWidth / 4 * 4 : 0;
    for (ptrdiff_t x = 0; x < nDone; x += 4) {
        __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + x));
        cells = Select(_mm_cmpgt_epi32(cells, cellLow), cells, cellLow);
        cells = Select(_mm_cmpgt_epi32(cells, cellHigh), cellHigh, cells);
        const __m128 difference = _mm_cvtepi32_ps(_mm_sub_epi32(cells, sourceMin));
        // A product of magnitude 2^31 or more converts to -2^31.
        const __m128i product = _mm_cvtps_epi32(_mm_mul_ps(difference, multiplier));
        const __m128i value = _mm_sub_epi32(_mm_srai_epi32(product, 8), offset);
        const __m128i clamped = MaximumInSingle(MinimumInSingle(value, high), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDestination + x), clamped);
    }
    return nDone;
}

}  // namespace QRX::detail
