#pragma once

// The reader of a view over a VAV file: at each set view it builds one decoding region for the
// window, makes the region's blocks resident and links the input node to the file's components at
// the region's level; lines are then read through the input node and converted to the caller's cell
// type. Views too large for one pass are served through the view's strip view instead.

#include <cstdint>
#include <vector>

#include "view/view.h"
#include "view/view_reader.h"

struct QmfRegion;

namespace QRX::VAV {

class CFile;
class CInputNode;

class CReader : public CView::CReaderBase {
public:
    explicit CReader(CView* pOwner);
    ~CReader() override;

    CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                   uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                   double dWorldBRX, double dWorldBRY) override;
    int32_t ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType) override;
    int32_t ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                     const uint32_t* pSteps) override;
    void ProcessReceivedPackets() override;
    int32_t GetFileKind() override { return 1; }
    bool BlockReceived(uint32_t nBlock) override;
    bool RequestVisibleData() override { return true; }
    void SetReaderParameter(int32_t nCode, uint32_t nValue) override;
    bool GetDither() override { return m_bDither != 0; }

    // Releases every region of the list.
    virtual CError ReleaseRegions();
    // Releases each region's blocks and frees it; the list is emptied. Success.
    virtual CError ReleaseRegionList(std::vector<QmfRegion*>& regions);
    // Mode 1 requests the blocks of every level the region uses, mode 2 releases them.
    virtual CError RequestRegionBlocks(QmfRegion* pRegion, int32_t nMode);

    CInputNode* GetInputNode() const { return m_pInputNode; }
    const std::vector<QmfRegion*>& GetRegions() const { return m_Regions; }

private:
    // The set-up of a view served by this reader itself: one region, its blocks, the input node.
    CError SetUpDirectView(CFile& file, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                           uint32_t nHeight, int32_t& nPreviousLevel);
    void LinkInputNode(CFile& file, int32_t nPreviousLevel);
    // Ends the input node's link to the current region; nothing when it is not linked.
    void UnlinkRegion();
    // After the last line or a region read: the link ends (unless progressive) and the precincts go.
    void EndRead();
    // One band line or rectangle of the work type from the input node, with the opacity fix.
    bool ReadBand(SDK::CBuffer2D& destination, uint32_t nBand, bool bOpacityBand);

    CInputNode* m_pInputNode;
    std::vector<QmfRegion*> m_Regions;
    uint8_t m_bDither = 0;
    // The input node holds a link for the first region: a region read or the last line ends it, and
    // it must end exactly once.
    bool m_bLinked = false;
};

}  // namespace QRX::VAV
