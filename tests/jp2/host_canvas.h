#pragma once

// A file drawn 1:1 through the host's drawing entry onto a transparent canvas of its size, as the
// host's sibling drawing library composites it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/device_context.h"
#include "view/host_drawing.h"

namespace QRX::test {

// A sample of p bits as the host shows it: 0 to 2^p - 1 spread over 0 to 255, rounded to nearest.
inline uint8_t ShownSample(int64_t nValue, uint32_t nDepth)
{
    const int64_t nTop = (int64_t{1} << nDepth) - 1;
    return static_cast<uint8_t>((2 * std::clamp<int64_t>(nValue, 0, nTop) * 255 + nTop) / (2 * nTop));
}

// A canvas pixel: blue, green, red, opacity.
struct SPixel {
    uint8_t b = 0, g = 0, r = 0, a = 0;
};

// A canvas of the size showing the world window (left X, bottom Y, right X, top Y) of an image with
// the given extents, row after row; empty when nothing was drawn.
inline std::vector<SPixel> DrawThroughHost(const std::string& path, const std::array<double, 4>& window,
                                           const std::array<double, 4>& extents, uint32_t nWidth, uint32_t nHeight)
{
    auto dc = platform::CreateMemoryDeviceContext(int32_t(nWidth), int32_t(nHeight));
    const platform::RECT device{0, 0, int32_t(nWidth) - 1, int32_t(nHeight) - 1};
    if (!dc || boKivImg_DrawToHDC(dc.get(), &device, window.data(), path.c_str(), extents.data(), 0) != 1)
        return {};
    std::vector<SPixel> pixels;
    for (uint32_t y = 0; y < nHeight; ++y) {
        for (uint32_t x = 0; x < nWidth; ++x) {
            const uint8_t* p = dc->Pixel(int32_t(x), int32_t(y));
            pixels.push_back({p[0], p[1], p[2], p[3]});
        }
    }
    return pixels;
}

// The whole image 1:1, its extents as the host reports them.
inline std::vector<SPixel> DrawThroughHost(const std::string& path)
{
    int32_t nWidth = 0, nHeight = 0;
    std::array<double, 4> extents{};
    if (boKivImg_FindSize(path.c_str(), &nWidth, &nHeight, extents.data()) != 1 || nWidth <= 0 || nHeight <= 0)
        return {};
    return DrawThroughHost(path, extents, extents, uint32_t(nWidth), uint32_t(nHeight));
}

}  // namespace QRX::test
