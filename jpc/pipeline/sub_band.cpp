#include "jpc/pipeline/sub_band.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/tile.h"
#include "jpc/t1/t1_coder.h"
#include "runtime/log.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

namespace detail {

namespace {

// One band edge of B-15: ceil((edge - offset x 2^(nb - 1)) / 2^nb), INT_MAX when 2^nb overflows.
int32_t BandEdge(int32_t nEdge, bool bHighPass, int64_t nBandLevels)
{
    const int64_t nScale = PowerOfTwo(nBandLevels);
    const int64_t nOffset = bHighPass ? PowerOfTwo(nBandLevels - 1) : 0;
    return CeilDivide32(int64_t{nEdge} - nOffset, nScale);
}

// A precinct edge on the resolution, before clipping: size x (index + floor(origin / size)).
int64_t RawPrecinctEdge(int32_t nOrigin, int32_t nSize, int64_t nIndex)
{
    return nSize <= 0 ? nOrigin : int64_t{nSize} * (nIndex + FloorDivide(nOrigin, nSize));
}

int32_t HalfUp(int64_t nValue)
{
    return static_cast<int32_t>(std::clamp<int64_t>(CeilDivide(nValue, 2), INT32_MIN, INT32_MAX));
}

}  // namespace

SDK::CRect2D GetSubBandPrecinctRect(const CResolution& resolution, uint32_t nColumn, uint32_t nRow, uint32_t nBand)
{
    if (nBand == SUB_BAND_LL)
        return SDK::CRect2D(resolution.GetPrecinctX0(nColumn), resolution.GetPrecinctY0(nRow),
                            resolution.GetPrecinctX1(nColumn), resolution.GetPrecinctY1(nRow));
    const CComponent& component = *resolution.GetComponent();
    const int64_t nBandLevels = int64_t{component.GetLevels()} + 1 - resolution.GetLevel();
    const bool bXHigh = nBand == SUB_BAND_HL || nBand == SUB_BAND_HH;
    const bool bYHigh = nBand == SUB_BAND_LH || nBand == SUB_BAND_HH;
    const int32_t nBX0 = BandEdge(component.m_nX0, bXHigh, nBandLevels);
    const int32_t nBX1 = BandEdge(component.m_nX1, bXHigh, nBandLevels);
    const int32_t nBY0 = BandEdge(component.m_nY0, bYHigh, nBandLevels);
    const int32_t nBY1 = BandEdge(component.m_nY1, bYHigh, nBandLevels);
    const int32_t nPW = resolution.m_nPrecinctWidth;
    const int32_t nPH = resolution.m_nPrecinctHeight;
    SDK::CRect2D rect;
    rect.m_nX0 = std::max(nBX0, HalfUp(RawPrecinctEdge(resolution.m_nX0, nPW, nColumn)));
    rect.m_nX1 = std::min(nBX1, HalfUp(RawPrecinctEdge(resolution.m_nX0, nPW, int64_t{nColumn} + 1)));
    rect.m_nY0 = std::max(nBY0, HalfUp(RawPrecinctEdge(resolution.m_nY0, nPH, nRow)));
    rect.m_nY1 = std::min(nBY1, HalfUp(RawPrecinctEdge(resolution.m_nY0, nPH, int64_t{nRow} + 1)));
    return rect;
}

SDK::CRect2D GetSubBandPrecinctRectOfIndex(const CResolution& resolution, uint32_t nPrecinct, uint32_t nBand)
{
    const uint32_t nWide = resolution.m_nPrecinctsWide;
    const uint32_t nColumn = nWide == 0 ? 0 : nPrecinct % nWide;
    const uint32_t nRow = nWide == 0 ? 0 : nPrecinct / nWide;
    return GetSubBandPrecinctRect(resolution, nColumn, nRow, nBand);
}

void GetCodeBlockGrid(const SDK::CRect2D& rect, int32_t nCodeBlockWidth, int32_t nCodeBlockHeight,
                      uint32_t& nAcross, uint32_t& nDown)
{
    nAcross = 0;
    nDown = 0;
    if (nCodeBlockWidth <= 0 || nCodeBlockHeight <= 0)
        return;
    nAcross = static_cast<uint32_t>(CeilDivide(rect.m_nX1, nCodeBlockWidth) - FloorDivide(rect.m_nX0, nCodeBlockWidth));
    nDown = static_cast<uint32_t>(CeilDivide(rect.m_nY1, nCodeBlockHeight) - FloorDivide(rect.m_nY0, nCodeBlockHeight));
}

}  // namespace detail

