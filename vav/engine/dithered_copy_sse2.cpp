// The dithered copy's 128-bit rows (SSE2, the baseline): eight 16-bit lanes.

#include <emmintrin.h>

#include "vav/engine/dithered_copy.h"

namespace QRX::VAV::detail {

size_t DitherRowSse2(int16_t* pDestination, const int16_t* pSource, const int16_t* pNoise, size_t nCount) noexcept
{
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8) {
        const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + x));
        const __m128i noise = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pNoise + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDestination + x), _mm_add_epi16(cells, noise));
    }
    return done;
}

}  // namespace QRX::VAV::detail
