#pragma once

// The VAV compressor: turns the lines a view supplies into a new VAV file of format version 2 or 3.
// The view makes it in OpenOutputFile and calls Open once; pushed lines (WriteLine) or pulled lines
// (the view's Write) travel as IEEE4 buffer sets through the two queues to the "VORE Writer" thread,
// which runs the level tree (vav/writer/qmf_levels.h) and writes the file.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/thread_pool.h"
#include "vav/engine/writer_context.h"
#include "vav/writer/qmf_levels.h"
#include "view/view_writer.h"

namespace QRX::VAV {

class CFile;

class CWriter : public CView::CWriterBase, public VavCompressionTask, public IBlockWriter {
public:
    class CTileJob;

    explicit CWriter(CView* pView);
    // Stops the thread, then removes the tree, the temporary files and their directory.
    ~CWriter() override;

    CError Open(const CWideText& name, CIOStream* pStream) override;
    QRXFileInfo* GetFileInfo() override { return &m_FileInfo; }
    CError WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps) override;
    int32_t GetFileKind() override { return 1; }
    CError ApplyGeotiffTags(SDK::CBox* pBox) override;
    bool NeedsColourConversion() override;
    uint64_t EstimateCompressionMemory() override;
    // Line input: the header; tiled input: the whole compression.
    CError StartCompression() override;
    // The whole tiled compression (the view answers IsLineInput 0): precinct jobs read the view's
    // rectangles, the precincts transform and push their low bands, the serialiser writes the blocks.
    CError WriteTiled() override;
    // One free input set covering the precinct's input area (one IEEE4 buffer per band, each with
    // cells for the largest input); null when cancelled or when its cells cannot be had.
    virtual std::unique_ptr<SDK::Buffer2DSet> GetTileInput(uint32_t nColumn, uint32_t nRow, const QmfLevel& level);

    // ---- the block serialiser's side (staged per level, or straight into a version 3 output) ----
    bool WriteBlockLength(uint32_t nBlock, uint32_t nLength) override;
    bool WriteBlock(uint32_t nBlock, uint8_t nLevel, CIOStream& stream) override;
    bool WriteOpacityBlockLength(uint32_t nBlock, uint32_t nLength) override;
    bool WriteOpacityBlock(uint32_t nBlock, uint8_t nLevel, CIOStream& stream) override;
    void ClearBlockTableEntry(uint32_t nBlock) override;
    // Closes and deletes the tiled path's temporary files (the tree's own go with the tree).
    void CloseTemporaryFiles();

    // Tests: the available compression memory that the spill decision compares with (null: the
    // configuration's figure).
    static void SetAvailableMemoryForTests(const uint64_t* pBytes);
    // The memory a tiled compression or update may keep: configuration code 38 when set, else half
    // the free physical memory less the cache limit.
    static uint64_t AvailableCompressionMemory();
    // The bytes a tiled compression from this level up to the root keeps (the spill decision).
    uint64_t EstimateTiledLevelMemory(const QmfLevel* pLevel) const;

    // The main header (and the opacity file's) before the first line; a QRXError code.
    int32_t WriteCompressedPreamble();
    // Bytes a compression from this level up to the root needs (line input).
    uint64_t EstimateLevelMemory(const QmfLevel* pLevel, uint32_t nBlockHeight);
    QmfLevel* GetLevelTree() const { return m_pLevelTree; }
    CFile* GetVavFile();

    // The task's callbacks, on the "VORE Writer" thread.
    static int32_t ReadLineCallback(void* pClient, uint32_t nLine, float** ppLines);
    static void ProgressCallback(void* pClient, uint32_t nLine);
    static bool CancelCallback(void* pClient);

protected:
    uint64_t Run(void* pData) override;

private:
    CError OpenChecked(const CWideText& name, CIOStream* pStream);
    CError BuildTree(int32_t nOpacityBand, bool bAllOpacityFile);
    CError FillFileInfo();
    void SetUpBackground();
    // Open's component and label-box steps.
    CError CreateComponents();
    CError MoveLabelBoxes();
    // The writer's thread has ended or an error is stored: nothing more will take a set.
    bool HasStopped();

    // The steps of WriteTiled.
    CError OpenTiledOutputs();
    // Gives every level whose low bands would not fit in the available memory its piece files.
    CError OpenSpillFiles();
    CError RunTiledLevels(QmfLevel& largest, CFile::CWriterContext& context);
    CError QueueLevel(QmfLevel& level, CFile::CWriterContext& context, bool& bCancelled);
    CError WaitForJobs(const char16_t* pszStatus, CFile::CWriterContext* pContext);
    CError WaitForSerialiser(CFile::CWriterContext& context);
    CError FinishTiled(CFile& file);
    CError WriteDirectBlockTable();
    // Every precinct the compression left in the file's lists goes, with its input cells.
    void ClearPrecinctLists();
    void ReportTableFailure();
    QmfLevel* FindLevel(uint8_t nLevel) const;

    std::vector<float*> m_BandPointers;  // recycled by the read-line callback
    bool m_bTempDirMade = false;

    // ---- tiled path ----
    // Direct mode: the {output offset, length} entry of every block, copied into the output's table
    // once the blocks are written.
    std::unique_ptr<CFileIOStream> m_pBlockLengthTable;
    uint64_t m_nFirstDataPosition = 0;
    bool m_bStagedLengths = true;
    std::unique_ptr<CThreadPool> m_pTilePool;
};

// The writer maker of the format registry.
CView::CWriterBase* MakeVavWriter(CView& view);

namespace detail {
// The refusals of Open that need no output: 0 or the code, with the thread's text set.
CError CheckOutputDescription(CView& view);
// The stream an opacity-only compression appends to when it holds none: the output reopened for
// writing, created when missing and never truncated. Null when it cannot be opened.
CIOStream* OpenOpacityAppendStream(const CWideText& name);
}  // namespace detail

}  // namespace QRX::VAV
