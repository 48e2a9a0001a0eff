#include "tests/vav/support/vav_forward_wavelet.h"

#include <algorithm>

namespace QRX::test::vav {

namespace {

// The mirror of index -1 is 0.
size_t Fold(std::ptrdiff_t n)
{
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// Solves the tridiagonal system sub[n] y[n-1] + diag[n] y[n] + super[n] y[n+1] = rhs[n] in place
// (rhs becomes y). The system is diagonally dominant, so no pivoting is needed.
void SolveTridiagonal(std::vector<double>& sub, std::vector<double>& diag, std::vector<double>& super,
                      std::vector<double>& rhs)
{
    const size_t m = diag.size();
    for (size_t n = 1; n < m; ++n) {
        const double factor = sub[n] / diag[n - 1];
        diag[n] = diag[n] - factor * super[n - 1];
        rhs[n] = rhs[n] - factor * rhs[n - 1];
    }
    rhs[m - 1] = rhs[m - 1] / diag[m - 1];
    for (size_t n = m - 1; n-- > 0;)
        rhs[n] = (rhs[n] - super[n] * rhs[n + 1]) / diag[n];
}

}  // namespace

void AnalyzeLine(const double* pInput, size_t nCount, size_t nStep, double* pLow, double* pHigh)
{
    const size_t m = (nCount + 1) / 2;
    // The line extended to even length by repeating its last sample.
    auto X = [&](size_t k) { return pInput[std::min(k, nCount - 1) * nStep]; };

    // Substituting l[n] = x[2n] + (h[n-1] + h[n]) / 2 into the odd equation gives, per n,
    //   x[2n+1] - (x[2n] + x[2n']) / 2 = h[n] + (h[n-1] + h[n] + h[n'-1] + h[n']) / 4,  n' = min(n+1, m-1),
    // with the mirrored indices folded onto the real ones.
    std::vector<double> sub(m, 0.0), diag(m, 0.0), super(m, 0.0), rhs(m, 0.0);
    auto Add = [&](size_t n, size_t k, double dWeight) {
        if (k + 1 == n)
            sub[n] += dWeight;
        else if (k == n)
            diag[n] += dWeight;
        else
            super[n] += dWeight;
    };
    for (size_t n = 0; n < m; ++n) {
        const size_t next = std::min(n + 1, m - 1);
        rhs[n] = X(2 * n + 1) - (X(2 * n) + X(2 * next)) / 2;
        Add(n, n, 1.0);
        Add(n, Fold(static_cast<std::ptrdiff_t>(n) - 1), 0.25);
        Add(n, n, 0.25);
        Add(n, Fold(static_cast<std::ptrdiff_t>(next) - 1), 0.25);
        Add(n, next, 0.25);
    }
    SolveTridiagonal(sub, diag, super, rhs);
    for (size_t n = 0; n < m; ++n) {
        pHigh[n] = rhs[n];
        pLow[n] = X(2 * n) + (rhs[Fold(static_cast<std::ptrdiff_t>(n) - 1)] + rhs[n]) / 2;
    }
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

std::array<Plane, 4> AnalyzeLevel(const Plane& picture)
{
    const uint32_t w = picture.nWidth, h = picture.nHeight;
    const uint32_t wHalf = (w + 1) / 2, hHalf = (h + 1) / 2;
    std::array<Plane, 4> bands;
    for (Plane& band : bands)
        band = Plane(wHalf, hHalf);
    if (w == 0 || h == 0)
        return bands;

    // Across columns first: every row into its low and high halves.
    Plane lowAcross(wHalf, h), highAcross(wHalf, h);
    for (uint32_t y = 0; y < h; ++y)
        AnalyzeLine(&picture.cells[size_t{y} * w], w, 1, &lowAcross.At(0, y), &highAcross.At(0, y));

    // Then across rows, column by column.
    std::vector<double> low(hHalf), high(hHalf);
    for (uint32_t x = 0; x < wHalf; ++x) {
        AnalyzeLine(&lowAcross.At(x, 0), h, wHalf, low.data(), high.data());
        for (uint32_t y = 0; y < hHalf; ++y) {
            bands[0].At(x, y) = low[y];
            bands[2].At(x, y) = high[y];
        }
        AnalyzeLine(&highAcross.At(x, 0), h, wHalf, low.data(), high.data());
        for (uint32_t y = 0; y < hHalf; ++y) {
            bands[1].At(x, y) = low[y];
            bands[3].At(x, y) = high[y];
        }
    }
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
