// The vertical 5/3 synthesis steps on 16-bit cells, 8 columns at a time.

#include <pmmintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse3")
#endif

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

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
