#pragma once

// The 5/3 lifting terms on eight 16-bit cells, for the translation units compiled for SSE3 (include
// this after their target pragma). Wrapping 16-bit arithmetic gives the scalar terms exactly because
// the sums are split before they could overflow (see Quarter53 and Half53).

#include <pmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace QRX::JPC::detail::sse3 {

inline __m128i Load(const int16_t* p)
{
    return _mm_lddqu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store(int16_t* p, __m128i value)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), value);
}

// floor((a + b + 2) / 4) per cell.
inline __m128i Quarter(__m128i a, __m128i b)
{
    const __m128i three = _mm_set1_epi16(3);
    const __m128i low = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, three), _mm_and_si128(b, three)), _mm_set1_epi16(2));
    return _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 2), _mm_srai_epi16(b, 2)), _mm_srai_epi16(low, 2));
}

// floor((a + b) / 2) per cell.
inline __m128i Half(__m128i a, __m128i b)
{
    return _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)),
                         _mm_and_si128(_mm_and_si128(a, b), _mm_set1_epi16(1)));
}

// x = step(x, term(a, b)) over the rows' leading multiple of eight cells; the count done.
template <class TStep, class TTerm>
inline size_t StepRows(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells, TStep step, TTerm term)
{
    size_t i = 0;
    for (; i + 8 <= nCells; i += 8)
        Store(pX + i, step(Load(pX + i), term(Load(pA + i), Load(pB + i))));
    return i;
}

inline __m128i Add(__m128i a, __m128i b)
{
    return _mm_add_epi16(a, b);
}

inline __m128i Subtract(__m128i a, __m128i b)
{
    return _mm_sub_epi16(a, b);
}

}  // namespace QRX::JPC::detail::sse3
