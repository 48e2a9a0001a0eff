#pragma once

// The compressor's block serialiser: the "VORE Block Serialiser" thread gathers the per-band parts
// that precincts hand over (on any thread, in any order) into blocks and gives each level's blocks to
// the compressor strictly in block-number order, since the compressor appends a level's blocks and
// records their lengths as they come. A block that completes (or is reported empty) wakes the thread;
// a pass waits at most 100 ms otherwise.
//
// Locks: a block's entry in the assembler is held only by one accessor at a time and never while
// another entry is held; the status text's mutex is taken after entries, never before.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/concurrent_hash_map.h"
#include "runtime/event.h"
#include "runtime/mutex.h"
#include "vav/engine/writer_context.h"
#include "vav/writer/block_part.h"
#include "view/view_writer.h"

namespace QRX::VAV {

class CFile::CWriterContext : public CFile::IWriterContext {
public:
    // The compressor gives the band count (its file information), the stored error, the cancel test,
    // the view's hooks and the status record, whose blocks and parts expected it has set; the level
    // tree (smallest level first) gives each level's block numbers; the block writer takes the blocks.
    // Makes the pool (one row of precincts per level and band), loads the scalable allocator unless
    // the pool is forced, and starts the thread.
    CWriterContext(CView::CWriterBase& compressor, IBlockWriter& blocks, const QmfLevel* pTree);
    // Stops the thread; parts still being assembled are freed.
    ~CWriterContext() override;

    void AddBlockPart(const PackedPrecinct& part) override;
    void AddEmptyPrecinct(const uint32_t* pPrecinctId, uint16_t nBand) override;
    void ReportProgress(const CWideText& status) override;
    uint8_t ReportError(CError error, const CWideText& message) override;
    bool IsComplete() override;
    // Waits at most nMilliseconds for the thread's body to end; true when it has ended (the thread
    // itself may still be leaving, so IsComplete can lag by a moment).
    bool WaitUntilFinished(uint32_t nMilliseconds) { return m_Finished.Wait(nMilliseconds); }

    uint64_t GetPartsReceived() const { return m_nPartsReceived.load(); }
    uint64_t GetBlocksWritten() const { return m_nBlocksWritten.load(); }
    // The share of the work done, 0 to 95: parts received and blocks written over both expected counts.
    float GetPercent();

protected:
    // bAnyOrder: every finished block goes to the block writer as soon as it is seen, in any order
    // (the region updater's twin, which walks only the update's blocks of each level); the log
    // texts then name pszName. The thread does not start here: the most derived constructor starts
    // it, so that the thread never sees the object half built.
    CWriterContext(CView::CWriterBase& compressor, IBlockWriter& blocks, const QmfLevel* pTree, bool bAnyOrder,
                   const char* pszName);
    void StartThread();
    uint64_t Run(void* pData) override;

private:
    using Assembler = SDK::ConcurrentHashMap_T<uint64_t, std::unique_ptr<CBlockPart>, SDK::DefaultKeyHash_T<uint64_t>>;

    struct SLevelRange {
        uint32_t nNext;
        uint32_t nEnd;
        uint8_t nLevel;
        const QmfLevel* pLevel;
    };

    // Refuses a part that cannot belong to the file: its buffers are freed and 42 is stored.
    void Refuse(const PackedPrecinct& part, const char* pszWhy);
    // Writes the ready blocks at the front of one level; false when the error hook ends the work.
    bool WriteReadyBlocks(SLevelRange& range);
    // Any order: writes every finished block of the level's update range; false when the error hook
    // ends the work.
    bool WriteFinishedBlocks(const SLevelRange& range);
    // Writes one ready block and erases its entry: 1 written, 0 not ready, -1 the work ends.
    int32_t WriteBlockIfReady(uint32_t nBlock, uint8_t nLevel);
    void LogCancelled(const char* pszFormat, unsigned long long nFirst, unsigned long long nSecond = 0);
    bool WriteAssembledBlock(uint32_t nBlock, uint8_t nLevel, CBlockPart& block);
    void CopyCounters();
    void UpdateProgress();
    void StoreError(QRXError eCode, const std::string& message);

    CView::CWriterBase& m_Compressor;
    IBlockWriter& m_Blocks;
    const QmfLevel* m_pTree;
    uint16_t m_nBands;
    bool m_bSeparateOpacity;
    bool m_bAnyOrder = false;
    const char* m_pszName = "CFile::CWriterContext";
    std::atomic<uint64_t> m_nPartsReceived{0};
    std::atomic<uint64_t> m_nBlocksWritten{0};
    std::atomic<uint64_t> m_nEmptyParts{0};
    Assembler m_Assembler;
    CMutex m_StatusLock;
    CWideText m_Status;
    CEvent m_Wake;
    CEvent m_Finished;  // manual reset: set once the thread's body has ended
};

}  // namespace QRX::VAV
