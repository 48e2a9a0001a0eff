// Variant B of the 32-bit fast path (SSE4.1): the 32-bit minimum, maximum and low product.

#include <smmintrin.h>

#include "scaling/fast_path_vector.h"

namespace QRX::detail {

// Scales whole blocks of four cells and returns their count; for example, a width of 10 scales 8
// cells and returns 8, and the scalar row function does columns 8 and 9. A width of zero or less
// touches nothing.
__attribute__((target("sse4.1"))) ptrdiff_t ScaleRowSameTypeInt32Sse41(const int32_t* pSource, int32_t* pDestination,
                                                                        ptrdiff_t nWidth,
                                                                        const CInt32PathConstants& c) noexcept
{
    const __m128i cellLow = _mm_set1_epi32(c.nCellLow);
    const __m128i cellHigh = _mm_set1_epi32(c.nCellHigh);
    const __m128i sourceMin = _mm_set1_epi32(c.nSourceMin);
    const __m128i multiplier = _mm_set1_epi32(c.nMultiplier);
    const __m128i offset = _mm_set1_epi32(c.nOffset);
    const __m128i low = _mm_set1_epi32(c.nLow);
    const __m128i high = _mm_set1_epi32(c.nHigh);
    const ptrdiff_t nDone = nWidth > 0 ? nWidth / 4 * 4 : 0;
    for (ptrdiff_t x = 0; x < nDone; x += 4) {
        __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + x));
        // Cells are clamped to nCellLow..nCellHigh before the subtraction, and _mm_mullo_epi32
        // keeps the low 32 bits of the product.
        cells = _mm_min_epi32(_mm_max_epi32(cells, cellLow), cellHigh);
        const __m128i product = _mm_mullo_epi32(_mm_sub_epi32(cells, sourceMin), multiplier);
        // The arithmetic shift rounds toward minus infinity, so a product of -300 gives -2 and 300
        // gives 1.
        const __m128i value = _mm_sub_epi32(_mm_srai_epi32(product, 8), offset);
        // The maximum is taken last, so when nLow exceeds nHigh every cell becomes nLow.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDestination + x), _mm_max_epi32(_mm_min_epi32(value, high), low));
    }
    return nDone;
}

}  // namespace QRX::detail
