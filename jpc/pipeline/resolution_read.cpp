// The read side of a resolution: rows of the level (the inverse wavelet over its four bands, or the
// LL band itself at level 0) and lines of its sub-bands, taken from the precincts the line crosses,
// on the calling thread or, for lines across many undecoded precincts, as jobs on the resolution pool.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/band_line_plan.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/process_pool.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/resolution_write.h"
#include "jpc/pipeline/row_synthesis.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/log.h"
#include "runtime/spin_lock.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace {

// A single pool, shared by the resolutions of every component and tile, that InitThreadPool,
// FreeThreadPool, GetThreadPool and AddJob all go through.
detail::CProcessPool g_ResolutionPool(4);
// The first queued read job of the process lets the workers start before the reader goes on.
std::atomic<bool> g_bFirstJobPauseDone{false};

// Every type other than the three integer widths, float included, maps to CELL_IEEE4.
template <class T>
constexpr SDK::CellType CellTypeOf()
{
    if constexpr (std::is_same_v<T, int16_t>)
        return SDK::CELL_INT16;
    else if constexpr (std::is_same_v<T, int32_t>)
        return SDK::CELL_INT32;
    else if constexpr (std::is_same_v<T, int64_t>)
        return SDK::CELL_INT64;
    else
        return SDK::CELL_IEEE4;
}

// Zeroes cells x0 to x1 (exclusive, the buffer's columns) of one row.
void ZeroCells(SDK::CBuffer2D& buffer, int64_t x0, int64_t x1, int64_t y)
{
    // An empty range or a buffer without cells leaves nothing to do; the byte count is the cell
    // count times the cell size.
    if (x1 <= x0 || buffer.GetData() == nullptr)
        return;
    std::memset(buffer.CellAt(x0, y), 0, static_cast<size_t>(x1 - x0) * static_cast<size_t>(QRXCellSize(buffer.GetCellType())));
}

// A one-row buffer over the caller's cells of row y, columns x0 to x1 of `buffer`, placed at (nX0, nY).
bool AttachRow(SDK::CBuffer2D& row, const SDK::CBuffer2D& buffer, int32_t x0, int32_t x1, int32_t y, int32_t nX0,
               int32_t nY)
{
    // No cells are copied: the row points into the caller's buffer but is placed in level
    // coordinates. The stride is at least the row's width.
    return row.Attach(nX0, nY, nX0 + (x1 - x0), nY + 1, buffer.GetCellType(), buffer.CellAt(x0, y), buffer.GetHeapId(),
                      std::max(buffer.GetStride(), x1 - x0));
}

// Why a precinct read failed: its node error, else the error of parsing its packets, else a read error
// (a failed read never reports success's code).
CError PrecinctReadError(const CPrecinct& precinct)
{
    // The node's own error comes first, then the packet parse error. Failing both, a read error
    // stands in, so a failed read never carries a success code.
    if (static_cast<const CError&>(precinct).Failed())
        return static_cast<const CError&>(precinct);
    if (precinct.GetParseError().Failed())
        return precinct.GetParseError();
    return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
}

}  // namespace

// ---- Context ----

CResolution::Context::Context() = default;
// The synthesis objects are owned through unique_ptr and go with the context.
CResolution::Context::~Context() = default;

