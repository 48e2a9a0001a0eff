// INT16 and INT32 cells into single precision, 16 source bytes at a time through LDDQU, the SSE3 unaligned load.
// cvtdq2ps rounds under the thread's mode exactly as the scalar cvtsi2ss does.

#include <pmmintrin.h>

#include <cstddef>

#include "buffers/convert_cells_vector.h"

namespace QRX::detail {

namespace {

__attribute__((target("sse3"))) inline __m128i Load16Bytes(const unsigned char* pBytes) noexcept
{
    return _mm_lddqu_si128(reinterpret_cast<const __m128i*>(pBytes));
}

}  // namespace

__attribute__((target("sse3"))) uint32_t ConvertInt16ToSingleSse3(void* dst, const void* src, uint32_t count) noexcept
{
    auto* pDst = static_cast<float*>(dst);
    const auto* pSrc = static_cast<const unsigned char*>(src);
    const size_t groups = count / 8;
    for (size_t g = 0; g < groups; ++g) {
        const __m128i cells = Load16Bytes(pSrc + 16 * g);
        // Each 16-bit value goes to the top of a 32-bit lane; the arithmetic shift brings it down
        // sign-extended.
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(cells, cells), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(cells, cells), 16);
        _mm_storeu_ps(pDst + 8 * g, _mm_cvtepi32_ps(low));
        _mm_storeu_ps(pDst + 8 * g + 4, _mm_cvtepi32_ps(high));
    }
    return static_cast<uint32_t>(groups * 8);
}

__attribute__((target("sse3"))) uint32_t ConvertInt32ToSingleSse3(void* dst, const void* src, uint32_t count) noexcept
{
    auto* pDst = static_cast<float*>(dst);
    const auto* pSrc = static_cast<const unsigned char*>(src);
    const size_t groups = count / 4;
    for (size_t g = 0; g < groups; ++g)
        _mm_storeu_ps(pDst + 4 * g, _mm_cvtepi32_ps(Load16Bytes(pSrc + 16 * g)));
    return static_cast<uint32_t>(groups * 4);
}

}  // namespace QRX::detail
