#pragma once

// Conversions between floating and integer values with the exact results of the x86 instructions.
// A plain cast from floating to integer is undefined out of range (and g++ folds some such casts to
// values no instruction gives), so every kernel that converts cells goes through these helpers.
// The rounding ones work under the calling thread's rounding mode; units that use them and depend on
// that mode are compiled with -frounding-math.

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

namespace QRX::detail {

// Hides a value from the optimiser. g++ folds these instructions at compile time when it sees a
// constant operand, and the folding follows C rules (NaN truncates to 0) and ignores the thread's
// rounding mode even under -frounding-math; it may also move a conversion of a constant above a
// change of the rounding mode. A volatile, opaque operand leaves the instruction to the processor, in
// program order.
inline float Opaque(float value) noexcept
{
    __asm__ volatile("" : "+x"(value));
    return value;
}

inline double Opaque(double value) noexcept
{
    __asm__ volatile("" : "+x"(value));
    return value;
}

inline int64_t Opaque(int64_t value) noexcept
{
    __asm__ volatile("" : "+r"(value));
    return value;
}

inline int32_t Opaque(int32_t value) noexcept
{
    __asm__ volatile("" : "+r"(value));
    return value;
}

// What cvtss2si and cvttss2si give for NaN, the infinities and values out of range: the "integer
// indefinite" pattern. Its low 8 and 16 bits are 0.
inline constexpr uint32_t kIndefiniteInt32 = 0x80000000u;
inline constexpr uint64_t kIndefiniteInt64 = 0x8000000000000000u;

// ---- Rounding (cvtss2si, cvtsd2ss) ----

// Rounds to a signed 32-bit integer under the thread's rounding mode; NaN, the infinities and
// results outside the 32-bit range give kIndefiniteInt32.
inline int32_t RoundToInt32(float value) noexcept
{
    return _mm_cvtss_si32(_mm_set_ss(Opaque(value)));
}

// The IEEE conversion to single precision under the thread's rounding mode: at round-to-nearest,
// magnitudes beyond the single range become infinities and a NaN stays a NaN.
inline float RoundToSingle(double value) noexcept
{
    return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(Opaque(value))));
}

// Rounds to a signed 64-bit integer under the thread's rounding mode; NaN, the infinities and
// results outside the 64-bit range give kIndefiniteInt64.
inline int64_t RoundToInt64(float value) noexcept
{
    return _mm_cvtss_si64(_mm_set_ss(Opaque(value)));
}

// ---- Truncation toward zero (cvttss2si, cvttsd2si) ----

// NaN, the infinities and values outside the 32-bit range give kIndefiniteInt32.
inline int32_t TruncateToInt32(float value) noexcept
{
    return _mm_cvttss_si32(_mm_set_ss(Opaque(value)));
}

// NaN, the infinities and values outside the 64-bit range give kIndefiniteInt64.
inline int64_t TruncateToInt64(float value) noexcept
{
    return _mm_cvttss_si64(_mm_set_ss(Opaque(value)));
}

// Unsigned 64-bit cells take three ranges: below 2^63 as TruncateToInt64 (negative values keep their
// two's-complement bits, values below -2^63 give 2^63); from 2^63 up to below 2^64, 2^63 plus the
// truncation of the value minus 2^63; 2^64 and above, and NaN, give 2^63.
inline uint64_t TruncateToUInt64(float value) noexcept
{
    constexpr float kTwo63 = 9223372036854775808.0f;
    constexpr float kTwo64 = 18446744073709551616.0f;
    if (!(value >= kTwo63))  // NaN lands here and gives the indefinite pattern, which is 2^63
        return static_cast<uint64_t>(TruncateToInt64(value));
    if (value < kTwo64)  // the subtraction is exact: both are multiples of 2^40 below 2^64
        return kIndefiniteInt64 + static_cast<uint64_t>(TruncateToInt64(value - kTwo63));
    return kIndefiniteInt64;
}

// ---- Truncation toward zero (cvttsd2si) ----

// NaN, the infinities and values outside the 32-bit range give kIndefiniteInt32.
inline int32_t TruncateToInt32(double value) noexcept
{
    return _mm_cvttsd_si32(_mm_set_sd(Opaque(value)));
}

