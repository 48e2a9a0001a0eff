// The compression side of the resolution: the forward 5/3 transform of a level's lines, band strips
// one code block high coded as they fill, and packets written per precinct row into the level's
// temporary stream; then, at the final assembly, packet lengths into PLT segments and the packets
// copied out in the order the writer asks for.

#include "jpc/pipeline/resolution_write.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/plt_marker.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "jpc/pipeline/wavelet_forward.h"
#include "runtime/log.h"

namespace QRX::JPC {

namespace detail {

namespace {

// The writer's buffers live in the buffer cache's account, as the VAV precinct road's do.
constexpr int32_t kBandHeapClass = 2;

// The buffer is charged to the cache memory counter before it is allocated, and a success with no
// cells counts as failure.
bool AllocCached(SDK::CBuffer2D& buffer, const SDK::CRect2D& rect, SDK::CellType eCellType)
{
    buffer.SetChargeCounter(SDK::CBuffer2D::GetCacheMemoryCounter());
    return buffer.Alloc(rect, eCellType, kBandHeapClass) && buffer.GetData() != nullptr;
}

// 0: no override.
std::atomic<uint32_t> g_nPLTSegmentLimit{0};

}  // namespace

// Without an override a segment may grow to 0xFFFF bytes, the most its 16-bit length field can
// hold.
uint32_t PLTSegmentLimit()
{
    const uint32_t nLimit = g_nPLTSegmentLimit.load(std::memory_order_relaxed);
    return nLimit != 0 ? nLimit : 0xFFFF;
}

// The limit is process-wide. Example: 3 becomes 8 and 100000 becomes 0xFFFF; the destructor resets
// it to no override, not to an earlier limit.
CScopedPLTSegmentLimit::CScopedPLTSegmentLimit(uint32_t nLimit)
{
    // A segment holds its Zplt byte and at least one five-byte length.
    g_nPLTSegmentLimit.store(std::clamp<uint32_t>(nLimit, 8, 0xFFFF), std::memory_order_relaxed);
}

CScopedPLTSegmentLimit::~CScopedPLTSegmentLimit()
{
    g_nPLTSegmentLimit.store(0, std::memory_order_relaxed);
}

// INT32_MIN marks every slot as holding no row. The block has kInputRows + kScratchRows rows of
// nCells cells each, starting at nX0.
bool CAnalysisRows::Alloc(int32_t nX0, uint32_t nCells, SDK::CellType eCellType)
{
    std::fill(std::begin(m_nHeld), std::end(m_nHeld), INT32_MIN);
    return AllocCached(m_Rows, SDK::CRect2D(nX0, 0, static_cast<int32_t>(nX0 + int64_t{nCells}), kInputRows + kScratchRows),
                       eCellType);
}

// Rows share slots, so a newer row taking the same slot makes an older one unfindable, and FindRow
// then returns null.
void* CAnalysisRows::FindRow(int32_t nY) const
{
    return m_nHeld[Slot(nY)] == nY ? m_Rows.CellAt(m_Rows.m_nX0, Slot(nY)) : nullptr;
}

// Claims the slot for row nY, whichever row was there before.
void* CAnalysisRows::TakeRow(int32_t nY)
{
    m_nHeld[Slot(nY)] = nY;
    return m_Rows.CellAt(m_Rows.m_nX0, Slot(nY));
}

}  // namespace detail

namespace {

constexpr uint32_t kLogFailure = 40000;

// The forward transform and the band strips handle 16- and 32-bit integers only.
bool IsWritableCellType(SDK::CellType eCellType)
{
    return eCellType == SDK::CELL_INT16 || eCellType == SDK::CELL_INT32;
}

// Strip rows are counted from band row 0, so a code block's rows always lie together in the strip.
int32_t StripRow(int32_t nRow, int32_t nStripHeight)
{
    // Floor division keeps the result in 0 to nStripHeight - 1 for negative rows too: row -3 with
    // height 4 gives 1, and so does row 9.
    return static_cast<int32_t>(nRow - detail::FloorDivide(nRow, nStripHeight) * nStripHeight);
}

// A line of one row over cells that belong to someone else.
SDK::CBuffer2D LineOver(int32_t nX0, int32_t nY, int64_t nWidth, SDK::CellType eCellType, void* pCells)
{
    // The stride is at least 1, so a zero-width line still attaches.
    SDK::CBuffer2D line;
    (void)line.Attach(nX0, nY, static_cast<int32_t>(nX0 + nWidth), nY + 1, eCellType, pCells, 0,
                      static_cast<int32_t>(std::max<int64_t>(nWidth, 1)));
    return line;
}

}  // namespace

bool CResolution::CheckWriteGeometry() const
{
    // The transform pairs rows and columns from the origin, taking the first as low-pass: only an
    // even origin agrees with the synthesis. Precinct rows are counted from the grid, which a level
    // off it within one precinct row still meets.
    const char* pCause = nullptr;
    // Level 0 has no transform, so only higher levels need an even origin.
    if (m_nLevel > 0 && ((m_nX0 & 1) != 0 || (m_nY0 & 1) != 0))
        pCause = "an odd origin";
    else if (m_bYOffGrid && m_nPrecinctsHigh > 1)
        pCause = "an origin off its precinct grid";
    else if (m_nCodeBlockHeight <= 0 || m_nPrecinctHeight < (m_nLevel > 0 ? 2 : 1))
        pCause = "no code-block or precinct height";
    if (pCause == nullptr)
        return true;
    QRXLogNarrow(QRXLogCategoryCodec, kLogFailure,
                 "CResolution::WriteLine refuses level %d at (%d, %d) to (%d, %d): %s", int32_t{m_nLevel}, m_nX0, m_nY0,
                 m_nX1, m_nY1, pCause);
    return false;
}

// Level 0 needs only an LL strip one code block high. Higher levels need band columns m_nX0 / 2
// onward, ceil(width / 2) wide: x 10 to 21 gives 5 to 11. LL is one row because it passes straight
// to the level below; the other three are strips one code block high.
bool CResolution::AllocateBandBuffers(SDK::CellType eCellType)
{
    FreeBandBuffers();
    const int32_t nHeight = m_nCodeBlockHeight;
    if (m_nLevel == 0)
        return detail::AllocCached(m_BandBuffers[SUB_BAND_LL], SDK::CRect2D(m_nX0, 0, m_nX1, nHeight), eCellType);
    const int32_t nX0 = m_nX0 / 2;
    const int32_t nX1 = static_cast<int32_t>(nX0 + detail::CeilDivide(int64_t{m_nX1} - m_nX0, 2));
    bool bAllocated = detail::AllocCached(m_BandBuffers[SUB_BAND_LL], SDK::CRect2D(nX0, 0, nX1, 1), eCellType);
    for (uint32_t nBand = SUB_BAND_HL; nBand <= SUB_BAND_HH; ++nBand)
        bAllocated = bAllocated && detail::AllocCached(m_BandBuffers[nBand], SDK::CRect2D(nX0, 0, nX1, nHeight), eCellType);
    return bAllocated;
}

void CResolution::FreeBandBuffers()
{
    for (SDK::CBuffer2D& buffer : m_BandBuffers)
        buffer.Free();
}

bool CResolution::WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t /*nComponent*/)
{
    // The line must cover all of the level's columns and lie within its rows. Lines come in row
    // order from m_nY0.
    if (pLine == nullptr || pLine->GetData() == nullptr || !IsWritableCellType(pLine->GetCellType()) ||
        pLine->m_nX0 > m_nX0 || pLine->m_nX1 < m_nX1 || pLine->m_nY0 < m_nY0 || pLine->m_nY0 >= m_nY1) {
        QRXLogNarrow(QRXLogCategoryCodec, kLogFailure,
                     "CResolution::WriteLine needs a CELL_INT16 or CELL_INT32 line over columns %d to %d of a row from "
                     "%d to %d",
                     m_nX0, m_nX1, m_nY0, m_nY1);
        return false;
    }
    if (m_nX0 == m_nX1)
        return true;
    if (!CheckWriteGeometry())
        return false;
    Context* pContext = GetResolutionContext(nKey);
    if (pContext == nullptr)
        return false;
    const SDK::CellType eCellType = pLine->GetCellType();
    const int32_t nY = pLine->m_nY0;
    // The first row of the level starts a pass: fresh band buffers and, above level 0, fresh
    // analysis rows wide enough for kAnalysisMargin extra cells on each side.
    if (nY == m_nY0) {
        if (!AllocateBandBuffers(eCellType))
            return false;
        if (m_nLevel > 0) {
            pContext->m_pAnalysisRows = std::make_unique<detail::CAnalysisRows>();
            const int64_t nCells = int64_t{m_nX1} - m_nX0 + 2 * detail::kAnalysisMargin;
            if (!pContext->m_pAnalysisRows->Alloc(m_nX0 - 2, static_cast<uint32_t>(nCells), eCellType)) {
                pContext->m_pAnalysisRows.reset();
                return false;
            }
            pContext->m_pAnalysisRows->m_nNextLine = m_nY0;
        }
    }
    bool bResult = false;
    // Buffers that are missing or of another cell type mean the pass was not started with row
    // m_nY0.
    if (m_BandBuffers[SUB_BAND_LL].GetCellType() != eCellType || m_BandBuffers[SUB_BAND_LL].GetData() == nullptr) {
        QRXLogNarrow(QRXLogCategoryCodec, kLogFailure, "CResolution::WriteLine: line %d of level %d out of order", nY,
                     int32_t{m_nLevel});
    } else if (m_nLevel == 0) {
        // Level 0 copies the row into its strip row and codes it as the LL band line.
        SDK::CBuffer2D& strip = m_BandBuffers[SUB_BAND_LL];
        void* pRow = strip.CellAt(m_nX0, StripRow(nY, m_nCodeBlockHeight));
        std::memcpy(pRow, pLine->CellAt(m_nX0, nY), static_cast<size_t>(m_nX1 - m_nX0) * QRXCellSize(eCellType));
        SDK::CBuffer2D line = LineOver(m_nX0, nY, int64_t{m_nX1} - m_nX0, eCellType, pRow);
        bResult = WriteBandLine(nKey, &line, SUB_BAND_LL);
    } else {
        bResult = StoreAnalysisRow(nKey, pLine);
    }
    // The last row ends the pass: the buffers are freed, so a new pass must start again at m_nY0.
    if (nY == m_nY1 - 1) {
        FreeBandBuffers();
        pContext->m_pAnalysisRows.reset();
    }
    return bResult;
}

