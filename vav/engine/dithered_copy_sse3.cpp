// The dithered copy's 128-bit rows (SSE3): eight 16-bit lanes, loaded with lddqu.

#include <pmmintrin.h>

#include "vav/engine/dithered_copy.h"

namespace QRX::VAV::detail {

// Same wrapping 16-bit addition as the other rows, eight cells at a time, with unaligned lddqu
// loads. The target attribute builds only this function for SSE3, so running it needs a processor
// with SSE3.
__attribute__((target("sse3"))) size_t DitherRowSse3(int16_t* pDestination, const int16_t* pSource,
                                                      const int16_t* pNoise, size_t nCount) noexcept
{
    // Rounded down to a multiple of 8: for 21 cells, 16 are done here and the caller handles the
    // last 5.
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8) {
        const __m128i cells = _mm_lddqu_si128(reinterpret_cast<const __m128i*>(pSource + x));
        const __m128i noise = _mm_lddqu_si128(reinterpret_cast<const __m128i*>(pNoise + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDestination + x), _mm_add_epi16(cells, noise));
    }
    return done;
}

}  // namespace QRX::VAV::detail
