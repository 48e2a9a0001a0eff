// The inverse colour transforms and the level shift with its clamp on 16- and 32-bit and single cells, 8 or 4
// cells at a time with the baseline instruction set. Integer additions wrap in the cell's width and
// shifts are arithmetic, and single-precision operations keep the cell-by-cell operand order, so both
// forms give the same cells for every input.

#include <emmintrin.h>

#include "jpc/pipeline/colour_stage_vectors.h"
#include "jpc/pipeline/sse_in_order.h"

namespace QRX::JPC::detail {

namespace {
__m128i Load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

void Store(void* p, __m128i value)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), value);
}

// a where mask is set, b elsewhere.
__m128i Select(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
}  // namespace

size_t InverseRCTInt16Sse2(int16_t* p0, int16_t* p1, int16_t* p2, size_t nCells) noexcept
{
    size_t i = 0;
    for (; i + 8 <= nCells; i += 8) {
        const __m128i y0 = Load(p0 + i), y1 = Load(p1 + i), y2 = Load(p2 + i);
        const __m128i g = _mm_sub_epi16(y0, _mm_srai_epi16(_mm_add_epi16(y1, y2), 2));
        Store(p0 + i, _mm_add_epi16(y2, g));
        Store(p1 + i, g);
        Store(p2 + i, _mm_add_epi16(y1, g));
    }
    return i;
}

size_t InverseRCTInt32Sse2(int32_t* p0, int32_t* p1, int32_t* p2, size_t nCells) noexcept
{
    size_t i = 0;
    for (; i + 4 <= nCells; i += 4) {
        const __m128i y0 = Load(p0 + i), y1 = Load(p1 + i), y2 = Load(p2 + i);
        const __m128i g = _mm_sub_epi32(y0, _mm_srai_epi32(_mm_add_epi32(y1, y2), 2));
        Store(p0 + i, _mm_add_epi32(y2, g));
        Store(p1 + i, g);
        Store(p2 + i, _mm_add_epi32(y1, g));
    }
    return i;
}

size_t InverseICTSse2(float* p0, float* p1, float* p2, size_t nCells) noexcept
{
    const __m128 crToR = _mm_set1_ps(kCrToR), cbToG = _mm_set1_ps(kCbToG), crToG = _mm_set1_ps(kCrToG),
                 cbToB = _mm_set1_ps(kCbToB);
    size_t i = 0;
    for (; i + 4 <= nCells; i += 4) {
        const __m128 y0 = _mm_loadu_ps(p0 + i), y1 = _mm_loadu_ps(p1 + i), y2 = _mm_loadu_ps(p2 + i);
        _mm_storeu_ps(p0 + i, AddInOrder(MultiplyInOrder(y2, crToR), y0));
        _mm_storeu_ps(p1 + i, _mm_sub_ps(_mm_sub_ps(y0, MultiplyInOrder(y1, cbToG)), MultiplyInOrder(y2, crToG)));
        _mm_storeu_ps(p2 + i, AddInOrder(MultiplyInOrder(y1, cbToB), y0));
    }
    return i;
}

size_t ShiftAndClampInt16Sse2(int16_t* pDestination, const int16_t* pSource, size_t nCells, int16_t nOffset,
                              int16_t nMaximum) noexcept
{
    const __m128i offset = _mm_set1_epi16(nOffset), maximum = _mm_set1_epi16(nMaximum), zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= nCells; i += 8) {
        const __m128i v = _mm_min_epi16(_mm_add_epi16(Load(pSource + i), offset), maximum);
        Store(pDestination + i, _mm_max_epi16(v, zero));
    }
    return i;
}

size_t ShiftAndClampInt32Sse2(int32_t* pDestination, const int32_t* pSource, size_t nCells, int32_t nOffset,
                              int32_t nMaximum) noexcept
{
    const __m128i offset = _mm_set1_epi32(nOffset), maximum = _mm_set1_epi32(nMaximum), zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= nCells; i += 4) {
        __m128i v = _mm_add_epi32(Load(pSource + i), offset);
        v = Select(_mm_cmpgt_epi32(v, maximum), maximum, v);
        Store(pDestination + i, Select(_mm_cmpgt_epi32(zero, v), zero, v));
    }
    return i;
}

// min and max take their second operand when either is NaN: with the bound first, a NaN sample
// passes through both, as the cell-by-cell comparisons let it.
size_t ShiftAndClampSingleSse2(float* pDestination, const float* pSource, size_t nCells, float fOffset,
                               float fMaximum) noexcept
{
    const __m128 offset = _mm_set1_ps(fOffset), maximum = _mm_set1_ps(fMaximum), zero = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 4 <= nCells; i += 4) {
        const __m128 v = _mm_min_ps(maximum, _mm_add_ps(_mm_loadu_ps(pSource + i), offset));
        _mm_storeu_ps(pDestination + i, _mm_max_ps(zero, v));
    }
    return i;
}

}  // namespace QRX::JPC::detail
