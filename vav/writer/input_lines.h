#pragma once

// The preparation of the compressor's input lines: the RGB to YUV transform (single precision, every
// product rounded before it is added, so that every vector width gives the scalar bits) and the
// binarisation of the opacity band.

#include <cstdint>

namespace QRX::VAV {

// Y, U and V of R, G and B, written over them (the six pointers may pair up); U and V are centred on
// 0; nothing is offset, rounded or clamped.
void RgbToYuvLine(float* pR, float* pG, float* pB, uint64_t nCount);
// Every cell below 1 becomes 0, every other cell fMaximum.
void BinariseOpacityLine(float* pLine, uint64_t nCount, float fMaximum);

namespace detail {

// The variants, for the dispatch and the tests.
void RgbToYuvScalar(float* pR, float* pG, float* pB, uint64_t nCount);
void RgbToYuvSse2(float* pR, float* pG, float* pB, uint64_t nCount);
void RgbToYuvAvx(float* pR, float* pG, float* pB, uint64_t nCount);

// The constants, single precision.
inline constexpr float kR_Y = 0.299f, kG_Y = 0.587f, kB_Y = 0.114f;
inline constexpr float kR_U = 0.1687f, kG_U = 0.3313f, kHalf = 0.5f;
inline constexpr float kG_V = 0.4187f, kB_V = 0.0813f;

// One pixel, the scalar reference.
inline void RgbToYuv(float r, float g, float b, float& y, float& u, float& v)
{
    y = (kG_Y * g + kR_Y * r) + kB_Y * b;
    u = kHalf * b - (kR_U * r + kG_U * g);
    v = (kHalf * r - kG_V * g) - kB_V * b;
}

}  // namespace detail
}  // namespace QRX::VAV