bool CResolution::StoreAnalysisRow(uint64_t nKey, SDK::CBuffer2D* pLine)
{
    Context* pContext = GetResolutionContext(nKey);
    detail::CAnalysisRows* pRows = pContext != nullptr ? pContext->m_pAnalysisRows.get() : nullptr;
    // Rows must arrive exactly in order, tracked by m_nNextLine, with the cell type the rows were
    // allocated for.
    if (pRows == nullptr || pLine == nullptr || pLine->GetData() == nullptr || pLine->GetCellType() != pRows->GetCellType() ||
        pLine->m_nY0 != pRows->m_nNextLine || pLine->m_nX0 > m_nX0 || pLine->m_nX1 < m_nX1) {
        QRXLogNarrow(QRXLogCategoryCodec, kLogFailure, "CResolution::StoreAnalysisRow: line %d of level %d out of order",
                     pLine != nullptr ? pLine->m_nY0 : -1, int32_t{m_nLevel});
        return false;
    }
    const int32_t f = pLine->m_nY0;
    ++pRows->m_nNextLine;
    const SDK::CellType eCellType = pLine->GetCellType();
    const size_t nCellSize = QRXCellSize(eCellType);
    auto* pRow = static_cast<uint8_t*>(pRows->TakeRow(f));
    std::memcpy(pRow + detail::kAnalysisMargin * nCellSize, pLine->CellAt(m_nX0, f),
                static_cast<size_t>(m_nX1 - m_nX0) * nCellSize);
    // The row is copied in after the left margin, then symmetric extension fills both margins for
    // the horizontal lifting.
    const int64_t nRowX0 = int64_t{m_nX0} - detail::kAnalysisMargin;
    if (eCellType == SDK::CELL_INT16)
        detail::ExtendRowSymmetric(reinterpret_cast<int16_t*>(pRow), nRowX0, pRows->GetCells(), m_nX0, m_nX1);
    else
        detail::ExtendRowSymmetric(reinterpret_cast<int32_t*>(pRow), nRowX0, pRows->GetCells(), m_nX0, m_nX1);
    bool bResult = true;
    // Row pair d needs rows up to d + 2, so the arrival of even row f completes pair f - 2.
    // Example: rows 0 to 5 give pair 0 at row 2 and pair 2 at row 4; the last row, 5, finishes
    // pair 4, whose rows past the level are mirrored.
    if (f >= m_nY0 + 2 && (f & 1) == 0)
        bResult = SD_2D(nKey, m_nX0, m_nX1, f - 2, eCellType);
    if (f >= m_nY1 - 1)
        bResult = SD_2D(nKey, m_nX0, m_nX1, (f & 1) == 0 ? f : f - 1, eCellType);
    return bResult;
}

