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

bool CSubBand::FindBlockRange(const SDK::CRect2D& rect, SBlockRange& range) const
{
    if (GetCodeBlockCount() == 0)
        return false;
    if (m_nCodeBlocksAcross == 1 && m_nCodeBlocksDown == 1) {
        range = SBlockRange{0, 1, 0, 1};
        return true;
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
        return false;
    range = SBlockRange{static_cast<uint32_t>(nColumn0), static_cast<uint32_t>(nColumn1), static_cast<uint32_t>(nRow0),
                        static_cast<uint32_t>(nRow1)};
    return true;
}

void CSubBand::DecodeCodeBlocks(int32_t nLayers, SDK::CellType eCellType, const SDK::CRect2D& rect)
{
    if (!IsReadyToDecode(u"CSubBand::DecodeCodeBlocks m_bHeaderReadDone = false. ReadPackets NOT done yet."))
        return;
    LogDecode();
    SBlockRange range;
    if (static_cast<uint32_t>(GetDecodedBlockCount()) == GetCodeBlockCount() || !FindBlockRange(rect, range))
        return;
    DecodeRange(nLayers, eCellType, range.nColumn0, range.nColumn1, range.nRow0, range.nRow1);
}

namespace {

// A one-row block range with its layer key, packed as key, row, first and end column (16 bits each),
// so that one atomic holds it; 0 (never a range: the end column is above 0) where a value is wider.
uint64_t PackAheadMark(uint16_t nKey, uint32_t nRow, uint32_t nColumn0, uint32_t nColumn1)
{
    if (nRow > 0xFFFF || nColumn0 > 0xFFFF || nColumn1 > 0xFFFF)
        return 0;
    return uint64_t{nKey} << 48 | uint64_t{nRow} << 32 | uint64_t{nColumn0} << 16 | nColumn1;
}

// Whether the packed range `held` covers `wanted`: the same key and row, and the columns within.
bool AheadMarkCovers(uint64_t nHeld, uint64_t nWanted)
{
    constexpr uint64_t kColumn = 0xFFFF;
    return nHeld != 0 && nWanted != 0 && nHeld >> 32 == nWanted >> 32 &&
           (nHeld >> 16 & kColumn) <= (nWanted >> 16 & kColumn) && (nWanted & kColumn) <= (nHeld & kColumn);
}

}  // namespace

bool CSubBand::FindAheadRange(int32_t nLayers, const SDK::CRect2D& rect, SBlockRange& range, uint64_t& nMark) const
{
    SDK::CRect2D inside;
    Intersect(inside, rect);
    if (inside.m_nX0 >= inside.m_nX1 || inside.m_nY0 >= inside.m_nY1 || !HasCodeBlocks() ||
        !FindBlockRange(inside, range))
        return false;
    const uint32_t nComponentLayers = m_pPrecinct != nullptr ? m_pPrecinct->GetLayerCount() : 0;
    const auto nKey = static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(nLayers), nComponentLayers));
    nMark = range.nRow1 - range.nRow0 == 1 ? PackAheadMark(nKey, range.nRow0, range.nColumn0, range.nColumn1) : 0;
    return true;
}

bool CSubBand::IsDecodedAhead(int32_t nLayers, const SDK::CRect2D& rect) const
{
    SBlockRange range;
    uint64_t nMark = 0;
    return !FindAheadRange(nLayers, rect, range, nMark) ||
           AheadMarkCovers(m_nDecodedAhead.load(std::memory_order_acquire), nMark);
}

uint64_t CSubBand::FindBlocksToDecodeAhead(int32_t nLayers, const SDK::CRect2D& rect, std::vector<CCodeBlock*>& blocks)
{
    SBlockRange range;
    uint64_t nMark = 0;
    if (!FindAheadRange(nLayers, rect, range, nMark))
        return 0;
    for (uint32_t nRow = range.nRow0; nRow < range.nRow1; ++nRow) {
        for (uint32_t nColumn = range.nColumn0; nColumn < range.nColumn1; ++nColumn) {
            CCodeBlock* pBlock = FindCodeBlock(nRow * m_nCodeBlocksAcross + nColumn);
            if (pBlock != nullptr && pBlock->m_nPasses != 0 && !pBlock->IsDecoded(nLayers))
                blocks.push_back(pBlock);
        }
    }
    return nMark;
}

void CSubBand::NoteDecodedAhead(uint64_t nMark)
{
    if (nMark != 0)
        m_nDecodedAhead.store(nMark, std::memory_order_release);
}

