#include "view/host_drawing.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "view/c_interface.h"
#include "view/window_mapping.h"

// The host's sibling drawing library, which puts the bitmap on the device context.
extern "C" __attribute__((visibility("default"))) void vKivImageDrawTransparentBitmap(
    QRX::platform::HDC hDC, QRX::platform::HBITMAP hBitmap, const QRX::platform::RECT* pDestination, double fValue,
    int32_t nDrawingArgument, int32_t nTrailingValue);

namespace {

using QRX::platform::BITMAPINFOHEADER;

std::atomic<QRX::detail::HostStartHook> g_pfnStartHook{nullptr};

void RunStartHook()
{
    if (QRX::detail::HostStartHook pfnHook = g_pfnStartHook.load(std::memory_order_acquire))
        pfnHook();
}

constexpr uint32_t kMaxBands = 5;
constexpr int32_t kPixelsPerMetre = 100000;

// The bands the bitmap is read from, chosen by what the file says each band is.
struct SBandChoice {
    uint32_t bands[kMaxBands] = {0, 1, 2, 3, 4};
    uint32_t nCount = 0;
    bool b32Bits = false;
    // The opacity band holds premultiplied opacity: the colours are divided back by it.
    bool bPremultiplied = false;
};

// The first band with the name (in any case), or -1; `bOnce` also gives -1 when two bands carry it.
int32_t BandNamed(const QRXFileInfo& info, const char* pszName, bool bOnce)
{
    int32_t nFound = -1;
    for (uint32_t b = 0; b < info.nBands && info.pBandInfo != nullptr; ++b) {
        const char* pszDescription = info.pBandInfo[b].szDescription;
        if (pszDescription == nullptr || strcasecmp(pszDescription, pszName) != 0)
            continue;
        if (nFound >= 0)
            return bOnce ? -1 : nFound;
        nFound = static_cast<int32_t>(b);
    }
    return nFound;
}

// The grey band: one named so or, in an image that is not in colour, the colour channel of the whole
// image ("All"), as a grey file's channel definitions may name its grey band. A grey file whose
// opacity is premultiplied counts as multiband, so both such colour spaces hold it. -1 when none.
int32_t GreyBand(const QRXFileInfo& info)
{
    const int32_t nGrey = BandNamed(info, "Grayscale", false);
    const bool bColour =
        info.eColourSpace != QRX_COLOURSPACE_GREYSCALE && info.eColourSpace != QRX_COLOURSPACE_MULTIBAND;
    if (nGrey >= 0 || bColour)
        return nGrey;
    return BandNamed(info, "All", false);
}

// Red, green and blue are the bands so named, each once; the opacity is a whole-image opacity band,
// and no other band. A grey band with a whole-image opacity draws grey with that opacity (the view
// spreads the first of two bands over the colour bytes). A file that names no such bands draws its
// first bands as red, green, blue and opacity.
SBandChoice ChooseBands(const QRXFileInfo& info)
{
    SBandChoice choice;
    const int32_t nRed = BandNamed(info, "Red", true);
    const int32_t nGreen = BandNamed(info, "Green", true);
    const int32_t nBlue = BandNamed(info, "Blue", true);
    const int32_t nGrey = GreyBand(info);
    const int32_t nStraight = BandNamed(info, "AllOpacity", false);
    const int32_t nPremultiplied = nStraight < 0 ? BandNamed(info, "AllOpacityPremultiplied", false) : -1;
    const int32_t nOpacity = nStraight >= 0 ? nStraight : nPremultiplied;
    const auto choose = [&](std::initializer_list<int32_t> colours) {
        for (int32_t nBand : colours)
            choice.bands[choice.nCount++] = static_cast<uint32_t>(nBand);
        if (nOpacity >= 0)
            choice.bands[choice.nCount++] = static_cast<uint32_t>(nOpacity);
        choice.b32Bits = nOpacity >= 0;
        choice.bPremultiplied = nPremultiplied >= 0;
    };
    if (nRed >= 0 && nGreen >= 0 && nBlue >= 0) {
        choose({nRed, nGreen, nBlue});
    } else if (nGrey >= 0 && nOpacity >= 0) {
        choose({nGrey});
    } else {
        choice.nCount = std::min<uint32_t>(info.nBands, kMaxBands);
        choice.b32Bits = choice.nCount >= 4;
    }
    return choice;
}

// Premultiplied colours back to straight ones, rounded, for one line of B, G, R, A cells.
void DividePremultiplied(uint8_t* pLine, int32_t nWidth)
{
    for (int32_t x = 0; x < nWidth; ++x, pLine += 4) {
        const uint32_t nAlpha = pLine[3];
        if (nAlpha == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            pLine[c] = nAlpha == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (pLine[c] * 255u + nAlpha / 2) / nAlpha));
    }
}

// A view of the flat interface that is closed (with the given close) when the scope ends.
class CScopedView {
public:
    explicit CScopedView(bool bKeepCacheOnClose) : m_bDrawing(bKeepCacheOnClose) {}
    ~CScopedView()
    {
        if (m_bDrawing)
            (void)QRXviewCloseFreeCache(m_pView, 0);
        else
            (void)QRXviewClose(m_pView);
    }
    CScopedView(const CScopedView&) = delete;
    CScopedView& operator=(const CScopedView&) = delete;