template <class T>
bool CResolution::AnalyseRowPair(detail::CAnalysisRows& rows, int32_t d)
{
    // The five rows d - 2 to d + 2, mirrored at the level's edges. If any has lost its slot to a
    // newer row, the pair cannot be analysed.
    const T* pX[5] = {};
    for (int32_t k = -2; k <= 2; ++k) {
        const int64_t nSource = detail::MirrorIndex(int64_t{d} + k, m_nY0, m_nY1);
        pX[k + 2] = static_cast<const T*>(rows.FindRow(static_cast<int32_t>(nSource)));
        if (pX[k + 2] == nullptr)
            return false;
    }
    const size_t nCells = rows.GetCells();
    T* pHighBelow = static_cast<T*>(rows.GetScratchRow(0));  // H(d + 1)
    T* pHighAbove = static_cast<T*>(rows.GetScratchRow(1));  // H(d - 1)
    T* pLow = static_cast<T*>(rows.GetScratchRow(2));        // L(d)
    // Vertical 5/3 lifting: the odd rows d - 1 and d + 1 become high-pass from their even
    // neighbours, then row d becomes low-pass from both high rows.
    std::memcpy(pHighBelow, pX[3], nCells * sizeof(T));
    detail::AnalyseRow53High(pHighBelow, pX[2], pX[4], nCells);
    std::memcpy(pHighAbove, pX[1], nCells * sizeof(T));
    detail::AnalyseRow53High(pHighAbove, pX[0], pX[2], nCells);
    std::memcpy(pLow, pX[2], nCells * sizeof(T));
    detail::AnalyseRow53Low(pLow, pHighAbove, pHighBelow, nCells);

    const size_t nWidth = static_cast<size_t>(m_nX1 - m_nX0);
    const int32_t nBandX0 = m_nX0 / 2;
    const int32_t nStripRow = StripRow(d / 2, m_nCodeBlockHeight);
    const auto band = [&](uint32_t nBand, int32_t nRow) {
        return reinterpret_cast<T*>(m_BandBuffers[nBand].CellAt(nBandX0, nRow));
    };
    // The low row splits across into LL, row 0 of its one-row buffer, and HL. The high row below
    // splits into LH and HH, but only when row d + 1 lies inside the level.
    detail::AnalyseRow53Horizontal(pLow, nWidth, band(SUB_BAND_LL, 0), band(SUB_BAND_HL, nStripRow));
    if (d + 1 < m_nY1)
        detail::AnalyseRow53Horizontal(pHighBelow, nWidth, band(SUB_BAND_LH, nStripRow), band(SUB_BAND_HH, nStripRow));
    return true;
}