namespace {

std::atomic<bool> g_bCodeBlockJobs{true};
// The component pool's start-up size less the thread that asks for the blocks.
constexpr size_t kCodeBlockHelpers = 7;
std::atomic<uint64_t> g_nCodeBlockJobsQueued{0};

void DecodeOneBlock(CCodeBlock& block, CT1Coder* pCoder, int32_t nLayers, SDK::CellType eCellType)
{
    bool bDecoded = false;
    (void)block.Decode(pCoder, nLayers, eCellType, bDecoded, nullptr);
    if (bDecoded)
        block.GetSubBand()->IncrementDecodedBlocks();
}

}  // namespace

namespace detail {

// The blocks are claimed one at a time from a shared counter by helper jobs on the component pool and
// by the thread that finishes the list. Helpers hold the list too, so that one starting after the list
// is finished or cancelled finds nothing left and never touches a block.
struct CSharedCodeBlocks::SShared {
    std::vector<CCodeBlock*> blocks;
    int32_t nLayers = 0;
    SDK::CellType eCellType = SDK::CELL_INT16;
    std::atomic<size_t> nNext{0};
    std::mutex mutex;
    std::condition_variable decoded;
    size_t nDone = 0;  // guarded by mutex

    // Decodes blocks until none is left unclaimed.
    void WorkThrough(CT1Coder* pCoder)
    {
        const size_t nCount = blocks.size();
        for (;;) {
            const size_t n = nNext.fetch_add(1, std::memory_order_relaxed);
            if (n >= nCount)
                return;
            DecodeOneBlock(*blocks[n], pCoder, nLayers, eCellType);
            std::lock_guard<std::mutex> lock(mutex);
            ++nDone;
            decoded.notify_all();
        }
    }

    // Waits until the blocks claimed before the counter reached nClaimed are decoded.
    void WaitFor(size_t nClaimed)
    {
        std::unique_lock<std::mutex> lock(mutex);
        decoded.wait(lock, [&] { return nDone == std::min(nClaimed, blocks.size()); });
    }
};

namespace {

// The coder that keeps its decoders on this thread, lent to one list at a time: a helper or a finishing
// thread reuses the decoders and their buffers of the lists before instead of building them afresh. A
// list worked through while the thread's coder is lent (none is today) gets a coder of its own.
class CThreadCoder {
public:
    CThreadCoder()
    {
        if (!t_bLent && EnsureKept()) {
            t_bLent = true;
            m_pCoder = t_pKept.get();
            return;
        }
        m_pOwn.reset(new (std::nothrow) CT1Coder(true));
        m_pCoder = m_pOwn.get();
    }
    ~CThreadCoder()
    {
        if (m_pOwn == nullptr && m_pCoder != nullptr)
            t_bLent = false;
    }
    CThreadCoder(const CThreadCoder&) = delete;
    CThreadCoder& operator=(const CThreadCoder&) = delete;

    // Null when memory ran out.
    CT1Coder* Get() const { return m_pCoder; }

private:
    static bool EnsureKept()
    {
        if (t_pKept == nullptr)
            t_pKept.reset(new (std::nothrow) CT1Coder(true));
        return t_pKept != nullptr;
    }

    static thread_local std::unique_ptr<CT1Coder> t_pKept;
    static thread_local bool t_bLent;
    std::unique_ptr<CT1Coder> m_pOwn;
    CT1Coder* m_pCoder = nullptr;
};

thread_local std::unique_ptr<CT1Coder> CThreadCoder::t_pKept;
thread_local bool CThreadCoder::t_bLent = false;

class CCodeBlockJob : public CThreadPool::CJob {
public:
    explicit CCodeBlockJob(std::shared_ptr<CSharedCodeBlocks::SShared> pShared) : m_pShared(std::move(pShared))
    {
        SetDeleteWhenDone(true);
    }

