// A host library for the kivdraw tests: the two host exports over the fake image, with the host-side
// steps of the real library (window mapping, output size, bottom-up bitmap, the sibling call, deleting
// the bitmap) and the fake standing in for the view.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <type_traits>

#include "platform/device_context.h"
#include "tests/tools/fake_image.h"
#include "tools/host_entry_points.h"
#include "tools/kivimage/kiv_image.h"

using QRX::platform::BITMAPINFOHEADER;
using QRX::platform::HDC;
using QRX::platform::RECT;

namespace {

struct FakeImage {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    int32_t nBands = 0;
};

bool OpenFakeImage(const char* pszName, FakeImage& image)
{
    if (!pszName)
        return false;
    std::ifstream in(pszName);
    std::string sTag;
    in >> sTag >> image.nWidth >> image.nHeight >> image.nBands;
    return in && sTag == "fake-image" && image.nWidth >= 1 && image.nHeight >= 1 && image.nBands >= 3;
}

// Truncation toward zero, refusing what a 32-bit integer cannot hold.
bool Truncate(double f, int32_t& n)
{
    if (!(f > -2147483649.0 && f < 2147483648.0))
        return false;
    n = int32_t(f);
    return true;
}

struct Placement {
    int32_t nSourceLeft = 0, nSourceTop = 0, nSourceRight = 0, nSourceBottom = 0;
    RECT destination;
    int32_t nOutputWidth = 0, nOutputHeight = 0;
};

// Where the image lies in the device rectangle and which of its cells are read, edge by edge; the
// world rectangles are left X, bottom Y, right X, top Y.
bool Place(const RECT& device, const double* v, const double* e, const FakeImage& image, Placement& p)
{
    const double fDeviceWidth = double(device.right) - device.left + 1;
    const double fDeviceHeight = double(device.bottom) - device.top + 1;
    const double fW = image.nWidth, fH = image.nHeight;
    const double fExtentWidth = e[2] - e[0], fExtentHeight = e[3] - e[1];
    const double fWindowWidth = v[2] - v[0], fWindowHeight = v[3] - v[1];
    for (double f : {fExtentWidth, fExtentHeight, fWindowWidth, fWindowHeight})
        if (f == 0 || !std::isfinite(f))
            return false;
    if (fDeviceWidth < 1 || fDeviceHeight < 1)
        return false;

    bool bOk = true;
    auto trunc = [&bOk](double f) {
        int32_t n = 0;
        bOk = Truncate(f, n) && bOk;
        return n;
    };
    if (v[0] > e[0]) {
        p.nSourceLeft = trunc((v[0] - e[0]) / fExtentWidth * fW);
        p.destination.left = device.left;
    } else {
        p.destination.left = trunc((e[0] - v[0]) / fWindowWidth * fDeviceWidth) + device.left;
    }
    if (e[3] > v[3]) {
        p.nSourceTop = trunc((e[3] - v[3]) / fExtentHeight * fH);
        p.destination.top = device.top;
    } else {
        p.destination.top = trunc((v[3] - e[3]) / fWindowHeight * fDeviceHeight) + device.top;
    }
    if (e[2] > v[2]) {
        p.nSourceRight = trunc((v[2] - e[0]) / fExtentWidth * fW);
        p.destination.right = device.right;
    } else {
        p.nSourceRight = image.nWidth - 1;
        p.destination.right = trunc((e[2] - v[0]) / fWindowWidth * fDeviceWidth) + device.left;
    }
    if (v[1] > e[1]) {
        p.nSourceBottom = trunc((e[3] - v[1]) / fExtentHeight * fH);
        p.destination.bottom = device.bottom;
    } else {
        p.nSourceBottom = image.nHeight - 1;
        p.destination.bottom = trunc((v[3] - e[1]) / fWindowHeight * fDeviceHeight) + device.top;
    }
    p.nSourceLeft = std::max(p.nSourceLeft, 0);
    p.nSourceTop = std::max(p.nSourceTop, 0);
    p.nSourceRight = std::min(p.nSourceRight, image.nWidth - 1);
    p.nSourceBottom = std::min(p.nSourceBottom, image.nHeight - 1);

    // The view never produces more cells than the source window holds.
    const int32_t nSourceWidth = p.nSourceRight - p.nSourceLeft + 1;
    const int32_t nSourceHeight = p.nSourceBottom - p.nSourceTop + 1;
    p.nOutputWidth = p.destination.right - p.destination.left + 1;
    p.nOutputHeight = p.destination.bottom - p.destination.top + 1;
    if (p.nOutputWidth > nSourceWidth) {
        p.nOutputHeight = trunc(double(nSourceHeight) / nSourceWidth * nSourceWidth);
        p.nOutputWidth = nSourceWidth;
    }
    if (p.nOutputHeight > nSourceHeight) {
        p.nOutputWidth = trunc(double(nSourceWidth) / nSourceHeight * nSourceHeight);
        p.nOutputHeight = nSourceHeight;
    }
    // What the view's set-window check refuses.
    return bOk && nSourceWidth >= 1 && nSourceHeight >= 1 && p.nOutputWidth >= 1 && p.nOutputHeight >= 1;
}

// One output line as the view's B, G, R (24-bit) or B, G, R, A (32-bit) line read gives it, sampling
// the source window nearest-neighbour.
void ReadFakeLine(const Placement& p, int32_t nLine, int32_t nBytesPerPixel, uint8_t* pOut)
{
    const int32_t nSourceWidth = p.nSourceRight - p.nSourceLeft + 1;
    const int32_t nSourceHeight = p.nSourceBottom - p.nSourceTop + 1;
    const int32_t y = p.nSourceTop + int32_t(int64_t(nLine) * nSourceHeight / p.nOutputHeight);
    for (int32_t nColumn = 0; nColumn < p.nOutputWidth; ++nColumn) {
        const int32_t x = p.nSourceLeft + int32_t(int64_t(nColumn) * nSourceWidth / p.nOutputWidth);
        uint8_t* pPixel = pOut + size_t(nColumn) * size_t(nBytesPerPixel);
        pPixel[0] = QRX::test::FakeBandValue(x, y, 2);
        pPixel[1] = QRX::test::FakeBandValue(x, y, 1);
        pPixel[2] = QRX::test::FakeBandValue(x, y, 0);
        if (nBytesPerPixel == 4)
            pPixel[3] = QRX::test::FakeBandValue(x, y, 3);
    }
}

}  // namespace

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
        pExtents[1] = -double(image.nHeight);
        pExtents[2] = image.nWidth;
        pExtents[3] = 0;
    }
    return 1;
}

