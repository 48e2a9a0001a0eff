#pragma once

// The object behind one open VAV file, local or streamed: its block table, its block and offset
// caches, its components and the memory purge. Blocks are named by 32-bit numbers, level by level
// from the smallest level, row by row within a level; valid numbers are 0 to GetBlockCount() - 1.
//
// The caches are concurrent hash lists (bucket locks, atomic counts): no cache operation takes the
// file's mutex, and any of them may run on view threads, the factory's purger and the stream's
// receiving thread at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/event.h"
#include "runtime/hash_list.h"
#include "runtime/mutex.h"
#include "runtime/packet_id.h"
#include "vav/boxes/version3_boxes.h"
#include "vav/file/block_location.h"
#include "view/file_base.h"

struct QRXFileStatistics;
struct QRXRPCData;
struct QRXEditInfo;

namespace QRX::SDK {
class PacketIOStream;
}  // namespace QRX::SDK

namespace QRX::VAV {

namespace detail {

// Keeps hot lookups off the recency list's lock. The clock counts items joining the list; an item
// that joined or moved to the recent end while the last quarter of the list's items joined stays
// where it is. Purging thus takes the least recently used items at the granularity of a quarter of
// the cache's turnover, and a working set that stays resident is looked up without the list lock.
class CTouchClock {
public:
    bool IsRecent(uint64_t nStamp, uint64_t nCount) const
    {
        const uint64_t nWindow = nCount / 4 > 1 ? nCount / 4 : 1;
        return Now() - nStamp < nWindow;
    }
    uint64_t Now() const { return m_nClock.load(std::memory_order_relaxed); }
    // A new item joins.
    uint64_t Tick() { return m_nClock.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<uint64_t> m_nClock{0};
};

}  // namespace detail

// Bytes held by the VAV caches: packed block data, cache objects and the third VAV cache counter.
// The format registry's VAV cache-usage entry, which QRX::SDK::GetCacheUsage answers.
uint64_t GetCacheUsage();

// The box tree of a version 3 file is the file object's own super-box side (CVersion3Boxes), so the
// box classes are reached as CFile::CQMFBox and so on; the file-base side is what the factory and the
// views see.
class CFile : public CVersion3Boxes, public SDK::CFileBase {
public:
    class CComponent;
    class CCachedBlock;
    class CSubBand;
    class CPrecinct;
    // The compressor's hand-over from the precincts to the block serialiser (defined in vav/writer/).
    class IWriterContext;
    class CWriterContext;
    class CResolution;
    class CPrecinctList;
    class CPrecinctListReadAccessor;
    class CPrecinctListWriteAccessor;
    class CCachedOffset;
    class CCachedBlockList;
    class COffsetCache;
    class CBlockReadAccessor;
    class CBlockWriteAccessor;

    // Both caches have 2^10 buckets in their first segment.
    static constexpr uint32_t kCacheBucketShift = 10;

    CFile();
    ~CFile() override;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Reads the header of either format from the stream (the stream is not owned). A stream opened
    // for writing only records the stream.
    CError Open(CIOStream* pStream) override;
    // Parses the version 3 box tree from the file's stream.
    CError ParseHeader();
    // The shared all-zero cells of a band's sub-band: 'ihdr' fill lines for version 3 files, one-row
    // zero lines of block width + 2 cells for older ones; null when there are none.
    SDK::CBuffer2D* GetZeroCells(uint32_t nBand, uint32_t nSubBand);
    QmfLevel* GetLevelTreeRoot() const { return m_pLevelTree; }
    CFile* GetOpacityFile() const { return m_pOpacityFile; }
    // Makes pOpacityFile (may be null) the file's opacity file, which the file owns from here on and
    // closes with itself; one it had before is closed and deleted.
    void SetOpacityFile(CFile* pOpacityFile);
    // What the image server sent with a remote dataset (protocol 3): the band statistics and the
    // rational polynomial coefficients; null when it sent none (or invalid coefficients).
    const QRXFileStatistics* GetServerStatistics() const { return m_pServerStatistics; }
    const QRXRPCData* GetServerRpcData() const { return m_pServerRpc; }
    // The level tree came from the version 3 box tree.
    bool IsBoxFormat() const { return m_bBoxFormat; }
    // The file stores every sub-band with its border lines (a non-zero edge-line count, version 3).
    bool HasEdgeLines() const { return m_bBoxFormat && GetEdgeValue() != 0; }
    // The top record of the level tree (the full image), or null while closed.
    const QmfLevel* GetTopLevel() const;
    // The record with that level number (the top record's is the number of levels), or null.
    const QmfLevel* FindLevel(uint32_t nLevel) const;

