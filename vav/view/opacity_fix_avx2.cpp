// The opacity value fix in 32-byte steps (AVX2): a lane keeps its value where it equals 255 and
// becomes 0 elsewhere.

#include <immintrin.h>

#include "vav/view/opacity_fix.h"

namespace QRX::VAV::detail {

__attribute__((target("avx2"))) size_t FixOpacityRowAvx2(int16_t* pCells, size_t nCount) noexcept
{
    const size_t nDone = nCount / 16 * 16;
    const __m256i opaque = _mm256_set1_epi16(255);
    for (size_t x = 0; x < nDone; x += 16) {
        auto* p = reinterpret_cast<__m256i*>(pCells + x);
        const __m256i cells = _mm256_loadu_si256(p);
        _mm256_storeu_si256(p, _mm256_and_si256(_mm256_cmpeq_epi16(cells, opaque), opaque));
    }
    return nDone;
}

__attribute__((target("avx2"))) size_t FixOpacityRowAvx2(int32_t* pCells, size_t nCount) noexcept
{
    const size_t nDone = nCount / 8 * 8;
    const __m256i opaque = _mm256_set1_epi32(255);
    for (size_t x = 0; x < nDone; x += 8) {
        auto* p = reinterpret_cast<__m256i*>(pCells + x);
        const __m256i cells = _mm256_loadu_si256(p);
        _mm256_storeu_si256(p, _mm256_and_si256(_mm256_cmpeq_epi32(cells, opaque), opaque));
    }
    return nDone;
}

}  // namespace QRX::VAV::detail