    bool Open(const char* pszName) { return QRXviewOpen(pszName, &m_pView, nullptr) == QRX_ERROR_NONE; }
    QRXFileView Get() const { return m_pView; }
    const QRXFileInfo* Info() const
    {
        QRXFileInfo* pInfo = nullptr;
        return QRXviewGetFileInfo(m_pView, &pInfo) == QRX_ERROR_NONE ? pInfo : nullptr;
    }

private:
    QRXFileView m_pView = nullptr;
    bool m_bDrawing;
};

int32_t FindSize(const char* pszName, int32_t* pnWidth, int32_t* pnHeight, double* pExtents)
{
    CScopedView view(false);
    if (!view.Open(pszName))
        return 0;
    const QRXFileInfo* pInfo = view.Info();
    if (pInfo == nullptr)
        return 0;
    if (pnWidth)
        *pnWidth = static_cast<int32_t>(pInfo->nWidth);
    if (pnHeight)
        *pnHeight = static_cast<int32_t>(pInfo->nHeight);
    if (pExtents) {
        pExtents[0] = pInfo->fOriginX;
        pExtents[1] = double(pInfo->nHeight) * pInfo->fCellIncrementY + pInfo->fOriginY;
        pExtents[2] = double(pInfo->nWidth) * pInfo->fCellIncrementX + pInfo->fOriginX;
        pExtents[3] = pInfo->fOriginY;
    }
    return 1;
}

int32_t DrawToHdc(QRX::platform::HDC hDC, const QRX::platform::RECT* pDevice, const double* pWorldWindow,
                  const char* pszName, const double* pExtents, int32_t nDrawingArgument)
{
    CScopedView view(true);
    if (!view.Open(pszName))
        return 0;
    const QRXFileInfo* pInfo = view.Info();
    if (pInfo == nullptr || pDevice == nullptr || pWorldWindow == nullptr || pExtents == nullptr)
        return 0;
    const SBandChoice choice = ChooseBands(*pInfo);

    QRX::detail::SWindowMapping mapping;
    const QRX::detail::SEdges device{pDevice->left, pDevice->top, pDevice->right, pDevice->bottom};
    if (!QRX::detail::MapWorldWindow(device, pWorldWindow, pExtents, pInfo->nWidth, pInfo->nHeight, mapping))
        return 0;
    const QRX::detail::SEdges& s = mapping.source;
    if (QRXviewSetWindow(view.Get(), choice.nCount, choice.bands, s.nLeft, s.nTop, s.nRight, s.nBottom,
                         mapping.nOutputWidth, mapping.nOutputHeight) != QRX_ERROR_NONE)
        return 0;

    const bool b32Bits = choice.b32Bits;
    BITMAPINFOHEADER header;
    header.biSize = QRX::platform::kBitmapHeaderSize;
    header.biWidth = mapping.nOutputWidth;
    header.biHeight = mapping.nOutputHeight;
    header.biPlanes = 1;
    header.biBitCount = b32Bits ? 32 : 24;
    header.biCompression = QRX::platform::kBitmapUncompressed;
    header.biSizeImage = 0;
    header.biXPelsPerMeter = kPixelsPerMetre;
    header.biYPelsPerMeter = kPixelsPerMetre;
    header.biClrUsed = 0;
    header.biClrImportant = 0;
    void* pBits = nullptr;
    QRX::platform::HBITMAP hBitmap = QRX::platform::CreateDIBSection(&header, &pBits);
    if (hBitmap == nullptr)
        return 0;

    // Bottom-up: the view's top line goes into the last row in memory, which is the picture's top.
    auto* pLine = static_cast<uint8_t*>(pBits) + (hBitmap->nSize - hBitmap->nStride);
    int32_t nRowsRead = 0;
    for (; nRowsRead < mapping.nOutputHeight; ++nRowsRead, pLine -= hBitmap->nStride) {
        const int32_t nStatus =
            b32Bits ? QRXviewReadLineBgra(view.Get(), pLine) : QRXviewReadLineBgr(view.Get(), pLine);
        if (nStatus != 0)
            break;
        if (choice.bPremultiplied)
            DividePremultiplied(pLine, mapping.nOutputWidth);
    }
    // A bitmap of which not one line could be read holds no picture: nothing is drawn.
    if (nRowsRead == 0) {
        (void)QRX::platform::DeleteObject(hBitmap);
        return 0;
    }
    const QRX::platform::RECT destination{mapping.destination.nLeft, mapping.destination.nTop,
                                          mapping.destination.nRight, mapping.destination.nBottom};
    vKivImageDrawTransparentBitmap(hDC, hBitmap, &destination, 0.0, nDrawingArgument, 0);
    (void)QRX::platform::DeleteObject(hBitmap);
    return 1;
}

}  // namespace

void QRX::detail::SetHostStartHook(HostStartHook pfnHook)
{
    g_pfnStartHook.store(pfnHook, std::memory_order_release);
}

extern "C" int32_t boKivImg_FindSize(const char* pszName, int32_t* pnWidth, int32_t* pnHeight, double* pExtents)
{
    try {
        RunStartHook();
        return FindSize(pszName, pnWidth, pnHeight, pExtents);
    } catch (...) {
        return 0;
    }
}

extern "C" int32_t boKivImg_DrawToHDC(QRX::platform::HDC hDC, const QRX::platform::RECT* pDevice,
                                      const double* pWorldWindow, const char* pszName, const double* pExtents,
                                      int32_t nDrawingArgument)
{
    try {
        RunStartHook();
        return DrawToHdc(hDC, pDevice, pWorldWindow, pszName, pExtents, nDrawingArgument);
    } catch (...) {
        return 0;
    }
}
