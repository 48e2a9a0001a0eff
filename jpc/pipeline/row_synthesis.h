#pragma once

// The inverse wavelet of one resolution level made row by row: a reader asks for one row of the
// level, and only the sub-band lines that this row needs are read and synthesised. Each row of the
// vertical window is first interleaved from its two band lines and synthesised horizontally; the
// vertical lifting then runs across a window of 4 (5/3) or 6 (9/7) rows that slides down the level,
// so reading rows in order costs one window step per two rows and nothing is held for the whole level.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace QRX::JPC::detail {

// The level's rectangle in its own grid, and the band lines that make it.
struct SLevelRect {
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
};

// Reads band columns x0 to x1 (exclusive) of band row `row` into pLine. Bands: 0 LL, 1 HL, 2 LH, 3 HH.
template <class T>
using BandLineReader = std::function<bool(uint32_t nBand, int64_t nRow, int64_t nX0, int64_t nX1, T* pLine)>;

// One view's synthesis state of one level, for one cell type: int16/32/64 take the 5/3 wavelet,
// float the 9/7.
template <class T>
class CRowSynthesis {
public:
    // The bytes its rows hold are kept in pHeldBytes, when given, for the level's memory estimate.
    CRowSynthesis(const SLevelRect& level, BandLineReader<T> readBandLine,
                  std::shared_ptr<std::atomic<int64_t>> pHeldBytes = nullptr);
    ~CRowSynthesis();
    CRowSynthesis(const CRowSynthesis&) = delete;
    CRowSynthesis& operator=(const CRowSynthesis&) = delete;

    // Row y0 (y1 = y0 + 1) over columns x0 to x1 (exclusive) into pDestination; the last row made is
    // kept, so asking again for it reads nothing.
    bool SR_2D(int64_t x0, int64_t x1, int64_t y0, int64_t y1, T* pDestination);
    // The vertical synthesis of one row, sliding (or restarting) the window as needed.
    bool VER_SR(int64_t x0, int64_t x1, int64_t y0, int64_t y1, T* pOut);
    // One window step around the next row pair P: rows P - 1 and P become final. pOut, when given,
    // receives row P - 1's columns.
    bool VER_SR_INPUT2(T* pOut);
    // A horizontally synthesised row of the window (a row outside the level reads its mirror image);
    // null when its band lines cannot be read.
    T* GetHorizontalRow(int64_t nRow);
    // Interleaves and synthesises row y0 into pRow, which spans the window's columns.
    bool HOR_SR(T* pRow, int64_t y0, int64_t y1);
    // Reads the two band lines of row y0 and interleaves them into the level's columns of pRow.
    bool INTERLEAVE_2D(int64_t x0, int64_t x1, int64_t y0, int64_t y1, T* pRow);

    static constexpr bool kIrreversible = std::is_floating_point_v<T>;
    static constexpr int64_t kMargin = kIrreversible ? 8 : 5;
    // The rows from the level's top that the window's extension above the level reads again.
    static constexpr int64_t kEdgeRows = kIrreversible ? 7 : 5;

private:
    size_t SpanCells() const { return static_cast<size_t>(m_nSpanX1 - m_nSpanX0); }
    bool Reset(int64_t x0, int64_t x1, int64_t y0);
    bool PrepareWindow();
    bool HeightOneRow(int64_t x0, int64_t x1, T* pOut);
    void CopyColumns(const T* pRow, int64_t x0, int64_t x1, T* pOut) const;
    // Brings the shared count up to date with the rows and lines held now.
    void CountHeldBytes();
    // Takes the window's rows above nRow out; their cells stay for the rows that follow.
    void DropRowsBelow(int64_t nRow);
    static size_t RingSlot(int64_t nRow);
    // The window's row nRow, or null when it holds no such row.
    T* WindowRow(int64_t nRow);
    // A horizontally synthesised copy of level row nSource, made on first need.
    const std::vector<T>* EdgeRow(int64_t nSource);

    // A window holds at most 5 (5/3) or 9 (9/7) consecutive rows, so slots indexed by the row modulo
    // that count never hold two rows of one window.
    static constexpr size_t kRingRows = kIrreversible ? 9 : 5;
    static constexpr int64_t kNoRow = INT64_MIN;
    struct SWindowRow {
        int64_t nRow = kNoRow;
        std::vector<T> cells;  // spanning m_nSpanX0 to m_nSpanX1
    };

    SLevelRect m_Level;
    BandLineReader<T> m_ReadBandLine;
    std::array<SWindowRow, kRingRows> m_Ring;
    // Horizontally synthesised copies of the level rows that rows outside the level mirror (a few at
    // the top and bottom); same span as the window.
    std::vector<std::pair<int64_t, std::vector<T>>> m_EdgeRows;
    int64_t m_nSpanX0 = 0;
    int64_t m_nSpanX1 = 0;
    int64_t m_nColumnX0 = 0;
    int64_t m_nColumnX1 = 0;
    int64_t m_nP = 0;           // the next row pair
    int64_t m_nFirstFinal = 0;  // rows m_nFirstFinal to m_nP - 2 are final
    bool m_bWindowValid = false;
    std::vector<T> m_LowLine;
    std::vector<T> m_HighLine;
    // The last row made by SR_2D on a level one row high (taller levels keep it in the window).
    std::vector<T> m_OutputLine;
    int64_t m_nOutputX0 = 0;
    int64_t m_nOutputX1 = 0;
    int64_t m_nOutputY = 0;
    bool m_bOutputValid = false;
    std::shared_ptr<std::atomic<int64_t>> m_pHeldBytes;
    int64_t m_nCountedBytes = 0;
};

extern template class CRowSynthesis<int16_t>;
extern template class CRowSynthesis<int32_t>;
extern template class CRowSynthesis<int64_t>;
extern template class CRowSynthesis<float>;

}  // namespace QRX::JPC::detail