bool CResolution::SD_2D(uint64_t nKey, int32_t x0, int32_t x1, int32_t d, SDK::CellType eCellType)
{
    Context* pContext = GetResolutionContext(nKey);
    detail::CAnalysisRows* pRows = pContext != nullptr ? pContext->m_pAnalysisRows.get() : nullptr;
    // Only the whole level width, even rows, the pass's cell type and allocated strips are
    // accepted.
    if (pRows == nullptr || x0 != m_nX0 || x1 != m_nX1 || (d & 1) != 0 || eCellType != pRows->GetCellType() ||
        m_BandBuffers[SUB_BAND_HH].GetData() == nullptr)
        return false;
    const bool bAnalysed = eCellType == SDK::CELL_INT16 ? AnalyseRowPair<int16_t>(*pRows, d)
                                                         : AnalyseRowPair<int32_t>(*pRows, d);
    if (!bAnalysed)
        return false;
    const int32_t nBandX0 = m_nX0 / 2;
    const int64_t nBandWidth = m_BandBuffers[SUB_BAND_HL].GetWidth();
    // Example: pair d = 6 makes band row 3, which is strip row 3 with code blocks 4 high.
    const int32_t nRow = d / 2;
    const int32_t nStripRow = StripRow(nRow, m_nCodeBlockHeight);
    const auto line = [&](uint32_t nBand, int32_t nBufferRow) {
        return LineOver(nBandX0, nRow, nBandWidth, eCellType, m_BandBuffers[nBand].CellAt(nBandX0, nBufferRow));
    };
    bool bResult = true;
    // A final pair without a high row has no LH or HH line.
    if (d < m_nY1 - 1) {
        SDK::CBuffer2D hh = line(SUB_BAND_HH, nStripRow);
        SDK::CBuffer2D lh = line(SUB_BAND_LH, nStripRow);
        // HH and LH are handed on before HL, so when HL closes a precinct row in WriteBandLine the
        // other bands have been coded too.
        bResult = WriteBandLine(nKey, &hh, SUB_BAND_HH) && bResult;
        bResult = WriteBandLine(nKey, &lh, SUB_BAND_LH) && bResult;
    }
    SDK::CBuffer2D hl = line(SUB_BAND_HL, nStripRow);
    // LL is handed on last and goes down to the level below.
    SDK::CBuffer2D ll = line(SUB_BAND_LL, 0);
    bResult = WriteBandLine(nKey, &hl, SUB_BAND_HL) && bResult;
    bResult = WriteBandLine(nKey, &ll, SUB_BAND_LL) && bResult;
    return bResult;
}

