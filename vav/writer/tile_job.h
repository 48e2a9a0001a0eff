#pragma once

// One precinct of a tiled compression, run by a "VORE Tile" pool thread: it reads the precinct's
// input area from the view quadrant by quadrant (or, below a level that parked its low bands, from
// that level's piece files), then hands each band's input to the file's precinct, which transforms,
// packs and pushes its low band up.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/buffer_queue.h"
#include "runtime/thread_pool.h"
#include "vav/writer/vav_writer.h"

namespace QRX::VAV {

// The quadrants of a precinct's input area, bit 0 A (left of gx, above gy), 1 B (right, above),
// 2 C (left, below), 3 D (right, below).
struct STileQuadrants {
    SDK::CRect2D area{0, 0, 0, 0};  // the input area clipped to the larger level
    int32_t gx = 0;
    int32_t gy = 0;
    // The quadrant's rectangle; empty when the quadrant lies outside the area.
    SDK::CRect2D Quadrant(uint32_t q) const;
};

namespace detail {
// Cells the 11-tap filter reaches past a precinct's input area (no stored edge lines).
constexpr int32_t kTileMargin = 5;
// The largest input area of a level's precinct, per side: 2 blocks plus the margins and the extra
// cell of a one-cell last column.
constexpr uint32_t TileInputSize(uint32_t nBlockSize) { return 2 * nBlockSize + 2 * kTileMargin + 1; }
// The input area of the precinct at (column, row) of a level: 2 x 2 blocks of the larger level plus
// the margins.
SDK::CRect2D TileInputRect(uint32_t nColumn, uint32_t nRow, const QmfLevel& level);
// The split of the input area of the precinct at (column, row) of a level, W x H being the larger
// level's size and (bw, bh) the level's block size; inputRect is the input buffers' rectangle.
STileQuadrants SplitTileInput(const SDK::CRect2D& inputRect, uint32_t nColumn, uint32_t nRow, uint32_t nBlockWidth,
                              uint32_t nBlockHeight, uint32_t W, uint32_t H);
// The order in which the driver queues a level's precincts, as (column, row): row by row when the
// blocks are staged; in direct mode stripes of 3, then 2, columns (or rows when the level is taller
// than wide), so that few blocks are half assembled at a time.
std::vector<std::pair<uint32_t, uint32_t>> TileJobOrder(uint32_t nAcross, uint32_t nDown, bool bStaged);
// The "VORE Tile" pool's thread count: configuration code 37 when it lies between 1 and 64, else 4.
uint32_t TileThreadCount();
// A boolean of the global configuration.
bool ConfigFlag(int32_t nCode);
// Gives every band of the file the background line that empty precincts push down the levels: a
// one-row IEEE4 buffer of nWidth cells holding the band's value, read with row stride 0 (the second
// buffer owns the cells, the first wraps them).
void SetBackgroundLines(CFile& file, const std::vector<float>& values, uint32_t nWidth);
// Waits until the serialiser has every part and has stopped; the writer's stored error (52 when
// cancelled meanwhile).
CError WaitForSerialiser(CView::CWriterBase& writer, CFile::CWriterContext& context);
// One free input set of the writer, covering the precinct's input area (one IEEE4 buffer per band,
// each with cells for the largest input); null when cancelled or when its cells cannot be had (the
// writer's error is then set).
std::unique_ptr<SDK::Buffer2DSet> TakeTileInput(CView::CWriterBase& writer, uint32_t nColumn, uint32_t nRow,
                                                const QmfLevel& level);
// A spilling level's piece files: one per contribution index.
constexpr uint32_t kSpillPieces = 16;
// Gives each level from the largest coded one down (never the smallest) whose estimate exceeds the
// available memory its piece files, made exclusively in the private directory pszDir and named after
// the last component of fileName; stops at the first level that fits, since a level below one kept in
// memory gets no jobs and must not park its bands either. pszLocation names the caller in errors.
CError OpenSpillFiles(QmfLevel& largest, const char16_t* pszDir, const CWideText& fileName, uint32_t nBands,
                      uint64_t nAvailable, const std::function<uint64_t(const QmfLevel&)>& estimate,
                      const char* pszLocation);
// Closes, deletes and forgets every level's piece files.
void CloseSpillFiles(QmfLevel* pTree);
}  // namespace detail

class CWriter::CTileJob : public CThreadPool::CJob {
public:
    // pWriter is the compressor or the region updater.
    CTileJob(uint32_t nPrecinct, uint32_t nColumn, uint32_t nRow, QmfLevel* pLevel,
             std::unique_ptr<SDK::Buffer2DSet> pInput, CView::CWriterBase* pWriter, CFile* pFile,
             CFile::CWriterContext* pContext, bool bVectorPath);
    // Gives the input set back to the writer's free queue.
    ~CTileJob() override;

    void Run() override { Work(); }
    void Work();

    // Fills the input from the view; bit q of nFlags is set when quadrant q holds data.
    bool GetInputFromTileInput(uint32_t& nFlags, const SDK::CRect2D* pRegion);
    // Fills the input from the pieces the larger level parked; bit q is set when a piece of quadrant q
    // had cells.
    bool GetInputFromLLOut(uint32_t& nFlags);

protected:
    bool ReadQuadrant(const SDK::CRect2D& rect, const SDK::CRect2D* pRegion, bool& bEmpty);
    void FillQuadrant(const SDK::CRect2D& rect);
    // Attaches the band's view (every band view) to the rectangle inside its input buffer.
    bool AttachView(size_t nBand, const SDK::CRect2D& rect);
    bool AttachViews(const SDK::CRect2D& rect);
    // The precinct of band i takes the input; false when it refused it (the job ends).
    bool WriteBand(uint32_t nBand, uint32_t nFlags);
    bool IsCancelled(const char* pszWhere);

    std::vector<SDK::CBuffer2D> m_BandViews;
    std::vector<SDK::CBuffer2D> m_Inputs;  // the input set's cells over the job's area
    uint32_t m_nPrecinct;
    QmfLevel* m_pLevel;
    uint32_t m_nColumn;
    uint32_t m_nRow;
    std::unique_ptr<SDK::Buffer2DSet> m_pInput;
    CView::CWriterBase* m_pWriter;
    CFile* m_pFile;
    CFile::CWriterContext* m_pContext;
    bool m_bVectorPath;
    // A region update writes into the precincts' second lists.
    bool m_bUpdate = false;
    // Quadrants that hold data before the input is read (an update's preloaded low bands).
    uint32_t m_nPresetQuadrants = 0;
};

}  // namespace QRX::VAV
