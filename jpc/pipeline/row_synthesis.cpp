#include "jpc/pipeline/row_synthesis.h"

#include <algorithm>
#include <utility>

#include "jpc/pipeline/wavelet.h"

namespace QRX::JPC::detail {

namespace {

int64_t FloorHalf(int64_t value)
{
    return value >> 1;
}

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

template <class T>
CRowSynthesis<T>::~CRowSynthesis()
{
    if (m_pHeldBytes != nullptr)
        m_pHeldBytes->fetch_sub(m_nCountedBytes, std::memory_order_relaxed);
}

template <class T>
void CRowSynthesis<T>::CountHeldBytes()
{
    if (m_pHeldBytes == nullptr)
        return;
    size_t nCells = m_LowLine.capacity() + m_HighLine.capacity() + m_OutputLine.capacity();
    for (const auto& row : m_Rows)
        nCells += row.second.capacity();
    for (const auto& row : m_SpareRows)
        nCells += row.capacity();
    for (const auto& row : m_EdgeRows)
        nCells += row.second.capacity();
    const auto nBytes = static_cast<int64_t>(nCells * sizeof(T));
    m_pHeldBytes->fetch_add(nBytes - m_nCountedBytes, std::memory_order_relaxed);
    m_nCountedBytes = nBytes;
}

template <class T>
bool CRowSynthesis<T>::SR_2D(int64_t x0, int64_t x1, int64_t y0, int64_t y1, T* pDestination)
{
    if (pDestination == nullptr || y1 != y0 + 1 || x1 <= x0 || x0 < m_Level.x0 || x1 > m_Level.x1 ||
        y0 < m_Level.y0 || y0 >= m_Level.y1)
        return false;
    if (m_Level.y1 - m_Level.y0 > 1) {
        // The window keeps the row it made last, so asking again for it reads nothing.
        const bool bMade = VER_SR(x0, x1, y0, y1, pDestination);
        CountHeldBytes();
        return bMade;
    }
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
    const bool bSameSpan = m_bWindowValid && x0 - kMargin == m_nSpanX0 && x1 + kMargin == m_nSpanX1;
    if (!bSameSpan || y0 < m_nFirstFinal || y0 > m_nP + kLongestSlide) {
        if (!Reset(x0, x1, y0))
            return false;
    }
    while (m_nP - 2 < y0) {
        if (!VER_SR_INPUT2(nullptr))
            return false;
    }
    CopyColumns(m_Rows.at(y0).data(), x0, x1, pOut);
    return true;
}

template <class T>
void CRowSynthesis<T>::DropRowsBelow(int64_t nRow)
{
    const auto end = m_Rows.lower_bound(nRow);
    for (auto it = m_Rows.begin(); it != end; ++it) {
        if (m_SpareRows.size() < kSpareRows)
            m_SpareRows.push_back(std::move(it->second));
    }
    m_Rows.erase(m_Rows.begin(), end);
}

template <class T>
std::vector<T> CRowSynthesis<T>::NewRow()
{
    if (m_SpareRows.empty())
        return std::vector<T>(SpanCells(), T{});
    std::vector<T> row = std::move(m_SpareRows.back());
    m_SpareRows.pop_back();
    // The same zeros as a fresh row: the synthesis reads the cells outside the level.
    row.assign(SpanCells(), T{});
    return row;
}

// The window starts at the row pair that makes y0 final, with its rows brought to the state one
// slide leaves them in: the rows above P lifted as far as the steps below P allow.
template <class T>
bool CRowSynthesis<T>::Reset(int64_t x0, int64_t x1, int64_t y0)
{
    DropRowsBelow(INT64_MAX);
    m_bWindowValid = false;
    if (x0 - kMargin != m_nSpanX0 || x1 + kMargin != m_nSpanX1)
        m_EdgeRows.clear();
    m_nSpanX0 = x0 - kMargin;
    m_nSpanX1 = x1 + kMargin;
    m_nColumnX0 = x0;
    m_nColumnX1 = x1;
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
    const size_t n = static_cast<size_t>(m_nColumnX1 - m_nColumnX0);
    const size_t offset = static_cast<size_t>(m_nColumnX0 - m_nSpanX0);
    const int64_t nFirst = kIrreversible ? P - 5 : P - 3;
    const int64_t nLast = kIrreversible ? P + 1 : P - 1;
    std::map<int64_t, T*> rows;
    for (int64_t r = nFirst; r <= nLast; ++r) {
        T* pRow = GetHorizontalRow(r);
        if (pRow == nullptr)
            return false;
        rows[r] = pRow + offset;
    }
    if constexpr (kIrreversible) {
        for (auto& [r, pRow] : rows)
            ScaleRow97(pRow, IsOddPosition(r) ? kTwoOverK97 : kK97, n);
        for (int64_t r : {P - 4, P - 2, P})
            LiftRow97(rows[r], rows[r - 1], rows[r + 1], kDelta97, n);
        for (int64_t r : {P - 3, P - 1})
            LiftRow97(rows[r], rows[r - 1], rows[r + 1], kGamma97, n);
        LiftRow97(rows[P - 2], rows[P - 3], rows[P - 1], kBeta97, n);
    } else {
        LiftRow53Even(rows[P - 2], rows[P - 3], rows[P - 1], n);
    }
    return true;
}

template <class T>
bool CRowSynthesis<T>::VER_SR_INPUT2(T* pOut)
{
    const int64_t P = m_nP;
    const size_t n = static_cast<size_t>(m_nColumnX1 - m_nColumnX0);
    const size_t offset = static_cast<size_t>(m_nColumnX0 - m_nSpanX0);
    const int64_t nLast = kIrreversible ? P + 3 : P + 1;
    std::map<int64_t, T*> rows;
    for (int64_t r = P - 2; r <= nLast; ++r) {
        T* pRow = GetHorizontalRow(r);
        if (pRow == nullptr)
            return false;
        rows[r] = pRow + offset;
    }
    if constexpr (kIrreversible) {
        ScaleRow97(rows[P + 3], kTwoOverK97, n);
        ScaleRow97(rows[P + 2], kK97, n);
        LiftRow97(rows[P + 2], rows[P + 1], rows[P + 3], kDelta97, n);
        LiftRow97(rows[P + 1], rows[P], rows[P + 2], kGamma97, n);
        LiftRow97(rows[P], rows[P - 1], rows[P + 1], kBeta97, n);
        LiftRow97(rows[P - 1], rows[P - 2], rows[P], kAlpha97, n);
    } else {
        LiftRow53Even(rows[P], rows[P - 1], rows[P + 1], n);
        LiftRow53Odd(rows[P - 1], rows[P - 2], rows[P], n);
    }
    if (pOut != nullptr)
        std::copy(rows[P - 1], rows[P - 1] + n, pOut);
    m_nP = P + 2;
    DropRowsBelow(m_nP - 3);
    m_nFirstFinal = std::max(m_nFirstFinal, m_nP - 3);
    return true;
}

template <class T>
T* CRowSynthesis<T>::GetHorizontalRow(int64_t nRow)
{
    if (auto found = m_Rows.find(nRow); found != m_Rows.end())
        return found->second.data();
    const int64_t nSource = MirrorIndex(nRow, m_Level.y0, m_Level.y1);
    std::vector<T> row = NewRow();
    if (nSource == nRow && nSource - m_Level.y0 >= kEdgeRows) {
        if (!HOR_SR(row.data(), nSource, nSource + 1))
            return nullptr;
    } else {
        // The top rows are read again as the mirror images of the rows above the level: keep them
        // as synthesised, before the window lifts them.
        auto edge = m_EdgeRows.find(nSource);
        if (edge == m_EdgeRows.end()) {
            std::vector<T> source(SpanCells(), T{});
            if (!HOR_SR(source.data(), nSource, nSource + 1))
                return nullptr;
            edge = m_EdgeRows.emplace(nSource, std::move(source)).first;
        }
        row = edge->second;
    }
    return m_Rows.emplace(nRow, std::move(row)).first->second.data();
}

template <class T>
bool CRowSynthesis<T>::HOR_SR(T* pRow, int64_t y0, int64_t /*y1*/)
{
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
    const bool bOddRow = IsOddPosition(y0);
    const int64_t nBandRow = FloorHalf(y0);
    const uint32_t nLowBand = bOddRow ? 2 : 0;
    const auto readInto = [&](uint32_t nBand, int64_t k0, int64_t k1, std::vector<T>& line, int64_t nParity) {
        if (k1 <= k0)
            return true;
        line.resize(static_cast<size_t>(k1 - k0));
        if (!m_ReadBandLine(nBand, nBandRow, k0, k1, line.data()))
            return false;
        for (int64_t k = k0; k < k1; ++k)
            pRow[2 * k + nParity - m_nSpanX0] = line[static_cast<size_t>(k - k0)];
        return true;
    };
    return readInto(nLowBand, CeilHalf(a), CeilHalf(b), m_LowLine, 0) &&
           readInto(nLowBand + 1, FloorHalf(a), FloorHalf(b), m_HighLine, 1);
}

template <class T>
bool CRowSynthesis<T>::HeightOneRow(int64_t x0, int64_t x1, T* pOut)
{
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

template class CRowSynthesis<int16_t>;
template class CRowSynthesis<int32_t>;
template class CRowSynthesis<int64_t>;
template class CRowSynthesis<float>;

}  // namespace QRX::JPC::detail