CSubBand::CSubBand(CPrecinct* pPrecinct, const CResolution& resolution, uint32_t nPrecinct, uint32_t nBand)
    : m_pPrecinct(pPrecinct), m_nBand(nBand), m_nCodeBlockWidth(resolution.m_nCodeBlockWidth),
      m_nCodeBlockHeight(resolution.m_nCodeBlockHeight)
{
    const SDK::CRect2D rect = detail::GetSubBandPrecinctRectOfIndex(resolution, nPrecinct, nBand);
    m_nX0 = rect.m_nX0;
    m_nY0 = rect.m_nY0;
    m_nX1 = rect.m_nX1;
    m_nY1 = rect.m_nY1;
    // A rectangle turned inside out by clipping has no grid; an empty one keeps its (empty) blocks.
    if (rect.m_nX0 <= rect.m_nX1 && rect.m_nY0 <= rect.m_nY1)
        detail::GetCodeBlockGrid(rect, m_nCodeBlockWidth, m_nCodeBlockHeight, m_nCodeBlocksAcross, m_nCodeBlocksDown);
    m_pLock = std::make_unique<SDK::CSpinRWLockImpl>();
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

detail::CCodeBlockBudget* CSubBand::FindBudget(int64_t& nStreamSize) const
{
    const CTilePartHeader* pTile = m_pPrecinct != nullptr ? m_pPrecinct->GetTile() : nullptr;
    CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    if (pCodeStream == nullptr)
        return nullptr;
    CIOStream* pStream = pCodeStream->GetStream();
    nStreamSize = pStream != nullptr ? pStream->Size() : 0;
    return &pCodeStream->m_CodeBlockBudget;
}

bool CSubBand::MakeCodeBlocks()
{
    if (HasCodeBlocks())
        return true;
    SDK::CSpinRWLockImpl::CScopedLock lock(m_pLock.get());
    if (HasCodeBlocks())
        return true;
    const uint32_t nBlocks = GetCodeBlockCount();
    int64_t nStreamSize = 0;
    detail::CCodeBlockBudget* pBudget = FindBudget(nStreamSize);
    if (pBudget != nullptr && !pBudget->Take(nBlocks, nStreamSize)) {
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CSubBand::MakeCodeBlocks :: %u code blocks would pass the code stream's budget of %llu",
               nBlocks, static_cast<unsigned long long>(detail::CCodeBlockBudget::LimitFor(nStreamSize)));
        return false;
    }
    m_pBudget = pBudget;
    m_InclusionTree.Init(m_nCodeBlocksAcross, m_nCodeBlocksDown);
    m_ZeroBitPlaneTree.Init(m_nCodeBlocksAcross, m_nCodeBlocksDown);
    if (nBlocks > 0) {
        m_pCodeBlocks = std::make_unique<CCodeBlock[]>(nBlocks);
        for (uint32_t n = 0; n < nBlocks; ++n)
            m_pCodeBlocks[n].Init(this, n);
    }
    m_bHasCodeBlocks.store(true, std::memory_order_release);
    return true;
}

CSubBand::~CSubBand()
{
    m_pLock->LockExclusive();
    m_pCodeBlocks.reset();
    if (m_pBudget != nullptr)
        m_pBudget->Give(GetCodeBlockCount());
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
    m_pPrecinct = nullptr;
    m_pLock->Unlock();
}

bool CSubBand::IsReadyToDecode(const char16_t* pMessage) const
{
    if (m_pPrecinct != nullptr &&
        m_pPrecinct->m_bHeaderReadDone.load(std::memory_order_acquire) ==
            CPrecinct::HeaderReadDoneStatusHeadersAndBodiesParsed)
        return true;
    QRXLog(QRXLogCategoryCodec, 30000, pMessage);
    return false;
}

void CSubBand::LogDecode() const
{
    const CResolution* pResolution = m_pPrecinct->GetResolution();
    const CComponent* pComponent = pResolution != nullptr ? pResolution->GetComponent() : nullptr;
    const CTilePartHeader* pTile = pComponent != nullptr ? pComponent->GetTile() : nullptr;
    QRXLog(QRXLogCategoryCodec, 10000,
           u"CSubBand::DecodeCodeBlocks for the tile %d, component %d, resolution %d, precinct %d, sideband %d",
           pTile != nullptr ? int32_t{pTile->GetTileIndex()} : -1,
           pComponent != nullptr ? int32_t{pComponent->GetComponentIndex()} : -1,
           pResolution != nullptr ? int32_t{pResolution->GetLevel()} : -1, static_cast<int32_t>(m_pPrecinct->GetIndex()),
           static_cast<int32_t>(m_nBand));
}

