#pragma once

// A view reader over the fake files: nearest sampling of the fake pattern, plain conversion into the
// caller's cell type, and the view's transformer when the request type differs from the file's. Test
// switches make it throw, fail, serve large views through strips, or ask for an opacity view.

#include <atomic>
#include <cstdint>

#include "tests/view/fake_files.h"
#include "view/format_registry.h"
#include "view/view.h"
#include "view/view_reader.h"

namespace QRX::test {

// What the fake readers do; tests set these and reset them with ResetFakeReaderSettings.
struct SFakeReaderSettings {
    // 0: read normally; 1: ReadLine throws a CError with the message "fake failure"; 2: it throws an
    // int; 3: it answers status 1.
    std::atomic<int32_t> nReadMode{0};
    // Fail ReadLine from this output line on (-1: never).
    std::atomic<int32_t> nFailFromLine{-1};
    // Views of more output lines than this are served by strips (0: never).
    std::atomic<uint32_t> nStripAbove{0};
    // SetView opens the view's opacity view when the band list asks for the opacity band.
    std::atomic<bool> bOpenOpacityView{false};
    // Calls made, for the tests.
    std::atomic<int32_t> nSetViews{0};
    std::atomic<int32_t> nLineReads{0};
    std::atomic<int32_t> nVisibleDataRequests{0};
    std::atomic<int32_t> nLastRequestType{-1};
};
SFakeReaderSettings& FakeReaderSettings();
void ResetFakeReaderSettings();

class CFakeReader : public CView::CReaderBase {
public:
    explicit CFakeReader(CView* pOwner) : CReaderBase(pOwner) {}

    CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                   uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                   double dWorldBRX, double dWorldBRY) override;
    int32_t ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType) override;
    int32_t ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                     const uint32_t* pSteps) override;
    void ProcessReceivedPackets() override {}
    int32_t GetFileKind() override;
    bool RequestVisibleData() override;

private:
    // The cells of one band of the current output line, in the file's cell type, into m_LineBuffer.
    bool SampleLine(uint32_t nBand, uint32_t nLine);
};

// The view side of the fake formats: this reader and plain views as opacity views.
SDK::SFormatEntry FakeViewSide();

}  // namespace QRX::test
