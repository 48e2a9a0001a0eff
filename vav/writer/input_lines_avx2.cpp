// The 8-wide RGB to YUV transform with fused multiply-adds, for the tiled path on AVX2.

#include <immintrin.h>

#include "vav/writer/input_lines.h"

namespace QRX::VAV::detail {

// Each lane follows RgbToYuvFused: the r product is rounded alone, then each fmadd adds the next
// product with one rounding. The negated constants turn the subtractions of U and V into added
// products.
__attribute__((target("avx2,fma"))) void RgbToYuvFusedAvx2(float* pR, float* pG, float* pB, uint64_t nCount)
{
    uint64_t i = 0;
    for (; i + 8 <= nCount; i += 8) {
        const __m256 r = _mm256_loadu_ps(pR + i), g = _mm256_loadu_ps(pG + i), b = _mm256_loadu_ps(pB + i);
        const __m256 y = _mm256_fmadd_ps(b, _mm256_set1_ps(kB_Y),
                                         _mm256_fmadd_ps(g, _mm256_set1_ps(kG_Y), _mm256_mul_ps(r, _mm256_set1_ps(kR_Y))));
        const __m256 u = _mm256_fmadd_ps(
            b, _mm256_set1_ps(kHalf), _mm256_fmadd_ps(g, _mm256_set1_ps(-kG_U), _mm256_mul_ps(r, _mm256_set1_ps(-kR_U))));
        const __m256 v = _mm256_fmadd_ps(
            b, _mm256_set1_ps(-kB_V), _mm256_fmadd_ps(g, _mm256_set1_ps(-kG_V), _mm256_mul_ps(r, _mm256_set1_ps(kHalf))));
        _mm256_storeu_ps(pR + i, y);
        _mm256_storeu_ps(pG + i, u);
        _mm256_storeu_ps(pB + i, v);
    }
    // The leftover cells use the unfused reference, so the last 0 to 7 cells of a row can differ
    // in the last bit from the vector cells. With 20 cells, cells 16 to 19 run scalar.
    RgbToYuvScalar(pR + i, pG + i, pB + i, nCount - i);
}

}  // namespace QRX::VAV::detail