void CSubBand::DecodeCodeBlocks(int32_t nLayers, SDK::CellType eCellType)
{
    if (!IsReadyToDecode(u"CSubBand::DecodeCodeBlocks m_bHeaderReadDone !=HeaderReadDoneStatusHeadersAndBodiesParsed. "
                         u"ReadPackets NOT done yet."))
        return;
    if (static_cast<uint32_t>(GetDecodedBlockCount()) == GetCodeBlockCount())
        return;
    LogDecode();
    DecodeRange(nLayers, eCellType, 0, m_nCodeBlocksAcross, 0, m_nCodeBlocksDown);
}

void CSubBand::DecodeCodeBlocks(int32_t nLayers, SDK::CellType eCellType, const SDK::CRect2D& rect)
{
    if (!IsReadyToDecode(u"CSubBand::DecodeCodeBlocks m_bHeaderReadDone = false. ReadPackets NOT done yet."))
        return;
    LogDecode();
    if (static_cast<uint32_t>(GetDecodedBlockCount()) == GetCodeBlockCount() || GetCodeBlockCount() == 0)
        return;
    if (m_nCodeBlocksAcross == 1 && m_nCodeBlocksDown == 1) {
        DecodeRange(nLayers, eCellType, 0, 1, 0, 1);
        return;
    }
    const int64_t nCW = m_nCodeBlockWidth;
    const int64_t nCH = m_nCodeBlockHeight;
    const int64_t nFirstColumn = detail::FloorDivide(m_nX0, nCW);
    const int64_t nFirstRow = detail::FloorDivide(m_nY0, nCH);
    const int64_t nAcross = m_nCodeBlocksAcross;
    const int64_t nDown = m_nCodeBlocksDown;
    const int64_t nColumn0 = std::clamp<int64_t>(detail::FloorDivide(rect.m_nX0, nCW) - nFirstColumn, 0, nAcross - 1);
    const int64_t nRow0 = std::clamp<int64_t>(detail::FloorDivide(rect.m_nY0, nCH) - nFirstRow, 0, nDown - 1);
    const int64_t nColumn1 = std::min<int64_t>(detail::CeilDivide(int64_t{rect.m_nX1}, nCW) - nFirstColumn, nAcross);
    const int64_t nRow1 = std::min<int64_t>(detail::CeilDivide(int64_t{rect.m_nY1}, nCH) - nFirstRow, nDown);
    if (nColumn1 <= nColumn0 || nRow1 <= nRow0)
        return;
    DecodeRange(nLayers, eCellType, static_cast<uint32_t>(nColumn0), static_cast<uint32_t>(nColumn1),
                static_cast<uint32_t>(nRow0), static_cast<uint32_t>(nRow1));
}

namespace {

std::atomic<bool> g_bBlockRowJobs{true};
// The component pool's start-up size less the thread that asks for the range.
constexpr uint32_t kBlockRowHelpers = 7;
std::atomic<uint64_t> g_nBlockRowJobsQueued{0};

// The code-block rows of one range, claimed one at a time from a shared counter by the thread that
// asked for the range and by helper jobs on the component pool. Helpers hold it too, so that one
// starting after the range is done finds nothing left and never touches the sub-band.
struct SBlockRows {
    CSubBand* pSubBand = nullptr;
    int32_t nLayers = 0;
    SDK::CellType eCellType = SDK::CELL_INT16;
    uint32_t nColumn0 = 0;
    uint32_t nColumn1 = 0;
    uint32_t nRow1 = 0;
    uint32_t nRowCount = 0;
    std::atomic<uint32_t> nNextRow{0};
    std::mutex mutex;
    std::condition_variable finished;
    uint32_t nRowsDone = 0;  // guarded by mutex
};

void DecodeBlockRow(const SBlockRows& rows, CT1Coder* pCoder, uint32_t nRow)
{
    CSubBand& band = *rows.pSubBand;
    for (uint32_t nColumn = rows.nColumn0; nColumn < rows.nColumn1; ++nColumn) {
        CCodeBlock* pBlock = band.FindCodeBlock(nRow * band.m_nCodeBlocksAcross + nColumn);
        bool bDecoded = false;
        if (pBlock == nullptr || pBlock->m_nPasses == 0)
            continue;
        (void)pBlock->Decode(pCoder, rows.nLayers, rows.eCellType, bDecoded, nullptr);
        if (bDecoded)
            band.IncrementDecodedBlocks();
    }
}

// Decodes rows until none is left unclaimed.
void WorkThroughRows(SBlockRows& rows, CT1Coder* pCoder)
{
    for (;;) {
        const uint32_t nRow = rows.nNextRow.fetch_add(1, std::memory_order_relaxed);
        if (nRow >= rows.nRow1)
            return;
        DecodeBlockRow(rows, pCoder, nRow);
        std::lock_guard<std::mutex> lock(rows.mutex);
        if (++rows.nRowsDone == rows.nRowCount)
            rows.finished.notify_all();
    }
}

class CBlockRowJob : public CThreadPool::CJob {
public:
    explicit CBlockRowJob(std::shared_ptr<SBlockRows> pRows) : m_pRows(std::move(pRows)) { SetDeleteWhenDone(true); }