    // ---- Block location and reading ------------------------------------------------------------
    // False for a number not below GetBlockCount() or when the table cannot tell.
    virtual bool GetBlockLocation(uint32_t nBlock, uint64_t& nLength, uint64_t& nOffset);
    // A new zeroed buffer (QRXMemAlloc) of whole kilobytes with at least 4 spare bytes behind the
    // packed block, or null; nLength is the block's length (or the failure's error code, see below).
    virtual uint8_t* ReadFileBlock(uint32_t nBlock, uint32_t& nLength);

    // ---- The block cache -----------------------------------------------------------------------
    // True when the block is cached, read or requested; bPresent tells whether its data are there.
    bool RequestBlock(uint32_t nBlock, bool& bPresent);
    void ReleaseBlock(uint32_t nBlock);
    // The accessor holds the entry (shared, counted in use) when the answer is true.
    bool FindBlock(CBlockReadAccessor& acc, uint32_t nBlock);
    // Finds or creates the entry (a local block is read into it); false only for 0xFFFFFFFF or when
    // no entry can be made.
    bool AcquireBlock(CBlockReadAccessor& acc, uint32_t nBlock);
    bool FindBlockForErase(CBlockWriteAccessor& acc, uint32_t nBlock);

    // A packed block of the given shape whose every sub-band is all zero (encoding 5), from
    // QRXMemAlloc. nSubBands is the level's sub-band count (the low band is stored at level 0 only).
    uint8_t* MakeZeroBlock(uint32_t nLevelNumber, uint32_t nSubBands, uint32_t nBands, uint32_t& nLength,
                           bool b16BitCodes);

    // The same for a level of the file's tree (its number, sub-band count and band count).
    uint8_t* MakeZeroBlock(const QmfLevel* pLevel, uint32_t& nLength, bool b16BitCodes);

    CCachedBlockList* GetBlockCache() { return m_pBlockCache; }
    COffsetCache* GetOffsetCache() { return m_pOffsetCache; }
    bool HasReadFailed() const { return m_bReadFailed.load(std::memory_order_relaxed); }
    // Dither noise is added to 8-bit first bands of the largest levels.
    bool GetDither() const { return m_bDither; }
    void ClearReadFailed() { m_bReadFailed.store(false, std::memory_order_relaxed); }

    // ---- File-base operations ------------------------------------------------------------------
    const uint8_t* GetMemImage(uint32_t& nLength) override;
    uint32_t GetBlockLength(uint32_t nBlock) override;
    uint8_t* ReadBlock(uint32_t nBlock, uint32_t& nLength) override;
    uint32_t GetBlockCount() override { return m_nBlocks; }
    CError CreateComponents(const QRXFileInfo& info) override;
    int32_t ProcessAssembledBlocks() override { return 0; }
    int32_t GetFileKind() override { return 1; }
    QRXFileInfo* GetFileInfo() override { return &m_FileInfo; }
    void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) override;
    CError Close() override;
    void PurgeMemory(int32_t nStage, double dFactor) override;
    // Remote streams come with the streaming layer; until then there is none.
    CIOStream* CreateStream(const CWideText& name, const CWideText& options, bool bVersion3) override;

    // Components are made when first asked for, once, under the file's component lock: a header may
    // claim far more bands than any view reads.
    uint32_t GetComponentCount() const { return static_cast<uint32_t>(m_Components.size()); }
    // Band nBand's component, made when it does not exist yet; null for a band outside or when it
    // cannot be made. Making one changes nothing the file shows, hence const.
    CComponent* GetComponent(uint32_t nBand) const;
    // Band nBand's component when it exists, else null: for walks that must not make any.
    CComponent* FindComponent(uint32_t nBand) const;
    // Every band's component in band order, all made first: for callers that read every band.
    const std::vector<CComponent*>& GetComponents() const;

    // ---- writing a version 3 file over the attached compression tree ----
    // Marks the header boxes present, fills the channel definitions, bits per component and GeoTIFF
    // box from the file information, and writes the boxes up to the first block-table entry.
    CError SetupBoxes();
    // After the block data (ending at nCodestreamEnd): the 'vavc' box's length.
    CError WriteMetadataBoxes(uint64_t nCodestreamEnd);
    // Per band four buffers, the first a one-line IEEE4 buffer of the root's block width holding the
    // band's background value on every row (row stride 0); set up by the compressor.
    std::vector<std::array<SDK::CBuffer2D, 4>>& BackgroundBuffers() { return m_BackgroundBuffers; }

