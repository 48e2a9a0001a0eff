// Serving a block of the view's output: straight from the tiles when the level matches the output,
// else through a level block sampled by nearest neighbour or bilinear interpolation.

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/pipeline/resampler.h"
#include "jpc/pipeline/resampler_sampling.h"
#include "runtime/log.h"

namespace QRX::JPC {

namespace {

// The view's mapping onto the level of a component record. Without a view the precise window is the
// window record's.
detail::SViewMapping MappingOf(const QRXViewWindowInfo& window, const CResampler::SComponentRecord& record,
                               const CView* pView, bool bBilinear)
{
    detail::SViewMapping mapping;
    mapping.nFactor = record.nFactor;
    mapping.nTLX = static_cast<int32_t>(window.nTLX);
    mapping.nTLY = static_cast<int32_t>(window.nTLY);
    mapping.nBRX = static_cast<int32_t>(window.nBRX);
    mapping.nBRY = static_cast<int32_t>(window.nBRY);
    mapping.dTLX = window.nTLX;
    mapping.dTLY = window.nTLY;
    mapping.dBRX = window.nBRX;
    mapping.dBRY = window.nBRY;
    if (pView && pView->GetFractionalWindow()) {
        const double* pPrecise = pView->GetFractionalWindow();
        if (pPrecise[2] > pPrecise[0] || pPrecise[3] > pPrecise[1] || pView->IsWorldGiven()) {
            mapping.dTLX = pPrecise[0];
            mapping.dTLY = pPrecise[1];
            mapping.dBRX = pPrecise[2];
            mapping.dBRY = pPrecise[3];
        }
        mapping.bWorldWindow = pView->IsWorldGiven();
    }
    mapping.bBilinear = bBilinear;
    mapping.nOutputWidth = static_cast<int32_t>(window.nWidth);
    mapping.nOutputHeight = static_cast<int32_t>(window.nHeight);
    return mapping;
}

}  // namespace

bool CResampler::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!pDestination)
        return false;
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext)
        return false;
    Context& context = *pContext;
    if (context.m_nTileNrBR < context.m_nTileNrTL) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000, "No any tiles is visible. m_nTileNrTL %d, m_nTileNrBR %d",
                     context.m_nTileNrTL, context.m_nTileNrBR);
        detail::BlankFirstRow(*pDestination);
        return true;
    }
    if (context.m_nTileNrTL < 0 || static_cast<size_t>(context.m_nTileNrTL) >= context.m_vTiles.size()) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "CResampler::Read The first visible tile number is wrong = %d",
                     context.m_nTileNrTL);
        return false;
    }
    const STileRecord& first = context.m_vTiles[static_cast<size_t>(context.m_nTileNrTL)];
    const SComponentRecord* pRecord = ReadRecord(context, nComponent);
    if (pRecord == nullptr || !context.m_pWindow) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "CResampler::Read The first visible tile's components is under size = %d",
                     static_cast<int32_t>(first.vComponents.size()));
        return false;
    }
    const SComponentRecord& record = *pRecord;
    bool bOk = false;
    if (record.dXRatio == 1.0 && record.dYRatio == 1.0)
        bOk = ReadDirect(nKey, context, record, *pDestination, nComponent);
    else
        bOk = ReadResampled(nKey, context, record, *pDestination, nComponent);
    // The row read keeps the failing tile node's error; anything else failing reports the input's.
    if (!bOk && GetCode() == 0)
        CError::operator=(GetInputError(nKey));
    (void)pDestination->Clamp(record.nMinimum, record.nMaximum);
    return bOk;
}

const CResampler::SComponentRecord* CResampler::ReadRecord(const Context& context, uint16_t nComponent)
{
    // A tile that holds no sample of the component (a sub-sampled image's first tile row, say) has an
    // empty record: its range of 0 to 0 once clamped every line of the view to 0.
    for (int32_t t = context.m_nTileNrTL; t >= 0 && t <= context.m_nTileNrBR; ++t) {
        const STileRecord& tile = context.m_vTiles[static_cast<size_t>(t)];
        if (tile.bVisible && nComponent < tile.vComponents.size() && tile.vComponents[nComponent].pTileNode)
            return &tile.vComponents[nComponent];
    }
    const STileRecord& first = context.m_vTiles[static_cast<size_t>(context.m_nTileNrTL)];
    return nComponent < first.vComponents.size() ? &first.vComponents[nComponent] : nullptr;
}

