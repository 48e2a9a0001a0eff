/*
 * Computes the expected result of scaling one cell from a source range onto a destination range.
 * Prepare reads the four bounds into a precision P through BoundToP and ToP and derives scale =
 * (dMax − dMin) / (sMax − sMin) and offset = −dMin − 0.5; General evaluates (x − sMin) × scale −
 * offset, clamps it to [dMin, dMax] and converts it with Store. SameType uses the same constants
 * but forms x − sMin in the source range's own arithmetic and rounds or truncates by the
 * destination range type before clamping.
 */
#pragma once

// An independent reference of the range-scaling arithmetic, written from the rules and not from the
// library's conversions: plain casts guarded by explicit range tests, the default rounding mode.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tests/scaling/scaling_test_support.h"

namespace QRX::test::reference {

// 2^63 and 2^64, exact in double; the 64-bit conversions use them as range limits.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A bound or a cell into precision P.
template <class P, class T>
P ToP(T value)
{
    if constexpr (std::is_same_v<T, P>) {
        return value;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        // uint64 values from 2^63 up read as negative int64; adding 2^64 restores them, so
        // UINT64_MAX reads as −1 and comes back as 2^64 once rounded.
        const auto signedReading = static_cast<int64_t>(value);
        if (signedReading >= 0)
            return static_cast<P>(signedReading);
        return static_cast<P>(signedReading) + static_cast<P>(kTwo64);  // two roundings
    } else {
        return static_cast<P>(value);  // integers and float into double: one rounding at most
    }
}

// Truncates toward zero when the result fits in int32; anything else, NaN included since both
// comparisons fail, gives INT32_MIN. The lower limit is −2^31 − 1, exclusive, because
// −2147483648.5 still truncates to −2147483648.
inline int32_t Trunc32(double v)
{
    return (v > -2147483649.0 && v < 2147483648.0) ? static_cast<int32_t>(v) : std::numeric_limits<int32_t>::min();
}

inline int64_t Trunc64(double v)
{
    // The same for int64 over [−2^63, 2^63); NaN gives INT64_MIN.
    return (v >= -kTwo63 && v < kTwo63) ? static_cast<int64_t>(v) : std::numeric_limits<int64_t>::min();
}

// The store of a clamped value (given exactly as a double) into a cell.
template <class T>
T Store(double v)
{
    // Floating cells take a plain cast; a double narrowed to float rounds to nearest.
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else if constexpr (sizeof(T) <= 2) {
        // 8- and 16-bit cells keep the low bits of the int32 truncation: −1.0 becomes 0xFFFFFFFF
        // and then 255 in a uint8_t.
        return static_cast<T>(static_cast<uint32_t>(Trunc32(v)));
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return Trunc32(v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        // uint32 keeps the low 32 bits of the int64 truncation.
        return static_cast<uint32_t>(static_cast<uint64_t>(Trunc64(v)));
    } else if constexpr (std::is_same_v<T, int64_t>) {
        // int64 saturates at the top; below −2^63 Trunc64 gives INT64_MIN.
        return v >= kTwo63 ? std::numeric_limits<int64_t>::max() : Trunc64(v);
    } else {
        if (v >= kTwo64)
            return std::numeric_limits<uint64_t>::max();
        // [2^63, 2^64) does not fit int64, so 2^63 is subtracted exactly and put back as bit 63:
        // 2^63 + 2^40 becomes 2^40 + 2^63.
        if (v >= kTwo63)
            return static_cast<uint64_t>(v - kTwo63) + (uint64_t{1} << 63);
        return static_cast<uint64_t>(Trunc64(v));
    }
}

template <class P>
P BoundToP(const Value& bound)
{
    P result{};
    // WithType calls the lambda with a tag whose type member is the C++ type for bound.code, so
    // the bound is read in its own type before the conversion.
    WithType(bound.code, [&](auto tag) { result = ToP<P>(bound.As<typename decltype(tag)::type>()); });
    return result;
}

template <class P>
struct Prepared {
    P sMin, dMin, dMax, scale, offset;
};

template <class P>
Prepared<P> Prepare(const Range& source, const Range& destination)
{
    Prepared<P> k;
    k.sMin = BoundToP<P>(source.min);
    const P sMax = BoundToP<P>(source.max);
    k.dMin = BoundToP<P>(destination.min);
    k.dMax = BoundToP<P>(destination.max);
    // Equal source bounds, as in the int8 range [5, 5], give an infinite scale under IEEE
    // arithmetic; the inverted range [1, 0] gives a negative one.
    k.scale = (k.dMax - k.dMin) / (sMax - k.sMin);
    // Subtracting offset adds dMin + 0.5, so the later truncation rounds non-negative halves up.
    k.offset = -k.dMin - P(0.5);
    return k;
}

template <class P>
P Clamp(P v, P lo, P hi)
{
    // Written as !(v > lo) so a NaN clamps to lo.
    if (!(v > lo))
        v = lo;
    if (v > hi)
        v = hi;
    return v;
}

// The general kernel for one cell.
inline Value General(const Range& source, const Range& destination, const Value& cell, CellType destinationCell)
{
    Value out{destinationCell};
    WithType(destinationCell, [&](auto dstTag) {
        using TDst = typename decltype(dstTag)::type;
        using P = std::conditional_t<(sizeof(TDst) <= 2 || std::is_same_v<TDst, float>), float, double>;
        // P is float for destination cells of at most two bytes and for float cells, double
        // otherwise.
        const Prepared<P> k = Prepare<P>(source, destination);
        const P x = BoundToP<P>(cell);
        const P v = Clamp(((x - k.sMin) * k.scale) - k.offset, k.dMin, k.dMax);
        // Widening P to double is exact, so Store sees the clamped value unchanged.
        out = Value::Of(Store<TDst>(static_cast<double>(v)));
    });
    return out;
}

// The same-type kernel for one cell.
inline Value SameType(const Range& source, const Range& destination, const Value& cell)
{
    Value out{cell.code};
    WithType(cell.code, [&](auto cellTag) {
        using TCell = typename decltype(cellTag)::type;
        // Only integer cells are computed; for floating cell codes out keeps its default.
        if constexpr (std::is_integral_v<TCell>) {
            using P = std::conditional_t<(sizeof(TCell) <= 2), float, double>;
            const Prepared<P> k = Prepare<P>(source, destination);
            const TCell x = cell.As<TCell>();
            const CellType ts = source.min.code;
            const CellType td = destination.min.code;
            // The scaled value, in double when the source range is double, else in P.
            double v = 0;
            bool bInDouble = false;
            // A double source range keeps the whole expression in double; bInDouble records that v
            // was never narrowed to P.
            if (ts == SDK::CELL_IEEE8) {
                v = (ToP<double>(x) - source.min.As<double>()) * static_cast<double>(k.scale) -
                    static_cast<double>(k.offset);
                bInDouble = true;
            } else if (ts == SDK::CELL_IEEE4) {
                // A float source range forms the difference in float before scaling in P.
                const float d = ToP<float>(x) - source.min.As<float>();
                v = static_cast<double>(static_cast<P>(d) * k.scale - k.offset);
            } else {
                __int128 srcMin = 0;
                WithType(ts, [&](auto tag) {
                    if constexpr (std::is_integral_v<typename decltype(tag)::type>)
                        srcMin = source.min.As<typename decltype(tag)::type>();
                });
                // Integer ranges subtract exactly in __int128, so an int64 cell minus a negative
                // bound cannot overflow before the result is converted to P.
                const __int128 d = static_cast<__int128>(x) - srcMin;
                v = static_cast<double>(static_cast<P>(d) * k.scale - k.offset);
            }
            // A double destination range clamps without truncating, in double when v stayed in
            // double and in P otherwise.
            if (td == SDK::CELL_IEEE8) {
                if (bInDouble) {
                    out = Value::Of(Store<TCell>(Clamp(v, static_cast<double>(k.dMin), static_cast<double>(k.dMax))));
                    return;
                }
                out = Value::Of(Store<TCell>(static_cast<double>(Clamp(static_cast<P>(v), k.dMin, k.dMax))));
                return;
            }
            // A float destination range rounds v to float; other ranges truncate toward zero
            // first, so −32767.5 becomes −32767 before the clamp.
            double n = td == SDK::CELL_IEEE4 ? static_cast<double>(static_cast<float>(v)) : std::trunc(v);
            const P c = Clamp(static_cast<P>(n), k.dMin, k.dMax);
            out = Value::Of(Store<TCell>(static_cast<double>(c)));
        }
    });
    return out;
}

}  // namespace QRX::test::reference