    // ---- Metadata of a version 3 file: statistics, file metadata, coefficients, georeferencing ----
    // Bits of GetEditedBoxes: what the setters changed since the open.
    static constexpr uint32_t kEditedGeoreference = 1;
    static constexpr uint32_t kEditedMetaData = 2;
    static constexpr uint32_t kEditedStatistics = 4;
    static constexpr uint32_t kEditedRpc = 8;
    uint32_t GetEditedBoxes() const { return m_nEditedBoxes; }
    // *pp must be null: a new copy (the caller frees it) of the 'cst2' statistics, else the 'csta' ones,
    // else the server's; it stays null when there are none.
    CError GetFileStatistics(QRXFileStatistics** ppStatistics);
    CError GetRPCData(QRXRPCData** ppRpc);
    // The setters validate, keep a copy and mark the box edited; a refusal (47 with the thread text of
    // the check) changes nothing.
    CError SetFileStatistics(const QRXFileStatistics* pStatistics);
    // Null is accepted and changes nothing.
    CError SetFileMetaData(const QRXFileMetaData* pMetaData);
    CError SetRPCData(const QRXRPCData* pRpc);
    // Forward to the GeoTIFF box; on success the registration becomes the CUSTOM marker.
    CError SetGeotiffKey(uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue, const void* pValues);
    CError SetGeotiffTag(uint32_t nTag, uint32_t nCount, const double* pValues);
    // Writes every edited box into the file as one in-place edit with a rollback journal: a failure or
    // a kill leaves the file as it was. 120 for a file without boxes (versions below 3) or a streamed
    // one. The mask stays set after a failure.
    CError WriteEditedBoxes();
    // Writes one box at its own place (or the end) of the stream.
    CError WriteBoxInPlace(SDK::CBox& box, CIOStream& stream);
    // After blocks of the file changed under it (a region update): empties the block and offset caches
    // and drops every decoded precinct, so that every view of the file reads the new content.
    void ForgetDecodedContent();

    // ---- Space in use and compacted copies of a version 3 file ----
    // The file's size and the bytes a compacted copy needs, computed once. 42 "Not supported with
    // zovo" for a streamed file; versions 1 and 2 report their size for both.
    CError GetUnusedFileSizeInfo(uint64_t& nTotal, uint64_t& nUsed);
    // Progress of a compacted copy: the fraction written and the used size.
    using CompactionProgress = void (*)(double dFraction, double dUsedSize);
    // Writes a copy of this local version 3 file without unused space: the boxes before the block
    // table as they are, a plain table, the blocks in table order without gaps, and every box in use
    // after the code stream. An existing file of the output name is replaced only by a complete copy;
    // 47 when the output is this file; 48 at the first failed read or write.
    CError WriteCompactedCopy(const CWideText& outputName, CompactionProgress pfnProgress = nullptr);

    // Gives the 'gtif' box the record's registration (rotation kept) and writes it in place; the RAW
    // default frees the box instead, and a registration equal to the file's writes nothing. 120 for a
    // file without boxes, before anything is written.
    CError EditRegistration(const QRXEditInfo& info);

protected:
    // The factory's purge event; the offset cache signals it when it outgrows its limit.
    virtual void SignalPurgeEvent();
    // Deletes the components, last first, and leaves nBands empty slots.
    void DeleteComponents(uint32_t nBands = 0);
    // Empties both caches (every bucket under its write lock).
    void ClearCaches();
    // Where the blocks are, from the level tree.
    void SetUpBlockTable();

