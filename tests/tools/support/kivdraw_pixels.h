#pragma once

// The host's drawing of decoded pixels, which kivdraw's canvases are compared with: samples as the
// host shows them, and the bitmap put on the canvas by libkivimage.so through the host's own window
// mapping.

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/device_context.h"
#include "tests/tools/tool_paths.h"
#include "view/window_mapping.h"

namespace QRX::test {

using WorldRect = std::array<double, 4>;  // left X, bottom Y, right X, top Y

// An image as opj_decompress writes it: one (grey) or three (red, green, blue) samples a cell, of
// nDepth bits; signed samples are moved back from the tool's unsigned writing. Images of other
// components (two, or a fourth for opacity, of their own depths) are put together from its PGX files.
struct SPixels {
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint32_t nChannels = 0;
    uint32_t nDepth = 8;
    bool bSigned = false;
    std::vector<int32_t> samples;
    std::vector<uint32_t> channelDepths;  // when the channels' depths differ; empty: nDepth for each

    uint32_t DepthOf(uint32_t nChannel) const
    {
        return nChannel < channelDepths.size() ? channelDepths[nChannel] : nDepth;
    }
};

// The channel the host shows as red, green, blue (0 to 2) or opacity (3): one or two bands show the
// first as grey; three or more show the first three as colours and a fourth as opacity.
inline uint32_t ShownChannel(uint32_t nChannels, uint32_t nColour)
{
    return nChannels >= 3 ? nColour : 0;
}

// A sample as the host shows it: the file's default transform maps the range of its cell type (or,
// for 16 bits and less, of its depth) linearly onto 0..255, in single precision, rounding half up.
// Unsigned samples of 8 bits and less are shown as they are.
inline uint8_t DisplayByte(int32_t nSample, uint32_t nDepth, bool bSigned)
{
    float fMin = 0, fMax = 255;
    if (bSigned) {
        const uint32_t nBits = nDepth <= 8 ? 8 : nDepth;
        fMin = -std::ldexp(1.0f, int(nBits) - 1);
        fMax = std::ldexp(1.0f, int(nBits) - 1) - 1;
    } else if (nDepth > 8) {
        fMax = std::ldexp(1.0f, int(nDepth)) - 1;
    }
    const float fScale = 255.0f / (fMax - fMin);
    const float v = (float(nSample) - fMin) * fScale + 0.5f;
    return uint8_t(std::clamp(v, 0.0f, 255.0f));
}

// The host's drawing of the decoded pixels: the mapped source window as a bottom-up BGR bitmap, put on
// a transparent canvas by libkivimage.so. The view must show the source window cell for cell, or, for
// pixels decoded at a reduction, the whole image at their size.
inline bool ExpectedCanvas(const SPixels& pixels, uint32_t nReduce, uint32_t nImageWidth, uint32_t nImageHeight,
                           const WorldRect& world, const WorldRect& extents, int32_t nCanvasWidth, int32_t nCanvasHeight,
                           std::vector<uint8_t>& bgra, std::string& problem)
{
    using Draw = void (*)(platform::HDC, platform::HBITMAP, const platform::RECT*, double, int32_t, int32_t);
    void* pLibrary = dlopen(KivimageLibrary(), RTLD_NOW | RTLD_LOCAL);
    auto pfnDraw = pLibrary ? reinterpret_cast<Draw>(dlsym(pLibrary, "vKivImageDrawTransparentBitmap")) : nullptr;
    detail::SWindowMapping mapping;
    const detail::SEdges device{0, 0, nCanvasWidth - 1, nCanvasHeight - 1};
    bool bDrawn = false;
    if (pfnDraw == nullptr) {
        problem = "libkivimage.so cannot be loaded";
    } else if (!detail::MapWorldWindow(device, world.data(), extents.data(), nImageWidth, nImageHeight, mapping)) {
        problem = "the window shows nothing of the image";
    } else if (mapping.nOutputWidth << nReduce != mapping.source.nRight - mapping.source.nLeft + 1 ||
               mapping.nOutputHeight << nReduce != mapping.source.nBottom - mapping.source.nTop + 1 ||
               (nReduce != 0 && (mapping.nOutputWidth != int32_t(pixels.nWidth) ||
                                 mapping.nOutputHeight != int32_t(pixels.nHeight)))) {
        problem = "the case must show the image cell for cell, or whole at the reduction";
    } else {
        // Four bands and more are drawn with their opacity: blue, green, red, alpha.
        const uint32_t nBytes = pixels.nChannels >= 4 ? 4 : 3;
        platform::BITMAPINFOHEADER header{};
        header.biSize = platform::kBitmapHeaderSize;
        header.biWidth = mapping.nOutputWidth;
        header.biHeight = mapping.nOutputHeight;
        header.biPlanes = 1;
        header.biBitCount = uint16_t(nBytes * 8);
        header.biCompression = platform::kBitmapUncompressed;
        void* pBits = nullptr;
        platform::HBITMAP hBitmap = platform::CreateDIBSection(&header, &pBits);
        auto pContext = platform::CreateMemoryDeviceContext(nCanvasWidth, nCanvasHeight);
        if (hBitmap != nullptr && pContext != nullptr) {
            for (int32_t y = 0; y < mapping.nOutputHeight; ++y) {
                uint8_t* pRow = hBitmap->TopDownRow(y);
                for (int32_t x = 0; x < mapping.nOutputWidth; ++x) {
                    const size_t nCell = size_t((mapping.source.nTop >> nReduce) + y) * pixels.nWidth +
                                         size_t((mapping.source.nLeft >> nReduce) + x);
                    for (uint32_t c = 0; c < nBytes; ++c) {
                        const uint32_t k = ShownChannel(pixels.nChannels, c);
                        pRow[x * nBytes + (c < 3 ? 2 - c : 3)] =
                            DisplayByte(pixels.samples[nCell * pixels.nChannels + k], pixels.DepthOf(k), pixels.bSigned);
                    }
                }
            }
            const platform::RECT destination{mapping.destination.nLeft, mapping.destination.nTop,
                                             mapping.destination.nRight, mapping.destination.nBottom};
            pfnDraw(pContext.get(), hBitmap, &destination, 0.0, 0, 0);
            bgra = pContext->canvas;
            bDrawn = true;
        }
        (void)platform::DeleteObject(hBitmap);
    }
    if (pLibrary)
        dlclose(pLibrary);
    return bDrawn;
}

}  // namespace QRX::test
