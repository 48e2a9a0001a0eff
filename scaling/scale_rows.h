#pragma once

// The arithmetic core of the range-scaling kernels, split by what the template types decide: the
// range types only decide how the four bounds enter the working precision P (prepare), the cell
// types only how a cell is loaded and stored (the two row loops). The loops are defined and
// instantiated once, in general_rows.cpp and same_type_rows.cpp; the CBuffer2D members are thin.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scaling/scale_conversions.h"

namespace QRX::SDK {
class CBuffer2D;
}

namespace QRX::detail {

// The working precision of a general kernel follows the destination cell alone: single for 8- and
// 16-bit and float cells, double for the 32- and 64-bit and double cells.
template <class TDstCell>
using GeneralPrecision = std::conditional_t<(sizeof(TDstCell) <= 2 || std::is_same_v<TDstCell, float>), float, double>;

// Same-type kernels: single for 8- and 16-bit cells, double for 32- and 64-bit cells.
template <class TCell>
using SameTypePrecision = std::conditional_t<(sizeof(TCell) <= 2), float, double>;

// The per-call values, every one rounded in P: the bounds by ToPrecision, scale = (dMax - dMin) /
// (sMax - sMin) and offset = -dMin - 0.5.
template <class P>
struct ScaleParams {
    P sMin;
    P dMin;
    P dMax;
    P scale;
    P offset;
};

// Defined once per precision and pair of range types, in prepare.cpp.
template <class P, class TS, class TD>
ScaleParams<P> prepare(TS srcMin, TS srcMax, TD dstMin, TD dstMax) noexcept;

// The rows of one call, read once from the two buffers. Row r of the source starts at
// pSource + r * nSourceRowBytes and goes to pDestination + r * nDestinationRowBytes; every row has
// nWidth cells. A negative width or height is empty.
struct RowWalk {
    const unsigned char* pSource;
    unsigned char* pDestination;
    ptrdiff_t nSourceRowBytes;
    ptrdiff_t nDestinationRowBytes;
    int64_t nRows;
    int64_t nWidth;
};

RowWalk make_walk(const SDK::CBuffer2D& source, const SDK::CBuffer2D& destination) noexcept;

// The clamp, lower bound first: v stays only when it is greater than dMin (so NaN becomes dMin, bit for
// bit), then becomes dMax when it is greater than dMax.
template <class P>
inline P clamp_to_range(P v, P dMin, P dMax) noexcept
{
    v = v > dMin ? v : dMin;
    return v > dMax ? dMax : v;
}

// The one loop of all general kernels: every cell x becomes ((x - sMin) * scale) - offset in P,
// clamped, stored. Steps count cells of each side's type.
template <class TSrcCell, class TDstCell>
void general_rows(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination,
                  ScaleParams<GeneralPrecision<TDstCell>> params, int32_t nSourceStep,
                  int32_t nDestinationStep) noexcept;

// ---- Same-type kernels ----

// How the difference of a cell from srcMin is formed, by the class of the source range type.
// Integer ranges: exactly, in integers, then rounded once into P.
struct IntegerDifference {
    int64_t srcMin;
};
// A float range: single(x) - srcMin in single, widened to P.
struct SingleDifference {
    float srcMin;
};
// A double range: the whole map (double(x) - srcMin) * scale - offset runs in double, srcMin unrounded.
struct DoubleDifference {
    double srcMin;
};

template <class TS>
inline auto make_difference(TS srcMin) noexcept
{
    if constexpr (std::is_same_v<TS, double>)
        return DoubleDifference{srcMin};
    else if constexpr (std::is_same_v<TS, float>)
        return SingleDifference{srcMin};
    else
        return IntegerDifference{srcMin};
}

// What the scaled value becomes before the clamp, by the destination range type. Nothing wraps.
struct TruncateNarrowing {};  // integer range: truncated toward zero to an integral value
struct SingleNarrowing {};    // float range: rounded to single
struct NoNarrowing {};        // double range: unchanged

template <class TD>
using NarrowingFor =
    std::conditional_t<std::is_same_v<TD, double>, NoNarrowing,
                       std::conditional_t<std::is_same_v<TD, float>, SingleNarrowing, TruncateNarrowing>>;

// The one loop of all same-type kernels: both buffers hold TCell cells, both steps are 1.
template <class Difference, class TCell, class Narrowing>
void same_type_rows(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination, Difference difference,
                    ScaleParams<SameTypePrecision<TCell>> params) noexcept;

}  // namespace QRX::detail
