#pragma once

// The node through which a VAV view reads its lines. Per view (context key) it keeps the last
// block-aligned source rectangle of every band, read at once from the file's component nodes at the
// level the view's region chose; each output line is then cut from those buffers by a copy, a
// nearest-sample or a bilinear resampling, after the YUV conversion or the opacity threshold, and
// clamped to the file's bit depth.

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/node_2d.h"

struct QmfRegion;

namespace QRX::VAV {

class CFile;

class CInputNode : public SDK::CNode2D {
public:
    class Context : public SDK::CNode2D::Context {
    public:
        // One buffer per band of the file, all over the last source rectangle in one cell type.
        class CInputInfo {
        public:
            CInputInfo() = default;
            virtual ~CInputInfo() = default;
            CInputInfo(const CInputInfo&) = delete;
            CInputInfo& operator=(const CInputInfo&) = delete;
            std::vector<SDK::CBuffer2D> m_Buffers;
        };

        QmfRegion* m_pRegion = nullptr;  // not owned
        std::vector<std::unique_ptr<CInputInfo>> m_Inputs;
        int32_t m_nInput = 0;
        int32_t m_nPreviousLevel = -1;
        double m_dXStart = -1.0;
        double m_dYStart = -1.0;
        int32_t m_nOpacityBand = -1;
    };

    CInputNode() = default;
    ~CInputNode() override = default;
    CInputNode(const CInputNode&) = delete;
    CInputNode& operator=(const CInputNode&) = delete;

    // One output band line (or rectangle) in output coordinates, in CELL_INT32 for 16-bit files and
    // CELL_INT16 otherwise. False, writing nothing, when the key has no linked region, when the
    // source buffers cannot be allocated, or for a destination the node cannot fill (another cell
    // type, a start left of or above output cell 0). A component read that fails still gives true:
    // the cells it did not deliver read as 0.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nBand) override;
    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;

    // Links the key to a region and the file's components at the region's level. The starts are the
    // window's fractional offsets in cells of the chosen level. True.
    virtual bool LinkView(uint64_t nKey, QmfRegion* pRegion, CFile* pFile, int32_t nPreviousLevel,
                          const double* pXStart, const double* pYStart, bool bNearest, int32_t nOpacityBand,
                          bool bDither);
    // Unlinks the key from the components and drops its context. True.
    virtual bool UnLinkView(uint64_t nKey, QmfRegion* pRegion);
    // For a streamed file, erases the precincts listed in every resolution's ID list. True.
    virtual bool ReleasePrecincts(uint64_t nKey);

private:
    bool m_bNearest = false;
    CFile* m_pFile = nullptr;
};

}  // namespace QRX::VAV
