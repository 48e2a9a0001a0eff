#pragma once

// INT16 and INT32 cells into single precision, 16 source bytes at a time, for the SSE2 and SSE3 units.
// Each unit supplies its load (`Loader::Load(const unsigned char*)`) and includes this header after its
// target pragma, so that the loops are compiled for that unit's instruction set. cvtdq2ps rounds under
// the thread's mode exactly as the scalar cvtsi2ss does.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace QRX::detail {
namespace {

template <class Loader>
uint32_t ConvertInt16ToSingleWith(void* dst, const void* src, uint32_t count) noexcept
{
    auto* pDst = static_cast<float*>(dst);
    const auto* pSrc = static_cast<const unsigned char*>(src);
    const size_t groups = count / 8;
    for (size_t g = 0; g < groups; ++g) {
        const __m128i cells = Loader::Load(pSrc + 16 * g);
        // Each 16-bit value goes to the top of a 32-bit lane; the arithmetic shift brings it down
        // sign-extended.
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(cells, cells), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(cells, cells), 16);
        _mm_storeu_ps(pDst + 8 * g, _mm_cvtepi32_ps(low));
        _mm_storeu_ps(pDst + 8 * g + 4, _mm_cvtepi32_ps(high));
    }
    return static_cast<uint32_t>(groups * 8);
}

template <class Loader>
uint32_t ConvertInt32ToSingleWith(void* dst, const void* src, uint32_t count) noexcept
{
    auto* pDst = static_cast<float*>(dst);
    const auto* pSrc = static_cast<const unsigned char*>(src);
    const size_t groups = count / 4;
    for (size_t g = 0; g < groups; ++g)
        _mm_storeu_ps(pDst + 4 * g, _mm_cvtepi32_ps(Loader::Load(pSrc + 16 * g)));
    return static_cast<uint32_t>(groups * 4);
}

}  // namespace
}  // namespace QRX::detail