bool CResolution::WriteBandLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nBand)
{
    if (pLine == nullptr || nBand > SUB_BAND_HH || (m_nLevel == 0 && nBand != SUB_BAND_LL))
        return false;
    if (m_nLevel > 0 && nBand == SUB_BAND_LL) {
        CResolution* pLower = GetLowerResolution();
        return pLower != nullptr && pLower->WriteLine(nKey, pLine, 0);
    }
    const int32_t nRow = pLine->m_nY0;
    // Example: m_nY0 = 64, precinct height 64 and band row 40 give 40 / 32 - 64 / 64 = 0, the
    // first precinct row.
    const int32_t nBandPrecinctHeight = m_nLevel > 0 ? m_nPrecinctHeight / 2 : m_nPrecinctHeight;
    const int64_t nPrecinctRow =
        detail::FloorDivide(nRow, nBandPrecinctHeight) - detail::FloorDivide(m_nY0, m_nPrecinctHeight);
    if (nPrecinctRow < 0 || nPrecinctRow >= m_nPrecinctsHigh)
        return false;
    const auto c = static_cast<uint32_t>(nPrecinctRow);
    // Precinct rows end on code-block rows, so one test serves every precinct of the row.
    const int32_t nBandY1 = GetSubBandPrecinctY1(0, c, nBand);
    // Blocks are coded only when a row closes a code-block strip or the precinct row. With code
    // blocks 4 high, rows 3, 7 and 11 trigger.
    if (nRow + 1 != nBandY1 && StripRow(nRow + 1, m_nCodeBlockHeight) != 0)
        return true;
    // Above level 0, LL lines leave earlier for the level below, so HL closes the precinct row
    // there and LL does so at level 0.
    const bool bRowDone = (nBand == SUB_BAND_LL || nBand == SUB_BAND_HL) && nBandY1 == nRow + 1;
    bool bResult = true;
    // Every precinct across the row codes its sub-band's blocks for this strip, and its reference
    // is released.
    for (uint32_t i = 0; i < m_nPrecinctsWide; ++i) {
        CPrecinct* pPrecinct = m_PrecinctMap.GetPrecinct(i, c);
        CSubBand* pSubBand = pPrecinct != nullptr ? pPrecinct->GetSubBand(nBand) : nullptr;
        bResult = pSubBand != nullptr && EncodeCodeBlockRow(nKey, *pSubBand, nRow, pLine->GetCellType()) && bResult;
        if (pPrecinct != nullptr)
            pPrecinct->UnRef();
    }
    if (bRowDone)
        bResult = WritePrecinctRowPackets(c) && bResult;
    return bResult;
}

