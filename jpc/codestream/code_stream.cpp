/*
 * Opens a JPEG 2000 code stream and serves tiles and read streams to worker threads.
 * ParseCodestream opens the file base, fills the pool with clones of the source stream (a packet
 * stream is used directly instead), parses the main header, then empties every resolution's
 * precinct map. Tiles sit in a vector of atomic pointers: CreateTiles fills empty slots once under
 * a three-state flag, SetTile publishes by compare-exchange, and GetTile hands them out, parsing
 * on first use in offset mode. Workers take a pooled stream with GetPooledStream and must hand it
 * back with ReleasePooledStream, both under m_PoolLock. ParseStreamedSOT builds tiles from first
 * tile parts as they arrive and skips later parts to their end.
 */
#include "jpc/codestream/code_stream.h"

#include <algorithm>

#include "jpc/codestream/precinct_map.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/config.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace {

// How long GetPooledStream waits for a free entry before it clones a new stream: 100 ms, in
// microseconds.
constexpr int64_t kPoolGrowthWaitUs = 100 * 1000;

// The user preference, or 0 when it cannot be read.
float ReadReconstructionParameter()
{
    double dValue = 0.0;
    if (QRXPrefsUserGetDoubleW(u"QRXJP2_RECONSTRUCTION_PARAMETER", &dValue) != QRX_ERROR_NONE)
        return 0.0f;
    return static_cast<float>(dValue);
}

}  // namespace

CJPC::CJPC(bool bOffsetMode)
    : m_bOffsetMode(bOffsetMode), m_fReconstructionParameter(ReadReconstructionParameter()),
      m_WorkerPool(4, false, false, false, false)
{
    // The pool holds at least one entry even when the configured size is 0; the entries have no
    // stream until FillPool and all count as unused.
    const uint32_t nEntries = std::max<uint32_t>(API::CConfig::GetJP2StreamPoolSize(), 1);
    for (uint32_t i = 0; i < nEntries; ++i)
        m_vStreamPool.push_back(std::make_unique<SPooledStream>());
    m_nNrUnusedStreams = nEntries;
}

CJPC::~CJPC()
{
    FreeTilesAndStreams();
}

CError CJPC::ParseCodestream(CIOStream* pStream)
{
    if (pStream == nullptr)
        return detail::PlainError(QRX_ERROR_INVALID_ARGUMENTS);
    CError error = SDK::CFileBase::Open(pStream);
    if (error.Failed())
        return error;
    // A packet stream is read through itself, so it fills no pool.
    if (!pStream->IsPacketStream())
        FillPool(*pStream);
    // A parse that reports a fault leaves the packet-index pair as a new object has it.
    m_bPacketIndexPresent = false;
    m_bPacketIndexDisabled = false;
    error = CMainHeader::Parse(*this, *pStream);
    // Every precinct map of every tile's resolutions is emptied, also when the header parse
    // failed; the parse error is returned afterwards.
    for (size_t i = 0; i < m_vTiles.size(); ++i) {
        CTilePartHeader* pTile = m_vTiles[i].load(std::memory_order_acquire);
        if (pTile == nullptr)
            continue;
        for (CComponent* pComponent : pTile->m_vComponents) {
            if (pComponent == nullptr)
                continue;
            for (CResolution* pResolution : pComponent->m_vResolutions) {
                if (pResolution != nullptr)
                    pResolution->m_PrecinctMap.DeleteAllPrecincts(true);
            }
        }
    }
    return error;
}

void CJPC::FillPool(CIOStream& stream)
{
    CMutexLock lock(m_PoolLock);
    // A one-entry pool shares the caller's stream and clones nothing.
    if (m_vStreamPool.size() == 1) {
        m_vStreamPool[0]->m_pStream = &stream;
        return;
    }
    for (size_t i = 0; i < m_vStreamPool.size(); ++i) {
        SPooledStream& entry = *m_vStreamPool[i];
        entry.m_pOwned = stream.Clone();
        entry.m_pStream = entry.m_pOwned.get();
        // A failed clone after the first leaves that entry with a null stream, which
        // TakeFreePooledStream passes over.
        if (i == 0 && entry.m_pStream == nullptr) {
            // Without a first clone the pool shares the stream itself.
            m_vStreamPool.resize(1);
            m_vStreamPool[0]->m_pStream = &stream;
            m_nNrUnusedStreams = 1;
            return;
        }
    }
}

CError CJPC::UnParseCodestream(CIOStream* pStream)
{
    if (pStream == nullptr)
        return detail::PlainError(QRX_ERROR_INVALID_ARGUMENTS);
    return CMainHeader::UnParse(*this, *pStream);
}

bool CJPC::AddJob(CThreadPool::CJob* pJob)
{
    return m_WorkerPool.AddJob(pJob, false);
}

