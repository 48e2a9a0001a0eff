/*
 * Serves the blocks of an open VAV file. It locates them through the block table, with an offset
 * cache in front, then reads them from a local stream or requests them from a packet stream.
 * Blocks are kept in a shared hash-list cache that counts uses and is trimmed under memory
 * pressure. RequestBlock, AcquireBlock and ReceivedBlock all meet in that cache: an entry is made
 * by insert, reset by Init, then filled by SetData, and it is reached only through an accessor
 * held for the duration of the access. Cache-object and block-data counters in the global stats
 * are raised and lowered in pairs. PurgeMemory trims precincts, then blocks, then the opacity
 * file.
 */
#include "vav/file/vav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/packet_io_stream.h"
#include "runtime/performance_counters.h"
#include "runtime/system_utilities.h"
#include "vav/boxes/vav_header.h"
#include "view/file_factory.h"
#include "view/format_registry.h"

namespace QRX::VAV {

// Bytes held by the VAV caches: block data plus cache objects plus other. The count of cached
// blocks is not included.
uint64_t GetCacheUsage()
{
    using SDK::CStats;
    const CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    return stats.Get(CStats::ESet::Cache, CStats::CCache::kVavBlockData) +
           stats.Get(CStats::ESet::Cache, CStats::CCache::kVavCacheObjects) +
           stats.Get(CStats::ESet::Cache, CStats::CCache::kVavCacheOther);
}


namespace {

using SDK::CStats;

constexpr uint32_t kLogError = 40000;
// Windows' end-of-file code, which a short positioned read stands for.
constexpr uint32_t kEndOfFileCode = 38;
// Any other read failure whose stream gave no code of its own.
constexpr uint32_t kGeneralFailureCode = 31;
// Charged to the cache-object counter for each offset entry in place of its real size.
constexpr uint64_t kCachedOffsetBytes = 48;

void ChangeCache(uint32_t nCounter, bool bAdd, uint64_t nAmount)
{
    CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    CStats::Change(stats.Cache().Counter(nCounter), bAdd ? CStats::Add64 : CStats::Sub64, nAmount);
}

void ChangeZOVO(uint32_t nCounter, bool bAdd)
{
    CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    CStats::Change(stats.ZOVO().Counter(nCounter), bAdd ? CStats::Add64 : CStats::Sub64, 1);
}

// Whole kilobytes with at least 4 spare bytes behind nLength; 0 when that does not fit an allocation.
uint32_t BlockBufferSize(uint64_t nLength)
{
    // Keeps nLength + 4 + 1023 within 32 bits, so the rounded size cannot wrap.
    if (nLength > UINT32_MAX - 1024 - 4)
        return 0;
    // Examples: 0 gives 1024, 1020 gives 1024, and 1021 gives 2048.
    return static_cast<uint32_t>((nLength + 4 + 1023) / 1024 * 1024);
}

bool ResilientReading()
{
    return QRX::detail::GetGlobalInfo()->Config().GetResilientDecoding();
}

}  // namespace

// ---- Cache objects ---------------------------------------------------------------------------

CFile::CCachedBlock::CCachedBlock()
{
    // The destructor reverses these two counts after FreeData has already removed the block's data
    // bytes.
    ChangeCache(CStats::CCache::kVavCacheObjects, true, sizeof(CCachedBlock));
    ChangeCache(CStats::CCache::kVavCachedBlocks, true, 1);
}

CFile::CCachedBlock::~CCachedBlock()
{
    FreeData();
    ChangeCache(CStats::CCache::kVavCachedBlocks, false, 1);
    ChangeCache(CStats::CCache::kVavCacheObjects, false, sizeof(CCachedBlock));
}

// Resets the entry, then maps a file-wide block number to its level, column, row and pixel
// rectangle. Levels number their blocks consecutively from nFirstBlock, and the walk stops at the
// first level whose range ends past nBlock.
void CFile::CCachedBlock::Init(CFile* pFile, uint32_t nBlock)
{
    m_pFile = pFile;
    m_nBlock = nBlock;
    m_nColumn = m_nRow = m_nStreams = 0;
    m_bLevelZero = false;
    m_bTwoByteFields = false;
    static_cast<SDK::CRect2D&>(*this) = SDK::CRect2D();
    FreeData();
    const QmfLevel* pLevel = pFile ? pFile->GetLevelTreeRoot() : nullptr;
    // The top record (no larger neighbour) has no blocks of its own.
    for (; pLevel && pLevel->pLarger; pLevel = pLevel->pLarger) {
        const int64_t nEnd = int64_t{pLevel->nFirstBlock} + int64_t{pLevel->nBlocksAcross} * pLevel->nBlocksDown;
        if (int64_t{nBlock} < nEnd)
            break;
    }
    // A number past every level, or below the found level's first block, leaves an entry with an
    // empty rectangle and 0 streams.
    if (!pLevel || !pLevel->pLarger || int64_t{nBlock} < pLevel->nFirstBlock || pLevel->nBlocksAcross == 0)
        return;
    // Example: nFirstBlock 6 and 3 blocks across; block 10 gives k = 4, so column 1 and row 1.
    const uint64_t k = uint64_t{nBlock} - static_cast<uint64_t>(int64_t{pLevel->nFirstBlock});
    m_nColumn = static_cast<uint32_t>(k % pLevel->nBlocksAcross);
    m_nRow = static_cast<uint32_t>(k / pLevel->nBlocksAcross);
    const int64_t x0 = int64_t{m_nColumn} * pLevel->nBlockWidth;
    const int64_t y0 = int64_t{m_nRow} * pLevel->nBlockHeight;
    // The last column and row end at the level's edge.
    const int64_t x1 = std::min<int64_t>(x0 + pLevel->nBlockWidth, pLevel->nWidth);
    const int64_t y1 = std::min<int64_t>(y0 + pLevel->nBlockHeight, pLevel->nHeight);
    // The rectangle is 32-bit, so a level edge past INT32_MAX leaves it empty.
    if (x1 > INT32_MAX || y1 > INT32_MAX)
        return;
    static_cast<SDK::CRect2D&>(*this) = SDK::CRect2D(static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                                                     static_cast<int32_t>(x1), static_cast<int32_t>(y1));
    m_bLevelZero = pLevel->nLevel == 0;
    const bool bAllSubBands = m_bLevelZero || pFile->HasEdgeLines();
    // Level zero, or a file with edge lines, counts every sub-band; other levels count one fewer.
    // For example, 4 sub-bands and 3 bands give 12 streams on level zero and 9 elsewhere, matching
    // MakeZeroBlock.
    const uint32_t nPerBand = bAllSubBands ? pLevel->nSubBands : (pLevel->nSubBands > 0 ? pLevel->nSubBands - 1u : 0u);
    m_nStreams = nPerBand * pLevel->nBands;
}

// Takes ownership of pData, which FreeData later releases with QRXMemFree. A null pData charges 0
// bytes but still records nLength.
void CFile::CCachedBlock::SetData(uint8_t* pData, uint64_t nLength, bool bOneByteFields)
{
    FreeData();
    m_bTwoByteFields = !bOneByteFields;
    m_nDataBytes = pData ? nLength : 0;
    ChangeCache(CStats::CCache::kVavBlockData, true, m_nDataBytes);
    m_nLength.store(nLength, std::memory_order_relaxed);
    // The length is stored before the pointer is published with release. A reader that loads the
    // pointer with acquire therefore also sees the length.
    m_pData.store(pData, std::memory_order_release);
}

void CFile::CCachedBlock::FreeData()
{
    // The exchange hands the pointer to one caller only. Since m_nDataBytes is then 0, a second
    // FreeData (Init followed by the destructor) subtracts nothing more.
    uint8_t* pData = m_pData.exchange(nullptr);
    QRXMemFree(pData);
    ChangeCache(CStats::CCache::kVavBlockData, false, m_nDataBytes);
    m_nDataBytes = 0;
    m_nLength.store(0, std::memory_order_relaxed);
}

CFile::CCachedOffset::CCachedOffset()
{
    ChangeCache(CStats::CCache::kVavCacheObjects, true, kCachedOffsetBytes);
}

CFile::CCachedOffset::~CCachedOffset()
{
    ChangeCache(CStats::CCache::kVavCacheObjects, false, kCachedOffsetBytes);
}

CFile::CCachedBlockList::CCachedBlockList(CFile* pFile)
    : HashList_T(kCacheBucketShift), CEvent(false, false), m_pFile(pFile)
{
}

bool CFile::CCachedBlockList::EraseHeld(write_accessor& acc)
{
    // Erases the very entry the write accessor holds, by its own key. It returns false for an
    // empty accessor.
    return !acc.empty() && Map().Access(acc, acc.key(), MapType::ERASE);
}

CFile::COffsetCache::COffsetCache() : HashList_T(kCacheBucketShift) {}

bool CFile::CCachedBlockList::push_back(write_accessor& acc)
{
    // A new entry is stamped with Tick, so its recency counts from insertion.
    acc->m_nTouchStamp.store(m_TouchClock.Tick(), std::memory_order_relaxed);
    return HashList_T::push_back(acc);
}

bool CFile::CCachedBlockList::touch_read(read_accessor& acc)
{
    const CCachedBlock& block = acc.value();
    // An entry whose stamp the clock still judges recent for the current count skips the base
    // class's touch. Frequent hits then do not reorder the list each time.
    if (m_TouchClock.IsRecent(block.m_nTouchStamp.load(std::memory_order_relaxed), Count()))
        return true;
    // The stamp is written through a const reference, so it is an atomic the entry allows to
    // change.
    block.m_nTouchStamp.store(m_TouchClock.Now(), std::memory_order_relaxed);
    return HashList_T::touch_read(acc);
}

bool CFile::CCachedBlockList::touch_write(write_accessor& acc)
{
    const CCachedBlock& block = acc.value();
    if (m_TouchClock.IsRecent(block.m_nTouchStamp.load(std::memory_order_relaxed), Count()))
        return true;
    block.m_nTouchStamp.store(m_TouchClock.Now(), std::memory_order_relaxed);
    return HashList_T::touch_write(acc);
}

bool CFile::COffsetCache::push_back(write_accessor& acc)
{
    // The offset cache uses the same stamping and touch-skipping scheme as the block cache.
    acc->m_nTouchStamp.store(m_TouchClock.Tick(), std::memory_order_relaxed);
    return HashList_T::push_back(acc);
}

bool CFile::COffsetCache::touch_read(read_accessor& acc)
{
    const CCachedOffset& offset = acc.value();
    if (m_TouchClock.IsRecent(offset.m_nTouchStamp.load(std::memory_order_relaxed), Count()))
        return true;
    offset.m_nTouchStamp.store(m_TouchClock.Now(), std::memory_order_relaxed);
    return HashList_T::touch_read(acc);
}

bool CFile::COffsetCache::touch_write(write_accessor& acc)
{
    const CCachedOffset& offset = acc.value();
    if (m_TouchClock.IsRecent(offset.m_nTouchStamp.load(std::memory_order_relaxed), Count()))
        return true;
    offset.m_nTouchStamp.store(m_TouchClock.Now(), std::memory_order_relaxed);
    return HashList_T::touch_write(acc);
}

// ---- Construction ----------------------------------------------------------------------------

CFile::CFile()
{
    // CFile is its own mutex. Both caches live from here until the destructor, and Close only
    // clears them.
    CMutexLock hold(this);
    m_pBlockCache = new CCachedBlockList(this);
    m_pOffsetCache = new COffsetCache();
}

CFile::~CFile()
{
    CMutexLock hold(this);
    (void)CFile::Close();
    delete m_pBlockCache;
    m_pBlockCache = nullptr;
    delete m_pOffsetCache;
    m_pOffsetCache = nullptr;
}

void CFile::SignalPurgeEvent()
{
    // Wakes the factory's purger instead of purging on the caller's thread. Without a factory,
    // nothing happens.
    if (SDK::CFileBase::CFileFactory* pFactory = SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory())
        pFactory->WakePurger();
}

void CFile::ClearCaches()
{
    if (m_pBlockCache)
        m_pBlockCache->clear();
    if (m_pOffsetCache)
        m_pOffsetCache->clear();
}

CError CFile::Close()
{
    CMutexLock hold(this);
    // Members are torn down one by one, and only the base class's Close result is returned.
    DeleteComponents();
    ClearCaches();
    FreeLevelTree();
    m_bBoxFormat = false;
    m_nOpacityStart = 0;
    CountOpenFile(false);
    m_BlockTable = detail::SBlockTable();
    m_HeaderImage.clear();
    for (SDK::CBuffer2D& line : m_ZeroCells)
        line.Free();
    m_ZeroLine.clear();
    m_nBlocks = 0;
    m_nEditedBoxes = 0;
    FreeServerRecords();
    // This file owns the opacity file: it is closed in its opacity role and then deleted.
    if (m_pOpacityFile) {
        m_pOpacityFile->CloseAsOpacityFile();
        delete m_pOpacityFile;
        m_pOpacityFile = nullptr;
    }
    return SDK::CFileBase::Close();
}

const uint8_t* CFile::GetMemImage(uint32_t& nLength)
{
    // The pointer stays valid until Close clears the image. An empty image gives null and length
    // 0.
    nLength = static_cast<uint32_t>(m_HeaderImage.size());
    return m_HeaderImage.empty() ? nullptr : m_HeaderImage.data();
}

CIOStream* CFile::CreateStream(const CWideText& name, const CWideText& options, bool bVersion3)
{
    const SDK::CFormatRegistry::RemoteStreamMaker pfnMaker = SDK::CFormatRegistry::GetRemoteStreamMaker();
    // Returns null when no remote stream maker is registered.
    return pfnMaker ? pfnMaker(*this, name, options, bVersion3) : nullptr;
}

void CFile::SetOpacityFile(CFile* pOpacityFile)
{
    CMutexLock hold(static_cast<CMutex*>(this));
    // Setting the same pointer again returns early, so a file still held is never deleted.
    // Otherwise the previous opacity file is closed and deleted, and ownership of the new one
    // passes here.
    if (m_pOpacityFile == pOpacityFile)
        return;
    if (m_pOpacityFile) {
        m_pOpacityFile->CloseAsOpacityFile();
        delete m_pOpacityFile;
    }
    m_pOpacityFile = pOpacityFile;
}

// ---- Block location and reading ---------------------------------------------------------------

bool CFile::GetBlockLocation(uint32_t nBlock, uint64_t& nLength, uint64_t& nOffset)
{
    // Numbers past the block count fail before the stream is touched.
    if (nBlock >= m_nBlocks)
        return false;
    // Only table forms that IsFileForm accepts go through the offset cache; other forms are
    // located afresh on every call.
    const bool bCached = detail::IsFileForm(m_BlockTable.eForm);
    if (bCached) {
        COffsetCache::read_accessor acc;
        if (m_pOffsetCache->find(acc, CPacketId(nBlock))) {
            nLength = acc->m_nLength;
            nOffset = acc->m_nOffset;
            return true;
        }
    }
    const detail::SBlockLocation location = detail::LocateBlock(m_BlockTable, GetStream(), nBlock);
    // A table entry smaller than the one before it is logged with both entries and fails.
    if (location.eResult == detail::ELocateResult::Decreasing) {
        const CWideText name = GetStream() ? GetStream()->GetName() : CWideText();
        QRXLog(QRXLogCategoryCodec, kLogError,
               u"Block nr: %d in file %ls, Invalid block size, offset1 (%I64d) > offset2 (%I64d).", nBlock,
               name.c_str(), static_cast<int64_t>(location.nEntry0), static_cast<int64_t>(location.nEntry1));
        return false;
    }
    if (location.eResult != detail::ELocateResult::Found)
        return false;
    nLength = location.nLength;
    nOffset = location.nOffset;
    if (bCached) {
        // A negative configured limit counts as 0. Going over the limit only wakes the purger, and
        // the new entry is still inserted.
        const uint64_t nLimit =
            static_cast<uint64_t>(std::max(0, QRX::detail::GetGlobalInfo()->Config().GetVavOffsetCacheLimit()));
        if (m_pOffsetCache->Count() > nLimit)
            SignalPurgeEvent();
        COffsetCache::write_accessor acc;
        // A number another thread inserted first keeps its entry.
        if (m_pOffsetCache->insert(acc, CPacketId(nBlock))) {
            acc->m_nLength = nLength;
            acc->m_nOffset = nOffset;
        }
    }
    return true;
}

uint32_t CFile::GetBlockLength(uint32_t nBlock)
{
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    // A length above 32 bits is reported as 0, the same as a block that cannot be located.
    if (!GetBlockLocation(nBlock, nLength, nOffset) || nLength > UINT32_MAX)
        return 0;
    return static_cast<uint32_t>(nLength);
}

uint8_t* CFile::ReadBlock(uint32_t nBlock, uint32_t& nLength)
{
    return ReadFileBlock(nBlock, nLength);
}

// On success the caller owns the returned buffer, which is KiB-rounded and larger than nLength.
uint8_t* CFile::ReadFileBlock(uint32_t nBlock, uint32_t& nLength)
{
    nLength = 0;
    CIOStream* pStream = GetStream();
    uint64_t nBlockLength = 0;
    uint64_t nOffset = 0;
    if (!GetBlockLocation(nBlock, nBlockLength, nOffset)) {
        // The block is kept without data; its length stays 0 so that a resilient empty block is 1 KiB.
        if (nBlock < m_nBlocks) {
            // The log shows the stream's error code, or 31 when the stream reports none. Only
            // in-range numbers are logged.
            const auto nStreamCode = pStream ? static_cast<uint32_t>(pStream->GetError().GetCode()) : 0;
            const uint32_t nCode = nStreamCode ? nStreamCode : kGeneralFailureCode;
            QRXLog(QRXLogCategoryCodec, kLogError, u"QRXcbmReadFileBlockLocal() File IO Error %d.", nCode);
        }
        return nullptr;
    }

    uint32_t nCode = 0;
    uint8_t* pBuffer = nullptr;
    // Example: a 5000-byte block gets a 5120-byte buffer.
    const uint32_t nBufferSize = BlockBufferSize(nBlockLength);
    // Only local streams are checked against their size before reading; packet streams skip this
    // check.
    const bool bLocal = pStream && !pStream->IsPacketStream();
    const int64_t nStreamSize = pStream ? pStream->Size() : 0;
    // A block ending beyond a local file is a truncated file: no allocation, the end-of-file path.
    if (!pStream || (bLocal && (nOffset > static_cast<uint64_t>(nStreamSize) ||
                                nBlockLength > static_cast<uint64_t>(nStreamSize) - nOffset))) {
        nCode = kEndOfFileCode;
    } else if (nBufferSize == 0 || nOffset > static_cast<uint64_t>(INT64_MAX)) {
        nCode = kGeneralFailureCode;
    } else if ((pBuffer = static_cast<uint8_t*>(QRXMemAlloc(nBufferSize, true))) == nullptr) {
        nCode = kGeneralFailureCode;
    } else if (nBlockLength > 0 &&
               !pStream->ReadAt(static_cast<int64_t>(nOffset), pBuffer, static_cast<uint32_t>(nBlockLength))) {
        const auto nStreamCode = static_cast<uint32_t>(pStream->GetError().GetCode());
        // A failed read past the current end counts as end of file. A read that failed inside the
        // file keeps the stream's code, except that a reported 38, or no code at all, becomes 31.
        const bool bBeyondEnd = nOffset + nBlockLength > static_cast<uint64_t>(pStream->Size());
        nCode = bBeyondEnd ? kEndOfFileCode : (nStreamCode && nStreamCode != kEndOfFileCode ? nStreamCode
                                                                                              : kGeneralFailureCode);
    }
    if (nCode == 0) {
        nLength = static_cast<uint32_t>(nBlockLength);
        return pBuffer;
    }

    // Every failure sets the flag. Under resilient reading, only an end-of-file failure clears it
    // again.
    m_bReadFailed.store(true, std::memory_order_relaxed);
    if (nCode == kEndOfFileCode) {
        QRXLog(QRXLogCategoryCodec, kLogError,
               u"Possible truncated or corrupt VAV file -- Block nr: %d, VAV::CFile::ReadFileBlock() ReadFileBlock, "
               u"File IO Error %d.",
               nBlock, nCode);
        if (ResilientReading())
            m_bReadFailed.store(false, std::memory_order_relaxed);
    } else {
        QRXLog(QRXLogCategoryCodec, kLogError,
               u"Block nr: %d, VAV::CFile::ReadFileBlock() ReadFileBlock, File IO Error %d.", nBlock, nCode);
    }
    QRXMemFree(pBuffer);
    return nullptr;
}

// ---- The block cache ---------------------------------------------------------------------------

bool CFile::RequestCachedBlock(uint32_t nBlock, bool& bPresent, bool& bFound)
{
    // When the block is not cached, this returns with bFound false so that RequestBlock inserts
    // it.
    bFound = false;
    CBlockReadAccessor acc;
    if (!m_pBlockCache->find(acc, CPacketId(nBlock)))
        return false;
    const CCachedBlock* pBlock = &acc.value();
    CBlockWriteAccessor writer;
    SDK::PacketIOStream* pPacketStream = GetPacketStream();
    // A cached entry without data on a packet stream is re-found with write access. Only one
    // thread then counts and sends the request, and the data check is repeated because another
    // thread may have filled the entry in between.
    if (!pBlock->GetData() && nBlock < m_nBlocks && pPacketStream) {
        acc.release();
        if (!m_pBlockCache->find(writer, CPacketId(nBlock)))
            return false;  // purged meanwhile: the caller starts again
        pBlock = &writer.value();
        if (!pBlock->GetData()) {
            ChangeCache(CStats::CCache::kVavBlockRequests, true, 1);
            pBlock->m_nUses.fetch_add(1);
            pBlock->m_bRequested.store(true);
            pPacketStream->RequestPacket(CPacketId(nBlock));
            bFound = true;
            bPresent = false;
            return true;
        }
    }
    // Present here means cached. Without a packet stream, an entry whose local read failed still
    // reports present with no data.
    bFound = true;
    ChangeCache(CStats::CCache::kVavBlockCacheHits, true, 1);
    // On the first use of an entry still without data, the outstanding count is raised if it was
    // never requested and lowered if it was.
    if (pBlock->m_nUses.fetch_add(1) == 0 && !pBlock->GetData())
        ChangeZOVO(CStats::CZOVO::kBlocksOutstanding, !pBlock->m_bRequested.load());
    bPresent = true;
    return true;
}

CFile::EInsertOutcome CFile::RequestNewBlock(uint32_t nBlock, bool& bPresent)
{
    CBlockWriteAccessor acc;
    // An empty accessor means the insert failed outright. A held one means another thread inserted
    // first, and the caller retries.
    if (!m_pBlockCache->insert(acc, CPacketId(nBlock)))
        return acc.empty() ? EInsertOutcome::Failed : EInsertOutcome::Retry;
    CCachedBlock& block = acc.value();
    // Init runs before the range check, so an out-of-range number leaves an empty entry in the
    // cache.
    block.Init(this, nBlock);
    if (nBlock >= m_nBlocks)
        return EInsertOutcome::Failed;
    // Data asked of a packet stream arrives later through ReceivedBlock. Until then the block is
    // not present.
    if (SDK::PacketIOStream* pPacketStream = GetPacketStream()) {
        ChangeZOVO(CStats::CZOVO::kBlocksOutstanding, true);
        pPacketStream->RequestPacket(CPacketId(nBlock));
        bPresent = false;
        return EInsertOutcome::Done;
    }
    uint32_t nLength = 0;
    if (uint8_t* pData = ReadBlock(nBlock, nLength)) {
        block.SetData(pData, nLength);
        bPresent = true;
        return EInsertOutcome::Done;
    }
    // Without resilient reading, an unreadable block stays cached without data and the call fails.
    if (!ResilientReading())
        return EInsertOutcome::Failed;
    // Resilient reading: an unreadable block is present and empty.
    auto* pEmpty = static_cast<uint8_t*>(QRXMemAlloc(BlockBufferSize(0), true));
    if (!pEmpty)
        return EInsertOutcome::Failed;
    // The empty block gets a BlockBufferSize(0) buffer of 1024 bytes, recorded with length 0.
    block.SetData(pEmpty, 0);
    bPresent = true;
    return EInsertOutcome::Done;
}

bool CFile::RequestBlock(uint32_t nBlock, bool& bPresent)
{
    bPresent = false;
    // kNone is never used as a cache key.
    if (nBlock == CPacketId::kNone)
        return false;
    // The loop repeats only when an insert lost a race, ending in Retry.
    for (;;) {
        bool bFound = false;
        const bool bResult = RequestCachedBlock(nBlock, bPresent, bFound);
        if (bFound)
            return bResult;
        switch (RequestNewBlock(nBlock, bPresent)) {
        case EInsertOutcome::Done:
            return true;
        case EInsertOutcome::Failed:
            return false;
        case EInsertOutcome::Retry:
            break;
        }
    }
}

void CFile::ReleaseBlock(uint32_t nBlock)
{
    {
        CBlockReadAccessor acc;
        if (!m_pBlockCache->find(acc, CPacketId(nBlock)))
            return;
        if (acc->m_nUses.fetch_sub(1) > 0)
            return;
    }
    // The use count is checked again under write access, since another thread may have taken a use
    // between the two lookups.
    CBlockWriteAccessor acc;
    if (!m_pBlockCache->find(acc, CPacketId(nBlock)))
        return;
    const CCachedBlock& block = acc.value();
    if (block.m_nUses.load() > 0)
        return;
    block.m_nUses.store(0);
    // Releasing the last use cancels any pending packet request. A requested entry counts as
    // cancelled; an unrequested entry without data lowers the outstanding count.
    if (SDK::PacketIOStream* pPacketStream = GetPacketStream())
        pPacketStream->CancelPacket(CPacketId(nBlock));
    if (block.m_bRequested.load())
        ChangeZOVO(CStats::CZOVO::kBlocksCancelled, true);
    else if (!block.GetData())
        ChangeZOVO(CStats::CZOVO::kBlocksOutstanding, false);
}

bool CFile::FindBlock(CBlockReadAccessor& acc, uint32_t nBlock)
{
    return m_pBlockCache->find(acc, CPacketId(nBlock));
}

// Same lookup as FindBlock but with write access, which EraseHeld needs.
bool CFile::FindBlockForErase(CBlockWriteAccessor& acc, uint32_t nBlock)
{
    return m_pBlockCache->find(acc, CPacketId(nBlock));
}

// Unlike RequestBlock, this reads local data synchronously and never requests from a packet
// stream. On a packet stream the entry stays without data until ReceivedBlock fills it.
bool CFile::AcquireBlock(CBlockReadAccessor& acc, uint32_t nBlock)
{
    if (nBlock == CPacketId::kNone)
        return false;
    for (;;) {
        if (m_pBlockCache->find(acc, CPacketId(nBlock))) {
            // The list item has an access count of the same name; this is the block's own.
            const CCachedBlock& block = acc.value();
            block.m_nHits.fetch_add(1);
            return true;
        }
        {
            CBlockWriteAccessor writer;
            if (!m_pBlockCache->insert(writer, CPacketId(nBlock))) {
                // An empty writer means the insert failed outright, which ends the loop with
                // false.
                if (writer.empty())
                    return false;
                continue;  // another thread made it first: look it up again
            }
            CCachedBlock& block = writer.value();
            block.Init(this, nBlock);
            if (!GetPacketStream() && nBlock < m_nBlocks) {
                uint32_t nLength = 0;
                uint8_t* pData = ReadBlock(nBlock, nLength);
                if (pData)
                    block.SetData(pData, nLength);
            }
            // The writer's scope ends here, before the caller's read accessor looks up the same
            // key.
            block.m_nHits.fetch_add(1);
        }
        // Hand the new entry to the caller's accessor; a purge may have taken it meanwhile.
        if (m_pBlockCache->find(acc, CPacketId(nBlock)))
            return true;
    }
}

void CFile::ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength)
{
    // The data is copied into an owned, KiB-rounded buffer before the cache is touched. An
    // oversized packet, or a failed allocation, is dropped without notice.
    const uint32_t nBufferSize = BlockBufferSize(nLength);
    auto* pBuffer = nBufferSize ? static_cast<uint8_t*>(QRXMemAlloc(nBufferSize, true)) : nullptr;
    if (!pBuffer)
        return;
    if (pData && nLength)
        std::memcpy(pBuffer, pData, nLength);
    {
        CBlockWriteAccessor acc;
        bool bNew = false;
        if (!m_pBlockCache->find(acc, CPacketId(nBlock))) {
            // If another thread inserted first, the accessor holds that thread's entry, and the
            // data is written into it.
            bNew = m_pBlockCache->insert(acc, CPacketId(nBlock));
            if (acc.empty()) {
                QRXMemFree(pBuffer);
                return;
            }
        }
        CCachedBlock& block = acc.value();
        // Init clears any earlier data and recomputes the rectangle before SetData stores the new
        // buffer.
        block.Init(this, nBlock);
        block.SetData(pBuffer, nLength);
        // The list's event is signalled only for an entry this call created.
        if (bNew)
            m_pBlockCache->Set();
    }
    // Clients are told only after the write accessor has been released.
    std::vector<SDK::CFileClientAccess> clients;
    GetClientAccesses(clients);
    for (const SDK::CFileClientAccess& client : clients)
        client.GetClient()->ReceivedBlock(nBlock);
}

