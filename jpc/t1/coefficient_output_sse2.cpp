// The 128-bit loops of the coefficient output: the 16- and 32-bit ScaleMagnitudes, the dequantised
// output without region of interest from the 16- and 32-bit decoders (with the scaling folded in), and
// the 16-bit decoder's 16-bit output without region of interest.

#include <emmintrin.h>

#include "jpc/t1/coefficient_output.h"

namespace QRX::JPC::detail {

namespace {

// The 16 cells of four columns of a stripe (column-major, four rows each) as 32-bit lanes, one
// register per column.
struct SColumnCells {
    __m128i c[4];
};

__attribute__((target("sse2"))) inline SColumnCells LoadColumns(const int32_t* pCells)
{
    const auto* p = reinterpret_cast<const __m128i*>(pCells);
    return {{_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)}};
}

__attribute__((target("sse2"))) inline SColumnCells LoadColumns(const int16_t* pCells)
{
    // Sign extension: each 16-bit cell lands in the high half of a lane and is shifted down.
    const auto* p = reinterpret_cast<const __m128i*>(pCells);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
    return {{_mm_srai_epi32(_mm_unpacklo_epi16(a, a), 16), _mm_srai_epi32(_mm_unpackhi_epi16(a, a), 16),
             _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16), _mm_srai_epi32(_mm_unpackhi_epi16(b, b), 16)}};
}

// Columns to rows: row r holds stripe row r of the four columns.
__attribute__((target("sse2"))) inline SColumnCells Transpose(const SColumnCells& columns)
{
    const __m128i t0 = _mm_unpacklo_epi32(columns.c[0], columns.c[1]);
    const __m128i t1 = _mm_unpacklo_epi32(columns.c[2], columns.c[3]);
    const __m128i t2 = _mm_unpackhi_epi32(columns.c[0], columns.c[1]);
    const __m128i t3 = _mm_unpackhi_epi32(columns.c[2], columns.c[3]);
    return {{_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
             _mm_unpackhi_epi64(t2, t3)}};
}

// Lane r of row R's significance as all ones or zeros.
template <int R>
__attribute__((target("sse2"))) inline __m128i SignificantLanes(__m128i words)
{
    const __m128i significant = _mm_set1_epi32(1 << (4 + 3 * R));
    return _mm_cmpeq_epi32(_mm_and_si128(words, significant), significant);
}

// Row R's sign bits (19 + 3R) as all ones or zeros.
template <int R>
__attribute__((target("sse2"))) inline __m128i NegativeLanes(__m128i words)
{
    return _mm_srai_epi32(_mm_slli_epi32(words, 31 - (19 + 3 * R)), 31);
}

// Row R's refine bits (20 + 3R) as all ones or zeros.
template <int R>
__attribute__((target("sse2"))) inline __m128i RefinedLanes(__m128i words)
{
    const __m128i refined = _mm_set1_epi32(1 << (20 + 3 * R));
    return _mm_cmpeq_epi32(_mm_and_si128(words, refined), refined);
}

// Row R of four columns' magnitudes scaled as ScaleMagnitudes scales the cells: doubled where refined
// (with bDoubleRefined), then shifted left by the count (pslld clears a lane for a count above 31), in
// the arithmetic of the cell: a 16-bit cell, sign-extended in its lane, keeps the low 16 bits of the
// result, which depend only on the cell's own 16 bits.
template <int R, class T>
__attribute__((target("sse2"))) inline __m128i ScaledRow(__m128i words, __m128i g, __m128i count, bool bDoubleRefined)
{
    if (bDoubleRefined)
        g = _mm_add_epi32(g, _mm_and_si128(g, RefinedLanes<R>(words)));
    g = _mm_sll_epi32(g, count);
    if constexpr (sizeof(T) == 2)
        g = _mm_srai_epi32(_mm_slli_epi32(g, 16), 16);
    return g;
}

// One float output row of four columns, the scalar rule lane by lane: 0 unless significant with G != 0,
// else (sign applied to 0.5 G + offset) x step, in that order of operations. The operand order of the
// sum and product cannot show: 0.5 G is never NaN, and neither is the step (a finite mantissa times a
// power of two), so no operation meets two NaNs.
template <int R>
__attribute__((target("sse2"))) inline void StoreDequantisedRow(__m128i words, __m128i g, __m128 offset, __m128 step,
                                                                float* pOut)
{
    const __m128i keep = _mm_andnot_si128(_mm_cmpeq_epi32(g, _mm_setzero_si128()), SignificantLanes<R>(words));
    const __m128i sign = _mm_and_si128(NegativeLanes<R>(words), _mm_set1_epi32(INT32_MIN));
    const __m128 magnitude = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.5f), _mm_cvtepi32_ps(g)), offset);
    const __m128 value = _mm_mul_ps(_mm_xor_ps(magnitude, _mm_castsi128_ps(sign)), step);
    _mm_storeu_ps(pOut, _mm_and_ps(value, _mm_castsi128_ps(keep)));
}