    void Run() override
    {
        if (m_pShared->nNext.load(std::memory_order_relaxed) >= m_pShared->blocks.size())
            return;
        // Without memory for decoders a helper leaves the blocks to others.
        CThreadCoder coder;
        if (coder.Get() != nullptr)
            m_pShared->WorkThrough(coder.Get());
    }

private:
    std::shared_ptr<CSharedCodeBlocks::SShared> m_pShared;
};

// Helpers, at most one per worker the caller leaves free, on the component pool; none without the
// pool or while they are switched off; nHelpers at most. A helper that could not start at once would
// find a list that its caller finishes taken by the time a worker is free, so such a list gets helpers
// only on free workers; a list decoded in the background waits for its helpers.
void QueueCodeBlockHelpers(const std::shared_ptr<CSharedCodeBlocks::SShared>& pShared, size_t nHelpers,
                           bool bInBackground)
{
    CThreadPool* pPool = CComponent::GetThreadPool();
    if (!g_bCodeBlockJobs.load(std::memory_order_relaxed) || pPool == nullptr || nHelpers == 0)
        return;
    const size_t nFree = bInBackground ? kCodeBlockHelpers : size_t{pPool->GetFreeWorkerCount()};
    const size_t nQueued = std::min({nHelpers, kCodeBlockHelpers, nFree});
    for (size_t i = 0; i < nQueued; ++i) {
        CCodeBlockJob* pJob = nullptr;
        try {
            pJob = new CCodeBlockJob(pShared);
        } catch (const std::bad_alloc&) {
            return;
        }
        if (!pPool->AddJob(pJob, false)) {
            delete pJob;
            return;
        }
        g_nCodeBlockJobsQueued.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void SetCodeBlockJobs(bool bOn)
{
    g_bCodeBlockJobs.store(bOn, std::memory_order_relaxed);
}

uint64_t CodeBlockJobsQueued()
{
    return g_nCodeBlockJobsQueued.load(std::memory_order_relaxed);
}

CSharedCodeBlocks::CSharedCodeBlocks() = default;
CSharedCodeBlocks::~CSharedCodeBlocks() = default;

bool CSharedCodeBlocks::Start(std::vector<CCodeBlock*>& blocks, int32_t nLayers, SDK::CellType eCellType,
                              bool bInBackground)
{
    try {
        m_pShared = std::make_shared<SShared>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_pShared->blocks.swap(blocks);
    m_pShared->nLayers = nLayers;
    m_pShared->eCellType = eCellType;
    // The finishing thread takes the first block unless the list is decoded in the background.
    const size_t nCount = m_pShared->blocks.size();
    QueueCodeBlockHelpers(m_pShared, bInBackground ? nCount : nCount - std::min<size_t>(nCount, 1), bInBackground);
    return true;
}

void CSharedCodeBlocks::Finish()
{
    if (m_pShared == nullptr)
        return;
    if (m_pShared->nNext.load(std::memory_order_relaxed) < m_pShared->blocks.size()) {
        // The thread's coder serves the rest; without one the process coder does.
        CThreadCoder coder;
        m_pShared->WorkThrough(coder.Get());
    }
    // This thread waits only for blocks that a running helper claimed: a helper still queued behind it
    // in the pool finds nothing left when it starts.
    m_pShared->WaitFor(m_pShared->blocks.size());
    m_pShared.reset();
}

void CSharedCodeBlocks::Cancel()
{
    if (m_pShared == nullptr)
        return;
    const size_t nClaimed = m_pShared->nNext.exchange(m_pShared->blocks.size(), std::memory_order_relaxed);
    m_pShared->WaitFor(nClaimed);
    m_pShared.reset();
}

bool DecodeCodeBlocksShared(std::vector<CCodeBlock*>& blocks, int32_t nLayers, SDK::CellType eCellType)
{
    CSharedCodeBlocks shared;
    if (!shared.Start(blocks, nLayers, eCellType, false))
        return false;
    shared.Finish();
    return true;
}

}  // namespace detail

void CSubBand::DecodeRange(int32_t nLayers, SDK::CellType eCellType, uint32_t nColumn0, uint32_t nColumn1,
                           uint32_t nRow0, uint32_t nRow1)
{
    std::vector<CCodeBlock*> blocks;
    try {
        blocks.reserve(size_t{nColumn1 - nColumn0} * (nRow1 - nRow0));
        for (uint32_t nRow = nRow0; nRow < nRow1; ++nRow) {
            for (uint32_t nColumn = nColumn0; nColumn < nColumn1; ++nColumn) {
                CCodeBlock* pBlock = FindCodeBlock(nRow * m_nCodeBlocksAcross + nColumn);
                if (pBlock != nullptr && pBlock->m_nPasses != 0)
                    blocks.push_back(pBlock);
            }
        }
    } catch (const std::bad_alloc&) {
        blocks.clear();
    }
    if (!blocks.empty() && detail::DecodeCodeBlocksShared(blocks, nLayers, eCellType))
        return;
    // Without memory for a list to share, this thread decodes the blocks one by one.
    for (uint32_t nRow = nRow0; nRow < nRow1; ++nRow) {
        for (uint32_t nColumn = nColumn0; nColumn < nColumn1; ++nColumn) {
            CCodeBlock* pBlock = FindCodeBlock(nRow * m_nCodeBlocksAcross + nColumn);
            if (pBlock != nullptr && pBlock->m_nPasses != 0)
                DecodeOneBlock(*pBlock, nullptr, nLayers, eCellType);
        }
    }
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
    m_nDecodedAhead.store(0, std::memory_order_release);
    if (GetDecodedBlockCount() == 0 || !HasCodeBlocks())
        return;
    for (uint32_t n = 0; n < GetCodeBlockCount(); ++n)
        m_pCodeBlocks[n].FreeDecodedBuffers();
    m_pLock->LockExclusive();
    m_nDecodedBlocks = 0;
    m_pLock->Unlock();
}

}  // namespace QRX::JPC
