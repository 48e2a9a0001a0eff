#include "vav/view/input_node.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "buffers/cell_kernels.h"
#include "buffers/cell_type.h"
#include "buffers/line_resampler.h"
#include "runtime/io_stream.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/qmf_region.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/view/input_node_lines.h"
#include "vav/view/line_kernels.h"
#include "view/view.h"

namespace QRX::VAV {

namespace {

using SDK::CBuffer2D;
using SDK::CellType;
using SDK::CRect2D;

// What the node needs to know of the view that owns the region; the defaults serve a region without
// a view.
struct SViewFacts {
    uint32_t nBitDepth = 8;
    int32_t nOpacityBand = -1;
    bool bOpacityListed = false;  // the view's band list names the opacity band
    uint64_t nOpacityMaximum = 255;
};

SViewFacts ReadViewFacts(const QmfRegion& region)
{
    SViewFacts facts;
    auto* pView = static_cast<CView*>(region.pReaderContext);
    if (!pView)
        return facts;
    facts.nBitDepth = pView->GetBitDepth();
    facts.nOpacityBand = pView->GetOpacityBandIndex();
    facts.nOpacityMaximum = pView->GetOpacityMaximum();
    const QRXViewWindowInfo& window = pView->WindowRecord();
    for (uint32_t n = 0; window.pBandList && n < window.nBands; ++n)
        facts.bOpacityListed = facts.bOpacityListed || int64_t{window.pBandList[n]} == facts.nOpacityBand;
    return facts;
}

// A start that is not a finite number at or above 0 would send the resamplers before the buffers;
// one beyond 2^30 cells would leave their fixed-point walk. Both are brought into range.
double SaneStart(const double* pStart)
{
    if (!pStart || !std::isfinite(*pStart) || *pStart < 0.0)
        return 0.0;
    return std::min(*pStart, 1073741824.0);
}

using CInputRecord = CInputNode::Context::CInputInfo;

int32_t StrideBytes(const CBuffer2D& buffer)
{
    return buffer.GetStride() * QRXCellSize(buffer.GetCellType());
}

// Forgets the record's rectangle, so that no later read takes its half-filled buffers for a source.
void DropRecord(CInputRecord& record)
{
    for (CBuffer2D& buffer : record.m_Buffers) {
        buffer.Free();
        static_cast<CRect2D&>(buffer) = CRect2D();
    }
}

// One column (or row) of a buffer copied onto another of the same buffer.
void CopyColumn(CBuffer2D& buffer, int64_t nFrom, int64_t nTo)
{
    (void)QRXCopyCellRectFlipped(1, static_cast<int32_t>(buffer.GetHeight()), buffer.CellAt(nTo, buffer.m_nY0),
                                 StrideBytes(buffer), buffer.CellAt(nFrom, buffer.m_nY0), StrideBytes(buffer),
                                 buffer.GetCellType(), false);
}

void CopyRow(CBuffer2D& buffer, int64_t nFrom, int64_t nTo)
{
    (void)QRXCopyCellRectFlipped(static_cast<int32_t>(buffer.GetWidth()), 1, buffer.CellAt(buffer.m_nX0, nTo),
                                 StrideBytes(buffer), buffer.CellAt(buffer.m_nX0, nFrom), StrideBytes(buffer),
                                 buffer.GetCellType(), true);
}

// The cells the resamplers read beyond the level's data repeat its nearest cells: column 0 at -1, row
// 0 at -1, then the last data column and row (WL - 1, HL - 1) just after the data. The order gives
// each corner the nearest data cell.
void RepeatMargins(CBuffer2D& buffer, int64_t nDataWidth, int64_t nDataHeight)
{
    const bool bHasColumn0 = buffer.m_nX0 < 0 && buffer.m_nX1 > 0 && nDataWidth > 0;
    const bool bHasRow0 = buffer.m_nY0 < 0 && buffer.m_nY1 > 0 && nDataHeight > 0;
    if (bHasColumn0)
        CopyColumn(buffer, 0, -1);
    if (bHasRow0)
        CopyRow(buffer, 0, -1);
    if (nDataWidth < buffer.m_nX1 && nDataWidth - 1 >= buffer.m_nX0)
        CopyColumn(buffer, nDataWidth - 1, nDataWidth);
    if (nDataHeight < buffer.m_nY1 && nDataHeight - 1 >= buffer.m_nY0)
        CopyRow(buffer, nDataHeight - 1, nDataHeight);
}

using QRX::detail::CRoundingScope;

CInputRecord* RecordInUse(CInputNode::Context& context)
{
    if (context.m_nInput < 0 || static_cast<size_t>(context.m_nInput) >= context.m_Inputs.size())
        return nullptr;
    return context.m_Inputs[static_cast<size_t>(context.m_nInput)].get();
}

// Cells of the node's cell type over a rectangle that starts at or after output cell (0, 0).
bool IsUsableDestination(const CBuffer2D& destination, CellType eType)
{
    if (destination.GetCellType() != eType || destination.m_nX0 < 0 || destination.m_nY0 < 0 ||
        destination.GetWidth() < 0 || destination.GetHeight() < 0)
        return false;
    const bool bEmpty = destination.GetWidth() == 0 || destination.GetHeight() == 0;
    return bEmpty || (destination.GetData() && destination.GetStride() >= destination.GetWidth());
}

// Every band's buffer over the source rectangle, cleared, then filled by its component with the part
// the level holds. A component read that fails leaves zeros, which a streamed file fills in later
// reads. False, forgetting the record, when a buffer cannot be allocated.
bool ReadEveryBand(uint64_t nKey, CFile& file, CInputRecord& record, const detail::SInputGeometry& geometry,
                   CellType eType)
{
    const CRect2D& reading = geometry.reading;
    const bool bReading = reading.GetWidth() > 0 && reading.GetHeight() > 0;
    for (size_t i = 0; i < record.m_Buffers.size(); ++i) {
        CBuffer2D& buffer = record.m_Buffers[i];
        if (!buffer.Alloc(geometry.source, eType, 0)) {
            DropRecord(record);
            return false;
        }
        buffer.Clear();
        CFile::CComponent* pComponent = bReading ? file.GetComponent(static_cast<uint32_t>(i)) : nullptr;
        if (!pComponent)
            continue;
        CBuffer2D window;
        if (!window.Attach(reading, eType, buffer.CellAt(reading.m_nX0, reading.m_nY0), buffer.GetHeapId(),
                           buffer.GetStride()))
            continue;
        window.SetNodeFlag(true);
        try {
            (void)pComponent->Read(nKey, &window, 0);
        } catch (...) {
            // A read that throws (an incomplete low band) must not leave half-read buffers that later
            // lines would take for a source.
            DropRecord(record);
            throw;
        }
    }
    return true;
}

// After a read: the YUV conversion or the opacity threshold over what the level holds, then, for the
// resamplers, the margins.
void PrepareBands(CInputRecord& record, const detail::SInputGeometry& geometry, const QmfRegion& region,
                  const SViewFacts& view)
{
    std::vector<CBuffer2D>& buffers = record.m_Buffers;
    const CRect2D& reading = geometry.reading;
    const CellType eType = buffers.empty() ? SDK::CELL_INT16 : buffers[0].GetCellType();
    const auto BandAt = [&](CBuffer2D& buffer, const CRect2D& rect) {
        return detail::BandRect{buffer.CellAt(rect.m_nX0, rect.m_nY0), buffer.GetStride()};
    };
    if (reading.GetWidth() > 0 && reading.GetHeight() > 0) {
        const auto nWidth = static_cast<int32_t>(reading.GetWidth());
        const auto nHeight = static_cast<int32_t>(reading.GetHeight());
        if (region.pLevel->nColourSpace == 2 && buffers.size() >= 3) {
            const uint32_t nBands = buffers.size() == 4 ? 4 : 3;
            detail::BandRect bands[4];
            for (uint32_t n = 0; n < nBands; ++n)
                bands[n] = BandAt(buffers[n], reading);
            detail::ConvertYUVToRGB(bands, nBands, nWidth, nHeight, eType);
        } else if (view.bOpacityListed && view.nOpacityBand >= 0 &&
                   static_cast<size_t>(view.nOpacityBand) < buffers.size()) {
            CBuffer2D& opacity = buffers[static_cast<size_t>(view.nOpacityBand)];
            detail::ThresholdOpacity(BandAt(opacity, opacity), static_cast<int32_t>(opacity.GetWidth()),
                                     static_cast<int32_t>(opacity.GetHeight()), eType);
        }
    }
    if (!geometry.bResample)
        return;
    const QmfLevel& larger = *region.pLevel->pLarger;
    for (CBuffer2D& buffer : buffers)
        RepeatMargins(buffer, larger.nWidth, larger.nHeight);
}

}  // namespace

std::unique_ptr<SDK::CNode2D::Context> CInputNode::NewContext()
{
    return std::unique_ptr<SDK::CNode2D::Context>(new (std::nothrow) Context);
}

bool CInputNode::LinkView(uint64_t nKey, QmfRegion* pRegion, CFile* pFile, int32_t nPreviousLevel,
                          const double* pXStart, const double* pYStart, bool bNearest, int32_t nOpacityBand,
                          bool bDither)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext)
        return true;
    m_pFile = pFile;
    pContext->m_pRegion = pRegion;
    pContext->m_nPreviousLevel = nPreviousLevel;
    m_bNearest = bNearest;
    try {
        if (pContext->m_Inputs.empty())
            pContext->m_Inputs.push_back(std::make_unique<Context::CInputInfo>());
        const size_t nBands = pRegion && pRegion->nBands > 0 ? static_cast<size_t>(pRegion->nBands) : 0;
        for (const auto& pRecord : pContext->m_Inputs)
            pRecord->m_Buffers.resize(nBands);
    } catch (...) {
        // Without its records the context reads nothing: Read finds no buffer and answers false.
        pContext->m_Inputs.clear();
    }
    if (pFile && pRegion && pRegion->pLevel) {
        const uint32_t nResolution = uint32_t{pRegion->pLevel->nLevel} + 1;
        for (CFile::CComponent* pComponent : pFile->GetComponents())
            if (pComponent)
                (void)pComponent->LinkResolution(nKey, nResolution, bDither);
    }
    pContext->m_nOpacityBand = nOpacityBand;
    pContext->m_dXStart = SaneStart(pXStart);
    pContext->m_dYStart = SaneStart(pYStart);
    return true;
}