// ---- Tiles -----------------------------------------------------------------------------------

void CJPC::GetTiles(std::vector<CTilePartHeader*>& vTiles)
{
    const size_t nTiles = GetNumTiles();
    // Existing slots keep their tiles, and tiles beyond a smaller count are deleted; for example,
    // 6 slots and 4 tiles delete slots 4 and 5.
    if (m_vTiles.size() != nTiles) {
        std::vector<std::atomic<CTilePartHeader*>> vResized(nTiles);
        for (size_t i = 0; i < std::min(nTiles, m_vTiles.size()); ++i)
            vResized[i].store(m_vTiles[i].load(std::memory_order_acquire), std::memory_order_relaxed);
        for (size_t i = nTiles; i < m_vTiles.size(); ++i)
            delete m_vTiles[i].load(std::memory_order_acquire);
        m_vTiles = std::move(vResized);
    }
    vTiles.resize(m_vTiles.size());
    for (size_t i = 0; i < m_vTiles.size(); ++i)
        vTiles[i] = m_vTiles[i].load(std::memory_order_acquire);
}

bool CJPC::CreateTiles(CJPC* pCodeStream, uint32_t nFirst, uint32_t nLast)
{
    for (;;) {
        uint8_t nState = m_nTileCreationState.load(std::memory_order_acquire);
        if (nState == ONCE_DONE)
            return true;
        // Polls every 50 ms until the running call ends, then loops: DONE returns true, and IDLE
        // after a failure lets this thread race for the compare-exchange and run it itself.
        if (nState == ONCE_RUNNING) {
            QRXLogNarrow(QRXLogCategoryCodec, 20000, "CJPC::CreateTiles already started by another thread");
            while (m_nTileCreationState.load(std::memory_order_acquire) == ONCE_RUNNING)
                QRXSleep(50);
            QRXLogNarrow(QRXLogCategoryCodec, 20000, "CJPC::CreateTiles finished by another thread");
            continue;  // done, or failed: then this call runs it itself
        }
        if (m_nTileCreationState.compare_exchange_strong(nState, ONCE_RUNNING, std::memory_order_acq_rel))
            break;
    }
    const uint64_t nTiles = GetNumTiles();
    // Going back to IDLE on failure lets a later call try again, for example once GetTiles has
    // sized the vector to the tile count.
    if (m_vTiles.size() != nTiles || nTiles == 0) {
        m_nTileCreationState = ONCE_IDLE;
        return false;
    }
    // nLast is clipped to the last tile: with 4 tiles, nFirst 0 and nLast 0xFFFFFFFF give tiles 0
    // to 3.
    const uint64_t nEnd = std::min<uint64_t>(nLast, nTiles - 1);
    for (uint64_t i = nFirst; i <= nEnd; ++i) {
        if (m_vTiles[i].load(std::memory_order_acquire) != nullptr)
            continue;
        auto* pTile = new CTilePartHeader(pCodeStream);
        pTile->m_nSlot = static_cast<uint32_t>(i);
        m_vTiles[i].store(pTile, std::memory_order_release);
        pTile->UnRef();
    }
    m_nTileCreationState = ONCE_DONE;
    return true;
}

CTilePartHeader* CJPC::GetTile(int32_t nTile, bool bParse, bool bRef)
{
    if (nTile == -1)
        nTile = m_nCurrentTile.load(std::memory_order_relaxed);
    if (nTile < 0 || static_cast<size_t>(nTile) >= m_vTiles.size())
        return nullptr;
    CTilePartHeader* pTile = m_vTiles[static_cast<size_t>(nTile)].load(std::memory_order_acquire);
    if (pTile == nullptr)
        return nullptr;
    // With bRef the caller waits out a purge under way and later drops the tile with UnRef, as
    // GetNumPackets does.
    if (bRef)
        pTile->WaitForPurge();
    // Parsing only happens in offset mode when the tile's offset is known; its result is ignored
    // and the tile is returned either way.
    if (m_bOffsetMode && bParse && !pTile->IsParsed() && static_cast<size_t>(nTile) < m_vTilePartOffsets.size())
        (void)pTile->Parse(*this, static_cast<uint32_t>(nTile), m_vTilePartOffsets[static_cast<size_t>(nTile)]);
    return pTile;
}

bool CJPC::SetTile(uint32_t nTile, CTilePartHeader* pTile)
{
    // The index is cut to 16 bits before the range check.
    const uint16_t nIndex = static_cast<uint16_t>(nTile);
    if (pTile == nullptr || nIndex >= m_vTiles.size())
        return false;
    if (m_vTiles[nIndex].load(std::memory_order_acquire) == pTile)
        return true;
    // Set before the tile is published: readers log the slot without a lock.
    pTile->m_nSlot = nIndex;
    CTilePartHeader* pExpected = nullptr;
    // Only an empty slot takes the tile; if another tile got in first the call fails, unless that
    // tile is this one.
    if (m_vTiles[nIndex].compare_exchange_strong(pExpected, pTile, std::memory_order_acq_rel))
        return true;
    return pExpected == pTile;
}

