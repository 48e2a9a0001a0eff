// The vertical 5/3 steps on 32-bit cells and the 9/7 steps, 4 columns at a time with the baseline
// instruction set. The 9/7 operations keep the scalar operand order, so NaN results match too.

#include <emmintrin.h>

#include "jpc/pipeline/sse_in_order.h"
#include "jpc/pipeline/wavelet.h"

namespace QRX::JPC::detail {

namespace {
// Unaligned loads and stores, so the rows need no 16-byte alignment.
__m128i Load(const int32_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void Store(int32_t* p, __m128i value)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), value);
}

}  // namespace

size_t LiftRow53EvenInt32Sse2(int32_t* pX, const int32_t* pA, const int32_t* pB, size_t nCells) noexcept
{
    const __m128i three = _mm_set1_epi32(3);
    const __m128i two = _mm_set1_epi32(2);
    size_t i = 0;
    // Only whole groups of four are done here; the returned count tells the scalar loop in the
    // caller where to finish the rest.
    for (; i + 4 <= nCells; i += 4) {
        const __m128i a = Load(pA + i);
        const __m128i b = Load(pB + i);
        // The low two bits of each input plus 2 sum to at most 8, so the split quarter cannot
        // overflow 32 bits. Example: a = 5, b = 6 gives 1 + 1 + ((1 + 2 + 2) >> 2) = 3, which is
        // floor(13 / 4).
        const __m128i low = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(a, three), _mm_and_si128(b, three)), two);
        const __m128i quarter =
            _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(a, 2), _mm_srai_epi32(b, 2)), _mm_srai_epi32(low, 2));
        // The 32-bit subtraction wraps, keeping the low bits as Lift53Even does.
        Store(pX + i, _mm_sub_epi32(Load(pX + i), quarter));
    }
    return i;
}

size_t LiftRow53OddInt32Sse2(int32_t* pX, const int32_t* pA, const int32_t* pB, size_t nCells) noexcept
{
    const __m128i one = _mm_set1_epi32(1);
    size_t i = 0;
    for (; i + 4 <= nCells; i += 4) {
        const __m128i a = Load(pA + i);
        const __m128i b = Load(pB + i);
        // Example: a = -3, b = 5 gives -2 + 2 + (1 & 1) = 1, which is floor(2 / 2); arithmetic
        // shifts round toward minus infinity.
        const __m128i half = _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(a, 1), _mm_srai_epi32(b, 1)),
                                           _mm_and_si128(_mm_and_si128(a, b), one));
        Store(pX + i, _mm_add_epi32(Load(pX + i), half));
    }
    return i;
}

size_t ScaleRow97Sse2(float* pX, float fFactor, size_t nCells) noexcept
{
    const __m128 factor = _mm_set1_ps(fFactor);
    size_t i = 0;
    for (; i + 4 <= nCells; i += 4)
        _mm_storeu_ps(pX + i, MultiplyInOrder(_mm_loadu_ps(pX + i), factor));
    return i;
}

size_t LiftRow97Sse2(float* pX, const float* pA, const float* pB, float c, size_t nCells) noexcept
{
    const __m128 coefficient = _mm_set1_ps(c);
    size_t i = 0;
    for (; i + 4 <= nCells; i += 4) {
        // The sum comes first, then the product with c, then the subtraction: the same order as
        // Lift97.
        const __m128 sum = AddInOrder(_mm_loadu_ps(pA + i), _mm_loadu_ps(pB + i));
        _mm_storeu_ps(pX + i, _mm_sub_ps(_mm_loadu_ps(pX + i), MultiplyInOrder(sum, coefficient)));
    }
    return i;
}

}  // namespace QRX::JPC::detail
