// The opacity value fix in 16-byte steps (SSE2, the baseline): a lane keeps its value where it
// equals 255 and becomes 0 elsewhere.

#include <emmintrin.h>

#include "vav/view/opacity_fix.h"

namespace QRX::VAV::detail {

size_t FixOpacityRowSse2(int16_t* pCells, size_t nCount) noexcept
{
    const size_t nDone = nCount / 8 * 8;
    const __m128i opaque = _mm_set1_epi16(255);
    for (size_t x = 0; x < nDone; x += 8) {
        auto* p = reinterpret_cast<__m128i*>(pCells + x);
        const __m128i cells = _mm_loadu_si128(p);
        _mm_storeu_si128(p, _mm_and_si128(_mm_cmpeq_epi16(cells, opaque), opaque));
    }
    return nDone;
}

size_t FixOpacityRowSse2(int32_t* pCells, size_t nCount) noexcept
{
    const size_t nDone = nCount / 4 * 4;
    const __m128i opaque = _mm_set1_epi32(255);
    for (size_t x = 0; x < nDone; x += 4) {
        auto* p = reinterpret_cast<__m128i*>(pCells + x);
        const __m128i cells = _mm_loadu_si128(p);
        _mm_storeu_si128(p, _mm_and_si128(_mm_cmpeq_epi32(cells, opaque), opaque));
    }
    return nDone;
}

}  // namespace QRX::VAV::detail
