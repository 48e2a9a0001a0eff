// The vertical 5/3 steps on 16-bit cells, 8 columns at a time. Wrapping 16-bit arithmetic gives the
// scalar result exactly because the sums are split before they could overflow (see Lift53Even).

#include <pmmintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse3")
#endif

#include "jpc/pipeline/wavelet.h"

namespace QRX::JPC::detail {

namespace {
__m128i Load(const int16_t* p)
{
    return _mm_lddqu_si128(reinterpret_cast<const __m128i*>(p));
}
}  // namespace

size_t LiftRow53EvenInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept
{
    const __m128i three = _mm_set1_epi16(3);
    const __m128i two = _mm_set1_epi16(2);
    size_t i = 0;
    for (; i + 8 <= nCells; i += 8) {
        const __m128i a = Load(pA + i);
        const __m128i b = Load(pB + i);
        const __m128i low = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, three), _mm_and_si128(b, three)), two);
        const __m128i quarter =
            _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 2), _mm_srai_epi16(b, 2)), _mm_srai_epi16(low, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pX + i), _mm_sub_epi16(Load(pX + i), quarter));
    }
    return i;
}

size_t LiftRow53OddInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept
{
    const __m128i one = _mm_set1_epi16(1);
    size_t i = 0;
    for (; i + 8 <= nCells; i += 8) {
        const __m128i a = Load(pA + i);
        const __m128i b = Load(pB + i);
        const __m128i half = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)),
                                           _mm_and_si128(_mm_and_si128(a, b), one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pX + i), _mm_add_epi16(Load(pX + i), half));
    }
    return i;
}

}  // namespace QRX::JPC::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
