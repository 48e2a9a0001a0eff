/*
 * Rebuilds one output row of a wavelet level at a time from its band lines. Each needed row is
 * first made horizontally: band lines are read through the callback, interleaved, then synthesised
 * across a span that is a margin wider than the request on each side. A sliding window of such
 * rows, kept in a ring, is then lifted vertically two rows per slide. SR_2D is the entry point;
 * VER_SR either keeps sliding the window or restarts it through Reset, and a level one row high
 * skips the window. Buffer memory is reported to a shared counter, which the destructor settles.
 */
#include "jpc/pipeline/row_synthesis.h"

#include <algorithm>
#include <utility>

#include "jpc/pipeline/wavelet.h"

namespace QRX::JPC::detail {

namespace {

// Rounds toward minus infinity, so rows and columns left of or above zero still pair correctly:
// FloorHalf(-3) is -2 and FloorHalf(7) is 3.
int64_t FloorHalf(int64_t value)
{
    return value >> 1;
}

// Rounds up for either sign: CeilHalf(5) is 3, CeilHalf(4) is 2, CeilHalf(-3) is -1.
int64_t CeilHalf(int64_t value)
{
    return (value + 1) >> 1;
}

// A jump forward by more than this many rows restarts the window instead of sliding it.
constexpr int64_t kLongestSlide = 16;

}  // namespace

template <class T>
CRowSynthesis<T>::CRowSynthesis(const SLevelRect& level, BandLineReader<T> readBandLine,
                                std::shared_ptr<std::atomic<int64_t>> pHeldBytes)
    : m_Level(level), m_ReadBandLine(std::move(readBandLine)), m_pHeldBytes(std::move(pHeldBytes))
{
}

// Takes back exactly what CountHeldBytes last added, so the shared counter returns to its state
// before this object existed.
template <class T>
CRowSynthesis<T>::~CRowSynthesis()
{
    if (m_pHeldBytes != nullptr)
        m_pHeldBytes->fetch_sub(m_nCountedBytes, std::memory_order_relaxed);
}

// Counts buffer capacity rather than size, because that is what stays allocated. It adds only the
// change since the last call, so calling it after every request keeps a single running total.
template <class T>
void CRowSynthesis<T>::CountHeldBytes()
{
    if (m_pHeldBytes == nullptr)
        return;
    size_t nCells = m_LowLine.capacity() + m_HighLine.capacity() + m_OutputLine.capacity();
    for (const SWindowRow& row : m_Ring)
        nCells += row.cells.capacity();
    for (const auto& row : m_EdgeRows)
        nCells += row.second.capacity();
    const auto nBytes = static_cast<int64_t>(nCells * sizeof(T));
    m_pHeldBytes->fetch_add(nBytes - m_nCountedBytes, std::memory_order_relaxed);
    m_nCountedBytes = nBytes;
}

template <class T>
bool CRowSynthesis<T>::SR_2D(int64_t x0, int64_t x1, int64_t y0, int64_t y1, T* pDestination)
{
    // Only a single row that lies within the level's columns and rows is accepted; anything else
    // returns false before any state changes.
    if (pDestination == nullptr || y1 != y0 + 1 || x1 <= x0 || x0 < m_Level.x0 || x1 > m_Level.x1 ||
        y0 < m_Level.y0 || y0 >= m_Level.y1)
        return false;
    if (m_Level.y1 - m_Level.y0 > 1) {
        // The window keeps the row it made last, so asking again for it reads nothing.
        const bool bMade = VER_SR(x0, x1, y0, y1, pDestination);
        CountHeldBytes();
        return bMade;
    }
    // A level one row high caches its last output keyed by columns and row. The flag is cleared
    // before recomputing, so a failed attempt never leaves a stale line marked valid.
    if (!m_bOutputValid || m_nOutputX0 != x0 || m_nOutputX1 != x1 || m_nOutputY != y0) {
        m_bOutputValid = false;
        m_OutputLine.resize(static_cast<size_t>(x1 - x0));
        const bool bMade = VER_SR(x0, x1, y0, y1, m_OutputLine.data());
        CountHeldBytes();
        if (!bMade)
            return false;
        m_nOutputX0 = x0;
        m_nOutputX1 = x1;
        m_nOutputY = y0;
        m_bOutputValid = true;
    }
    std::copy(m_OutputLine.begin(), m_OutputLine.end(), pDestination);
    return true;
}

template <class T>
bool CRowSynthesis<T>::VER_SR(int64_t x0, int64_t x1, int64_t y0, int64_t /*y1*/, T* pOut)
{
    if (m_Level.y1 - m_Level.y0 == 1)
        return HeightOneRow(x0, x1, pOut);
    // The window's rows are synthesised for one span of columns, so any other span forces a
    // restart. A request below m_nFirstFinal also restarts, because those rows were dropped. A
    // request more than kLongestSlide rows past P restarts too, instead of sliding through the
    // gap.
    const bool bSameSpan = m_bWindowValid && x0 - kMargin == m_nSpanX0 && x1 + kMargin == m_nSpanX1;
    if (!bSameSpan || y0 < m_nFirstFinal || y0 > m_nP + kLongestSlide) {
        if (!Reset(x0, x1, y0))
            return false;
    }
    // Each slide makes two more rows final; the loop stops once y0 is at most m_nP - 2. For
    // example, y0 = 7 resets with P = 8, slides once to P = 10, and then reads row 7 from the
    // window.
    while (m_nP - 2 < y0) {
        if (!VER_SR_INPUT2(nullptr))
            return false;
    }
    const T* pRow = WindowRow(y0);
    if (pRow == nullptr)
        return false;
    CopyColumns(pRow, x0, x1, pOut);
    return true;
}

template <class T>
void CRowSynthesis<T>::DropRowsBelow(int64_t nRow)
{
    for (SWindowRow& row : m_Ring) {
        if (row.nRow < nRow)
            row.nRow = kNoRow;
    }
}

// For negative rows, the extra addition of kCount keeps the remainder non-negative: row -1 lands
// in the last slot, just before row 0 in slot 0.
template <class T>
size_t CRowSynthesis<T>::RingSlot(int64_t nRow)
{
    // Rows above the level are negative: the remainder is taken so that consecutive rows, on either
    // side of zero, land in consecutive slots.
    constexpr auto kCount = static_cast<int64_t>(kRingRows);
    return static_cast<size_t>((nRow % kCount + kCount) % kCount);
}

// A slot shared by two rows holds only the one stored last; the other reads as absent and is made
// again.
template <class T>
T* CRowSynthesis<T>::WindowRow(int64_t nRow)
{
    SWindowRow& slot = m_Ring[RingSlot(nRow)];
    return slot.nRow == nRow ? slot.cells.data() : nullptr;
}

// The window starts at the row pair that makes y0 final, with its rows brought to the state one
// slide leaves them in: the rows above P lifted as far as the steps below P allow.
template <class T>
bool CRowSynthesis<T>::Reset(int64_t x0, int64_t x1, int64_t y0)
{
    // Clears every ring row, since the new window may start anywhere.
    DropRowsBelow(INT64_MAX);
    m_bWindowValid = false;
    // Cached edge rows have the full span's width, so they can be reused only while the span stays
    // the same.
    if (x0 - kMargin != m_nSpanX0 || x1 + kMargin != m_nSpanX1)
        m_EdgeRows.clear();
    m_nSpanX0 = x0 - kMargin;
    m_nSpanX1 = x1 + kMargin;
    m_nColumnX0 = x0;
    m_nColumnX1 = x1;
    // P is y0 rounded up to even: y0 = 7 gives P = 8, and y0 = 6 gives P = 6.
    m_nP = y0 + (y0 & 1);
    m_nFirstFinal = m_nP - 2;
    if (!PrepareWindow()) {
        DropRowsBelow(INT64_MAX);
        return false;
    }
    m_bWindowValid = true;
    return true;
}

template <class T>
bool CRowSynthesis<T>::PrepareWindow()
{
    const int64_t P = m_nP;
    // Vertical lifting covers only the requested columns, found at this offset into each span row;
    // the margins matter only to horizontal synthesis.
    const size_t n = static_cast<size_t>(m_nColumnX1 - m_nColumnX0);
    const size_t offset = static_cast<size_t>(m_nColumnX0 - m_nSpanX0);
    // The irreversible path needs seven rows, P - 5 to P + 1, and the reversible path three, P - 3
    // to P - 1.
    const int64_t nFirst = kIrreversible ? P - 5 : P - 3;
    const int64_t nLast = kIrreversible ? P + 1 : P - 1;
    std::array<T*, 7> window{};
    for (int64_t r = nFirst; r <= nLast; ++r) {
        T* pRow = GetHorizontalRow(r);
        if (pRow == nullptr)
            return false;
        window[static_cast<size_t>(r - nFirst)] = pRow + offset;
    }
    const auto rows = [&](int64_t r) { return window[static_cast<size_t>(r - nFirst)]; };
    if constexpr (kIrreversible) {
        for (int64_t r = nFirst; r <= nLast; ++r)
            ScaleRow97(rows(r), IsOddPosition(r) ? kTwoOverK97 : kK97, n);
        for (int64_t r : {P - 4, P - 2, P})
            LiftRow97(rows(r), rows(r - 1), rows(r + 1), kDelta97, n);
        for (int64_t r : {P - 3, P - 1})
            LiftRow97(rows(r), rows(r - 1), rows(r + 1), kGamma97, n);
        LiftRow97(rows(P - 2), rows(P - 3), rows(P - 1), kBeta97, n);
    } else {
        LiftRow53Even(rows(P - 2), rows(P - 3), rows(P - 1), n);
    }
    return true;
}

template <class T>
bool CRowSynthesis<T>::VER_SR_INPUT2(T* pOut)
{
    const int64_t P = m_nP;
    const size_t n = static_cast<size_t>(m_nColumnX1 - m_nColumnX0);
    const size_t offset = static_cast<size_t>(m_nColumnX0 - m_nSpanX0);
    // A slide brings in two rows (P + 2 and P + 3, or P and P + 1) and cascades one lifting step
    // per row downward. Row P - 1 thus receives its last step and becomes final.
    const int64_t nFirst = P - 2;
    const int64_t nLast = kIrreversible ? P + 3 : P + 1;
    std::array<T*, 6> window{};
    for (int64_t r = nFirst; r <= nLast; ++r) {
        T* pRow = GetHorizontalRow(r);
        if (pRow == nullptr)
            return false;
        window[static_cast<size_t>(r - nFirst)] = pRow + offset;
    }
    const auto rows = [&](int64_t r) { return window[static_cast<size_t>(r - nFirst)]; };
    if constexpr (kIrreversible) {
        ScaleRow97(rows(P + 3), kTwoOverK97, n);
        ScaleRow97(rows(P + 2), kK97, n);
        LiftRow97(rows(P + 2), rows(P + 1), rows(P + 3), kDelta97, n);
        LiftRow97(rows(P + 1), rows(P), rows(P + 2), kGamma97, n);
        LiftRow97(rows(P), rows(P - 1), rows(P + 1), kBeta97, n);
        LiftRow97(rows(P - 1), rows(P - 2), rows(P), kAlpha97, n);
    } else {
        LiftRow53Even(rows(P), rows(P - 1), rows(P + 1), n);
        LiftRow53Odd(rows(P - 1), rows(P - 2), rows(P), n);
    }
    if (pOut != nullptr)
        std::copy(rows(P - 1), rows(P - 1) + n, pOut);
    // Rows below the new P - 3 can no longer be a neighbour in any later step, so their slots are
    // freed.
    m_nP = P + 2;
    DropRowsBelow(m_nP - 3);
    m_nFirstFinal = std::max(m_nFirstFinal, m_nP - 3);
    return true;
}

template <class T>
T* CRowSynthesis<T>::GetHorizontalRow(int64_t nRow)
{
    if (T* pRow = WindowRow(nRow))
        return pRow;
    SWindowRow& slot = m_Ring[RingSlot(nRow)];
    // Unclaimed first, so that if synthesis fails the slot does not claim a row whose data was
    // partly overwritten.
    slot.nRow = kNoRow;
    const int64_t nSource = MirrorIndex(nRow, m_Level.y0, m_Level.y1);
    // Only rows inside the level, below its first kEdgeRows rows, are made fresh. Mirrored rows
    // and the top rows come from the edge cache, which keeps them unlifted.
    if (nSource == nRow && nSource - m_Level.y0 >= kEdgeRows) {
        slot.cells.resize(SpanCells());
        if (!HOR_SR(slot.cells.data(), nSource, nSource + 1))
            return nullptr;
    } else {
        // The top rows are read again as the mirror images of the rows above the level: keep them
        // as synthesised, before the window lifts them.
        const std::vector<T>* pEdge = EdgeRow(nSource);
        if (pEdge == nullptr)
            return nullptr;
        slot.cells = *pEdge;
    }
    slot.nRow = nRow;
    return slot.cells.data();
}

template <class T>
const std::vector<T>* CRowSynthesis<T>::EdgeRow(int64_t nSource)
{
    // A linear search, which is cheap because the cache holds only mirror sources near the top of
    // the level.
    for (const auto& [nRow, cells] : m_EdgeRows) {
        if (nRow == nSource)
            return &cells;
    }
    std::vector<T> source(SpanCells());
    if (!HOR_SR(source.data(), nSource, nSource + 1))
        return nullptr;
    return &m_EdgeRows.emplace_back(nSource, std::move(source)).second;
}

template <class T>
bool CRowSynthesis<T>::HOR_SR(T* pRow, int64_t y0, int64_t /*y1*/)
{
    // The band lines fill the level's columns; the cells beside the level start at zero, as the
    // extension leaves a cell whose mirror image lies outside the row as it is.
    const int64_t a = std::clamp(m_Level.x0, m_nSpanX0, m_nSpanX1);
    const int64_t b = std::clamp(m_Level.x1, a, m_nSpanX1);
    std::fill(pRow, pRow + (a - m_nSpanX0), T{});
    std::fill(pRow + (b - m_nSpanX0), pRow + (m_nSpanX1 - m_nSpanX0), T{});
    if (!INTERLEAVE_2D(m_nSpanX0, m_nSpanX1, y0, y0 + 1, pRow))
        return false;
    SynthesizeRow(pRow, m_nSpanX0, SpanCells(), m_Level.x0, m_Level.x1);
    return true;
}

template <class T>
bool CRowSynthesis<T>::INTERLEAVE_2D(int64_t x0, int64_t x1, int64_t y0, int64_t /*y1*/, T* pRow)
{
    const int64_t a = std::max(x0, m_Level.x0), b = std::min(x1, m_Level.x1);
    if (a >= b)
        return true;
    // Even rows take bands 0 and 1, odd rows bands 2 and 3, all at band row floor(y0 / 2).
    const int64_t nBandRow = FloorHalf(y0);
    const uint32_t nLowBand = IsOddPosition(y0) ? 2 : 0;
    const auto readLine = [&](uint32_t nBand, int64_t k0, int64_t k1, std::vector<T>& line) {
        line.resize(static_cast<size_t>(std::max<int64_t>(k1 - k0, 0)));
        return line.empty() || m_ReadBandLine(nBand, nBandRow, k0, k1, line.data());
    };
    // Even columns come from the low line at indices ceil(a/2) to ceil(b/2), odd columns from the
    // high line at floor(a/2) to floor(b/2). For a = 3 and b = 8, low indices 2 to 3 fill columns
    // 4 and 6, and high indices 1 to 3 fill columns 3, 5 and 7.
    if (!readLine(nLowBand, CeilHalf(a), CeilHalf(b), m_LowLine) ||
        !readLine(nLowBand + 1, FloorHalf(a), FloorHalf(b), m_HighLine))
        return false;
    // One pass from column a: a high cell first when a is odd, then low and high pairs, then a last
    // low cell when b is odd.
    T* pOut = pRow + (a - m_nSpanX0);
    const T* pLow = m_LowLine.data();
    const T* pHigh = m_HighLine.data();
    size_t nHigh = m_HighLine.size();
    if (IsOddPosition(a)) {
        *pOut++ = *pHigh++;
        --nHigh;
    }
    const size_t nPairs = std::min(m_LowLine.size(), nHigh);
    for (size_t i = 0; i < nPairs; ++i) {
        pOut[2 * i] = pLow[i];
        pOut[2 * i + 1] = pHigh[i];
    }
    if (m_LowLine.size() > nPairs)
        pOut[2 * nPairs] = pLow[nPairs];
    return true;
}

template <class T>
bool CRowSynthesis<T>::HeightOneRow(int64_t x0, int64_t x1, T* pOut)
{
    // HOR_SR works on the member span, so the span is swapped for the request's columns and then
    // restored, leaving the window's span untouched.
    const int64_t nSavedX0 = m_nSpanX0, nSavedX1 = m_nSpanX1;
    m_nSpanX0 = x0 - kMargin;
    m_nSpanX1 = x1 + kMargin;
    std::vector<T> row(SpanCells(), T{});
    const bool bMade = HOR_SR(row.data(), m_Level.y0, m_Level.y0 + 1);
    m_nSpanX0 = nSavedX0;
    m_nSpanX1 = nSavedX1;
    if (!bMade)
        return false;
    for (int64_t x = x0; x < x1; ++x)
        pOut[x - x0] = LengthOneSample(row[static_cast<size_t>(x - x0 + kMargin)], m_Level.y0);
    return true;
}

template <class T>
void CRowSynthesis<T>::CopyColumns(const T* pRow, int64_t x0, int64_t x1, T* pOut) const
{
    std::copy(pRow + (x0 - m_nSpanX0), pRow + (x1 - m_nSpanX0), pOut);
}

// Only these four sample types are instantiated here, so other translation units can use
// CRowSynthesis with no other type.
template class CRowSynthesis<int16_t>;
template class CRowSynthesis<int32_t>;
template class CRowSynthesis<int64_t>;
template class CRowSynthesis<float>;

}  // namespace QRX::JPC::detail
