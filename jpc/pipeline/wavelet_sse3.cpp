// The vertical 5/3 synthesis steps on 16-bit cells, 8 columns at a time.

#include <pmmintrin.h>

#include "runtime/target_region.h"

QRX_TARGET_REGION_BEGIN("sse3")

#include "jpc/pipeline/wavelet.h"
#include "jpc/pipeline/wavelet_sse3_terms.h"

namespace QRX::JPC::detail {

size_t LiftRow53EvenInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept
{
    return sse3::StepRows(pX, pA, pB, nCells, sse3::Subtract, sse3::Quarter);
}

size_t LiftRow53OddInt16Sse3(int16_t* pX, const int16_t* pA, const int16_t* pB, size_t nCells) noexcept
{
    return sse3::StepRows(pX, pA, pB, nCells, sse3::Add, sse3::Half);
}

}  // namespace QRX::JPC::detail

QRX_TARGET_REGION_END()