// One row of four signed 16-bit coefficients as 32-bit lanes: ((G XOR -b) + 2b) >> 1 in 16-bit
// arithmetic (the scalar SignedHalf of the 16-bit decoder), 0 where not significant.
template <int R>
__attribute__((target("sse2"))) inline __m128i SignedHalfRow16(__m128i words, __m128i g)
{
    const __m128i negative = NegativeLanes<R>(words);
    const __m128i sum = _mm_sub_epi32(_mm_xor_si128(g, negative), _mm_add_epi32(negative, negative));
    // The low 16 bits of the sum, halved with their sign.
    return _mm_and_si128(_mm_srai_epi32(_mm_slli_epi32(sum, 16), 17), SignificantLanes<R>(words));
}

// Runs the vector loop over the four-column groups of every full stripe: writeGroup(words, rows of
// the four columns' cells, stripe, first column) where a cell is significant, clearGroup(stripe,
// first column) where none is (most groups of a low-rate block). Returns the columns done.
template <class T, class WriteGroup, class ClearGroup>
__attribute__((target("sse2"))) inline int32_t ForEachFullGroup(const SCoefficientPlanes<T>& planes,
                                                                 WriteGroup writeGroup, ClearGroup clearGroup)
{
    if (planes.m_nWidth <= 0 || planes.m_nHeight <= 0)
        return 0;
    const int32_t groups = planes.m_nWidth / 4;
    const int32_t stripes = planes.m_nHeight / 4;
    const __m128i significantRows = _mm_set1_epi32(0x2490);
    for (int32_t s = 0; s < stripes; ++s) {
        const uint32_t* pWords = planes.m_pState + s * planes.m_nStateStride;
        const T* pCells = planes.m_pMagnitudes + s * planes.m_nMagnitudeStride;
        for (int32_t x = 0; x < 4 * groups; x += 4) {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pWords + x));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(words, significantRows), _mm_setzero_si128())) ==
                0xFFFF)
                clearGroup(s, x);
            else
                writeGroup(words, Transpose(LoadColumns(pCells + 4 * x)), s, x);
        }
    }
    return 4 * groups;
}

template <class T>
__attribute__((target("sse2"))) int32_t WriteDequantisedGroups(const SCoefficientPlanes<T>& planes, float* pBlock,
                                                               ptrdiff_t nStride, float fOffset, float fStep,
                                                               uint8_t nShift, bool bDoubleRefined)
{
    const __m128 offset = _mm_set1_ps(fOffset), step = _mm_set1_ps(fStep);
    const __m128i count = _mm_cvtsi32_si128(nShift);
    return ForEachFullGroup(
        planes,
        [&](__m128i words, const SColumnCells& rows, int32_t s, int32_t x) __attribute__((always_inline)) {
            float* pOut = pBlock + 4 * s * nStride + x;
            StoreDequantisedRow<0>(words, ScaledRow<0, T>(words, rows.c[0], count, bDoubleRefined), offset, step, pOut);
            StoreDequantisedRow<1>(words, ScaledRow<1, T>(words, rows.c[1], count, bDoubleRefined), offset, step,
                                   pOut + nStride);
            StoreDequantisedRow<2>(words, ScaledRow<2, T>(words, rows.c[2], count, bDoubleRefined), offset, step,
                                   pOut + 2 * nStride);
            StoreDequantisedRow<3>(words, ScaledRow<3, T>(words, rows.c[3], count, bDoubleRefined), offset, step,
                                   pOut + 3 * nStride);
        },
        [&](int32_t s, int32_t x) __attribute__((always_inline)) {
            float* pOut = pBlock + 4 * s * nStride + x;
            for (int32_t r = 0; r < 4; ++r)
                _mm_storeu_ps(pOut + r * nStride, _mm_setzero_ps());
        });
}

}  // namespace

// Doubling is an addition of the cell to itself in the lanes whose refine bit is set: the bits of
// stripe rows 0 to 3 (word bits 20 + 3r, here taken down by 20) compared lane by lane.
__attribute__((target("sse2"))) inline __m128i DoubleRefinedLanes(__m128i cells, __m128i refineBits, __m128i rowBits)
{
    const __m128i refined = _mm_cmpeq_epi16(_mm_and_si128(refineBits, rowBits), rowBits);
    return _mm_add_epi16(cells, _mm_and_si128(cells, refined));
}

