#pragma once

// Variant C of the 32-bit fast path one lane at a time: the product and both clamps in single
// precision, every conversion and the multiply under the caller's rounding mode. Units that include
// it are compiled with -frounding-math.

#include <algorithm>
#include <cstdint>

#include "runtime/x86_convert.h"
#include "scaling/fast_path.h"

namespace QRX::test {

inline int32_t WrappingSubtract32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int32_t VariantCCell(int32_t nCell, const detail::CInt32PathConstants& c)
{
    using detail::Int32ToSingle;
    using detail::RoundToInt32;
    const int32_t nHeld = std::min(std::max(nCell, c.nCellLow), c.nCellHigh);
    const float fProduct = Int32ToSingle(WrappingSubtract32(nHeld, c.nSourceMin)) * Int32ToSingle(c.nMultiplier);
    const int32_t nValue = WrappingSubtract32(RoundToInt32(fProduct) >> 8, c.nOffset);
    const float fValue = Int32ToSingle(nValue);
    const float fHigh = Int32ToSingle(c.nHigh);
    const float fBelowHigh = Int32ToSingle(RoundToInt32(fValue < fHigh ? fValue : fHigh));
    const float fLow = Int32ToSingle(c.nLow);
    return RoundToInt32(fBelowHigh > fLow ? fBelowHigh : fLow);
}

}  // namespace QRX::test