    void Run() override
    {
        if (m_pRows->nNextRow.load(std::memory_order_relaxed) >= m_pRows->nRow1)
            return;
        // Each helper keeps its own decoders; without memory for them it leaves the rows to others.
        std::unique_ptr<CT1Coder> pCoder;
        try {
            pCoder = std::make_unique<CT1Coder>(true);
        } catch (const std::bad_alloc&) {
            return;
        }
        WorkThroughRows(*m_pRows, pCoder.get());
    }

private:
    std::shared_ptr<SBlockRows> m_pRows;
};

// Helpers for the rows past the first, at most one per worker the caller leaves free, on the component
// pool; none when there is one row, without the pool, or while they are switched off.
void QueueBlockRowHelpers(const std::shared_ptr<SBlockRows>& pRows)
{
    CThreadPool* pPool = CComponent::GetThreadPool();
    if (!g_bBlockRowJobs.load(std::memory_order_relaxed) || pRows->nRowCount < 2 || pPool == nullptr)
        return;
    const uint32_t nHelpers = std::min<uint32_t>(pRows->nRowCount - 1, kBlockRowHelpers);
    for (uint32_t i = 0; i < nHelpers; ++i) {
        CBlockRowJob* pJob = nullptr;
        try {
            pJob = new CBlockRowJob(pRows);
        } catch (const std::bad_alloc&) {
            return;
        }
        if (!pPool->AddJob(pJob, false)) {
            delete pJob;
            return;
        }
        g_nBlockRowJobsQueued.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

namespace detail {

void SetBlockRowJobs(bool bOn)
{
    g_bBlockRowJobs.store(bOn, std::memory_order_relaxed);
}

uint64_t BlockRowJobsQueued()
{
    return g_nBlockRowJobsQueued.load(std::memory_order_relaxed);
}

}  // namespace detail

void CSubBand::DecodeRange(int32_t nLayers, SDK::CellType eCellType, uint32_t nColumn0, uint32_t nColumn1,
                           uint32_t nRow0, uint32_t nRow1)
{
    // A coder that keeps its decoders serves the whole range; a single block takes the process coder.
    std::unique_ptr<CT1Coder> pCoder;
    if (GetCodeBlockCount() > 1)
        pCoder = std::make_unique<CT1Coder>(true);
    std::shared_ptr<SBlockRows> pRows;
    try {
        pRows = std::make_shared<SBlockRows>();
    } catch (const std::bad_alloc&) {
    }
    // Without memory for rows to share, this thread decodes them all, as it would without helpers.
    SBlockRows unshared;
    SBlockRows& rows = pRows != nullptr ? *pRows : unshared;
    rows.pSubBand = this;
    rows.nLayers = nLayers;
    rows.eCellType = eCellType;
    rows.nColumn0 = nColumn0;
    rows.nColumn1 = nColumn1;
    rows.nRow1 = nRow1;
    rows.nRowCount = nRow1 > nRow0 ? nRow1 - nRow0 : 0;
    rows.nNextRow.store(nRow0, std::memory_order_relaxed);
    if (pRows != nullptr)
        QueueBlockRowHelpers(pRows);
    // This thread works through the rows too, and waits only for rows that a running helper claimed:
    // a helper still queued behind it in the pool finds nothing left when it starts.
    WorkThroughRows(rows, pCoder.get());
    std::unique_lock<std::mutex> lock(rows.mutex);
    rows.finished.wait(lock, [&] { return rows.nRowsDone == rows.nRowCount; });
}

void CSubBand::IncrementDecodedBlocks()
{
    m_pLock->LockExclusive();
    ++m_nDecodedBlocks;
    m_pLock->Unlock();
}

int32_t CSubBand::GetDecodedBlockCount()
{
    m_pLock->LockShared();
    const int32_t nCount = m_nDecodedBlocks;
    m_pLock->Unlock();
    return nCount;
}

void CSubBand::FreeCodeBlockBuffers()
{
    if (GetDecodedBlockCount() == 0 || !HasCodeBlocks())
        return;
    for (uint32_t n = 0; n < GetCodeBlockCount(); ++n)
        m_pCodeBlocks[n].FreeDecodedBuffers();
    m_pLock->LockExclusive();
    m_nDecodedBlocks = 0;
    m_pLock->Unlock();
}

}  // namespace QRX::JPC