    detail::SBlockTable m_BlockTable;
    uint32_t m_nBlocks = 0;
    std::atomic<bool> m_bReadFailed{false};
    CCachedBlockList* m_pBlockCache = nullptr;
    COffsetCache* m_pOffsetCache = nullptr;
    // One per band, null until made; entries change only under m_ComponentsLock and are read through
    // std::atomic_ref while the file is open.
    mutable std::vector<CComponent*> m_Components;
    mutable CMutex m_ComponentsLock;
    CFile* m_pOpacityFile = nullptr;
    std::vector<uint8_t> m_HeaderImage;  // the kept header bytes (rebuilt for version 3 files)
    QRXFileStatistics* m_pServerStatistics = nullptr;
    QRXRPCData* m_pServerRpc = nullptr;
    bool m_bBoxFormat = false;           // the level tree came from the version 3 box tree
    int64_t m_nOpacityStart = 0;         // for an appended opacity file: its first byte
    uint32_t m_nBlockBytes = 0;
    bool m_bDither = false;
    // Version 1 and 2 files: the zero cells of every band's sub-bands, all alike, so one set serves
    // every band; each wraps m_ZeroLine.
    std::array<SDK::CBuffer2D, 4> m_ZeroCells;
    std::vector<int16_t> m_ZeroLine;
    std::vector<std::array<SDK::CBuffer2D, 4>> m_BackgroundBuffers;

private:
    // The steps of Open.
    CError ReadMainHeader(CIOStream& stream);
    [[nodiscard]] bool OpenAppendedOpacity(CIOStream& stream);
    void ReadAsAppendedOpacity(CIOStream& stream);
    CError FinishOpen(CIOStream& stream);
    // The server's statistics, metadata and coefficients of a remote dataset; each is kept only when
    // the server answers with it, and none of them can fail the open.
    void QueryServer(SDK::PacketIOStream& stream);
    void FreeServerRecords();
    // One default per band, made on a view's first ask.
    void MakeDefaultTransforms() override;
    void ApplyProjectionStyle(QRXFileInfo& info);
    void CloseAsOpacityFile();
    // After the box tree is read: the file takes the metadata the boxes read.
    void AdoptMetadataBoxes();
    CError WriteBoxesThrough(CIOStream& stream);
    class CCompactedCopy;
    // Where a plain table of this file's blocks ends: the first byte of a compacted copy's block data.
    uint64_t TableEnd() const;
    // The boxes in use after the code-stream box, in file order; the bytes of free boxes before it.
    std::vector<SDK::CBox*> BoxesAfterCodestream(CIOStream& stream, int64_t& nFreeBefore);
    std::optional<std::pair<uint64_t, uint64_t>> m_SizeInfo;  // total and used size, once computed
    // A local version 3 file whose boxes can be rewritten.
    bool IsEditableBoxFile();
    // Runs the writes through one journalled edit of the file (directly for a stream that is no local
    // file) and commits it; a failure leaves the file as it was. 120 for files without boxes.
    CError EditStreamInPlace(const std::function<CError(CIOStream&)>& write);
    // After a key or tag change: the registration becomes the CUSTOM marker and the box is edited.
    void MarkGeoreferenceEdited();
    uint32_t m_nEditedBoxes = 0;
    // The open-file counter of the statistics: one up per open, one down at the close that follows.
    void CountOpenFile(bool bOpen);
    bool m_bCounted = false;

    enum class EInsertOutcome { Done, Retry, Failed };

    // The three steps of RequestBlock for a block already in the cache, a new one, and the purges.
    bool RequestCachedBlock(uint32_t nBlock, bool& bPresent, bool& bFound);
    EInsertOutcome RequestNewBlock(uint32_t nBlock, bool& bPresent);
    void PurgeOffsetCache();
    void PurgePrecincts(int32_t nStage, double dFactor, bool bPurgeByKeep, double& dKeepOrErase, uint64_t& nErased,
                        std::string& summary);
    uint64_t PurgeLocalBlocks(uint64_t nKeep, bool bWhileOverLimit, double dFactor);
    uint64_t PurgeStreamedBlocks(SDK::PacketIOStream& stream, uint64_t nKeep, double dFactor);
};

// One cached packed block with its place in the level tree: its rectangle is the block's cells in its
// level (x1, y1 exclusive; unset until bound to a block). Its data are null and its length 0 until the
// block is read or received.
//
// Packed layout: (S - 1) big-endian 32-bit offsets, entry k giving the start of stream k + 1 counted
// from the first byte after the table, then the S streams, each beginning with its encoding field.
// Streams go by band and, within a band, by sub-band 0, 2, 1, 3; sub-band 0 only at level 0 (or in
// files with edge lines, which store all four everywhere).
class CFile::CCachedBlock : public SDK::CRect2D {
public:
    // What the unpack needs from the sub-band's precinct, resolution and component.
    struct SUnpackTarget {
        uint32_t nBand = 0;                       // the component's band number
        SDK::CellType eCellType = SDK::CELL_INT16;  // CELL_INT16 for 8-bit components, else CELL_INT32
        uint16_t nMultiplier = 1;                 // the resolution's quantisation multiplier
        bool bAboveLevelZero = false;             // the resolution is above level 0
        SDK::CAtomicInt* pLLPresent = nullptr;    // the precinct's low-band flag, set once band 0 is filled
    };

    CCachedBlock();
    ~CCachedBlock() override;
    // A copy would share the owned packed data; the cache never copies its items.
    CCachedBlock(const CCachedBlock&) = delete;
    CCachedBlock& operator=(const CCachedBlock&) = delete;

