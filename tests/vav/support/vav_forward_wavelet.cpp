#include "tests/vav/support/vav_forward_wavelet.h"

#include <algorithm>
#include <utility>

namespace QRX::test::vav {

namespace {

// The mirror of index -1 is 0.
size_t Fold(std::ptrdiff_t n)
{
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// The tridiagonal system for the high band of a line of nCount samples, factored once: every line of
// that length shares it. Substituting l[n] = x[2n] + (h[n-1] + h[n]) / 2 into the odd equation gives,
// per n,
//   x[2n+1] - (x[2n] + x[2n']) / 2 = h[n] + (h[n-1] + h[n] + h[n'-1] + h[n']) / 4,  n' = min(n+1, m-1),
// with the mirrored indices folded onto the real ones. The system is diagonally dominant, so the
// elimination needs no pivoting.
class CLineSystem {
public:
    explicit CLineSystem(size_t nCount) : m_nCount(nCount), m_nHalf((nCount + 1) / 2)
    {
        const size_t m = m_nHalf;
        std::vector<double> sub(m, 0.0);
        m_Diagonal.assign(m, 0.0);
        m_Super.assign(m, 0.0);
        auto Add = [&](size_t n, size_t k, double dWeight) {
            if (k + 1 == n)
                sub[n] += dWeight;
            else if (k == n)
                m_Diagonal[n] += dWeight;
            else
                m_Super[n] += dWeight;
        };
        for (size_t n = 0; n < m; ++n) {
            const size_t next = Next(n);
            Add(n, n, 1.0);
            Add(n, Fold(static_cast<std::ptrdiff_t>(n) - 1), 0.25);
            Add(n, n, 0.25);
            Add(n, Fold(static_cast<std::ptrdiff_t>(next) - 1), 0.25);
            Add(n, next, 0.25);
        }
        m_Factor.assign(m, 0.0);
        for (size_t n = 1; n < m; ++n) {
            m_Factor[n] = sub[n] / m_Diagonal[n - 1];
            m_Diagonal[n] = m_Diagonal[n] - m_Factor[n] * m_Super[n - 1];
        }
    }

    size_t Half() const { return m_nHalf; }
    size_t Next(size_t n) const { return std::min(n + 1, m_nHalf - 1); }
    // The input index of extended sample k: the line repeats its last sample.
    size_t Input(size_t k) const { return std::min(k, m_nCount - 1); }

    // Analyses nLines lines at once: sample k of line j at pInput[k * nSampleStep + j], outputs alike
    // with nOutputStep. Lines side by side keep the memory walk sequential for columns.
    void Analyze(const double* pInput, size_t nSampleStep, size_t nLines, double* pLow, double* pHigh,
                 size_t nOutputStep) const
    {
        const size_t m = m_nHalf;
        auto X = [&](size_t k) { return pInput + Input(k) * nSampleStep; };
        auto H = [&](size_t n) { return pHigh + n * nOutputStep; };
        for (size_t n = 0; n < m; ++n) {
            const double* pOdd = X(2 * n + 1);
            const double* pEven = X(2 * n);
            const double* pNextEven = X(2 * Next(n));
            double* pRow = H(n);
            for (size_t j = 0; j < nLines; ++j)
                pRow[j] = pOdd[j] - (pEven[j] + pNextEven[j]) / 2;
        }
        for (size_t n = 1; n < m; ++n) {
            double* pRow = H(n);
            const double* pAbove = H(n - 1);
            for (size_t j = 0; j < nLines; ++j)
                pRow[j] = pRow[j] - m_Factor[n] * pAbove[j];
        }
        for (size_t j = 0; j < nLines; ++j)
            H(m - 1)[j] = H(m - 1)[j] / m_Diagonal[m - 1];
        for (size_t n = m - 1; n-- > 0;) {
            double* pRow = H(n);
            const double* pBelow = H(n + 1);
            for (size_t j = 0; j < nLines; ++j)
                pRow[j] = (pRow[j] - m_Super[n] * pBelow[j]) / m_Diagonal[n];
        }
        for (size_t n = 0; n < m; ++n) {
            const double* pEven = X(2 * n);
            const double* pBefore = H(Fold(static_cast<std::ptrdiff_t>(n) - 1));
            const double* pHere = H(n);
            double* pRow = pLow + n * nOutputStep;
            for (size_t j = 0; j < nLines; ++j)
                pRow[j] = pEven[j] + (pBefore[j] + pHere[j]) / 2;
        }
    }

private:
    size_t m_nCount;
    size_t m_nHalf;
    std::vector<double> m_Factor, m_Diagonal, m_Super;
};

}  // namespace

void AnalyzeLine(const double* pInput, size_t nCount, size_t nStep, double* pLow, double* pHigh)
{
    CLineSystem(nCount).Analyze(pInput, nStep, 1, pLow, pHigh, 1);
}

void SynthesizeLine(const double* pLow, const double* pHigh, size_t nLow, double* pOutput)
{
    for (size_t n = 0; n < nLow; ++n) {
        const double dHighBefore = pHigh[Fold(static_cast<std::ptrdiff_t>(n) - 1)];
        const double dLowAfter = pLow[std::min(n + 1, nLow - 1)];
        pOutput[2 * n] = pLow[n] - (dHighBefore + pHigh[n]) / 2;
        pOutput[2 * n + 1] = pHigh[n] + (pLow[n] + dLowAfter) / 2;
    }
}

std::array<Plane, 4> AnalyzeLevel(Plane picture)
{
    const uint32_t w = picture.nWidth, h = picture.nHeight;
    const uint32_t wHalf = (w + 1) / 2, hHalf = (h + 1) / 2;
    std::array<Plane, 4> bands;
    if (w == 0 || h == 0) {
        for (Plane& band : bands)
            band = Plane(wHalf, hHalf);
        return bands;
    }

    // Across columns first: every row into its low and high halves. Each intermediate plane is
    // dropped as soon as it is used, which keeps large pictures within memory.
    const CLineSystem across(w);
    Plane lowAcross(wHalf, h), highAcross(wHalf, h);
    for (uint32_t y = 0; y < h; ++y)
        across.Analyze(&picture.cells[size_t{y} * w], 1, 1, &lowAcross.At(0, y), &highAcross.At(0, y), 1);
    picture = Plane();

    // Then across rows, all columns of a half at once.
    const CLineSystem down(h);
    bands[0] = Plane(wHalf, hHalf);
    bands[2] = Plane(wHalf, hHalf);
    down.Analyze(lowAcross.cells.data(), wHalf, wHalf, bands[0].cells.data(), bands[2].cells.data(), wHalf);
    lowAcross = Plane();
    bands[1] = Plane(wHalf, hHalf);
    bands[3] = Plane(wHalf, hHalf);
    down.Analyze(highAcross.cells.data(), wHalf, wHalf, bands[1].cells.data(), bands[3].cells.data(), wHalf);
    return bands;
}

std::vector<std::array<Plane, 4>> AnalyzePyramid(const Plane& picture, uint8_t nLevels)
{
    std::vector<std::array<Plane, 4>> levels(nLevels);
    const Plane* pAbove = &picture;
    for (int k = nLevels - 1; k >= 0; --k) {
        levels[k] = AnalyzeLevel(*pAbove);
        pAbove = &levels[k][0];
    }
    return levels;
}

}  // namespace QRX::test::vav