void CJPC::FreeTilesAndStreams()
{
    // Tiles are deleted before the streams that they may read from are closed.
    for (std::atomic<CTilePartHeader*>& slot : m_vTiles)
        delete slot.exchange(nullptr, std::memory_order_acq_rel);
    CMutexLock lock(m_PoolLock);
    // A one-entry pool is not closed; clearing the vector still destroys any owned clone.
    if (m_vStreamPool.size() > 1) {
        for (std::unique_ptr<SPooledStream>& pEntry : m_vStreamPool) {
            if (pEntry->m_pOwned)
                (void)pEntry->m_pOwned->Close();
        }
    }
    m_vStreamPool.clear();
    m_nNrUnusedStreams = 0;
}

// ---- The read-stream pool ----------------------------------------------------------------------

void CJPC::TrimPool()
{
    CMutexLock lock(m_PoolLock);
    // Closes idle owned clones while the unused count is above the threshold: 10 unused with a
    // threshold of 8 close two. Entries that share the code stream's stream are never removed.
    while (m_nNrUnusedStreams > m_nNrUnusedStreamsTH) {
        auto it = std::find_if(m_vStreamPool.begin(), m_vStreamPool.end(), [](const std::unique_ptr<SPooledStream>& p) {
            return p->m_pStream != nullptr && !p->m_bInUse && p->m_pOwned != nullptr;
        });
        if (it == m_vStreamPool.end()) {
            QRXLogNarrow(QRXLogCategoryCodec, 30000,
                         "m_nNrUnusedStreams %d > m_nNrUnusedStreamsTH %d, but not one cannot be deleted. Total %d",
                         int32_t(m_nNrUnusedStreams), int32_t(m_nNrUnusedStreamsTH), int32_t(m_vStreamPool.size()));
            // No removable entry is left, so the count is reset to end the loop.
            m_nNrUnusedStreams = 0;
            return;
        }
        (void)(*it)->m_pOwned->Close();
        m_vStreamPool.erase(it);
        --m_nNrUnusedStreams;
    }
}

CJPC::SPooledStream* CJPC::TakeFreePooledStream()
{
    // A zero count returns at once without scanning.
    if (m_nNrUnusedStreams == 0)
        return nullptr;
    for (std::unique_ptr<SPooledStream>& pEntry : m_vStreamPool) {
        if (pEntry->m_pStream != nullptr && !pEntry->m_bInUse) {
            pEntry->m_bInUse = true;
            --m_nNrUnusedStreams;
            return pEntry.get();
        }
    }
    return nullptr;
}

CJPC::SPooledStream* CJPC::GetPooledStream()
{
    // Trimming first means a taker never keeps more idle clones than the threshold.
    TrimPool();
    const int64_t nStart = QRXGetTimeStampUs();
    for (;;) {
        {
            CMutexLock lock(m_PoolLock);
            if (SPooledStream* pEntry = TakeFreePooledStream())
                return pEntry;
            // A packet stream is read through itself, and a pool without any stream would wait forever.
            CIOStream* pOwn = GetStream();
            if (pOwn == nullptr || pOwn->IsPacketStream() || !HasPooledStreams())
                return nullptr;
            // After 100 ms without a free entry a new clone joins the pool already in use, so the
            // unused count stays as it was; a failed clone is logged and the wait goes on.
            if (QRXGetTimeStampUs() - nStart > kPoolGrowthWaitUs) {
                std::unique_ptr<CIOStream> pClone = pOwn->Clone();
                if (pClone) {
                    auto pEntry = std::make_unique<SPooledStream>();
                    pEntry->m_pStream = pClone.get();
                    pEntry->m_pOwned = std::move(pClone);
                    pEntry->m_bInUse = true;
                    m_vStreamPool.push_back(std::move(pEntry));
                    return m_vStreamPool.back().get();
                }
                QRXLogNarrow(QRXLogCategoryCodec, 30000, "Could not create a new stream pool. Total %d",
                             int32_t(m_vStreamPool.size()));
            }
        }
        // The sleep is outside the lock, so releasers can hand their entries back meanwhile.
        QRXSleep(10);
    }
}

void CJPC::ReleasePooledStream(SPooledStream* pEntry, bool bCount)
{
    if (pEntry == nullptr)
        return;
    CMutexLock lock(m_PoolLock);
    pEntry->m_bInUse = false;
    // With bCount false the entry is freed without being counted as unused, so
    // TakeFreePooledStream's zero check still returns null until a counted release.
    if (bCount)
        ++m_nNrUnusedStreams;
}