bool CInputNode::UnLinkView(uint64_t nKey, QmfRegion* pRegion)
{
    if (!pRegion)
        if (auto* pContext = static_cast<Context*>(GetContext(nKey, false)))
            pRegion = pContext->m_pRegion;
    if (m_pFile && pRegion && pRegion->pLevel) {
        const uint32_t nResolution = uint32_t{pRegion->pLevel->nLevel} + 1;
        for (uint32_t nBand = 0; nBand < m_pFile->GetComponentCount(); ++nBand)
            if (CFile::CComponent* pComponent = m_pFile->FindComponent(nBand))
                (void)pComponent->UnLinkResolution(nKey, nResolution, 0);
    }
    (void)SDK::CNode2D::UnLink(nKey, 0);
    return true;
}

namespace {

void ReleaseListedPrecincts(CFile::CResolution& resolution)
{
    std::map<uint32_t, uint32_t> ids;
    {
        CFile::CResolution::CPrecinctIDList& list = resolution.GetIDList();
        CMutexLock hold(&list);
        ids.swap(list.m_IDs);
        // A released precinct is decoded afresh, so it is no longer missing until that decode says so.
        for (const auto& [nID, nUnused] : ids) {
            (void)nUnused;
            resolution.GetMissing().erase(nID);
        }
    }
    CFile::CPrecinctList& precincts = resolution.GetPrecincts();
    for (const auto& [nID, nUnused] : ids) {
        (void)nUnused;
        (void)precincts.erase(CPacketId(nID));
    }
}

}  // namespace

