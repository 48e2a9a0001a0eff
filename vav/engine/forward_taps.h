#pragma once

// The forward 11-tap wavelet, single precision: the analysis taps, the low- and high-pass values they
// give along a line and down a column, and the quantiser that stores them. The line-path compressor
// and the precinct transform both take their coefficients from here; their units are built to round
// in the thread's mode, which the compressor's threads set to nearest.

#include <bit>
#include <cstdint>
#include <type_traits>

#include "runtime/x86_convert.h"

namespace QRX::VAV::detail {

inline constexpr float kAnalysisTaps[6] = {
    std::bit_cast<float>(0x3F354D7Du), std::bit_cast<float>(0x3E959748u), std::bit_cast<float>(0x3DFE68CAu),
    std::bit_cast<float>(0x3D4D720Au), std::bit_cast<float>(0x3CA4CB5Bu), std::bit_cast<float>(0x3C02DF1Au),
};

// The two sums in the taps' fixed order, from the paired samples p_k = s[c - k] + s[c + k].
inline float LowSum(const float (&p)[6], float c)
{
    const float* h = kAnalysisTaps;
    return ((((p[5] * h[5] + p[4] * h[4]) - p[3] * h[3]) - p[2] * h[2]) + p[1] * h[1]) + c * h[0];
}

inline float HighSum(const float (&p)[6], float c)
{
    const float* h = kAnalysisTaps;
    return ((((p[4] * h[4] - p[5] * h[5]) + p[3] * h[3]) - p[2] * h[2]) - p[1] * h[1]) + c * h[0];
}

// Low-pass and high-pass values centred on s[0] down a column: the samples lie nStride floats apart,
// and s[-5 nStride] .. s[5 nStride] must exist.
inline float LowPassStrided(const float* s, int64_t nStride)
{
    float p[6];
    for (int k = 1; k <= 5; ++k)
        p[k] = s[-k * nStride] + s[k * nStride];
    return LowSum(p, s[0]);
}

inline float HighPassStrided(const float* s, int64_t nStride)
{
    float p[6];
    for (int k = 1; k <= 5; ++k)
        p[k] = s[-k * nStride] + s[k * nStride];
    return HighSum(p, s[0]);
}

// The same along a line; s[-5] .. s[5] must exist.
inline float LowPass(const float* s)
{
    return LowPassStrided(s, 1);
}

inline float HighPass(const float* s)
{
    return HighPassStrided(s, 1);
}

// A coefficient as stored: v x step rounded to the nearest integer (halves to even, out of range
// 0x80000000); the 16-bit pipeline keeps the low 16 bits, without saturation.
template <class T>
T Quantise(float fValue, float fStep)
{
    const int32_t n = QRX::detail::RoundToInt32(fValue * fStep);
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<uint32_t>(n)));
}

}  // namespace QRX::VAV::detail