bool CResolution::EncodeCodeBlockRow(uint64_t nKey, CSubBand& subBand, int32_t nRow, SDK::CellType eCellType)
{
    // The rectangle is kept because Attach below replaces it; it is restored at the end.
    const SDK::CRect2D rect(subBand.m_nX0, subBand.m_nY0, subBand.m_nX1, subBand.m_nY1);
    if (rect.m_nX0 >= rect.m_nX1 || nRow < rect.m_nY0 || nRow >= rect.m_nY1)
        return true;
    SDK::CBuffer2D& strip = m_BandBuffers[subBand.m_nBand];
    // A band line from outside the level's own pass has no strip to code from.
    if (strip.GetData() == nullptr || strip.GetCellType() != eCellType || rect.m_nX0 < strip.m_nX0 ||
        rect.m_nX1 > strip.m_nX1 || !subBand.MakeCodeBlocks())
        return false;
    const int32_t nHeight = m_nCodeBlockHeight;
    // The strip's first row for this code-block row, clipped to the sub-band's top: height 4, row
    // 7 and top 5 give max(5, 4) = 5.
    const int32_t nFirstRow = std::max<int32_t>(rect.m_nY0, nRow - StripRow(nRow, nHeight));
    // The sub-band addresses the strip's rows of this code-block row for the blocks' coding.
    if (!subBand.Attach(rect.m_nX0, nFirstRow, rect.m_nX1, nRow + 1, eCellType,
                        strip.CellAt(rect.m_nX0, StripRow(nFirstRow, nHeight)), strip.GetHeapId(), strip.GetStride()))
        return false;
    // Block rows count from the sub-band's first: top 5 with height 4 is block row 1, so a first
    // row of 8 gives 2 - 1 = 1.
    const auto nBlockRow = static_cast<uint32_t>(detail::FloorDivide(nFirstRow, nHeight) - detail::FloorDivide(rect.m_nY0, nHeight));
    bool bResult = true;
    for (uint32_t i = 0; i < subBand.m_nCodeBlocksAcross; ++i) {
        CCodeBlock* pBlock = subBand.GetCodeBlock(nBlockRow * subBand.m_nCodeBlocksAcross + i);
        bResult = pBlock != nullptr && pBlock->WriteLine(nKey, &subBand, static_cast<uint16_t>(subBand.m_nBand)) && bResult;
    }
    // Attach replaced the sub-band's rectangle, so the rectangle is set back after InitEmpty.
    subBand.InitEmpty();
    static_cast<SDK::CRect2D&>(subBand) = rect;
    return bResult;
}

// Writes every layer's packet of each precinct in the row into the level's temporary stream, then
// drops the precinct.
bool CResolution::WritePrecinctRowPackets(uint32_t nRow)
{
    CTilePartHeader* pTile = m_pComponent != nullptr ? m_pComponent->GetTile() : nullptr;
    CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    if (pCodeStream == nullptr || m_nLevel >= pCodeStream->m_vTempStreamsR.size() ||
        pCodeStream->m_vTempStreamsR[m_nLevel] == nullptr) {
        QRXLogNarrow(QRXLogCategoryCodec, kLogFailure, "CResolution::WriteBandLine: level %d has no packet stream",
                     int32_t{m_nLevel});
        return false;
    }
    CIOStream& stream = *pCodeStream->m_vTempStreamsR[m_nLevel];
    const uint16_t nLayers = m_pComponent->m_CodingStyle.m_nLayers;
    bool bResult = true;
    for (uint32_t i = 0; i < m_nPrecinctsWide; ++i) {
        const uint32_t nIndex = nRow * m_nPrecinctsWide + i;
        CProgression position;
        position.m_nTile = pTile->GetTileIndex();
        position.m_nComponent = m_pComponent->GetComponentIndex();
        position.m_nResolution = m_nLevel;
        position.m_nPrecinctX = i;
        position.m_nPrecinctY = nRow;
        for (uint16_t l = 0; l < nLayers; ++l) {
            position.m_nLayer = l;
            // Packets of a level are numbered layer after layer: first index 100, 6 precincts,
            // layer 2 and precinct 4 give 100 + 12 + 4 = 116. CopyPacket finds the packet by the
            // same number.
            position.m_nPacketNr = static_cast<uint32_t>(std::max(m_nFirstPacketIndex, 0)) + l * m_nPrecincts + nIndex;
            CPacket packet;
            CError error = packet.UnParseHeader(*pCodeStream, stream, position, true);
            if (error.Failed()) {
                QRXLogNarrow(QRXLogCategoryCodec, kLogFailure,
                             "CResolution::WriteBandLine: packet of layer %d, precinct %u of level %d not written (%d)",
                             int32_t{l}, nIndex, int32_t{m_nLevel}, static_cast<int32_t>(error.GetCode()));
                bResult = false;
            }
        }
        // Written: the precinct's blocks are not needed any more.
        if (!m_PrecinctMap.DeletePrecinct(i, nRow, true) && m_PrecinctMap.FindPrecinct(i, nRow, false) != nullptr)
            bResult = false;
    }
    return bResult;
}