extern "C" __attribute__((visibility("default"))) int32_t boKivImg_DrawToHDC(HDC hDC, const RECT* pDevice,
                                                                              const double* pWorldWindow,
                                                                              const char* pszName,
                                                                              const double* pExtents,
                                                                              int32_t nDrawingArgument)
{
    FakeImage image;
    Placement placement;
    if (!pDevice || !pWorldWindow || !pExtents || !OpenFakeImage(pszName, image) ||
        !Place(*pDevice, pWorldWindow, pExtents, image, placement))
        return 0;

    BITMAPINFOHEADER header;
    header.biSize = QRX::platform::kBitmapHeaderSize;
    header.biWidth = placement.nOutputWidth;
    header.biHeight = placement.nOutputHeight;
    header.biPlanes = 1;
    header.biBitCount = image.nBands < 4 ? 24 : 32;
    header.biCompression = QRX::platform::kBitmapUncompressed;
    header.biXPelsPerMeter = 100000;
    header.biYPelsPerMeter = 100000;
    void* pBits = nullptr;
    QRX::platform::HBITMAP hBitmap = QRX::platform::CreateDIBSection(&header, &pBits);
    if (!hBitmap)
        return 0;
    for (int32_t nLine = 0; nLine < placement.nOutputHeight; ++nLine)
        ReadFakeLine(placement, nLine, header.biBitCount / 8, hBitmap->TopDownRow(nLine));
    vKivImageDrawTransparentBitmap(hDC, hBitmap, &placement.destination, 0.0, nDrawingArgument, 0);
    QRX::platform::DeleteObject(hBitmap);
    return 1;
}

static_assert(std::is_same_v<decltype(&boKivImg_FindSize), QRX::host::FindSizeFunction>);
static_assert(std::is_same_v<decltype(&boKivImg_DrawToHDC), QRX::host::DrawToHdcFunction>);
