// The 128-bit loops of the buffer arithmetic that need SSE4.1: minimum and maximum of 8- and 32-bit
// cells.

#include <smmintrin.h>

#include "buffers/buffer_arithmetic_vector.h"

namespace QRX::detail {

namespace {

__attribute__((target("sse4.1"))) inline __m128i Load(const void* pCells) noexcept
{
    return _mm_loadu_si128(static_cast<const __m128i*>(pCells));
}

__attribute__((target("sse4.1"))) inline void Store(void* pCells, __m128i cells) noexcept
{
    _mm_storeu_si128(static_cast<__m128i*>(pCells), cells);
}

}  // namespace

// pminsb and pmaxsb need SSE4.1, so this 8-bit clamp has no loop in the SSE2 unit. With groups of
// 16 cells, 40 cells give done 32.
__attribute__((target("sse4.1"))) size_t ClampInt8RowSse41(int8_t* pRow, size_t nCount, int8_t nLow,
                                                            int8_t nHigh) noexcept
{
    const __m128i low = _mm_set1_epi8(nLow);
    const __m128i high = _mm_set1_epi8(nHigh);
    const size_t done = nCount / 16 * 16;
    for (size_t x = 0; x < done; x += 16)
        Store(pRow + x, _mm_max_epi8(_mm_min_epi8(Load(pRow + x), high), low));
    return done;
}

__attribute__((target("sse4.1"))) size_t ClampInt32RowSse41(int32_t* pRow, size_t nCount, int32_t nLow,
                                                             int32_t nHigh) noexcept
{
    const __m128i low = _mm_set1_epi32(nLow);
    const __m128i high = _mm_set1_epi32(nHigh);
    // Gives the same cells as the compare-and-select loop of the SSE2 unit, in one minimum and one
    // maximum; with nLow above nHigh every cell is nLow.
    const size_t done = nCount / 4 * 4;
    for (size_t x = 0; x < done; x += 4)
        Store(pRow + x, _mm_max_epi32(_mm_min_epi32(Load(pRow + x), high), low));
    return done;
}

}  // namespace QRX::detail
