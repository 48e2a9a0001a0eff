#pragma once

// Views over raw code streams before the JP2 file object exists: a code-stream file and a view reader
// registered for file kind 2, so that QRXviewOpen on a .j2k or .j2c file reads through the tiled view
// reader as an application does.

#include <cstdint>
#include <memory>
#include <vector>

#include "jpc/pipeline/resampler.h"
#include "tests/jpc/support/code_stream_file.h"
#include "view/view.h"
#include "view/view_reader.h"

namespace QRX::test {

// A code stream opened by the file factory: every tile and first tile-part header is ready after the
// open, and the file description holds the image size, one band per component and the smallest
// integer cell type for the deepest component.
class CCodeStreamViewFile : public CCodeStreamFile {
public:
    CCodeStreamViewFile() = default;
    ~CCodeStreamViewFile() override;

    CError Open(CIOStream* pStream) override;

private:
    CError DescribeFile();
};

// The reader a view of a code-stream file gets: it links the tiled view reader for the window and
// reads each band line in the band's work type, then copies it in the caller's type.
class CCodeStreamReader : public CView::CReaderBase {
public:
    explicit CCodeStreamReader(CView* pOwner);
    ~CCodeStreamReader() override;

    CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                   uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                   double dWorldBRX, double dWorldBRY) override;
    int32_t ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType) override;
    int32_t ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                     const uint32_t* pSteps) override;
    void ProcessReceivedPackets() override;
    int32_t GetFileKind() override { return 2; }
    void ApplyParameters(const std::vector<CView::ParameterValuePairBase*>& parameters) override;
    bool BlockReceived(uint32_t /*nBlock*/) override { return false; }
    bool RequestVisibleData() override;
    void SetReaderParameter(int32_t nCode, uint32_t nValue) override;

    JPC::CResampler& GetResampler() { return m_Resampler; }

private:
    JPC::CJPC* CodeStream();
    // The cell type a band's lines are read in: 16, 32 or 64-bit integers by depth for a reversible
    // component, single precision otherwise.
    SDK::CellType WorkType(uint32_t nBand);
    uint16_t OutputComponentCount();
    void Unlink();
    bool ReadBand(SDK::CBuffer2D& destination, uint32_t nBand);

    JPC::CResampler m_Resampler;
    bool m_bLinked = false;
};

// The code-stream views registered (with the code stream's start-up hooks) and the toolkit started
// for the lifetime of the object.
class CCodeStreamToolkit {
public:
    CCodeStreamToolkit();
    ~CCodeStreamToolkit();
    CCodeStreamToolkit(const CCodeStreamToolkit&) = delete;
    CCodeStreamToolkit& operator=(const CCodeStreamToolkit&) = delete;
};

// Registers the stand-ins for kind 2; false while the toolkit runs.
bool RegisterCodeStreamViews();

}  // namespace QRX::test
