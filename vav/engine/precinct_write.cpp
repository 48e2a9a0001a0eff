// The compressor's write road through a precinct: the input buffer that collects the finer level's
// contributions, and the contributions it waits for.

#include <algorithm>
#include <cstring>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/cell_overlap.h"
#include "vav/engine/indexed_data_file.h"
#include "vav/engine/precinct_input.h"
#include "vav/engine/resolution.h"
#include "vav/engine/sub_band.h"
#include "vav/engine/vav_component.h"

namespace QRX::VAV {

namespace {

constexpr uint32_t kLogError = 40000;
// Cells the 11-tap filter reaches past a precinct's input on each side (no stored edge lines).
constexpr int64_t kFilterMargin = 5;
constexpr uint32_t kContributions = 16;
constexpr uint32_t kAllContributions = 0xFFFF;

// Contributions that cannot exist at a level's edges (bit i: contribution index i).
constexpr uint32_t kLeftEdge = 0x5C00;
constexpr uint32_t kTopEdge = 0x3030;
constexpr uint32_t kRightEdge = 0xA300;
constexpr uint32_t kNarrowRightEdge = 0x00AA;  // the second finer column is past the edge too
constexpr uint32_t kBottomEdge = 0xC0C0;
constexpr uint32_t kShortBottomEdge = 0x0A0C;
// The contribution index of the finer precinct at row 2py - 1 + j, column 2px - 1 + i.
constexpr uint8_t kContributionIndex[4][4] = {{12, 4, 5, 13}, {10, 0, 1, 8}, {11, 2, 3, 9}, {14, 6, 7, 15}};
// Set when the input comes whole instead of in contributions.
constexpr uint32_t kForced = 0x10000;
// Per quadrant (NW, NE, SW, SE): the covered contribution and its three margin neighbours.
constexpr uint8_t kQuadrantContributions[4][4] = {{0, 4, 10, 12}, {1, 5, 8, 13}, {2, 6, 11, 14}, {3, 7, 9, 15}};

constexpr char16_t kAllocationFailed[] = u"CFile::CPrecinct::Write memory allocation FAILED";

// The part of a low band that a parked contribution carries: the whole band for the main one (0 to
// 3), else the strip at the side, or the corner, of the core that the receiver overlaps. That is the
// filter margin plus one cell: a one-cell last column (row) starts its input one cell earlier, and
// the mirror at the finer level's edge reaches that cell.
SDK::CRect2D ParkedStrip(const SDK::CRect2D& core, uint32_t nIndex)
{
    const int32_t m = int32_t(kFilterMargin) + 1;
    SDK::CRect2D strip = core;
    const bool bTop = nIndex == 6 || nIndex == 7 || nIndex == 15 || nIndex == 14;
    const bool bBottom = nIndex == 4 || nIndex == 5 || nIndex == 13 || nIndex == 12;
    const bool bLeft = nIndex == 8 || nIndex == 9 || nIndex == 15 || nIndex == 13;
    const bool bRight = nIndex == 10 || nIndex == 11 || nIndex == 14 || nIndex == 12;
    if (bTop)
        strip.m_nY1 = std::min(core.m_nY1, core.m_nY0 + m);
    if (bBottom)
        strip.m_nY0 = std::max(core.m_nY0, core.m_nY1 - m);
    if (bLeft)
        strip.m_nX1 = std::min(core.m_nX1, core.m_nX0 + m);
    if (bRight)
        strip.m_nX0 = std::max(core.m_nX0, core.m_nX1 - m);
    return strip;
}

void ReportAllocationFailure(CFile::IWriterContext* pContext)
{
    QRXLog(QRXLogCategoryCodec, kLogError, kAllocationFailed);
    if (pContext != nullptr)
        (void)pContext->ReportError(
            CError(QRX_ERROR_FILE_NO_MEMORY, "CFile::CPrecinct::Write", CWideText(kAllocationFailed)),
            CWideText(kAllocationFailed));
}

}  // namespace

CFile::CPrecinct::CInputBuffer::CInputBuffer(IWriterContext& context, const IWriterContext::InputCells& cells,
                                             const SDK::CRect2D& rect)
    : m_Context(context), m_Cells(cells)
{
    const CFixedSizeMemoryPool* pPool = context.GetMemoryPool();
    (void)Attach(rect, SDK::CELL_IEEE4, cells.pCells, 0, pPool != nullptr ? int32_t(pPool->GetRowStride()) : 0);
}

CFile::CPrecinct::CInputBuffer::~CInputBuffer()
{
    InitEmpty();
    m_Context.ReleaseInputCells(m_Cells);
}

namespace {
bool IsInUpdateRange(const QmfLevel& level, int64_t nColumn, int64_t nRow)
{
    return nColumn >= level.update_x0 && nColumn <= level.update_x1 && nRow >= level.update_y0 &&
           nRow <= level.update_y1;
}
}  // namespace

void CFile::CPrecinct::ComputeExpectedContributions(CResolution* pResolution)
{
    if (m_bUpdate == 0) {
        m_nExpected = kAllContributions;
        return;
    }
    // A region update: only the finer precincts that the update recompresses send their low bands;
    // the rest of the input is preloaded from the file. The largest coded level is fed whole.
    const QmfLevel* pLevel = pResolution != nullptr ? pResolution->GetLevel() : nullptr;
    const QmfLevel* pFiner = pLevel != nullptr ? pLevel->pLarger : nullptr;
    if (pFiner == nullptr || pFiner->pLarger == nullptr)
        return;
    uint32_t nExpected = 0;
    for (int32_t j = 0; j < 4; ++j) {
        for (int32_t i = 0; i < 4; ++i) {
            if (IsInUpdateRange(*pFiner, 2 * int64_t{m_nColumn} - 1 + i, 2 * int64_t{m_nRow} - 1 + j))
                nExpected |= 1u << kContributionIndex[j][i];
        }
    }
    m_nExpected = nExpected | EdgePresets(*pLevel);
}

uint32_t CFile::CPrecinct::EdgePresets(const QmfLevel& level) const
{
    uint32_t nBits = 0;
    if (m_nX0 == 0)
        nBits |= kLeftEdge;
    if (m_nY0 == 0)
        nBits |= kTopEdge;
    if (int64_t{m_nX1} == int64_t{level.nWidth}) {
        nBits |= kRightEdge;
        if (level.nBlockWidth / 2 >= m_nX1 - m_nX0)
            nBits |= kNarrowRightEdge;
    }
    if (int64_t{m_nY1} == int64_t{level.nHeight}) {
        nBits |= kBottomEdge;
        if (level.nBlockHeight / 2 >= m_nY1 - m_nY0)
            nBits |= kShortBottomEdge;
    }
    return nBits;
}

bool ReadExistingLowBand(CFile::CComponent& component, const QmfLevel& finer, SDK::CBuffer2D& target)
{
    CFile::CResolution* pFinerResolution = nullptr;
    for (uint32_t r = 0; r < component.GetResolutionCount() && pFinerResolution == nullptr; ++r) {
        CFile::CResolution* pCandidate = component.GetResolution(r);
        if (pCandidate != nullptr && pCandidate->GetLevel() == &finer)
            pFinerResolution = pCandidate;
    }
    if (pFinerResolution == nullptr || finer.nBlockWidth == 0 || finer.nBlockHeight == 0 || !target.Fill(0.0f))
        return false;
    const int64_t x0 = std::max<int64_t>(target.m_nX0, 0), y0 = std::max<int64_t>(target.m_nY0, 0);
    const int64_t x1 = std::min<int64_t>(target.m_nX1, finer.nWidth);
    const int64_t y1 = std::min<int64_t>(target.m_nY1, finer.nHeight);
    const auto nBand = uint16_t(component.GetBand());
    try {
        for (int64_t row = y0 / finer.nBlockHeight; row * finer.nBlockHeight < y1; ++row) {
            for (int64_t column = x0 / finer.nBlockWidth; column * finer.nBlockWidth < x1; ++column) {
                CFile::CPrecinctListWriteAccessor accessor;
                if (!pFinerResolution->GetTile(accessor, uint32_t(row * finer.nBlocksAcross + column), false, nBand) ||
                    !accessor.value().Read(0, &target, nBand))
                    return false;
            }
        }
    } catch (const CError& error) {
        QRXLog(QRXLogCategoryCodec, kLogError, u"CFile::CPrecinct::Write preload FAILED: %ls", error.GetMessage().c_str());
        return false;
    }
    // The reader's low bands carry three fraction bits.
    return target.Multiply(0.125f);
}

bool CFile::CPrecinct::PreloadExistingInput()
{
    // The finer level's low bands as the file holds them now; the recompressed contributions then
    // overwrite their parts. Finer precincts come only from the main lists (the reader's road), never
    // from the update's own lists, so this hold of an update precinct closes no cycle.
    CComponent* pComponent = GetComponent();
    const QmfLevel* pFiner = m_pResolution->GetLevel()->pLarger;
    if (pComponent == nullptr || pFiner == nullptr || !ReadExistingLowBand(*pComponent, *pFiner, *m_pInput))
        return false;
    m_bInputLoaded = 1;
    return true;
}

void CFile::CPrecinct::ReleaseInput()
{
    QRXMemFree(m_pContributionFlags);
    m_pContributionFlags = nullptr;
    delete m_pInput;
    m_pInput = nullptr;
}

bool CFile::CPrecinct::Write(IWriterContext* pContext)
{
    ReleaseInput();
    m_bAnyNonZero = 0;
    const QmfLevel* pLevel = m_pResolution != nullptr ? m_pResolution->GetLevel() : nullptr;
    IWriterContext::InputCells cells;
    m_pContributionFlags = static_cast<uint8_t*>(QRXMemAlloc(kContributions, true));
    if (m_pContributionFlags != nullptr && pContext != nullptr && pLevel != nullptr)
        cells = pContext->AcquireInputCells();
    if (cells.pCells == nullptr) {
        ReportAllocationFailure(pContext);
        return false;
    }
    // The input covers the finer level's cells under the precinct plus the filter's margins.
    const SDK::CRect2D nominal(ClampToInt32(2 * int64_t{m_nX0} - kFilterMargin), ClampToInt32(2 * int64_t{m_nY0} - kFilterMargin),
                               ClampToInt32(2 * int64_t{m_nX1} + kFilterMargin), ClampToInt32(2 * int64_t{m_nY1} + kFilterMargin));
    // A one-cell last column (row) over a finer level of odd width (height) starts one cell earlier.
    const QmfLevel* pFiner = pLevel->pLarger;
    const bool bExtraColumn = uint64_t(m_nColumn) + 1 == pLevel->nBlocksAcross && m_nX1 - m_nX0 == 1 &&
                              pFiner != nullptr && int64_t{pFiner->nWidth} != 2 * int64_t{m_nX1};
    const bool bExtraRow = uint64_t(m_nRow) + 1 == pLevel->nBlocksDown && m_nY1 - m_nY0 == 1 && pFiner != nullptr &&
                           int64_t{pFiner->nHeight} != 2 * int64_t{m_nY1};
    SDK::CRect2D rect = nominal;
    rect.m_nX0 -= bExtraColumn ? 1 : 0;
    rect.m_nY0 -= bExtraRow ? 1 : 0;
    m_pInput = new CInputBuffer(*pContext, cells, rect);
    if (bExtraColumn || bExtraRow) {
        m_pInput->m_bNominalRect = true;
        m_pInput->m_NominalRect = nominal;
    }
    m_nReceived |= EdgePresets(*pLevel);
    return true;
}

bool CFile::CPrecinct::Write(const SDK::CBuffer2D* pSource, uint32_t nIndex, uint8_t nFlag, uint8_t& bDone,
                             IWriterContext* pContext)
{
    const QmfLevel* pLevel = m_pResolution != nullptr ? m_pResolution->GetLevel() : nullptr;
    // A region update leaves the precincts outside its range as the file has them.
    if (m_bUpdate != 0 && pLevel != nullptr && !IsInUpdateRange(*pLevel, m_nColumn, m_nRow))
        return true;
    bDone = 0;
    if (nIndex >= kContributions)
        return false;
    if (m_pInput == nullptr && !Write(pContext))
        return false;
    if (m_bUpdate != 0 && m_nExpected != kAllContributions && m_bInputLoaded == 0 && !PreloadExistingInput()) {
        static const char16_t kFailed[] = u"Unable to read the existing precincts of a region update";
        if (pContext != nullptr)
            (void)pContext->ReportError(CError(QRX_ERROR_VAV, "CFile::CPrecinct::Write", CWideText(kFailed)),
                                        CWideText(kFailed));
        return false;
    }
    m_pContributionFlags[nIndex] = nFlag;
    m_bAnyNonZero |= nFlag;
    m_nReceived |= 1u << nIndex;
    if (m_pInput->GetData() == nullptr) {
        ReportAllocationFailure(pContext);
        return false;
    }
    return CompressIfComplete(pSource, bDone, pContext);
}

bool CFile::CPrecinct::WriteWhole(const SDK::CBuffer2D* pSource, uint32_t nQuadrants, uint8_t& bDone,
                                  IWriterContext* pContext)
{
    m_nReceived = kForced;
    if (!Write(pContext))
        return false;
    bDone = 0;
    m_bAnyNonZero = 0;
    for (uint32_t q = 0; q < 4; ++q) {
        if ((nQuadrants & (1u << q)) == 0)
            continue;
        for (uint8_t nIndex : kQuadrantContributions[q])
            m_pContributionFlags[nIndex] = 1;
        m_bAnyNonZero = 1;
    }
    return CompressIfComplete(pSource, bDone, pContext);
}

bool CFile::CPrecinct::CompressIfComplete(const SDK::CBuffer2D* pSource, uint8_t& bDone, IWriterContext* pContext)
{
    const bool bForced = (m_nReceived & kForced) != 0;
    // A forced input without non-zero quadrants is empty: nothing of the source is needed.
    if (pSource != nullptr && (!bForced || m_bAnyNonZero != 0) && pSource->GetData() != nullptr) {
        const SDK::CellType eType = pSource->GetCellType();
        if (!CopyOverlap(*m_pInput, *pSource, eType, pSource->CellAt(pSource->m_nX0, pSource->m_nY0),
                         int64_t{pSource->GetStride()} * QRXCellSize(eType)))
            return false;
    }
    if (!bForced && (m_nReceived & m_nExpected) != m_nExpected)
        return true;
    bDone = 1;
    return CompressInput(pContext);
}

bool CFile::CPrecinct::CompressInput(IWriterContext* pContext)
{
    if (m_bAnyNonZero == 0)
        return CompressEmptyInput(pContext);
    MirrorInputEdges();
    if (pContext == nullptr || !WriteSubBandsChosen(*m_pInput)) {
        static const char16_t kFailed[] = u"WriteSubBands FAILED";
        if (pContext != nullptr)
            (void)pContext->ReportError(
                CError(QRX_ERROR_COMPRESSION, "CFile::CPrecinct::CompressIfComplete", CWideText(kFailed)),
                CWideText(kFailed));
        FinishInput();
        return false;
    }
    HandOverSubBands(*pContext);
    bool bPushed = true;
    if (!IsLevelZero()) {
        SDK::CBuffer2D lowBand;
        bPushed = lowBand.Attach(SDK::CRect2D(m_nX0, m_nY0, m_nX1, m_nY1), m_SubBand0.GetCellType(),
                                 m_SubBand0.CellAt(m_nX0, m_nY0), 0, m_SubBand0.GetStride()) &&
                  PushLLUp(lowBand, pContext);
    }
    FinishInput();
    return bPushed;
}

bool CFile::CPrecinct::CompressEmptyInput(IWriterContext* pContext)
{
    const CComponent* pComponent = GetComponent();
    const uint16_t nBand = pComponent != nullptr ? uint16_t(pComponent->GetBand()) : 0;
    if (pContext != nullptr)
        pContext->AddEmptyPrecinct(&m_nID, nBand);
    FinishInput();
    if (IsLevelZero())
        return true;
    // The band's background line (stride 0) stands for the whole low band; zeros when the file has
    // none, as a file without background values would fill it.
    const SDK::CRect2D core(m_nX0, m_nY0, m_nX1, m_nY1);
    CFile* pFile = GetFile();
    SDK::CBuffer2D lowBand;
    const SDK::CBuffer2D* pLine = pFile != nullptr && nBand < pFile->BackgroundBuffers().size()
                                      ? &pFile->BackgroundBuffers()[nBand][0]
                                      : nullptr;
    if (pLine != nullptr && pLine->GetData() != nullptr && pLine->GetCellType() == SDK::CELL_IEEE4 &&
        pLine->GetWidth() >= core.GetWidth()) {
        if (!lowBand.Attach(core, SDK::CELL_IEEE4, pLine->GetData(), 0, 0))
            return false;
    } else if (!lowBand.Alloc(core, SDK::CELL_IEEE4, 0) || !lowBand.Fill(0.0f)) {
        return false;
    }
    return PushLLUp(lowBand, pContext);
}

void CFile::CPrecinct::HandOverSubBands(IWriterContext& context)
{
    const CComponent* pComponent = GetComponent();
    IWriterContext::PackedPrecinct part;
    part.nBand = pComponent != nullptr ? uint16_t(pComponent->GetBand()) : 0;
    part.bOpacity = pComponent != nullptr && pComponent->IsOpacity() ? 1 : 0;
    part.nLevel = uint8_t(m_pResolution->GetLevel()->nLevel);
    part.nPrecinctId = m_nID;
    // The record's order is LL, LH, HL, HH: this precinct's sub-bands 0, 2, 1 and 3.
    const CSubBand* subBands[4] = {IsLevelZero() ? &m_SubBand0 : nullptr, &m_SubBand2, &m_SubBand1, &m_SubBand3};
    for (int i = 0; i < 4; ++i) {
        if (subBands[i] != nullptr)
            part.pStreams[i] = PackSubBand(*subBands[i], part.nLengths[i]);
    }
    context.AddBlockPart(part);
}

bool CFile::CPrecinct::PushLLUp(const SDK::CBuffer2D& lowBand, IWriterContext* pContext)
{
    const QmfLevel* pLevel = m_pResolution != nullptr ? m_pResolution->GetLevel() : nullptr;
    const QmfLevel* pCoarserLevel = pLevel != nullptr ? pLevel->pSmaller : nullptr;
    CComponent* pComponent = GetComponent();
    if (IsLevelZero() || pCoarserLevel == nullptr)
        return true;
    CResolution* pCoarser = nullptr;
    for (uint32_t r = 0; pComponent != nullptr && r < pComponent->GetResolutionCount() && pCoarser == nullptr; ++r) {
        CResolution* pResolution = pComponent->GetResolution(r);
        if (pResolution != nullptr && pResolution->GetLevel() == pCoarserLevel)
            pCoarser = pResolution;
    }
    if (pCoarser == nullptr || pCoarserLevel->nBlocksAcross == 0)
        return false;
    const uint32_t nAcross = uint32_t(pCoarserLevel->nBlocksAcross), nDown = uint32_t(pCoarserLevel->nBlocksDown);
    const uint32_t q = uint32_t(m_nColumn % 2) + 2 * uint32_t(m_nRow % 2);
    const uint32_t c = nAcross * uint32_t(m_nRow / 2) + uint32_t(m_nColumn / 2);
    const uint32_t pc = c % nAcross, pr = c / nAcross;
    uint8_t d[4] = {};
    for (int k = 0; k < 4 && m_pContributionFlags != nullptr; ++k)
        d[k] = m_pContributionFlags[k];
    // A level whose low bands do not fit in memory parks each contribution in the piece file of its
    // index, as the record of its target and band; the next level's jobs read them back.
    SDK::CIndexedDataFile* pParked = pLevel->ll_out;
    const uint64_t nBandOffset = uint64_t{pCoarserLevel->nBlocksAcross} * pCoarserLevel->nBlocksDown *
                                 (pComponent != nullptr ? pComponent->GetBand() : 0);
    auto park = [&](uint32_t nTarget, uint32_t nIndex, uint8_t nFlag, const char16_t* pszFailed) {
        const SDK::CRect2D strip = ParkedStrip(lowBand, nIndex);
        SDK::CBuffer2D piece;
        if (!piece.Attach(strip, lowBand.GetCellType(), lowBand.CellAt(strip.m_nX0, strip.m_nY0), 0,
                          lowBand.GetStride()) ||
            !pParked[nIndex].WriteBlock(nTarget + nBandOffset, piece, nFlag == 0)) {
            QRXLog(QRXLogCategoryCodec, 30000, pszFailed);
            return false;
        }
        return true;
    };
    // Gives the low band to one coarser precinct, which takes its overlap; a precinct that
    // completes compresses inside the call and is then erased from its list.
    auto send = [&](uint32_t nTarget, uint32_t nIndex, uint8_t nFlag, const char16_t* pszFailed) {
        if (pParked != nullptr)
            return park(nTarget, nIndex, nFlag, pszFailed);
        // An update makes no precinct that it leaves as the file has it.
        const bool bUpdate = m_bUpdate != 0;
        if (bUpdate && !IsInUpdateRange(*pCoarserLevel, nTarget % nAcross, nTarget / nAcross))
            return true;
        uint8_t bDone = 0;
        CPrecinctListWriteAccessor accessor;
        if (!pCoarser->GetTile(accessor, nTarget, bUpdate, uint16_t(pComponent->GetBand())) ||
            !accessor.value().Write(&lowBand, nIndex, nFlag, bDone, pContext)) {
            QRXLog(QRXLogCategoryCodec, 30000, pszFailed);
            return false;
        }
        accessor.release();
        if (bDone != 0)
            (void)pCoarser->GetPrecincts(bUpdate).erase(CPacketId(uint32_t(pCoarserLevel->nFirstBlock) + nTarget));
        return true;
    };
    if (!send(c, q, m_bAnyNonZero,
              pParked != nullptr ? u"CFile::CPrecinct::PushLLUp Write temp LL FAILED" : u"CFile::CPrecinct::PushLLUp Write FAILED"))
        return false;
    struct SMargin {
        bool bExists;
        uint32_t nTarget, nIndex;
        uint8_t nFlag;
        const char16_t* pszFailed;
    };
    const bool bUp = pr > 0, bDown = pr + 1 < nDown, bLeft = pc > 0, bRight = pc + 1 < nAcross;
    const SMargin margins[4][3] = {
        {{bUp, c - nAcross, 6, uint8_t(d[0] | d[1]), u"CFile::CPrecinct::PushLLUp NorthWest OverlapSouth_Left Write FAILED"},
         {bLeft, c - 1, 8, uint8_t(d[0] | d[2]), u"CFile::CPrecinct::PushLLUp NorthWest OverlapEast_Top Write FAILED"},
         {bUp && bLeft, c - nAcross - 1, 15, d[0], u"CFile::CPrecinct::PushLLUp NorthWest OverlapSouthEast Write FAILED"}},
        {{bUp, c - nAcross, 7, uint8_t(d[0] | d[1]), u"CFile::CPrecinct::PushLLUp NorthEast OverlapSouth_Right Write FAILED"},
         {bRight, c + 1, 10, uint8_t(d[1] | d[3]), u"CFile::CPrecinct::PushLLUp NorthEast OverlapWest_Top Write FAILED"},
         {bUp && bRight, c - nAcross + 1, 14, d[1], u"CFile::CPrecinct::PushLLUp NorthEast OverlapSouthWest Write FAILED"}},
        {{bDown, c + nAcross, 4, uint8_t(d[2] | d[3]), u"CFile::CPrecinct::PushLLUp SouthWest OverlapNorth_Left Write FAILED"},
         {bLeft, c - 1, 9, uint8_t(d[0] | d[2]), u"CFile::CPrecinct::PushLLUp SouthWest OverlapEast_Bottom Write FAILED"},
         {bDown && bLeft, c + nAcross - 1, 13, d[2], u"CFile::CPrecinct::PushLLUp SouthWest OverlapNorthEast Write FAILED"}},
        {{bDown, c + nAcross, 5, uint8_t(d[2] | d[3]), u"CFile::CPrecinct::PushLLUp SouthEast OverlapNorth_Right Write FAILED"},
         {bRight, c + 1, 11, uint8_t(d[1] | d[3]), u"CFile::CPrecinct::PushLLUp SouthEast OverlapWest_Bottom Write FAILED"},
         {bDown && bRight, c + nAcross + 1, 12, d[3], u"CFile::CPrecinct::PushLLUp SouthEast OverlapNorthWest Write FAILED"}},
    };
    for (const SMargin& margin : margins[q]) {
        if (margin.bExists && !send(margin.nTarget, margin.nIndex, margin.nFlag, margin.pszFailed))
            return false;
    }
    return true;
}

void CFile::CPrecinct::FinishInput()
{
    // The sub-bands live in the input's cells; none may outlive them.
    for (CSubBand* pSubBand : {&m_SubBand0, &m_SubBand1, &m_SubBand2, &m_SubBand3}) {
        if (!pSubBand->OwnsCells())
            pSubBand->InitEmpty();
    }
    delete m_pInput;
    m_pInput = nullptr;
    const CComponent* pComponent = GetComponent();
    if (IsLevelZero() && m_nID == 0 && pComponent != nullptr && pComponent->GetBand() == 0)
        QRXLog(QRXLogCategoryCodec, 20000, u"Starting deleting bottom level, writing memory should not be increased");
}

}  // namespace QRX::VAV