bool CJPC::HasPooledStreams() const
{
    return std::any_of(m_vStreamPool.begin(), m_vStreamPool.end(),
                       [](const std::unique_ptr<SPooledStream>& pEntry) { return pEntry->m_pStream != nullptr; });
}

size_t CJPC::GetPoolSize()
{
    CMutexLock lock(m_PoolLock);
    return m_vStreamPool.size();
}

// ---- Comments and packets ------------------------------------------------------------------------

CError CJPC::GetComments(std::vector<CCOMMarker>& vComments)
{
    CIOStream* pOwn = GetStream();
    SPooledStream* pEntry = nullptr;
    CIOStream* pStream = pOwn;
    // A packet stream is read directly and takes no pool entry; releasing a null entry afterwards
    // does nothing.
    if (pOwn == nullptr || !pOwn->IsPacketStream()) {
        pEntry = GetPooledStream();
        pStream = pEntry ? pEntry->m_pStream : nullptr;
    }
    if (pStream == nullptr) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000, "CJPC::GetComments: could not get a stream");
        return detail::PlainError(QRX_ERROR_UNKNOWN);
    }
    CError error = ParseComments(*this, *pStream, vComments);
    ReleasePooledStream(pEntry, true);
    return error;
}

uint32_t CJPC::GetNumPackets()
{
    // The sum is taken in 64 bits from each tile's count, skipping counts of 0 or less, and cut to
    // 32 bits on return.
    uint64_t nSum = 0;
    const uint32_t nTiles = GetNumTiles();
    for (uint32_t t = 0; t < nTiles && t < m_vTiles.size(); ++t) {
        CTilePartHeader* pTile = GetTile(static_cast<int32_t>(t), true, true);
        if (pTile == nullptr)
            continue;
        const int32_t nPackets = pTile->GetNumPackets();
        if (nPackets > 0)
            nSum += static_cast<uint32_t>(nPackets);
        pTile->UnRef();
    }
    return static_cast<uint32_t>(nSum);
}


// ---- Streamed code streams -------------------------------------------------------------------------

CError CJPC::ParseStreamedSOT(CIOStream& stream)
{
    m_nSOTState = ONCE_RUNNING;
    uint8_t nOffsetState = m_nOffsetState.load();
    // The offset state is marked running only when offsets are not already complete.
    if (nOffsetState != ONCE_DONE)
        m_nOffsetState = ONCE_RUNNING;
    const int64_t nPosition = stream.Tell();
    // The caller has already read the two-byte marker code, so the tile part starts two bytes
    // back.
    const uint64_t nOffset = static_cast<uint64_t>(nPosition - 2);
    CSOTMarker sot;
    sot.m_nOffset = nOffset;
    CError error = sot.Parse(*this, stream);
    if (error.Failed() || !sot.m_bValid || sot.m_nIsot >= GetNumTiles())
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    // Seeks back to just after the marker code for the later steps.
    if (!stream.Seek(nPosition, 0))
        return detail::StreamError(stream);
    // Later tile parts only record their offset and are skipped to their end.
    if (sot.m_nTPsot > 0) {
        if (m_nOffsetState != ONCE_DONE)
            (void)RecordTilePartOffset(sot, nOffset);
        const uint64_t nEnd = GetTilePartEnd(sot, nOffset, stream);
        if (static_cast<uint64_t>(stream.Tell()) < nEnd && !stream.Seek(static_cast<int64_t>(nEnd), 0))
            return detail::StreamError(stream);
        return CError();
    }
    // A first tile part is parsed into a new tile that the unique pointer deletes unless a slot
    // takes it.
    auto pTile = std::make_unique<CTilePartHeader>(this);
    static_cast<CMarker&>(pTile->m_SOT) = sot;
    pTile->m_SOT.m_nOffset = nOffset;
    error = pTile->Parse(*this, stream, TILE_PART_FIRST, 0, 0xFFFFFFFFu, 255);
    if (error.Failed())
        return error;
    if (m_nOffsetState != ONCE_DONE)
        (void)RecordTilePartOffset(pTile->m_SOT, nOffset);
    const uint16_t nTile = pTile->m_SOT.m_nIsot;
    std::vector<CTilePartHeader*> vTiles;
    GetTiles(vTiles);
    if (pTile->m_SOT.m_nTPsot == 0) {
        // Only an empty slot takes the tile, which then belongs to the slot; a repeated first tile
        // part is dropped and still reports success.
        if (nTile < vTiles.size() && vTiles[nTile] == nullptr && SetTile(nTile, pTile.get())) {
            pTile->m_nLastTilePartRead = 0;
            pTile.release()->UnRef();
        }
        return CError();
    }
    return nTile < vTiles.size() && vTiles[nTile] != nullptr ? CError() : detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
}

}  // namespace QRX::JPC