// ---- Final assembly ----

bool CResolution::CopyPacket(CJPC& codeStream, CIOStream& output, uint32_t nPrecinct, uint16_t nLayer)
{
    // Entry e holds a 4-byte length at 4e in one stream and an 8-byte offset into the level's
    // stream at 8e in the other. Without those streams there is nothing to copy, which counts as
    // success.
    CIOStream* pLengths = codeStream.m_pTempStreamI.get();
    CIOStream* pOffsets = codeStream.m_pTempStreamO.get();
    CIOStream* pLevel = m_nLevel < codeStream.m_vTempStreamsR.size() ? codeStream.m_vTempStreamsR[m_nLevel].get() : nullptr;
    if (pLengths == nullptr || pOffsets == nullptr || pLevel == nullptr)
        return true;
    if (nPrecinct >= m_nPrecincts)
        return false;
    const uint64_t e = static_cast<uint64_t>(std::max(m_nFirstPacketIndex, 0)) + uint64_t{nLayer} * m_nPrecincts + nPrecinct;
    uint64_t nOffset = 0;
    uint32_t nLength = 0;
    if (!pLengths->Seek(static_cast<int64_t>(4 * e), 0) || !pOffsets->Seek(static_cast<int64_t>(8 * e), 0) ||
        !pOffsets->ReadMSB(nOffset) || !pLevel->Seek(static_cast<int64_t>(nOffset), 0) || !pLengths->ReadMSB(nLength))
        return false;
    // Packet bytes go through a 4096-byte buffer in pieces until the whole length is copied.
    uint8_t buffer[4096];
    while (nLength > 0) {
        const uint32_t nPiece = std::min<uint32_t>(nLength, sizeof(buffer));
        if (!pLevel->Read(buffer, nPiece) || !output.Write(buffer, nPiece))
            return false;
        nLength -= nPiece;
    }
    return true;
}

// Copies the layer's packets in precinct order, going on past failures.
bool CResolution::CopyLayerPackets(CIOStream& output, uint16_t nLayer)
{
    CTilePartHeader* pTile = m_pComponent != nullptr ? m_pComponent->GetTile() : nullptr;
    CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    if (pCodeStream == nullptr)
        return false;
    bool bResult = true;
    for (uint32_t p = 0; p < m_nPrecincts; ++p)
        bResult = CopyPacket(*pCodeStream, output, p, nLayer) && bResult;
    return bResult;
}

