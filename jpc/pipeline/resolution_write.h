#pragma once

// The writer's rows of one level above 0: the last five input lines, each with two columns of
// symmetric extension on both sides, and three scratch rows for the row pair being analysed.

#include <cstdint>

#include "buffers/buffer_2d.h"

namespace QRX::JPC::detail {

// The longest PLT segment the assembly fills (Lplt, which counts its own two bytes), or the lowered
// limit while an override lives.
uint32_t PLTSegmentLimit();

// Test-only: lowers the segment limit for its lifetime, so that the tile part closed after the 256th
// segment comes within reach of a small image; overrides do not nest.
class CScopedPLTSegmentLimit {
public:
    explicit CScopedPLTSegmentLimit(uint32_t nLimit);
    ~CScopedPLTSegmentLimit();
    CScopedPLTSegmentLimit(const CScopedPLTSegmentLimit&) = delete;
    CScopedPLTSegmentLimit& operator=(const CScopedPLTSegmentLimit&) = delete;
};

class CAnalysisRows {
public:
    static constexpr int32_t kInputRows = 5;
    static constexpr int32_t kScratchRows = 3;

    // Rows of nCells cells from column nX0 (the level's x0 - 2), charged to the cache counter.
    bool Alloc(int32_t nX0, uint32_t nCells, SDK::CellType eCellType);
    // The row that holds line y, or null when it is not among the last five.
    void* FindRow(int32_t nY) const;
    // The row that line y takes over (the oldest one).
    void* TakeRow(int32_t nY);
    void* GetScratchRow(int32_t nIndex) const { return m_Rows.CellAt(m_Rows.m_nX0, kInputRows + nIndex); }
    uint32_t GetCells() const { return static_cast<uint32_t>(m_Rows.GetWidth()); }
    SDK::CellType GetCellType() const { return m_Rows.GetCellType(); }
    // The next line the level expects.
    int32_t m_nNextLine = 0;

private:
    static int32_t Slot(int32_t nY) { return ((nY % kInputRows) + kInputRows) % kInputRows; }

    SDK::CBuffer2D m_Rows;
    int32_t m_nHeld[kInputRows] = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
};

}  // namespace QRX::JPC::detail
