// Edge assembly of a precinct's sub-band: its borders from the neighbours' same sub-band, mirrored
// from its own core where no neighbour supplies them.

#include <algorithm>

#include "buffers/cell_kernels.h"
#include "buffers/convert_cells.h"
#include "vav/engine/precinct.h"
#include "vav/engine/resolution.h"
#include "vav/engine/sub_band.h"
#include "vav/engine/vav_component.h"

namespace QRX::VAV {

namespace {

bool HasCells(const SDK::CBuffer2D& buffer)
{
    return buffer.GetData() != nullptr && !buffer.IsUnset();
}

bool IsEmpty(const SDK::CRect2D& rect)
{
    return rect.m_nX1 <= rect.m_nX0 || rect.m_nY1 <= rect.m_nY0;
}

// Directions 0 to 7: up-left, up, up-right, left, right, down-left, down, down-right.
constexpr int kColumnSide[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int kRowSide[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

}  // namespace

CFile::CResolution* CFile::CSubBand::GetResolution() const
{
    return m_pPrecinct ? m_pPrecinct->GetResolution() : nullptr;
}

CFile::CComponent* CFile::CSubBand::GetComponent() const
{
    return m_pPrecinct ? m_pPrecinct->GetComponent() : nullptr;
}

CFile* CFile::CSubBand::GetFile() const
{
    return m_pPrecinct ? m_pPrecinct->GetFile() : nullptr;
}

void CFile::CSubBand::AssembleEdges(CPrecinct& precinct, CPrecinctListReadAccessor* pNeighbours)
{
    if (m_bEdgesAssembled)
        return;
    CResolution* pResolution = GetResolution();
    if (!pResolution)
        pResolution = precinct.GetResolution();
    // Filling takes the level's fill mutex before the exclusive hold, so that two threads never
    // wait for each other's sub-bands of one level.
    Unlock();
    CMutexLock fill(pResolution ? &pResolution->GetFillMutex() : nullptr);
    LockShared();
    (void)Upgrade();
    if (m_bEdgesAssembled) {
        Downgrade();
        return;
    }
    if (m_bZero) {
        // The shared zero cells are never written.
        m_bEdgesAssembled = true;
        Downgrade();
        return;
    }
    const SDK::CRect2D core(precinct.m_nX0, precinct.m_nY0, precinct.m_nX1, precinct.m_nY1);
    // The borders are written too, so the cells must hold them (a low band made without a block of
    // its own holds only its core, rounded up to even).
    const SDK::CRect2D widened = WidenedRect(core);
    SDK::CRect2D inside;
    widened.Intersect(inside, *this);
    if (!HasCells(*this) || IsEmpty(core) || !inside.SameRect(widened)) {
        // Nothing to assemble into: the sub-band stays as it is, provisionally.
        m_bIncomplete = true;
        Downgrade();
        return;
    }
    bool bSupplied[8] = {};
    for (uint32_t k = 0; k < 8; ++k)
        bSupplied[k] = pNeighbours && CopyFromNeighbour(precinct, k, pNeighbours);
    MirrorBorders(core, bSupplied);
    m_bEdgesAssembled = true;
    Downgrade();
}

void CFile::CSubBand::MirrorBorders(const SDK::CRect2D& core, const bool (&bSupplied)[8])
{
    const SDK::CellType eType = GetCellType();
    const int32_t nStrideBytes = GetStride() * QRXCellSize(eType);
    const int32_t x0 = core.m_nX0, y0 = core.m_nY0, x1 = core.m_nX1, y1 = core.m_nY1;
    const int32_t L = m_nBorderLeft, R = m_nBorderRight, T = m_nBorderTop, B = m_nBorderBottom;
    const auto nCoreWidth = static_cast<int32_t>(core.GetWidth());
    auto flipRows = [&](int32_t x, int32_t nWidth, int32_t yDestination, int32_t ySource, int32_t nHeight) {
        (void)QRXCopyCellRectFlipped(nWidth, nHeight, CellAt(x, yDestination), nStrideBytes,
                                     CellAt(x, ySource), nStrideBytes, eType, true);
    };
    const bool bAbove = bSupplied[1];
    const bool bBelow = bSupplied[6];
    if (!bAbove && T > 0)
        flipRows(x0, nCoreWidth, y0 - T, y0, T);
    if (!bBelow && B > 0)
        flipRows(x0, nCoreWidth, y1, y1 - B, B);
    const int32_t nAllRows = (y1 + B) - (y0 - T);
    // One side: the columns mirrored over the whole height, or, when the side neighbour supplied
    // them, its corners mirrored from its own rows where the neighbour above or below did not.
    auto side = [&](bool bSide, int32_t xBorder, int32_t xSource, int32_t nWidth) {
        if (nWidth <= 0)
            return;
        if (!bSide) {
            (void)QRXCopyCellRectFlipped(nWidth, nAllRows, CellAt(xBorder, y0 - T), nStrideBytes,
                                         CellAt(xSource, y0 - T), nStrideBytes, eType, false);
            return;
        }
        if (!bAbove && T > 0)
            flipRows(xBorder, nWidth, y0 - T, y0, T);
        if (!bBelow && B > 0)
            flipRows(xBorder, nWidth, y1, y1 - B, B);
    };
    side(bSupplied[3], x0 - L, x0, L);
    side(bSupplied[4], x1, x1 - R, R);
}

bool CFile::CSubBand::CopyFromNeighbour(CPrecinct& precinct, uint32_t k, CPrecinctListReadAccessor* pNeighbours)
{
    if (k >= 8 || !pNeighbours || pNeighbours[k].empty())
        return false;
    const int32_t L = m_nBorderLeft, R = m_nBorderRight, T = m_nBorderTop, B = m_nBorderBottom;
    const int nSideX = kColumnSide[k];
    const int nSideY = kRowSide[k];
    if ((nSideX < 0 && L == 0) || (nSideX > 0 && R == 0) || (nSideY < 0 && T == 0) || (nSideY > 0 && B == 0))
        return false;
    const int32_t x0 = precinct.m_nX0, y0 = precinct.m_nY0, x1 = precinct.m_nX1, y1 = precinct.m_nY1;
    const SDK::CRect2D region(nSideX < 0 ? x0 - L : (nSideX > 0 ? x1 : x0), nSideY < 0 ? y0 - T : (nSideY > 0 ? y1 : y0),
                              nSideX < 0 ? x0 : (nSideX > 0 ? x1 + R : x1), nSideY < 0 ? y0 : (nSideY > 0 ? y1 + B : y1));
    auto& neighbour = const_cast<CPrecinct&>(static_cast<const CPrecinct&>(pNeighbours[k].value()));
    CSubBand* pOther = neighbour.GetSubBand(m_nBand);
    bool bResult = false;
    if (pOther->m_bIncomplete)
        m_bIncomplete = true;
    if (pOther->m_bZero || !HasCells(*pOther)) {
        // A neighbour without cells (its block could not be had) stands in as a zero one.
        if (!HasCells(*pOther))
            m_bIncomplete = true;
        bResult = Clear(region);
    } else {
        SDK::CRect2D mine;
        region.Intersect(mine, *this);
        SDK::CRect2D both;
        mine.Intersect(both, *pOther);
        if (IsEmpty(both)) {
            bResult = true;
        } else if (pOther->GetCellType() == GetCellType()) {
            const int32_t nCellBytes = QRXCellSize(GetCellType());
            bResult = QRXCopyCellRect(static_cast<int32_t>(both.GetWidth()), static_cast<int32_t>(both.GetHeight()),
                                      CellAt(both.m_nX0, both.m_nY0), GetStride() * nCellBytes,
                                      pOther->CellAt(both.m_nX0, both.m_nY0), pOther->GetStride() * nCellBytes,
                                      GetCellType());
        } else {
            for (int32_t y = both.m_nY0; y < both.m_nY1; ++y) {
                (void)QRXConvertCells(CellAt(both.m_nX0, y), GetCellType(), 1, pOther->CellAt(both.m_nX0, y),
                                      pOther->GetCellType(), 1, static_cast<uint32_t>(both.GetWidth()), false, 2);
            }
            bResult = true;
        }
    }
    pOther->Unlock();
    return bResult;
}

}  // namespace QRX::VAV
