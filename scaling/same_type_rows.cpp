#include <cmath>
#include <cstring>

#include "buffers/buffer_2d.h"
#include "scaling/scale_rows.h"
#include "scaling/scaling_types.h"

namespace QRX::detail {

namespace {

// A value of precision M brought into precision P: rounded when M is double and P single.
template <class P, class M>
P into_precision(M value) noexcept
{
    if constexpr (std::is_same_v<P, float> && std::is_same_v<M, double>)
        return RoundToSingle(value);
    else
        return static_cast<P>(value);
}

// From the scaled value v (precision M) to the stored cell: the narrowing to the destination range
// type, which never wraps, then the clamp in P and the store.
template <class TCell, class Narrowing, class P, class M>
TCell narrow_and_store(M v, const ScaleParams<P>& k) noexcept
{
    if constexpr (std::is_same_v<Narrowing, NoNarrowing>) {
        // A double range clamps v itself, in M, against the bounds widened.
        return SDK::FromPrecision<TCell>(clamp_to_range(v, static_cast<M>(k.dMin), static_cast<M>(k.dMax)));
    } else {
        P c;
        if constexpr (std::is_same_v<Narrowing, TruncateNarrowing> && std::is_same_v<M, P>)
            c = v;  // the bounds are integral and the store truncates: truncating first changes no cell
        else if constexpr (std::is_same_v<Narrowing, TruncateNarrowing>)
            c = into_precision<P>(std::trunc(v));  // NaN and the infinities stay as they are
        else
            c = static_cast<P>(into_precision<float>(v));
        return SDK::FromPrecision<TCell>(clamp_to_range(c, k.dMin, k.dMax));
    }
}

template <class TCell, class Narrowing, class P>
TCell scale_cell(TCell x, IntegerDifference difference, const ScaleParams<P>& k) noexcept
{
    // Exact: a 64-bit cell less a 32-bit bound needs more than 64 bits.
    if constexpr (std::is_same_v<TCell, int64_t>) {
        const __int128 d = static_cast<__int128>(x) - difference.srcMin;
        return narrow_and_store<TCell, Narrowing>(Int128ToPrecision<P>(d) * k.scale - k.offset, k);
    } else {
        const int64_t d = static_cast<int64_t>(x) - difference.srcMin;
        return narrow_and_store<TCell, Narrowing>(Int64ToPrecision<P>(d) * k.scale - k.offset, k);
    }
}

template <class TCell, class Narrowing, class P>
TCell scale_cell(TCell x, SingleDifference difference, const ScaleParams<P>& k) noexcept
{
    const float d = SDK::ToSingle(x) - difference.srcMin;
    return narrow_and_store<TCell, Narrowing>(static_cast<P>(d) * k.scale - k.offset, k);
}

template <class TCell, class Narrowing, class P>
TCell scale_cell(TCell x, DoubleDifference difference, const ScaleParams<P>& k) noexcept
{
    const double scale = k.scale;
    const double offset = k.offset;
    const double v = (SDK::ToDouble(x) - difference.srcMin) * scale - offset;
    return narrow_and_store<TCell, Narrowing>(v, k);
}

}  // namespace

template <class Difference, class TCell, class Narrowing>
void same_type_rows(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination, Difference difference,
                    ScaleParams<SameTypePrecision<TCell>> k) noexcept
{
    const RowWalk walk = make_walk(source, destination);
    for (int64_t row = 0; row < walk.nRows; ++row) {
        const unsigned char* pSourceRow = walk.pSource + row * walk.nSourceRowBytes;
        unsigned char* pDestinationRow = walk.pDestination + row * walk.nDestinationRowBytes;
        for (int64_t column = 0; column < walk.nWidth; ++column) {
            TCell cell;
            std::memcpy(&cell, pSourceRow + column * ptrdiff_t{sizeof(TCell)}, sizeof cell);
            const TCell stored = scale_cell<TCell, Narrowing>(cell, difference, k);
            std::memcpy(pDestinationRow + column * ptrdiff_t{sizeof(TCell)}, &stored, sizeof stored);
        }
    }
}

#define QRX_INSTANTIATE_SAME_TYPE_ROWS(Difference, Narrowing, TCell)                                          \
    template void same_type_rows<Difference, TCell, Narrowing>(const SDK::CBuffer2D&, SDK::CBuffer2D&, Difference, \
                                                                ScaleParams<SameTypePrecision<TCell>>) noexcept;
#define QRX_INSTANTIATE_SAME_TYPE_ROWS_FOR(Difference, Narrowing)                                             \
    QRX_SCALING_FOR_EACH_SAME_TYPE_CELL_TYPE(QRX_INSTANTIATE_SAME_TYPE_ROWS, Difference, Narrowing)
#define QRX_INSTANTIATE_SAME_TYPE_ROWS_WITH(Difference)                                                       \
    QRX_INSTANTIATE_SAME_TYPE_ROWS_FOR(Difference, TruncateNarrowing)                                         \
    QRX_INSTANTIATE_SAME_TYPE_ROWS_FOR(Difference, SingleNarrowing)                                           \
    QRX_INSTANTIATE_SAME_TYPE_ROWS_FOR(Difference, NoNarrowing)

QRX_INSTANTIATE_SAME_TYPE_ROWS_WITH(IntegerDifference)
QRX_INSTANTIATE_SAME_TYPE_ROWS_WITH(SingleDifference)
QRX_INSTANTIATE_SAME_TYPE_ROWS_WITH(DoubleDifference)

}  // namespace QRX::detail
