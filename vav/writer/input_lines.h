#pragma once

// The preparation of the compressor's input lines: the RGB to YUV transform (single precision, every
// product rounded before it is added, so that every vector width gives the scalar bits) and the
// binarisation of the opacity band.

#include <cmath>
#include <cstdint>

namespace QRX::SDK {
class CBuffer2D;
}

namespace QRX::VAV {

// Y, U and V of R, G and B, written over them (the six pointers may pair up); U and V are centred on
// 0; nothing is offset, rounded or clamped.
void RgbToYuvLine(float* pR, float* pG, float* pB, uint64_t nCount);
// Every cell below 1 becomes 0, every other cell fMaximum.
void BinariseOpacityLine(float* pLine, uint64_t nCount, float fMaximum);

// The tiled path's conversion of a tile's red, green and blue single-precision views into Y, U and V
// in place, row by row over the first view's rectangle. Without the vector path the scalar transform
// runs; with it the widest variant that the processor and the rows' alignment allow (32 bytes for 8
// lanes, 16 for 4). With AVX2 and 32-byte rows the fused form runs, which may differ from the line
// transform in the last bit. False, changing nothing, for views that are not IEEE4 or do not cover the
// first one's rectangle.
bool ConvertTileToYUV(SDK::CBuffer2D& red, SDK::CBuffer2D& green, SDK::CBuffer2D& blue, bool bVectorPath);

namespace detail {

// The variants, for the dispatch and the tests.
void RgbToYuvScalar(float* pR, float* pG, float* pB, uint64_t nCount);
void RgbToYuvSse2(float* pR, float* pG, float* pB, uint64_t nCount);
void RgbToYuvAvx(float* pR, float* pG, float* pB, uint64_t nCount);
// 8 lanes with fused multiply-adds (the tiled path on AVX2); the columns left over get the scalar
// transform.
void RgbToYuvFusedAvx2(float* pR, float* pG, float* pB, uint64_t nCount);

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

// One pixel in the fused form, each multiply-add rounded once: the reference of the AVX2 variant.
inline void RgbToYuvFused(float r, float g, float b, float& y, float& u, float& v)
{
    y = std::fmaf(b, kB_Y, std::fmaf(g, kG_Y, r * kR_Y));
    u = std::fmaf(b, kHalf, std::fmaf(g, -kG_U, r * -kR_U));
    v = std::fmaf(b, -kB_V, std::fmaf(g, -kG_V, r * kHalf));
}

}  // namespace detail
}  // namespace QRX::VAV
