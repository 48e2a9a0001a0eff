#include "jpc/pipeline/wavelet_forward.h"

namespace QRX::JPC::detail {

namespace {

// The vector step reads each input cell before it writes the cell at that position, so only rows that
// overlap at another position must take the scalar loop.
template <class T>
bool RowsApart(const T* pX, const T* pInput, size_t nCells) noexcept
{
    return pX == pInput || pX + nCells <= pInput || pInput + nCells <= pX;
}

template <class T>
bool Int16VectorsAllowed(const T* pX, const T* pA, const T* pB, size_t nCells) noexcept
{
    return QRXCpuFeatures.m_bSSE3 && RowsApart(pX, pA, nCells) && RowsApart(pX, pB, nCells);
}

// x = step(x, a, b) cell by cell, 16-bit rows first through the vector step where allowed.
template <class T, class TStep>
void AnalyseRows(T* pX, const T* pA, const T* pB, size_t nCells, TStep step,
                 size_t (*pVectorStep)(int16_t*, const int16_t*, const int16_t*, size_t) noexcept) noexcept
{
    size_t done = 0;
    if constexpr (std::is_same_v<T, int16_t>) {
        if (Int16VectorsAllowed(pX, pA, pB, nCells))
            done = pVectorStep(pX, pA, pB, nCells);
    }
    for (size_t i = done; i < nCells; ++i)
        pX[i] = step(pX[i], pA[i], pB[i]);
}

}  // namespace

template <class T>
void AnalyseRow53High(T* pX, const T* pA, const T* pB, size_t nCells) noexcept
{
    AnalyseRows(pX, pA, pB, nCells, Analyse53High<T>, AnalyseRow53HighInt16Sse3);
}

template <class T>
void AnalyseRow53Low(T* pX, const T* pA, const T* pB, size_t nCells) noexcept
{
    AnalyseRows(pX, pA, pB, nCells, Analyse53Low<T>, AnalyseRow53LowInt16Sse3);
}

template <class T>
void AnalyseRow53Horizontal(const T* pRow, size_t nWidth, T* pLow, T* pHigh) noexcept
{
    // R(i) is the sample i of the signal; R(-1) and R(-2) are extension cells.
    const T* pR = pRow + kAnalysisMargin;
    T previousHigh = Analyse53High(pR[-1], pR[-2], pR[0]);
    const size_t nPairs = (nWidth + 1) / 2;
    for (size_t k = 0; k < nPairs; ++k) {
        const T high = Analyse53High(pR[2 * k + 1], pR[2 * k], pR[2 * k + 2]);
        pLow[k] = Analyse53Low(pR[2 * k], previousHigh, high);
        pHigh[k] = high;
        previousHigh = high;
    }
}

#define QRX_JPC_ANALYSIS_CELL(T)                                                                         \
    template void AnalyseRow53High<T>(T*, const T*, const T*, size_t) noexcept;                          \
    template void AnalyseRow53Low<T>(T*, const T*, const T*, size_t) noexcept;                           \
    template void AnalyseRow53Horizontal<T>(const T*, size_t, T*, T*) noexcept;
QRX_JPC_ANALYSIS_CELL(int16_t)
QRX_JPC_ANALYSIS_CELL(int32_t)
#undef QRX_JPC_ANALYSIS_CELL

}  // namespace QRX::JPC::detail
