// The 8-wide RGB to YUV transform: the scalar order of operations, so the same bits.

#include <immintrin.h>

#include "vav/writer/input_lines.h"

namespace QRX::VAV::detail {

// All three blocks of eight are loaded before any store, so an output may share its array with
// another input, as when Y overwrites R. The unaligned loads and stores need no alignment.
__attribute__((target("avx"))) void RgbToYuvAvx(float* pR, float* pG, float* pB, uint64_t nCount)
{
    uint64_t i = 0;
    for (; i + 8 <= nCount; i += 8) {
        const __m256 r = _mm256_loadu_ps(pR + i), g = _mm256_loadu_ps(pG + i), b = _mm256_loadu_ps(pB + i);
        const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kG_Y), g), _mm256_mul_ps(_mm256_set1_ps(kR_Y), r)), _mm256_mul_ps(_mm256_set1_ps(kB_Y), b));
        const __m256 u = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(kHalf), b), _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kR_U), r), _mm256_mul_ps(_mm256_set1_ps(kG_U), g)));
        const __m256 v = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(kHalf), r), _mm256_mul_ps(_mm256_set1_ps(kG_V), g)), _mm256_mul_ps(_mm256_set1_ps(kB_V), b));
        _mm256_storeu_ps(pR + i, y);
        _mm256_storeu_ps(pG + i, u);
        _mm256_storeu_ps(pB + i, v);
    }
    // The 0 to 7 leftover cells get the scalar reference. With 13 cells, one block of eight runs,
    // then 5 cells run scalar from offset 8. Fewer than 8 cells run wholly scalar.
    RgbToYuvScalar(pR + i, pG + i, pB + i, nCount - i);
}

}  // namespace QRX::VAV::detail