bool CResampler::ReadDirect(uint64_t nKey, Context& context, const SComponentRecord& record,
                            SDK::CBuffer2D& destination, uint16_t nComponent)
{
    const QRXViewWindowInfo& window = *context.m_pWindow;
    const int64_t bx = detail::FloorDivideByFactor(window.nTLX, record.nFactor);
    const int64_t by = detail::FloorDivideByFactor(window.nTLY, record.nFactor);
    const int64_t x0 = destination.m_nX0 + bx;
    const int64_t x1 = std::min<int64_t>(x0 + destination.GetWidth(), int64_t{window.nBRX} + 1);
    const int64_t y0 = destination.m_nY0 + by;
    const int64_t y1 = std::min<int64_t>(y0 + destination.GetHeight(), int64_t{window.nBRY} + 1);
    if (x1 <= x0 || y1 <= y0 || !destination.GetData())
        return false;
    // The tiles write straight into the destination's rows, so its own stride is kept: a
    // destination wrapping exactly its width of caller memory has no aligned row padding.
    SDK::CBuffer2D level;
    if (!level.Attach(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                      static_cast<int32_t>(y1), destination.GetCellType(), destination.GetData(),
                      destination.GetHeapId(), destination.GetStride()))
        return false;
    const bool bOk = ReadInternal(nKey, &level, nComponent);
    level.InitEmpty();
    return bOk;
}

bool CResampler::ReadResampled(uint64_t nKey, Context& context, const SComponentRecord& record,
                               SDK::CBuffer2D& destination, uint16_t nComponent)
{
    const bool bBilinear = !context.m_bNearest;
    const detail::SViewMapping mapping = MappingOf(*context.m_pWindow, record, m_pView, bBilinear);
    detail::SLevelBlock block;
    if (!destination.GetData() || !detail::FindLevelBlock(mapping, destination, block))
        return false;
    if (block.nLeft < INT32_MIN || block.nRight > INT32_MAX || block.nTop < INT32_MIN || block.nBottom > INT32_MAX)
        return false;
    SDK::CBuffer2D levelBlock;
    if (!levelBlock.Alloc(static_cast<int32_t>(block.nLeft), static_cast<int32_t>(block.nTop),
                          static_cast<int32_t>(block.nRight), static_cast<int32_t>(block.nBottom),
                          destination.GetCellType(), 0))
        return false;
    uint32_t levelWidth = 0, levelHeight = 0;
    if (!m_pJPC || !m_pJPC->GetResolutionSize(static_cast<uint32_t>(block.nLevelsAbove), levelWidth, levelHeight)) {
        // Past the table's last entry the halvings go on as the table makes them, rounding up: a plain
        // quotient would make a 3-wide image 0 wide at factor 4 and show zeros.
        int64_t width = GetWidth(), height = GetHeight();
        for (int32_t n = 0; n < block.nLevelsAbove; ++n) {
            width = (width + 1) >> 1;
            height = (height + 1) >> 1;
        }
        levelWidth = static_cast<uint32_t>(width);
        levelHeight = static_cast<uint32_t>(height);
    }
    const int64_t left = std::max<int64_t>(block.nLeft, 0), top = std::max<int64_t>(block.nTop, 0);
    const int64_t right = std::min<int64_t>(block.nRight, levelWidth);
    const int64_t bottom = std::min<int64_t>(block.nBottom, levelHeight);
    if (right <= left || bottom <= top) {
        // Nothing of the level lies under the block: it shows zeros, never unread cells.
        levelBlock.Clear();
    } else {
        SDK::CBuffer2D region;
        if (!region.Attach(static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
                           static_cast<int32_t>(bottom), levelBlock.GetCellType(), levelBlock.CellAt(left, top),
                           levelBlock.GetHeapId(), levelBlock.GetStride()))
            return false;
        const bool bRead = ReadInternal(nKey, &region, nComponent);
        region.InitEmpty();
        if (!bRead)
            return false;
    }
    detail::MirrorOutsideLevel(levelBlock, levelWidth, levelHeight);
    const bool bOpacity = m_pView && m_pView->GetOpacityBandIndex() >= 0 &&
                          m_pView->GetOpacityBandIndex() == int32_t{nComponent};
    return detail::SampleRows(levelBlock, destination, block, bBilinear, bOpacity);
}

}  // namespace QRX::JPC
