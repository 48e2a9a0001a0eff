#include "view/host_drawing.h"

#include <algorithm>
#include <atomic>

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
    const uint32_t nBands = std::min<uint32_t>(pInfo->nBands, kMaxBands);
    uint32_t bandList[kMaxBands] = {0, 1, 2, 3, 4};

    QRX::detail::SWindowMapping mapping;
    const QRX::detail::SEdges device{pDevice->left, pDevice->top, pDevice->right, pDevice->bottom};
    if (!QRX::detail::MapWorldWindow(device, pWorldWindow, pExtents, pInfo->nWidth, pInfo->nHeight, mapping))
        return 0;
    const QRX::detail::SEdges& s = mapping.source;
    if (QRXviewSetWindow(view.Get(), nBands, bandList, s.nLeft, s.nTop, s.nRight, s.nBottom, mapping.nOutputWidth,
                         mapping.nOutputHeight) != QRX_ERROR_NONE)
        return 0;

    const bool b32Bits = nBands >= 4;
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
    for (int32_t nRow = 0; nRow < mapping.nOutputHeight; ++nRow, pLine -= hBitmap->nStride) {
        const int32_t nStatus =
            b32Bits ? QRXviewReadLineBgra(view.Get(), pLine) : QRXviewReadLineBgr(view.Get(), pLine);
        if (nStatus != 0)
            break;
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
