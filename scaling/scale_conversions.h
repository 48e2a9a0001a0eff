#pragma once

// How a value of each cell or range type enters the working precision of the range-scaling kernels,
// and how a result leaves it. One precision-generic table: ToSingle/ToDouble are ToPrecision<float>
// and ToPrecision<double>, FromSingle/FromDouble are FromPrecision from float and double. Every
// rounding follows the calling thread's rounding mode; every floating-to-integer step has the x86
// semantics (NaN and out-of-range give the "integer indefinite" pattern).

#include <cstdint>
#include <limits>
#include <type_traits>

#include "runtime/x86_convert.h"

namespace QRX::detail {

template <class P>
inline P Int64ToPrecision(int64_t value) noexcept
{
    if constexpr (std::is_same_v<P, float>)
        return Int64ToSingle(value);
    else
        return Int64ToDouble(value);
}

// Rounded once. Only differences of a 64-bit cell and a 32-bit bound come here, so |value| < 2^64:
// beyond the 64-bit range the value is halved with the dropped bit kept as a sticky bit, which rounds
// where the full value would in every rounding mode; doubling is then exact.
template <class P>
inline P Int128ToPrecision(__int128 value) noexcept
{
    const auto narrow = static_cast<int64_t>(value);
    if (narrow == value)
        return Int64ToPrecision<P>(narrow);
    const P half = Int64ToPrecision<P>(static_cast<int64_t>((value >> 1) | (value & 1)));
    return half + half;
}

}  // namespace QRX::detail

namespace QRX::SDK {

// A range bound or a cell into precision P (float or double).
template <class P, class T>
inline P ToPrecision(T value) noexcept
{
    using namespace QRX::detail;
    constexpr bool kSingle = std::is_same_v<P, float>;
    static_assert(kSingle || std::is_same_v<P, double>);
    if constexpr (std::is_same_v<T, P>) {
        return value;  // bit for bit
    } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, int16_t> ||
                         std::is_same_v<T, uint16_t>) {
        return static_cast<P>(value);  // exact
    } else if constexpr (std::is_same_v<T, int32_t>) {
        if constexpr (kSingle)
            return Int32ToSingle(value);
        else
            return Int32ToDouble(value);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        if constexpr (kSingle)
            return UInt32ToSingle(value);
        else
            return UInt32ToDouble(value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return Int64ToPrecision<P>(value);  // directly, never through double
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        // From 2^63 up: the signed reading rounded, then 2^64 added and rounded again.
        const P signedReading = Int64ToPrecision<P>(static_cast<int64_t>(value));
        if (static_cast<int64_t>(value) >= 0)
            return signedReading;
        return signedReading + static_cast<P>(18446744073709551616.0);
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<double>(Opaque(value));  // exact; at run time a signalling NaN becomes quiet
    } else {
        static_assert(std::is_same_v<T, double>);
        return RoundToSingle(value);
    }
}

template <class T>
inline float ToSingle(T value) noexcept
{
    return ToPrecision<float>(value);
}

template <class T>
inline double ToDouble(T value) noexcept
{
    return ToPrecision<double>(value);
}

// The offset subtracted from every scaled value: -dMin - 0.5 in P, so that a cell at srcMin maps to
// dMin + 0.5 and the truncation of the store rounds non-negative results half up.
template <class TD, class P = float>
inline P ScaleOffset(TD dstMin) noexcept
{
    return -ToPrecision<P>(dstMin) - P(0.5);
}

// A clamped value v in precision P into a cell of type T. Narrow integer cells keep the low bits of
// the 32-bit truncation; the 64-bit cells saturate at the top of their range.
template <class T, class P>
inline T FromPrecision(P v) noexcept
{
    using namespace QRX::detail;
    constexpr P kTwo63 = P(9223372036854775808.0);
    constexpr P kTwo64 = P(18446744073709551616.0);
    if constexpr (std::is_floating_point_v<T>) {
        static_assert(std::is_same_v<T, P>, "float cells are stored from single, double cells from double");
        return v;
    } else if constexpr (sizeof(T) <= 2) {
        return static_cast<T>(static_cast<uint32_t>(TruncateToInt32(v)));  // the low bits
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return TruncateToInt32(v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(v)));
    } else if constexpr (std::is_same_v<T, int64_t>) {
        if (v >= kTwo63)
            return std::numeric_limits<int64_t>::max();
        return TruncateToInt64(v);
    } else {
        static_assert(std::is_same_v<T, uint64_t>);
        if (v >= kTwo64)
            return std::numeric_limits<uint64_t>::max();
        if (v >= kTwo63)  // the subtraction is exact below 2^64
            return static_cast<uint64_t>(TruncateToInt64(v - kTwo63)) + kIndefiniteInt64;
        return static_cast<uint64_t>(TruncateToInt64(v));  // negative values wrap; NaN gives 2^63
    }
}

template <class T>
inline T FromSingle(float v) noexcept
{
    return FromPrecision<T>(v);
}

template <class T>
inline T FromDouble(double v) noexcept
{
    return FromPrecision<T>(v);
}

}  // namespace QRX::SDK
