// The 256-bit lanes of the single-precision fast path (AVX; the AVX2 flag admits them as well).

#include <immintrin.h>

#include "scaling/fast_path_vector.h"

namespace QRX::detail {

__attribute__((target("avx"))) ptrdiff_t ScaleRowSameTypeIEEE4Avx(const float* pSource, float* pDestination,
                                                                   ptrdiff_t nWidth,
                                                                   const CSinglePathConstants& c) noexcept
{
    const __m256 sourceMin = _mm256_set1_ps(c.fSourceMin);
    const __m256 scale = _mm256_set1_ps(c.fScale);
    const __m256 low = _mm256_set1_ps(c.fLow);
    const __m256 high = _mm256_set1_ps(c.fHigh);
    const ptrdiff_t nDone = nWidth > 0 ? nWidth / 8 * 8 : 0;
    for (ptrdiff_t x = 0; x < nDone; x += 8) {
        const __m256 cells = _mm256_loadu_ps(pSource + x);
        const __m256 value = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(cells, sourceMin), scale), low);
        // A NaN takes the bound, as in the scalar row function (see the 128-bit lanes).
        _mm256_storeu_ps(pDestination + x, _mm256_max_ps(_mm256_min_ps(value, high), low));
    }
    return nDone;
}

}  // namespace QRX::detail
