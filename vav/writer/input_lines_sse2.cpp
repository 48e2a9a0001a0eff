// The 4-wide RGB to YUV transform: the scalar order of operations, so the same bits.

#include <immintrin.h>

#include "runtime/target_region.h"
#include "vav/writer/input_lines.h"

QRX_TARGET_REGION_BEGIN("sse2")

namespace QRX::VAV::detail {

// Four lanes per step, in the operation order and roundings of RgbToYuv. Each block's loads
// precede its stores, so paired pointers work.
void RgbToYuvSse2(float* pR, float* pG, float* pB, uint64_t nCount)
{
    uint64_t i = 0;
    for (; i + 4 <= nCount; i += 4) {
        const __m128 r = _mm_loadu_ps(pR + i), g = _mm_loadu_ps(pG + i), b = _mm_loadu_ps(pB + i);
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(kG_Y), g), _mm_mul_ps(_mm_set1_ps(kR_Y), r)), _mm_mul_ps(_mm_set1_ps(kB_Y), b));
        const __m128 u = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(kHalf), b), _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kR_U), r), _mm_mul_ps(_mm_set1_ps(kG_U), g)));
        const __m128 v = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(_mm_set1_ps(kHalf), r), _mm_mul_ps(_mm_set1_ps(kG_V), g)), _mm_mul_ps(_mm_set1_ps(kB_V), b));
        _mm_storeu_ps(pR + i, y);
        _mm_storeu_ps(pG + i, u);
        _mm_storeu_ps(pB + i, v);
    }
    // The 0 to 3 cells left over get the scalar reference; of 11 cells, the last 3 run from offset
    // 8.
    RgbToYuvScalar(pR + i, pG + i, pB + i, nCount - i);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