__attribute__((target("sse2"))) int32_t ScaleMagnitudeRowsSse2(const SCoefficientPlanes<int16_t>& planes,
                                                               uint8_t nShift, bool bDoubleRefined)
{
    // psllw by a count above 15 clears the lanes, which is the scalar shift rule.
    if (planes.m_nWidth <= 0 || planes.m_nHeight <= 0)
        return 0;
    const int32_t pairs = planes.m_nWidth / 2;
    const int32_t stripes = (planes.m_nHeight + 3) / 4;
    const __m128i count = _mm_cvtsi32_si128(nShift);
    const __m128i rowBits = _mm_setr_epi16(1, 8, 64, 512, 1, 8, 64, 512);
    for (int32_t s = 0; s < stripes; ++s) {
        int16_t* pCells = planes.m_pMagnitudes + s * planes.m_nMagnitudeStride;
        const uint32_t* pWords = planes.m_pState + s * planes.m_nStateStride;
        for (int32_t i = 0; i < pairs; ++i) {
            auto* pGroup = reinterpret_cast<__m128i*>(pCells + 8 * i);
            __m128i cells = _mm_loadu_si128(pGroup);
            if (bDoubleRefined) {
                const auto first = static_cast<short>(pWords[2 * i] >> 20);
                const auto second = static_cast<short>(pWords[2 * i + 1] >> 20);
                const __m128i refineBits =
                    _mm_setr_epi16(first, first, first, first, second, second, second, second);
                cells = DoubleRefinedLanes(cells, refineBits, rowBits);
            }
            _mm_storeu_si128(pGroup, _mm_sll_epi16(cells, count));
        }
    }
    return 2 * pairs;
}

__attribute__((target("sse2"))) int32_t ScaleMagnitudeRowsSse2(const SCoefficientPlanes<int32_t>& planes,
                                                               uint8_t nShift, bool bDoubleRefined)
{
    // One column's four cells per instruction; pslld by a count above 31 clears the lanes.
    if (planes.m_nWidth <= 0 || planes.m_nHeight <= 0)
        return 0;
    const int32_t stripes = (planes.m_nHeight + 3) / 4;
    const __m128i count = _mm_cvtsi32_si128(nShift);
    const __m128i rowBits = _mm_setr_epi32(1, 8, 64, 512);
    for (int32_t s = 0; s < stripes; ++s) {
        auto* pColumns = reinterpret_cast<__m128i*>(planes.m_pMagnitudes + s * planes.m_nMagnitudeStride);
        const uint32_t* pWords = planes.m_pState + s * planes.m_nStateStride;
        for (int32_t x = 0; x < planes.m_nWidth; ++x) {
            __m128i cells = _mm_loadu_si128(pColumns + x);
            if (bDoubleRefined) {
                const __m128i refineBits = _mm_set1_epi32(int32_t(pWords[x] >> 20));
                const __m128i refined = _mm_cmpeq_epi32(_mm_and_si128(refineBits, rowBits), rowBits);
                cells = _mm_add_epi32(cells, _mm_and_si128(cells, refined));
            }
            _mm_storeu_si128(pColumns + x, _mm_sll_epi32(cells, count));
        }
    }
    return planes.m_nWidth;
}

int32_t WriteDequantisedRowsSse2(const SCoefficientPlanes<int16_t>& planes, float* pBlock, ptrdiff_t nStride,
                                 float fOffset, float fStep, uint8_t nShift, bool bDoubleRefined)
{
    return WriteDequantisedGroups(planes, pBlock, nStride, fOffset, fStep, nShift, bDoubleRefined);
}

int32_t WriteDequantisedRowsSse2(const SCoefficientPlanes<int32_t>& planes, float* pBlock, ptrdiff_t nStride,
                                 float fOffset, float fStep, uint8_t nShift, bool bDoubleRefined)
{
    return WriteDequantisedGroups(planes, pBlock, nStride, fOffset, fStep, nShift, bDoubleRefined);
}

__attribute__((target("sse2"))) int32_t WriteCoefficientRowsSse2(const SCoefficientPlanes<int16_t>& planes,
                                                                 int16_t* pBlock, ptrdiff_t nStride)
{
    auto storeRows = [&](int16_t* pOut, __m128i rows01, __m128i rows23) __attribute__((always_inline)) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), rows01);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + nStride), _mm_unpackhi_epi64(rows01, rows01));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + 2 * nStride), rows23);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + 3 * nStride), _mm_unpackhi_epi64(rows23, rows23));
    };
    return ForEachFullGroup(
        planes,
        [&](__m128i words, const SColumnCells& rows, int32_t s, int32_t x) __attribute__((always_inline)) {
            // Halved 16-bit values fit the signed pack without saturating.
            storeRows(pBlock + 4 * s * nStride + x,
                      _mm_packs_epi32(SignedHalfRow16<0>(words, rows.c[0]), SignedHalfRow16<1>(words, rows.c[1])),
                      _mm_packs_epi32(SignedHalfRow16<2>(words, rows.c[2]), SignedHalfRow16<3>(words, rows.c[3])));
        },
        [&](int32_t s, int32_t x) __attribute__((always_inline)) {
            storeRows(pBlock + 4 * s * nStride + x, _mm_setzero_si128(), _mm_setzero_si128());
        });
}

}  // namespace QRX::JPC::detail
