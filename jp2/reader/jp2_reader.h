#pragma once

// The reader of a view over a JPEG 2000 file: at each set view it makes the code stream's tiles and
// tile-part positions ready, decides from the cache memory budget whether the window is decoded in
// one pass or in horizontal strips through the view's strip view, and links the tiled view reader for
// the view; each read takes one band line (or a region) from the tiled view reader and converts it to
// the caller's cell type.

#include <cstdint>
#include <vector>

#include "jpc/pipeline/resampler.h"
#include "view/view.h"
#include "view/view_reader.h"

namespace QRX::JP2 {

class CFile;

class CReader : public CView::CReaderBase {
public:
    explicit CReader(CView* pOwner);
    // Unlinks the tiled view reader for the view.
    ~CReader() override;

    CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                   uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                   double dWorldBRX, double dWorldBRY) override;
    int32_t ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType) override;
    int32_t ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                     const uint32_t* pSteps) override;
    // Brings the view's block counters up to date from the precincts it uses.
    void ProcessReceivedPackets() override;
    int32_t GetFileKind() override { return 2; }
    // The view's JPEG 2000 parameters: layers to decode, and the code stream's reconstruction
    // parameter, memory level and thread thresholds.
    void ApplyParameters(const std::vector<CView::ParameterValuePairBase*>& parameters) override;
    bool BlockReceived(uint32_t /*nBlock*/) override { return false; }
    // Withdraws the requests of the view's precincts; true.
    bool RequestVisibleData() override;
    // kReaderLayers sets the layers to decode; other codes do nothing.
    void SetReaderParameter(int32_t nCode, uint32_t nValue) override;

    // Makes the code stream's tiles and tile-part information ready for the window (shared by every
    // view of the file: one thread prepares, the others wait).
    CError CreateMainTileParts(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                               uint32_t nHeight);
    // The bytes one pass over the window would decode: precinct bookkeeping and resolution samples of
    // every tile, scaled by the window's share of the image. Returns the tile grid and, when
    // nResolution is -1, the view's resolution.
    uint64_t EstimateViewMemory(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                                uint32_t nHeight, uint32_t& nTilesAcross, uint32_t& nTilesDown,
                                int32_t& nResolution);
    // Stretches the opacity band's values in the buffer to the output type's range. Success.
    CError ScaleOpacity(SDK::CBuffer2D& buffer, SDK::CellType eOutputType);

    // The coarsest resolution whose sub-sampling is still above half the window's scale.
    static int32_t ResolutionForScale(uint8_t nLevels, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY,
                                      uint32_t nWidth, uint32_t nHeight);

    JPC::CResampler& GetResampler() { return m_Resampler; }

private:
    // What the strip decision of a set view found.
    struct SStripPlan {
        int32_t nHeight = 64;      // output lines per strip
        double dHeight = 64.0;     // the same before rounding
        bool bComputed = false;
        int32_t nResolution = -1;
    };

    CFile* File();
    void Unlink();
    // The strip height the view's memory budget allows (the steps before the one-pass decision).
    SStripPlan PlanStrips(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                          uint32_t nHeight);
    bool ReadStripsFromTileRows(SStripPlan& plan, uint32_t nRows, uint32_t nDatasetLinesPerLine,
                                uint32_t nHeight);
    bool ReadStripsFromPrecincts(SStripPlan& plan, float fShare, uint32_t nDatasetLinesPerLine, uint32_t nTLX,
                                 uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight,
                                 bool bFloorOne);
    CError LinkOnePass(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight,
                       double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY);

    // The cell type a band's lines are decoded in, and its precision in bits.
    SDK::CellType WorkType(uint32_t nBand);
    uint8_t ComponentPrecision(uint32_t nBand);
    bool IsOpacityBand(uint32_t nBand) const;
    bool NeedsTransform(uint32_t nBand, SDK::CellType eRequestType);
    bool ReadBand(SDK::CBuffer2D& destination, uint32_t nBand);
    bool ReadRegionBand(SDK::CBuffer2D& destination, uint32_t nBand, SDK::CellType eRequestType);
    // After the last line or a region: the link ends unless the view is progressive; the purger wakes.
    void EndRead();

    JPC::CResampler m_Resampler;
};

}  // namespace QRX::JP2
