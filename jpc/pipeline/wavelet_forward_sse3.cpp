// The vertical 5/3 analysis steps on 16-bit cells, 8 columns at a time.

#include <pmmintrin.h>

#include "runtime/target_region.h"

QRX_TARGET_REGION_BEGIN("sse3")

#include "jpc/pipeline/wavelet_forward.h"
#include "jpc/pipeline/wavelet_sse3_terms.h"

namespace QRX::JPC::detail {

size_t AnalyseRow53HighInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept
{
    return sse3::StepRows(pX, pA, pB, nCells, sse3::Subtract, sse3::Half);
}

size_t AnalyseRow53LowInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept
{
    return sse3::StepRows(pX, pA, pB, nCells, sse3::Add, sse3::Quarter);
}

}  // namespace QRX::JPC::detail

QRX_TARGET_REGION_END()