bool CInputNode::ReleasePrecincts(uint64_t)
{
    if (!m_pFile || !m_pFile->GetStream() || !m_pFile->GetStream()->IsPacketStream())
        return true;
    for (uint32_t nBand = 0; nBand < m_pFile->GetComponentCount(); ++nBand) {
        CFile::CComponent* pComponent = m_pFile->FindComponent(nBand);
        if (!pComponent)
            continue;
        for (uint32_t n = pComponent->GetResolutionCount(); n-- > 0;)
            if (CFile::CResolution* pResolution = pComponent->FindResolution(n))
                ReleaseListedPrecincts(*pResolution);
    }
    return true;
}

bool CInputNode::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nBand)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext || !pContext->m_pRegion)
        return false;
    QmfRegion& region = *pContext->m_pRegion;
    CInputRecord* pRecord = RecordInUse(*pContext);
    if (!pDestination || !region.pLevel || !region.pLevel->pLarger || !m_pFile || !pRecord ||
        nBand >= pRecord->m_Buffers.size())
        return false;

    const SViewFacts view = ReadViewFacts(region);
    const bool b32 = view.nBitDepth == 16;
    const CellType eType = b32 ? SDK::CELL_INT32 : SDK::CELL_INT16;
    if (!IsUsableDestination(*pDestination, eType))
        return false;
    if (pDestination->GetWidth() == 0 || pDestination->GetHeight() == 0)
        return true;

    detail::SInputGeometry geometry;
    geometry.pRegion = &region;
    geometry.destination = *pDestination;
    geometry.dXStart = pContext->m_dXStart;
    geometry.dYStart = pContext->m_dYStart;
    geometry.bNearest = m_bNearest;
    geometry.b32 = b32;
    const bool bDownward = int32_t{nBand} == pContext->m_nOpacityBand;
    if (!detail::PlanInputRead(geometry, bDownward))
        return false;
    if (!geometry.bResample)
        region.dXStep = region.dYStep = 1.0;

    const CBuffer2D& kept = pRecord->m_Buffers[nBand];
    const int32_t nLevel = region.pLevel->nLevel;
    const bool bReuse =
        kept.GetData() && QRX::detail::ContainsRect(kept, geometry.source) &&
        (kept.SameRect(geometry.source) || pContext->m_nPreviousLevel == -1 || pContext->m_nPreviousLevel == nLevel);
    if (!bReuse) {
        if (!ReadEveryBand(nKey, *m_pFile, *pRecord, geometry, eType))
            return false;
        PrepareBands(*pRecord, geometry, region, view);
    }

    const bool bOpacity = view.nOpacityBand >= 0 && int32_t{nBand} == view.nOpacityBand;
    const bool bConverted = (region.pLevel->nColourSpace == 2 && nBand <= 4) || bOpacity;
    {
        std::optional<CRoundingScope> rounding;
        if (geometry.bResample)
            rounding.emplace(bDownward);
        detail::WriteInputLines(pRecord->m_Buffers[nBand], *pDestination, geometry, bConverted ? 0 : 3);
    }
    int64_t nMaximum = 255;
    if (b32)
        nMaximum = bOpacity ? static_cast<int64_t>(std::min<uint64_t>(view.nOpacityMaximum, INT32_MAX)) : 65535;
    (void)pDestination->Clamp(int64_t{0}, nMaximum);
    return true;
}

}  // namespace QRX::VAV
