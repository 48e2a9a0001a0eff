/*
 * Derives the scaling constants that map a source range onto a destination range, in single or
 * double precision, for every pairing of source and destination range types.
 */
#include "scaling/scale_rows.h"
#include "scaling/scaling_types.h"

namespace QRX::detail {

template <class P, class TS, class TD>
ScaleParams<P> prepare(TS srcMin, TS srcMax, TD dstMin, TD dstMax) noexcept
{
    ScaleParams<P> params;
    params.sMin = SDK::ToPrecision<P>(srcMin);
    const P sMax = SDK::ToPrecision<P>(srcMax);
    params.dMin = SDK::ToPrecision<P>(dstMin);
    params.dMax = SDK::ToPrecision<P>(dstMax);
    // For example, a source range of 0 to 1000 mapped onto 0 to 255 gives a scale of 0.255.
    params.scale = (params.dMax - params.dMin) / (sMax - params.sMin);
    params.offset = SDK::ScaleOffset<TD, P>(dstMin);
    return params;
}

#define QRX_INSTANTIATE_PREPARE(TS, TD)                                                                        \
    template ScaleParams<float> prepare<float, TS, TD>(TS, TS, TD, TD) noexcept;                               \
    template ScaleParams<double> prepare<double, TS, TD>(TS, TS, TD, TD) noexcept;

QRX_SCALING_FOR_EACH_SOURCE_RANGE_TYPE(QRX_SCALING_FOR_EACH_DESTINATION_RANGE_TYPE, QRX_INSTANTIATE_PREPARE)

}  // namespace QRX::detail
