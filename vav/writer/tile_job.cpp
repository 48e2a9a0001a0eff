/*
 * Compresses one precinct of a tiled compression and supplies the helpers its driver needs: the
 * input area, its quadrant split, the queue order, the thread count, the spill files and the
 * background lines. A CTileJob takes an input set from the writer's free queue, and its
 * constructor attaches one buffer per band over the job's area. Work then fills those buffers,
 * either from the view quadrant by quadrant or from the piece files the larger level parked. Each
 * band's buffer then goes to the file's precinct for that level. The destructor gives the set back
 * to the writer, so a set is held for exactly one job's lifetime.
 */
#include "vav/writer/tile_job.h"

#include <algorithm>
#include <cfenv>
#include <new>
#include <string>

#include "runtime/config.h"
#include "runtime/format_engine.h"
#include "runtime/log.h"
#include "runtime/raw_file.h"
#include "runtime/system_utilities.h"
#include "vav/engine/cell_overlap.h"
#include "vav/engine/indexed_data_file.h"
#include "vav/engine/precinct.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include "vav/writer/input_lines.h"
#include "vav/writer/writer_context_serialiser.h"
#include "view/time_counters.h"

namespace QRX::VAV {

namespace {

// Log level used for the read failures that GetInputFromTileInput reports.
constexpr uint32_t kLogError = 40000;
// Bits 0 to 3 are set: quadrants A, B, C and D all hold data.
constexpr uint32_t kAllQuadrants = 0xF;
// The longest wait for a free input set before the cancel test is asked again.
constexpr uint32_t kPopWaitMs = 1000;
// Used when the configured processor count is 0 or above kMaxThreads.
constexpr uint32_t kDefaultThreads = 4;
// How long each round of WaitForSerialiser waits before it tests for cancellation again.
constexpr uint32_t kSerialiserPollMs = 100;
constexpr uint32_t kMaxThreads = 64;
// The quadrant (bit) each parked piece of a precinct's input lies in.
constexpr uint32_t kPieceQuadrant[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 3, 0, 2, 0, 1, 2, 3};

// Half-open overlap of two rectangles, or (0,0,0,0) when there is none. For example, (0,0,10,10)
// and (5,5,20,20) give (5,5,10,10). Rectangles that only share an edge, such as x 0..4 and 4..9,
// give the empty rectangle.
SDK::CRect2D Intersection(const SDK::CRect2D& a, const SDK::CRect2D& b)
{
    const SDK::CRect2D r(std::max(a.m_nX0, b.m_nX0), std::max(a.m_nY0, b.m_nY0), std::min(a.m_nX1, b.m_nX1),
                         std::min(a.m_nY1, b.m_nY1));
    return r.m_nX0 < r.m_nX1 && r.m_nY0 < r.m_nY1 ? r : SDK::CRect2D(0, 0, 0, 0);
}

// Zero or negative width or height counts as empty, which matches the half-open rectangles above.
bool IsEmptyRect(const SDK::CRect2D& r)
{
    return r.m_nX0 >= r.m_nX1 || r.m_nY0 >= r.m_nY1;
}

// Stripes of 3, then 2, along one direction of n precincts: their first index and length.
std::vector<std::pair<uint32_t, uint32_t>> Stripes(uint32_t n)
{
    // For n = 7 the stripes are (0,3), (3,2), (5,2); for n = 4 they are (0,3), (3,1); n = 0 gives
    // none.
    std::vector<std::pair<uint32_t, uint32_t>> stripes;
    for (uint32_t nStart = 0; nStart < n;) {
        // The min shortens the last stripe, so the stripes cover 0..n-1 exactly once.
        const uint32_t nLength = std::min(n - nStart, nStart == 0 ? 3u : 2u);
        stripes.emplace_back(nStart, nLength);
        nStart += nLength;
    }
    return stripes;
}

}  // namespace

// Bit 0 picks the side right of gx and bit 1 the side below gy. With area (0,0,20,20) and gx = gy
// = 12, q = 3 gives (12,12,20,20) and q = 0 gives (0,0,12,12). When gx reaches area.m_nX1, both
// right quadrants come out empty.
SDK::CRect2D STileQuadrants::Quadrant(uint32_t q) const
{
    const int32_t x0 = (q & 1) != 0 ? gx : area.m_nX0;
    const int32_t x1 = (q & 1) != 0 ? area.m_nX1 : std::min(gx, area.m_nX1);
    const int32_t y0 = (q & 2) != 0 ? gy : area.m_nY0;
    const int32_t y1 = (q & 2) != 0 ? area.m_nY1 : std::min(gy, area.m_nY1);
    return x0 < x1 && y0 < y1 ? SDK::CRect2D(x0, y0, x1, y1) : SDK::CRect2D(0, 0, 0, 0);
}

namespace detail {

// gx and gy fall on the boundary between the precinct's two block columns (rows) in the larger
// level. For column 1, bw = 64 and W = 300, gx = 3 * 64 = 192. The 64-bit product cannot overflow
// before it is clamped to W.
STileQuadrants SplitTileInput(const SDK::CRect2D& inputRect, uint32_t nColumn, uint32_t nRow, uint32_t nBlockWidth,
                              uint32_t nBlockHeight, uint32_t W, uint32_t H)
{
    STileQuadrants split;
    split.area = Intersection(inputRect, SDK::CRect2D(0, 0, int32_t(W), int32_t(H)));
    split.gx = int32_t(std::min<uint64_t>((2 * uint64_t{nColumn} + 1) * nBlockWidth, W));
    split.gy = int32_t(std::min<uint64_t>((2 * uint64_t{nRow} + 1) * nBlockHeight, H));
    return split;
}

// With bw = 64, column 1 and a larger width of 300, x runs 128..256, so the rect is 123..261 with
// the 5-cell margins. For column 2 the area is cut to 256..300, giving 251..305. If the larger
// width were 257, the one-cell column 256..257 would start at 255, giving 250..262. That is one
// cell wider than a full area, which TileInputSize allows for.
SDK::CRect2D TileInputRect(uint32_t nColumn, uint32_t nRow, const QmfLevel& level)
{
    const QmfLevel* pLarger = level.pLarger;
    const uint64_t W = pLarger != nullptr ? pLarger->nWidth : 0, H = pLarger != nullptr ? pLarger->nHeight : 0;
    const int64_t x0 = 2 * int64_t{nColumn} * level.nBlockWidth, y0 = 2 * int64_t{nRow} * level.nBlockHeight;
    const int64_t x1 = std::min<int64_t>(x0 + 2 * int64_t{level.nBlockWidth}, int64_t(W));
    const int64_t y1 = std::min<int64_t>(y0 + 2 * int64_t{level.nBlockHeight}, int64_t(H));
    // A one-cell last column (row) starts one cell earlier, as the precinct's input does.
    return SDK::CRect2D(int32_t((x1 - x0 == 1 ? x0 - 1 : x0) - kTileMargin),
                        int32_t((y1 - y0 == 1 ? y0 - 1 : y0) - kTileMargin), int32_t(x1 + kTileMargin),
                        int32_t(y1 + kTileMargin));
}

// Each branch emits every (column, row) pair once. With 5 across, 2 down and direct mode, the
// order is (0,0) (1,0) (2,0) (0,1) (1,1) (2,1) (3,0) (4,0) (3,1) (4,1). In the taller branch each
// row stripe is walked column by column.
std::vector<std::pair<uint32_t, uint32_t>> TileJobOrder(uint32_t nAcross, uint32_t nDown, bool bStaged)
{
    std::vector<std::pair<uint32_t, uint32_t>> order;
    order.reserve(size_t{nAcross} * nDown);
    if (bStaged) {
        for (uint32_t y = 0; y < nDown; ++y)
            for (uint32_t x = 0; x < nAcross; ++x)
                order.emplace_back(x, y);
    } else if (nAcross >= nDown) {
        for (const auto& [nFirst, nLength] : Stripes(nAcross))
            for (uint32_t y = 0; y < nDown; ++y)
                for (uint32_t x = nFirst; x < nFirst + nLength; ++x)
                    order.emplace_back(x, y);
    } else {
        for (const auto& [nFirst, nLength] : Stripes(nDown))
            for (uint32_t x = 0; x < nAcross; ++x)
                for (uint32_t y = nFirst; y < nFirst + nLength; ++y)
                    order.emplace_back(x, y);
    }
    return order;
}

uint32_t TileThreadCount()
{
    uint32_t nThreads = 0;
    (void)QRXGetConfig(QRXCFG_PROCESSOR_COUNT, &nThreads);
    // A count of 0, whether configured or left by the call, falls back to kDefaultThreads.
    return nThreads >= 1 && nThreads <= kMaxThreads ? nThreads : kDefaultThreads;
}

bool ConfigFlag(int32_t nCode)
{
    // Starts false, so the result is false unless the call writes true.
    bool bValue = false;
    (void)QRXGetConfig(nCode, &bValue);
    return bValue;
}

// Clearing before resizing gives each band a fresh pair. A band whose allocation or fill does not
// succeed keeps an unattached wrapper, and no error is returned.
void SetBackgroundLines(CFile& file, const std::vector<float>& values, uint32_t nWidth)
{
    auto& buffers = file.BackgroundBuffers();
    buffers.clear();
    buffers.resize(values.size());
    for (size_t b = 0; b < values.size(); ++b) {
        // Wrapping a buffer's own cells would free them first.
        SDK::CBuffer2D& cells = buffers[b][1];
        if (cells.Alloc(nWidth, 1, SDK::CELL_IEEE4, 2) && cells.Fill(values[b]))
            (void)buffers[b][0].Attach(nWidth, 1, SDK::CELL_IEEE4, cells.GetData(), 2, 0);
    }
}

CError WaitForSerialiser(CView::CWriterBase& writer, CFile::CWriterContext& context)
{
    context.ReportProgress(CWideText(u"Waiting for block assembler to finish."));
    // Cancellation is tested on every round, so a cancelled writer returns its error without
    // waiting for the serialiser.
    while (!context.IsComplete()) {
        if (writer.IsCancelled())
            return writer.GetError();
        // The body's end is signalled; what remains is the thread's own exit, a matter of moments.
        if (context.WaitUntilFinished(kSerialiserPollMs))
            QRXSleep(1);
    }
    // A failure stored by the serialiser's last pass.
    return writer.GetError();
}

// Walks from the largest level toward smaller ones while a smaller level exists, and stops at the
// first level whose estimate fits in nAvailable. Each piece file holds one record per band and
// precinct of the smaller level, indexed band * precincts + precinct as GetInputFromLLOut reads
// it. A level that fails partway keeps its ll_out array, which CloseSpillFiles can then release.
CError OpenSpillFiles(QmfLevel& largest, const char16_t* pszDir, const CWideText& fileName, uint32_t nBands,
                      uint64_t nAvailable, const std::function<uint64_t(const QmfLevel&)>& estimate,
                      const char* pszLocation)
{
    // Inside the task's private directory: another compression of the same name, a crashed run or
    // another user can never have made them.
    const std::u16string viewName(fileName.c_str());
    // Both separators are accepted, so a path with either kind yields its last component, e.g.
    // "out.vav" for ".../out.vav".
    const size_t nSlash = viewName.find_last_of(u"/\\");
    const std::u16string stem = nSlash == std::u16string::npos ? viewName : viewName.substr(nSlash + 1);
    for (QmfLevel* pLevel = &largest; pLevel->pSmaller != nullptr; pLevel = pLevel->pSmaller) {
        if (estimate(*pLevel) <= nAvailable)
            break;
        const QmfLevel& smaller = *pLevel->pSmaller;
        const uint64_t nRecords = uint64_t{smaller.nBlocksAcross} * smaller.nBlocksDown * nBands;
        // nothrow: a failed allocation becomes an out-of-memory error instead of an exception.
        pLevel->ll_out = new (std::nothrow) SDK::CIndexedDataFile[kSpillPieces];
        if (pLevel->ll_out == nullptr)
            return CError(QRX_ERROR_OUT_OF_MEMORY, pszLocation, CWideText());
        for (uint32_t nPiece = 0; nPiece < kSpillPieces; ++nPiece) {
            char szSuffix[64];
            (void)QRX::detail::Format(szSuffix, sizeof(szSuffix), "_l%d_p%d.LL_OUT", int(pLevel->nLevel), int(nPiece));
            const CWideText name = CWideText(pszDir) + CWideText(u"/") + CWideText(stem.c_str()) + CWideText(szSuffix);
            // Made here, exclusively and private to the user, so that the data file opens it new.
            QRXFileHandle hFile = QRXInvalidFileHandle();
            // CREATE_NEW fails if the name already exists, so a leftover file is reported and not
            // reused.
            if (QRXFileOpenW(name.c_str(), QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_CREATE_NEW, &hFile) != QRX_ERROR_NONE)
                return CError(QRX_ERROR_FILE_OPEN_FAILED, pszLocation, name);
            (void)QRXFileClose(hFile);
            if (!pLevel->ll_out[nPiece].Open(name, nRecords, 0, true, false))
                return CError(QRX_ERROR_FILE_OPEN_FAILED, pszLocation, name);
        }
    }
    return CError();
}

void CloseSpillFiles(QmfLevel* pTree)
{
    // Walks toward larger levels, so it reaches every level only when pTree is the smallest.
    // Nulling ll_out makes a second call skip levels already closed.
    for (QmfLevel* p = pTree; p != nullptr; p = p->pLarger) {
        if (p->ll_out == nullptr)
            continue;
        for (uint32_t nPiece = 0; nPiece < kSpillPieces; ++nPiece)
            (void)p->ll_out[nPiece].Close(true);
        delete[] p->ll_out;
        p->ll_out = nullptr;
    }
}

// Pops in waits of up to one second and tests for cancellation after each empty wait; without
// cancellation it waits until a set is free.
std::unique_ptr<SDK::Buffer2DSet> TakeTileInput(CView::CWriterBase& writer, uint32_t nColumn, uint32_t nRow,
                                                const QmfLevel& level)
{
    std::unique_ptr<SDK::Buffer2DSet> pSet;
    while (!pSet) {
        pSet = writer.GetFreeQueue().Pop(kPopWaitMs);
        if (!pSet && writer.IsCancelled())
            return nullptr;
    }
    const SDK::CRect2D rect = TileInputRect(nColumn, nRow, level);
    const int32_t nWidth = int32_t(TileInputSize(level.nBlockWidth));
    const int32_t nHeight = int32_t(TileInputSize(level.nBlockHeight));
    for (SDK::CBuffer2D& buffer : *pSet) {
        // The same block moves to the new area; it is allocated once per set.
        if (!buffer.Alloc(SDK::CRect2D(rect.m_nX0, rect.m_nY0, rect.m_nX0 + nWidth, rect.m_nY0 + nHeight),
                          SDK::CELL_IEEE4, 2)) {
            (void)writer.GetFreeQueue().Push(std::move(pSet));
            // The first error stored wins; a later failure does not overwrite it.
            if (!writer.GetError().Failed())
                writer.SetError(CError(QRX_ERROR_OUT_OF_MEMORY, "CWriter::GetTileInput", CWideText()));
            return nullptr;
        }
    }
    return pSet;
}

}  // namespace detail

// m_BandViews gets one view per band. m_Inputs wraps each buffer's cells over the job's own rect,
// using the buffer's stride and top-left cell, so the rect can be smaller than the allocation.
CWriter::CTileJob::CTileJob(uint32_t nPrecinct, uint32_t nColumn, uint32_t nRow, QmfLevel* pLevel,
                            std::unique_ptr<SDK::Buffer2DSet> pInput, CView::CWriterBase* pWriter, CFile* pFile,
                            CFile::CWriterContext* pContext, bool bVectorPath)
    : m_BandViews(pInput != nullptr ? pInput->size() : 0), m_nPrecinct(nPrecinct), m_pLevel(pLevel),
      m_nColumn(nColumn), m_nRow(nRow), m_pInput(std::move(pInput)), m_pWriter(pWriter), m_pFile(pFile),
      m_pContext(pContext), m_bVectorPath(bVectorPath)
{
    // The set's buffers hold cells for the largest input; the job sees them over its own area.
    const SDK::CRect2D rect = detail::TileInputRect(nColumn, nRow, *pLevel);
    m_Inputs.resize(m_BandViews.size());
    for (size_t b = 0; b < m_Inputs.size(); ++b) {
        const SDK::CBuffer2D& cells = (*m_pInput)[b];
        if (cells.GetData() != nullptr)
            (void)m_Inputs[b].Attach(rect, SDK::CELL_IEEE4, cells.GetData(), 0, cells.GetStride());
    }
}

CWriter::CTileJob::~CTileJob()
{
    // The views point into the set's cells, so they are dropped before the set goes back to the
    // writer.
    m_BandViews.clear();
    m_Inputs.clear();
    if (m_pInput != nullptr)
        m_pWriter->ReleaseInputBuffers(std::move(m_pInput));
}

bool CWriter::CTileJob::IsCancelled(const char* pszWhere)
{
    if (!m_pWriter->IsCancelled())
        return false;
    // Logged at step level, since cancellation is not reported as an error.
    QRXLogNarrow(QRXLogCategoryCodec, QRXLogLevelStep, "%s", pszWhere);
    return true;
}

void CWriter::CTileJob::Work()
{
    // The transform rounds as the line path's thread does.
    std::fesetround(FE_TONEAREST);
    if (IsCancelled("CWriter::CTileJob::Work Writing cancelled"))
        return;
    CView* pView = m_pWriter->GetView();
    // Starts from the preset quadrants; the read then sets or clears bits.
    uint32_t nFlags = m_nPresetQuadrants;
    const int64_t nStart = QRXGetTimeStampMs();
    // Below the largest coded level the input is what the larger level parked.
    const bool bParked = m_pLevel->pLarger != nullptr && m_pLevel->pLarger->pLarger != nullptr;
    const bool bRead = bParked ? GetInputFromLLOut(nFlags)
                               : GetInputFromTileInput(nFlags, pView != nullptr ? pView->GetUpdateRegion() : nullptr);
    if (!bParked && pView != nullptr && pView->GetTimeCounters() != nullptr) {
        int64_t nElapsed = QRXGetTimeStampMs() - nStart;
        // Counter 0 times the view reads; parked reads are not counted.
        pView->GetTimeCounters()->Add(0, &nElapsed);
    }
    if (!bRead) {
        char szText[128];
        (void)QRX::detail::Format(szText, sizeof(szText), "Reading tile input failed: X:%d; Y:%d at level %d",
                                  int(m_nColumn), int(m_nRow), int(m_pLevel->nLevel));
        const CError error(QRX_ERROR_INPUT_LINE_READ, "CWriter::CTileJob::Work", CWideText(szText));
        // When the hook accepts the failure, the buffers are cleared and the bands are still
        // written; otherwise the job stores the error and ends.
        if (pView == nullptr || !pView->CompressionErrorHook(error, CWideText(szText))) {
            if (!m_pWriter->GetError().Failed())
                m_pWriter->SetError(error);
            return;
        }
        for (SDK::CBuffer2D& buffer : m_Inputs)
            buffer.Clear();
    }
    // Stops at the first band whose precinct refuses, so no later band of this job is written.
    for (uint32_t b = 0; b < m_Inputs.size(); ++b) {
        if (!WriteBand(b, nFlags))
            return;
    }
}

bool CWriter::CTileJob::WriteBand(uint32_t nBand, uint32_t nFlags)
{
    CFile::CComponent* pComponent = m_pFile->GetComponent(nBand);
    CFile::CResolution* pResolution = nullptr;
    // Looks for the resolution of this band that belongs to this job's level; if there is none,
    // the band loop stops.
    for (uint32_t r = 0; pComponent != nullptr && r < pComponent->GetResolutionCount() && pResolution == nullptr; ++r) {
        CFile::CResolution* pCandidate = pComponent->GetResolution(r);
        if (pCandidate != nullptr && pCandidate->GetLevel() == m_pLevel)
            pResolution = pCandidate;
    }
    if (pResolution == nullptr)
        return false;
    char szText[128];
    (void)QRX::detail::Format(szText, sizeof(szText), "CWriter::CTileJob::Work Writing cancelled. X:%d; Y:%d at level %d",
                              int(m_nColumn), int(m_nRow), int(m_pLevel->nLevel));
    if (IsCancelled(szText))
        return false;
    const int64_t nStart = QRXGetTimeStampMs();
    uint8_t bDone = 0;
    bool bAccepted = false;
    {
        // The accessor lives in its own scope, so it is gone before the precinct is erased from
        // the same list.
        CFile::CPrecinctListWriteAccessor accessor;
        if (pResolution->GetTile(accessor, m_nPrecinct, m_bUpdate, uint16_t(nBand)))
            bAccepted = accessor.value().WriteWhole(&m_Inputs[nBand], nFlags, bDone, m_pContext);
    }
    if (CView* pView = m_pWriter->GetView(); pView != nullptr && pView->GetTimeCounters() != nullptr) {
        int64_t nElapsed = QRXGetTimeStampMs() - nStart;
        pView->GetTimeCounters()->Add(1, &nElapsed);
    }
    // A precinct that compressed, or that refused its input, is done with; nothing else holds it.
    if (!bAccepted || bDone != 0)
        (void)pResolution->GetPrecincts(m_bUpdate).erase(CPacketId(uint32_t(m_pLevel->nFirstBlock) + m_nPrecinct));
    if (!bAccepted && !m_pWriter->GetError().Failed()) {
        // Its parts would never reach the serialiser: the compression ends with this error.
        m_pWriter->SetError(CError(QRX_ERROR_COMPRESSION, "CWriter::CTileJob::Work",
                                   CWideText(u"A precinct refused its input")));
    }
    return bAccepted;
}

bool CWriter::CTileJob::AttachView(size_t nBand, const SDK::CRect2D& rect)
{
    const SDK::CBuffer2D& input = m_Inputs[nBand];
    // The view starts at the rect's top-left cell inside the input and uses the input's stride, so
    // writes through the view land in the input buffer.
    return m_BandViews[nBand].Attach(rect, SDK::CELL_IEEE4, input.CellAt(rect.m_nX0, rect.m_nY0), 0, input.GetStride());
}

bool CWriter::CTileJob::AttachViews(const SDK::CRect2D& rect)
{
    for (size_t b = 0; b < m_BandViews.size(); ++b) {
        if (!AttachView(b, rect))
            return false;
    }
    return true;
}

bool CWriter::CTileJob::GetInputFromTileInput(uint32_t& nFlags, const SDK::CRect2D* pRegion)
{
    CView* pView = m_pWriter->GetView();
    if (pView == nullptr) {
        QRXLogNarrow(QRXLogCategoryCodec, kLogError, "CWriter::CTileJob::GetInputFromTileInput GetView FAILED");
        return false;
    }
    const QmfLevel& larger = *m_pLevel->pLarger;
    // m_Inputs[0] serves as the rectangle of the input area.
    const STileQuadrants split = detail::SplitTileInput(
        m_Inputs[0], m_nColumn, m_nRow, m_pLevel->nBlockWidth, m_pLevel->nBlockHeight, larger.nWidth, larger.nHeight);
    bool bResult = true;
    for (uint32_t q = 0; q < 4; ++q) {
        const SDK::CRect2D rect = split.Quadrant(q);
        if (IsEmptyRect(rect))
            continue;
        bool bEmpty = false;
        // ReadQuadrant is called before the && test, so a failed quadrant does not stop the others
        // from being read.
        bResult = ReadQuadrant(rect, pRegion, bEmpty) && bResult;
        // A quadrant outside the area keeps its preset bit.
        nFlags = bEmpty ? (nFlags & ~(1u << q)) : (nFlags | (1u << q));
    }
    const bool bVersion3 = m_pLevel->nVersion >= 3;
    // For example, version 3 with flags 0101 fills quadrants B and D with the background. Version
    // 3 with flags 0 fills nothing and passes 0, while a lower version with flags 0 fills every
    // quadrant.
    if (nFlags != kAllQuadrants && !(bVersion3 && nFlags == 0)) {
        for (uint32_t q = 0; q < 4; ++q) {
            if ((nFlags & (1u << q)) == 0 && !IsEmptyRect(split.Quadrant(q)))
                FillQuadrant(split.Quadrant(q));
        }
    }
    // Before version 3 the precinct always receives all four quadrants as holding data.
    if (!bVersion3)
        nFlags = kAllQuadrants;
    if (!bResult)
        QRXLogNarrow(QRXLogCategoryCodec, kLogError, "CWriter::CTileJob::GetInputFromTileInput WriteReadTile FAILED");
    return bResult;
}

bool CWriter::CTileJob::GetInputFromLLOut(uint32_t& nFlags)
{
    const QmfLevel* pLarger = m_pLevel->pLarger;
    if (pLarger == nullptr || pLarger->ll_out == nullptr)
        return false;
    const uint32_t x = m_nColumn, y = m_nRow, nAcross = m_pLevel->nBlocksAcross, nDown = m_pLevel->nBlocksDown;
    const uint64_t bw = m_pLevel->nBlockWidth, bh = m_pLevel->nBlockHeight;
    // The precinct's extent in the larger level: two blocks from 2x * bw, cut at the larger
    // level's width.
    const uint64_t x0 = 2 * x * bw, x1 = std::min<uint64_t>(x0 + 2 * bw, pLarger->nWidth);
    const uint64_t y0 = 2 * y * bh, y1 = std::min<uint64_t>(y0 + 2 * bh, pLarger->nHeight);
    // a, c: the larger level has the second precinct column (row) under this one; b, d: and more
    // beyond it.
    bool a = true, b = true, c = true, d = true;
    // At the right edge, a needs the span to be at least half a block and column 2x+1 to exist in
    // the larger level. Nothing lies beyond, so b is false.
    if (x1 == pLarger->nWidth) {
        a = x1 - x0 >= bw / 2 && 2 * x + 1 < pLarger->nBlocksAcross;
        b = false;
    }
    if (y1 == pLarger->nHeight) {
        c = y1 - y0 >= bh / 2 && 2 * y + 1 < pLarger->nBlocksDown;
        d = false;
    }
    const bool bLeft = x > 0, bUp = y > 0, bRight = x + 1 < nAcross, bDown = y + 1 < nDown;
    // Each entry pairs a piece index with the test for whether that neighbour's contribution
    // exists. A later piece's cells replace an earlier one's where they overlap in the input.
    const std::pair<uint32_t, bool> pieces[] = {
        {0, true},          {10, bLeft},          {11, bLeft && c},       {4, bUp},
        {5, bUp && a},      {12, bLeft && bUp},   {8, bRight},            {9, bRight && c && b},
        {1, a},             {6, bDown},           {7, bDown && a && d},   {2, c},
        {15, bRight && bDown && d && b}, {3, a && c}, {14, bLeft && bDown && d}, {13, bRight && bUp && b},
    };
    const uint64_t nPerBand = uint64_t{nAcross} * nDown;
    const std::vector<float>& background = m_pFile->FillValuesForWriting();
    for (const auto& [nPiece, bRead] : pieces) {
        if (!bRead)
            continue;
        bool bCells = false;
        for (size_t band = 0; band < m_Inputs.size(); ++band) {
            // An update parks only what it recompressed; the file's own low bands are in the input.
            if (m_bUpdate && !pLarger->ll_out[nPiece].IsStored(band * nPerBand + m_nPrecinct))
                continue;
            SDK::CBuffer2D record;
            bool bNoCells = false;
            if (!pLarger->ll_out[nPiece].ReadBlock(band * nPerBand + m_nPrecinct, record, bNoCells))
                return false;
            SDK::CBuffer2D& input = m_Inputs[band];
            // A piece with no cells gives the band's background over the part of the record that
            // lies inside the input.
            if (bNoCells) {
                const SDK::CRect2D inside = Intersection(record, input);
                if (!IsEmptyRect(inside) &&
                    (!AttachView(band, inside) || !m_BandViews[band].Fill(band < background.size() ? background[band] : 0.0f)))
                    return false;
            } else if (!CopyOverlap(input, record, record.GetCellType(), static_cast<const uint8_t*>(record.GetData()),
                                    int64_t{record.GetStride()} * QRXCellSize(record.GetCellType()))) {
                return false;
            }
            // The flag follows the last band read for this piece.
            bCells = !bNoCells;
        }
        if (bCells)
            nFlags |= 1u << kPieceQuadrant[nPiece];
    }
    return true;
}

bool CWriter::CTileJob::ReadQuadrant(const SDK::CRect2D& rect, const SDK::CRect2D* pRegion, bool& bEmpty)
{
    CView& view = *m_pWriter->GetView();
    bEmpty = false;
    bool bResult = true;
    if (pRegion == nullptr) {
        // Without a region, the whole quadrant is read through views attached to it.
        bResult = AttachViews(rect) && view.WriteReadTile(rect, m_BandViews, bEmpty);
    } else {
        // A region update reads only what lies inside the region; the rest of a quadrant it touches
        // takes the background.
        const SDK::CRect2D inside = Intersection(rect, *pRegion);
        if (!IsEmptyRect(inside))
            bResult = AttachViews(inside) && view.WriteReadTile(inside, m_BandViews, bEmpty);
        const bool bPartial = inside.m_nX0 != rect.m_nX0 || inside.m_nY0 != rect.m_nY0 ||
                              inside.m_nX1 != rect.m_nX1 || inside.m_nY1 != rect.m_nY1;
        // When the region covers only part of the quadrant and the read found nothing, the region
        // part is filled with background. The quadrant is then treated as holding data, because
        // the rest of it holds the file's pixels.
        if (bResult && bPartial && bEmpty && !IsEmptyRect(inside)) {
            FillQuadrant(inside);
            bEmpty = false;
        }
        // The rest of the quadrant holds the file's pixels as the updater read them, in the view's
        // colours too: the whole quadrant is converted.
        if (!AttachViews(rect))
            return false;
    }
    // Empty quadrants are left for FillQuadrant, and conversion is skipped.
    if (!bResult || bEmpty)
        return bResult;
    // Only the first three bands are converted, and only when there are at least three.
    if (m_pWriter->NeedsColourConversion() && m_BandViews.size() >= 3 &&
        !ConvertTileToYUV(m_BandViews[0], m_BandViews[1], m_BandViews[2], m_bVectorPath))
        return false;
    const int32_t nOpacity = view.GetOpacityBandIndex();
    if (nOpacity >= 0 && size_t(nOpacity) < m_BandViews.size()) {
        SDK::CBuffer2D& band = m_BandViews[size_t(nOpacity)];
        // The opacity band is binarised line by line against the view's opacity maximum.
        for (int32_t y = band.m_nY0; y < band.m_nY1; ++y)
            BinariseOpacityLine(reinterpret_cast<float*>(band.CellAt(band.m_nX0, y)), uint64_t(band.GetWidth()),
                                static_cast<float>(view.GetOpacityMaximum()));
    }
    return true;
}

void CWriter::CTileJob::FillQuadrant(const SDK::CRect2D& rect)
{
    if (!AttachViews(rect))
        return;
    const std::vector<float>& values = m_pFile->FillValuesForWriting();
    for (size_t b = 0; b < m_BandViews.size(); ++b)
        (void)m_BandViews[b].Fill(b < values.size() ? values[b] : 0.0f);
}

}  // namespace QRX::VAV