namespace {

// The bytes a packet length takes in a PLT segment: 7 bits per byte.
uint32_t PLTBytes(uint32_t nLength)
{
    // Example: 127 takes 1 byte, 128 takes 2 and 16384 takes 3; the count stops at 5.
    uint32_t nBytes = 1;
    while (nBytes < 5 && (nLength >> (7 * nBytes)) != 0)
        ++nBytes;
    return nBytes;
}

// Ends the tile part: SOD, its length into Psot, and the SOT of the next tile part.
bool StartNextTilePart(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart, int64_t& nTilePartStart)
{
    // Psot sits 6 bytes into the tile part, after the SOT marker, Lsot and Isot. It is patched
    // with the part's length, the stream returns to its end, and the next part's header follows
    // with TPsot one higher.
    if (tilePart.m_SOD.UnParse(codeStream, output).Failed())
        return false;
    const int64_t nEnd = output.Tell();
    if (nEnd < nTilePartStart || !output.Seek(nTilePartStart + 6, 0) ||
        !output.WriteMSB(static_cast<uint32_t>(nEnd - nTilePartStart)) || !output.Seek(nEnd, 0))
        return false;
    nTilePartStart = nEnd;
    ++tilePart.m_SOT.m_nTPsot;
    return !tilePart.UnParse(codeStream, output).Failed();
}

}  // namespace

// nPLTLength carries a segment's running length across calls. A full segment is written out, and
// the new one starts at 3 bytes for Lplt and Zplt.
bool CResolution::WritePacketLengthEntries(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart,
                                           CPLTMarker& plt, uint32_t& nLastLength, int64_t& nTilePartStart,
                                           uint32_t& nPLTLength, uint64_t nFirstEntry, uint32_t nCount)
{
    CIOStream* pLengths = codeStream.m_pTempStreamI.get();
    if (pLengths == nullptr)
        return true;
    if (!pLengths->Seek(static_cast<int64_t>(4 * nFirstEntry), 0))
        return false;
    if (plt.GetLengths() == nullptr)
        plt.AllocLengths();
    const uint32_t nSegmentLimit = detail::PLTSegmentLimit();
    for (uint32_t n = 0; n < nCount; ++n) {
        uint32_t nLength = 0;
        if (!pLengths->ReadMSB(nLength))
            return false;
        const uint32_t nBytes = PLTBytes(nLength);
        // Example: with a limit of 8, a segment at 7 bytes cannot take a 2-byte length, so it is
        // written at 7 and the length opens the next one.
        if (nPLTLength + nBytes > nSegmentLimit) {
            plt.m_nLength = static_cast<uint16_t>(nPLTLength);
            if (plt.UnParse(codeStream, output).Failed())
                return false;
            // Zplt is one byte, so after segment 255 a new tile part begins and numbering restarts
            // at 0.
            if (plt.m_nZplt == 255) {
                if (!StartNextTilePart(codeStream, output, tilePart, nTilePartStart))
                    return false;
                plt.m_nZplt = 0;
            } else {
                ++plt.m_nZplt;
            }
            (void)plt.FreeLengths();
            plt.AllocLengths();
            nPLTLength = 3;
        }
        nPLTLength += nBytes;
        plt.AddLength(SPacketLength{nLength, 0});
        nLastLength = nLength;
    }
    return true;
}

bool CResolution::WritePacketLengths(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart,
                                     CPLTMarker& plt, uint32_t& nLastLength, int64_t& nTilePartStart,
                                     uint32_t& nPLTLength, uint16_t nLayer)
{
    // The layer's lengths are the m_nPrecincts consecutive entries from its first packet number.
    const uint64_t nFirst = static_cast<uint64_t>(std::max(m_nFirstPacketIndex, 0)) + uint64_t{nLayer} * m_nPrecincts;
    return WritePacketLengthEntries(codeStream, output, tilePart, plt, nLastLength, nTilePartStart, nPLTLength, nFirst,
                                    m_nPrecincts);
}

bool CResolution::WritePacketLength(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart,
                                    CPLTMarker& plt, uint32_t& nLastLength, int64_t& nTilePartStart,
                                    uint32_t& nPLTLength, uint16_t nLayer, uint32_t nPrecinct)
{
    // A precinct out of range counts as success only when there is no lengths stream to take its
    // entry from.
    if (nPrecinct >= m_nPrecincts)
        return codeStream.m_pTempStreamI == nullptr;
    const uint64_t nEntry =
        static_cast<uint64_t>(std::max(m_nFirstPacketIndex, 0)) + uint64_t{nLayer} * m_nPrecincts + nPrecinct;
    return WritePacketLengthEntries(codeStream, output, tilePart, plt, nLastLength, nTilePartStart, nPLTLength, nEntry, 1);
}

}  // namespace QRX::JPC