// ---- Zero blocks ---------------------------------------------------------------------------

uint8_t* CFile::MakeZeroBlock(uint32_t nLevelNumber, uint32_t nSubBands, uint32_t nBands, uint32_t& nLength,
                              bool b16BitCodes)
{
    nLength = 0;
    // Uses the same per-band stream count as Init.
    const uint64_t nPerBand = nLevelNumber != 0 ? (nSubBands > 0 ? nSubBands - 1 : 0) : nSubBands;
    const uint64_t n = nPerBand * nBands;
    const uint64_t nCodeBytes = b16BitCodes ? 2 : 1;
    // Keeping n at or below UINT32_MAX/8 lets (n-1)*4 + 2n fit in 32 bits.
    if (n == 0 || n > (UINT32_MAX / 8))
        return nullptr;
    // Layout: n-1 big-endian 4-byte offsets, then n codes. For example, level 1 with 4 sub-bands,
    // 1 band and 1-byte codes gives n = 3, with 8 + 3 = 11 bytes and offsets 1 and 2.
    const uint64_t nBytes = (n - 1) * 4 + n * nCodeBytes;
    auto* pBlock = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(nBytes), true));
    if (!pBlock)
        return nullptr;
    uint8_t* p = pBlock;
    // The offsets count from the first code: sub-band k's code stands k codes after it.
    for (uint64_t k = 1; k < n; ++k) {
        const uint32_t nOffset = static_cast<uint32_t>(k * nCodeBytes);
        *p++ = static_cast<uint8_t>(nOffset >> 24);
        *p++ = static_cast<uint8_t>(nOffset >> 16);
        *p++ = static_cast<uint8_t>(nOffset >> 8);
        *p++ = static_cast<uint8_t>(nOffset);
    }
    for (uint64_t k = 0; k < n; ++k) {
        *p = 5;  // all zero; a 16-bit code is little-endian
        p += nCodeBytes;
    }
    nLength = static_cast<uint32_t>(nBytes);
    return pBlock;
}