template <class T>
detail::CRowSynthesis<T>* CResolution::Context::GetSynthesis(CResolution& resolution, uint64_t nKey)
{
    // There is one synthesis slot per cell type, made on first use for that type and kept with the
    // key it was made for.
    std::unique_ptr<detail::CRowSynthesis<T>>* pSlot = nullptr;
    if constexpr (std::is_same_v<T, int16_t>)
        pSlot = &m_pSynthesis16;
    else if constexpr (std::is_same_v<T, int32_t>)
        pSlot = &m_pSynthesis32;
    else if constexpr (std::is_same_v<T, int64_t>)
        pSlot = &m_pSynthesis64;
    else
        pSlot = &m_pSynthesisFloat;
    if (*pSlot == nullptr) {
        const detail::SLevelRect level{resolution.m_nX0, resolution.m_nY0, resolution.m_nX1, resolution.m_nY1};
        // This is how the synthesis pulls its input: each band line it needs is read through
        // ReadSubBandLineMT into a one-row buffer laid over the synthesis's own memory.
        auto readBandLine = [&resolution, nKey](uint32_t nBand, int64_t nRow, int64_t nX0, int64_t nX1, T* pLine) {
            SDK::CBuffer2D line;
            return line.Attach(static_cast<int32_t>(nX0), static_cast<int32_t>(nRow), static_cast<int32_t>(nX1),
                               static_cast<int32_t>(nRow + 1), CellTypeOf<T>(), pLine, 0,
                               static_cast<int32_t>(nX1 - nX0)) &&
                   resolution.ReadSubBandLineMT(nKey, &line, static_cast<uint16_t>(nBand));
        };
        // An allocation failure comes back as null, which SynthesizeLevelRow reports as out of
        // memory.
        try {
            *pSlot = std::make_unique<detail::CRowSynthesis<T>>(level, readBandLine, resolution.m_pSynthesisBytes);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return pSlot->get();
}

std::unique_ptr<SDK::CNode2D::Context> CResolution::NewContext()
{
    return std::make_unique<Context>();
}

CResolution::Context* CResolution::GetResolutionContext(uint64_t nKey)
{
    return static_cast<Context*>(GetContext(nKey, true));
}

// Drops this key's context here, then on each level below in turn.
bool CResolution::UnLink(uint64_t nKey, uint16_t /*nCount*/)
{
    m_Contexts.Remove(nKey);
    if (m_nLevel == 0 || m_pComponent == nullptr)
        return false;
    CResolution* pLower = m_nLevel - 1u < m_pComponent->m_vResolutions.size() ? m_pComponent->m_vResolutions[m_nLevel - 1u]
                                                                              : nullptr;
    return pLower != nullptr && pLower->UnLink(nKey, 1);
}

// ---- Read ----

template <class T>
bool CResolution::SynthesizeLevelRow(uint64_t nKey, Context& context, SDK::CBuffer2D& row)
{
    // One row is made per call: rows m_nY0 to m_nY0 + 1 of the requested columns, written straight
    // into the row's cells.
    detail::CRowSynthesis<T>* pSynthesis = context.GetSynthesis<T>(*this, nKey);
    if (pSynthesis == nullptr) {
        static_cast<CError&>(*this) = detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
        return false;
    }
    return pSynthesis->SR_2D(row.m_nX0, row.m_nX1, row.m_nY0, row.m_nY0 + 1, static_cast<T*>(row.GetData()));
}

bool CResolution::ReadLevelRow(uint64_t nKey, Context& context, SDK::CBuffer2D& row)
{
    // Chooses the synthesis for the cell type of the destination row.
    switch (row.GetCellType()) {
    case SDK::CELL_INT16:
        return SynthesizeLevelRow<int16_t>(nKey, context, row);
    case SDK::CELL_INT32:
        return SynthesizeLevelRow<int32_t>(nKey, context, row);
    case SDK::CELL_INT64:
        return SynthesizeLevelRow<int64_t>(nKey, context, row);
    case SDK::CELL_IEEE4:
        return SynthesizeLevelRow<float>(nKey, context, row);
    default:
        // The wavelet is defined for these four cell types only; others are left as they are.
        return true;
    }
}

bool CResolution::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t /*nComponent*/)
{
    Context* pContext = GetResolutionContext(nKey);
    if (pContext == nullptr || pDestination == nullptr || pDestination->GetData() == nullptr) {
        static_cast<CError&>(*this) = detail::PlainError(pContext == nullptr ? QRX_ERROR_OUT_OF_MEMORY
                                                                            : QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    SDK::CBuffer2D& dst = *pDestination;
    // The destination is relative to the level's origin; columns outside the level are zero, and rows
    // outside it repeat the nearest row of the level.
    const int64_t nWidth = int64_t{m_nX1} - m_nX0, nHeight = int64_t{m_nY1} - m_nY0;
    // Example: a level 100 wide and a destination spanning columns -8 to 120 give a = 0 and b =
    // 100; columns -8 to 0 and 100 to 120 are zeroed.
    const int32_t a = static_cast<int32_t>(std::clamp<int64_t>(dst.m_nX0, 0, nWidth));
    const int32_t b = static_cast<int32_t>(std::clamp<int64_t>(dst.m_nX1, a, nWidth));
    bool bResult = true;
    int64_t nLastRow = INT64_MIN;
    for (int32_t i = dst.m_nY0; i < dst.m_nY1; ++i) {
        ZeroCells(dst, dst.m_nX0, a, i);
        ZeroCells(dst, b, dst.m_nX1, i);
        if (a >= b || nHeight <= 0)
            continue;
        // Rows are clamped into the level. With a height of 50, destination rows 50 to 52 all read
        // level row 49, once, and the later ones copy the destination row above.
        const int64_t nRow = std::clamp<int64_t>(i, 0, nHeight - 1);
        if (nRow == nLastRow) {
            std::memcpy(dst.CellAt(a, i), dst.CellAt(a, i - 1),
                        static_cast<size_t>(b - a) * static_cast<size_t>(QRXCellSize(dst.GetCellType())));
            continue;
        }
        SDK::CBuffer2D row;
        if (!AttachRow(row, dst, a, b, i, m_nX0 + a, static_cast<int32_t>(m_nY0 + nRow))) {
            static_cast<CError&>(*this) = detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
            return false;
        }
        row.SetNodeFlag(true);
        // Level 0 reads its LL band straight from the precincts; higher levels run the inverse
        // wavelet over their four bands.
        bResult = m_nLevel > 0 ? ReadLevelRow(nKey, *pContext, row) : ReadSubBandLineMT(nKey, &row, 0);
        // After a failed row nothing is remembered, so the next row is read again rather than
        // copied from a bad one.
        nLastRow = bResult ? nRow : INT64_MIN;
    }
    return bResult;
}

// ---- Sub-band lines ----

bool CResolution::ReadSubBandLineMT(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nBand)
{
    // A missing context or an empty line is logged or passed over with success, and no error is
    // set.
    Context* pContext = GetResolutionContext(nKey);
    if (pContext == nullptr) {
        QRXLog(QRXLogCategoryCodec, 30000, u"CResolution::ReadSubBandLineMT pCtx == NULL");
        return true;
    }
    if (pLine == nullptr || pLine->m_nX0 >= pLine->m_nX1)
        return true;
    // Above level 0 the LL band is the image of the level below, read through this node's input
    // rather than from precincts.
    if (nBand == SUB_BAND_LL && m_nLevel > 0)
        return ReadLowerResolutionLine(nKey, *pLine);
    return ReadPrecinctLine(nKey, *pLine, nBand);
}

bool CResolution::ReadLowerResolutionLine(uint64_t nKey, SDK::CBuffer2D& line)
{
    Context* pContext = GetResolutionContext(nKey);
    CNode2D* pInput = pContext->GetInput(0);
    // The source's rectangle is the input's when there is one, else this level's own.
    const SDK::CRect2D& source = pInput != nullptr ? static_cast<const SDK::CRect2D&>(*pInput) : *this;
    if (source.m_nX0 == source.m_nX1 || source.m_nY0 == source.m_nY1) {
        ZeroCells(line, line.m_nX0, line.m_nX1, line.m_nY0);
        return true;
    }
    if (pInput == nullptr) {
        // A level below that could not be made has no image: the read fails rather than show zeros.
        if (m_pComponent != nullptr && (m_nLevel - 1u >= m_pComponent->m_vResolutions.size() ||
                                        m_pComponent->m_vResolutions[m_nLevel - 1u] == nullptr)) {
            static_cast<CError&>(*this) = detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
            return false;
        }
        QRXLog(QRXLogCategoryCodec, 30000, u"CResolution::ReadSubBandLineMT pInput == NULL");
        return true;
    }
    SDK::CBuffer2D relative;
    // The line is renumbered relative to the source's origin, which the input's Read expects.
    if (!AttachRow(relative, line, line.m_nX0, line.m_nX1, line.m_nY0, line.m_nX0 - source.m_nX0,
                   line.m_nY0 - source.m_nY0))
        return false;
    return CNode2D::Read(nKey, &relative, 0);
}

struct CResolution::SBandEdges {
    // The edges read the grid along row 0 for columns and column 0 for rows. The lambdas hold a
    // pointer to the resolution, so the edges must not outlive it.
    static detail::SBandPrecinctEdges Of(const CResolution& resolution, uint32_t nBand)
    {
        detail::SBandPrecinctEdges edges;
        edges.nColumns = resolution.m_nPrecinctsWide;
        edges.nRows = resolution.m_nPrecinctsHigh;
        const CResolution* p = &resolution;
        edges.columnX0 = [p, nBand](uint32_t c) { return int64_t{p->GetSubBandPrecinctX0(c, 0, nBand)}; };
        edges.columnX1 = [p, nBand](uint32_t c) { return int64_t{p->GetSubBandPrecinctX1(c, 0, nBand)}; };
        edges.rowY0 = [p, nBand](uint32_t r) { return int64_t{p->GetSubBandPrecinctY0(0, r, nBand)}; };
        edges.rowY1 = [p, nBand](uint32_t r) { return int64_t{p->GetSubBandPrecinctY1(0, r, nBand)}; };
        return edges;
    }
};

bool CResolution::ReadPrecinctLine(uint64_t nKey, SDK::CBuffer2D& line, uint16_t nBand)
{
    const int32_t nLayers = GetResolutionContext(nKey)->m_nLayers;
    const detail::SBandPrecinctEdges edges = SBandEdges::Of(*this, nBand);
    // The plan splits the line into one piece per precinct column it crosses and gives the
    // precinct row and where zeroing starts.
    const detail::SBandLinePlan plan = detail::PlanBandLine(edges, line.m_nY0, line.m_nX0, line.m_nX1);
    const CJPC* pCodeStream = m_pComponent != nullptr && m_pComponent->GetTile() != nullptr
                                  ? m_pComponent->GetTile()->GetCodeStream()
                                  : nullptr;
    const uint16_t nThreads = pCodeStream != nullptr ? static_cast<uint16_t>(pCodeStream->m_nPrecinctThreadCount)
                                                     : kDefaultPrecinctThreads;
    const bool bByJobs = detail::ReadsBandLineByJobs(edges, plan, nThreads);
    // Waited for in order before the line is finished; a failed one's precinct error is kept.
    std::vector<std::unique_ptr<CReadJob>> jobs;
    bool bResult = true;
    int64_t nZeroFrom = plan.nZeroFrom;
    for (const detail::SBandLinePiece& piece : plan.pieces) {
        // Each precinct comes back referenced. Every path releases it: the inline read here, or
        // the job's Execute or destructor.
        CPrecinct* pPrecinct = m_PrecinctMap.GetPrecinct(piece.nColumn, plan.nRow);
        if (pPrecinct == nullptr) {
            static_cast<CError&>(*this) = detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
            bResult = false;
        } else {
            (void)pPrecinct->PrepareContext(nKey, nLayers);
            // Jobs are used only for precincts not yet decoded for these layers over this line;
            // decoded ones are cheap enough to read inline.
            if (bByJobs && !pPrecinct->IsDecodedUnder(nLayers, line)) {
                auto pJob = std::make_unique<CReadJob>(nKey, pPrecinct, &line, nBand);
                if (AddJob(pJob.get())) {
                    jobs.push_back(std::move(pJob));
                    // Only the first job queued in the process pauses 5 ms, once.
                    if (!g_bFirstJobPauseDone.exchange(true, std::memory_order_relaxed))
                        QRXSleep(5);
                    continue;
                }
                // No pool: the job reads here, as any precinct would.
                bResult = pJob->Execute();
                if (!bResult)
                    static_cast<CError&>(*this) = pJob->GetError();
            } else {
                bResult = pPrecinct->Read(nKey, &line, nBand);
                if (!bResult)
                    static_cast<CError&>(*this) = PrecinctReadError(*pPrecinct);
                (void)pPrecinct->UnRef();
            }
        }
        if (!bResult) {
            // Cells from the failed piece to the end of the line are zeroed below, rather than
            // left unwritten.
            nZeroFrom = piece.nX0;
            break;
        }
    }
    bool bJobsDone = true;
    // Every job writes into the caller's line, so all of them are waited for, even after a
    // failure, before the line is zeroed and returned.
    for (const std::unique_ptr<CReadJob>& pJob : jobs) {
        // Only the first failed job is recorded, and only when no inline read has already set an
        // error.
        if (!pJob->Wait() && bJobsDone) {
            bJobsDone = false;
            // A job the pool dropped unrun carries no error of its own.
            if (bResult)
                static_cast<CError&>(*this) = pJob->GetError().Failed() ? pJob->GetError()
                                                                        : detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
        }
    }
    bResult = bResult && bJobsDone;
    // A line outside the grid's rows is zeroed whole; inside, zeroing starts where the plan or the
    // first failure says.
    if (plan.bInsideRows)
        ZeroCells(line, nZeroFrom, line.m_nX1, line.m_nY0);
    else
        ZeroCells(line, line.m_nX0, line.m_nX1, line.m_nY0);
    return bResult;
}

// ---- Jobs and the pool ----

CResolution::CReadJob::CReadJob(uint64_t nKey, CPrecinct* pPrecinct, SDK::CBuffer2D* pLine, uint16_t nBand)
    : m_nKey(nKey), m_pPrecinct(pPrecinct), m_pLine(pLine), m_nBand(nBand)
{
}

// A job the pool never ran still holds its precinct reference, which is released here.
CResolution::CReadJob::~CReadJob()
{
    if (m_pPrecinct != nullptr)
        (void)m_pPrecinct->UnRef();
}

// The pointer is cleared after the reference is released, so the destructor does not release it a
// second time.
bool CResolution::CReadJob::Execute()
{
    const bool bResult = m_pPrecinct->Read(m_nKey, m_pLine, m_nBand);
    if (!bResult)
        m_Error = PrecinctReadError(*m_pPrecinct);
    (void)m_pPrecinct->UnRef();
    m_pPrecinct = nullptr;
    return bResult;
}

void CResolution::InitThreadPool()
{
    g_ResolutionPool.Init();
}

void CResolution::FreeThreadPool()
{
    g_ResolutionPool.Free();
}

CThreadPool* CResolution::GetThreadPool()
{
    return g_ResolutionPool.Get();
}

bool CResolution::AddJob(CThreadPool::CJob* pJob)
{
    return g_ResolutionPool.AddJob(pJob);
}

}  // namespace QRX::JPC
