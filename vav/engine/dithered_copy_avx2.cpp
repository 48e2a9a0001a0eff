// The dithered copy's 256-bit rows (AVX2): sixteen 16-bit lanes.

#include <immintrin.h>

#include "vav/engine/dithered_copy.h"

namespace QRX::VAV::detail {

// Adds the noise row to the source row sixteen cells at a time. The addition wraps in 16 bits and
// does not saturate, and the loads and stores need no alignment. Only whole groups of sixteen are
// done, and the return value says how many cells were written.
__attribute__((target("avx2"))) size_t DitherRowAvx2(int16_t* pDestination, const int16_t* pSource,
                                                      const int16_t* pNoise, size_t nCount) noexcept
{
    // Rounded down to a multiple of 16: for 37 cells, 32 are done here and the last 5 are left to
    // the caller.
    const size_t done = nCount / 16 * 16;
    for (size_t x = 0; x < done; x += 16) {
        const __m256i cells = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSource + x));
        const __m256i noise = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pNoise + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDestination + x), _mm256_add_epi16(cells, noise));
    }
    return done;
}

}  // namespace QRX::VAV::detail
