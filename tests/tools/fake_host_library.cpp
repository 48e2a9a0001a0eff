// A host library for the kivdraw tests: the two host exports over the fake image, with the host-side
// steps of the real library (its own window mapping and output size, then the bottom-up bitmap, the
// sibling call, deleting the bitmap) and the fake standing in for the view.

#include <cstdint>
#include <fstream>
#include <string>
#include <type_traits>

#include "platform/device_context.h"
#include "tests/tools/fake_image.h"
#include "tools/host_entry_points.h"
#include "tools/kivimage/kiv_image.h"
#include "view/window_mapping.h"

using QRX::platform::BITMAPINFOHEADER;
using QRX::platform::HDC;
using QRX::detail::SWindowMapping;
using QRX::platform::RECT;

namespace {

// The image's size and band count as read from the fake file; the zero defaults fail every check
// in OpenFakeImage.
struct FakeImage {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    int32_t nBands = 0;
};

// Reads a whitespace-separated tag and three integers. It accepts the file only if extraction
// succeeded, the tag is "fake-image", width and height are at least 1 and there are at least 3
// bands. A null name fails before any file is opened.
bool OpenFakeImage(const char* pszName, FakeImage& image)
{
    if (!pszName)
        return false;
    std::ifstream in(pszName);
    std::string sTag;
    in >> sTag >> image.nWidth >> image.nHeight >> image.nBands;
    return in && sTag == "fake-image" && image.nWidth >= 1 && image.nHeight >= 1 && image.nBands >= 3;
}

// One output line as the view's B, G, R (24-bit) or B, G, R, A (32-bit) line read gives it, sampling
// the source window nearest-neighbour.
void ReadFakeLine(const SWindowMapping& m, int32_t nLine, int32_t nBytesPerPixel, uint8_t* pOut)
{
    // Source edges are inclusive, so left 0 and right 63 give a width of 64.
    const int32_t nSourceWidth = m.source.nRight - m.source.nLeft + 1;
    const int32_t nSourceHeight = m.source.nBottom - m.source.nTop + 1;
    const int32_t y = m.source.nTop + int32_t(int64_t(nLine) * nSourceHeight / m.nOutputHeight);
    for (int32_t nColumn = 0; nColumn < m.nOutputWidth; ++nColumn) {
        const int32_t x = m.source.nLeft + int32_t(int64_t(nColumn) * nSourceWidth / m.nOutputWidth);
        uint8_t* pPixel = pOut + size_t(nColumn) * size_t(nBytesPerPixel);
        // Bands go in reversed, blue first, so each pixel is laid out as B, G, R.
        pPixel[0] = QRX::test::FakeBandValue(x, y, 2);
        pPixel[1] = QRX::test::FakeBandValue(x, y, 1);
        pPixel[2] = QRX::test::FakeBandValue(x, y, 0);
        // Only a 32-bit line carries the opacity band 3.
        if (nBytesPerPixel == 4)
            pPixel[3] = QRX::test::FakeBandValue(x, y, 3);
    }
}

}  // namespace

// Returns 1 with the size and extents of a valid fake file and 0 otherwise. Each output pointer
// may be null and is then skipped.
extern "C" __attribute__((visibility("default"))) int32_t boKivImg_FindSize(const char* pszName, int32_t* pnWidth,
                                                                             int32_t* pnHeight, double* pExtents)
{
    FakeImage image;
    if (!OpenFakeImage(pszName, image))
        return 0;
    if (pnWidth)
        *pnWidth = image.nWidth;
    if (pnHeight)
        *pnHeight = image.nHeight;
    if (pExtents) {
        // Origin (0, 0), cells 1 wide and -1 high.
        pExtents[0] = 0;
        // The extents are left X, bottom Y, right X, top Y, so a 64 x 48 image gives {0, -48, 64,
        // 0}.
        pExtents[1] = -double(image.nHeight);
        pExtents[2] = image.nWidth;
        pExtents[3] = 0;
    }
    return 1;
}

// Returns 0 if any pointer is null, the file is not a fake image, the window does not map or the
// bitmap cannot be made; otherwise it draws and returns 1.
extern "C" __attribute__((visibility("default"))) int32_t boKivImg_DrawToHDC(HDC hDC, const RECT* pDevice,
                                                                              const double* pWorldWindow,
                                                                              const char* pszName,
                                                                              const double* pExtents,
                                                                              int32_t nDrawingArgument)
{
    FakeImage image;
    SWindowMapping mapping;
    if (!pDevice || !pWorldWindow || !pExtents || !OpenFakeImage(pszName, image))
        return 0;
    const QRX::detail::SEdges device{pDevice->left, pDevice->top, pDevice->right, pDevice->bottom};
    if (!QRX::detail::MapWorldWindow(device, pWorldWindow, pExtents, uint32_t(image.nWidth), uint32_t(image.nHeight),
                                     mapping))
        return 0;

    BITMAPINFOHEADER header;
    header.biSize = QRX::platform::kBitmapHeaderSize;
    header.biWidth = mapping.nOutputWidth;
    header.biHeight = mapping.nOutputHeight;
    header.biPlanes = 1;
    // Fewer than four bands give 24-bit pixels; four or more give 32-bit pixels with the opacity
    // band.
    header.biBitCount = image.nBands < 4 ? 24 : 32;
    header.biCompression = QRX::platform::kBitmapUncompressed;
    header.biXPelsPerMeter = 100000;
    header.biYPelsPerMeter = 100000;
    void* pBits = nullptr;
    QRX::platform::HBITMAP hBitmap = QRX::platform::CreateDIBSection(&header, &pBits);
    if (!hBitmap)
        return 0;
    for (int32_t nLine = 0; nLine < mapping.nOutputHeight; ++nLine)
        ReadFakeLine(mapping, nLine, header.biBitCount / 8, hBitmap->TopDownRow(nLine));
    const RECT destination{mapping.destination.nLeft, mapping.destination.nTop, mapping.destination.nRight,
                           mapping.destination.nBottom};
    // Draws the filled bitmap into the mapped destination rectangle and passes the caller's
    // drawing argument through.
    vKivImageDrawTransparentBitmap(hDC, hBitmap, &destination, 0.0, nDrawingArgument, 0);
    // The bitmap is deleted only after the draw call has used it.
    QRX::platform::DeleteObject(hBitmap);
    return 1;
}

// Fails the build if either export's signature stops matching the function type hosts load it as.
static_assert(std::is_same_v<decltype(&boKivImg_FindSize), QRX::host::FindSizeFunction>);
static_assert(std::is_same_v<decltype(&boKivImg_DrawToHDC), QRX::host::DrawToHdcFunction>);