// ---- Purging ---------------------------------------------------------------------------------

void CFile::PurgeOffsetCache()
{
    const uint64_t nLimit =
        static_cast<uint64_t>(std::max(0, QRX::detail::GetGlobalInfo()->Config().GetVavOffsetCacheLimit()));
    // Erases from the front of the list until the count is within the limit. It stops as soon as
    // the front cannot be erased.
    while (m_pOffsetCache->Count() > nLimit) {
        if (!m_pOffsetCache->try_erase_front())
            break;
    }
}

uint64_t CFile::PurgeLocalBlocks(uint64_t nKeep, bool bWhileOverLimit, double dFactor)
{
    uint64_t nErased = 0;
    // Never erases below nKeep. With bWhileOverLimit set, it also stops once the cache is back
    // under its limit.
    while (m_pBlockCache->Count() > nKeep) {
        if (bWhileOverLimit && !IsOverCacheLimit(dFactor))
            break;
        if (!m_pBlockCache->try_erase_front())
            break;
        ++nErased;
    }
    return nErased;
}

uint64_t CFile::PurgeStreamedBlocks(SDK::PacketIOStream& stream, uint64_t nKeep, double dFactor)
{
    uint64_t nErased = 0;
    // No request status may change while blocks leave the cache.
    SDK::CPacketRequestLock hold(stream);
    // Stops at the first head entry that is still requested, in use or not erasable, and does not
    // skip past it.
    while (IsOverCacheLimit(dFactor) && m_pBlockCache->Count() > nKeep) {
        const CPacketId head = m_pBlockCache->GetHeadKey();
        if (head.Get() == CPacketId::kNone || stream.GetPacketStatus(head) == SDK::PacketIOStream::kStatusRequested)
            break;
        CBlockWriteAccessor acc;
        if (!FindBlockForErase(acc, head.Get()) || acc->m_nUses.load() != 0)
            break;
        if (!m_pBlockCache->EraseHeld(acc))
            break;
        // The stream's record of the packet is reset once the block has left the cache.
        stream.SetPacketStatus(head, SDK::PacketIOStream::kStatusUnknown);
        ++nErased;
    }
    return nErased;
}

