#pragma once

// Reading VAV files as an application does: through the flat C interface, a window at a time, every
// line of every band as 8-bit cells. Shared by the single- and multi-threaded decoding tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::test::vav {

// The VAV format registered and the toolkit started for the lifetime of the object.
class CVavToolkit {
public:
    CVavToolkit()
    {
        (void)SDK::CFormatRegistry::Clear();
        EXPECT_TRUE(VAV::RegisterVavFormat());
        QRXsdkInit();
    }
    ~CVavToolkit()
    {
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }
    CVavToolkit(const CVavToolkit&) = delete;
    CVavToolkit& operator=(const CVavToolkit&) = delete;
};

// A window of full-resolution cells (corners inclusive) shown at an output size.
struct SWindow {
    int32_t nLeft = 0, nTop = 0, nRight = 0, nBottom = 0;
    int32_t nWidth = 0, nHeight = 0;
};

inline std::string Describe(const SWindow& w)
{
    return "window (" + std::to_string(w.nLeft) + "," + std::to_string(w.nTop) + ")-(" + std::to_string(w.nRight) +
           "," + std::to_string(w.nBottom) + ") at " + std::to_string(w.nWidth) + "x" + std::to_string(w.nHeight);
}

// Band-sequential 8-bit planes.
struct SPlanes {
    uint32_t nWidth = 0, nHeight = 0, nBands = 0;
    std::vector<uint8_t> cells;

    void Resize(uint32_t nW, uint32_t nH, uint32_t nB)
    {
        nWidth = nW;
        nHeight = nH;
        nBands = nB;
        cells.assign(size_t(nW) * nH * nB, 0);
    }
    uint8_t& At(uint32_t nBand, uint32_t x, uint32_t y) { return cells[(size_t(nBand) * nHeight + y) * nWidth + x]; }
    uint8_t At(uint32_t nBand, uint32_t x, uint32_t y) const
    {
        return cells[(size_t(nBand) * nHeight + y) * nWidth + x];
    }
    bool operator==(const SPlanes& other) const = default;
};

// A view of the flat interface, closed when the object goes.
class CFlatView {
public:
    CFlatView() = default;
    ~CFlatView() { Close(false); }
    CFlatView(const CFlatView&) = delete;
    CFlatView& operator=(const CFlatView&) = delete;

    // With a refresh callback the view is progressive: a read shows what has arrived of a streamed file.
    [[nodiscard]] QRXError Open(const std::string& path, QRXRefreshCallback pfnRefresh = nullptr)
    {
        return QRXviewOpen(path.c_str(), &m_pView, pfnRefresh);
    }
    // With bFreeCache the factory unloads the file when this was its last view.
    void Close(bool bFreeCache)
    {
        if (m_pView)
            (void)QRXviewCloseFreeCache(m_pView, bFreeCache ? 1 : 0);
        m_pView = nullptr;
    }
    QRXFileView Get() const { return m_pView; }

    // Sets the window on bands 0 to nBands - 1 and reads every line.
    ::testing::AssertionResult Read(const SWindow& window, uint32_t nBands, SPlanes& planes)
    {
        std::vector<uint32_t> bandList(nBands);
        for (uint32_t b = 0; b < nBands; ++b)
            bandList[b] = b;
        const QRXError eSet = QRXviewSetWindow(m_pView, nBands, bandList.data(), window.nLeft, window.nTop,
                                               window.nRight, window.nBottom, window.nWidth, window.nHeight);
        if (eSet != QRX_ERROR_NONE)
            return ::testing::AssertionFailure() << Describe(window) << ": set window gave " << int(eSet);
        planes.Resize(uint32_t(window.nWidth), uint32_t(window.nHeight), nBands);
        std::vector<uint8_t*> lines(nBands);
        for (uint32_t y = 0; y < planes.nHeight; ++y) {
            for (uint32_t b = 0; b < nBands; ++b)
                lines[b] = &planes.At(b, 0, y);
            const int32_t nStatus = QRXviewReadLineBil(m_pView, lines.data());
            if (nStatus != 0)
                return ::testing::AssertionFailure() << Describe(window) << ": line " << y << " gave " << nStatus;
        }
        return ::testing::AssertionSuccess();
    }

private:
    QRXFileView m_pView = nullptr;
};

// Every band of the whole image at full size, read through a plain view opened for the purpose (and
// unloaded after it); empty when the file does not open.
inline SPlanes ReadWholeImage(const std::string& path)
{
    CFlatView view;
    SPlanes planes;
    EXPECT_EQ(view.Open(path), QRX_ERROR_NONE);
    QRXFileInfo* pInfo = nullptr;
    if (QRXviewGetFileInfo(view.Get(), &pInfo) == QRX_ERROR_NONE && pInfo != nullptr) {
        EXPECT_TRUE(view.Read({0, 0, int32_t(pInfo->nWidth) - 1, int32_t(pInfo->nHeight) - 1, int32_t(pInfo->nWidth),
                               int32_t(pInfo->nHeight)},
                              pInfo->nBands, planes));
    }
    view.Close(true);
    return planes;
}

}  // namespace QRX::test::vav
