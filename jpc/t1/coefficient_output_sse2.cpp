// The 128-bit loop of the 16-bit ScaleMagnitudes: eight cells, two block columns, per instruction.
// psllw by a count above 15 clears the lanes, which is the scalar shift rule.

#include <emmintrin.h>

#include "jpc/t1/coefficient_output.h"

namespace QRX::JPC::detail {

__attribute__((target("sse2"))) int32_t ScaleMagnitudeRowsSse2(const SCoefficientPlanes<int16_t>& planes,
                                                               uint8_t nShift)
{
    if (planes.m_nWidth <= 0 || planes.m_nHeight <= 0)
        return 0;
    const int32_t pairs = planes.m_nWidth / 2;
    const int32_t stripes = (planes.m_nHeight + 3) / 4;
    const __m128i count = _mm_cvtsi32_si128(nShift);
    for (int32_t s = 0; s < stripes; ++s) {
        int16_t* pCells = planes.m_pMagnitudes + s * planes.m_nMagnitudeStride;
        for (int32_t i = 0; i < pairs; ++i) {
            auto* pGroup = reinterpret_cast<__m128i*>(pCells + 8 * i);
            _mm_storeu_si128(pGroup, _mm_sll_epi16(_mm_loadu_si128(pGroup), count));
        }
    }
    return 2 * pairs;
}

}  // namespace QRX::JPC::detail