void CFile::PurgeMemory(int32_t nStage, double dFactor)
{
    // The stage is clamped to 0 through 4. The offset cache is trimmed only at stage 0.
    nStage = std::clamp(nStage, 0, 4);
    if (nStage == 0)
        PurgeOffsetCache();
    if (!m_Components.empty() && IsOverCacheLimit(dFactor)) {
        const CWideText name = GetStream() ? GetStream()->GetName() : CWideText();
        const uint64_t nUsage = GetCacheUsage() + static_cast<uint64_t>(SDK::GetJP2MemoryUsage());
        // Usage is logged in MiB (shifted right by 20).
        QRXLog(QRXLogCategoryCodec, QRXLogLevelStep, u"Purging: %ls :: Stage: %d :: CacheUsage: %d", name.c_str(),
               nStage, static_cast<int32_t>(nUsage >> 20));
        const bool bPurgeByKeep = QRX::detail::GetGlobalInfo()->Config().GetVavPurgePrecincts();
        double dFraction = 0.0;
        uint64_t nPrecinctsErased = 0;
        std::string summary;
        PurgePrecincts(nStage, dFactor, bPurgeByKeep, dFraction, nPrecinctsErased, summary);
        // PurgePrecincts sets the fraction of blocks to keep. For example, 1000 cached blocks with
        // 0.25 keep 250.
        const auto nKeep =
            static_cast<uint64_t>(std::floor(static_cast<double>(m_pBlockCache->Count()) * dFraction));
        uint64_t nBlocksErased = 0;
        if (SDK::PacketIOStream* pPacketStream = GetPacketStream())
            nBlocksErased = PurgeStreamedBlocks(*pPacketStream, nKeep, dFactor);
        else
            nBlocksErased = PurgeLocalBlocks(nKeep, !bPurgeByKeep, dFactor);
        QRXLog(QRXLogCategoryCodec, QRXLogLevelStep, u"Erased %I64d Precincts from Rs:%hs :: %I64d Blocks",
               static_cast<int64_t>(nPrecinctsErased), summary.c_str(), static_cast<int64_t>(nBlocksErased));
    }
    // The opacity file is purged at the same stage and factor even when this file purged nothing.
    if (m_pOpacityFile) {
        QRXLog(QRXLogCategoryCodec, QRXLogLevelStep, u"Purging Opacity Stream");
        m_pOpacityFile->PurgeMemory(nStage, dFactor);
    }
}

}  // namespace QRX::VAV
