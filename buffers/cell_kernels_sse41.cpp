// The 128-bit loop of the cell kernels that needs SSE4.1: the 32-bit multiply.

#include <smmintrin.h>

#include "buffers/cell_kernels_vector.h"

namespace QRX::detail {

__attribute__((target("sse4.1"))) size_t MultiplyInt32RowSse41(int32_t* pDestination, const int32_t* pSource,
                                                                size_t nCount, int32_t nFactor) noexcept
{
    const __m128i factor = _mm_set1_epi32(nFactor);
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4) {
        const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDestination + x), _mm_mullo_epi32(cells, factor));
    }
    return done;
}

}  // namespace QRX::detail