// NaN, the infinities and values outside the 64-bit range give kIndefiniteInt64.
inline int64_t TruncateToInt64(double value) noexcept
{
    return _mm_cvttsd_si64(_mm_set_sd(Opaque(value)));
}

// The three ranges of the single-precision form above: below 2^63 as TruncateToInt64, from 2^63 up to
// below 2^64 the value less 2^63 with the top bit then set, 2^64 and above, and NaN, give 2^63.
inline uint64_t TruncateToUInt64(double value) noexcept
{
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (!(value >= kTwo63))
        return static_cast<uint64_t>(TruncateToInt64(value));
    if (value < kTwo64)  // exact: both are multiples of 2^11 below 2^64
        return kIndefiniteInt64 + static_cast<uint64_t>(TruncateToInt64(value - kTwo63));
    return kIndefiniteInt64;
}

// ---- Rounding to nearest, ties to even, whatever the thread's rounding mode ----

// The integer nearest to the value, ties to the even one, as a double; NaN and the infinities come
// back as they are. Each step is exact (floor, a difference of two values within a factor of two,
// adding one below 2^52), so no rounding mode has a say and a value meets the same integer on every
// path, as the cell conversion at round-to-nearest gives it.
inline double NearestEven(double value) noexcept
{
    const double magnitude = std::fabs(value);
    if (!(magnitude < 4503599627370496.0))  // from 2^52 up every double is an integer; NaN, infinities
        return value;
    double whole = std::floor(magnitude);
    const double fraction = magnitude - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    return std::copysign(whole, value);
}

// ---- Integer to floating (cvtsi2ss, cvtsi2sd), under the thread's rounding mode ----

inline float Int32ToSingle(int32_t value) noexcept
{
    return _mm_cvtss_f32(_mm_cvtsi32_ss(_mm_setzero_ps(), Opaque(value)));
}

inline float Int64ToSingle(int64_t value) noexcept
{
    return _mm_cvtss_f32(_mm_cvtsi64_ss(_mm_setzero_ps(), Opaque(value)));
}

// Through the non-negative 64-bit value, as the unsigned reading requires.
inline float UInt32ToSingle(uint32_t value) noexcept
{
    return Int64ToSingle(static_cast<int64_t>(value));
}

// Correctly rounded. From 2^63 up the value is halved with the dropped bit kept as a sticky bit, so
// the one rounding of the halved value lands where the full value would, in every rounding mode;
// doubling is then exact.
inline float UInt64ToSingle(uint64_t value) noexcept
{
    if (static_cast<int64_t>(value) >= 0)
        return Int64ToSingle(static_cast<int64_t>(value));
    const float half = Int64ToSingle(static_cast<int64_t>((value >> 1) | (value & 1u)));
    return half + half;
}

// The fill kernel's own rule for unsigned 64-bit values: from 2^63 up, the signed reading converted
// to single precision plus 2^64 in single precision. Two roundings, so it may differ from
// UInt64ToSingle (2^63 + 2^39 + 1 gives 2^63 here and 2^63 + 2^40 there); only the fill uses it.
inline float UInt64ToSingleViaSignedReading(uint64_t value) noexcept
{
    const float signedReading = Int64ToSingle(static_cast<int64_t>(value));
    if (static_cast<int64_t>(value) >= 0)
        return signedReading;
    return signedReading + 18446744073709551616.0f;
}

inline double Int32ToDouble(int32_t value) noexcept  // exact
{
    return _mm_cvtsd_f64(_mm_cvtsi32_sd(_mm_setzero_pd(), Opaque(value)));
}

inline double UInt32ToDouble(uint32_t value) noexcept  // exact
{
    return _mm_cvtsd_f64(_mm_cvtsi64_sd(_mm_setzero_pd(), Opaque(static_cast<int64_t>(value))));
}

inline double Int64ToDouble(int64_t value) noexcept
{
    return _mm_cvtsd_f64(_mm_cvtsi64_sd(_mm_setzero_pd(), Opaque(value)));
}

// Correctly rounded, by the same halving as UInt64ToSingle.
inline double UInt64ToDouble(uint64_t value) noexcept
{
    if (static_cast<int64_t>(value) >= 0)
        return Int64ToDouble(static_cast<int64_t>(value));
    const double half = Int64ToDouble(static_cast<int64_t>((value >> 1) | (value & 1u)));
    return half + half;
}

}  // namespace QRX::detail