    // Binds the record to a block of the file's level tree: file, number, level, column, row,
    // rectangle and stream count. A null file, a file without a tree or a number beyond the tree
    // leaves the rectangle unset and the stream count 0.
    void Init(CFile* pFile, uint32_t nBlock);
    // Takes ownership of a QRXMemAlloc buffer (frees the one held before). Encoding fields are one
    // byte unless bOneByteFields is false.
    void SetData(uint8_t* pData, uint64_t nLength, bool bOneByteFields = true);
    const uint8_t* GetData() const { return m_pData.load(std::memory_order_acquire); }
    uint64_t GetLength() const { return m_nLength.load(std::memory_order_relaxed); }
    uint32_t GetNumber() const { return m_nBlock; }
    CFile* GetFile() const { return m_pFile; }
    uint32_t GetColumn() const { return m_nColumn; }
    uint32_t GetRow() const { return m_nRow; }
    uint32_t GetStreamCount() const { return m_nStreams; }
    bool IsLevelZero() const { return m_bLevelZero; }
    bool HasTwoByteFields() const { return m_bTwoByteFields; }

    // Fills one sub-band from this block: decoded and scaled by the multiplier, or attached to the
    // file's shared zero cells when the block or the stream is all zero. Reports nothing: corrupt
    // offsets, lengths or streams are logged and leave the sub-band reading zeros, marked empty.
    void UnPack(CSubBand& subBand, const SUnpackTarget& target) const;

    // Holders beyond the first (RequestBlock / ReleaseBlock).
    mutable std::atomic<int64_t> m_nUses{0};
    // A stream request was sent for an entry that already existed.
    mutable std::atomic<bool> m_bRequested{false};
    // Acquisitions by the precinct engine.
    mutable std::atomic<uint64_t> m_nHits{0};
    // When the entry last moved to the recent end (the list's touch clock).
    mutable std::atomic<uint64_t> m_nTouchStamp{0};

private:
    enum class EStream { Decode, Zero, Failed };

    void FreeData();
    // Steps of UnPack.
    EStream LocateStream(uint32_t nStream, uint64_t& nStart, uint64_t& nEnd) const;
    bool DecodeStream(CSubBand& subBand, const SUnpackTarget& target, bool bEdgeMode, const uint8_t* pStream,
                      uint64_t nStreamLength) const;
    void AttachZero(CSubBand& subBand, const SUnpackTarget& target) const;
    bool MakeZeroEdgeLines(CSubBand& subBand, const SUnpackTarget& target) const;

    CFile* m_pFile = nullptr;
    uint32_t m_nBlock = CPacketId::kNone;
    uint32_t m_nColumn = 0;
    uint32_t m_nRow = 0;
    uint32_t m_nStreams = 0;
    bool m_bLevelZero = false;
    bool m_bTwoByteFields = false;
    std::atomic<uint8_t*> m_pData{nullptr};
    std::atomic<uint64_t> m_nLength{0};
    uint64_t m_nDataBytes = 0;  // bytes counted as cached block data
};

// The cached location of one block.
class CFile::CCachedOffset {
public:
    CCachedOffset();
    ~CCachedOffset();
    CCachedOffset(const CCachedOffset&) = delete;
    CCachedOffset& operator=(const CCachedOffset&) = delete;

    uint64_t m_nLength = 0;
    uint64_t m_nOffset = 0;
    mutable std::atomic<uint64_t> m_nTouchStamp{0};
};

class CFile::CCachedBlockList
    : public SDK::HashList_T<CPacketId, CFile::CCachedBlock, SDK::ItemsDefaultHash_T<CPacketId>>,
      public CEvent {
public:
    explicit CCachedBlockList(CFile* pFile);
    CFile* m_pFile;

    // Erases the held block and releases the accessor; true when it was erased.
    bool EraseHeld(write_accessor& acc);
    uint64_t Count() { return static_cast<uint64_t>(Map().size()); }

    bool push_back(write_accessor& acc) override;
    bool touch_read(read_accessor& acc) override;
    bool touch_write(write_accessor& acc) override;

private:
    detail::CTouchClock m_TouchClock;
};

class CFile::COffsetCache
    : public SDK::HashList_T<CPacketId, CFile::CCachedOffset, SDK::ItemsDefaultHash_T<CPacketId>> {
public:
    COffsetCache();
    uint64_t Count() { return static_cast<uint64_t>(Map().size()); }

    bool push_back(write_accessor& acc) override;
    bool touch_read(read_accessor& acc) override;
    bool touch_write(write_accessor& acc) override;

private:
    detail::CTouchClock m_TouchClock;
};

class CFile::CBlockReadAccessor : public CFile::CCachedBlockList::read_accessor {};
class CFile::CBlockWriteAccessor : public CFile::CCachedBlockList::write_accessor {};

}  // namespace QRX::VAV
