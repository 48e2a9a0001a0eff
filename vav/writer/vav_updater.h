#pragma once

// The region updater: replaces the pixels of a rectangle of an existing version 3 VAV file without
// rewriting the file. Every block of every level that the rectangle reaches (with the filter's reach)
// is recompressed through the tiled compressor's machinery: tile jobs at the largest coded level read
// the file's current pixels around the rectangle and the view's new pixels inside it, the precincts
// (in their second lists) push their low bands down the levels, preloading what the file holds for
// the finer precincts that are not recompressed, and the serialiser twin hands the blocks over in any
// order. The new blocks are then appended to the block-data box in one in-place edit with a rollback
// journal, which also points their table entries at them: a failure or a kill leaves the old file or
// the new one, whole.
//
// The view makes it in OpenForUpdate and calls Open; SetUpdateRegion calls Update, which runs on the
// caller's thread. Work files go in the updater's private directory.

#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/event.h"
#include "runtime/file_stream.h"
#include "runtime/mutex.h"
#include "runtime/thread_pool.h"
#include "vav/boxes/metadata_boxes.h"
#include "vav/engine/writer_context.h"
#include "vav/writer/qmf_levels.h"
#include "view/view_writer.h"

namespace QRX::detail {
class InPlaceEdit;
}

namespace QRX::VAV {

class CFile;

class CUpdater : public CView::CWriterBase, public VavCompressionTask, public IBlockWriter {
public:
    class CTileJob;

    // One record of the block log, as the serialiser hands a block over.
    struct SBlockRecord {
        uint8_t nLevel = 0;    // 0 for the smallest level
        uint32_t nBlock = 0;
        uint64_t nOffset = 0;  // in the level's work file; 0 for an empty block
        uint32_t nLength = 0;  // 0 for an empty block
    };
    static constexpr uint32_t kBlockRecordBytes = 17;

    explicit CUpdater(CView* pView);
    // Removes the work files and the private directory; the file is left as the last commit made it.
    ~CUpdater() override;

    // 47 for a file of version 2 or lower; 120 for a file this updater cannot change in place (edge
    // lines, a packed block table, no local file).
    CError Open(const CWideText& name, CIOStream* pStream) override;
    QRXFileInfo* GetFileInfo() override { return &m_FileInfo; }
    // Pixels enter only through tiles: lines and the view's pull loop give 47.
    CError StartCompression() override { return WriteLine(SDK::CELL_UINT8, 0, nullptr, nullptr); }
    CError WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps) override;
    int32_t GetFileKind() override { return 1; }
    CError ApplyGeotiffTags(SDK::CBox* /*pBox*/) override { return CError(); }
    bool NeedsColourConversion() override;
    uint64_t EstimateCompressionMemory() override;
    // The whole update of the region (full-resolution pixels, right and bottom exclusive). Nothing in
    // the file changes unless every block was made and the edit committed.
    CError Update(const SDK::CRect2D& region) override;

    // ---- the serialiser's side: blocks go to the level's work file and the block log ----
    bool WriteBlockLength(uint32_t nBlock, uint32_t nLength) override;
    bool WriteBlock(uint32_t nBlock, uint8_t nLevel, CIOStream& stream) override;
    bool WriteOpacityBlockLength(uint32_t /*nBlock*/, uint32_t /*nLength*/) override { return false; }
    bool WriteOpacityBlock(uint32_t /*nBlock*/, uint8_t /*nLevel*/, CIOStream& /*stream*/) override { return false; }
    void ClearBlockTableEntry(uint32_t /*nBlock*/) override {}

    QmfLevel* GetLevelTree() const { return m_pLevelTree; }
    CFile* GetVavFile();
    // The working bytes of an update from this level down to the root.
    uint64_t EstimateLevelMemory(const QmfLevel* pLevel, uint32_t nBlockHeight);
    // Closes and deletes the work files, closes the read views.
    void CloseTemporaryFiles();
    void CloseReadViews();
    // This thread's read view of the file as it is now, opened on first use; null when it cannot be
    // opened (the error is returned).
    CView* GetReadView(CError& error);
    // Tests: read views fail to open with this code (0: they open as usual).
    static void SetReadViewFailureForTests(QRXError eCode);
    const SDK::CRect2D& GetRegion() const { return m_Region; }
    // Tile jobs count themselves from construction to destruction, so that the update waits for the
    // last one by a signal instead of polling the pool.
    void JobMade();
    void JobEnded();

protected:
    // The updater's thread never runs: a region update runs on the caller's thread, and the view's
    // pull loop is refused on an update view.
    uint64_t Run(void* /*pData*/) override { return 0; }

private:
    CError RefuseUnchangeable(const char* pszWhy);
    // The steps of Update.
    CError OpenWorkFiles();
    void SetTileRanges(const SDK::CRect2D& region);
    void SetUpBackground(CFile& file);
    CError RunTileJobs(QmfLevel& largest, CFile::CWriterContext& context);
    CError WaitForJobs(CFile::CWriterContext* pContext);
    void ClearUpdatePrecincts(bool bMainListsToo);
    // Appends the blocks, points the entries at them and moves the boxes after the block data behind
    // them, as one in-place edit; the file's stream is closed meanwhile and reopened.
    CError Commit(CFile& file);
    CError WriteUpdate(QRX::detail::InPlaceEdit& edit, uint64_t nBoxStart, uint64_t nOldEnd);
    // The last record of every block in the log.
    bool ReadBlockLog(std::map<uint32_t, SBlockRecord>& records);
    // Writes a new 'autf' box at nAt, with the ratio of the new block data and the time now, and
    // moves nAt past it.
    CError WriteTimeStamp(QRX::detail::InPlaceEdit& edit, uint64_t& nAt);
    // The file object's boxes where the commit put them.
    void MoveBoxesAfterCommit(CFile& file, uint64_t nNewSize);
    QmfLevel* FindLevelOfBlock(uint32_t nBlock) const;

    std::unique_ptr<CFileIOStream> m_pBlockLengthTable;      // the block log
    std::map<uint8_t, std::unique_ptr<CFileIOStream>> m_LevelFiles;  // by level number
    std::unique_ptr<CThreadPool> m_pTilePool;
    uint64_t m_nAppendPosition = 0;  // the first byte after the block-data box
    uint64_t m_nNewBoxLength = 0;
    std::unique_ptr<CVersion3Boxes::CAutoFilledBox> m_pTimeStamp;  // the last commit's 'autf'
    std::vector<std::pair<uint64_t, uint64_t>> m_TrailingMoves;  // old and new offsets of the kept boxes
    SDK::CRect2D m_Region{0, 0, 0, 0};
    bool m_bTempDirMade = false;
    CMutex m_JobsLock;
    uint32_t m_nJobs = 0;  // guarded by m_JobsLock
    CEvent m_JobsIdle{true, true};  // manual reset: set while no tile job exists
    CMutex m_ReadViewsLock;
    std::map<std::thread::id, std::unique_ptr<CView>> m_ReadViews;
    CWideText m_FileName;
};

// The updater maker of the format registry.
CView::CWriterBase* MakeVavUpdater(CView& view);

}  // namespace QRX::VAV
